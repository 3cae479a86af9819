# The native library through raw .C calls, against R's real generator.

test_that("the same seed gives the same file, and a fresh session agrees", {
  withr::local_dir(withr::local_tempdir())
  set.seed(11)
  raw_tree_file(0, 300, 2000, 20000, 9000)
  raw_tree_file(1, 50, 10, 10, 0)
  set.seed(42)
  after_other_calls <- c(raw_tree_file(1, 20, 1000, 100, 500), raw_tree_file(0, 20, 100, 10, 30))
  set.seed(42)
  again <- c(raw_tree_file(1, 20, 1000, 100, 500), raw_tree_file(0, 20, 100, 10, 30))
  expect_identical(again, after_other_calls)

  # A fresh R process with the same seed, so no state of this session leaks in.
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(tindrel)", "set.seed(42)",
    "invisible(.C('SimulateCoalescentTree', 1L, 20L, 1000L, 100L, 500L, PACKAGE = 'tindrel'))",
    "a <- readLines('tree.dat')",
    "invisible(.C('SimulateCoalescentTree', 0L, 20L, 100L, 10L, 30L, PACKAGE = 'tindrel'))",
    "writeLines(c(a, readLines('tree.dat')), 'fresh.txt')"
  ), script)
  expect_equal(system2(rscript(), c("--vanilla", script)), 0)
  expect_identical(paste0(readLines("fresh.txt"), "\n"), after_other_calls)
})

test_that("R's random state after a call reflects exactly the draws made", {
  withr::local_dir(withr::local_tempdir())
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    withr::local_seed(7, .rng_kind = kind)
    # A Wright-Fisher population of one: every lineage draws once, then all
    # have merged, so the call draws exactly n numbers.
    text <- raw_tree_file(0, 9, 1, 1, 0)
    after_call <- .Random.seed
    set.seed(7, kind = kind)
    runif(9)
    expect_identical(after_call, .Random.seed, label = kind)
    expect_identical(text, paste0("(", paste0(c(0, 1, 8, 7, 6, 5, 4, 3, 2), ":  1.000000", collapse = ","), ");\n"))
  }
})

test_that("codes that build nothing draw nothing and leave the file empty", {
  withr::local_dir(withr::local_tempdir())
  cases <- list(
    list(model = 2, n = 10, outcome = 1L), list(model = -1, n = 10, outcome = 1L),
    list(model = 1, n = 1, outcome = 2L), list(model = 0, n = 0, outcome = 2L)
  )
  for (case in cases) {
    writeLines("(0:  1.000000,1:  1.000000);", "tree.dat")
    set.seed(3)
    before <- .Random.seed
    expect_identical(raw_tree_file(case$model, case$n, 10, 10, 0), "")
    expect_identical(.Random.seed, before)
    expect_identical(raw_outcome(), case$outcome)
  }
})

test_that("the library R loads registers nothing and exports exactly its documented names", {
  # R finds the routines by their exported names, not by a registration.
  routines <- getDLLRegisteredRoutines("tindrel")
  expect_identical(sum(vapply(routines, length, integer(1))), 0L)
  for (name in c("SimulateCoalescentTree", "GetSimulationOutcome", "PrintTree",
                 "BuildTreeHudson", "BuildTreeGenerations")) {
    expect_true(is.loaded(name, PACKAGE = "tindrel"), label = name)
  }
  expect_false(is.loaded("R_init_tindrel", PACKAGE = "tindrel"))
  # The names the installed library exports, checked by the same script
  # as the standalone build's (where the source tree is at hand).
  script <- test_path("..", "native", "exported_symbols.sh")
  skip_if_not(file.exists(script), "the exported-names script is not in this copy of the sources")
  skip_if(Sys.which("nm") == "", "nm is not installed")
  library <- system.file("libs", paste0("tindrel", .Platform$dynlib.ext), package = "tindrel")
  output <- suppressWarnings(system2("sh", c(script, library), stdout = TRUE, stderr = TRUE))
  expect_null(attr(output, "status"), label = paste(output, collapse = "\n"))
})

test_that("files parse into trees with n tips all at the same distance from the root", {
  withr::local_dir(withr::local_tempdir())
  set.seed(5)
  scenarios <- expand.grid(model = 0:1, n = c(2, 7, 60), change_time = c(0, 40), size_before = c(30, 500))
  for (i in seq_len(nrow(scenarios))) {
    s <- scenarios[i, ]
    tree <- ape::read.tree(text = raw_tree_file(s$model, s$n, s$size_before, 100, s$change_time))
    expect_identical(sort(as.integer(tree$tip.label)), seq_len(s$n) - 1L)
    depth <- tip_depths(tree)
    # Six printed decimals per branch: the tips agree to rounding.
    expect_lt(diff(range(depth)), 1e-6 * s$n)
    if (s$model == 1) expect_true(ape::is.binary(tree))
  }
  expect_identical(raw_outcome(), 0L)
})

test_that("batches written into memory equal the entry point's files, call by call", {
  # Random scenarios of both models, one change or a history: the same
  # bytes, and the same random state after them, as raw calls reading
  # "tree.dat".
  withr::local_dir(withr::local_tempdir())
  set.seed(99)
  for (round in 1:12) {
    model <- c("coalescent", "wright_fisher")[round %% 2 + 1]
    n <- sample(c(2, 3, 10, 60), 1)
    sizes <- sample(c(50, 300, 2000), 2)
    change <- sample(c(1, 10, 400), 1)
    count <- sample(1:6, 1)
    seed <- sample.int(1e6, 1)
    settings <- tindrel:::check_settings(model, n, sizes[1], sizes[2], change)
    set.seed(seed)
    batch <- tindrel:::simulate_batch(settings, count)
    after_batch <- .Random.seed
    set.seed(seed)
    code <- tindrel:::model_registry[[model]]$code
    by_file <- vapply(seq_len(count), function(i) {
      sub("\n$", "", raw_tree_file(code, n, sizes[1], sizes[2], change))
    }, character(1))
    expect_identical(batch, by_file, label = paste(model, n, toString(sizes), change))
    expect_identical(.Random.seed, after_batch)
    # and through a history, with SimulateHistoryTree
    history <- population_history(c(sizes, 100), c(0, change, change + 500), growth = c(0.001, 0, 0))
    settings <- tindrel:::check_scenario(model, n, history = history, given = character(0))
    set.seed(seed)
    batch <- tindrel:::simulate_batch(settings, count)
    after_batch <- .Random.seed
    set.seed(seed)
    by_file <- vapply(seq_len(count), function(i) {
      .C("SimulateHistoryTree", code, as.integer(n), 3L, history$sizes, history$starts,
        history$growth, PACKAGE = "tindrel")
      readLines("tree.dat")
    }, character(1))
    expect_identical(batch, by_file)
    expect_identical(.Random.seed, after_batch)
  }
})
