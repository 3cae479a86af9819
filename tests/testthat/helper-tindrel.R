# The tests' layout. test-<R file>.R holds the tests of one file of R/
# (test-ms_format.R those of R/ms_format.R); test-<topic>.R the tests across
# the package: test-robustness.R (interrupts, extreme sizes, refused
# storage), test-files.R (no files left anywhere), and test-native.R and
# test-native-input.R (the native library called directly, by .C and by
# .Call, not R/native.R). Helpers: this file's conveniences and child R
# processes; the references the tests compare with, computed by other
# routes than the package's, in helper-theory.R (the exact theory) and
# helper-references.R (genealogies and samples). The data files the tests
# read are in fixtures/, read with test_path("fixtures", ...).

# One raw call of the native library in the current directory, as a host
# that loads it directly would make; returns the file's text.
raw_tree_file <- function(model, n, size_before, size_after, change_time) {
  .C("SimulateCoalescentTree", as.integer(model), as.integer(n), as.integer(size_before),
    as.integer(size_after), as.integer(change_time), PACKAGE = "tindrel")
  readChar("tree.dat", file.size("tree.dat"), useBytes = TRUE)
}

raw_outcome <- function() .C("GetSimulationOutcome", code = integer(1), PACKAGE = "tindrel")$code

# Distances from the root to every tip.
tip_depths <- function(tree) ape::node.depth.edgelength(tree)[seq_along(tree$tip.label)]

rscript <- function() file.path(R.home("bin"), "Rscript")

# Writes an R script that loads this session's tindrel into `path`.
write_child_script <- function(path, lines) {
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)",
    lines
  ), path)
}

# Waits until `done()` is TRUE, checking every tenth of a second, at most
# `limit` seconds; returns done().
wait_for <- function(done, limit = 120) {
  for (i in seq_len(limit * 10)) {
    if (done()) break
    Sys.sleep(0.1)
  }
  done()
}

# Sets where chunks run for the rest of the calling test: "workers" sends
# every chunk to the plan's workers, "here" runs them all in this session,
# "timed" lets the first chunk's time decide (the default).
local_chunks_where <- function(where, envir = parent.frame()) {
  tuning <- tindrel:::parallel_tuning
  old <- tuning$local_seconds
  tuning$local_seconds <- switch(where, workers = 0, here = Inf, timed = old)
  withr::defer(tuning$local_seconds <- old, envir = envir)
}
