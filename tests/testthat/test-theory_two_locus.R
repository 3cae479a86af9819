# The theory of linked sites: the correlation of two sites' TMRCAs against
# Griffiths' closed form and a simulation of the lineages themselves, the
# variance of a pair's segregating sites along a sequence, and the
# expected number of local trees.

griffiths <- function(rho) (rho + 18) / (rho^2 + 13 * rho + 18)

test_that("a constant size gives Griffiths' correlation", {
  # rho = 2 S r d, from no recombination to almost none of the linkage left.
  d <- c(0, 1, 3, 10, 50, 200, 1000, 1e5)
  for (size in c(1, 1000, 2^31 - 1)) {
    r <- 1e-3 / size
    rho <- 2 * size * r * d
    expect_equal(tmrca_correlation(d, size, recombination_rate = r), griffiths(rho),
      tolerance = 1e-10, label = paste("size", size))
  }
  # The same through a history of one epoch, and through a change that
  # changes nothing (which takes the epochs' matrix exponentials).
  rho <- 2 * 1000 * 1e-4 * d
  expect_equal(tmrca_correlation(d, history = population_history(1000), recombination_rate = 1e-4),
    griffiths(rho), tolerance = 1e-10)
  expect_equal(tmrca_correlation(d, 1000, 1000, change_time = 700, recombination_rate = 1e-4),
    griffiths(rho), tolerance = 1e-10)
  expect_equal(tmrca_correlation(d, history = population_history(c(1000, 1000, 1000), c(0, 5, 3000)),
    recombination_rate = 1e-4), griffiths(rho), tolerance = 1e-10)
  # No recombination, and the shape of `distance`.
  expect_identical(tmrca_correlation(0, 500, 50, 100, recombination_rate = 0.1), 1)
  expect_equal(tmrca_correlation(10, 500, 50, 100, recombination_rate = 0), 1, tolerance = 1e-12)
  shaped <- matrix(c(1, NA, 10, 100), 2, dimnames = list(c("a", "b"), NULL))
  value <- tmrca_correlation(shaped, 1000, recombination_rate = 1e-4)
  expect_identical(dim(value), dim(shaped))
  expect_identical(dimnames(value), dimnames(shaped))
  expect_true(is.na(value[2, 1]))
  expect_equal(value[c(1, 3, 4)], griffiths(0.2 * c(1, 10, 100)), tolerance = 1e-10)
})

test_that("a change of size gives the correlation of the lineages simulated", {
  # The marginal moments are those of one site's pair; time scales with the
  # sizes, so doubling them and halving the rate gives the same correlation.
  history <- tindrel:::change_history(1000, 100, 500)
  moments <- tindrel:::two_locus_moments(history, 5e-4)
  pair <- expected_genealogy(2, 1000, 100, 500)
  expect_equal(c(moments$mean_a, moments$mean_b), rep(pair$mean[1], 2), tolerance = 1e-10)
  expect_equal(moments$variance_a, pair$variance[1], tolerance = 1e-10)
  d <- c(1, 10, 100, 1000)
  expect_equal(tmrca_correlation(d, 2000, 200, 1000, recombination_rate = 5e-5),
    tmrca_correlation(d, 1000, 100, 500, recombination_rate = 1e-4), tolerance = 1e-9)
  # Two lineages carrying both sites, simulated lineage by lineage: pairs
  # meet at 1/size, a lineage that carries both sites splits at the
  # crossover rate; a site's TMRCA is when its last two copies meet. 6000
  # replicates estimate the correlation (about 0.86) with a standard error
  # of about 0.004, and the mean TMRCA with one of about 0.7%: the bounds
  # are 7 and 5 of them.
  simulate_pair <- function(sizes, starts, crossover) {
    lineages <- matrix(TRUE, 2, 2)  # columns: carries A, carries B
    t <- 0
    epoch <- 1L
    met <- c(NA_real_, NA_real_)
    while (anyNA(met)) {
      k <- nrow(lineages)
      linked <- which(lineages[, 1] & lineages[, 2])
      meet <- k * (k - 1) / 2 / sizes[epoch]
      total <- meet + crossover * length(linked)
      wait <- stats::rexp(1, total)
      end <- if (epoch < length(starts)) starts[epoch + 1L] else Inf
      if (t + wait > end) {
        t <- end
        epoch <- epoch + 1L
        next
      }
      t <- t + wait
      if (stats::runif(1) < meet / total) {
        pair <- sample.int(k, 2)
        merged <- lineages[pair[1], ] | lineages[pair[2], ]
        for (site in 1:2) {
          if (lineages[pair[1], site] && lineages[pair[2], site]) {
            met[site] <- t
            merged[site] <- FALSE
          }
        }
        lineages <- rbind(lineages[-pair, , drop = FALSE], merged)
        lineages <- lineages[lineages[, 1] | lineages[, 2], , drop = FALSE]
      } else {
        split <- linked[sample.int(length(linked), 1)]
        lineages <- rbind(lineages[-split, , drop = FALSE], c(TRUE, FALSE), c(FALSE, TRUE))
      }
    }
    met
  }
  set.seed(71)
  times <- t(replicate(6000, simulate_pair(c(1000, 100), c(0, 500), 5e-4)))
  expect_lt(abs(mean(times) / pair$mean[1] - 1), 0.04)
  exact <- tmrca_correlation(1, 1000, 100, 500, recombination_rate = 5e-4)
  expect_lt(abs(stats::cor(times[, 1], times[, 2]) - exact), 0.03)
  # The small ancestral population keeps the sites more correlated than a
  # constant size of 1000 does at the same rate (griffiths(1) = 0.59).
  expect_gt(exact, griffiths(1) + 0.1)
})

test_that("the variance of a pair's segregating sites has its limits and its integral", {
  # Var(S) = theta + theta^2 (2 / rho^2) int_0^rho (rho - x) griffiths(x) dx.
  by_integral <- function(theta, rho) {
    inner <- stats::integrate(function(x) (rho - x) * griffiths(x), 0, rho, rel.tol = 1e-12)$value
    theta + theta^2 * 2 / rho^2 * inner
  }
  variance <- tindrel:::variance_segregating_two
  for (rho in c(1e-6, 1e-3, 0.01, 0.5, 5, 50, 500, 5e4)) {
    expect_equal(variance(3, rho), by_integral(3, rho), tolerance = 1e-9, label = paste("rho", rho))
  }
  # Without recombination the sites share one tree: theta + theta^2; the
  # series and the closed form meet smoothly at u = 1e-3.
  expect_identical(variance(c(1, 4), 0), c(2, 20))
  expect_equal(variance(4, 1e-9), 20, tolerance = 1e-9)
  expect_equal(variance(2, 1.5e-3 * c(1 - 1e-9, 1 + 1e-9)), rep(variance(2, 1.5e-3), 2),
    tolerance = 1e-9)
  # Free recombination: Var(S) falls to theta, the Poisson variance.
  expect_lt((variance(2, 1e6) - 2) / 4, 1e-4)
  expect_true(all(diff(variance(2, c(0, 1, 10, 100, 1000))) < 0))
  # The integrand is the correlation of the TMRCAs of sites x / rho apart.
  rho <- 4
  size <- 1000
  r <- rho / (2 * size)
  inner <- stats::integrate(function(x) (rho - x) * tmrca_correlation(x / (2 * size * r) * 1, size,
    recombination_rate = r), 0, rho, rel.tol = 1e-10)$value
  expect_equal(variance(1.5, rho), 1.5 + 1.5^2 * 2 / rho^2 * inner, tolerance = 1e-8)
})

test_that("the two-locus theory refuses growth and bad arguments", {
  growth <- population_history(1000, growth = 0.01)
  cases <- list(
    list(quote(tmrca_correlation(10, history = growth, recombination_rate = 1e-4)), "an epoch that grows"),
    list(quote(tmrca_correlation(10, 1000)), "`recombination_rate` is missing"),
    list(quote(tmrca_correlation(10, 1000, recombination_rate = -1)), "`recombination_rate` must be one finite number"),
    list(quote(tmrca_correlation(10, 1000, recombination_rate = c(1, 2))), "`recombination_rate` must be one finite number"),
    list(quote(tmrca_correlation(10, 1000, recombination_rate = Inf)), "`recombination_rate` must be one finite number"),
    list(quote(tmrca_correlation(-1, 1000, recombination_rate = 1e-4)), "element 1 is -1"),
    list(quote(tmrca_correlation(c(1, Inf), 1000, recombination_rate = 1e-4)), "element 2 is Inf"),
    list(quote(tmrca_correlation("1", 1000, recombination_rate = 1e-4)), "`distance` must be a numeric vector"),
    list(quote(tmrca_correlation(1, recombination_rate = 1e-4)), "`size_before` is missing"),
    list(quote(tmrca_correlation(1, 0, recombination_rate = 1e-4)), "`size_before` must be a whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tindrel_error_argument",
      label = deparse(case[[1]]))
  }
})

test_that("expected_genealogy() gives the expected number of local trees", {
  map <- function(positions, rates) {
    structure(list(positions = positions, rates = rates), class = "tindrel_rate_map")
  }
  bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
  # 1 + (mass of the breakpoints 1..L-1) E[total length]; a map's
  # breakpoint j takes the map's integral over [j, j + 1).
  cases <- list(
    list(list(10, 1000), 1e-7, 1e4, 1e-7 * (1e4 - 1)),
    list(list(10, history = bottleneck), 1e-8, 5e4, 1e-8 * (5e4 - 1)),
    list(list(5, 1000, 100, 500), 1e-5, 1, 0),
    list(list(10, 1000), map(c(0, 1e4), 1e-7), NULL, 1e-7 * (1e4 - 1)),
    list(list(10, 1000), map(c(0, 5000, 1e4), c(1e-7, 3e-7)), 1e4, 1e-7 * 4999 + 3e-7 * 5000),
    list(list(10, 1000), map(c(0, 1, 3, 10), c(5, 0, 2)), NULL, 2 * 7),
    list(list(6, 40, model = "wright_fisher"), 1e-4, 100, 1e-4 * 99 * (1 - 1 / 40))
  )
  for (case in cases) {
    plain <- do.call(expected_genealogy, case[[1]])
    result <- do.call(expected_genealogy, c(case[[1]],
      list(recombination_rate = case[[2]], sequence_length = case[[3]])))
    expect_identical(result[1:2, ], plain)
    expect_identical(result$statistic[3], "local_trees")
    expect_equal(result$mean[3], 1 + case[[4]] * plain$mean[2], tolerance = 1e-12)
    expect_true(is.na(result$variance[3]) && is.na(result$sd[3]))
  }
  # With a rate too, after the sample's rows; a Wright-Fisher size that
  # changes has no such closed form.
  both <- expected_genealogy(10, 1000, rate = 0.01, recombination_rate = 1e-7, sequence_length = 1e4)
  expect_identical(both$statistic, c("tmrca", "total_length", "segregating_sites", "pi", "theta_h",
    "local_trees"))
  expect_true(is.na(expected_genealogy(6, 40, 80, 10, model = "wright_fisher",
    recombination_rate = 1e-4, sequence_length = 100)$mean[3]))
  cases <- list(
    list(list(sequence_length = 100), "`sequence_length` needs a `recombination_rate`"),
    list(list(recombination_rate = 1e-4), "`sequence_length` is missing: a `recombination_rate` number needs the number of sites"),
    list(list(recombination_rate = -1, sequence_length = 10), "`recombination_rate` must be one finite number"),
    list(list(recombination_rate = 1e-4, sequence_length = 0), "`sequence_length` must be a whole number of at least 1"),
    list(list(recombination_rate = 1e-4, sequence_length = 2.5), "`sequence_length` must be a whole number"),
    list(list(recombination_rate = map(c(0, 10), 1e-4), sequence_length = 20), "`sequence_length` (20) must be the rate map's last position (10)"),
    list(list(recombination_rate = map(c(0, 10.5), 1e-4)), "`positions` must be whole numbers"),
    list(list(recombination_rate = map(c(0, 0.5, 1.5, 10), c(1, 0, 2))), "`positions` must be whole numbers (breakpoints lie between sites); element 2"),
    list(list(recombination_rate = map(c(1, 10), 1e-4)), "`positions` must begin at 0"),
    list(list(recombination_rate = map(c(0, 10), c(1e-4, 1))), "`rates` must have one rate per interval, 1, not 2"),
    list(list(recombination_rate = map(c(0, 10), -1)), "`rates` must be at least 0; element 1"),
    list(list(recombination_rate = "1e-4", sequence_length = 10), "`recombination_rate` must be one finite number of at least 0, or a rate_map()")
  )
  # The messages are simulate_genealogy()'s, word for word.
  for (case in cases) {
    expect_error(do.call(expected_genealogy, c(list(10, 1000), case[[1]])), case[[2]],
      fixed = TRUE, class = "tindrel_error_argument")
    if (!is.null(case[[1]]$recombination_rate)) {
      expect_error(do.call(simulate_genealogy, c(list(10, 1000), case[[1]])), case[[2]],
        fixed = TRUE, class = "tindrel_error_argument")
    }
  }
  for (f in list(expected_genealogy, simulate_genealogy)) {
    expect_error(f(6, 40, model = "wright_fisher", recombination_rate = 2, sequence_length = 10),
      "at most 1, not 2", class = "tindrel_error_argument")
    expect_error(f(6, 40, model = "wright_fisher",
      recombination_rate = rate_map(c(0, 5, 10), c(0.5, 1.5))), "at most 1, not 1.5",
      class = "tindrel_error_argument")
  }
})
