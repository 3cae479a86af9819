# The exact expected site frequency spectrum of the coalescent in epochs of
# one size: expected_sfs() and unfolded_spectrum(), which
# expected_genealogy() (theta_H) and validate_genealogies() use, from the
# expected time with each number of lineages that theory_coalescent.R
# gives. site_frequency_spectrum() of samples is in sample_stats.R.

#' The exact expected site frequency spectrum
#'
#' The expected number of sites with `i` derived copies among `n`
#' sequences, for `i = 1, ..., n - 1`, under the coalescent with the
#' infinite-sites model:
#' `E[xi_i] = rate * sum_k k E[T_k] choose(n - i - 1, k - 2) / choose(n - 1, k - 1)`,
#' `E[T_k]` being the expected time during which the genealogy has `k`
#' lineages. tindrel computes `E[T_k]` from the distribution of the number
#' of lineages at each change of size (the chain of its exact theory, see
#' [expected_genealogy()]): the time spent with `k` lineages in an epoch of
#' size `S` is `2 S / (k (k - 1))` times the probability that the chain
#' passes through `k` in it. Under a constant size `E[xi_i] = theta / i`
#' exactly, `theta = 2 * size * rate`.
#'
#' The Wright-Fisher model is refused: its multiple mergers make the
#' spectrum differ from the coalescent's in small populations, and its
#' exact spectrum is not computed. Estimate it by simulation instead, as
#' the error says. So is a `demography` (population structure), whose
#' spectrum [simulate_stats()] with `sfs = TRUE` estimates.
#'
#' @inheritParams simulate_genealogy
#' @param rate The mutation rate per generation for the whole locus.
#' @param demography A [demography()]: refused (see above), but for one of
#'   one deme without events, which is its history.
#' @param folded `TRUE` for the folded spectrum, `eta_i = xi_i + xi_(n-i)`.
#' @return A named numeric vector of length `n - 1` (or `floor(n / 2)`
#'   folded).
#' @export
#' @examples
#' # Constant size: theta / i, with theta = 2 * 1000 * 0.005 = 10.
#' expected_sfs(10, 1000, rate = 0.005)
#'
#' # The population grew from 100 to 1000 gene copies at generation 500
#' # before the present.
#' expected_sfs(10, 1000, 100, change_time = 500, rate = 0.005)
expected_sfs <- function(n, size_before, size_after = size_before, change_time = 0, rate,
                         model = c("coalescent", "wright_fisher"), folded = FALSE, history = NULL,
                         demography = NULL) {
  call <- sys.call()
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography, call = call)
  if (missing(rate)) abort("`rate` is missing: give the mutation rate per generation.", "argument", call = call)
  rate <- check_rate(rate, call)
  folded <- check_flag(folded, "folded", call = call)
  if (!is.null(scenario_demography(settings))) {
    abort(paste(
      "The exact expected spectrum is computed for one population only, not a demography.",
      "Estimate it by simulation: colMeans() of the `sfs_` columns of simulate_stats(n, ...,",
      "demography = ..., rate = ..., sfs = TRUE, nsim = 10000)."
    ), "argument", call = call)
  }
  if (settings$model == "wright_fisher") {
    abort(paste(
      "The exact expected spectrum is the coalescent's only: the Wright-Fisher model's multiple",
      "mergers make its spectrum differ in small populations. Estimate it by simulation, e.g.",
      "colMeans(site_frequency_spectrum(simulate_mutations(simulate_genealogy(n, ...,",
      "model = \"wright_fisher\", nsim = 10000), rate)))."
    ), "argument", call = call)
  }
  n <- settings$n
  check_theory_size(n, "coalescent", 1, distribution = TRUE, call = call)
  spectrum <- unfolded_spectrum(settings, rate)
  names(spectrum) <- seq_len(n - 1L)
  if (!folded) return(spectrum)
  minor <- pmin(seq_len(n - 1L), n - seq_len(n - 1L))
  folded_spectrum <- as.vector(rowsum(spectrum, minor, reorder = TRUE))
  names(folded_spectrum) <- seq_len(n %/% 2L)
  folded_spectrum
}

# E[xi_1 .. xi_(n-1)] of the coalescent in epochs of one size.
unfolded_spectrum <- function(settings, rate) {
  n <- settings$n
  times <- lineage_times(settings)
  vapply(seq_len(n - 1L), function(i) {
    k <- 2:(n - i + 1L)
    sum(k * times[k] * exp(lchoose(n - i - 1, k - 2) - lchoose(n - 1, k - 1)))
  }, numeric(1)) * rate
}

# E[T_k], the expected time with k lineages, for k = 1..n (the first 0),
# in epochs of constant size: the one change of size, or a history
# without growth.
lineage_times <- function(settings) {
  if (scenario_grows(settings)) {
    abort("The expected spectrum is computed for epochs of constant size only, not with `growth`.",
      "argument")
  }
  history <- scenario_history(settings)
  coalescent_lineage_times(settings$n, history$sizes, history$starts)
}
