# Runs the testthat tests against the installed package and ends with one
# line "testthat: N passed, N failed"; exits non-zero on any failure.
results <- as.data.frame(testthat::test_local(".",
  reporter = "summary", stop_on_failure = FALSE,
  load_package = "installed"
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed)
cat(sprintf("testthat: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
