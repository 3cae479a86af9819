# The coalescent's exact theory of population histories whose epochs grow
# or shrink. The references are computed by other routes (in
# helper-theory.R): closed forms, numerical integration over the
# coalescent's level times on the clock of the integrated rate, and an
# eigen-decomposition of the standard chain.

test_that("a pair in a growing population has the TMRCA of the closed form", {
  # Size 1000 e^(-0.01 t): P(T > t) = exp(-(e^(0.01 t) - 1) / (0.01 * 1000)),
  # whose integrals give E[T] and E[T^2]; the total length is 2 T.
  survival <- function(t) exp(-expm1(0.01 * t) / (0.01 * 1000))
  mean <- integrate(survival, 0, Inf, rel.tol = 1e-12)$value
  square <- integrate(function(t) 2 * t * survival(t), 0, Inf, rel.tol = 1e-12)$value
  exact <- expected_genealogy(2, history = population_history(1000, growth = 0.01))
  expect_equal(signif(exact$mean[1], 6), signif(mean, 6))
  expect_equal(exact$mean, c(mean, 2 * mean), tolerance = 1e-10)
  expect_equal(exact$variance, c(1, 4) * (square - mean^2), tolerance = 1e-10)
  times <- c(0, 50, 201, 400, 700)
  expect_equal(ptmrca(times, 2, history = population_history(1000, growth = 0.01),
    lower.tail = FALSE), survival(times), tolerance = 1e-12)
  # The density is the rate 1 / size(t) times the chance that the pair has not met.
  expect_equal(dtmrca(times, 2, history = population_history(1000, growth = 0.01)),
    survival(times) * exp(0.01 * times) / 1000, tolerance = 1e-10)
})

test_that("coalescent moments of three lineages agree with integrals over their level times", {
  # Growth, decline then growth, a bottleneck, epochs that shrink going
  # back and epochs that grow after one of one size: the references share
  # nothing with the chain but the clock.
  histories <- list(
    population_history(1000, growth = 0.01),
    population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(log(10) / 500, 0, 0)),
    population_history(c(10000, 500, 20000), c(0, 2000, 2200)),
    population_history(c(300, 2000), c(0, 150), growth = c(-0.004, 0.002)),
    population_history(c(50, 4000, 800), c(0, 40, 900), growth = c(0, 0.003, 0.0005))
  )
  for (history in histories) {
    exact <- expected_genealogy(3, history = history)
    reference <- three_lineages(history)
    label <- paste(capture.output(print(history)), collapse = "\n")
    expect_equal(exact$mean, reference$mean, tolerance = 1e-9, label = label)
    expect_equal(exact$variance, reference$variance, tolerance = 1e-8, label = label)
  }
})

test_that("the coalescent moments of a history agree with its TMRCA distribution", {
  # The distribution runs the standard chain on the history's clock, with
  # no powers of time: E[T] and E[T^2] are the integrals of t^0 and 2t
  # times its survival function, and the density integrates to it.
  history <- population_history(c(2000, 200, 4000), c(0, 300, 700), growth = c(0.004, 0, 0.001))
  survival <- function(t) ptmrca(t, 10, history = history, lower.tail = FALSE)
  breaks <- history$starts[-1]
  mean <- integral(survival, 0, breaks, 1e-10)
  square <- integral(function(t) 2 * t * survival(t), 0, breaks, 1e-10)
  exact <- expected_genealogy(10, history = history)
  expect_equal(exact$mean[1], mean, tolerance = 1e-7)
  expect_equal(exact$variance[1], square - mean^2, tolerance = 1e-7)
  expect_equal(integral(function(t) dtmrca(t, 10, history = history), 0, breaks, 1e-10),
    1, tolerance = 1e-8)
  expect_equal(integrate(function(t) dtmrca(t, 10, history = history), 0, 300, rel.tol = 1e-10)$value,
    ptmrca(300, 10, history = history), tolerance = 1e-8)
})

test_that("the mean total length follows the number of lineages on the clock", {
  # E[L] is the integral of E[K(t); K(t) > 1], K being the standard chain
  # at the clock's value, here from an eigen-decomposition of its rates
  # (standard_chain_lineages() in helper-theory.R).
  n <- 6
  on_clock <- standard_chain_lineages(n)
  for (history in list(population_history(800, growth = 0.02),
                       population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(0.0046, 0, 0)))) {
    g <- history$growth[1]
    size <- history$sizes[1]
    clock <- function(t) {
      if (length(history$sizes) == 1L) return(expm1(g * t) / (g * size))
      first <- expm1(g * pmin(t, 500)) / (g * size)
      first + pmax(0, pmin(t, 1000) - 500) / 500 + pmax(0, t - 1000) / 10000
    }
    # Beyond a clock of 100 every lineage but one has merged.
    lineages <- function(t) vapply(t, function(u) on_clock(min(clock(u), 100)), numeric(1))
    reference <- integral(lineages, 0, history$starts[-1], 1e-10)
    expect_equal(expected_genealogy(n, history = history)$mean[2], reference, tolerance = 1e-7)
  }
})

test_that("a growing epoch cut in two, or growth that tends to 0, changes nothing", {
  # The epoch boundary restarts the clock at the size reached there.
  whole <- population_history(1000, growth = 0.01)
  cut <- population_history(c(1000, 1000 * exp(-0.01 * 120)), c(0, 120), growth = 0.01)
  for (n in c(2, 12)) {
    expect_equal(expected_genealogy(n, history = cut), expected_genealogy(n, history = whole),
      tolerance = 1e-11)
    expect_equal(ptmrca(c(50, 120, 300), n, history = cut), ptmrca(c(50, 120, 300), n, history = whole),
      tolerance = 1e-12)
  }
  # Growth of 1e-9 a generation moves the moments by about 1e-9 * TMRCA.
  expect_equal(expected_genealogy(12, history = population_history(c(800, 300), c(0, 400), growth = c(1e-9, 0))),
    expected_genealogy(12, 800, 300, 400), tolerance = 1e-5)
})

test_that("large samples keep their precision in a growing population", {
  # Both the chain of 1000 lineages and the pair agree with the TMRCA
  # distribution of the same chain without the powers of time.
  history <- population_history(1000, growth = 0.01)
  exact <- expected_genealogy(1000, history = history)
  mean <- integrate(function(t) ptmrca(t, 1000, history = history, lower.tail = FALSE), 0, Inf,
    rel.tol = 1e-10)$value
  expect_equal(exact$mean[1], mean, tolerance = 1e-7)
  expect_true(all(exact$variance > 0))
})

test_that("an epoch whose size runs away going back gives its exact moments at once", {
  # Growth times span below about -37 left the clock's end beyond the
  # reach of 1 + clock u, and the steps shrank towards 0 without end; a
  # time limit far beyond the second these take keeps a relapse from
  # hanging the tests. The references integrate over the level times of
  # three lineages, and for six the TMRCA's survival function, which runs
  # the chain without powers of time.
  setTimeLimit(elapsed = 120, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  histories <- list(
    population_history(c(1000, 100), c(0, 10), growth = c(-10, 0)),
    population_history(c(1000, 100), c(0, 10), growth = c(-4, 0)),
    population_history(c(300, 2000, 50), c(0, 50, 80), growth = c(-1000, 0.01, 0)),
    population_history(c(50, 40, 80), c(0, 30, 4000), growth = c(0, -0.02, 0.001))
  )
  for (history in histories) {
    label <- paste(capture.output(print(history)), collapse = "\n")
    reference <- three_lineages(history)
    exact <- expected_genealogy(3, history = history)
    expect_equal(exact$mean, reference$mean, tolerance = 1e-9, label = label)
    expect_equal(exact$variance, reference$variance, tolerance = 1e-8, label = label)
    survival <- function(t) ptmrca(t, 6, history = history, lower.tail = FALSE)
    breaks <- history$starts[-1]
    mean <- integral(survival, 0, breaks, 1e-10)
    square <- integral(function(t) 2 * t * survival(t), 0, breaks, 1e-10)
    exact <- expected_genealogy(6, history = history)
    expect_equal(exact$mean[1], mean, tolerance = 1e-8, label = label)
    expect_equal(exact$variance[1], square - mean^2, tolerance = 1e-7, label = label)
  }
  # validate_genealogies() of the first: simulations agree with it (at a
  # fixed seed; a correct theory passes with a wide margin).
  set.seed(12)
  check <- validate_genealogies(6, history = histories[[1]], nsim = 2000)
  expect_true(check$agrees)
  expect_gt(min(check$table$p_value, na.rm = TRUE), 0.01)
})
