# The exact expected site frequency spectrum.

test_that("the expected spectrum reproduces its check values", {
  # theta = 2 * 1000 * rate; n = 10; the population grew from 100 to 1000
  # gene copies at generation 500 before the present.
  theta <- 1
  spectrum <- expected_sfs(10, 1000, 100, change_time = 500, rate = theta / 2000)
  expect_equal(unname(spectrum), c(0.779245, 0.301761, 0.155156, 0.0896633, 0.0554958, 0.0361850,
    0.0247706, 0.0178492, 0.0135913), tolerance = 1e-6)
  expect_equal(sum(spectrum), 1.473718, tolerance = 1e-6)
  i <- 1:9
  expect_equal(sum(i * (10 - i) * spectrum) / choose(10, 2), 0.454122, tolerance = 1e-6)
  # A constant size: theta / i exactly, also where the alternating sums of
  # the closed forms lose every digit (n = 60).
  expect_equal(unname(expected_sfs(60, 500, rate = 0.01)), 10 / (1:59), tolerance = 1e-12)
  # Folded, and a history of two epochs giving the one change.
  folded <- expected_sfs(10, 1000, 100, 500, rate = 0.0005, folded = TRUE)
  expect_equal(unname(folded), unname(c(spectrum[1:4] + spectrum[9:6], spectrum[5])), tolerance = 1e-12)
  expect_equal(expected_sfs(10, history = population_history(c(1000, 100), c(0, 500)), rate = 0.0005),
    spectrum)
})

test_that("the expected spectrum says what it does not give", {
  expect_error(expected_sfs(10, 100, rate = 0.01, model = "wright_fisher"),
    "Estimate it by simulation", class = "tindrel_error_argument")
  expect_error(expected_sfs(10, 100), "`rate` is missing")
  expect_error(expected_sfs(10, history = population_history(100, growth = 0.01), rate = 0.01),
    "constant size only")
  expect_error(expected_sfs(10, 100, rate = -1), "`rate` must be one finite number")
})

test_that("simulated spectra agree with the exact one", {
  # 4000 samples of n = 8 after a decline in forward time (the population
  # shrank from 2000 to 200 gene copies at generation 100 before the
  # present), theta = 2 * 200 * rate = 4 at present: each bin's mean is
  # within 4 standard errors of its expectation (a correct simulator
  # fails this about once in 2000 runs per bin; the seed is fixed).
  set.seed(31)
  rate <- 0.01
  trees <- simulate_genealogy(8, 200, 2000, change_time = 100, nsim = 4000)
  observed <- site_frequency_spectrum(simulate_mutations(trees, rate))
  expected <- expected_sfs(8, 200, 2000, change_time = 100, rate = rate)
  z <- (colMeans(observed) - expected) / (apply(observed, 2, sd) / sqrt(nrow(observed)))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
})
