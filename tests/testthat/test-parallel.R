# Parallel runs: chunks of replicates, each drawing from a stream of its
# own, the same result on every plan and wherever a chunk runs.

test_that("parallel replicates are the same on every plan and wherever chunks run", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  run <- function(where, ...) {
    future::plan(...)
    local_chunks_where(where)
    set.seed(3)
    # 250 replicates go in 23 chunks of 11 (the last of 8).
    newick <- simulate_genealogy(7, 100, 10, 40, nsim = 250, parallel = TRUE, format = "newick")
    list(newick = newick, seed = .Random.seed)
  }
  reference <- run("here", future::sequential)
  expect_length(unique(reference$newick), 250)
  # The calling session's stream moves on by the one draw that seeds the chunks.
  set.seed(3)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(reference$seed, .Random.seed)

  expect_identical(run("workers", future::sequential), reference)
  expect_identical(run("workers", future::multisession, workers = 2), reference)
  expect_identical(run("timed", future::multisession, workers = 2), reference)
  expect_identical(run("workers", future::multisession, workers = 3), reference)
  expect_identical(run("workers", future::cluster, workers = rep("localhost", 2),
    rscript_libs = .libPaths()), reference)
  # batchtools, the way to HPC schedulers, draws from the calling
  # session's stream for its jobs, on top of the draw of the chunks.
  skip_if_not_installed("future.batchtools")
  withr::local_dir(withr::local_tempdir()) # batchtools keeps its jobs in ./.future
  # Its jobs are R sessions of their own, which find packages by R_LIBS.
  withr::local_envvar(R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep))
  expect_identical(run("workers", future.batchtools::batchtools_local)$newick, reference$newick)
  expect_identical(run("workers", future.batchtools::batchtools_multicore, workers = 2)$newick,
    reference$newick)
})

test_that("a chunk draws from Mersenne-Twister filled from its L'Ecuyer-CMRG stream", {
  skip_if_not_installed("future")
  future::plan(future::sequential)
  withr::local_seed(8)
  trees <- simulate_genealogy(6, 50, nsim = 120, parallel = TRUE, format = "newick")
  # Chunks of 5: the second one by hand, as the help page tells it.
  set.seed(8)
  set.seed(sample.int(.Machine$integer.max, 1L), kind = "L'Ecuyer-CMRG")
  assign(".Random.seed", parallel::nextRNGStream(.Random.seed), globalenv())
  words <- floor(runif(624) * (2^32 - 1)) - (2^31 - 1)
  assign(".Random.seed", c(10403L, 624L, as.integer(words)), globalenv())
  expect_identical(simulate_genealogy(6, 50, nsim = 5, format = "newick"), trees[6:10])
})

test_that("the caller's generator is left as it was, whatever its kind", {
  skip_if_not_installed("future")
  future::plan(future::sequential)
  withr::local_seed(4, .rng_kind = "L'Ecuyer-CMRG", .rng_normal_kind = "Box-Muller")
  simulate_stats(5, 100, rate = 1e-3, nsim = 30, parallel = TRUE)
  expect_identical(RNGkind(), c("L'Ecuyer-CMRG", "Box-Muller", "Rejection"))
})

test_that("parallel trees carry the lengths as simulated, and statistics match their trees", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  future::plan(future::multisession, workers = 2)
  local_chunks_where("workers")
  draw <- function(f, ...) {
    set.seed(21)
    f(12, 300, 30, 100, nsim = 40, parallel = TRUE, ...)
  }
  newick <- draw(simulate_genealogy, format = "newick")
  trees <- draw(simulate_genealogy)
  for (i in c(1, 17, 40)) {
    parsed <- ape::read.tree(text = newick[i])
    expect_identical(trees[[i]]$edge, parsed$edge)
    expect_identical(trees[[i]]$tip.label, parsed$tip.label)
    # The text has six decimals; the tree the lengths as simulated.
    expect_lte(max(abs(trees[[i]]$edge.length - parsed$edge.length)), 5e-7)
  }
  # Statistics from the store and from the trees: the same numbers, to the
  # last bits of their sums.
  stats <- draw(simulate_stats)
  expect_equal(stats[c("tmrca", "total_length", "internal_nodes", "max_children")],
    genealogy_stats(trees), tolerance = 1e-14)
})

test_that("errors of a parallel replicate reach the user, naming the replicate", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  # 200 lineages in 5 parents fail by chance in about one replicate in six.
  for (workers in c(1, 2)) {
    future::plan(future::multisession, workers = workers)
    set.seed(8) # the third replicate fails
    expect_error(simulate_genealogy(200, 5, model = "wright_fisher", nsim = 3, parallel = TRUE),
      "In replicate 3 of 3, more than 50 lineages", class = "tindrel_error_population")
  }
})

test_that("progress is reported the progressr way, a batch or a chunk at a time", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future")
  future::plan(future::sequential)
  # progressr reports nothing in a non-interactive session unless asked.
  withr::local_options(progressr.enable = TRUE)
  for (parallel in c(FALSE, TRUE)) {
    updates <- numeric(0)
    withCallingHandlers(
      simulate_genealogy(5, 10, nsim = 250, parallel = parallel),
      progression = function(p) if (identical(p$type, "update")) updates <<- c(updates, p$amount)
    )
    expect_equal(sum(updates), 250, label = if (parallel) "parallel" else "in sequence")
    # About a hundred batches in sequence; 23 chunks of 11 in parallel.
    expect_gte(length(updates), if (parallel) 23 else 100)
  }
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
  skip_if_not_installed("future")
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

test_that("SIGINT stops a parallel run in an Rscript child, which then goes on", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  withr::local_dir(withr::local_tempdir())
  write_child_script("child.R", c(
    "future::plan(future::multisession, workers = 2)",
    "invisible(future::nbrOfFreeWorkers())",
    "writeLines('started', 'started')",
    paste("result <- tryCatch(simulate_genealogy(10, 2e9, model = 'wright_fisher', nsim = 4,",
      "parallel = TRUE), interrupt = identity)"),
    "writeLines(class(result)[1], 'condition')",
    "writeLines(as.character(future::nbrOfFreeWorkers()), 'free')",
    "writeLines(simulate_genealogy(5, 10, nsim = 3, parallel = TRUE, format = 'newick'), 'after')"
  ))
  pid <- as.integer(system(sprintf("%s --vanilla child.R >child.log 2>&1 & echo $!",
    shQuote(rscript())), intern = TRUE))
  withr::defer(tools::pskill(pid, tools::SIGKILL))
  expect_true(wait_for(function() file.exists("started")), label = "the child started")
  Sys.sleep(3)
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(function() file.exists("after")),
    label = paste(c("the child went on after SIGINT", readLines("child.log")), collapse = "\n"))
  expect_identical(readLines("condition"), "tindrel_interrupted")
  expect_identical(readLines("free"), "2")
  expect_length(readLines("after"), 3)
})

# The CPU time of process `pid` in seconds, from ps (whole seconds), or NA
# once the process is gone.
cpu_seconds <- function(pid) {
  time <- suppressWarnings(system2("ps", c("-o", "cputime=", "-p", pid), stdout = TRUE))
  time <- trimws(time[nzchar(trimws(time))])
  if (length(time) == 0L) return(NA_real_)
  parts <- as.numeric(strsplit(sub("-", ":", time[1]), ":")[[1]])
  sum(parts * c(86400, 3600, 60, 1)[seq_along(parts) + 4L - length(parts)])
}

test_that("after SIGINT the workers of a multisession plan stop drawing, and the next run is the same", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if(!nzchar(Sys.which("ps")), "no ps here to read the workers' CPU time")
  withr::local_dir(withr::local_tempdir())
  write_child_script("child.R", c(
    "future::plan(future::multisession, workers = 2)",
    # Two futures at once go to the two workers, which name themselves.
    "writeLines(as.character(future::value(lapply(1:2, function(i) future::future(Sys.getpid())))), 'workers')",
    "writeLines('started', 'started')",
    # Two spans of two Wright-Fisher replicates of minutes each.
    paste("result <- tryCatch(simulate_genealogy(10, 2e9, model = 'wright_fisher', nsim = 4,",
      "parallel = TRUE), interrupt = identity)"),
    "writeLines(dir(tempdir(), pattern = 'tindrel'), 'left')",
    "writeLines(class(result), 'condition')",
    "set.seed(7)",
    "saveRDS(simulate_stats(8, 300, rate = 0.01, nsim = 60, parallel = TRUE), 'after.rds')",
    "for (i in 1:1200) if (file.exists('quit')) break else Sys.sleep(0.1)"
  ))
  pid <- as.integer(system(sprintf("%s --vanilla child.R >child.log 2>&1 & echo $!",
    shQuote(rscript())), intern = TRUE))
  withr::defer(tools::pskill(pid, tools::SIGKILL))
  expect_true(wait_for(function() file.exists("started")), label = "the child started")
  workers <- as.integer(readLines("workers"))
  expect_length(unique(workers), 2)
  withr::defer(for (worker in workers) tools::pskill(worker, tools::SIGKILL))
  Sys.sleep(3)
  busy <- vapply(workers, cpu_seconds, numeric(1))
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(function() file.exists("condition"), limit = 30),
    label = paste(c("the child was interrupted", readLines("child.log")), collapse = "\n"))
  expect_identical(readLines("condition"), c("tindrel_interrupted", "interrupt", "condition"))
  expect_identical(readLines("left"), character(0))
  # Within a few seconds the old workers draw no more (they have quit, or
  # sit idle): over the next three seconds their CPU time rises by at most
  # ps's rounding. Drawing, it would rise by three.
  Sys.sleep(2)
  first <- vapply(workers, cpu_seconds, numeric(1))
  Sys.sleep(3)
  later <- vapply(workers, cpu_seconds, numeric(1))
  expect_true(all(is.na(later) | later - first <= 1),
    label = sprintf("the workers' CPU seconds, %s at the interrupt, then %s, then %s",
      paste(busy, collapse = " and "), paste(first, collapse = " and "),
      paste(later, collapse = " and ")))
  # The session goes on, on fresh workers, with the result of any plan.
  expect_true(wait_for(function() file.exists("after.rds"), limit = 60),
    label = paste(c("the child ran again", readLines("child.log")), collapse = "\n"))
  writeLines("", "quit")
  future::plan(future::sequential)
  set.seed(7)
  expect_identical(readRDS("after.rds"), simulate_stats(8, 300, rate = 0.01, nsim = 60, parallel = TRUE))
})

test_that("a span stops between chunks once its run is given up", {
  skip_if_not_installed("future")
  future::plan(future::sequential)
  watch <- tindrel:::span_watch()
  settings <- list(model = "coalescent", n = 5L, size_before = 100L, size_after = 100L,
    change_time = 0L)
  run <- tindrel:::stats_runner(settings, 6L, 0, FALSE)
  span <- tindrel:::pack_spans(Map(function(done, stream) list(done = done, count = 2, stream = stream),
    c(0, 2, 4), tindrel:::chunk_streams(3)), 1)[[1]]
  chunks <- 0
  report <- function(count) {
    chunks <<- chunks + 1
    # The run is given up while the first chunk is drawn.
    unlink(watch$dir, recursive = TRUE)
  }
  expect_s3_class(tindrel:::run_span(span, run, tindrel:::combine_stats, report, watch),
    "tindrel_abandoned_span")
  expect_identical(chunks, 1)
  # Where the session's files are not seen, a worker draws every chunk.
  elsewhere <- list(session = file.path(watch$session, "not-here"), dir = watch$dir)
  expect_length(tindrel:::run_span(span, run, tindrel:::combine_stats, function(count) NULL,
    elsewhere)$tmrca, 6)
})

test_that("an interrupt in R's code between two batches arrives as tindrel's", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # The collector of the first batch, R code between native calls,
  # interrupts its own process: the condition must be tindrel's, as for an
  # interrupt inside a batch.
  write_child_script("child.R", c(
    "collect <- function(piece, done) { tools::pskill(Sys.getpid(), tools::SIGINT); Sys.sleep(2) }",
    "run <- function(count, done) character(count)",
    "result <- tryCatch(tindrel:::run_replicates(300, run, collect), interrupt = identity)",
    "writeLines(class(result), 'condition')"
  ))
  system2(rscript(), c("--vanilla", "child.R"), stdout = "child.log", stderr = "child.log")
  expect_identical(readLines("condition"), c("tindrel_interrupted", "interrupt", "condition"),
    label = paste(readLines("child.log"), collapse = "\n"))
})
