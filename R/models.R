# The models tindrel simulates, the first being the default of every
# function's `model`. Each has the code the native library takes (see
# src/tindrel.h), its name in text, and the largest sample whose exact
# theory is computed (see the limits in the documentation of
# expected_genealogy(); the coalescent without a change of size has closed
# forms for any sample). The functions write the names out as the default
# of `model`, so that their usage shows the choices; a test holds those
# defaults to the names here.
model_registry <- list(
  coalescent = list(code = 1L, label = "coalescent", theory_max_n = 10000L),
  wright_fisher = list(code = 0L, label = "Wright-Fisher", theory_max_n = 200L)
)
