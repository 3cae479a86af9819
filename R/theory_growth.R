# The coalescent's exact theory in epochs whose size grows (or shrinks)
# exponentially: the chain of theory_coalescent.R, on the clock of the
# integrated rate, with the rewards weighted by the size over each step.
# advance_in_epoch() (theory_coalescent.R) calls advance_growing_chain()
# for such an epoch.
#
# In an epoch that begins at time a with size S and grows at rate r, the
# size at time t is S exp(-r (t - a)), and on the clock of the integrated
# rate, u = (exp(r (t - a)) - 1) / (r S), the chain runs at the standard
# rates k (k - 1) / 2. Time passes at w(u) = S / (1 + r S u) generations
# per unit of u, so the rewards accrue at g(k) w(u). Over one
# uniformisation step [u0, u0 + h], w(u0 + s) = w0 / (1 + rho s / h) with
# rho = r w0 h, which is the geometric series w0 sum_l (-rho)^l (s / h)^l;
# steps are kept short enough (|rho| at most growth_step_ratio) that a few
# terms hold it to a relative 1e-17.
#
# With B = I + R / q (q the step's top rate, theta = q h) and x_i = p0 B^i,
# the step's integrals against powers of s are Poisson and Beta integrals:
# * p(h) = sum_m pi_m x_m, pi_m the Poisson(theta) probabilities;
# * the first moment gains sum_l c_l h theta^-(l+1) sum_m pi_(m+l+1) F^l_m,
#   F^l_m = sum_(i+j=m) (i+1)_l x_i D B^j, with c_l = w0 (-rho)^l and
#   (i+1)_l the rising factorial;
# * the second moment, which needs only its total (B keeps every row's
#   sum), gains 2 sum_l c_l h theta^-(l+1) sum_m (m+1)_l P(N >= m+l+1)
#   (y_m . g) from the first moment y_m = u1(0) B^m it had, and
#   2 sum_(a+b <= L) c_a c_b h^2 sum_m ... from two rewards within the step:
#   with w(s2) expanded in s1 and s2 - s1, the pair (s1^alpha, (s2 -
#   s1)^beta) weighs (i+1)_alpha (j+1)_beta P(N >= i+j+alpha+beta+2) /
#   theta^(alpha+beta+2), so streams K^(alpha,beta)_m = sum_(i+j=m)
#   (i+1)_alpha C(j+beta, beta) x_i D B^j carry it: K^(alpha,beta)_m =
#   K^(alpha,beta)_(m-1) B + K^(alpha,beta-1)_m, from (m+1)_alpha x_m D.
#   Summed over the expansions, (alpha, beta) has the weight
#   w0^2 (-rho)^(alpha+beta) C(alpha+beta+1, alpha) beta!.
# Every term but the series' signs is positive.

# The largest relative change of the size over one step, and the relative
# size of the terms of its series that are left out.
growth_step_ratio <- 0.05
series_tolerance <- 1e-17

# The degree of the series of w over a step whose size changes by `rho`:
# the terms beyond it, and the pairs of terms whose degrees add up beyond
# it, weigh less than series_tolerance.
series_degree <- function(rho) {
  r <- abs(rho)
  degree <- 0L
  while ((degree + 2) * r^(degree + 1) > series_tolerance) degree <- degree + 1L
  degree
}

# Advances `chain` by `span` generations into an epoch that begins with
# `size` and grows at `growth` (`span` may be Inf for the last epoch, which
# then runs until every lineage but one has merged). Without rewards only
# the distribution moves, which the standard chain on the epoch's clock
# gives at once. With them, returns list(chain, extra), `extra` being what
# the step added to the second moment of each reward, kept apart from the
# chain (whose column E[A^2; K = k] is only carried).
#
# The steps are kept by the time they have covered, `elapsed`, and the
# size's factor there, scale = 1 + clock u = exp(growth elapsed), carried
# as a product: the clock left to the epoch's end, from the time left,
# keeps its precision where the size grows going back (growth below 0)
# and the clock's end is all but reached, which 1 + clock u, formed by a
# difference, would lose. There each step covers a twentieth of the clock
# left, while the size, and the time a step spans, grow without bound;
# once a merge in all the clock left has a chance below
# negligible_probability, the lineages stay as they are for the rest of
# the epoch, which adds its time to the rewards at once.
advance_growing_chain <- function(chain, n, size, growth, span, rewards = NULL) {
  clock <- growth * size
  end <- if (is.infinite(span)) Inf else expm1(growth * span) / clock
  rates <- death_rates(n, 1)
  if (is.null(rewards)) return(advance_death_chain(chain, rates, end))
  scale <- 1
  elapsed <- 0
  extra <- numeric(ncol(rewards))
  while (elapsed < span && chain_top(chain) > 1L) {
    top <- chain_top(chain)
    left <- if (is.infinite(span)) Inf else scale * expm1(growth * (span - elapsed)) / clock
    if (rates[top] * left < negligible_probability) {
      stayed <- stay_in_chain(chain, rewards, max(0, span - elapsed))
      chain <- stayed$chain
      extra <- extra + stayed$extra
      break
    }
    step <- min(left, uniformisation_step / rates[top], growth_step_ratio * scale / abs(clock))
    nterms <- stats::qpois(1e-20, rates[top] * step, lower.tail = FALSE)
    chain <- widen_chain(chain, nterms)
    states <- chain$lo:top
    rho <- clock * step / scale
    done <- weighted_step(chain$z, rates[states], step, nterms,
      rewards[states, , drop = FALSE], size / scale, rho)
    chain$z <- done$z
    extra <- extra + done$extra
    if (step < left) {
      scale <- scale * (1 + rho)
      elapsed <- log(scale) / growth
    } else {
      elapsed <- span
    }
    chain <- narrow_chain(chain)
  }
  list(chain = chain, extra = extra)
}

# `chain` after `time` generations in which no lineages merge: each
# reward g gains g(k) time in state k, its first moment p g time and its
# second 2 u1 g time + p (g time)^2 (returned as `extra`, see above).
stay_in_chain <- function(chain, rewards, time) {
  states <- chain$lo:chain_top(chain)
  z <- chain$z
  p <- z[, 1]
  extra <- numeric(ncol(rewards))
  for (r in seq_len(ncol(rewards))) {
    gain <- rewards[states, r] * time
    extra[r] <- sum(2 * z[, 2 * r] * gain + p * gain^2)
    z[, 2 * r] <- z[, 2 * r] + p * gain
  }
  chain$z <- z
  list(chain = chain, extra = extra)
}

# One step of the growing chain (see above): `z` as uniformised_step()
# takes it, w0 the size at the step's start and `rho` its relative change
# over the step. Returns list(z, extra).
weighted_step <- function(z, rates, h, nterms, rewards, w0, rho) {
  width <- length(rates)
  rate <- rates[width]
  theta <- rate * h
  stay <- 1 - rates / rate
  move <- rates[-1] / rate
  down <- function(x) {
    y <- x * stay
    y[-width, ] <- y[-width, , drop = FALSE] + x[-1, , drop = FALSE] * move
    y
  }
  degree <- series_degree(rho)
  side <- degree + 1L
  nrewards <- ncol(rewards)
  weights <- step_weights(theta, h, nterms, degree, w0, rho)

  # The streams K^(alpha, beta) of both rewards: the columns of beta = 0
  # first, then of beta = 1, ...; within each, every reward's alphas.
  layout <- do.call(rbind, lapply(0:degree, function(b) {
    cbind(beta = b, reward = rep(seq_len(nrewards), each = side - b),
      alpha = rep(0:(degree - b), nrewards))
  }))
  slice <- lapply(0:degree, function(b) which(layout[, "beta"] == b))
  below <- lapply(seq_len(degree), function(b) {
    previous <- slice[[b]]
    previous[layout[previous, "alpha"] <= degree - b]
  })
  first <- slice[[1]]
  pair_weight <- layout[, "alpha"] + 1L + layout[, "beta"] * side
  own_reward <- cbind(layout[, "reward"], seq_len(nrow(layout)))
  u1 <- 2L * seq_len(nrewards)

  x <- z
  total <- weights$poisson[1] * x
  extra <- numeric(nrewards)
  streams <- matrix(0, width, nrow(layout))
  for (k in seq_len(nterms + 1)) {
    if (k > 1) {
      x <- down(x)
      total <- total + weights$poisson[k] * x
      streams <- down(streams)
    }
    gains <- x[, 1] * rewards
    streams[, first] <- streams[, first] +
      gains[, rep(seq_len(nrewards), each = side), drop = FALSE] * rep(weights$base[k, ], each = width)
    for (b in seq_len(degree)) {
      streams[, slice[[b + 1]]] <- streams[, slice[[b + 1]]] + streams[, below[[b]]]
    }
    for (r in seq_len(nrewards)) {
      own <- first[(r - 1L) * side + seq_len(side)]
      total[, u1[r]] <- total[, u1[r]] + drop(streams[, own, drop = FALSE] %*% weights$insert[k, ])
    }
    pairs <- crossprod(rewards, streams)[own_reward] * weights$pair[k, pair_weight]
    extra <- extra + colSums(x[, u1, drop = FALSE] * rewards) * weights$carry[k] +
      rowsum(pairs, layout[, "reward"], reorder = TRUE)[, 1]
  }
  list(z = total, extra = unname(extra))
}

# The weights of weighted_step() for m = 0..nterms (rows), formed in
# logarithms: the Poisson probabilities, the rising factorials (m+1)_alpha
# that start the streams, and the factors of the first moment's gain
# (`insert`, by power l), of the second moment's gain from the first
# moment it had (`carry`) and from pairs of rewards (`pair`, by alpha +
# 1 + beta (degree + 1)).
step_weights <- function(theta, h, nterms, degree, w0, rho) {
  m <- 0:nterms
  power <- 0:degree
  side <- degree + 1L
  grid_m <- rep(m, side)
  grid_l <- rep(power, each = length(m))
  log_theta <- log(theta)
  # log P(N >= j) for N ~ Poisson(theta) and j >= 1.
  log_tail <- function(j) stats::pgamma(theta, j, log.p = TRUE)
  rising <- lgamma(grid_m + grid_l + 1) - lgamma(grid_m + 1)
  coefficient <- w0 * h * (-rho)^power
  insert <- matrix(exp(stats::dpois(grid_m + grid_l + 1, theta, log = TRUE) -
    (grid_l + 1) * log_theta), length(m)) * rep(coefficient, each = length(m))
  carry <- drop(matrix(exp(rising + log_tail(grid_m + grid_l + 1) - (grid_l + 1) * log_theta),
    length(m)) %*% (2 * coefficient))
  alpha <- rep(power, side)
  beta <- rep(power, each = side)
  order <- alpha + beta
  pair_coefficient <- ifelse(order <= degree,
    2 * (w0 * h)^2 * (-rho)^order * choose(order + 1, alpha) * factorial(beta), 0)
  grid_o <- rep(order, each = length(m))
  pair <- matrix(exp(log_tail(rep(m, length(order)) + grid_o + 2) - (grid_o + 2) * log_theta),
    length(m)) * rep(pair_coefficient, each = length(m))
  list(poisson = stats::dpois(m, theta), base = matrix(exp(rising), length(m)),
    insert = insert, carry = carry, pair = pair)
}
