# The Wright-Fisher model's exact theory: its transitions, the blocks of
# generations taken by repeated squaring, and histories against the chain
# summed generation by generation with transitions built from integers
# (wright_fisher_reference() in helper-theory.R), with sizes cut as the
# simulator cuts them.

test_that("the Wright-Fisher chain agrees with summing generation by generation", {
  # The reference builds the transitions from integer Stirling numbers and
  # falling factorials and sums P(more than one lineage before generation g)
  # until the rest is negligible: the method that is exact but slow for
  # large populations (wright_fisher_reference() in helper-theory.R).
  for (case in list(c(6, 30, 10, 40), c(5, 8, 60, 3), c(7, 4, 25, 200), c(8, 3, 3, 0))) {
    exact <- wright_fisher_reference(case[1], change_history(case[2], case[3], case[4]))
    result <- expected_genealogy(case[1], case[2], case[3], case[4], model = "wright_fisher")
    label <- paste(case, collapse = " ")
    expect_equal(result$mean, exact$mean, tolerance = 1e-9, label = label)
    expect_equal(result$variance[1], exact$variance[1], tolerance = 1e-8, label = label)
  }
})

test_that("Wright-Fisher transitions are probabilities for any population size", {
  # Rows must sum to 1 even where N^j overflows and N!/(N - i)! is far out
  # of range (the logarithms would be wrong otherwise), and one generation
  # of a huge population must keep its tiny chance of a merge exactly.
  for (size in c(1, 2, 7, 1e4, 2^31 - 1)) {
    chain <- tindrel:::wright_fisher_chain(200, size)
    expect_equal(rowSums(chain$P), rep(1, 200), tolerance = 1e-12, label = size)
    expect_true(all(chain$P[upper.tri(chain$P)] == 0))
  }
  chain <- tindrel:::wright_fisher_chain(3, 2^31 - 1)
  expect_equal(-expm1(chain$log_stay[2]), 1 / (2^31 - 1), tolerance = 1e-14)
  expect_equal(chain$P[3, 2], 3 * (2^31 - 2) / (2^31 - 1)^2, tolerance = 1e-14)
  # Fewer parents than lineages: at most N distinct parents.
  expect_equal(tindrel:::wright_fisher_chain(4, 2)$P[4, ], c(2 / 16, 14 / 16, 0, 0))
})

test_that("repeated squaring of Wright-Fisher generations matches one generation at a time", {
  # The fast path for long phases before the change, against the simple
  # one it replaces.
  n <- 8
  rewards <- tindrel:::lineage_rewards(n)
  for (size in c(3, 40, 1e6)) {
    chain <- tindrel:::wright_fisher_chain(n, size)
    for (generations in c(1, 7, 100, 1000)) {
      start <- tindrel:::start_wright_fisher_state(n, 2)
      simple <- tindrel:::advance_generations_stepwise(start, chain, rewards, generations)
      fast <- tindrel:::advance_generations_doubling(start, chain, rewards, generations)
      expect_equal(unlist(fast), unlist(simple), tolerance = 1e-12,
        label = paste(size, generations))
    }
  }
})

test_that("Wright-Fisher histories agree with a chain summed generation by generation", {
  # Sizes from the simulator's rule, computed here; a growing last epoch
  # summed until all but 1e-17 have merged.
  histories <- list(
    population_history(c(30, 3, 60), c(0, 10, 14)),
    population_history(40, growth = 0.05),
    population_history(c(40, 8), c(0, 20.5), growth = c(0.08, 0)),
    population_history(c(25, 100, 10), c(0, 7, 30), growth = c(-0.03, 0.04, 0.01)),
    # Runs of one size longer than 4n + 32 generations, taken by squaring.
    population_history(c(30, 6), c(0, 3000), growth = c(2e-4, 0))
  )
  for (history in histories) {
    for (n in c(2, 5)) {
      reference <- wright_fisher_reference(n, history, upto = 200)
      exact <- expected_genealogy(n, history = history, model = "wright_fisher")
      label <- paste(n, paste(capture.output(print(history)), collapse = "\n"))
      expect_equal(exact$mean, reference$mean, tolerance = 1e-10, label = label)
      expect_equal(exact$variance, reference$variance, tolerance = 1e-9, label = label)
      expect_equal(ptmrca(0:200, n, history = history, model = "wright_fisher"), reference$cdf,
        tolerance = 1e-12, label = label)
      expect_equal(dtmrca(1:200, n, history = history, model = "wright_fisher"), diff(reference$cdf),
        tolerance = 1e-10, label = label)
    }
  }
})

test_that("Wright-Fisher sizes are cut as the simulator cuts them", {
  # Below one gene copy, one parent; above 2147483647, that many.
  tiny <- population_history(c(4, 4), c(0, 3), growth = c(2, 0))
  expect_equal(expected_genealogy(5, history = tiny, model = "wright_fisher")$mean[1], 1)
  huge <- population_history(c(2e9, 2e9), c(0, 50), growth = c(-0.5, 0))
  pair <- expected_genealogy(2, history = huge, model = "wright_fisher")$mean[1]
  # Generation 1 has 2e9 e^0.5 > 2^31 - 1 parents, as every later one.
  at_cap <- expected_genealogy(2, history = population_history(c(2147483647, 2e9), c(0, 50)),
    model = "wright_fisher")$mean[1]
  expect_equal(pair, at_cap, tolerance = 1e-12)
})
