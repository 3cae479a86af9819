# The package as a user meets it: attached in a fresh session, and its
# examples run as they stand.

test_that("plot() of a genealogy works straight after library(tindrel) in a vanilla session", {
  dir <- withr::local_tempdir()
  script <- file.path(dir, "plot.R")
  # Nothing but tindrel is attached or loaded by hand: ape's plot method
  # must come with tindrel's namespace.
  write_child_script(script, c(
    "pdf(file.path(dirname(commandArgs(TRUE)[1]), 'plot.pdf'))",
    "set.seed(1)",
    "plot(simulate_genealogy(10, 1000))",
    "invisible(dev.off())",
    "cat('plotted\\n')"
  ))
  output <- suppressWarnings(system2(rscript(), c("--vanilla", shQuote(script), shQuote(script)),
    stdout = TRUE, stderr = TRUE))
  expect_identical(attr(output, "status"), NULL, label = paste(output, collapse = "\n"))
  expect_true("plotted" %in% output)
  expect_gt(file.size(file.path(dir, "plot.pdf")), 0)
})

test_that("the examples of simulate_genealogy() run without a warning", {
  withr::local_dir(withr::local_tempdir())
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  expect_no_warning(utils::example("simulate_genealogy", package = "tindrel", echo = FALSE,
    local = new.env()))
})
