# The simulators against the exact theory. Each scenario names the fault in
# the builders that it would expose; the checks' power against the main
# faults is shown below by feeding them genealogies simulated with the fault.

show <- function(check) paste(utils::capture.output(print(check)), collapse = "\n")

scenarios <- list(
  list(model = "coalescent", n = 10, size_before = 1000, size_after = 1000, change_time = 0,
    fault = "a factor of 2 in the time scale, or a pair rate of k^2/(2S) instead of k(k-1)/(2S)"),
  list(model = "coalescent", n = 10, size_before = 1000, size_after = 100, change_time = 500,
    fault = "growth from 100 to 1000 at generation 500 before the present, before the typical TMRCA, ignored, or a proposed merge beyond the change kept instead of redrawn at the size beyond it"),
  list(model = "coalescent", n = 20, size_before = 100, size_after = 10000, change_time = 50,
    fault = "a decline from 10000 to 100 at generation 50 before the present with the sizes swapped, or the clock not moved to the change time"),
  list(model = "coalescent", n = 10, size_before = 1000, size_after = 10, change_time = 20000,
    fault = "a change after the typical TMRCA applied from the start"),
  list(model = "wright_fisher", n = 10, size_before = 1000, size_after = 1000, change_time = 0,
    fault = "parents drawn among the wrong number of gene copies (N - 1, N/2, 2N)"),
  list(model = "wright_fisher", n = 10, size_before = 10000, size_after = 2, change_time = 100,
    fault = "an off-by-one in the generation at which the size changes (20 standard errors)"),
  list(model = "wright_fisher", n = 10, size_before = 50, size_after = 2000, change_time = 30,
    fault = "a decline from 2000 to 50 at generation 30 before the present simulated with 50 throughout, or with the size beyond the change cut short"),
  list(model = "wright_fisher", n = 10, size_before = 5, size_after = 5, change_time = 0,
    fault = "three or more lineages sharing a parent, or two groups in one generation, merged wrongly")
)

test_that("both simulators agree with the exact theory in every scenario", {
  for (i in seq_along(scenarios)) {
    s <- scenarios[[i]]
    set.seed(100 + i)
    check <- validate_genealogies(s$n, s$size_before, s$size_after, s$change_time,
      model = s$model, nsim = 1000)
    # The fault this scenario would catch: see `fault`.
    expect_true(check$agrees, info = paste0(s$fault, "\n", show(check)))
    # The variances, too, with a fixed seed well inside 4 standard errors.
    expect_true(all(abs(check$table$statistic[3:4]) < 4), info = paste0(s$fault, "\n", show(check)))
  }
})

test_that("the checks reject genealogies simulated with a fault", {
  # Genealogies simulated under one scenario, given to be tested against
  # the one a faulty simulator would have been asked for.
  faulty <- list(
    # A factor of 2 in the time scale: simulated at twice the size.
    list(simulated = list(10, 2000, 2000, 0, "coalescent"), theory = list(10, 1000, 1000, 0, "coalescent")),
    # Growth from 100 to 1000 at generation 500 ignored.
    list(simulated = list(10, 1000, 1000, 0, "coalescent"), theory = list(10, 1000, 100, 500, "coalescent")),
    # The size changing one generation late.
    list(simulated = list(10, 10000, 2, 101, "wright_fisher"), theory = list(10, 10000, 2, 100, "wright_fisher")),
    # Pairwise merging where several lineages find one parent.
    list(simulated = list(10, 5, 5, 0, "coalescent"), theory = list(10, 5, 5, 0, "wright_fisher"))
  )
  for (case in faulty) {
    set.seed(7)
    s <- case$simulated
    trees <- simulate_genealogy(s[[1]], s[[2]], s[[3]], s[[4]], model = s[[5]], nsim = 1000,
      format = "newick")
    t <- case$theory
    check <- validate_genealogies(t[[1]], t[[2]], t[[3]], t[[4]], model = t[[5]],
      genealogies = trees)
    expect_false(check$agrees, info = show(check))
    expect_match(check$verdict, "^The genealogies disagree")
  }
})

test_that("Wright-Fisher with N = 10000 matches the coalescent in simulation too", {
  set.seed(5)
  wright_fisher <- genealogy_stats(simulate_genealogy(10, 10000, model = "wright_fisher",
    nsim = 1000, format = "newick"))
  coalescent <- genealogy_stats(simulate_genealogy(10, 10000, nsim = 1000, format = "newick"))
  exact <- expected_genealogy(10, 10000)
  for (r in 1:2) {
    column <- exact$statistic[r]
    difference <- mean(wright_fisher[[column]]) - mean(coalescent[[column]])
    # Both means have the coalescent's standard error up to 0.1%.
    expect_lt(abs(difference) / (exact$sd[r] * sqrt(2 / 1000)), 4)
  }
})

test_that("a validation reports its table, verdict and plots", {
  set.seed(3)
  check <- validate_genealogies(6, 300, 30, 200, model = "wright_fisher", nsim = 200)
  expect_s3_class(check, "tindrel_validation")
  expect_identical(check$table$check, c("mean TMRCA", "mean total length", "variance of TMRCA",
    "variance of total length", "TMRCA distribution"))
  expect_equal(check$table$expected[1:2], expected_genealogy(6, 300, 30, 200, "wright_fisher")$mean)
  expect_equal(check$table$simulated[1], mean(check$stats$tmrca))
  expect_equal(nrow(check$stats), 200)
  expect_match(check$table$test[5], "^chi-squared \\(\\d+ bins\\)$")
  expect_output(print(check), "200 Wright-Fisher genealogies of 6 lineages in a population that grew from 30 to 300 gene copies at generation 200 before the present")
  expect_output(print(check), "The simulations agree with the exact theory")

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(check), check)
  expect_invisible(plot(check, which = "tmrca"))
  set.seed(4)
  expect_s3_class(validate_genealogies(5, 100, nsim = 100, plot = TRUE), "tindrel_validation")
  expect_error(plot(check, which = "nodes"), "`which` must be \"tmrca\", \"total_length\" or both")
})

test_that("a population without variation passes without a distribution test", {
  # N = 1 merges every lineage in the first generation: TMRCA 1, length n.
  set.seed(1)
  check <- validate_genealogies(5, 1, model = "wright_fisher", nsim = 100)
  expect_true(check$agrees)
  expect_equal(check$table$statistic[1:2], c(0, 0))
  expect_true(is.na(check$table$p_value[5]))
  expect_match(check$verdict, "both means are within 4 standard errors. The distribution was not tested")
})

test_that("a change before the first Wright-Fisher generation is described as one size", {
  # Generation 1 already uses the size after a change at generation 1.
  set.seed(2)
  check <- validate_genealogies(4, 50, 5, change_time = 1, model = "wright_fisher", nsim = 100)
  expect_output(print(check), "100 Wright-Fisher genealogies of 4 lineages in a population of 5 gene copies")
  expect_identical(tindrel:::describe_settings(check$settings), "Wright-Fisher, size 5")
  coalescent <- validate_genealogies(4, 50, 5, change_time = 1, nsim = 100)
  expect_output(print(coalescent), "grew from 5 to 50 gene copies at generation 1 before the present")
})

test_that("validate_genealogies refuses bad arguments with messages naming them", {
  cases <- list(
    list(list(1, 100), "`n` must be a whole number of at least 2, not 1."),
    list(list(10, 100.5), "`size_before` must be a whole number of at least 1, not 100.5."),
    list(list(10, 100, 0), "`size_after` must be a whole number of at least 1, not 0."),
    list(list(10, 100, 10, -5), "`change_time` must be a whole number of at least 0, not -5."),
    list(list(10, 100, model = "moran"), "`model` must be \"coalescent\" or \"wright_fisher\""),
    list(list(10, 100, nsim = 50), "`nsim` must be a whole number of at least 100, not 50."),
    list(list(10, 100, plot = NA), "`plot` must be TRUE or FALSE, not NA."),
    list(list(300, 100, model = "wright_fisher"), "`n` must be at most 200 for the exact Wright-Fisher theory"),
    list(list(20000, 100), "`n` must be at most 10000 for the exact coalescent distribution of the TMRCA")
  )
  for (case in cases) {
    expect_error(do.call(validate_genealogies, case[[1]]), case[[2]],
      class = "tindrel_error_argument", label = case[[2]])
  }
})

test_that("given genealogies are checked exactly as the same ones simulated", {
  # The same seed gives the same genealogies, so the check of them given
  # must be the check of them simulated, whatever form they come in.
  set.seed(11)
  simulated <- validate_genealogies(8, 300, 30, 100, nsim = 200)
  set.seed(11)
  newick <- simulate_genealogy(8, 300, 30, 100, nsim = 200, format = "newick")
  trees <- ape::read.tree(text = newick)
  forms <- list(newick = newick, multiPhylo = trees, list = unclass(trees),
    compressed = ape::.compressTipLabel(trees))
  for (form in names(forms)) {
    given <- validate_genealogies(8, 300, 30, 100, genealogies = forms[[form]])
    expect_equal(given$table, simulated$table, tolerance = 1e-12, label = form)
    expect_identical(given$settings, simulated$settings, label = form)
    expect_true(given$given)
    expect_false(simulated$given)
  }
  given <- validate_genealogies(8, 300, 30, 100, genealogies = newick, nsim = 200)
  expect_identical(given$table, simulated$table)
  expect_match(given$verdict, "^The genealogies agree with the exact theory")
  expect_output(print(given), "Checking the given genealogies against theory: 200 coalescent genealogies of 8 lineages")
  expect_output(print(simulated), "Checking tindrel against theory: 200 coalescent genealogies of 8 lineages")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(given))
})

test_that("given genealogies take their scenario from their simulation when none is given", {
  set.seed(12)
  trees <- simulate_genealogy(6, 40, 400, 20, model = "wright_fisher", nsim = 150)
  check <- validate_genealogies(genealogies = trees)
  expect_identical(check$settings[c("model", "n", "size_before", "size_after", "change_time")],
    list(model = "wright_fisher", n = 6L, size_before = 40L, size_after = 400L, change_time = 20L))
  # The scenario holds its epochs too.
  expect_identical(check$settings$history, population_history(c(40, 400), c(0, 20)))
  expect_true(check$agrees, info = show(check))
  # Any scenario argument given replaces the whole scenario, the rest at
  # their defaults: here a coalescent of constant size 40, which these
  # genealogies do not follow.
  other <- validate_genealogies(6, 40, genealogies = trees)
  expect_identical(other$settings$model, "coalescent")
  expect_identical(other$settings$size_after, 40L)
  expect_false(other$agrees, info = show(other))
})

test_that("validate_genealogies refuses genealogies that cannot be checked", {
  set.seed(13)
  trees <- simulate_genealogy(5, 50, nsim = 120)
  newick <- ape::write.tree(trees)
  broken <- unclass(trees)
  broken[[7]]$edge.length[3] <- -1
  cases <- list(
    list(list(genealogies = newick),
      "`genealogies` carry no simulation settings of tindrel's: give the scenario"),
    list(list(size_before = 50, genealogies = trees), "`n` and `size_before` must be given with `genealogies`"),
    list(list(5, 50, genealogies = newick[1:99]), "`genealogies` must hold at least 100 genealogies, not 99."),
    list(list(6, 50, genealogies = trees), "`genealogies` must have `n` = 6 tips each; genealogy 1 has 5."),
    list(list(5, 50, nsim = 100, genealogies = trees), "`nsim` must be the number of `genealogies`, 120, not 100"),
    list(list(5, 50, genealogies = broken), "`genealogies` must be rooted trees with branch lengths; tree 7 has the negative length -1"),
    list(list(5, 50, genealogies = 42), "`genealogies` must be a phylo tree, a multiPhylo list or Newick text, not 42."),
    list(list(5, 50.5, genealogies = trees), "`size_before` must be a whole number of at least 1, not 50.5."),
    list(list(300, 50, model = "wright_fisher", genealogies = trees), "`n` must be at most 200 for the exact Wright-Fisher theory")
  )
  for (case in cases) {
    expect_error(do.call(validate_genealogies, case[[1]]), case[[2]],
      class = "tindrel_error_argument", label = case[[2]])
  }
  # Settings that no longer describe the trees (a tip dropped from each).
  dropped <- structure(lapply(unclass(trees), ape::drop.tip, "0"), class = "multiPhylo",
    simulation = attr(trees, "simulation"))
  expect_error(validate_genealogies(genealogies = dropped), "genealogy 1 has 4",
    class = "tindrel_error_argument")
})


# Histories, with the fault each would expose in a builder that follows them.
history_scenarios <- list(
  list(model = "coalescent", n = 10,
    history = population_history(c(10000, 500, 20000), c(0, 2000, 2200)),
    wrong = population_history(c(10000, 20000), c(0, 2200)),
    fault = "a bottleneck (20000 fell to 500 at generation 2200, recovered to 10000 at 2000) skipped"),
  list(model = "coalescent", n = 10, history = population_history(1000, growth = 0.01),
    wrong = population_history(1000, growth = 0.012),
    fault = "growth at rate 0.01 towards the present taken at 0.012, or its clock not integrated"),
  list(model = "coalescent", n = 10,
    history = population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(log(10) / 500, 0, 0)),
    wrong = population_history(c(5000, 500, 10000), c(0, 500, 1000)),
    fault = "a decline from 10000 to 500 at generation 1000 and growth back to 5000 since 500, taken as a jump"),
  list(model = "wright_fisher", n = 8,
    history = population_history(c(1000, 20, 2000), c(0, 100, 110)),
    wrong = population_history(c(1000, 2000), c(0, 110)),
    fault = "a bottleneck of 20 gene copies for 10 generations skipped"),
  list(model = "wright_fisher", n = 8, history = population_history(2000, growth = 0.01),
    wrong = population_history(2000, growth = 0.0125),
    fault = "growth at rate 0.01 taken at 0.0125, or sizes not cut to whole numbers per generation"),
  list(model = "wright_fisher", n = 8,
    history = population_history(c(500, 50, 1000), c(0, 100, 200), growth = c(log(10) / 100, 0, 0)),
    wrong = population_history(c(500, 50, 1000), c(0, 100, 200)),
    fault = "a decline from 1000 to 50 at generation 200 and growth back to 500 since 100, taken as a jump")
)

test_that("simulated genealogies of histories agree with the exact theory, and not with another", {
  # 1000 genealogies each, with fixed seeds: the means and the distribution
  # within 4 standard errors (which a correct simulator fails about once
  # in 5000 runs), and the variances too; the same genealogies fail the
  # theory of the history as a faulty builder would follow it.
  for (i in seq_along(history_scenarios)) {
    s <- history_scenarios[[i]]
    set.seed(200 + i)
    trees <- simulate_genealogy(s$n, history = s$history, model = s$model, nsim = 1000,
      format = "newick")
    check <- validate_genealogies(s$n, model = s$model, history = s$history, genealogies = trees)
    expect_true(check$agrees, info = paste0(s$fault, "\n", show(check)))
    expect_true(all(abs(check$table$statistic[1:4]) < 4), info = paste0(s$fault, "\n", show(check)))
    faulty <- validate_genealogies(s$n, model = s$model, history = s$wrong, genealogies = trees)
    expect_false(faulty$agrees, info = paste0(s$fault, "\n", show(faulty)))
  }
})

test_that("the coalescent theory of histories agrees with a simulation written here", {
  # A simulation that shares no code with the package: on the clock of the
  # integrated rate the holding time of k lineages is exponential with rate
  # k (k - 1) / 2, and the time it ends is found by inverting the clock
  # (clock_simulation() and history_clock() in helper-theory.R). 4000
  # replicates; the means within 4 standard errors and the
  # Kolmogorov-Smirnov p-value above 6.3e-5, as in validate_genealogies().
  for (i in 1:3) {
    s <- history_scenarios[[i]]
    set.seed(300 + i)
    here <- clock_simulation(s$n, s$history, 4000)
    exact <- expected_genealogy(s$n, history = s$history)
    z <- (colMeans(here) - exact$mean) / (exact$sd / sqrt(4000))
    expect_true(all(abs(z) < 4), info = paste(s$fault, toString(signif(z, 3))))
    ks <- suppressWarnings(stats::ks.test(here$tmrca, function(q) ptmrca(q, s$n, history = s$history)))
    expect_gt(ks$p.value, 2 * pnorm(-4))
  }
})

test_that("a validation of a history simulates it, reports it and takes it from its genealogies", {
  history <- population_history(c(400, 40, 800), c(0, 30, 60), growth = c(0.02, 0, 0))
  set.seed(14)
  check <- validate_genealogies(6, history = history, model = "wright_fisher", nsim = 200)
  set.seed(14)
  trees <- simulate_genealogy(6, history = history, model = "wright_fisher", nsim = 200)
  expect_identical(check$settings, list(model = "wright_fisher", n = 6L, history = history))
  expect_equal(check$table$expected[1:2],
    expected_genealogy(6, history = history, model = "wright_fisher")$mean)
  expect_output(print(check), paste("200 Wright-Fisher genealogies of 6 lineages in a population",
    "that grew exponentially at rate 0.02 per generation from 219.5 to 400 gene copies between",
    "generation 30 and the present"))
  # The same genealogies, given with their simulation's history or without it.
  for (given in list(validate_genealogies(genealogies = trees),
                     validate_genealogies(6, model = "wright_fisher", history = history, genealogies = trees))) {
    expect_identical(given$settings, check$settings)
    expect_equal(given$table, check$table, tolerance = 1e-12)
  }
  cases <- list(
    list(list(6, 400, history = history), "With a `history`, leave out `size_before`."),
    list(list(history = history, genealogies = trees), "`n` must be given with `genealogies` and a `history`."),
    list(list(6, history = history, model = "wright_fisher", nsim = 150, genealogies = trees),
      "`nsim` must be the number of `genealogies`, 200, not 150"),
    list(list(1001, history = population_history(1000, growth = 0.01)),
      "`n` must be at most 1000 for the exact coalescent theory of a history with growth")
  )
  for (case in cases) {
    expect_error(do.call(validate_genealogies, case[[1]]), case[[2]],
      class = "tindrel_error_argument", label = case[[2]])
  }
})

test_that("the verdict says when given genealogies are not ultrametric", {
  # Genealogies of a sample taken at one time have every tip at one depth,
  # lengths rounded to six decimals in Newick text included (n = 50 in a
  # population of 20: a TMRCA of tens of generations), and Wright-Fisher
  # roots that merged three lineages or more too. Tips moved up by 1% of
  # their branch in 10 of 200 trees (the TMRCA unchanged) are named in the
  # verdict, and the checks are those of the trees unchanged.
  set.seed(21)
  small <- validate_genealogies(50, 20, genealogies = simulate_genealogy(50, 20, nsim = 100,
    format = "newick"))
  expect_true(small$ultrametric)
  set.seed(22)
  wright_fisher <- simulate_genealogy(10, 6, model = "wright_fisher", nsim = 200)
  expect_false(all(vapply(wright_fisher, ape::is.rooted, logical(1))))
  expect_true(validate_genealogies(genealogies = wright_fisher)$ultrametric)
  set.seed(23)
  trees <- unclass(simulate_genealogy(8, 300, nsim = 200))
  attributes(trees) <- NULL
  moved <- trees
  for (i in 1:10) {
    tip <- which(moved[[i]]$edge[, 2] == 1L)
    moved[[i]]$edge.length[tip] <- 0.99 * moved[[i]]$edge.length[tip]
  }
  for (genealogies in list(trees, moved)) {
    check <- validate_genealogies(8, 300, genealogies = genealogies)
    uneven <- identical(genealogies, moved)
    expect_identical(check$ultrametric, !uneven)
    expect_identical(grepl("not ultrametric", check$verdict), uneven)
  }
  expect_match(check$verdict, "Of the 200 genealogies, 10 are not ultrametric: their tips are at different depths")
  expect_output(print(check), "Of the 200 genealogies, 10\\s+are not ultrametric")
  expect_equal(check$table[c(1, 3, 5), ], validate_genealogies(8, 300, genealogies = trees)$table[c(1, 3, 5), ])
  expect_true(validate_genealogies(8, 300, nsim = 100)$ultrametric)
})

# The site frequency spectrum checked at a mutation rate.

test_that("validate_genealogies() tests the spectrum at a rate", {
  # 1000 coalescent genealogies of n = 8 after an expansion, theta = 4:
  # the spectrum passes, and the plot draws it; a Wright-Fisher check at a
  # rate is refused, as its exact spectrum is not known.
  set.seed(9)
  check <- validate_genealogies(8, 1000, 100, 500, nsim = 1000, rate = 0.002)
  row <- check$table[check$table$check == "site frequency spectrum", ]
  expect_identical(row$test, "largest per-bin z (Bonferroni)")
  expect_gt(row$p_value, 0.01)
  expect_true(check$agrees)
  expect_match(check$verdict, "spectrum agrees")
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  expect_silent(plot(check, which = "sfs"))
  expect_error(validate_genealogies(8, 100, model = "wright_fisher", nsim = 100, rate = 0.01),
    "coalescent with epochs of one size only")
  # Genealogies of a constant size checked against the expansion fail,
  # their spectrum with them.
  trees <- simulate_genealogy(8, 1000, nsim = 1000)
  wrong <- validate_genealogies(8, 1000, 100, 500, genealogies = trees, rate = 0.002)
  expect_false(wrong$agrees)
  expect_lt(wrong$table$p_value[wrong$table$check == "site frequency spectrum"], 1e-4)
})

test_that("the spectrum's row of a validation says what it holds", {
  # Its expected and simulated values are totals, the sum of the exact
  # spectrum and the mean number of segregating sites; its statistic the
  # largest absolute z-score of the n - 1 bins, as the print says.
  set.seed(10)
  check <- validate_genealogies(6, 500, nsim = 300, rate = 0.004)
  row <- check$table[check$table$check == "site frequency spectrum", ]
  expect_equal(row$expected, sum(expected_sfs(6, 500, rate = 0.004)))
  expect_equal(row$expected, 4 * sum(1 / 1:5))
  spectrum <- check$spectrum
  expect_equal(row$simulated, sum(spectrum$observed))
  expect_equal(row$statistic, max(abs(spectrum$observed - spectrum$expected) / spectrum$se))
  expect_output(print(check), "largest absolute z-score of the spectrum's 5 bins")
  expect_false(any(grepl("spectrum's row", capture.output(print(validate_genealogies(6, 500, nsim = 100))))))
})

test_that("tree sequences are checked at both ends, by their number of trees and by their ends' correlation", {
  # rho = 2 S r (L - 1) = 5 along 10^4 sites: the two ends are correlated
  # (about 0.2 for a pair) and two recombinations at one breakpoint rare.
  r <- 2.5e-7
  set.seed(11)
  check <- validate_genealogies(6, 1000, recombination_rate = r, sequence_length = 1e4, nsim = 400)
  ends <- c("mean TMRCA", "mean total length", "variance of TMRCA", "variance of total length",
    "TMRCA distribution")
  expect_identical(check$table$check, c(paste("leftmost tree:", ends), paste("rightmost tree:", ends),
    "number of local trees", "correlation of a pair's TMRCAs at the ends"))
  expect_true(check$agrees)
  expect_match(check$verdict, "the mean number of local trees and the correlation", fixed = TRUE)
  exact <- expected_genealogy(6, 1000, recombination_rate = r, sequence_length = 1e4)
  expect_identical(check$expected, exact)
  expect_equal(check$table$expected[12], tmrca_correlation(1e4 - 1, 1000, recombination_rate = r))
  expect_equal(check$table$simulated[11], mean(check$stats$trees))
  expect_output(print(check), "400 coalescent genealogies of 6 lineages in a population of 1000 gene copies, along 10,000 sites")
  # The same tree sequences given are checked to the same numbers; their
  # scenario is the one they carry, or the one given.
  set.seed(11)
  x <- simulate_genealogy(6, 1000, recombination_rate = r, sequence_length = 1e4, nsim = 400)
  given <- validate_genealogies(genealogies = x)
  expect_identical(given$table, check$table)
  expect_true(given$given)
  expect_identical(validate_genealogies(6, 1000, genealogies = x, recombination_rate = r,
    sequence_length = 1e4)$table, check$table)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(given))
  expect_invisible(plot(given, which = c("total_length", "trees")))
  expect_error(plot(given, which = "history"), "asks for the history", class = "tindrel_error_argument")
  expect_error(plot(validate_genealogies(5, 100, nsim = 100), which = "trees"),
    "checked as single trees", class = "tindrel_error_argument")

  # SMC' and Wright-Fisher: the correlation is shown for SMC' (whose exact
  # value it is not) and absent for Wright-Fisher.
  set.seed(12)
  smc <- validate_genealogies(6, 1000, recombination_rate = r, sequence_length = 1e4, nsim = 300,
    approximation = "smc_prime")
  expect_true(smc$agrees)
  expect_match(smc$verdict, "shown for information")
  set.seed(13)
  wf <- validate_genealogies(5, 60, model = "wright_fisher", recombination_rate = 1e-5,
    sequence_length = 1000, nsim = 300)
  expect_true(wf$agrees)
  expect_identical(nrow(wf$table), 11L)
  expect_match(wf$verdict, "the mean number of local trees are within", fixed = TRUE)
})

test_that("tree sequences of another rate than their scenario's fail the checks that see it", {
  # Simulated at r (rho = 2 for the sequence, a pair's ends correlated at
  # about 0.42), told to follow r / 4 (about 5.6 trees for 2.1 expected,
  # dozens of standard errors off; the ends' correlation 0.75) or 10 r (the
  # correlation 0.06, some 8 standard errors off). The local trees alone
  # cannot show it.
  r <- 1e-7
  set.seed(14)
  x <- simulate_genealogy(6, 1000, recombination_rate = r, sequence_length = 1e4, nsim = 500)
  expect_true(validate_genealogies(genealogies = x)$agrees)
  fewer <- validate_genealogies(6, 1000, genealogies = x, recombination_rate = r / 4,
    sequence_length = 1e4)
  expect_false(fewer$agrees)
  expect_match(fewer$verdict, "disagree with the exact theory: number of local trees and", fixed = TRUE)
  expect_lt(fewer$table$p_value[11], 1e-50)
  stored <- x
  attr(stored, "simulation")$sequence$map$rates <- r / 4
  expect_identical(validate_genealogies(genealogies = stored)$table, fewer$table)
  more <- validate_genealogies(genealogies = x, recombination_rate = 10 * r)
  expect_false(more$agrees)
  expect_match(more$verdict, "correlation of a pair's TMRCAs at the ends beyond 4 standard errors")
  expect_true(all(more$table$p_value[c(1, 2, 5, 6, 7, 10)] > 1e-3))
})

test_that("tree sequences given must match their scenario's sequence", {
  set.seed(15)
  x <- simulate_genealogy(4, 500, recombination_rate = 1e-6, sequence_length = 100, nsim = 100)
  cases <- list(
    list(list(4, 500, genealogies = x), "give the `recombination_rate` and `sequence_length`"),
    list(list(genealogies = x, sequence_length = 200),
      "`genealogies[[1]]` is a sequence of 100 sites; the scenario's has 200."),
    list(list(genealogies = x[1:50]), "at least 100 genealogies, not 50"),
    list(list(genealogies = x, nsim = 200), "`nsim` must be the number of `genealogies`, 100"),
    list(list(5, 500, genealogies = x, recombination_rate = 1e-6, sequence_length = 100),
      "`n` = 5 tips each"),
    list(list(genealogies = simulate_genealogy(4, 500, nsim = 100), recombination_rate = 1e-6,
      sequence_length = 100), "`recombination_rate` and `sequence_length` are for tree sequences"),
    list(list(4, 500, recombination_rate = 1e-6, nsim = 100),
      "`sequence_length` is missing: a `recombination_rate` number needs the number of sites."),
    list(list(4, 500, model = "wright_fisher", recombination_rate = 1e-6, sequence_length = 100,
      approximation = "smc_prime", nsim = 100), "is for the coalescent")
  )
  for (case in cases) {
    expect_error(do.call(validate_genealogies, case[[1]]), case[[2]], fixed = TRUE,
      class = "tindrel_error_argument")
  }
})

# Two demes of 1000 gene copies at m = 1/2000: the structured coalescent
# against its exact theory, simulated or given; and genealogies of that
# demography tested against one with a tenth of its migration, whose
# between-deme pairs wait some 9 times longer to meet: the check sees it.
test_that("genealogies of a demography are checked against its exact theory", {
  d <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  set.seed(3)
  simulated <- validate_genealogies(c(A = 2, B = 2), demography = d, nsim = 500)
  expect_true(simulated$agrees)
  trees <- simulate_genealogy(c(A = 2, B = 2), demography = d, nsim = 500)
  expect_true(validate_genealogies(genealogies = trees)$agrees)
  expect_true(validate_genealogies(c(A = 2, B = 2), demography = d, genealogies = trees)$agrees)
  slower <- demography(A = 1000, B = 1000, migration = 1 / 20000)
  expect_false(validate_genealogies(c(A = 2, B = 2), demography = slower,
    genealogies = trees)$agrees)
  expect_error(validate_genealogies(demography = d, genealogies = trees),
    class = "tindrel_error_argument")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(simulated))
})

test_that("tree sequences of several demes are refused, with what checks them instead", {
  d <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  expect_error(validate_genealogies(c(A = 2, B = 2), demography = d, recombination_rate = 1e-5,
    sequence_length = 100, nsim = 100), "local_trees", class = "tindrel_error_argument")
  set.seed(2)
  x <- simulate_genealogy(c(A = 2, B = 2), demography = d, recombination_rate = 1e-5,
    sequence_length = 100, nsim = 200)
  expect_error(validate_genealogies(genealogies = x), "local_trees",
    class = "tindrel_error_argument")
  ends <- lapply(x, function(s) local_trees(s, at = 0)[[1]])
  expect_true(validate_genealogies(c(A = 2, B = 2), demography = d, genealogies = ends)$agrees)
})
