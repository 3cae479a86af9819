# Statistics straight from the simulator, against the objects they summarise.

test_that("simulate_stats() gives the statistics of simulate_genealogy() and simulate_mutations()", {
  # Replicate by replicate, for the same seed: a genealogy, then the
  # mutations on it; the same random state at the end.
  scenarios <- list(
    list(n = 12, model = "coalescent", args = list(500, 50, 100), rate = 0.01),
    list(n = 9, model = "wright_fisher", args = list(40, 400, 10), rate = 0.05),
    list(n = 6, model = "coalescent", args = list(history = population_history(c(300, 30, 3000),
      c(0, 50, 80), growth = c(0.002, 0, 0))), rate = 0.02),
    list(n = 3, model = "coalescent", args = list(100), rate = 0)
  )
  for (scenario in scenarios) {
    n <- scenario$n
    set.seed(41)
    stats <- do.call(simulate_stats, c(list(n), scenario$args, list(rate = scenario$rate,
      model = scenario$model, nsim = 7, sfs = TRUE)))
    after <- .Random.seed
    set.seed(41)
    reference <- do.call(rbind, lapply(1:7, function(i) {
      tree <- do.call(simulate_genealogy, c(list(n), scenario$args, list(model = scenario$model)))
      sample <- simulate_mutations(tree, scenario$rate)
      cbind(genealogy_stats(tree), sample_stats(sample)[1:7],
        matrix(site_frequency_spectrum(sample), 1, dimnames = list(NULL, paste0("sfs_", 1:(n - 1)))))
    }))
    expect_identical(.Random.seed, after, label = scenario$model)
    integers <- c("internal_nodes", "max_children", "segregating_sites", "singletons",
      paste0("sfs_", 1:(n - 1)))
    expect_identical(stats[integers], reference[integers])
    expect_equal(stats, reference, tolerance = 1e-12)
  }
})

test_that("parallel chunks give the same table on every plan", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  future::plan(future::sequential)
  set.seed(5)
  one <- simulate_stats(8, 300, rate = 0.01, nsim = 2500, parallel = TRUE)
  future::plan(future::multisession, workers = 2)
  local_chunks_where("workers")
  set.seed(5)
  expect_identical(simulate_stats(8, 300, rate = 0.01, nsim = 2500, parallel = TRUE), one)
  expect_identical(nrow(one), 2500L)
})

test_that("simulate_stats() checks its arguments and names the failing replicate", {
  expect_error(simulate_stats(10, 100, rate = -1), "`rate` must be one finite number")
  expect_error(simulate_stats(10, 100, sfs = NA), "`sfs` must be TRUE or FALSE")
  expect_error(simulate_stats(10, 100, 50, 3, history = population_history(100)), "leave out")
  # 2^31 - 1 rows of 30 columns take 480 GB.
  set.seed(5)
  before <- .Random.seed
  expect_error(simulate_stats(20, 100, nsim = .Machine$integer.max, sfs = TRUE),
    "need about .* for their result", class = "tindrel_error_memory")
  expect_identical(.Random.seed, before)
  expect_error(simulate_stats(200, 5, model = "wright_fisher", nsim = 2),
    "In replicate 2 of 2, more than 50 lineages", class = "tindrel_error_population")
})

test_that("a batch writes its rows in place only into columns nothing else holds", {
  settings <- list(model = "coalescent", n = 5L, size_before = 100L, size_after = 100L,
    change_time = 0L)
  batch <- function(into, count = 3, offset = 0) {
    .Call("SimulateStatsBatch", 1L, 5L, tindrel:::scenario_native(settings), count, 0.01, FALSE,
      into, offset, PACKAGE = "tindrel")
  }
  table <- tindrel:::stats_table(5L, FALSE, 6L)
  set.seed(2)
  batch(table, offset = 3)
  expect_identical(table$table$tmrca[1:3], double(3))
  expect_true(all(table$table$tmrca[4:6] > 0))
  expect_true(all(table$table$internal_nodes[4:6] == 4L))

  # A column or a table another object holds too would change under it:
  # refused, before anything is drawn.
  table <- tindrel:::stats_table(5L, FALSE, 3L)
  held <- table$table$pi
  set.seed(2)
  before <- .Random.seed
  expect_error(batch(table), "column 6 of the statistics table cannot take rows 1 to 3")
  expect_identical(held, double(3))
  table <- tindrel:::stats_table(5L, FALSE, 3L)
  copy <- table$table
  expect_error(batch(table), "the statistics table is held elsewhere too")
  expect_identical(copy$tmrca, double(3))
  expect_error(batch(list2env(list(table = copy))), "held elsewhere too")
  expect_error(batch(tindrel:::stats_table(5L, FALSE, 2L)), "cannot take rows 1 to 3")
  expect_error(batch(tindrel:::stats_table(5L, TRUE, 3L)), "a list of 11 columns")
  expect_error(batch(tindrel:::stats_columns(5L, FALSE, 3L)), "a list of 11 columns")
  expect_identical(.Random.seed, before)
})

test_that("what cannot fit is refused before any work, and the session goes on", {
  skip_on_os("windows")
  withr::local_dir(withr::local_tempdir())
  # A child of 11 GB of address space, so that what is refused does not
  # depend on this machine's memory. Each case ran for a minute, or broke
  # the session, before it was refused; a table of 100,001 columns fits.
  write_child_script("child.R", c(
    "writeLines('started', 'started')",
    "set.seed(1)",
    "before <- .Random.seed",
    "cases <- list(",
    "  quote(simulate_stats(1e7, 100, sfs = TRUE)),",
    "  quote(simulate_stats(5e7, 100, sfs = TRUE)),",
    "  quote(simulate_stats(2^31 - 1, 10, sfs = TRUE)),",
    "  quote(simulate_genealogy(5e7, 100)),",
    "  quote(simulate_genealogy(2^31 - 1, 10, format = 'newick')),",
    "  quote(simulate_genealogy(1e7, 100, nsim = 30))",
    ")",
    "for (case in cases) {",
    "  seconds <- system.time(e <- tryCatch(eval(case), error = identity))[['elapsed']]",
    "  cat(class(e)[1], conditionMessage(e), seconds < 5, sep = '\\n', file = 'errors', append = TRUE)",
    "}",
    "writeLines(as.character(identical(before, .Random.seed)), 'seed_unchanged')",
    "writeLines(as.character(dim(simulate_stats(1e5, 100, sfs = TRUE))), 'fits')",
    "set.seed(1)",
    "writeLines(simulate_genealogy(5, 10, format = 'newick'), 'after')"
  ))
  status <- system(sprintf("ulimit -v 11000000 && exec %s --vanilla child.R >child.log 2>&1",
    shQuote(rscript())))
  if (!file.exists("started")) skip("R does not start with 11 GB of address space here")
  expect_identical(status, 0L)
  errors <- matrix(readLines("errors"), nrow = 3)
  expect_identical(errors[1, ], rep("tindrel_error_memory", 6))
  expect_match(errors[2, 1], paste("^`nsim` = 1 replicate of 10,000,000 lineages needs about .* for",
    "its result and 8.3 Gb for the genealogy being built, more than the .* of address space left"))
  expect_match(errors[2, 1], "Use a smaller `n`, or `sfs = FALSE`.", fixed = TRUE)
  expect_identical(errors[2, 2:5], sprintf(
    "Not enough memory for a genealogy of %s lineages: it needs %s. Use a smaller `n`.",
    c("50,000,000", "2,147,483,647", "50,000,000", "2,147,483,647"),
    c("41.4 Gb", "1.7 Tb", "41.4 Gb", "1.7 Tb")))
  expect_match(errors[2, 6], "^`nsim` = 30 replicates of 10,000,000 lineages need about")
  # Refused at once (the first case worked for a minute before).
  expect_identical(errors[3, ], rep("TRUE", 6))
  expect_identical(readLines("seed_unchanged"), "TRUE")
  expect_identical(readLines("fits"), c("1", "100010"))
  set.seed(1)
  expect_identical(readLines("after"), simulate_genealogy(5, 10, format = "newick"))
})

test_that("a result beyond R's vector heap limit is refused before anything is drawn", {
  withr::local_dir(withr::local_tempdir())
  write_child_script("child.R", c(
    "invisible(mem.maxVSize(500))",
    "e <- tryCatch(simulate_genealogy(5, 50, format = 'newick', nsim = 1e7), error = identity)",
    "writeLines(c(class(e)[1], conditionMessage(e)), 'error')",
    "writeLines(as.character(length(simulate_genealogy(5, 50, format = 'newick', nsim = 1e5))), 'fits')"
  ))
  expect_identical(system2(rscript(), c("--vanilla", "child.R")), 0L)
  expect_identical(readLines("error")[1], "tindrel_error_memory")
  expect_match(readLines("error")[2], "need about 2 Gb for their result, more than the .* by which R's vector heap may still grow")
  expect_identical(readLines("fits"), "100000")
})

test_that("a Newick line or a tree that R cannot hold is refused, whatever the memory", {
  expect_error(tindrel:::check_r_limits(7e7, "newick"), "more than the 2 Gb that an R string holds",
    class = "tindrel_error_memory")
  expect_null(tindrel:::check_r_limits(6e7, "newick"))
  expect_error(tindrel:::check_r_limits(2^30 + 2, "phylo"), "2,147,483,650 edges",
    class = "tindrel_error_memory")
  expect_null(tindrel:::check_r_limits(2^30, "phylo"))
})

test_that("along a sequence, simulate_stats() gives the statistics of the tree sequences' objects", {
  # Replicate by replicate, for the same seed: a tree sequence, then the
  # mutations on it (rate per site); the columns of genealogy_stats() and
  # sample_stats() of those objects, the spectrum too, for the exact
  # coalescent, SMC' and Wright-Fisher, and at mutation rate 0; the same
  # random state at the end.
  cases <- list(
    exact = list(args = list(12, 1000, recombination_rate = 1e-5, sequence_length = 500),
      rate = 2e-5),
    smc_prime = list(args = list(7, 400, 40, 300, recombination_rate = 2e-5,
      sequence_length = 800, approximation = "smc_prime"), rate = 5e-5),
    wright_fisher = list(args = list(9, 60, model = "wright_fisher", recombination_rate = 1e-3,
      sequence_length = 100), rate = 1e-3),
    rate_zero = list(args = list(5, 1000, recombination_rate = 1e-5, sequence_length = 500),
      rate = 0)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- case$args[[1]]
    set.seed(8)
    stats <- do.call(simulate_stats, c(case$args, list(rate = case$rate, nsim = 6, sfs = TRUE)))
    after <- .Random.seed
    set.seed(8)
    reference <- do.call(rbind, lapply(1:6, function(i) {
      x <- do.call(simulate_genealogy, case$args)
      sample <- simulate_mutations(x, case$rate)
      cbind(genealogy_stats(x), sample_stats(sample),
        matrix(site_frequency_spectrum(sample), 1, dimnames = list(NULL, paste0("sfs_", 1:(n - 1)))))
    }))
    expect_identical(.Random.seed, after, label = name)
    expect_identical(names(stats), names(reference), label = name)
    integers <- c("trees", "distinct_trees", "segregating_sites", "singletons", "haplotypes",
      paste0("sfs_", 1:(n - 1)))
    expect_identical(stats[integers], reference[integers], label = name)
    expect_equal(stats, reference, tolerance = 1e-12, label = name)
    if (case$rate == 0) expect_true(all(stats$segregating_sites == 0 & stats$haplotypes == 1))
  }
})

test_that("without a sequence nothing changes, and a sequence's arguments are checked", {
  set.seed(2)
  plain <- simulate_stats(6, 100, rate = 0.01, nsim = 3)
  set.seed(2)
  expect_identical(simulate_stats(6, 100, rate = 0.01, nsim = 3, recombination_rate = NULL,
    sequence_length = NULL), plain)
  expect_identical(names(plain), tindrel:::stats_base_columns)
  bad <- list(
    list(list(recombination_rate = -1, sequence_length = 10), "`recombination_rate` must be"),
    list(list(recombination_rate = 1e-4), "`sequence_length` is missing"),
    list(list(recombination_rate = 1e-4, sequence_length = 0.5), "`sequence_length` must be"),
    list(list(approximation = "smc_prime"), "`approximation` is for a recombining sequence"),
    list(list(recombination_rate = 1e-4, sequence_length = 10, approximation = "other"),
      "`approximation` must be"),
    list(list(recombination_rate = 1e-4, sequence_length = 10, approximation = "smc_prime",
      model = "wright_fisher"), "is for the coalescent"),
    list(list(recombination_rate = 2, sequence_length = 10, model = "wright_fisher"),
      "at most 1"),
    list(list(recombination_rate = rate_map(c(0, 5, 10), c(1e-4, 0)), sequence_length = 20),
      "must be the rate map's last position")
  )
  for (case in bad) {
    set.seed(2)
    before <- .Random.seed
    expect_error(do.call(simulate_stats, c(list(6, 100, rate = 0.01), case[[1]])), case[[2]],
      class = "tindrel_error_argument")
    expect_identical(.Random.seed, before)
  }
})

test_that("parallel chunks along a sequence give the same table on two plans", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  run <- function() {
    set.seed(6)
    simulate_stats(8, 500, rate = 1e-5, recombination_rate = 1e-5, sequence_length = 1000,
      nsim = 600, parallel = TRUE)
  }
  future::plan(future::sequential)
  one <- run()
  future::plan(future::multisession, workers = 2)
  local_chunks_where("workers")
  expect_identical(run(), one)
  expect_identical(nrow(one), 600L)
  expect_false(anyNA(one$trees))
})

test_that("along a sequence, the rows of a table of seeds and scenarios keep their digests", {
  # Every value of every row to the last bit (as hexadecimal doubles), for
  # the three builders, with and without mutations and the spectrum: the
  # digests recorded from these rows, so that a change of speed changes no
  # draw, node time, edge or statistic.
  digest <- function(table) {
    file <- tempfile()
    on.exit(unlink(file))
    writeLines(vapply(table, function(column) paste(sprintf("%a", as.double(column)),
      collapse = " "), ""), file)
    unname(tools::md5sum(file))
  }
  rho <- function(value, size, length) value / (2 * size * (length - 1))
  cases <- list(
    list(seed = 1, args = list(20, 1000, rate = 10 / (2 * 1000 * 1000), nsim = 200,
      recombination_rate = rho(10, 1000, 1000), sequence_length = 1000)),
    list(seed = 2, args = list(5, 500, rate = 1e-3, nsim = 200, sfs = TRUE,
      recombination_rate = rho(4, 500, 50), sequence_length = 50)),
    list(seed = 3, args = list(30, history = population_history(c(1000, 100), c(0, 400)),
      rate = 2e-7, nsim = 20, recombination_rate = rho(50, 1000, 1e5), sequence_length = 1e5)),
    list(seed = 4, args = list(20, 1000, nsim = 100, recombination_rate = rho(10, 1000, 1000),
      sequence_length = 1000)),
    list(seed = 5, args = list(70, 1000, rate = 1e-5, nsim = 50, sfs = TRUE,
      recombination_rate = rho(20, 1000, 1000), sequence_length = 1000)),
    list(seed = 6, args = list(20, 1000, rate = 5e-6, nsim = 50, approximation = "smc_prime",
      recombination_rate = rho(10, 1000, 1000), sequence_length = 1000)),
    list(seed = 7, args = list(10, 200, rate = 5e-5, nsim = 20, model = "wright_fisher",
      recombination_rate = rho(10, 200, 1000), sequence_length = 1000))
  )
  digests <- vapply(cases, function(case) {
    set.seed(case$seed)
    digest(do.call(simulate_stats, case$args))
  }, "")
  expect_identical(digests, c("7dc4531ef374b66391e8515c1af7eff3",
    "694f59fe3c3cf8c81cd225156ccedb2e", "e03240892b7e993306dd3986e7d846c1",
    "6db160fc96e4a55dff0175e823cfceec", "34c7db39cc6d4f890660c80f81171613",
    "fc90b627028fb9f71dac4a21c4b03c24", "f12bbfa4d8f5ae3b07f84b56482cb0c4"))
})

test_that("simulate_stats() in a demography gives the columns of deme_stats() of the same replicates", {
  # Replicate by replicate, for the same seed, as for one population: the
  # genealogy, the sample's and the demes' columns, the same random state
  # at the end. Demes come in the demography's order, not n's; a deme
  # without sequences has no column.
  d <- demography(A = 300, B = population_history(c(100, 1000), c(0, 50)), C = 200,
    migration = 2e-3) |>
    mass_migration(40, "A", "C", 0.3) |>
    deme_split(400, c("A", "B"), "C")
  scenarios <- list(
    list(n = c(C = 3, A = 4, B = 2), model = "coalescent", rate = 0.01),
    list(n = c(B = 5, A = 1, C = 0), model = "coalescent", rate = 0.02)
  )
  if (!inherits(try(simulate_genealogy(c(A = 2, B = 2), demography = d, model = "wright_fisher",
    format = "newick"), silent = TRUE), "try-error")) {
    scenarios <- c(scenarios, list(list(n = c(A = 4, B = 4), model = "wright_fisher", rate = 0.02)))
  }
  for (scenario in scenarios) {
    n <- sum(scenario$n)
    set.seed(43)
    stats <- simulate_stats(scenario$n, demography = d, rate = scenario$rate,
      model = scenario$model, nsim = 6, sfs = TRUE)
    after <- .Random.seed
    set.seed(43)
    reference <- do.call(rbind, lapply(1:6, function(i) {
      tree <- simulate_genealogy(scenario$n, demography = d, model = scenario$model)
      sample <- simulate_mutations(tree, scenario$rate)
      cbind(genealogy_stats(tree), sample_stats(sample)[1:7],
        matrix(site_frequency_spectrum(sample), 1, dimnames = list(NULL, paste0("sfs_", 1:(n - 1)))),
        deme_stats(sample))
    }))
    expect_identical(.Random.seed, after, label = scenario$model)
    integers <- c("internal_nodes", "max_children", "segregating_sites", "singletons",
      grep("^(sfs|segregating_sites)_", names(reference), value = TRUE))
    expect_identical(stats[integers], reference[integers])
    expect_equal(stats, reference, tolerance = 1e-12)
  }
  expect_named(simulate_stats(c(B = 5, A = 1, C = 0), demography = d, rate = 0.02)[-(1:11)],
    c("pi_A", "pi_B", "dxy_A_B", "fst_A_B", "segregating_sites_A", "segregating_sites_B"))

  # One deme, simulated as its history: the same draws and columns as with
  # `history`, and that deme's pi and segregating sites.
  set.seed(44)
  one <- simulate_stats(6, demography = demography(X = 500), rate = 0.01, nsim = 5)
  set.seed(44)
  plain <- simulate_stats(6, history = population_history(500), rate = 0.01, nsim = 5)
  expect_identical(one, cbind(plain, pi_X = plain$pi, segregating_sites_X = plain$segregating_sites))
})

test_that("F_ST under the island model is near its expectation (d - 1) / (M d + d - 1)", {
  # d demes of S = 1000 gene copies, each lineage leaving its deme at rate
  # m (M = 2 S m), 5 sequences a deme and theta = 2 S rate = 10. The
  # estimator is a ratio of averages over 20000 replicates: the mean over
  # replicates and pairs of demes of d_xy - (pi_A + pi_B) / 2, over the
  # mean of d_xy, whose limit is (T_between - T_within) / T_between, the
  # expectation. Its standard error here is about 0.005 or less; the margin
  # is 0.03.
  cases <- list(c(d = 2, M = 1), c(d = 3, M = 2), c(d = 2, M = 0.25))
  for (case in cases) {
    d <- case[["d"]]
    M <- case[["M"]]
    demes <- LETTERS[seq_len(d)]
    island <- do.call(demography, c(stats::setNames(rep(list(1000), d), demes),
      list(migration = M / 2000)))
    set.seed(45)
    stats <- simulate_stats(stats::setNames(rep(5, d), demes), demography = island,
      rate = 0.005, nsim = 20000)
    pairs <- utils::combn(demes, 2)
    dxy <- as.matrix(stats[paste0("dxy_", pairs[1, ], "_", pairs[2, ])])
    within <- (as.matrix(stats[paste0("pi_", pairs[1, ])]) +
      as.matrix(stats[paste0("pi_", pairs[2, ])])) / 2
    estimate <- mean(dxy - within) / mean(dxy)
    expect_lt(abs(estimate - (d - 1) / (M * d + d - 1)), 0.03,
      label = sprintf("F_ST of %d demes at M = %g (%.4f)", d, M, estimate))
  }
})

test_that("the batch of statistics in a demography refuses what it cannot fill, before any draw", {
  d <- demography(A = 100, B = 100, migration = 0.01)
  compiled <- tindrel:::compile_demography(d)
  batch <- function(into = tindrel:::stats_table(4L, FALSE, 2L, demes = c("A", "B")),
                    demes = c(0L, 0L, 1L, 1L), rate = 0.01, demography = compiled) {
    .Call("SimulateStructuredStatsBatch", 1L, 4L, demes, demography, 2, rate, FALSE, into, 0,
      PACKAGE = "tindrel")
  }
  set.seed(8)
  before <- .Random.seed
  cases <- list(
    list(list(into = tindrel:::stats_table(4L, FALSE, 2L)), "list of 17 columns"),
    list(list(into = tindrel:::stats_table(4L, FALSE, 1L, demes = c("A", "B"))), "cannot take rows 1 to 2"),
    list(list(demes = c(0L, 0L, 2L, 1L)), "each a deme of the demography"),
    list(list(rate = -1), "one finite double of at least 0"),
    list(list(demography = compiled[-1]), "the demography.s `sizes` must be")
  )
  for (case in cases) expect_error(do.call(batch, case[[1]]), case[[2]])
  expect_identical(.Random.seed, before)
  filled <- tindrel:::stats_table(4L, FALSE, 2L, demes = c("A", "B"))
  expect_identical(batch(filled)[[2]], 0L)
  expect_true(all(filled$table$dxy_A_B >= 0) && all(filled$table$tmrca > 0))
})

test_that("a demography of several demes and a recombining sequence are refused together", {
  d <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  set.seed(1)
  before <- .Random.seed
  expect_error(simulate_stats(c(A = 3, B = 3), demography = d, rate = 1e-5,
    recombination_rate = 1e-5, sequence_length = 1000, nsim = 2),
    "not both", class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)
})
