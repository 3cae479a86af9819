# The exact theory of population histories. The references are computed
# by other routes (here and in helper-theory.R): closed forms, numerical
# integration over the coalescent's level times on the clock of the
# integrated rate, an eigen-decomposition of the standard chain, and
# Wright-Fisher chains summed generation by generation with transitions
# built from integers (wright_fisher_reference()).

# The moments of three coalescent lineages, from their level times: on the
# clock the holding times are E3 ~ Exp(3) and E2 ~ Exp(1), independent, so
# TMRCA = phi(E3 + E2) and the total length = phi(E3) + 2 phi(E3 + E2).
three_lineages <- function(history) {
  phi <- history_clock(history)
  breaks <- attr(phi, "breaks")
  both <- function(u) 1.5 * (exp(-u) - exp(-3 * u))  # the density of E3 + E2
  first <- function(u) 3 * exp(-3 * u)
  expect_of <- function(g, density) integral(function(u) g(u) * density(u), 0, breaks)
  tmrca <- expect_of(phi, both)
  tmrca_square <- expect_of(function(u) phi(u)^2, both)
  early <- expect_of(phi, first)
  early_square <- expect_of(function(u) phi(u)^2, first)
  cross <- integral(function(x) {
    vapply(x, function(a) {
      first(a) * phi(a) * integral(function(y) exp(-y) * phi(a + y), 0, breaks - a)
    }, numeric(1))
  }, 0, breaks, tolerance = 1e-10)
  length <- early + 2 * tmrca
  list(mean = c(tmrca, length),
    variance = c(tmrca_square - tmrca^2, early_square + 4 * cross + 4 * tmrca_square - length^2))
}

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
  # at the clock's value, here from an eigen-decomposition of its rates.
  n <- 6
  k <- seq_len(n)
  rate <- k * (k - 1) / 2
  generator <- diag(-rate)
  generator[cbind(2:n, 1:(n - 1))] <- rate[-1]
  decomposition <- eigen(generator)
  vectors <- decomposition$vectors
  inverse <- solve(vectors)
  start <- c(rep(0, n - 1), 1)
  for (history in list(population_history(800, growth = 0.02),
                       population_history(c(5000, 500, 10000), c(0, 500, 1000), growth = c(0.0046, 0, 0)))) {
    g <- history$growth[1]
    size <- history$sizes[1]
    clock <- function(t) {
      if (length(history$sizes) == 1L) return(expm1(g * t) / (g * size))
      first <- expm1(g * pmin(t, 500)) / (g * size)
      first + pmax(0, pmin(t, 1000) - 500) / 500 + pmax(0, t - 1000) / 10000
    }
    lineages <- function(t) {
      vapply(t, function(u) {
        # Beyond a clock of 100 every lineage but one has merged.
        at <- min(clock(u), 100)
        p <- Re(drop(start %*% vectors %*% diag(exp(decomposition$values * at)) %*% inverse))
        sum(k[-1] * p[-1])
      }, numeric(1))
    }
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
