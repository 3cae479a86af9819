# Simulations from R make no file: their genealogies are written into
# memory, in sequence and in parallel alike.

test_that("no simulation makes a file, and a user's tree.dat survives", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  withr::local_dir(withr::local_tempdir())
  writeLines("my own file", "tree.dat")
  listing <- function() {
    # parallelly leaves a mark of each worker it starts in tempdir().
    temporary <- grep("parallelly", dir(tempdir(), recursive = TRUE), value = TRUE, invert = TRUE)
    list(here = dir(all.files = TRUE, no.. = TRUE), temporary = temporary,
      shared = if (dir.exists("/dev/shm")) dir("/dev/shm", pattern = "tindrel"))
  }
  before <- listing()
  for (workers in 1:2) {
    if (workers == 1) future::plan(future::sequential) else future::plan(future::multisession, workers = 2)
    for (parallel in c(FALSE, TRUE)) {
      simulate_genealogy(5, 10, nsim = 3, parallel = parallel)
      simulate_genealogy(5, 10, model = "wright_fisher", format = "newick", parallel = parallel)
      simulate_genealogy(5, history = population_history(c(10, 100), c(0, 5)), nsim = 2,
        parallel = parallel)
      simulate_stats(5, 10, rate = 0.1, nsim = 3, parallel = parallel)
    }
  }
  expect_identical(listing(), before)
  expect_identical(readLines("tree.dat"), "my own file")
})

test_that("a working directory that no longer exists or cannot be written does not matter", {
  skip_if_not_installed("future")
  future::plan(future::sequential)
  withr::local_dir(tempdir())
  set.seed(5)
  expected <- simulate_genealogy(5, 10, nsim = 2, format = "newick")
  gone <- withr::local_tempdir()
  setwd(gone)
  unlink(gone, recursive = TRUE)
  set.seed(5)
  expect_identical(simulate_genealogy(5, 10, nsim = 2, format = "newick"), expected)
  setwd(tempdir())

  # A umask that lets nobody read or write what is made.
  umask <- Sys.umask("0777")
  withr::defer(Sys.umask(umask))
  set.seed(5)
  expect_identical(simulate_genealogy(5, 10, nsim = 2, format = "newick"), expected)
  set.seed(5)
  expect_length(simulate_genealogy(5, 10, nsim = 2, parallel = TRUE), 2)
})
