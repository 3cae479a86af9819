test_that("every exported function offers the registry's models, the first as the default", {
  models <- names(tindrel:::model_registry)
  offering <- character(0)
  for (name in getNamespaceExports("tindrel")) {
    f <- getExportedValue("tindrel", name)
    if (!is.function(f) || !"model" %in% names(formals(f)) || name == "simulate_sequences") next # its model is of substitution
    offering <- c(offering, name)
    expect_identical(eval(formals(f)$model), models, label = name)
  }
  expect_setequal(offering, c("simulate_genealogy", "expected_genealogy", "validate_genealogies",
    "dtmrca", "ptmrca", "expected_sfs", "simulate_stats"))
})
