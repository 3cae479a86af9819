# The exact theory of structure (theory_structure.R): closed forms of the
# island and isolation models, the one-deme demography against the
# one-population theory, and the chains against references computed by
# other routes (a Monte Carlo of the coalescent's chain, the Wright-Fisher
# pair summed generation by generation over ordered demes).

# Scenarios as check_scenario() makes them, for the internal entry points
# (without the scenario's own refusals, which some tests need to pass).
structured <- function(n, demography, model = "coalescent") {
  list(model = model, n = n, demography = demography)
}

# The island model of d demes of size S with ms's M = 2 S m.
island <- function(d, S, M) {
  do.call(demography, c(stats::setNames(as.list(rep(S, d)), LETTERS[seq_len(d)]),
    list(migration = M / (2 * S))))
}

test_that("pairs in the island and isolation models have their closed-form moments", {
  S <- 1000
  isolation <- demography(A = S, B = S) |> deme_split(700, "B", "A")
  cases <- list(
    # Two demes, M = 1: within 2 S, between 3 S with variance 7 S^2.
    list(island(2, S, 1), c(A = 2), 2 * S, NA),
    list(island(2, S, 1), c(A = 1, B = 1), 3 * S, 7 * S^2),
    # d demes: within d S, between (d + (d - 1) / M) S.
    list(island(3, S, 0.5), c(B = 2), 3 * S, NA),
    list(island(3, S, 0.5), c(A = 1, C = 1), (3 + 2 / 0.5) * S, NA),
    list(island(5, S, 2), c(A = 1, E = 1), (5 + 4 / 2) * S, NA),
    # Split at T without migration: between T + S, variance S^2.
    list(isolation, c(A = 1, B = 1), 700 + S, S^2)
  )
  for (case in cases) {
    table <- expected_genealogy(case[[2]], demography = case[[1]])
    expect_equal(table$mean, case[[3]] * c(1, 2), tolerance = 1e-10)
    if (!is.na(case[[4]])) expect_equal(table$variance[1], case[[4]], tolerance = 1e-10)
  }
  # The isolation model's between-deme TMRCA is T plus an exponential of
  # mean S.
  q <- c(300, 700, 1200, 5000)
  expect_equal(ptmrca(q, c(A = 1, B = 1), demography = isolation),
    stats::pexp(q - 700, 1 / S), tolerance = 1e-12)
  expect_equal(dtmrca(q, c(A = 1, B = 1), demography = isolation),
    ifelse(q < 700, 0, stats::dexp(q - 700, 1 / S)), tolerance = 1e-12)
})

test_that("the island model's F_ST is 1 - E[T_within] / E[T_between] of the chain", {
  for (d in c(2, 4)) for (M in c(0.3, 3)) {
    within <- expected_genealogy(c(A = 2), demography = island(d, 500, M))$mean[1]
    between <- expected_genealogy(c(A = 1, B = 1), demography = island(d, 500, M))$mean[1]
    expect_equal(island_fst(d, M), 1 - within / between, tolerance = 1e-10)
  }
})

test_that("a demography of one deme has the theory of its history, for both models", {
  # The structured chains themselves against the one-population theory,
  # down to rounding (a large Wright-Fisher deme too, where the pair's
  # chance to leave its state is tiny), and the entry points, which send
  # such a demography to the one-population theory, to the last bit.
  history <- population_history(c(1000, 300, 5000), c(0, 200, 900))
  one <- demography(A = history)
  reference <- expectation_table(list(model = "coalescent", n = 7L, history = history))
  moments <- structure_coalescent_moments(structured(c(A = 7L), one))
  expect_equal(moments$mean, reference$mean, tolerance = 1e-12)
  expect_equal(moments$variance, reference$variance, tolerance = 1e-12)
  expect_identical(expected_genealogy(7, demography = one), expected_genealogy(7, history = history))
  q <- c(0, 150, 200, 900, 4000)
  expect_equal(structure_coalescent_distribution(q, structured(c(A = 7L), one)),
    coalescent_tmrca_distribution(q, 7L, history), tolerance = 1e-12)
  expect_identical(ptmrca(q, 7, demography = one), ptmrca(q, 7, history = history))
  for (wf_history in list(population_history(c(50, 10, 80), c(0, 30, 100), c(0, 0.01, 0)),
    population_history(c(1e6, 3e5, 2e7), c(0, 2e5, 9e5)))) {
    wf <- structured(c(A = 2L), demography(A = wf_history), "wright_fisher")
    reference <- wright_fisher_moments(2L, wf_history)
    moments <- structure_wright_fisher_moments(wf)
    expect_equal(moments$mean, reference$mean, tolerance = 1e-12)
    expect_equal(moments$variance, reference$variance, tolerance = 1e-12)
    g <- round(c(1, 29, 30, 31, 150, 1000, 3e5, 5e7))
    expect_equal(structure_wright_fisher_distribution(g, wf),
      wright_fisher_tmrca_distribution(g, 2L, wf_history), tolerance = 1e-12)
  }
})

# The coalescent's chain of counts per deme simulated in R, event by event:
# the TMRCA and the total length of each replicate.
simulate_structured_chain <- function(counts, demography, nsim) {
  stretches <- structure_stretches(demography)
  d <- length(counts)
  t(vapply(seq_len(nsim), function(r) {
    k <- counts
    t <- 0
    length <- 0
    s <- 1
    apply_events <- function(k, at) {
      for (e in at) {
        ends <- match(c(demography$events$source[e], demography$events$dest[e]),
          demography$demes)
        moved <- stats::rbinom(1, k[ends[1]], demography$events$proportion[e])
        k[ends] <- k[ends] + c(-moved, moved)
      }
      k
    }
    k <- apply_events(k, stretches[[1]]$events)
    while (sum(k) > 1) {
      stretch <- stretches[[s]]
      merge <- k * (k - 1) / 2 / stretch$sizes
      move <- k * stretch$migration
      total <- sum(merge) + sum(move)
      wait <- if (total > 0) stats::rexp(1, total) else Inf
      if (t + wait >= stretch$end) {
        length <- length + sum(k) * (stretch$end - t)
        t <- stretch$end
        s <- s + 1
        k <- apply_events(k, stretches[[s]]$events)
        next
      }
      t <- t + wait
      length <- length + sum(k) * wait
      pick <- sample.int(d + d * d, 1, prob = c(merge, as.vector(move)))
      if (pick <= d) {
        k[pick] <- k[pick] - 1
      } else {
        cell <- pick - d - 1
        from <- cell %% d + 1
        to <- cell %/% d + 1
        k[c(from, to)] <- k[c(from, to)] + c(-1, 1)
      }
    }
    c(t, length)
  }, numeric(2)))
}

test_that("a sample of three in two demes matches a Monte Carlo of the chain", {
  # Two demes of different sizes with asymmetric migration that changes
  # at 300, an admixture pulse at 150 and a split at 800: the exact means,
  # variances and distribution function against 20000 replicates of the
  # chain drawn in R: the means' z-scores within 4.5, the variances within
  # a relative 0.1 and the distribution function within 0.03 (five
  # standard errors or more).
  demography <- demography(A = 400, B = population_history(c(200, 900), c(0, 500)),
    migration = matrix(c(0, 0.002, 0.0005, 0), 2, 2)) |>
    migration_change(300, matrix(c(0, 0, 0.004, 0), 2, 2)) |>
    mass_migration(150, "A", "B", 0.3) |>
    deme_split(800, "B", "A")
  counts <- c(A = 2L, B = 1L)
  table <- expected_genealogy(counts, demography = demography)
  set.seed(11)
  draws <- simulate_structured_chain(unname(counts), demography, 20000)
  z <- (colMeans(draws) - table$mean) / sqrt(table$variance / nrow(draws))
  expect_lt(max(abs(z)), 4.5)
  expect_equal(apply(draws, 2, stats::var), table$variance, tolerance = 0.1)
  q <- c(100, 400, 800, 1500)
  exact <- ptmrca(q, counts, demography = demography)
  expect_lt(max(abs(exact - vapply(q, function(x) mean(draws[, 1] <= x), numeric(1)))), 0.03)
})

test_that("the coalescent's distribution agrees with its moments and its density", {
  # The mean is the integral of the survival function, and the
  # distribution function the integral of the density, across a migration
  # change and a pulse of admixture.
  demography <- demography(A = 300, B = 600, C = 200, migration = 0.003) |>
    migration_change(250, 0.0005) |>
    mass_migration(400, "C", "A", 0.5)
  settings <- structured(c(A = 1L, B = 1L, C = 1L), demography)
  table <- expectation_table(settings)
  # The density jumps at the pulse: the grid has its left limit too.
  grid <- sort(c(seq(0, 60000, by = 5), 400 - 1e-7))
  distribution <- structure_tmrca_distribution(grid, settings)
  trapezoid <- function(y) c(0, cumsum((y[-1] + y[-length(y)]) / 2 * diff(grid)))
  expect_equal(trapezoid(distribution$survival)[length(grid)], table$mean[1], tolerance = 1e-5)
  expect_equal(trapezoid(distribution$density), distribution$cdf, tolerance = 1e-5)
  expect_equal(distribution$cdf + distribution$survival, rep(1, length(grid)))
})

# The Wright-Fisher pair summed generation by generation over its ordered
# demes (a d x d matrix, and "met"), as the model reads: events at t
# before generation floor(t) + 1, a split's deme closed from generation
# ceiling(t), each lineage moves, then a pair in one deme of N meets with
# chance 1 / N. Returns the mean and variance of the TMRCA and the
# distribution function at generations 1..upto.
wright_fisher_pair_reference <- function(counts, demography, upto) {
  d <- length(counts)
  where <- rep(seq_len(d), counts)
  p <- matrix(0, d, d)
  p[where[1], where[2]] <- 1
  met <- 0
  events <- demography$events
  splits <- events$kind == "split"
  mean <- square <- 0
  cdf <- numeric(upto)
  g <- 0
  while (sum(p) > 1e-17 || g < upto) {
    g <- g + 1
    for (e in which(floor(events$time) + 1 == g)) {
      ends <- match(c(events$source[e], events$dest[e]), demography$demes)
      move <- diag(d)
      move[ends[1], ] <- 0
      move[ends[1], ends[2]] <- events$proportion[e]
      move[ends[1], ends[1]] <- 1 - events$proportion[e]
      p <- t(move) %*% p %*% move
    }
    alive <- sum(p)
    mean <- mean + alive
    square <- square + (2 * g - 1) * alive
    k <- max(which(demography$migration$starts <= g))
    m <- demography$migration$matrices[[k]]
    closed <- match(events$source[splits & pmax(1, ceiling(events$time)) <= g], demography$demes)
    m[closed, ] <- 0
    m[, closed] <- 0
    diag(m) <- 1 - rowSums(m)
    p <- t(m) %*% p %*% m
    sizes <- vapply(demography$histories, function(h) {
      i <- max(which(h$starts <= g))
      max(1, trunc(h$sizes[i] * exp(-h$growth[i] * (g - h$starts[i]))))
    }, numeric(1))
    meet <- diag(p) / sizes
    met <- met + sum(meet)
    diag(p) <- diag(p) - meet
    if (g <= upto) cdf[g] <- met
  }
  list(mean = mean, variance = square - mean^2, cdf = cdf)
}

test_that("the Wright-Fisher pair matches the chain summed generation by generation", {
  # Sizes that change and one that grows, migration that changes at a
  # time between generations, a pulse of admixture and a split; a pair
  # within a deme and a pair between.
  demography <- demography(A = 30, B = population_history(c(20, 60), c(0, 40), c(0, 0.01)),
    C = 25, migration = 0.06) |>
    migration_change(12.5, matrix(c(0, 0.1, 0, 0.02, 0, 0, 0, 0.05, 0), 3, 3)) |>
    mass_migration(7, "A", "C", 0.4) |>
    deme_split(90.5, "C", "B")
  for (counts in list(c(A = 1L, C = 1L), c(B = 2L))) {
    full <- c(A = 0L, B = 0L, C = 0L)
    full[names(counts)] <- counts
    reference <- wright_fisher_pair_reference(full, demography, 300)
    table <- expected_genealogy(counts, model = "wright_fisher", demography = demography)
    expect_equal(table$mean, reference$mean * c(1, 2), tolerance = 1e-9)
    expect_equal(table$variance, reference$variance * c(1, 4), tolerance = 1e-9)
    expect_equal(ptmrca(1:300, counts, model = "wright_fisher", demography = demography),
      reference$cdf, tolerance = 1e-10)
    expect_equal(dtmrca(1:300, counts, model = "wright_fisher", demography = demography),
      diff(c(0, reference$cdf)), tolerance = 1e-9)
  }
})

test_that("the theory of structure refuses what it does not compute", {
  grows <- demography(A = population_history(100, growth = 0.01), B = 100, migration = 0.01)
  expect_error(expected_genealogy(c(A = 1, B = 1), demography = grows),
    "epochs of one size, and deme `A` grows", class = "tindrel_error_argument")
  many <- island(6, 100, 2)
  expect_error(ptmrca(10, c(A = 10, B = 5), demography = many),
    "at most 5,000 states.*15 lineages in 6 demes have 54,257", class = "tindrel_error_argument")
  wf <- island(2, 100, 2)
  expect_error(expected_genealogy(c(A = 2, B = 1), model = "wright_fisher", demography = wf),
    "for a pair of lineages \\(n = 2 in all\\), not 3", class = "tindrel_error_argument")
  expect_error(expected_sfs(c(A = 2, B = 2), rate = 1e-3, demography = wf),
    "simulate_stats\\(.*sfs = TRUE", class = "tindrel_error_argument")
  # Lineages that never meet, which the scenario's own check refuses
  # first, are refused by the chains too.
  apart <- demography(A = 100, B = 100)
  expect_error(expectation_table(structured(c(A = 1L, B = 1L), apart)), "may never meet",
    class = "tindrel_error_argument")
  expect_error(structure_tmrca_distribution(10, structured(c(A = 2L, B = 1L), apart)),
    "may never meet", class = "tindrel_error_argument")
  expect_error(expectation_table(structured(c(A = 1L, B = 1L), apart, "wright_fisher")),
    "may never meet", class = "tindrel_error_argument")
})

test_that("pi's expectation averages the sample's pairs within and between demes", {
  # Two demes, M = 1: a pair within has length 4 S, between 6 S; among
  # three lineages (two in A) one pair is within and two between.
  S <- 1000
  rows <- expected_genealogy(c(A = 2, B = 1), demography = island(2, S, 1), rate = 1e-3)
  expect_equal(rows$mean[rows$statistic == "pi"], 1e-3 * (4 * S + 2 * 6 * S) / 3, tolerance = 1e-10)
  expect_true(is.na(rows$mean[rows$statistic == "theta_h"]))
})

test_that("the structured coalescent simulator's genealogies match the exact theory", {
  # 20000 genealogies of five lineages through a migration change, an
  # admixture pulse and a split: the means' z-scores within 4.5, the
  # variances within a relative 0.1 and the distribution function within
  # 0.025 (some seven standard errors).
  demography <- demography(A = 400, B = population_history(c(200, 900), c(0, 500)),
    migration = matrix(c(0, 0.002, 0.0005, 0), 2, 2)) |>
    migration_change(300, matrix(c(0, 0, 0.004, 0), 2, 2)) |>
    mass_migration(150, "A", "B", 0.3) |>
    deme_split(800, "B", "A")
  n <- c(A = 3, B = 2)
  table <- expected_genealogy(n, demography = demography)
  set.seed(5)
  stats <- genealogy_stats(simulate_genealogy(n, demography = demography, nsim = 20000))
  draws <- as.matrix(stats[, c("tmrca", "total_length")])
  z <- (colMeans(draws) - table$mean) / sqrt(table$variance / nrow(draws))
  expect_lt(max(abs(z)), 4.5)
  expect_equal(unname(apply(draws, 2, stats::var)), table$variance, tolerance = 0.1)
  q <- c(200, 500, 1000, 2000)
  expect_lt(max(abs(ptmrca(q, n, demography = demography) -
    vapply(q, function(x) mean(draws[, 1] <= x), numeric(1)))), 0.025)
})

# Wright-Fisher applies a change of migration, a mass migration and a
# split at time t before generation t + 1 is drawn; the pair chain must
# follow the same rule. Two lineages in demes of 4 to 6 copies, no
# migration until a change at 2 (so no pair can meet before generation 3),
# a mass migration at 4 and a split at 6: the simulated distribution of
# the TMRCA by generation (40,000 pairs) against the chain's, each point
# within 5 standard errors, and the mean within 2%. Drawing the change one
# generation early moves P(TMRCA <= 2) from 0 to about 0.03, 40 standard
# errors away.
test_that("the Wright-Fisher pair chain applies events and migration changes as the simulator does", {
  d <- demography(A = 4, B = 6, C = 5, migration = 0) |> migration_change(2, 0.3) |>
    mass_migration(4, "A", "C", 0.5) |> deme_split(6, "B", "C")
  set.seed(8)
  trees <- simulate_genealogy(c(A = 1, B = 1), demography = d, model = "wright_fisher",
    nsim = 40000)
  tmrca <- genealogy_stats(trees)$tmrca
  generations <- 1:12
  simulated <- vapply(generations, function(g) mean(tmrca <= g), numeric(1))
  exact <- ptmrca(generations, c(A = 1, B = 1), demography = d, model = "wright_fisher")
  expect_identical(simulated[1:2], c(0, 0))
  expect_equal(exact[1:2], c(0, 0))
  se <- sqrt(exact * (1 - exact) / length(tmrca))
  expect_true(all(abs(simulated - exact)[-(1:2)] < 5 * se[-(1:2)]))
  expected <- expected_genealogy(c(A = 1, B = 1), demography = d, model = "wright_fisher")
  expect_equal(mean(tmrca), expected$mean[1], tolerance = 0.02)
})
