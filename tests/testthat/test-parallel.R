test_that("parallel replicates are the same for every plan and number of workers", {
  skip_if_not_installed("future.apply")
  withr::defer(future::plan(future::sequential))
  run <- function(...) {
    future::plan(...)
    set.seed(3)
    simulate_genealogy(7, 100, 10, 40, nsim = 9, parallel = TRUE, format = "newick")
  }
  in_sequence <- run(future::sequential)
  expect_length(unique(in_sequence), 9)
  expect_identical(run(future::multisession, workers = 2), in_sequence)
  expect_identical(run(future::multisession, workers = 3), in_sequence)

  future::plan(future::sequential)
  set.seed(3)
  trees <- simulate_genealogy(7, 100, 10, 40, nsim = 9, parallel = TRUE)
  expect_identical(ape::write.tree(trees[[4]]), ape::write.tree(ape::read.tree(text = in_sequence[4])))
})

test_that("workers put their files where the calling session's option says", {
  skip_if_not_installed("future.apply")
  withr::defer(future::plan(future::sequential))
  future::plan(future::multisession, workers = 2)
  withr::local_options(tindrel.tmpdir = file.path(withr::local_tempdir(), "no", "such", "directory"))
  expect_error(simulate_genealogy(5, 10, nsim = 2, parallel = TRUE),
    "Could not create a temporary directory")
  withr::local_options(tindrel.tmpdir = 3)
  expect_error(simulate_genealogy(5, 10, nsim = 2, parallel = TRUE),
    "must be the name of a directory", class = "tindrel_error_argument")

  # A relative name means what it means in the calling session, whose
  # working directory the workers (started before it changed) do not share.
  withr::local_dir(withr::local_tempdir())
  dir.create("sub")
  withr::local_options(tindrel.tmpdir = "sub")
  set.seed(5)
  there <- simulate_genealogy(5, 10, nsim = 4, parallel = TRUE, format = "newick")
  expect_identical(dir("sub"), character(0))
  withr::local_options(tindrel.tmpdir = NULL)
  set.seed(5)
  expect_identical(simulate_genealogy(5, 10, nsim = 4, parallel = TRUE, format = "newick"), there)
})

test_that("errors of a parallel replicate reach the user, naming the replicate", {
  skip_if_not_installed("future.apply")
  future::plan(future::sequential)
  # 200 lineages in 5 parents fail by chance in about one replicate in six.
  set.seed(1)
  expect_error(simulate_genealogy(200, 5, model = "wright_fisher", nsim = 3, parallel = TRUE),
    "In replicate [123] of 3, more than 50 lineages", class = "tindrel_error_population")
})

test_that("progress is reported the progressr way", {
  skip_if_not_installed("progressr")
  # progressr reports nothing in a non-interactive session unless asked.
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  withCallingHandlers(
    simulate_genealogy(5, 10, nsim = 250),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount
  )
  expect_equal(steps, 250)
})

test_that("a time limit ends a long simulation with R's own error, and the session goes on", {
  set.seed(12)
  fresh <- simulate_genealogy(6, 50, format = "newick")
  condition <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    # Ten Wright-Fisher lineages in two billion gene copies take minutes.
    simulate_genealogy(10, 2e9, model = "wright_fisher")
  }, error = identity, finally = setTimeLimit())
  expect_identical(class(condition), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(condition), "reached elapsed time limit")
  set.seed(12)
  expect_identical(simulate_genealogy(6, 50, format = "newick"), fresh)
})

test_that("a parallel run stopped by a time limit leaves no worker busy", {
  skip_if_not_installed("future.apply")
  withr::defer(future::plan(future::sequential))
  future::plan(future::multisession, workers = 2)
  stopped <- tryCatch({
    setTimeLimit(elapsed = 3, transient = TRUE)
    simulate_genealogy(10, 2e9, model = "wright_fisher", nsim = 4, parallel = TRUE)
  }, error = identity, finally = setTimeLimit())
  expect_match(conditionMessage(stopped), "time limit")
  # Without the release the two workers would still be drawing the
  # abandoned replicates, for minutes, and the next call would wait.
  expect_equal(future::nbrOfFreeWorkers(), 2)
  set.seed(3)
  expect_length(simulate_genealogy(5, 10, nsim = 2, parallel = TRUE, format = "newick"), 2)
})
