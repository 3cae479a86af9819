# References for the tests of the exact theory, computed by other routes
# than the package's: the Wright-Fisher transitions built from integers and
# the chain summed with them generation by generation; a population
# history's clock with integrals along it, the moments of three lineages
# over their level times and a simulation on the clock; closed forms for a
# pair of lineages; and the standard coalescent chain by an
# eigen-decomposition of its generator.

# The Wright-Fisher transitions from j to i lineages in a population of
# size N, from integer Stirling numbers of the second kind and falling
# factorials: S2(j, i) N! / ((N - i)! N^j), for small n and N.
transitions <- function(n, size) {
  stirling <- matrix(0, n, n)
  stirling[1, 1] <- 1
  for (j in 2:n) for (i in 1:j) stirling[j, i] <- i * stirling[j - 1, i] + (if (i > 1) stirling[j - 1, i - 1] else 0)
  falling <- vapply(1:n, function(i) prod(size - seq_len(i) + 1), numeric(1))
  outer(1:n, 1:n, function(j, i) stirling[cbind(j, i)] * falling[i] / size^j)
}

# The parents of Wright-Fisher generation g, as the simulator's rule reads.
parents <- function(history, g) {
  i <- max(which(history$starts <= g), 1)
  min(2147483647, max(1, trunc(history$sizes[i] * exp(-history$growth[i] * (g - history$starts[i])))))
}

# Means and variances of the Wright-Fisher TMRCA and total length, and the
# distribution function and its complement (`survival`, summed as such) at
# generations 0..upto, summing generation by generation until all but
# 1e-17 of the genealogies have merged.
wright_fisher_reference <- function(n, history, upto = 0) {
  p <- c(rep(0, n - 1), 1)
  gain <- seq_len(n) * (seq_len(n) > 1)
  u1 <- numeric(n)  # E[total length so far; lineages]
  tmrca <- square <- total <- total_square <- 0
  cdf <- numeric(upto + 1)
  survival <- c(1, numeric(upto))
  chains <- list()
  g <- 0
  while (sum(p[-1]) > 1e-17 || g < upto) {
    g <- g + 1
    alive <- sum(p[-1])
    tmrca <- tmrca + alive
    square <- square + (2 * g - 1) * alive
    total <- total + sum(gain * p)
    total_square <- total_square + sum(2 * u1 * gain + p * gain^2)
    key <- format(parents(history, g))
    if (is.null(chains[[key]])) chains[[key]] <- transitions(n, parents(history, g))
    u1 <- drop((u1 + p * gain) %*% chains[[key]])
    p <- drop(p %*% chains[[key]])
    if (g <= upto) {
      cdf[g + 1] <- p[1]
      survival[g + 1] <- sum(p[-1])
    }
  }
  list(mean = c(tmrca, total), variance = c(square - tmrca^2, total_square - total^2), cdf = cdf,
    survival = survival)
}

# One change of size as a history: `size_after` throughout where the
# change is at 0, as the simulator takes it.
change_history <- function(size_before, size_after, change_time) {
  if (change_time == 0) return(population_history(size_after))
  population_history(c(size_before, size_after), c(0, change_time))
}

# The integrated rate int_0^t 1/size(s) ds of `history` at times `t`.
history_rate <- function(history, t) {
  clock <- history_clock(history)
  at_starts <- attr(clock, "at_starts")
  i <- findInterval(t, history$starts)
  d <- t - history$starts[i]
  s <- history$sizes[i]
  g <- history$growth[i]
  at_starts[i] + ifelse(g == 0, d / s, expm1(g * d) / (g * s))
}

# A history's clock: the time at which the integrated rate
# int_0^t 1/size(s) ds reaches u, for a vector u, with the clock's values
# at the epochs' starts as the attribute "breaks".
history_clock <- function(history) {
  last <- length(history$sizes)
  ends <- c(history$starts[-1], Inf)
  span <- ifelse(history$growth == 0, (ends - history$starts) / history$sizes,
    expm1(history$growth * (ends - history$starts)) / (history$growth * history$sizes))
  at_starts <- c(0, cumsum(span))
  time <- function(u) {
    vapply(u, function(x) {
      i <- min(findInterval(x, at_starts), last)
      d <- x - at_starts[i]
      s <- history$sizes[i]
      g <- history$growth[i]
      if (g == 0) history$starts[i] + s * d else history$starts[i] + log1p(g * s * d) / g
    }, numeric(1))
  }
  attr(time, "breaks") <- at_starts[is.finite(at_starts)]
  attr(time, "at_starts") <- at_starts
  time
}

# The integral of f over (from, Inf), in pieces at the clock's breaks.
integral <- function(f, from = 0, breaks = numeric(0), tolerance = 1e-11) {
  cuts <- unique(c(from, breaks[breaks > from], Inf))
  sum(vapply(seq_len(length(cuts) - 1L), function(k) {
    integrate(f, cuts[k], cuts[k + 1], rel.tol = tolerance)$value
  }, numeric(1)))
}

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

# E[K; K > 1] for the standard coalescent chain K started from n lineages
# (rates k (k - 1) / 2, no population size), as a function of the clock's
# value `at`, from an eigen-decomposition of its generator.
standard_chain_lineages <- function(n) {
  k <- seq_len(n)
  rate <- k * (k - 1) / 2
  generator <- diag(-rate)
  generator[cbind(2:n, 1:(n - 1))] <- rate[-1]
  decomposition <- eigen(generator)
  vectors <- decomposition$vectors
  inverse <- solve(vectors)
  start <- c(rep(0, n - 1), 1)
  function(at) {
    p <- Re(drop(start %*% vectors %*% diag(exp(decomposition$values * at)) %*% inverse))
    sum(k[-1] * p[-1])
  }
}

# A coalescent simulation that shares no code with the package: `nsim`
# TMRCAs and total lengths of n lineages in `history`, each holding time of
# k lineages exponential with rate k (k - 1) / 2 on the clock of the
# integrated rate, its end found by inverting the clock.
clock_simulation <- function(n, history, nsim) {
  clock <- history_clock(history)
  t <- length <- numeric(nsim)
  for (k in n:2) {
    holding <- stats::rexp(nsim, k * (k - 1) / 2)
    until <- clock(history_rate(history, t) + holding)
    length <- length + k * (until - t)
    t <- until
  }
  data.frame(tmrca = t, total_length = length)
}

# The distribution of the number of coalescent lineages after time t at
# constant size, from `start` (n lineages by default), by an
# eigen-decomposition of the chain's generator: accurate for small n only.
eigen_distribution <- function(n, size, t, start = c(rep(0, n - 1), 1)) {
  k <- seq_len(n)
  rate <- k * (k - 1) / (2 * size)
  generator <- diag(-rate)
  generator[cbind(2:n, 1:(n - 1))] <- rate[-1]
  decomposition <- eigen(generator)
  vectors <- decomposition$vectors
  drop(start %*% vectors %*% diag(exp(decomposition$values * t)) %*% solve(vectors))
}

# The moments of a pair of lineages (means and variances of the TMRCA)
# after one change of size, in closed form, for each model.
# Coalescent: the pair merges at rate 1/S0 until T, then 1/S1, so
# E[T2] = S0 (1 - e^-x) + S1 e^-x with x = T / S0, and L = 2 T2.
pair_coalescent <- function(s0, s1, change) {
  x <- change / s0
  mean <- s0 * (1 - exp(-x)) + s1 * exp(-x)
  square <- 2 * s0^2 * (1 - exp(-x) * (1 + x)) + 2 * change * exp(-x) * s1 + 2 * s1^2 * exp(-x)
  c(mean, square - mean^2)
}
# Wright-Fisher: m generations use N0, so P(T2 > g) = q0^g up to m and
# q0^m q1^(g - m) beyond; E[T2] = N0 (1 - q0^m) + N1 q0^m.
pair_wright_fisher <- function(n0, n1, change) {
  m <- max(0, ceiling(change) - 1)
  q0 <- 1 - 1 / n0
  q1 <- 1 - 1 / n1
  stay <- exp(m * log1p(-1 / n0))
  mean <- n0 * (1 - stay) + n1 * stay
  g <- seq_len(m) - 1
  square <- sum((2 * g + 1) * q0^g) + stay * ((2 * m + 1) * n1 + 2 * q1 * n1^2)
  c(mean, square - mean^2)
}

# The means of the coalescent TMRCA and total length after one change of
# size: numerical integrals over eigen_distribution() before the change,
# the constant-size closed forms from the distribution at the change on.
eigen_means <- function(n, s0, s1, change) {
  k <- seq_len(n)
  in_use <- function(t) vapply(t, function(u) 1 - eigen_distribution(n, s0, u)[1], numeric(1))
  length_rate <- function(t) vapply(t, function(u) sum(k * (k > 1) * eigen_distribution(n, s0, u)), numeric(1))
  at_change <- eigen_distribution(n, s0, change)
  harmonic <- c(0, cumsum(1 / k[-n]))
  c(
    integrate(in_use, 0, change, rel.tol = 1e-12)$value + sum(at_change * 2 * s1 * (1 - 1 / k)),
    integrate(length_rate, 0, change, rel.tol = 1e-12)$value + sum(at_change * 2 * s1 * harmonic)
  )
}

# The distribution function, its complement and the density of a pair's
# TMRCA after one change of size at times `t`, in closed form: for the
# coalescent, rate 1/S0 until the change and 1/S1 beyond; for
# Wright-Fisher, generation g merges with probability 1/N0 while g < T and
# 1/N1 from then on.
pair_distribution <- function(model, s0, s1, change, t) {
  if (model == "coalescent") {
    before <- t < change
    survival <- ifelse(before, exp(-t / s0), exp(-change / s0 - (t - change) / s1))
    density <- survival / ifelse(before, s0, s1)
  } else {
    # P(T > g), with 1 - 1/N kept exactly through log1p.
    m <- max(0, change - 1)
    stay <- function(g) exp(pmin(g, m) * log1p(-1 / s0) + pmax(g - m, 0) * log1p(-1 / s1))
    g <- floor(t)
    survival <- stay(g)
    density <- ifelse(t == g & g >= 1, stay(g - 1) - survival, 0)
  }
  list(cdf = 1 - survival, survival = survival, density = density)
}

# The coalescent TMRCA's distribution function and density at times `t`
# after one change of size, from eigen_distribution() before the change and
# from the distribution at the change on.
eigen_tmrca_distribution <- function(n, s0, s1, change, t) {
  at_change <- eigen_distribution(n, s0, change)
  p <- t(vapply(t, function(u) {
    if (u < change) eigen_distribution(n, s0, u) else eigen_distribution(n, s1, u - change, at_change)
  }, numeric(n)))
  list(cdf = p[, 1], density = p[, 2] / ifelse(t < change, s0, s1))
}
