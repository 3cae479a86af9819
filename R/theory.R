# The exact theory of both models: the exported functions and their help,
# and the entry points every other part of the package calls, which take a
# scenario's checked settings and send it to its model: expectation_table()
# for the moments, tmrca_distribution() for the distribution of the TMRCA,
# check_theory_scenario() for the refusals. Each model's machinery is in a
# file of its own (and a scenario with a demography goes to
# theory_structure.R): theory_coalescent.R (the death chain, its uniformisation
# and closed forms) with theory_growth.R (its growing epochs), and
# theory_wright_fisher.R (the chain over generations) with
# generation_schedule.R (the sizes of the generations of a history and the
# runs it takes them in); theory_sfs.R has the expected spectrum.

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
#' @section Population structure:
#' With a `demography` (see [demography()]) the sample `n` is counted by
#' deme, and the theory is that of the structured model exactly as
#' [simulate_genealogy()] simulates it:
#' * `"coalescent"`: the chain of the lineages' counts per deme (two
#'   lineages in deme `i` merge at rate `1 / S_i`, a lineage moves from `i`
#'   to `j` at rate `m_ij`), with its rates constant between the starts of
#'   the demes' epochs, the migration changes and the events; it is carried
#'   across them by uniformisation, a split moving every lineage of its
#'   derived deme and a mass migration each lineage of its source with its
#'   probability, and its last, unbounded stretch is solved by linear
#'   systems. Every deme's epochs must be of one size (growth is refused),
#'   and the chain may have at most 5000 states: vectors of counts per deme
#'   with at least two lineages in all, `sum(choose(2:n + d - 1, d - 1))`
#'   of them for `n` lineages in `d` demes (about 4500 for 28 lineages in 3
#'   demes or 90 in 2, in a second or two). Lineages that could stay for
#'   ever in demes that no migration joins are refused.
#' * `"wright_fisher"`: a pair of lineages only (`n` adding up to 2): the
#'   chain of where the two are by generation (both in one deme, in two,
#'   or met), each lineage moving to deme `j` with probability `m_ij`, then
#'   a pair in one deme of `N` copies in that generation sharing a parent
#'   with chance `1 / N`; an event at time `t` applies before generation
#'   `floor(t) + 1`. The total length is twice the TMRCA.
#' With a `rate`, `pi` is the mean over the sample's pairs (within each
#' deme and between each two), and `theta_h` is `NA`; [expected_sfs()]
#' refuses a demography.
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
#' @param recombination_rate,sequence_length A recombination rate between
#'   adjacent sites, per generation and per gene copy (for the
#'   Wright-Fisher model a probability), or a rate map (`rate_map()`), and
#'   the number of sites of the sequence (a whole number of at least 1,
#'   which a rate map gives itself), to add the expected number of local
#'   trees along the sequence (see the section "Local trees"), mean only.
#' @param demography A [demography()] of demes, their migration and events,
#'   in place of the sizes and of `history` (which must then be left out);
#'   `n` is then the number of lineages sampled in each deme, named by the
#'   demes (`n = c(A = 5, B = 5)`). See the section "Population structure".
#' @return A data frame with one row per statistic (`statistic` is
#'   `"tmrca"` or `"total_length"`, with a `rate` `"segregating_sites"`,
#'   `"pi"` and `"theta_h"`, and with a `recombination_rate`
#'   `"local_trees"`) and the columns `mean`, `variance` and `sd` (the
#'   standard deviation).
#' @section Local trees:
#' Along a sequence of `L` sites a new local tree starts at breakpoint `j`
#' (between sites `j - 1` and `j`) with each recombination at `j` on the
#' local tree of the site to its left, at rate `r_j` per generation and
#' per unit of that tree's length. Every local tree has the single-locus
#' genealogy, so the expected number of such recombinations is exactly
#' `sum_j r_j E[total length]`, for every history: the `"local_trees"` row
#' is `1 + r (L - 1) E[total length]` for a constant rate `r`, and for a
#' rate map its mass over the breakpoints `1 ... L - 1` (each taking the
#' integral of the map over `[j, j + 1)`) times `E[total length]`. This
#' counts the recombinations that start a tree: two at one breakpoint
#' start one tree there, and under the exact coalescent a lineage whose
#' material ends at site `j - 1` does not recombine at `j`, so the
#' expected number of distinct local trees is below it by terms of order
#' `(r_j E[total length])^2` at each breakpoint, negligible where
#' per-breakpoint rates are small (under SMC', where every recombination
#' on the local tree counts, only the first of these applies). For the
#' Wright-Fisher model a crossover splits a lineage only where its two
#' parents differ, with a chance `1 - 1/S` in a generation of size `S`:
#' the row is `1 + mass (1 - 1/S) E[total length]` for a constant size,
#' and `NA` for a size that changes.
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
#'
#' # Local trees along 10^4 sites at r = 1e-7: rho = 2 S r (L - 1) = 2.
#' expected_genealogy(10, 1000, recombination_rate = 1e-7, sequence_length = 1e4)
#'
#' # Two demes of 1000 gene copies exchanging migrants at M = 2 S m = 1 (ms's
#' # -I 2 1 1 1): a pair from two demes meets after 3 S on average, with
#' # variance 7 S^2.
#' two <- demography(A = 1000, B = 1000, migration = 1 / 2000)
#' expected_genealogy(c(A = 1, B = 1), demography = two)
#' ptmrca(c(1000, 5000), c(A = 1, B = 1), demography = two)
expected_genealogy <- function(n, size_before, size_after = size_before, change_time = 0,
                               model = c("coalescent", "wright_fisher"), history = NULL,
                               rate = NULL, recombination_rate = NULL, sequence_length = NULL,
                               demography = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography)
  if (!is.null(rate)) rate <- check_rate(rate, sys.call())
  mass <- recombination_mass(recombination_rate, sequence_length, settings$model, sys.call())
  check_theory_scenario(settings)
  table <- expectation_table(settings)
  if (!is.null(rate)) table <- rbind(table, sample_expectations(settings, table, rate))
  if (is.null(mass)) return(table)
  rbind(table, local_tree_expectation(settings, table, mass))
}

# The expected segregating sites, pi and theta_H of a sample at `rate`:
# E[S] = rate E[total length]; E[pi] = rate E[total length of a pair], the
# genealogy of two of the n sequences; E[theta_H] from the expected
# spectrum, the coalescent's with epochs of one size only (NA otherwise).
sample_expectations <- function(settings, table, rate) {
  structured <- !is.null(scenario_demography(settings))
  if (structured) {
    pair_length <- structure_pair_length(settings)
  } else {
    pair <- settings
    pair$n <- 2L
    pair_length <- expectation_table(pair)$mean[2]
  }
  theta_h <- NA_real_
  spectrum_known <- !structured && settings$model == "coalescent" && !scenario_grows(settings)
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
  if (!is.null(scenario_demography(settings))) {
    moments <- structure_moments(settings)
  } else {
    moments <- if (settings$model == "coalescent") coalescent_moments else wright_fisher_moments
    moments <- moments(settings$n, scenario_history(settings))
  }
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
  if (!is.null(scenario_demography(settings))) return(check_structure_theory(settings, call))
  history <- scenario_history(settings)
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
#' With a `demography` the TMRCA is the time at which the chain of the
#' lineages' counts per deme (see the section "Population structure" of
#' [expected_genealogy()]) is left with one lineage: the distribution
#' function is that chain's probability of one lineage, from its
#' transition matrices, and the density the rate at which pairs within
#' demes merge into the last lineage; for the Wright-Fisher model, a pair
#' of lineages only.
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
                   model = c("coalescent", "wright_fisher"), history = NULL, demography = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography)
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
                   model = c("coalescent", "wright_fisher"), lower.tail = TRUE, history = NULL,
                   demography = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography)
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
  if (!is.null(scenario_demography(settings))) return(structure_tmrca_distribution(q, settings))
  distribution <- if (settings$model == "coalescent") {
    coalescent_tmrca_distribution
  } else {
    wright_fisher_tmrca_distribution
  }
  distribution(q, settings$n, scenario_history(settings))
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
# history, one change of size being a history of one or two epochs; and
# what both models share.

# Whether the size ever changes: several epochs, or one that grows.
history_changes <- function(history) length(history$sizes) > 1L || history$growth[1] != 0

# The size at times `t` (in epoch `epoch`, which begins at or before them).
epoch_size <- function(history, epoch, t) {
  history$sizes[epoch] * exp(-history$growth[epoch] * (t - history$starts[epoch]))
}

# The rewards of both models, per unit of time spent with k = 1..n
# lineages: 1 for the TMRCA and k for the total length, while k > 1.
lineage_rewards <- function(n) {
  k <- seq_len(n)
  cbind(tmrca = as.double(k > 1), total_length = k * (k > 1))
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
