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
#' theory here, and no other. The scenario is one change of size
#' (`size_before`, `size_after`, `change_time`) or a [population_history()]
#' (`history`), whose epochs may each be of one size or grow.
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
#' @section Population histories:
#' A `history` is followed epoch by epoch, each as the simulator follows
#' it (see [population_history()]).
#' * `"coalescent"`: an epoch of one size is a stretch of the chain above.
#'   In a growing epoch that begins at `a` with size `S` and grows at rate
#'   `r`, the chain runs at the standard rates `k(k - 1) / 2` on the clock
#'   `L(t) = (exp(r (t - a)) - 1) / (r S)`, the integral of `1 / size`:
#'   the number of lineages at time `t` is that of the standard coalescent
#'   at `L(t)`, exactly, and the TMRCA's distribution follows at once.
#'   The time and branch length are accumulated at the rate `size(t)` per
#'   unit of that clock. Over each step of the uniformisation `size(t)` is
#'   a geometric series in the clock's time, cut where its terms fall below
#'   a relative `1e-17`, and the chain is integrated against each power of
#'   time in closed form (Poisson weights and Beta integrals, positive
#'   terms apart from the series' own signs): the result is exact up to
#'   that cut and rounding. An unbounded last epoch that grows runs until
#'   the chain has merged all its lineages but for a probability below
#'   `1e-18`. In an epoch whose size grows going back (a negative rate)
#'   the clock tends to a finite end while the size runs away: once a
#'   merge in the rest of the epoch's clock has a chance below `1e-18`, the
#'   lineages keep their number for the rest of the epoch, whose time is
#'   added at once.
#' * `"wright_fisher"`: generation `g` takes its size from the last epoch
#'   that starts at or before `g`, grown to `g` and cut to a whole number
#'   (at least 1), as the simulator takes it. Runs of generations of one
#'   size are taken by repeated squaring where they are long (more than
#'   `4 n + 32` generations) and one generation at a time otherwise; a last
#'   epoch of one size is solved as above, and a last epoch that grows is
#'   followed generation by generation until the probability that more
#'   than one lineage is left falls below `1e-15` (the rest, below that
#'   probability times what remains, is left out).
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
#'   largest `n` accepted. A history whose epochs are each of one size
#'   costs as much per epoch. A growing epoch carries the powers of time
#'   with the chain, which costs some ten times as much: a few seconds for
#'   `n = 1000`, the largest `n` accepted when an epoch grows.
#' * `"wright_fisher"`: `n^2` operations for the generations after the
#'   change, and for those before it about `11 n^3` for each doubling of
#'   their number (at most 31 doublings): at most about 1.5 seconds for
#'   `n = 200`, the largest `n` accepted. A growing epoch costs `n^2` for
#'   each generation of its own size; a history that would take more than
#'   100000 steps (a generation taken alone, or a doubling) is refused.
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
#' @param history A [population_history()] in place of `size_before`,
#'   `size_after` and `change_time` (which must then be left out). A
#'   history of one epoch of size `S` gives what `size_before = S` gives,
#'   and `population_history(c(a, b), c(0, t))` what `size_before = a,
#'   size_after = b, change_time = t` gives.
#' @param rate A mutation rate per generation for the whole locus, to add
#'   the expected number of segregating sites (`rate` times the expected
#'   total length), `pi` (`rate` times the expected total length of a
#'   pair's genealogy) and Fay and Wu's `theta_h` (from [expected_sfs()],
#'   for the coalescent with epochs of one size; `NA` otherwise), means
#'   only.
#' @return A data frame with one row per statistic (`statistic` is
#'   `"tmrca"` or `"total_length"`, and with a `rate` `"segregating_sites"`,
#'   `"pi"` and `"theta_h"`) and the columns `mean`, `variance` and `sd`
#'   (the standard deviation).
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
#'
#' # A bottleneck: 20000 gene copies fell to 500 at generation 2200 before
#' # the present and recovered to 10000 at generation 2000.
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' expected_genealogy(10, history = bottleneck)
#'
#' # Exponential growth at rate 0.01 per generation to 1000 gene copies.
#' expected_genealogy(10, history = population_history(1000, growth = 0.01))
expected_genealogy <- function(n, size_before, size_after = size_before, change_time = 0,
                               model = c("coalescent", "wright_fisher"), history = NULL,
                               rate = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)))
  if (!is.null(rate)) rate <- check_rate(rate, sys.call())
  check_theory_scenario(settings)
  table <- expectation_table(settings)
  if (is.null(rate)) return(table)
  rbind(table, sample_expectations(settings, table, rate))
}

# The expected segregating sites, pi and theta_H of a sample at `rate`:
# E[S] = rate E[total length]; E[pi] = rate E[total length of a pair], the
# genealogy of two of the n sequences; E[theta_H] from the expected
# spectrum, the coalescent's with epochs of one size only (NA otherwise).
sample_expectations <- function(settings, table, rate) {
  pair <- settings
  pair$n <- 2L
  pair_length <- expectation_table(pair)$mean[2]
  theta_h <- NA_real_
  spectrum_known <- settings$model == "coalescent" &&
    (is.null(settings$history) || all(settings$history$growth == 0))
  if (spectrum_known) {
    i <- seq_len(settings$n - 1L)
    theta_h <- sum(i^2 * unfolded_spectrum(settings, rate)) / choose(settings$n, 2)
  }
  data.frame(statistic = c("segregating_sites", "pi", "theta_h"),
    mean = c(rate * table$mean[2], rate * pair_length, theta_h),
    variance = NA_real_, sd = NA_real_)
}

# The table of expected_genealogy() for checked `settings` (from
# check_scenario()).
expectation_table <- function(settings) {
  moments <- if (settings$model == "coalescent") coalescent_moments else wright_fisher_moments
  moments <- moments(settings$n, theory_history(settings))
  data.frame(
    statistic = c("tmrca", "total_length"),
    mean = moments$mean,
    variance = moments$variance,
    sd = sqrt(moments$variance)
  )
}

# Refuses `n` where the exact theory of `settings` would cost too much
# (see check_theory_size()): its `moments`, its TMRCA `distribution`, or
# both. A growing epoch costs more for the moments alone, which carry
# powers of time with the chain; a Wright-Fisher history may take too many
# steps (see wright_fisher_schedule()).
check_theory_scenario <- function(settings, moments = TRUE, distribution = FALSE,
                                  call = sys.call(-1)) {
  history <- theory_history(settings)
  check_theory_size(settings$n, settings$model, as.numeric(history_changes(history)),
    distribution = distribution, call = call)
  grows <- any(history$growth != 0)
  if (moments && grows && settings$model == "coalescent" && settings$n > growth_theory_max_n) {
    abort(sprintf(paste(
      "`n` must be at most %d for the exact coalescent theory of a history with growth,",
      "not %d: its cost grows as the square of `n`."
    ), growth_theory_max_n, settings$n), "argument", call = call)
  }
  if (settings$model == "wright_fisher") wright_fisher_schedule(history, settings$n, call)
  invisible(settings)
}

# The largest sample whose exact coalescent moments are computed where an
# epoch grows: carrying the powers of time costs some ten times the chain.
growth_theory_max_n <- 1000L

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
#' `change_time` itself it takes the value of `size_after`, and at the
#' start of an epoch of a `history` that of the epoch. In a growing epoch
#' the chain runs on the clock of its integrated rate, which gives the
#' distribution as exactly. The Wright-Fisher TMRCA is at most `g` when
#' one lineage is left after `g` generations, which powers of the chain's
#' one-generation step give exactly.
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
#' chain) and 200 for the Wright-Fisher model, whose histories are refused
#' where they would take more than 100000 steps (see
#' [expected_genealogy()]). Many distinct times cost more than a few: the
#' chain is carried from each time to the next in increasing order.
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
#'
#' # Exponential growth at rate 0.01 per generation to 1000 gene copies:
#' # the lineages meet sooner than at a constant 1000.
#' growth <- population_history(1000, growth = 0.01)
#' ptmrca(c(100, 200, 400), 10, history = growth)
#' ptmrca(c(100, 200, 400), 10, 1000)
dtmrca <- function(x, n, size_before, size_after = size_before, change_time = 0,
                   model = c("coalescent", "wright_fisher"), history = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)))
  check_theory_scenario(settings, moments = FALSE, distribution = TRUE)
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
                   model = c("coalescent", "wright_fisher"), lower.tail = TRUE, history = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)))
  check_theory_scenario(settings, moments = FALSE, distribution = TRUE)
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
  distribution <- if (settings$model == "coalescent") {
    coalescent_tmrca_distribution
  } else {
    wright_fisher_tmrca_distribution
  }
  distribution(q, settings$n, theory_history(settings))
}

# `value` with the names and dimensions of `x`, as R's own d and p
# functions return them.
keep_shape <- function(value, x) {
  dim(value) <- dim(x)
  if (is.null(dim(x))) names(value) <- names(x) else dimnames(value) <- dimnames(x)
  value
}

# ---------------------------------------------------------------------------
# Scenarios as the theory takes them: every scenario is a population
# history, one change of size being a history of one or two epochs.

# The history of checked `settings`: the one given, or the change of size
# as two epochs (one, where the change is at time 0 and `size_after` holds
# throughout). The chain then takes the same steps as it would for the
# change itself, so that both give the same numbers, to the last bit.
theory_history <- function(settings) {
  if (!is.null(settings$history)) return(settings$history)
  sizes <- if (settings$change_time == 0) {
    settings$size_after
  } else {
    c(settings$size_before, settings$size_after)
  }
  starts <- if (settings$change_time == 0) 0 else c(0, settings$change_time)
  structure(list(sizes = as.double(sizes), starts = as.double(starts),
    growth = numeric(length(sizes))), class = "tindrel_history")
}

# Whether the size ever changes: several epochs, or one that grows.
history_changes <- function(history) length(history$sizes) > 1L || history$growth[1] != 0

# The size at times `t` (in epoch `epoch`, which begins at or before them).
epoch_size <- function(history, epoch, t) {
  history$sizes[epoch] * exp(-history$growth[epoch] * (t - history$starts[epoch]))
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
# Coalescent: growing epochs.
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
# from it, never from the rounded P[j, j]. What does not depend on N (the
# Stirling numbers, the powers of N) is in `parts`, which a history of many
# sizes makes once.
wright_fisher_chain <- function(n, size, parts = wright_fisher_parts(n)) {
  N <- size
  r <- 0:(n - 1)
  # log(N (N - 1) ... (N - i + 1) / N^i) for i = 1..n.
  log_falling <- cumsum(c(log1p(-r[r < N] / N), rep(-Inf, sum(r >= N))))
  log_p <- parts$log_stirling + rep(log_falling, each = n) + parts$exponent * log(N)
  log_p[parts$above] <- -Inf
  list(P = exp(log_p), log_stay = log_falling)
}

# log S2(j, i) for j, i = 1..n; the exponent i - j of N in P[j, i]; the
# cells above the diagonal.
wright_fisher_parts <- function(n) {
  log_stirling <- matrix(-Inf, n, n)
  log_stirling[1, 1] <- 0
  for (j in seq_len(n)[-1]) {
    i <- seq_len(j)
    previous <- c(log_stirling[j - 1, seq_len(j - 1)], -Inf)
    log_stirling[j, i] <- log_sum_exp(log(i) + previous, c(-Inf, previous[-j]))
  }
  exponent <- outer(seq_len(n), seq_len(n), function(j, i) i - j)
  list(log_stirling = log_stirling, exponent = exponent, above = which(upper.tri(log_stirling)))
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
    # Halving is exact for doubles of any size, where %% would warn.
    half <- floor(generations / 2)
    if (generations > 2 * half) state <- apply_block(state, block)
    generations <- half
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

# ---------------------------------------------------------------------------
# Wright-Fisher: the generations of a history.
#
# Generation g takes its size from the last epoch that starts at or before
# it, as the simulator does. Within an epoch the size moves one way, so
# the generations fall into runs of one size: a long run is taken by
# repeated squaring, a short one (at most 4 n + 32 generations, as
# advance_generations() decides) a generation at a time. The steps this
# takes, a generation or a doubling each, are counted, and a history that
# needs more than wright_fisher_max_steps is refused.

wright_fisher_max_steps <- 100000

# The sizes of generations `g` of epoch `epoch` as the simulator cuts them:
# a whole number from 1 to 2147483647.
generation_sizes <- function(history, epoch, g) {
  size <- if (history$growth[epoch] == 0) {
    rep(history$sizes[epoch], length(g))
  } else {
    epoch_size(history, epoch, g)
  }
  pmin(.Machine$integer.max, pmax(1, trunc(size)))
}

# The generations of epoch `epoch`: from its first whole generation of at
# least 1 up to the one before the next epoch's start (Inf for the last).
epoch_generations <- function(history, epoch) {
  last <- length(history$sizes)
  c(max(1, ceiling(history$starts[epoch])),
    if (epoch < last) ceiling(history$starts[epoch + 1]) - 1 else Inf)
}

# The generations from..to of epoch `epoch` as runs of one size:
# list(size, length), in order. A stretch whose two ends have one size is
# one run; a longer one is halved, and a short one listed. Stops once the
# runs found take more than `budget` steps (see run_steps()).
epoch_runs <- function(history, epoch, from, to, n, budget = Inf) {
  found <- list()
  steps <- 0
  pending <- list(c(from, to))
  while (length(pending) > 0L && steps <= budget) {
    range <- pending[[length(pending)]]
    pending[[length(pending)]] <- NULL
    ends <- generation_sizes(history, epoch, range)
    if (ends[1] == ends[2]) {
      runs <- list(values = ends[1], lengths = range[2] - range[1] + 1)
    } else if (range[2] - range[1] < 4096) {
      runs <- rle(generation_sizes(history, epoch, seq(range[1], range[2])))
    } else {
      middle <- floor((range[1] + range[2]) / 2)
      pending <- c(pending, list(c(middle + 1, range[2]), c(range[1], middle)))
      next
    }
    found[[length(found) + 1L]] <- runs
    steps <- steps + sum(run_steps(runs$lengths, n))
  }
  if (length(found) == 0L) return(list(size = numeric(0), length = numeric(0)))
  size <- unlist(lapply(found, `[[`, "values"))
  length <- unlist(lapply(found, `[[`, "lengths"))
  # Runs of one size that met at the edge of two stretches are one.
  starts <- c(TRUE, size[-1] != size[-length(size)])
  group <- cumsum(starts)
  list(size = size[starts], length = as.vector(rowsum(length, group, reorder = FALSE)))
}

# The steps runs of these lengths take.
run_steps <- function(lengths, n) {
  ifelse(lengths <= 4 * n + 32, lengths, ceiling(log2(lengths + 1)))
}

# The runs of a history's generations before its last epoch, and of its
# last epoch where that grows, up to the generation by which the lineages
# have met but for a chance below 1e-15 (`horizon`): there the
# coalescent's clock has passed 36, and the Wright-Fisher lineages, whose
# pairs meet with chance 1/N >= 1/size each generation, have met sooner.
# Returns list(size, length, steps, last_from, horizon); refuses a history
# that takes more than wright_fisher_max_steps.
wright_fisher_schedule <- function(history, n, call = NULL) {
  last <- length(history$sizes)
  runs <- list(size = numeric(0), length = numeric(0))
  for (epoch in seq_len(last - 1L)) {
    range <- epoch_generations(history, epoch)
    if (range[2] >= range[1]) {
      more <- epoch_runs(history, epoch, range[1], range[2], n,
        wright_fisher_max_steps - sum(run_steps(runs$length, n)))
      runs <- list(size = c(runs$size, more$size), length = c(runs$length, more$length))
    }
  }
  last_from <- epoch_generations(history, last)[1]
  horizon <- Inf
  steps_last <- 0
  if (history$growth[last] != 0) {
    clock <- log(3e15) * history$growth[last] * history$sizes[last]
    horizon <- max(last_from, ceiling(history$starts[last] + log1p(clock) / history$growth[last]))
    ahead <- epoch_runs(history, last, last_from, horizon, n,
      wright_fisher_max_steps - sum(run_steps(runs$length, n)))
    steps_last <- sum(run_steps(ahead$length, n))
  }
  steps <- sum(run_steps(runs$length, n))
  if (steps + steps_last > wright_fisher_max_steps) {
    where <- sprintf("%s before its last epoch", format(steps, big.mark = ",", scientific = FALSE))
    if (steps_last > 0) {
      where <- sprintf("%s and %s in it, which grows", where, format(steps_last, big.mark = ",", scientific = FALSE))
    }
    abort(sprintf(paste(
      "This history needs more steps of the exact Wright-Fisher theory than the %s it takes",
      "(a generation at a time where the size changes within %d generations, a doubling of",
      "the run where it does not): at least %s."
    ), format(wright_fisher_max_steps, big.mark = ",", scientific = FALSE), 4L * n + 32L, where), "argument",
    call = call)
  }
  c(runs, list(steps = steps, last_from = last_from, horizon = horizon))
}

# The runs of the last epoch, which grows, from generation `from`: a
# stretch at a time, longer each time.
growing_runs <- function(history, from, stretch, n) {
  epoch_runs(history, length(history$sizes), from, from + stretch - 1, n)
}

wright_fisher_moments <- function(n, history) {
  last <- length(history$sizes)
  schedule <- wright_fisher_schedule(history, n)
  rewards <- lineage_rewards(n)
  parts <- wright_fisher_parts(n)
  state <- start_wright_fisher_state(n, ncol(rewards))
  for (i in seq_along(schedule$size)) {
    state <- advance_generations(state, wright_fisher_chain(n, schedule$size[i], parts),
      rewards, schedule$length[i])
  }
  if (history$growth[last] == 0) {
    after <- wright_fisher_values(wright_fisher_chain(n,
      generation_sizes(history, last, schedule$last_from), parts), rewards)
  } else {
    # The lineages are followed until they have met but for a chance below
    # 1e-15; the rest of the moments, below that chance times what
    # remains, is left out.
    steps <- schedule$steps
    from <- schedule$last_from
    stretch <- 64
    while (sum(state$p[-1]) >= 1e-15) {
      runs <- growing_runs(history, from, stretch, n)
      for (i in seq_along(runs$size)) {
        state <- advance_generations(state, wright_fisher_chain(n, runs$size[i], parts),
          rewards, runs$length[i])
        steps <- steps + run_steps(runs$length[i], n)
        if (sum(state$p[-1]) < 1e-15) break
      }
      refuse_more_steps(steps)
      from <- from + stretch
      stretch <- 2 * stretch
    }
    after <- list(mean = matrix(0, n, 2), square = matrix(0, n, 2))
  }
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

# A last growing epoch that has taken more steps than any history may.
refuse_more_steps <- function(steps) {
  if (steps <= wright_fisher_max_steps) return(invisible())
  abort(sprintf(paste(
    "The lineages have not met after %s steps of the exact Wright-Fisher theory in this",
    "history, more than the %s it takes: its last epoch grows too slowly."
  ), format(steps, big.mark = ",", scientific = FALSE), format(wright_fisher_max_steps, big.mark = ",", scientific = FALSE)), "argument")
}

# The exact distribution of the Wright-Fisher TMRCA at `q`: the
# probability that one lineage is left after floor(q) generations (`cdf`),
# and that more are (`survival`, summed as such). The distribution is
# carried forward from one value of q to the next, run by run of the
# history's generations, by powers P^(2^k) of each run's chain, kept while
# the run lasts. Once a power leaves no lineage but one, every longer
# stretch of generations does the same, and the powers stop there.
wright_fisher_tmrca_distribution <- function(q, n, history) {
  last <- length(history$sizes)
  schedule <- wright_fisher_schedule(history, n)
  parts <- wright_fisher_parts(n)
  grows <- history$growth[last] != 0
  # The runs, the last of one size for ever unless the last epoch grows,
  # when more are added as they are needed.
  sizes <- schedule$size
  lengths <- schedule$length
  if (!grows) {
    sizes <- c(sizes, generation_sizes(history, last, schedule$last_from))
    lengths <- c(lengths, Inf)
  }
  from <- schedule$last_from
  stretch <- 64
  steps <- schedule$steps
  run <- 0L
  left <- 0
  powers <- NULL
  next_run <- function() {
    if (run == length(sizes)) {
      more <- growing_runs(history, from, stretch, n)
      sizes <<- c(sizes, more$size)
      lengths <<- c(lengths, more$length)
      from <<- from + stretch
      stretch <<- 2 * stretch
    }
    run <<- run + 1L
    left <<- lengths[run]
    powers <<- list(wright_fisher_chain(n, sizes[run], parts))
    if (grows && run > length(schedule$size)) {
      steps <<- steps + run_steps(lengths[run], n)
      refuse_more_steps(steps)
    }
  }
  power <- function(k) {
    while (length(powers) < k) {
      top <- powers[[length(powers)]]
      P <- top$P %*% top$P
      diag(P) <- exp(2 * top$log_stay)
      powers[[length(powers) + 1]] <<- list(P = P, log_stay = 2 * top$log_stay)
    }
    powers[[k]]$P
  }
  # p after `generations` more generations of the current run.
  advance <- function(p, generations) {
    k <- 1
    while (generations > 0 && any(p[-1] > 0)) {
      P <- power(k)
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
    while (target > done && any(p[-1] > 0)) {
      if (left == 0) next_run()
      step <- min(target - done, left)
      p <- advance(p, step)
      done <- done + step
      left <- left - step
    }
    cdf[i] <- p[1]
    survival[i] <- sum(p[-1])
  }
  complementary(cdf, survival)
}

wright_fisher_tmrca_cdf <- function(q, n, history) {
  wright_fisher_tmrca_distribution(q, n, history)$cdf
}
