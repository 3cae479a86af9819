# The coalescent's exact theory: the pure-death chain of the number of
# lineages, advanced by uniformisation, the closed forms of a constant size,
# and the moments and TMRCA distribution of a history, epoch by epoch.
# theory.R sends the coalescent's scenarios here (coalescent_moments(),
# coalescent_tmrca_distribution()); growing epochs are advanced by
# theory_growth.R on the chain kept here, and the expected spectrum
# (theory_sfs.R) takes its times from coalescent_lineage_times().

# ---------------------------------------------------------------------------
# Coalescent: the pure-death chain of the number of lineages.
#
# Row vectors over the states 1..top (the number of lineages) are kept as
# the rows of a matrix `z`: column "p" holds the probability of each state,
# and for each reward g (1 for the TMRCA, k for the total length, both only
# while k > 1) two columns hold E[A; K = k] and E[A^2; K = k], A being the
# reward accumulated so far. Together they follow the linear system
# z' = z M with M = [[R, D_g, 0], [0, R, 2 D_g], [0, 0, R]], R the chain's
# rate matrix; uniformisation writes exp(M h) as a Poisson mixture of powers
# of the non-negative matrix I + M / rate, so every term is positive.

death_rates <- function(n, size) {
  k <- seq_len(n)
  k * (k - 1) / (2 * size)
}

# Mean Poisson count per uniformisation step: larger steps need fewer terms
# per unit of time, smaller ones let the state space shrink sooner.
uniformisation_step <- 128

# Probabilities below this are dropped from the top of the state space: the
# moments then miss a relative 1e-18 at most, far below their rounding.
negligible_probability <- 1e-18

# The chain is kept as `z` over the window of states lo..top outside which
# every probability is negligible.
start_chain <- function(n, rewards = NULL) {
  z <- matrix(0, 1, 1 + 2 * reward_count(rewards))
  z[1, 1] <- 1
  list(z = z, lo = n)
}

reward_count <- function(rewards) if (is.null(rewards)) 0L else ncol(rewards)

chain_top <- function(chain) chain$lo + nrow(chain$z) - 1L

# The probability of k lineages in `chain`.
chain_probability <- function(chain, k) {
  row <- k - chain$lo + 1L
  if (row >= 1L && row <= nrow(chain$z)) chain$z[row, 1] else 0
}

# Advances `chain` by time `h` at the given rates. Before each step the
# window grows downwards by as many states as the step can move mass; after
# it, negligible states are dropped at both ends.
advance_death_chain <- function(chain, rates, h, rewards = NULL) {
  while (h > 0 && chain_top(chain) > 1L) {
    top <- chain_top(chain)
    step <- min(h, uniformisation_step / rates[top])
    nterms <- stats::qpois(1e-20, rates[top] * step, lower.tail = FALSE)
    chain <- widen_chain(chain, nterms)
    states <- chain$lo:top
    chain$z <- uniformised_step(chain$z, rates[states], step, nterms,
      rewards[states, , drop = FALSE])
    h <- if (step < h) h - step else 0
    chain <- narrow_chain(chain)
  }
  chain
}

# The window grown downwards by the `nterms` states a step can move mass.
widen_chain <- function(chain, nterms) {
  pad <- min(chain$lo - 1L, nterms)
  if (pad > 0L) {
    chain$z <- rbind(matrix(0, pad, ncol(chain$z)), chain$z)
    chain$lo <- chain$lo - as.integer(pad)
  }
  chain
}

# The window without its negligible states at either end.
narrow_chain <- function(chain) {
  heavy <- range(which(chain$z[, 1] > negligible_probability))
  chain$z <- chain$z[heavy[1]:heavy[2], , drop = FALSE]
  chain$lo <- chain$lo + heavy[1] - 1L
  chain
}
# exp(M h) applied to `z`, with `nterms` terms of the Poisson mixture; the
# lowest state of the window loses no mass outside it within them.
uniformised_step <- function(z, rates, h, nterms, rewards) {
  width <- length(rates)
  rate <- rates[width]
  weights <- stats::dpois(0:nterms, rate * h)
  stay <- 1 - rates / rate
  move <- rates[-1] / rate
  gain <- if (reward_count(rewards) > 0L) rewards / rate else NULL
  x <- z
  total <- weights[1] * x
  for (m in seq_len(nterms)) {
    y <- x * stay
    y[-width, ] <- y[-width, , drop = FALSE] + x[-1, , drop = FALSE] * move
    for (r in seq_len(reward_count(gain))) {
      first <- 2 * r
      y[, first] <- y[, first] + x[, 1] * gain[, r]
      y[, first + 1] <- y[, first + 1] + 2 * x[, first] * gain[, r]
    }
    x <- y
    total <- total + weights[m + 1] * x
  }
  total
}

# Means and variances of the rewards from each of k = 1..top lineages at
# constant size (independent exponential waiting times).
constant_coalescent_moments <- function(top, size) {
  k <- seq_len(top)
  wait <- c(0, 2 * size / (k[-1] * (k[-1] - 1)))
  list(
    mean = cbind(cumsum(wait), cumsum(k * wait)),
    variance = cbind(cumsum(wait^2), cumsum((k * wait)^2))
  )
}

# The same moments from n lineages alone, in closed form, so that every n
# costs the same: with W_k = 2 S / (k (k - 1)), the sums over k = 2..n of
# W_k, k W_k, W_k^2 and (k W_k)^2, through the harmonic numbers of the
# first and second order (digamma and trigamma).
constant_coalescent_totals <- function(n, size) {
  harmonic <- digamma(n) - digamma(1)                # 1 + 1/2 + ... + 1/(n - 1)
  squares <- function(m) pi^2 / 6 - trigamma(m + 1)  # 1 + 1/4 + ... + 1/m^2
  # 1 / (k (k - 1))^2 = 1/(k - 1)^2 + 1/k^2 - 2 (1/(k - 1) - 1/k)
  inverse_pairs_squared <- squares(n - 1) + squares(n) - 1 - 2 * (1 - 1 / n)
  list(
    mean = 2 * size * c(1 - 1 / n, harmonic),
    variance = 4 * size^2 * c(inverse_pairs_squared, squares(n - 1))
  )
}


# ---------------------------------------------------------------------------
# Coalescent: the moments and the TMRCA distribution of a history.

# Advances `chain` from time `from` to time `to` within epoch `epoch`.
advance_in_epoch <- function(chain, n, history, epoch, from, to, rewards = NULL) {
  if (history$growth[epoch] == 0) {
    return(advance_death_chain(chain, death_rates(n, history$sizes[epoch]), to - from, rewards))
  }
  # The growing epoch as it stands at `from`.
  advance_growing_chain(chain, n, epoch_size(history, epoch, from), history$growth[epoch],
    to - from, rewards)
}

# The means and variances of the rewards (the TMRCA and the total length)
# of n lineages in `history`: list(mean, variance), the chain advanced
# epoch by epoch, in closed form where the size never changes.
coalescent_moments <- function(n, history) {
  last <- length(history$sizes)
  if (!history_changes(history)) return(constant_coalescent_totals(n, history$sizes[1]))
  rewards <- lineage_rewards(n)
  chain <- start_chain(n, rewards)
  # Second moments that growing epochs add outside the chain.
  extra <- numeric(ncol(rewards))
  for (epoch in seq_len(last)) {
    from <- history$starts[epoch]
    if (history$growth[epoch] != 0) {
      to <- if (epoch < last) history$starts[epoch + 1] else Inf
      grown <- advance_in_epoch(chain, n, history, epoch, from, to, rewards)
      chain <- grown$chain
      extra <- extra + grown$extra
    } else if (epoch < last) {
      chain <- advance_in_epoch(chain, n, history, epoch, from, history$starts[epoch + 1], rewards)
    }
  }
  # A last epoch that grows has merged every lineage; one of one size adds
  # the constant-size moments from each state the chain left.
  states <- chain$lo:chain_top(chain)
  after <- constant_coalescent_moments(chain_top(chain), history$sizes[last])
  if (history$growth[last] != 0) after <- list(mean = 0 * after$mean, variance = 0 * after$variance)
  z <- chain$z
  p <- z[, 1]
  mean <- variance <- numeric(2)
  for (r in 1:2) {
    u1 <- z[, 2 * r]
    u2 <- z[, 2 * r + 1]
    m1 <- after$mean[states, r]
    m2 <- after$variance[states, r] + m1^2
    mean[r] <- sum(u1) + sum(p * m1)
    variance[r] <- max(0, sum(u2) + extra[r] + 2 * sum(u1 * m1) + sum(p * m2) - mean[r]^2)
  }
  list(mean = mean, variance = variance)
}

# The exact distribution of the coalescent TMRCA at the times `q`: the
# distribution function is the probability of one lineage left, the
# survival function the probability of more (summed as such, so that a
# small tail keeps its precision), and the density the rate 1/S at which
# the last two merge times the probability of two. At the start of an
# epoch the density takes the epoch's size.
coalescent_tmrca_distribution <- function(q, n, history) {
  last <- length(history$sizes)
  chain <- start_chain(n)
  t <- 0
  epoch <- 1L
  cdf <- survival <- density <- numeric(length(q))
  for (i in order(q)) {
    target <- max(q[i], 0)
    while (epoch < last && target > history$starts[epoch + 1]) {
      chain <- advance_in_epoch(chain, n, history, epoch, t, history$starts[epoch + 1])
      t <- history$starts[epoch + 1]
      epoch <- epoch + 1L
    }
    chain <- advance_in_epoch(chain, n, history, epoch, t, target)
    t <- target
    at <- if (epoch < last && t == history$starts[epoch + 1]) epoch + 1L else epoch
    cdf[i] <- chain_probability(chain, 1L)
    survival[i] <- sum(chain$z[chain$lo:chain_top(chain) > 1L, 1])
    # Far beyond every likely TMRCA a growing size may round to 0, with
    # the chance of two lineages.
    pair <- chain_probability(chain, 2L)
    density[i] <- if (pair > 0) pair / epoch_size(history, at, t) else 0
  }
  c(complementary(cdf, survival), list(density = density))
}

# E[T_k], the expected time with k = 1..n lineages (the first 0), in epochs
# of one size each, `sizes[e]` from `starts[e]` on: the time spent with k
# lineages in an epoch of size S is 2 S / (k (k - 1)) times the chance that
# the chain passes through k in it, P(K >= k) at its start less at its end.
coalescent_lineage_times <- function(n, sizes, starts) {
  k <- seq_len(n)
  times <- numeric(n)
  # P(K >= k) at the start of the epoch, the chain advanced epoch by epoch.
  chain <- start_chain(n)
  for (e in seq_along(sizes)) {
    before <- chain_at_least(chain, n)
    last <- e == length(sizes)
    if (!last && starts[e + 1] > starts[e]) {
      chain <- advance_death_chain(chain, death_rates(n, sizes[e]), starts[e + 1] - starts[e])
    }
    after <- if (last) c(1, numeric(n - 1L)) else chain_at_least(chain, n)
    times[-1] <- times[-1] + (before[-1] - after[-1]) * 2 * sizes[e] / (k[-1] * (k[-1] - 1))
  }
  times
}

# P(K >= k) for k = 1..n in `chain`.
chain_at_least <- function(chain, n) {
  states <- chain$lo:chain_top(chain)
  p <- numeric(n)
  p[states] <- chain$z[, 1]
  rev(cumsum(rev(p)))
}
