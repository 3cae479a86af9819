#' Check genealogies against exact theory
#'
#' Compares genealogies with the exact theory of [expected_genealogy()] and
#' [ptmrca()]: the means and variances of the time to the most recent
#' common ancestor (TMRCA) and of the total branch length, and the whole
#' distribution of the TMRCA. By default the genealogies are `nsim` new
#' ones from [simulate_genealogy()]; given `genealogies`, it tests those
#' instead (from an earlier run, another simulator, or trees inferred from
#' data), against the scenario they are supposed to follow.
#'
#' @section The checks:
#' * Means: the z-score of each mean, its distance from the exact mean in
#'   exact standard errors (`sd / sqrt(nsim)`).
#' * Variances: the z-score of each sample variance, with its standard
#'   error estimated from the sample's fourth moment. This estimate is
#'   correlated with the variance itself, so these z-scores have a heavier
#'   lower tail than a normal variable: they are shown for information and
#'   take no part in the verdict.
#' * TMRCA distribution: for the coalescent, the Kolmogorov-Smirnov test
#'   against the exact distribution function; for Wright-Fisher, whose
#'   TMRCA is a whole number of generations, a chi-squared test over about
#'   20 bins of exact probability (every bin expecting at least 5
#'   genealogies).
#'
#' The verdict is that the genealogies agree with the theory when the two
#' means and the distribution test have p-values of at least
#' `2 * pnorm(-4)`, about `6.3e-05` (both means within 4 standard errors):
#' a correct simulator fails it about once in 5000 runs, and a wrong time
#' scale or pair rate fails it at once with the default `nsim`. A
#' change of size applied one generation early or late moves the means by
#' a small fraction of a standard error unless the population is small (a
#' few tens), so only small populations show that fault.
#'
#' @section Genealogies of your own:
#' `genealogies` may be anything [genealogy_stats()] reads: a `multiPhylo`
#' list, a list of `phylo` trees or Newick lines, each a genealogy of `n`
#' lineages with branch lengths in generations. Their number takes the
#' place of `nsim` (at least 100 are needed). The scenario arguments say
#' what they are supposed to follow (`n` with a `history`); when every one
#' of them is left out and the genealogies are those [simulate_genealogy()]
#' returned as trees, the scenario is the one they were simulated under,
#' a history included.
#'
#' The trees must be rooted, by the rule of [genealogy_stats()]: one whose
#' root has more than two children and no root edge (unrooted, to
#' [ape::is.rooted()]) is refused unless all its tips are at one depth. The
#' theory is that of a sample taken at one time, whose genealogies are
#' ultrametric (every tip at the same depth); where some of the given trees
#' are not (their tips' depths differ by more than a millionth of the
#' larger of the TMRCA and the number of tips, which allows for lengths
#' rounded to six decimals), the verdict says how many, and how far apart
#' their tips are, and `ultrametric` is `FALSE`. Their TMRCA is then the
#' root's largest distance to a tip.
#'
#' @inheritParams simulate_genealogy
#' @param change_time When the size changes, in generations back from the
#'   sample: a whole number of at least 0, or `Inf` (no change, ever:
#'   `size_before` throughout). With 0, `size_after` holds throughout.
#' @param nsim Number of genealogies to simulate, a whole number of at
#'   least 100. With `genealogies`, their number; it need not be given.
#' @param plot `TRUE` to plot the distributions against the theory (see
#'   [plot.tindrel_validation()]).
#' @param genealogies `NULL` to simulate the genealogies, or the
#'   genealogies to test (see "Genealogies of your own").
#' @param rate A mutation rate per generation for the whole locus, to test
#'   the mean site frequency spectrum of samples of sequences on the
#'   genealogies ([simulate_mutations()]) against [expected_sfs()] too:
#'   each bin's z-score, the largest judged with Bonferroni's correction for
#'   the `n - 1` bins (the coalescent with epochs of one size only, where
#'   the exact spectrum is known). The plot then shows the spectra too.
#' @return An object of class `tindrel_validation`, a list with
#'   * `table`: a data frame with one row per check and the columns
#'     `check`, `expected`, `simulated` (the genealogies' value, simulated
#'     or given), `std_error`, `test`, `statistic` and `p_value`. With a
#'     `rate`, the row `"site frequency spectrum"` holds totals under
#'     `expected` (the sum of the exact spectrum, the expected number of
#'     segregating sites) and `simulated` (the samples' mean number of
#'     segregating sites), with the standard error of that mean, beside
#'     the statistic of the test, which is not a z-score of those totals
#'     but the largest absolute z-score of the spectrum's `n - 1` bins, and
#'     its p-value with Bonferroni's correction (`spectrum` holds the bins);
#'   * `agrees`: `TRUE` when the means and the distribution pass;
#'   * `verdict`: one sentence saying so;
#'   * `expected`: the result of [expected_genealogy()];
#'   * `stats`: the [genealogy_stats()] of the genealogies;
#'   * `settings`: the model, `n`, and the sizes and change time or the
#'     `history`;
#'   * `given`: `TRUE` for genealogies given in `genealogies`, `FALSE` for
#'     simulated ones;
#'   * `ultrametric`: `FALSE` when some of the given genealogies have their
#'     tips at different depths (see "Genealogies of your own"), `TRUE`
#'     otherwise;
#'   * `spectrum`, with a `rate` only: the samples' mean spectrum
#'     (`observed`), the exact one (`expected`), the standard error of each
#'     bin's mean (`se`) and the `rate`.
#'
#'   `print()` shows the table and the verdict, `plot()` the distributions.
#' @seealso [expected_genealogy()], [dtmrca()] and [ptmrca()] for the
#'   theory alone.
#' @export
#' @examples
#' # The population grew from 100 to 1000 at generation 500 before the
#' # present: size 1000 back to generation 500, 100 beyond.
#' set.seed(1)
#' check <- validate_genealogies(10, 1000, 100, change_time = 500, nsim = 500)
#' check
#' check$agrees
#' plot(check)
#'
#' set.seed(2)
#' validate_genealogies(10, 200, 50, change_time = 100, model = "wright_fisher", nsim = 300)
#'
#' # Genealogies simulated earlier: their own scenario, then another one
#' # (constant size 1000), which they fail.
#' set.seed(3)
#' trees <- simulate_genealogy(10, 1000, 100, change_time = 500, nsim = 300)
#' validate_genealogies(genealogies = trees)$agrees
#' validate_genealogies(10, 1000, genealogies = trees)$verdict
#'
#' # A population history: 20000 gene copies fell to 500 at generation 2200
#' # before the present and recovered to 10000 at generation 2000.
#' set.seed(4)
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' validate_genealogies(8, history = bottleneck, nsim = 500)
validate_genealogies <- function(n, size_before, size_after = size_before, change_time = 0,
                                 model = c("coalescent", "wright_fisher"), nsim = 2000,
                                 plot = FALSE, genealogies = NULL, history = NULL, rate = NULL) {
  call <- sys.call()
  plot <- check_flag(plot, "plot")
  if (!is.null(rate)) rate <- check_rate(rate, call)
  given <- given_sizes(!missing(size_before), !missing(size_after), !missing(change_time))
  if (is.null(genealogies)) {
    settings <- check_scenario(model, n, size_before, size_after, change_time, history, given)
    nsim <- check_whole(nsim, "nsim", 100)
    check_theory_scenario(settings, distribution = TRUE)
    if (!is.null(rate)) check_spectrum_known(settings, call)
    format <- if (is.null(rate)) "newick" else "phylo"
    trees <- do.call(simulate_genealogy,
      c(scenario_arguments(settings), list(nsim = nsim, format = format)))
    result <- compare_with_theory(genealogy_stats(trees), settings)
  } else {
    unset <- c(n = missing(n), size_before = missing(size_before),
      size_after = missing(size_after), change_time = missing(change_time),
      model = missing(model))
    settings <- given_scenario(genealogies, unset, model, n, size_before, size_after,
      change_time, history, given, call)
    check_theory_scenario(settings, distribution = TRUE)
    stats <- tree_table(as_tree_list(genealogies, "genealogies", call), "genealogies", call)
    check_given_genealogies(stats, settings$n, nsim, !missing(nsim), call)
    uneven <- !one_depth(stats$tip_spread, stats$tmrca, stats$tips)
    spread <- stats$tip_spread / stats$tmrca
    stats$tips <- NULL
    stats$tip_spread <- NULL
    if (!is.null(rate)) check_spectrum_known(settings, call)
    trees <- genealogies
    result <- compare_with_theory(stats, settings, given = TRUE)
    result <- note_uneven_tips(result, uneven, spread)
  }
  if (!is.null(rate)) result <- compare_spectrum(result, simulate_mutations(trees, rate), rate)
  if (plot) plot(result)
  result
}

# The theory is that of a sample taken at one time, whose genealogies have
# all their tips at one depth: given genealogies that do not (`uneven`,
# their tips `spread` apart as a fraction of the TMRCA) are said to be so in
# the verdict, whatever it is.
note_uneven_tips <- function(result, uneven, spread) {
  result$ultrametric <- !any(uneven)
  if (!any(uneven)) return(result)
  largest <- max(spread[uneven])
  result$verdict <- paste(result$verdict, sprintf(paste(
    "Of the %d genealogies, %s %s not ultrametric: %s tips are at different depths (up to",
    "%s%% of the TMRCA apart), where the theory assumes a sample taken at one time; the TMRCA",
    "is measured to the farthest tip."), length(uneven),
    if (all(uneven)) "all" else sum(uneven), if (sum(uneven) == 1L) "is" else "are",
    if (sum(uneven) == 1L) "its" else "their", format(100 * largest, digits = 3)))
  result
}

# The spectrum is tested against the exact one, which is the coalescent's
# with epochs of one size.
check_spectrum_known <- function(settings, call) {
  if (settings$model == "coalescent" && !scenario_grows(settings)) {
    return(invisible())
  }
  abort(paste(
    "With a `rate`, the mean site frequency spectrum is tested against the exact one, which",
    "is known for the coalescent with epochs of one size only. Estimate the spectrum of this",
    "scenario by simulation (site_frequency_spectrum() of simulate_mutations())."
  ), "argument", call = call)
}

# Adds the test of the mean spectrum of samples at `rate` against
# expected_sfs(): each bin's z-score, the largest judged with Bonferroni's
# correction for the n - 1 bins.
compare_spectrum <- function(result, samples, rate) {
  observed <- site_frequency_spectrum(samples)
  if (is.null(dim(observed))) observed <- matrix(observed, 1)
  expected <- unfolded_spectrum(result$settings, rate)
  nsim <- nrow(observed)
  se <- apply(observed, 2, stats::sd) / sqrt(nsim)
  z <- (colMeans(observed) - expected) / ifelse(se > 0, se, NA)
  largest <- suppressWarnings(max(abs(z), na.rm = TRUE))
  p_value <- if (is.finite(largest)) min(1, length(expected) * 2 * stats::pnorm(-largest)) else NA
  row <- data.frame(check = "site frequency spectrum", expected = sum(expected),
    simulated = mean(rowSums(observed)), std_error = stats::sd(rowSums(observed)) / sqrt(nsim),
    test = "largest per-bin z (Bonferroni)", statistic = largest, p_value = p_value)
  result$table <- rbind(result$table, row)
  result$spectrum <- list(observed = colMeans(observed), expected = expected, se = se, rate = rate)
  if (!is.na(p_value) && p_value < validation_threshold) {
    result$agrees <- FALSE
    result$verdict <- paste(result$verdict, "The site frequency spectrum disagrees with the exact",
      "one: a bin is beyond 4 standard errors (after Bonferroni's correction).")
  } else {
    result$verdict <- paste(result$verdict, "The mean site frequency spectrum agrees with the",
      "exact one in every bin (largest z-score, Bonferroni's correction).")
  }
  result
}

# The scenario that given `genealogies` are tested against: a `history`
# given with `n`; one change of size given by the arguments, of which `n`
# and `size_before` must be; or, when every argument of the scenario is
# `unset` (a logical vector named by them), the one simulate_genealogy()
# left on them, checked afresh.
given_scenario <- function(genealogies, unset, model, n, size_before, size_after, change_time,
                           history, given, call) {
  if (!is.null(history) && unset[["n"]]) {
    abort("`n` must be given with `genealogies` and a `history`.", "argument", call = call)
  }
  if (is.null(history) && !all(unset) && (unset[["n"]] || unset[["size_before"]])) {
    abort(paste("`n` and `size_before` must be given with `genealogies`, unless every",
      "argument of the scenario is left out for genealogies that carry their simulation's."),
      "argument", call = call)
  }
  if (!is.null(history) || !all(unset)) {
    return(check_scenario(model, n, size_before, size_after, change_time, history, given,
      call = call))
  }
  scenario <- stored_scenario(attr(genealogies, "simulation"), call)
  if (is.null(scenario)) {
    abort(paste("`genealogies` carry no simulation settings of tindrel's: give the scenario",
      "they should follow (at least `n` and `size_before`)."), "argument",
      call = call)
  }
  scenario
}

# The p-value below which a check fails: 4 standard errors, two-sided.
validation_threshold <- 2 * stats::pnorm(-4)

# The checks of validate_genealogies() on the statistics `stats` of
# genealogies that should follow `settings` (checked, from
# check_scenario()): simulated, or `given` by the user.
compare_with_theory <- function(stats, settings, given = FALSE) {
  expected <- expectation_table(settings)
  nsim <- nrow(stats)
  columns <- c("tmrca", "total_length")
  means <- vapply(columns, function(s) mean(stats[[s]]), numeric(1))
  mean_se <- expected$sd / sqrt(nsim)
  variances <- vapply(columns, function(s) stats::var(stats[[s]]), numeric(1))
  # The standard error of a sample variance: sqrt((m4 - sigma^4) / nsim).
  variance_se <- vapply(columns, function(s) {
    centred <- stats[[s]] - mean(stats[[s]])
    sqrt(max(0, mean(centred^4) - mean(centred^2)^2) / nsim)
  }, numeric(1))
  z <- c(
    z_score(means - expected$mean, mean_se, settings$n),
    z_score(variances - expected$variance, variance_se, settings$n * expected$sd)
  )
  distribution <- tmrca_distribution_test(stats$tmrca, settings, expected)

  table <- data.frame(
    check = c("mean TMRCA", "mean total length", "variance of TMRCA",
      "variance of total length", "TMRCA distribution"),
    expected = c(expected$mean, expected$variance, NA),
    simulated = c(means, variances, NA),
    std_error = c(mean_se, variance_se, NA),
    test = c(rep("z", 4), distribution$test),
    statistic = c(z, distribution$statistic),
    p_value = c(2 * stats::pnorm(-abs(z)), distribution$p_value),
    row.names = NULL
  )
  judged <- table[c(1, 2, 5), ]
  failed <- judged$check[!is.na(judged$p_value) & judged$p_value < validation_threshold]
  agrees <- length(failed) == 0L
  subject <- if (given) "The genealogies" else "The simulations"
  verdict <- if (agrees && is.na(distribution$p_value)) {
    paste(subject, "agree with the exact theory: both means are within 4 standard errors.",
      "The distribution was not tested: the TMRCA has too few likely values for two bins",
      "that each expect 5 genealogies.")
  } else if (agrees) {
    paste(subject, "agree with the exact theory: both means and the distribution are within",
      "4 standard errors.")
  } else {
    listed <- if (length(failed) > 1L) {
      paste(paste(failed[-length(failed)], collapse = ", "), "and", failed[length(failed)])
    } else {
      failed
    }
    sprintf("%s disagree with the exact theory: %s beyond 4 standard errors.", subject, listed)
  }
  structure(
    list(table = table, agrees = agrees, verdict = verdict, expected = expected,
      stats = stats, settings = settings, given = given, ultrametric = TRUE),
    class = "tindrel_validation"
  )
}

# z-scores of differences with standard errors; a zero standard error
# (a statistic without variation) allows the rounding of the six decimals
# of branch lengths, `scale` millionths at most.
z_score <- function(difference, se, scale) {
  ifelse(se > 0, difference / se, ifelse(abs(difference) <= 1e-6 * scale, 0, Inf))
}

tmrca_distribution_test <- function(tmrca, settings, expected) {
  if (settings$model == "coalescent") {
    cdf <- function(q) tmrca_distribution(q, settings)$cdf
    ks <- suppressWarnings(stats::ks.test(tmrca, cdf))
    return(list(test = "Kolmogorov-Smirnov", statistic = unname(ks$statistic),
      p_value = ks$p.value))
  }
  bins <- wright_fisher_bins(length(tmrca), settings, expected)
  if (length(bins$probability) < 2L) {
    return(list(test = "chi-squared", statistic = NA_real_, p_value = NA_real_))
  }
  observed <- tabulate(findInterval(tmrca, bins$edges, left.open = TRUE) + 1L,
    length(bins$probability))
  counts <- length(tmrca) * bins$probability
  chi2 <- sum((observed - counts)^2 / counts)
  list(
    test = sprintf("chi-squared (%d bins)", length(counts)), statistic = chi2,
    p_value = stats::pchisq(chi2, length(counts) - 1L, lower.tail = FALSE)
  )
}

# Bins (-Inf, e1], (e1, e2], ..., (ek, Inf) of the Wright-Fisher TMRCA with
# exact probabilities near 1/20 each, chosen from the theory alone, merged
# until every bin expects at least 5 of `nsim` genealogies.
wright_fisher_bins <- function(nsim, settings, expected) {
  nbins <- max(1L, min(20L, nsim %/% 5L))
  # By Chebyshev's inequality, mean + 12 sd lies above the 1 - 1/144 quantile.
  top <- max(1, ceiling(expected$mean[1] + 12 * expected$sd[1]))
  grid <- unique(round(seq(0, top, length.out = 401)))
  cdf <- tmrca_distribution(grid, settings)$cdf
  edges <- unique(vapply(seq_len(nbins - 1L), function(k) grid[which(cdf >= k / nbins)[1]],
    numeric(1)))
  edges <- edges[!is.na(edges)]
  at_edges <- cdf[match(edges, grid)]
  probability <- diff(c(0, at_edges, 1))
  while (length(probability) > 1L && min(nsim * probability) < 5) {
    small <- which.min(probability)
    neighbour <- if (small == 1L) {
      2L
    } else if (small == length(probability)) {
      small - 1L
    } else {
      small + if (probability[small + 1L] < probability[small - 1L]) 1L else -1L
    }
    low <- min(small, neighbour)
    probability[low] <- probability[small] + probability[neighbour]
    probability <- probability[-(low + 1L)]
    edges <- edges[-low]
  }
  list(edges = edges, probability = probability)
}

#' @export
print.tindrel_validation <- function(x, ...) {
  cat(if (isTRUE(x$given)) "Checking the given genealogies against theory: " else
    "Checking tindrel against theory: ", describe_settings(x$settings, nrow(x$stats)),
    ".\n\n", sep = "")
  table <- x$table
  number <- function(v, digits) {
    ifelse(is.na(v), "", vapply(v, function(e) format(e, digits = digits), character(1)))
  }
  shown <- data.frame(
    check = table$check,
    expected = number(table$expected, 6),
    simulated = number(table$simulated, 6),
    std_error = number(table$std_error, 3),
    statistic = number(table$statistic, 3),
    p_value = ifelse(is.na(table$p_value), "", format.pval(table$p_value, digits = 2))
  )
  print(shown, right = TRUE, row.names = FALSE)
  note <- sprintf(paste("Statistics: z-scores, and %s for the distribution. The variances'",
    "z-scores are approximate and for information only."),
    if (x$settings$model == "coalescent") "the Kolmogorov-Smirnov D" else table$test[5])
  if (!is.null(x$spectrum)) {
    note <- paste(note, "The site frequency spectrum's row gives the total number of sites",
      "(expected: the sum of the exact spectrum; simulated: the mean number of segregating sites,",
      "with its standard error) and, as its statistic, the largest absolute z-score of the",
      sprintf("spectrum's %d bins, its p-value with Bonferroni's correction.",
        length(x$spectrum$expected)))
  }
  cat(paste(strwrap(note), collapse = "\n"), "\n", sep = "")
  cat("\n", paste(strwrap(x$verdict), collapse = "\n"), "\n", sep = "")
  invisible(x)
}
