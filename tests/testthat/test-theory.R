# Exact theory of both models. The references (in helper-theory.R) are
# computed by other routes than the package's: closed forms, an
# eigen-decomposition with numerical integration, and summation generation
# by generation.

expect_moments <- function(result, tmrca, total_length, tmrca_var = NULL, length_var = NULL,
                           tolerance = 1e-10, label = "") {
  expect_equal(result$mean, c(tmrca, total_length), tolerance = tolerance, label = label)
  if (!is.null(tmrca_var)) {
    expect_equal(result$variance, c(tmrca_var, length_var), tolerance = tolerance, label = label)
  }
}

test_that("expected_genealogy returns one row per statistic", {
  result <- expected_genealogy(10, 1000)
  expect_s3_class(result, "data.frame")
  expect_identical(result$statistic, c("tmrca", "total_length"))
  expect_identical(names(result), c("statistic", "mean", "variance", "sd"))
  expect_equal(result$sd, sqrt(result$variance))
})

test_that("constant size gives the textbook coalescent values", {
  # n = 10, S = 1000: E[TMRCA] = 2S(1 - 1/n) = 1800, E[L] = 2S(1 + ... + 1/9).
  k <- 2:10
  wait <- 2000 / (k * (k - 1))
  expect_moments(expected_genealogy(10, 1000), 1800, 2000 * sum(1 / 1:9),
    sum(wait^2), sum((k * wait)^2))
  expect_equal(expected_genealogy(10, 1000)$mean[2], 5657.9, tolerance = 0.05 / 5657.9)
})

test_that("growth from 100 to 1000 at generation 500 before the present gives the known values", {
  # Size 1000 back to generation 500, 100 beyond.
  result <- expected_genealogy(10, 1000, 100, 500)
  expect_equal(result$mean, c(628.0, 2947.4), tolerance = 2e-5)
})

test_that("pairs of lineages follow the closed forms of both models", {
  # The closed forms are pair_coalescent() and pair_wright_fisher() in
  # helper-theory.R.
  cases <- list(
    list("coalescent", 300, 40, 123),
    list("coalescent", 40, 300, 123),
    list("coalescent", 300, 40, 0),
    list("coalescent", 300, 40, 1e6),
    list("wright_fisher", 50, 7, 0),
    list("wright_fisher", 50, 7, 1),
    list("wright_fisher", 50, 7, 2),
    list("wright_fisher", 50, 7, 5),
    list("wright_fisher", 3, 1000, 20),
    list("wright_fisher", 50, 7, 1000),
    list("wright_fisher", 2^31 - 1, 10, 1e6),
    list("wright_fisher", 1e9 + 7, 1e9 + 7, 0)
  )
  for (case in cases) {
    exact <- if (case[[1]] == "coalescent") {
      pair_coalescent(case[[2]], case[[3]], case[[4]])
    } else {
      pair_wright_fisher(case[[2]], case[[3]], case[[4]])
    }
    result <- expected_genealogy(2, case[[2]], case[[3]], case[[4]], model = case[[1]])
    label <- paste(unlist(case), collapse = " ")
    expect_moments(result, exact[1], 2 * exact[1], exact[2], 4 * exact[2],
      tolerance = 1e-9, label = label)
  }
})

test_that("a change that changes nothing gives the constant-size values", {
  # Equal sizes go through the same chain computations as a real change, so
  # any probability lost or double-counted there shows up here.
  for (model in c("coalescent", "wright_fisher")) {
    constant <- expected_genealogy(12, 80, model = model)
    for (change_time in c(1, 37, 5000)) {
      expect_equal(expected_genealogy(12, 80, 80, change_time, model = model), constant,
        tolerance = 1e-10, label = paste(model, change_time))
    }
    # At time 0 (and for Wright-Fisher at 1: no generation g < 1) only the
    # size after the change is ever used.
    expect_equal(expected_genealogy(12, 5, 80, 0, model = model), constant, tolerance = 1e-12)
    # A change long after every lineage has merged is never felt.
    expect_equal(expected_genealogy(12, 80, 1, 1e6, model = model), constant, tolerance = 1e-10)
  }
  expect_equal(expected_genealogy(12, 5, 80, 1, model = "wright_fisher"),
    expected_genealogy(12, 80, model = "wright_fisher"), tolerance = 1e-12)
})

test_that("the coalescent chain agrees with an eigen-decomposition and numerical integration", {
  # Accurate for small n only, this reference shares nothing with the
  # uniformisation: a wrong Poisson weight, a lost state or a dropped term
  # there would show as a relative error far above 1e-7.
  for (case in list(c(6, 1000, 100, 500), c(6, 100, 1000, 150), c(4, 30, 3000, 400))) {
    expect_equal(expected_genealogy(case[1], case[2], case[3], case[4])$mean,
      do.call(eigen_means, as.list(case)), tolerance = 1e-7, label = paste(case, collapse = " "))
  }
})

test_that("the coalescent keeps full precision for large samples", {
  # The alternating closed-form sum for the chain loses every digit beyond
  # n = 30 or so; the chain computed here must still match the constant-size
  # formulas when the change is between equal sizes.
  k <- 2:2000
  wait <- 2 * 500 / (k * (k - 1))
  expect_moments(expected_genealogy(2000, 500, 500, 300), sum(wait), sum(k * wait),
    sum(wait^2), sum((k * wait)^2), tolerance = 1e-9)
})

test_that("the Wright-Fisher model converges to the coalescent", {
  # For N = 10000 the two models agree within 0.1%; for N = 10 they differ
  # by several percent, so the comparison is not vacuous.
  for (change in list(c(10000, 10000, 0), c(10000, 20000, 5000), c(20000, 10000, 30000))) {
    wright_fisher <- expected_genealogy(10, change[1], change[2], change[3], model = "wright_fisher")
    coalescent <- expected_genealogy(10, change[1], change[2], change[3])
    expect_lt(max(abs(wright_fisher$mean / coalescent$mean - 1)), 1e-3)
  }
  small <- expected_genealogy(10, 10, model = "wright_fisher")$mean / expected_genealogy(10, 10)$mean
  expect_gt(max(abs(small - 1)), 0.01)
  # At N = 1e9 they differ by O(1/N), about 1e-9, which only a chain that
  # never rounds 1 - 1/N can resolve (rounded, it is off by 2e-8).
  huge <- 1e9 + 7
  for (change in list(c(huge, huge, 0), c(huge, 2^31 - 1, 1e9))) {
    wright_fisher <- expected_genealogy(10, change[1], change[2], change[3], model = "wright_fisher")
    coalescent <- expected_genealogy(10, change[1], change[2], change[3])
    expect_equal(wright_fisher[, -1], coalescent[, -1], tolerance = 1e-8)
  }
})

test_that("the exact TMRCA distributions are consistent with the means", {
  growth <- population_history(c(1000, 100), c(0, 400))
  coalescent <- function(q) tindrel:::coalescent_tmrca_distribution(q, 8, growth)
  at <- coalescent(c(0, 100, 399, 400, 401, 2000, 1e5))
  expect_identical(at$cdf[1], 0)
  expect_true(all(diff(at$cdf) > 0))
  expect_equal(at$cdf[7], 1)
  # The mean is the integral of 1 - F, and F the integral of the density.
  survival <- function(q) 1 - coalescent(q)$cdf
  mean_tmrca <- integrate(survival, 0, 400, rel.tol = 1e-10)$value +
    integrate(survival, 400, Inf, rel.tol = 1e-10)$value
  expect_equal(mean_tmrca, expected_genealogy(8, 1000, 100, 400)$mean[1], tolerance = 1e-7)
  expect_equal(integrate(function(q) coalescent(q)$density, 0, 700, rel.tol = 1e-10)$value,
    coalescent(700)$cdf, tolerance = 1e-7)

  # Wright-Fisher: E[TMRCA] = sum over g >= 0 of P(TMRCA > g).
  generations <- 0:20000
  cdf <- tindrel:::wright_fisher_tmrca_distribution(rev(generations), 6,
    population_history(c(30, 10), c(0, 40)))$cdf
  expect_identical(cdf[length(cdf)], 0)
  expect_equal(sum(1 - cdf), expected_genealogy(6, 30, 10, 40, model = "wright_fisher")$mean[1],
    tolerance = 1e-10)
})

test_that("expected_genealogy refuses bad arguments with messages naming them", {
  cases <- list(
    list(list(1.5, 100), "`n` must be a whole number of at least 2, not 1.5."),
    list(list(1, 100), "`n` must be a whole number of at least 2, not 1."),
    list(list(10, 0), "`size_before` must be a whole number of at least 1, not 0."),
    list(list(10, "100"), "`size_before` must be .*, not the string \"100\"."),
    list(list(10, 100, NA), "`size_after` must be .*, not NA."),
    list(list(10, 100, c(1, 2)), "`size_after` must be .*, not a numeric vector of length 2."),
    list(list(10, 100, 10, -1), "`change_time` must be a whole number of at least 0, not -1."),
    list(list(10, 100, 10, -Inf), "`change_time` must be a whole number of at least 0, not -Inf."),
    list(list(10, 100, model = "moran"), "`model` must be \"coalescent\" or \"wright_fisher\", not the string \"moran\"."),
    list(list(201, 100, model = "wright_fisher"), "`n` must be at most 200 for the exact Wright-Fisher theory, not 201: its cost grows as the cube of `n`."),
    list(list(10001, 100, 10, 5), "`n` must be at most 10000 for the exact coalescent theory with a change of size, not 10001")
  )
  for (case in cases) {
    expect_error(do.call(expected_genealogy, case[[1]]), case[[2]],
      class = "tindrel_error_argument", label = case[[2]])
  }
  # Without a change of size the coalescent has closed forms for any n.
  expect_equal(expected_genealogy(50000, 100)$mean[1], 200 * (1 - 1 / 50000))
  # The largest n costs no memory beyond a few numbers; the references are
  # the asymptotic expansions of the harmonic numbers of order 1 and 2, and
  # the limit of the TMRCA variance (which it misses by about 1 / (3 n^3)).
  n <- .Machine$integer.max
  m <- n - 1
  euler <- 0.57721566490153286
  expect_moments(expected_genealogy(n, 100), 200 * (1 - 1 / n),
    200 * (log(m) + euler + 1 / (2 * m) - 1 / (12 * m^2)),
    40000 * (pi^2 / 3 - 3), 40000 * (pi^2 / 6 - 1 / m + 1 / (2 * m^2)),
    tolerance = 1e-13)
  # Models may be abbreviated, as in simulate_genealogy().
  expect_identical(expected_genealogy(5, 10, model = "w"), expected_genealogy(5, 10, model = "wright_fisher"))
})

test_that("the theory takes the scenario by simulate_genealogy()'s rules", {
  # Every function that takes a scenario refuses what simulate_genealogy()
  # refuses, with the same message, so that no scenario has a theory that
  # cannot be simulated.
  integer64 <- structure(1, class = "integer64")
  cases <- list(
    list(n = 10, size_before = 100.5, size_after = 100, change_time = 0),
    list(n = 10, size_before = 100, size_after = 0.5, change_time = 50),
    list(n = 10, size_before = 100, size_after = 50, change_time = 2.5),
    list(n = 10, size_before = 2^31, size_after = 50, change_time = 5),
    list(n = 10, size_before = 100, size_after = 50, change_time = 2^31),
    list(n = 10, size_before = 100, size_after = 50, change_time = -1),
    list(n = 2.5, size_before = 100, size_after = 50, change_time = 5),
    list(n = 10, size_before = integer64, size_after = 50, change_time = 5),
    list(n = 10, size_before = "100", size_after = 50, change_time = 5)
  )
  message_of <- function(f, args) tryCatch({
    do.call(f, args)
    "no error"
  }, tindrel_error_argument = conditionMessage)
  for (model in c("coalescent", "wright_fisher")) {
    for (case in cases) {
      args <- c(case, model = model)
      simulated <- message_of(simulate_genealogy, args)
      label <- paste(model, simulated)
      expect_false(identical(simulated, "no error"), label = label)
      expect_identical(message_of(expected_genealogy, args), simulated, label = label)
      expect_identical(message_of(dtmrca, c(list(x = 10), args)), simulated, label = label)
      expect_identical(message_of(ptmrca, c(list(q = 10), args)), simulated, label = label)
      expect_identical(message_of(validate_genealogies, args), simulated, label = label)
    }
  }
  # Whole numbers stored as doubles or integers, up to the simulator's
  # largest, are accepted.
  expect_identical(expected_genealogy(10L, 1e9, 2147483647, 5L),
    expected_genealogy(10, 1e9, 2147483647, 5))
})

test_that("change_time = Inf is size_before for ever", {
  for (model in c("coalescent", "wright_fisher")) {
    expect_identical(expected_genealogy(8, 60, 3, Inf, model = model),
      expected_genealogy(8, 60, model = model), label = model)
    times <- c(5, 50, 200)
    expect_identical(ptmrca(times, 8, 60, 3, Inf, model = model),
      ptmrca(times, 8, 60, model = model), label = model)
    expect_identical(dtmrca(times, 8, 60, 3, Inf, model = model),
      dtmrca(times, 8, 60, model = model), label = model)
  }
})

test_that("dtmrca and ptmrca follow the closed forms for a pair", {
  # Coalescent: rate 1/S0 until T, 1/S1 beyond. Wright-Fisher: generation
  # g merges with probability 1/N0 while g < T and 1/N1 from then on.
  cases <- list(
    list("coalescent", 300, 40, 123, c(0, 1, 50, 122.5, 123, 123.5, 400, 3000)),
    list("coalescent", 40, 300, 123, c(0, 10, 100, 200, 2000)),
    list("coalescent", 300, 40, 0, c(0, 10, 100, 200, 2000)),
    list("wright_fisher", 50, 7, 0, c(0, 1, 2, 3, 10, 40)),
    list("wright_fisher", 50, 7, 5, c(1, 2, 3, 4, 5, 6, 7, 30, 4.5)),
    list("wright_fisher", 3, 1000, 20, c(1, 5, 19, 20, 21, 500, 20.5)),
    list("wright_fisher", 1e9 + 7, 1e9 + 7, 0, c(1, 1e6, 1e9, 3e9))
  )
  for (case in cases) {
    do <- function(f, ...) f(case[[5]], 2, case[[2]], case[[3]], case[[4]], model = case[[1]], ...)
    exact <- pair_distribution(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]])
    label <- paste(unlist(case[1:4]), collapse = " ")
    expect_equal(do(ptmrca), exact$cdf, tolerance = 1e-12, label = label)
    expect_equal(do(ptmrca, lower.tail = FALSE), exact$survival, tolerance = 1e-12, label = label)
    expect_equal(do(dtmrca), exact$density, tolerance = 1e-9, label = label)
  }
})

test_that("dtmrca and ptmrca agree with references computed another way", {
  # Coalescent: an eigen-decomposition of the chain, before the change and
  # from the distribution at the change on. Wright-Fisher: the chain run
  # one generation at a time with integer-built transitions.
  for (case in list(c(6, 1000, 100, 500), c(5, 100, 1000, 150), c(4, 30, 3000, 400), c(6, 50, 50, 0))) {
    times <- c(0, 0.5, 10, 100, 149, 150, 151, 400, 499, 500, 800, 2500, 9000)
    exact <- do.call(eigen_tmrca_distribution, c(as.list(case), list(times)))
    label <- paste(case, collapse = " ")
    args <- as.list(case)
    expect_equal(do.call(ptmrca, c(list(times), args)), exact$cdf, tolerance = 1e-9, label = label)
    expect_equal(do.call(dtmrca, c(list(times), args)), exact$density, tolerance = 1e-9,
      label = label)
  }
  for (case in list(c(6, 30, 10, 40), c(5, 8, 60, 3), c(7, 4, 25, 200), c(8, 3, 3, 0), c(3, 2, 2, 0))) {
    generations <- 600
    exact <- wright_fisher_reference(case[1], change_history(case[2], case[3], case[4]),
      upto = generations)
    g <- 0:generations
    args <- c(as.list(case), model = "wright_fisher")
    label <- paste(case, collapse = " ")
    expect_equal(do.call(ptmrca, c(list(g), args)), exact$cdf, tolerance = 1e-12, label = label)
    # The upper tail keeps its relative precision far below 1e-16.
    tail <- do.call(ptmrca, c(list(g), args, lower.tail = FALSE))
    expect_equal(tail, exact$survival, tolerance = 1e-10, label = label)
    expect_equal(do.call(dtmrca, c(list(g[-1]), args)), -diff(exact$survival),
      tolerance = 1e-10, label = label)
  }
  # Three lineages in a population of 2: P(T = 1) = 1/4, P(T = 2) = 3/8, and
  # the rest halves each generation.
  expect_equal(dtmrca(1:5, 3, 2, model = "wright_fisher"), c(1 / 4, 3 / 8, 3 / 16, 3 / 32, 3 / 64))
})

test_that("dtmrca and ptmrca are consistent with each other and with the means", {
  # Coalescent: F is the integral of the density, and the mean the
  # integral of 1 - F; Wright-Fisher: the probabilities sum to F and the
  # mean is the sum of g P(T = g).
  n <- 8
  density <- function(t) dtmrca(t, n, 1000, 100, 400)
  expect_equal(integrate(density, 0, 400, rel.tol = 1e-10)$value +
    integrate(density, 400, 700, rel.tol = 1e-10)$value, ptmrca(700, n, 1000, 100, 400),
    tolerance = 1e-8)
  survival <- function(t) ptmrca(t, n, 1000, 100, 400, lower.tail = FALSE)
  expect_equal(integrate(survival, 0, 400, rel.tol = 1e-10)$value +
    integrate(survival, 400, Inf, rel.tol = 1e-10)$value,
    expected_genealogy(n, 1000, 100, 400)$mean[1], tolerance = 1e-7)

  g <- 1:4000
  mass <- dtmrca(g, 6, 30, 10, 40, model = "wright_fisher")
  expect_equal(cumsum(mass)[c(1, 10, 100, 4000)],
    ptmrca(c(1, 10, 100, 4000), 6, 30, 10, 40, model = "wright_fisher"), tolerance = 1e-12)
  expect_equal(sum(g * mass), expected_genealogy(6, 30, 10, 40, model = "wright_fisher")$mean[1],
    tolerance = 1e-10)
  # Between whole generations the distribution function is flat and the
  # probability 0.
  expect_identical(ptmrca(c(7, 7.2, 7.999), 6, 30, model = "wright_fisher"),
    rep(ptmrca(7, 6, 30, model = "wright_fisher"), 3))
  expect_identical(dtmrca(c(0, 0.5, 7.2), 6, 30, model = "wright_fisher"), c(0, 0, 0))
})

test_that("dtmrca and ptmrca handle every time as R's own distributions do", {
  for (model in c("coalescent", "wright_fisher")) {
    times <- c(a = -5, b = -Inf, c = NA, d = Inf, e = NaN)
    expect_identical(ptmrca(times, 5, 20, model = model), c(a = 0, b = 0, c = NA, d = 1, e = NaN))
    expect_identical(ptmrca(times, 5, 20, model = model, lower.tail = FALSE),
      c(a = 1, b = 1, c = NA, d = 0, e = NaN))
    expect_identical(dtmrca(times, 5, 20, model = model), c(a = 0, b = 0, c = NA, d = 0, e = NaN))
    expect_identical(dtmrca(numeric(0), 5, 20, model = model), numeric(0))
    expect_identical(ptmrca(integer(0), 5, 20, model = model), numeric(0))
    # The order of the times does not matter, and a matrix keeps its shape.
    grid <- matrix(c(30, 2, 17, 2, 90, 5), 2, dimnames = list(c("x", "y"), NULL))
    values <- ptmrca(grid, 5, 20, 4, 10, model = model)
    expect_identical(dim(values), dim(grid))
    expect_identical(dimnames(values), dimnames(grid))
    expect_equal(as.vector(values),
      vapply(as.vector(grid), ptmrca, numeric(1), 5, 20, 4, 10, model = model), tolerance = 1e-13)
    # Far beyond every likely TMRCA: certain, and computed at once.
    expect_identical(ptmrca(c(1e12, 1e300), 10, 50, 2^31 - 1, 40, model = model), c(1, 1))
  }
  # In the Wright-Fisher model P(T > g) for two lineages in a population of
  # 100 is 0.99^g, near 1.5e-22 at g = 5000: far below the rounding of 1 - P.
  expect_equal(ptmrca(5000, 2, 100, model = "wright_fisher", lower.tail = FALSE), 0.99^5000,
    tolerance = 1e-10)
  expect_equal(ptmrca(30000, 2, 1000, lower.tail = FALSE), exp(-30), tolerance = 1e-10)
})

test_that("dtmrca and ptmrca refuse bad arguments with messages naming them", {
  cases <- list(
    list(dtmrca, list("10", 5, 20), "`x` must be a numeric vector of times, not the string \"10\"."),
    list(ptmrca, list(factor(1), 5, 20), "`q` must be a numeric vector of times, not a factor."),
    list(ptmrca, list(structure(1, class = "integer64"), 5, 20), "`q` must be .* integer64 .*as.numeric"),
    list(ptmrca, list(10, 5, 20, lower.tail = NA), "`lower.tail` must be TRUE or FALSE, not NA."),
    list(dtmrca, list(10, 1, 20), "`n` must be a whole number of at least 2, not 1."),
    list(dtmrca, list(10, 5, 20, model = "moran"), "`model` must be \"coalescent\" or \"wright_fisher\""),
    # The coalescent's distribution runs the chain even without a change.
    list(ptmrca, list(10, 10001, 20), "`n` must be at most 10000 for the exact coalescent distribution of the TMRCA, not 10001"),
    list(dtmrca, list(10, 201, 20, model = "wright_fisher"), "`n` must be at most 200 for the exact Wright-Fisher theory")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], class = "tindrel_error_argument",
      label = case[[3]])
  }
})

test_that("expected_genealogy() adds the sample's expectations at a rate", {
  # theta = 2 * 1000 * rate = 1 at n = 10 after the expansion of the
  # check values: E[S]/theta = 1.473718, E[pi]/theta = 0.454122; at a
  # constant size E[S] = theta a1, E[pi] = E[theta_H] = theta.
  table <- expected_genealogy(10, 1000, 100, 500, rate = 1 / 2000)
  expect_equal(table$mean[table$statistic == "segregating_sites"], 1.473718, tolerance = 1e-6)
  expect_equal(table$mean[table$statistic == "pi"], 0.454122, tolerance = 1e-6)
  constant <- expected_genealogy(8, 500, rate = 0.004)
  expect_equal(constant$mean[3:5], c(4 * sum(1 / 1:7), 4, 4), tolerance = 1e-10)
  # Wright-Fisher: S and pi exactly, theta_H not.
  wf <- expected_genealogy(6, 30, model = "wright_fisher", rate = 0.01)
  expect_equal(wf$mean[3], 0.01 * wf$mean[2])
  expect_true(is.na(wf$mean[5]))
})

# Population histories: epochs of one size as the change they make, and
# histories whose exact theory would cost too much.

test_that("a history of one or two epochs of one size gives what one change gives, exactly", {
  times <- c(0.5, 1, 7, 40, 130, 500, 2500)
  for (model in c("coalescent", "wright_fisher")) {
    cases <- list(
      list(history = population_history(300), args = list(size_before = 300, change_time = 0)),
      list(history = population_history(c(300, 20), c(0, 60)), args = list(300, 20, 60)),
      list(history = population_history(c(20, 3000), c(0, 5)), args = list(20, 3000, 5)),
      list(history = population_history(c(40, 40), c(0, 1)), args = list(40, 40, 1))
    )
    for (case in cases) {
      label <- paste(model, toString(unlist(case$args)))
      expect_identical(expected_genealogy(6, history = case$history, model = model),
        do.call(expected_genealogy, c(list(6), case$args, model = model)), label = label)
      for (f in list(ptmrca, dtmrca)) {
        expect_identical(f(times, 6, history = case$history, model = model),
          do.call(f, c(list(times, 6), case$args, model = model)), label = label)
      }
      expect_identical(ptmrca(times, 6, history = case$history, model = model, lower.tail = FALSE),
        do.call(ptmrca, c(list(times, 6), case$args, model = model, lower.tail = FALSE)),
        label = label)
    }
  }
})

test_that("histories are refused where the exact theory would cost too much", {
  cases <- list(
    # Sizes that change every generation, for 2e5 generations before the last epoch.
    list(list(5, history = population_history(c(1e9, 1e6), c(0, 2e5), growth = c(1e-5, 0)),
      model = "wright_fisher"), "more steps of the exact Wright-Fisher theory than the 100,000 it takes .*: at least [0-9,]+ before its last epoch\\.$"),
    # A last epoch that grows too slowly for the lineages to meet within the steps.
    list(list(5, history = population_history(1e6, growth = 1e-6), model = "wright_fisher"),
      "than the 100,000 it takes .*: at least 0 before its last epoch and [0-9,]+ in it, which grows\\."),
    list(list(1001, history = population_history(1000, growth = 0.01)),
      "`n` must be at most 1000 for the exact coalescent theory of a history with growth, not 1001"),
    list(list(201, history = population_history(1000), model = "wright_fisher"),
      "`n` must be at most 200 for the exact Wright-Fisher theory"),
    list(list(10001, history = population_history(c(1000, 10), c(0, 5))),
      "`n` must be at most 10000 for the exact coalescent theory with a change of size"),
    list(list(10, 1000, history = population_history(1000)), "With a `history`, leave out `size_before`"),
    list(list(10, history = c(1000, 100)), "`history` must be a population history made by population_history")
  )
  for (case in cases) {
    expect_error(do.call(expected_genealogy, case[[1]]), case[[2]], class = "tindrel_error_argument",
      label = case[[2]])
  }
  # The distribution alone needs no powers of time, and takes 10000 lineages.
  expect_equal(ptmrca(1e5, 2000, history = population_history(1000, growth = 0.01)), 1)
  expect_error(dtmrca(1, 5, history = population_history(1e6, growth = 1e-6), model = "wright_fisher"),
    "than the 100,000 it takes", class = "tindrel_error_argument")
  # One epoch of one size has closed forms for any sample.
  expect_equal(expected_genealogy(50000, history = population_history(100))$mean[1], 200 * (1 - 1 / 50000))
})
