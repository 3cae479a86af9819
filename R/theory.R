#' Exact expectations of a genealogy
#'
#' Computes the exact mean and variance of the time to the most recent
#' common ancestor (TMRCA) and of the total branch length of the genealogy
#' of `n` sampled lineages, for the model exactly as [simulate_genealogy()]
#' simulates it and in the same units of time (generations).
#'
#' Sizes count gene copies: a diploid population of `N` individuals is
#' size `2 N`, and two lineages meet at rate `1 / size` per generation.
#' The arguments follow the rules of [simulate_genealogy()] (whole numbers
#' in the simulator's range), so that every scenario it simulates has its
#' theory here, and no other.
#'
#' @section The two models:
#' * `"coalescent"`: `k` lineages merge at rate `k(k - 1) / (2 S)`, `S`
#'   being `size_before` before `change_time` and `size_after` from then
#'   on. Before the change the number of lineages is a pure-death chain;
#'   its distribution at the change time, and the time and branch length
#'   it accumulates up to then, are computed by uniformisation of the
#'   chain's rate matrix (a sum of positive terms only, so no precision is
#'   lost for any `n`). From the change on, the constant-size formulas
#'   apply: from `k` lineages the mean TMRCA is `2 S (1 - 1/k)` and the
#'   mean total length `2 S (1 + 1/2 + ... + 1/(k - 1))`.
#' * `"wright_fisher"`: the number of lineages is a Markov chain over
#'   generations: `j` lineages drawing their parents uniformly among the
#'   `N` gene copies of the generation before leave `i` distinct parents
#'   with probability
#'   `S2(j, i) N! / ((N - i)! N^j)`, `S2` being the Stirling numbers of the
#'   second kind (computed in logarithms). Generation `g = 1, 2, ...` uses
#'   `size_before` while `g < change_time` and `size_after` from then on.
#'   The TMRCA is the
#'   number of generations that start with more than one lineage, and the
#'   total length adds the lineages of each of them. The generations
#'   before the change are summed by repeated squaring of the one-generation
#'   step, the unbounded rest by solving the chain's triangular system; both
#'   work with positive terms only and with the probability of no merge
#'   kept in logarithms, so the result is exact however large `N` is,
#'   without summing generation by generation.
#'
#' @section Exactness and limits:
#' Means and variances are exact for both models, up to floating-point
#' rounding (a relative error of `1e-12` or less for the means). The variance
#' is formed as `E[X^2] - E[X]^2`, so its relative precision is about
#' `1e-16 * mean^2 / variance`: excellent unless the statistic is almost
#' deterministic.
#'
#' The cost depends on `n`, hardly on the sizes or the change time:
#' * `"coalescent"`: without a change of size (`change_time = 0`) the
#'   formulas are closed (through [digamma()] and [trigamma()]) and cost
#'   the same for any `n`. With a change, the chain
#'   makes about `n` jumps over up to `n` states, so the cost grows as
#'   `n^2`: about 0.3 seconds for `n = 1000` and 3 for `n = 10000`, the
#'   largest `n` accepted.
#' * `"wright_fisher"`: `n^2` operations for the generations after the
#'   change, and for those before it about `11 n^3` for each doubling of
#'   their number (at most 31 doublings): at most about 1.5 seconds for
#'   `n = 200`, the largest `n` accepted.
#'
#' Larger `n` is refused with an error rather than computed slowly.
#'
#' @param n Number of sampled lineages, a whole number of at least 2.
#' @param size_before Population size from the sample back to
#'   `change_time`, a whole number from 1 to 2147483647.
#' @param size_after Population size beyond `change_time`, a whole number
#'   from 1 to 2147483647.
#' @param change_time When the size changes, in generations back from the
#'   sample: a whole number from 0 to 2147483647, or `Inf`. With 0,
#'   `size_after` holds throughout; with `Inf` (no change, ever),
#'   `size_before` does.
#' @param model `"coalescent"` (continuous time) or `"wright_fisher"`
#'   (discrete generations).
#' @return A data frame with one row per statistic (`statistic` is
#'   `"tmrca"` or `"total_length"`) and the columns `mean`, `variance` and
#'   `sd` (the standard deviation).
#' @seealso [dtmrca()] and [ptmrca()] for the whole distribution of the
#'   TMRCA, [validate_genealogies()] to compare genealogies with these
#'   values.
#' @export
#' @examples
#' # Constant size: the mean TMRCA is 2 S (1 - 1/n) = 1800.
#' expected_genealogy(10, size_before = 1000)
#'
#' # The population grew from 100 to 1000 at generation 500 before the
#' # present: size 1000 back to generation 500, 100 beyond.
#' expected_genealogy(10, 1000, 100, change_time = 500)
#'
#' # The Wright-Fisher model approaches the coalescent as the size grows.
#' expected_genealogy(10, 20, model = "wright_fisher")
#' expected_genealogy(10, 20, model = "coalescent")
expected_genealogy <- function(n, size_before, size_after = size_before, change_time = 0,
                               model = c("coalescent", "wright_fisher")) {
  settings <- check_settings(model, n, size_before, size_after, change_time)
  check_theory_size(settings$n, settings$model, settings$change_time)
  expectation_table(settings)
}

# The table of expected_genealogy() for checked `settings` (from
# check_settings()).
expectation_table <- function(settings) {
  moments <- if (settings$model == "coalescent") coalescent_moments else wright_fisher_moments
  moments <- moments(settings$n, settings$size_before, settings$size_after, settings$change_time)
  data.frame(
    statistic = c("tmrca", "total_length"),
    mean = moments$mean,
    variance = moments$variance,
    sd = sqrt(moments$variance)
  )
}

#' The exact distribution of the TMRCA
#'
#' The exact distribution of the time to the most recent common ancestor
#' (TMRCA) of `n` sampled lineages, in generations, for the model exactly
#' as [simulate_genealogy()] simulates it: the one [validate_genealogies()]
#' tests genealogies against. `dtmrca()` gives the density of the
#' coalescent's TMRCA, and for the Wright-Fisher model, whose TMRCA is a
#' whole number of generations, its probability at each whole number;
#' `ptmrca()` gives the distribution function `P(TMRCA <= q)`.
#'
#' The coalescent's TMRCA is the time at which its pure-death chain of the
#' number of lineages reaches one lineage: its distribution function is
#' the probability of one lineage at time `q`, and its density the rate
#' `1/S` at which the last two lineages merge times the probability of
#' two, both computed by uniformisation of the chain (see
#' [expected_genealogy()]). Where the size changes the density jumps; at
#' `change_time` itself it takes the value of `size_after`. The Wright-Fisher
#' TMRCA is at most `g` when one lineage is left after `g` generations,
#' which powers of the chain's one-generation step give exactly.
#'
#' Both are exact up to floating-point rounding. Upper tails
#' (`lower.tail = FALSE`) are computed as such, not as `1 - P`, so a tail
#' probability far below the rounding of `P` near 1 keeps its relative
#' precision. For the coalescent, the chain drops states whose probability
#' is below `1e-18`, so a probability or density that small comes out as
#' 0.
#'
#' @inheritParams expected_genealogy
#' @param x,q Times in generations back from the sample: a numeric vector.
#'   Negative times have density 0 and probability 0; `NA` gives `NA`.
#'   For the Wright-Fisher model, `dtmrca()` is 0 at times that are not
#'   whole numbers.
#' @param lower.tail `TRUE` for `P(TMRCA <= q)`, `FALSE` for
#'   `P(TMRCA > q)`.
#' @return A numeric vector of the length of `x` or `q`, with its names
#'   (and dimensions, if any).
#' @section Limits:
#' As for [validate_genealogies()]: `n` of at most 10000 for the coalescent
#' (with or without a change of size: the distribution always runs the
#' chain) and 200 for the Wright-Fisher model. Many distinct times cost
#' more than a few: the chain is carried from each time to the next in
#' increasing order.
#' @seealso [expected_genealogy()] for the means and variances.
#' @export
#' @examples
#' # The population grew from 100 to 1000 at generation 500 before the
#' # present: size 1000 back to generation 500, 100 beyond.
#' ptmrca(c(250, 500, 1000), 10, 1000, 100, change_time = 500)
#' ptmrca(5000, 10, 1000, 100, change_time = 500, lower.tail = FALSE)
#'
#' # Simulated TMRCAs against their exact density.
#' set.seed(1)
#' trees <- simulate_genealogy(10, 1000, 100, change_time = 500, nsim = 500)
#' tmrca <- genealogy_stats(trees)$tmrca
#' hist(tmrca, breaks = 40, freq = FALSE, main = "TMRCA, growth from 100 to 1000",
#'   xlab = "generations")
#' curve(dtmrca(x, 10, 1000, 100, change_time = 500), add = TRUE, n = 401,
#'   col = "firebrick", lwd = 2)
#'
#' # Wright-Fisher: the probability of each whole number of generations,
#' # over a histogram with one bar per generation.
#' set.seed(2)
#' trees <- simulate_genealogy(4, 5, model = "wright_fisher", nsim = 1000)
#' tmrca <- genealogy_stats(trees)$tmrca
#' hist(tmrca, breaks = seq(0, max(tmrca)) + 0.5, freq = FALSE, main = "Wright-Fisher, size 5",
#'   xlab = "generations")
#' g <- seq_len(max(tmrca))
#' points(g, dtmrca(g, 4, 5, model = "wright_fisher"), pch = 19, col = "firebrick")
dtmrca <- function(x, n, size_before, size_after = size_before, change_time = 0,
                   model = c("coalescent", "wright_fisher")) {
  settings <- check_settings(model, n, size_before, size_after, change_time)
  check_theory_size(settings$n, settings$model, settings$change_time, distribution = TRUE)
  times <- check_times(x, "x")
  at <- which(is.finite(times) & times >= 0)
  value <- numeric(length(times))
  value[is.na(times)] <- times[is.na(times)]
  if (length(at) == 0L) return(keep_shape(value, x))
  if (settings$model == "coalescent") {
    value[at] <- tmrca_distribution(times[at], settings)$density
  } else {
    at <- at[times[at] == floor(times[at]) & times[at] >= 1]
    # The probability of generation g is F(g) - F(g - 1), or S(g - 1) - S(g)
    # in the upper tail, where it is the smaller difference.
    both <- tmrca_distribution(c(times[at], times[at] - 1), settings)
    upto <- seq_along(at)
    lower <- both$cdf[upto] - both$cdf[-upto]
    upper <- both$survival[-upto] - both$survival[upto]
    value[at] <- pmax(0, ifelse(both$cdf[upto] <= 0.5, lower, upper))
  }
  keep_shape(value, x)
}

#' @rdname dtmrca
#' @export
ptmrca <- function(q, n, size_before, size_after = size_before, change_time = 0,
                   model = c("coalescent", "wright_fisher"), lower.tail = TRUE) {
  settings <- check_settings(model, n, size_before, size_after, change_time)
  check_theory_size(settings$n, settings$model, settings$change_time, distribution = TRUE)
  lower.tail <- check_flag(lower.tail, "lower.tail")
  times <- check_times(q, "q")
  at <- which(is.finite(times) & times >= 0)
  # Negative and infinite times, whose probabilities are 0 or 1; NA stays.
  value <- as.double(if (lower.tail) times > 0 else times < 0)
  value[is.na(times)] <- times[is.na(times)]
  if (length(at) > 0L) {
    result <- tmrca_distribution(times[at], settings)
    value[at] <- if (lower.tail) result$cdf else result$survival
  }
  keep_shape(value, q)
}

# The exact distribution of the TMRCA at the finite, non-negative times
# `q`: list(cdf, survival, density), density for the coalescent only.
tmrca_distribution <- function(q, settings) {
  if (settings$model == "coalescent") {
    coalescent_tmrca_distribution(q, settings$n, settings$size_before, settings$size_after,
      settings$change_time)
  } else {
    wright_fisher_tmrca_distribution(q, settings$n, settings$size_before, settings$size_after,
      settings$change_time)
  }
}

# `value` with the names and dimensions of `x`, as R's own d and p
# functions return them.
keep_shape <- function(value, x) {
  dim(value) <- dim(x)
  if (is.null(dim(x))) names(value) <- names(x) else dimnames(value) <- dimnames(x)
  value
}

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

# The rewards of both models, per unit of time spent with k = 1..n
# lineages: 1 for the TMRCA and k for the total length, while k > 1.
lineage_rewards <- function(n) {
  k <- seq_len(n)
  cbind(tmrca = as.double(k > 1), total_length = k * (k > 1))
}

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
    pad <- min(chain$lo - 1L, nterms)
    if (pad > 0L) {
      chain$z <- rbind(matrix(0, pad, ncol(chain$z)), chain$z)
      chain$lo <- chain$lo - as.integer(pad)
    }
    states <- chain$lo:top
    chain$z <- uniformised_step(chain$z, rates[states], step, nterms,
      rewards[states, , drop = FALSE])
    h <- if (step < h) h - step else 0
    heavy <- range(which(chain$z[, 1] > negligible_probability))
    chain$z <- chain$z[heavy[1]:heavy[2], , drop = FALSE]
    chain$lo <- chain$lo + heavy[1] - 1L
  }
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

coalescent_moments <- function(n, size_before, size_after, change_time) {
  if (change_time == 0) return(constant_coalescent_totals(n, size_after))
  rewards <- lineage_rewards(n)
  chain <- advance_death_chain(start_chain(n, rewards), death_rates(n, size_before),
    change_time, rewards)
  states <- chain$lo:chain_top(chain)
  after <- constant_coalescent_moments(chain_top(chain), size_after)
  z <- chain$z
  p <- z[, 1]
  mean <- variance <- numeric(2)
  for (r in 1:2) {
    u1 <- z[, 2 * r]
    u2 <- z[, 2 * r + 1]
    m1 <- after$mean[states, r]
    m2 <- after$variance[states, r] + m1^2
    mean[r] <- sum(u1) + sum(p * m1)
    variance[r] <- max(0, sum(u2) + 2 * sum(u1 * m1) + sum(p * m2) - mean[r]^2)
  }
  list(mean = mean, variance = variance)
}

# The exact distribution of the coalescent TMRCA at the times `q`: the
# distribution function is the probability of one lineage left, the
# survival function the probability of more (summed as such, so that a
# small tail keeps its precision), and the density the rate 1/S at which
# the last two merge times the probability of two.
coalescent_tmrca_distribution <- function(q, n, size_before, size_after, change_time) {
  rates_before <- death_rates(n, size_before)
  rates_after <- death_rates(n, size_after)
  chain <- start_chain(n)
  t <- 0
  cdf <- survival <- density <- numeric(length(q))
  for (i in order(q)) {
    target <- max(q[i], 0)
    if (t < change_time && target > change_time) {
      chain <- advance_death_chain(chain, rates_before, change_time - t)
      t <- change_time
    }
    chain <- advance_death_chain(chain, if (t < change_time) rates_before else rates_after,
      target - t)
    t <- target
    cdf[i] <- chain_probability(chain, 1L)
    survival[i] <- sum(chain$z[chain$lo:chain_top(chain) > 1L, 1])
    density[i] <- chain_probability(chain, 2L) / (if (t < change_time) size_before else size_after)
  }
  c(complementary(cdf, survival), list(density = density))
}

# The distribution function and the survival function from the two sums
# of probabilities that give them: the smaller as it is summed, which keeps
# its relative precision, and the larger as its complement, so that the
# two add up to 1 and a certainty comes out as 1, not as 1 less the
# rounding that the chain accumulates.
complementary <- function(cdf, survival) {
  lower <- cdf <= survival
  list(cdf = ifelse(lower, cdf, 1 - survival), survival = ifelse(lower, 1 - cdf, survival))
}

# ---------------------------------------------------------------------------
# Wright-Fisher: the chain of the number of lineages over generations.

# Transition matrix over 1..n lineages for a population of size N:
# P[j, i] = S2(j, i) N! / ((N - i)! N^j). `log_stay` holds log P[j, j]
# accurately (near 0 for large N): powers of the chain take their diagonal
# from it, never from the rounded P[j, j].
wright_fisher_chain <- function(n, size) {
  N <- size
  r <- 0:(n - 1)
  # log(N (N - 1) ... (N - i + 1) / N^i) for i = 1..n.
  log_falling <- cumsum(c(log1p(-r[r < N] / N), rep(-Inf, sum(r >= N))))
  log_stirling <- matrix(-Inf, n, n)
  log_stirling[1, 1] <- 0
  for (j in seq_len(n)[-1]) {
    i <- seq_len(j)
    previous <- c(log_stirling[j - 1, seq_len(j - 1)], -Inf)
    log_stirling[j, i] <- log_sum_exp(log(i) + previous, c(-Inf, previous[-j]))
  }
  exponent <- outer(seq_len(n), seq_len(n), function(j, i) i - j)
  log_p <- log_stirling + rep(log_falling, each = n) + exponent * log(N)
  log_p[upper.tri(log_p)] <- -Inf
  list(P = exp(log_p), log_stay = log_falling)
}

log_sum_exp <- function(a, b) {
  top <- pmax(a, b)
  ifelse(top == -Inf, -Inf, top + log1p(exp(-abs(a - b))))
}

# A block of generations as a linear map of the row state (p, u1, u2) of
# each reward, p the distribution of the number of lineages, u1 and u2 the
# first and second moments of the reward accumulated, jointly with the
# state. For a generations the map is [[P_a, X_a, Y_a], [0, P_a, 2 X_a],
# [0, 0, P_a]]; one generation has X = D_g P and Y = D_g^2 P.
wright_fisher_block <- function(chain, rewards) {
  list(
    P = chain$P, log_stay = chain$log_stay,
    X = lapply(seq_len(ncol(rewards)), function(r) rewards[, r] * chain$P),
    Y = lapply(seq_len(ncol(rewards)), function(r) rewards[, r]^2 * chain$P)
  )
}

# The block of a generations followed by b generations.
compose_blocks <- function(a, b) {
  P <- a$P %*% b$P
  log_stay <- a$log_stay + b$log_stay
  diag(P) <- exp(log_stay)
  X <- Y <- vector("list", length(a$X))
  for (r in seq_along(a$X)) {
    X[[r]] <- a$P %*% b$X[[r]] + a$X[[r]] %*% b$P
    Y[[r]] <- a$P %*% b$Y[[r]] + 2 * a$X[[r]] %*% b$X[[r]] + a$Y[[r]] %*% b$P
  }
  list(P = P, log_stay = log_stay, X = X, Y = Y)
}

apply_block <- function(state, block) {
  p <- state$p
  u1 <- state$u1
  u2 <- state$u2
  for (r in seq_along(block$X)) {
    u2[[r]] <- p %*% block$Y[[r]] + 2 * u1[[r]] %*% block$X[[r]] + u2[[r]] %*% block$P
    u1[[r]] <- p %*% block$X[[r]] + u1[[r]] %*% block$P
  }
  list(p = p %*% block$P, u1 = u1, u2 = u2)
}

start_wright_fisher_state <- function(n, nrewards) {
  p <- matrix(0, 1, n)
  p[n] <- 1
  zero <- matrix(0, 1, n)
  list(p = p, u1 = rep(list(zero), nrewards), u2 = rep(list(zero), nrewards))
}

# The state after `generations` generations of `chain`, one at a time.
advance_generations_stepwise <- function(state, chain, rewards, generations) {
  for (g in seq_len(generations)) {
    p <- state$p
    for (r in seq_len(ncol(rewards))) {
      gain <- rewards[, r]
      state$u2[[r]] <- (state$u2[[r]] + 2 * state$u1[[r]] * gain + p * gain^2) %*% chain$P
      state$u1[[r]] <- (state$u1[[r]] + p * gain) %*% chain$P
    }
    state$p <- p %*% chain$P
  }
  state
}

# The same by repeated squaring: blocks of 1, 2, 4, ... generations, each
# applied when its bit of `generations` is set. Once no lineage can be left
# but one, longer blocks change nothing, and the loop stops.
advance_generations_doubling <- function(state, chain, rewards, generations) {
  block <- wright_fisher_block(chain, rewards)
  while (generations > 0) {
    if (generations %% 2 == 1) state <- apply_block(state, block)
    generations <- generations %/% 2
    if (generations == 0) break
    if (all(block$P[, -1] == 0)) {
      state <- apply_block(state, block)
      break
    }
    block <- compose_blocks(block, block)
  }
  state
}

advance_generations <- function(state, chain, rewards, generations) {
  n <- length(state$p)
  if (generations <= 4 * n + 32) {
    advance_generations_stepwise(state, chain, rewards, generations)
  } else {
    advance_generations_doubling(state, chain, rewards, generations)
  }
}

# Means (`mean`) and second moments (`square`) of each reward from each
# number of lineages, summed over all generations of a constant size:
# mean = (I - P)^-1 g and square = (I - P)^-1 (g^2 + 2 g (P mean)) over the
# states with more than one lineage, solved upwards from two lineages. All
# terms are positive, and 1 - P[j, j] comes from its logarithm.
wright_fisher_values <- function(chain, rewards) {
  n <- nrow(chain$P)
  leave <- -expm1(chain$log_stay)
  mean <- square <- matrix(0, n, ncol(rewards))
  for (j in seq_len(n)[-1]) {
    below <- seq_len(j - 1)
    to_below <- chain$P[j, below]
    for (r in seq_len(ncol(rewards))) {
      gain <- rewards[j, r]
      mean_below <- sum(to_below * mean[below, r])
      mean[j, r] <- (gain + mean_below) / leave[j]
      next_mean <- mean_below + chain$P[j, j] * mean[j, r]
      square[j, r] <- (gain^2 + 2 * gain * next_mean + sum(to_below * square[below, r])) / leave[j]
    }
  }
  list(mean = mean, square = square)
}

# The number of generations that use `size_before`: g = 1, 2, ... while
# g < change_time.
generations_before <- function(change_time) max(0, change_time - 1)

wright_fisher_moments <- function(n, size_before, size_after, change_time) {
  rewards <- lineage_rewards(n)
  state <- start_wright_fisher_state(n, ncol(rewards))
  generations <- generations_before(change_time)
  if (generations > 0) {
    state <- advance_generations(state, wright_fisher_chain(n, size_before), rewards, generations)
  }
  after <- wright_fisher_values(wright_fisher_chain(n, size_after), rewards)
  p <- drop(state$p)
  mean <- variance <- numeric(2)
  for (r in 1:2) {
    u1 <- drop(state$u1[[r]])
    u2 <- drop(state$u2[[r]])
    mean[r] <- sum(u1) + sum(p * after$mean[, r])
    second <- sum(u2) + 2 * sum(u1 * after$mean[, r]) + sum(p * after$square[, r])
    variance[r] <- max(0, second - mean[r]^2)
  }
  list(mean = mean, variance = variance)
}

# The exact distribution of the Wright-Fisher TMRCA at `q`: the
# probability that one lineage is left after floor(q) generations (`cdf`),
# and that more are (`survival`, summed as such). The distribution is
# carried forward from one value of q to the next by powers P^(2^k) of the
# chain, kept for each size. Once a power leaves no lineage but one, every
# longer stretch of generations does the same, and the powers stop there.
wright_fisher_tmrca_distribution <- function(q, n, size_before, size_after, change_time) {
  chains <- list(wright_fisher_chain(n, size_before), wright_fisher_chain(n, size_after))
  powers <- list(list(chains[[1]]), list(chains[[2]]))
  before <- generations_before(change_time)
  power <- function(phase, k) {
    while (length(powers[[phase]]) < k) {
      last <- powers[[phase]][[length(powers[[phase]])]]
      P <- last$P %*% last$P
      diag(P) <- exp(2 * last$log_stay)
      powers[[phase]][[length(powers[[phase]]) + 1]] <<- list(P = P, log_stay = 2 * last$log_stay)
    }
    powers[[phase]][[k]]$P
  }
  advance <- function(p, phase, generations) {
    k <- 1
    while (generations > 0 && any(p[-1] > 0)) {
      P <- power(phase, k)
      if (all(P[, -1] == 0)) return(p %*% P)
      # Halving is exact for doubles of any size, where %% would warn.
      half <- floor(generations / 2)
      if (generations > 2 * half) p <- p %*% P
      generations <- half
      k <- k + 1
    }
    p
  }
  p <- matrix(0, 1, n)
  p[n] <- 1
  done <- 0
  cdf <- survival <- numeric(length(q))
  for (i in order(q)) {
    target <- max(0, floor(q[i]))
    if (done < before) {
      step <- min(target, before) - done
      if (step > 0) {
        p <- advance(p, 1, step)
        done <- done + step
      }
    }
    if (target > done) {
      p <- advance(p, 2, target - done)
      done <- target
    }
    cdf[i] <- p[1]
    survival[i] <- sum(p[-1])
  }
  complementary(cdf, survival)
}

wright_fisher_tmrca_cdf <- function(q, n, size_before, size_after, change_time) {
  wright_fisher_tmrca_distribution(q, n, size_before, size_after, change_time)$cdf
}
