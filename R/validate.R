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
#' @section Tree sequences:
#' With a `recombination_rate` and a `sequence_length` (and an
#' `approximation`, as [simulate_genealogy()] takes them) the genealogies
#' are tree sequences along the sequence, simulated, or given in
#' `genealogies` (a list of them as [simulate_genealogy()] returns it, whose
#' scenario, sequence included, is the one they carry when every argument
#' of the scenario is left out; `recombination_rate` and `sequence_length`
#' given with them replace their sequence). Each local tree has the law of
#' one locus: the local trees of the first site and of the last are tested
#' as above (the rows `"leftmost tree: ..."` and `"rightmost tree: ..."`).
#' The number of local trees is tested against its exact mean (the
#' `"local_trees"` row of [expected_genealogy()]) with the replicates'
#' standard deviation, where two recombinations at one breakpoint are rare
#' enough (at most half a standard error of the mean, by the bound
#' `sum_j r_j^2 E[T^2] / 2`, `T` the total length) and the mean is known;
#' otherwise it is shown for information. For the coalescent with epochs of
#' one size, the correlation of the TMRCAs of lineages `0` and `1` at the
#' first site and the last is tested against [tmrca_correlation()] at
#' distance `L - 1` (the two-locus theory of the map's whole mass), with a
#' jackknife standard error: the check of the recombination process itself,
#' which no local tree alone sees. Under SMC' it is shown for information.
#' With a `rate` (per site), the spectrum of the sequence is `L` times that
#' of one site.
#'
#' @section Population structure:
#' With a `demography` (and `n` as counts by deme), the genealogies are
#' checked against the exact theory of the structured coalescent (epochs
#' of one size; see [expected_genealogy()]), or, for Wright-Fisher, that of
#' a pair of lineages; the plot's `"history"` panel draws the demography.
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
#' @param recombination_rate,sequence_length,approximation The recombining
#'   sequence, as [simulate_genealogy()] takes it, for tree sequences (see
#'   "Tree sequences"); `NULL` for one locus.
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
                                 plot = FALSE, genealogies = NULL, history = NULL, rate = NULL,
                                 recombination_rate = NULL, sequence_length = NULL,
                                 approximation = c("exact", "smc_prime"), demography = NULL) {
  call <- sys.call()
  plot <- check_flag(plot, "plot")
  if (!is.null(rate)) rate <- check_rate(rate, call)
  given <- given_sizes(!missing(size_before), !missing(size_after), !missing(change_time))
  if (is.null(genealogies)) {
    settings <- check_scenario(model, n, size_before, size_after, change_time, history, given,
      demography)
    settings <- check_sequence(settings, recombination_rate, sequence_length, approximation,
      !missing(approximation), call = call)
    refuse_structured_sequence(settings, call)
    nsim <- check_whole(nsim, "nsim", 100)
    check_theory_scenario(settings, distribution = TRUE)
    if (!is.null(rate)) check_spectrum_known(settings, call)
    if (!is.null(scenario_sequence(settings))) {
      trees <- do.call(simulate_genealogy, c(scenario_arguments(settings),
        sequence_arguments(settings), list(nsim = nsim)))
      result <- compare_sequences_with_theory(sequence_end_stats(trees, settings, call), settings)
      if (!is.null(rate)) result <- compare_spectrum(result, simulate_mutations(trees, rate), rate)
      if (plot) plot(result)
      return(result)
    }
    format <- if (is.null(rate)) "newick" else "phylo"
    trees <- do.call(simulate_genealogy,
      c(scenario_arguments(settings), list(nsim = nsim, format = format)))
    result <- compare_with_theory(genealogy_stats(trees), settings)
  } else {
    unset <- c(n = missing(n), size_before = missing(size_before),
      size_after = missing(size_after), change_time = missing(change_time),
      model = missing(model))
    settings <- given_scenario(genealogies, unset, model, n, size_before, size_after,
      change_time, history, given, call, demography)
    if (is_tree_sequence_list(genealogies)) {
      settings <- given_sequence(settings, genealogies, recombination_rate, sequence_length,
        approximation, !missing(approximation), call)
      refuse_structured_sequence(settings, call)
      check_theory_scenario(settings, distribution = TRUE)
      if (!is.null(rate)) check_spectrum_known(settings, call)
      stats <- sequence_end_stats(genealogies, settings, call, nsim, !missing(nsim))
      result <- compare_sequences_with_theory(stats, settings, given = TRUE)
      result <- note_uneven_tips(result, attr(stats, "uneven"), attr(stats, "spread"))
      attr(result$stats, "uneven") <- NULL
      attr(result$stats, "spread") <- NULL
      if (!is.null(rate)) {
        result <- compare_spectrum(result, simulate_mutations(genealogies, rate), rate)
      }
      if (plot) plot(result)
      return(result)
    }
    settings <- check_sequence(settings, recombination_rate, sequence_length, approximation,
      !missing(approximation), call = call)
    if (!is.null(scenario_sequence(settings))) {
      abort(paste("`recombination_rate` and `sequence_length` are for tree sequences:",
        "`genealogies` are single trees, tested against the theory of one locus."), "argument",
        call = call)
    }
    check_theory_scenario(settings, distribution = TRUE)
    stats <- tree_table(as_tree_list(genealogies, "genealogies", call), "genealogies", call)
    check_given_genealogies(stats, scenario_sample_size(settings), nsim, !missing(nsim), call)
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

# The theory of tree sequences is that of one population: tree sequences
# of several demes are refused, with what checks them instead.
refuse_structured_sequence <- function(settings, call) {
  if (is.null(scenario_sequence(settings)) || is.null(scenario_demography(settings))) return()
  abort(paste("validate_genealogies() checks tree sequences of one population: for a",
    "demography of several demes, check the local trees at a site, `local_trees(x, at = 0)`,",
    "against `genealogies` of one locus."), "argument", call = call)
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
  # Along a sequence of L sites the rate is per site: every site has the
  # one locus's spectrum, L of them the spectrum at L times the rate.
  sequence <- scenario_sequence(result$settings)
  expected <- unfolded_spectrum(result$settings,
    if (is.null(sequence)) rate else rate * sequence$length)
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

# The scenario that given `genealogies` are tested against: a `history` or
# a `demography` given with `n`; one change of size given by the arguments, of which `n`
# and `size_before` must be; or, when every argument of the scenario is
# `unset` (a logical vector named by them), the one simulate_genealogy()
# left on them, checked afresh.
given_scenario <- function(genealogies, unset, model, n, size_before, size_after, change_time,
                           history, given, call, demography = NULL) {
  if (!is.null(demography)) {
    if (unset[["n"]]) {
      abort("`n` must be given with `genealogies` and a `demography`.", "argument", call = call)
    }
    return(check_scenario(model, n, size_before, size_after, change_time, history, given,
      demography, call = call))
  }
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

# ---------------------------------------------------------------------------
# Tree sequences: the local trees at the two ends of the sequence, each
# with the law of one locus; the number of local trees; and the
# correlation of a pair's TMRCAs at the two ends, which only the
# recombination process between them sets.

# Whether `x` is tree sequences: tindrel's list of them, one, or a plain
# list of them.
is_tree_sequence_list <- function(x) {
  if (inherits(x, c("tindrel_tree_sequences", "tindrel_tree_sequence"))) return(TRUE)
  is.list(x) && !is.object(x) && length(x) > 0L &&
    all(vapply(x, inherits, logical(1), "tindrel_tree_sequence"))
}

# The arguments of simulate_genealogy() that give the scenario's sequence.
sequence_arguments <- function(settings) {
  sequence <- scenario_sequence(settings)
  list(recombination_rate = sequence$map, approximation = sequence$approximation)
}

# The scenario, with its sequence, that given tree sequences are tested
# against: the sequence of `recombination_rate` and `sequence_length` where
# they are given, otherwise the one the scenario carries (theirs, when
# every argument of the scenario was left out), its approximation
# replaced where one is given.
given_sequence <- function(settings, genealogies, recombination_rate, sequence_length,
                           approximation, approximation_given, call) {
  sequence <- scenario_sequence(settings)
  if (!is.null(recombination_rate) || !is.null(sequence_length)) {
    # What is left out is the scenario's own: its length for a rate, its
    # approximation.
    if (!is.null(sequence)) {
      if (is.null(sequence_length) && !inherits(recombination_rate, "tindrel_rate_map")) {
        sequence_length <- sequence$length
      }
      if (!approximation_given) approximation <- sequence$approximation
    }
    return(check_sequence(settings, recombination_rate, sequence_length, approximation,
      approximation_given, call = call))
  }
  if (is.null(sequence)) {
    abort(paste("`genealogies` are tree sequences: give the `recombination_rate` and",
      "`sequence_length` they should follow, or leave out every argument of the scenario for",
      "tree sequences that carry their simulation's."), "argument", call = call)
  }
  if (!approximation_given) return(settings)
  check_sequence(settings, sequence$map, NULL, approximation, TRUE, call = call)
}

# One row per tree sequence of `x` (simulated or given, against
# `settings`): its number of local trees (and of distinct ones), the TMRCA
# and total length of its leftmost and rightmost local trees (those of
# the first site and the last), and the TMRCA of lineages 0 and 1 in each.
# The attributes "uneven" and "spread" say which have local trees whose
# tips are at different depths, and how far apart, as a fraction of the
# TMRCA (see note_uneven_tips()).
sequence_end_stats <- function(x, settings, call, nsim = NULL, nsim_given = FALSE) {
  items <- if (inherits(x, "tindrel_tree_sequence")) list(x) else lapply(seq_along(x), function(i) x[[i]])
  count <- length(items)
  check_given_genealogies(data.frame(tips = rep(settings$n, count)), settings$n, nsim, nsim_given,
    call)
  length <- scenario_sequence(settings)$length
  ends <- c(0, length - 1)
  trees <- vector("list", 2L * count)
  tips <- integer(count)
  for (i in seq_len(count)) {
    arg <- sprintf("genealogies[[%d]]", i)
    checked <- check_tree_sequence(items[[i]], arg, call = call)
    if (checked$length != length) {
      abort(sprintf("`%s` is a sequence of %s sites; the scenario's has %s.", arg,
        format_count(checked$length), format_count(length)), "argument", call = call)
    }
    result <- with_library_conditions(
      .Call("LocalTrees", checked$native, checked$n, ends, PACKAGE = "tindrel")
    )
    trees[2L * i - 1:0] <- native_tree_sequence_result(result, arg, call = call)
    tips[i] <- checked$n
  }
  check_given_genealogies(data.frame(tips = tips), settings$n, NULL, FALSE, call)
  table <- tree_table(trees, "local trees", call)
  left <- seq.int(1L, by = 2L, length.out = count)
  right <- left + 1L
  even <- one_depth(table$tip_spread, table$tmrca, table$tips)
  spread <- table$tip_spread / table$tmrca
  counts <- tree_sequence_stats(structure(items, class = "tindrel_tree_sequences"), call = call)
  pairs <- vapply(trees, pair_tmrca, numeric(1))
  structure(data.frame(trees = counts$trees, distinct_trees = counts$distinct_trees,
    left_tmrca = table$tmrca[left], left_total_length = table$total_length[left],
    right_tmrca = table$tmrca[right], right_total_length = table$total_length[right],
    left_pair_tmrca = pairs[left], right_pair_tmrca = pairs[right]),
    uneven = !(even[left] & even[right]), spread = pmax(spread[left], spread[right]))
}

# The time at which lineages 0 and 1 (the tips labelled "0" and "1") meet
# in a tree: the distance from tip "0" up to their common ancestor.
pair_tmrca <- function(phy) {
  tips <- match(c("0", "1"), phy$tip.label)
  up <- integer(length(phy$tip.label) + phy$Nnode)
  above <- numeric(length(up))
  up[phy$edge[, 2]] <- phy$edge[, 1]
  above[phy$edge[, 2]] <- phy$edge.length
  path <- tips[1]
  times <- 0
  while (up[path[length(path)]] != 0L) {
    v <- path[length(path)]
    times <- c(times, times[length(times)] + above[v])
    path <- c(path, up[v])
  }
  v <- tips[2]
  while (!v %in% path) v <- up[v]
  times[match(v, path)]
}

# The checks of validate_genealogies() on the statistics `stats` of tree
# sequences (from sequence_end_stats()) that should follow `settings`:
# those of one locus on the leftmost local trees and on the rightmost; the
# mean number of local trees against its exact mean, with the replicates'
# standard deviation; and, for the coalescent with epochs of one size, the
# correlation of a pair's TMRCAs at the two ends against the two-locus
# theory, with a jackknife standard error (judged for the exact
# coalescent, which the theory is; for SMC' it is shown only).
compare_sequences_with_theory <- function(stats, settings, given = FALSE) {
  sides <- c(leftmost = "left", rightmost = "right")
  ends <- lapply(sides, function(side) {
    compare_with_theory(data.frame(tmrca = stats[[paste0(side, "_tmrca")]],
      total_length = stats[[paste0(side, "_total_length")]]), settings, given)
  })
  table <- do.call(rbind, lapply(names(sides), function(side) {
    rows <- ends[[side]]$table
    rows$check <- paste0(side, " tree: ", rows$check)
    rows
  }))
  sequence <- scenario_sequence(settings)
  expected <- rbind(ends[[1]]$expected,
    local_tree_expectation(settings, ends[[1]]$expected, breakpoint_mass(sequence$map)))
  nsim <- nrow(stats)
  mean_trees <- expected$mean[3]
  se <- stats::sd(stats$trees) / sqrt(nsim)
  z <- if (is.na(mean_trees)) NA_real_ else z_score(mean(stats$trees) - mean_trees, se, 1)
  # The mean counts recombinations on the local tree to the left of each
  # breakpoint; two at one breakpoint start one tree, which takes up to
  # sum_j r_j^2 E[T^2] / 2 from it (T the total length: the probability
  # of at least one is E[1 - exp(-r_j T)] >= r_j E[T] - r_j^2 E[T^2] / 2).
  # Where that is more than half a standard error, the count is shown
  # only.
  squared <- sequence$map
  squared$rates <- squared$rates^2
  bias <- breakpoint_mass(squared) * (expected$variance[2] + expected$mean[2]^2) / 2
  count_judged <- !is.na(mean_trees) && bias <= 0.5 * max(se, 1 / sqrt(nsim))
  table <- rbind(table, data.frame(check = "number of local trees", expected = mean_trees,
    simulated = mean(stats$trees), std_error = se,
    test = if (count_judged || is.na(mean_trees)) "z" else "z (for information)", statistic = z,
    p_value = 2 * stats::pnorm(-abs(z))))
  judged <- c(1L, 2L, 5L, 6L, 7L, 10L, if (count_judged) 11L)
  correlation <- correlation_row(stats, settings)
  if (!is.null(correlation)) {
    table <- rbind(table, correlation)
    if (sequence$approximation == "exact") judged <- c(judged, 12L)
  }
  row.names(table) <- NULL
  failed <- failed_checks(table[judged, ])
  agrees <- length(failed) == 0L
  subject <- validation_subject(given)
  verdict <- if (agrees) {
    tested <- c(paste("both means and the TMRCA distribution of the local trees at the two ends",
      "of the sequence"), if (count_judged) "the mean number of local trees",
      if (12L %in% judged) "the correlation of a pair's TMRCAs at its first and last sites")
    notes <- c(
      if (anyNA(table$p_value[c(5L, 10L)])) paste("The distribution was not tested at an end",
        "where the TMRCA has too few likely values for two bins that each expect 5 genealogies."),
      if (is.na(mean_trees)) paste("The number of local trees was not tested: its mean is",
        "known for the Wright-Fisher model of a constant size only."),
      if (!count_judged && !is.na(mean_trees)) paste("The number of local trees was not",
        "tested: the rate per breakpoint is so high that two recombinations at one breakpoint,",
        "which start one tree, take a mean of up to", format(bias, digits = 3), "trees from",
        "the exact count of recombinations."),
      if (!is.null(correlation) && sequence$approximation != "exact") paste("The correlation",
        "is shown for information: its exact value is the full coalescent's, which SMC'",
        "approximates.")
    )
    paste(c(paste(subject, "agree with the exact theory:", word_list(tested),
      "are within 4 standard errors."), notes), collapse = " ")
  } else {
    disagreement(subject, failed)
  }
  structure(
    list(table = table, agrees = agrees, verdict = verdict, expected = expected,
      stats = stats, settings = settings, given = given, ultrametric = TRUE),
    class = "tindrel_validation"
  )
}

# The row of the correlation of the TMRCAs of lineages 0 and 1 at the first
# and the last site, against the two-locus chain at the crossover rate
# between them (the map's mass over breakpoints 1 to L - 1), with its
# jackknife standard error; NULL where the theory does not apply (the
# Wright-Fisher model, an epoch that grows) or says nothing (one site).
correlation_row <- function(stats, settings) {
  sequence <- scenario_sequence(settings)
  if (settings$model != "coalescent" || scenario_grows(settings) || sequence$length == 1) {
    return(NULL)
  }
  exact <- two_locus_moments(scenario_history(settings), breakpoint_mass(sequence$map))$correlation
  x <- stats$left_pair_tmrca
  y <- stats$right_pair_tmrca
  r <- suppressWarnings(stats::cor(x, y))
  se <- jackknife_correlation_se(x, y)
  z <- if (is.na(r) || is.na(se)) NA_real_ else z_score(r - exact, se, 1)
  data.frame(check = "correlation of a pair's TMRCAs at the ends", expected = exact,
    simulated = r, std_error = se, test = "z (jackknife)", statistic = z,
    p_value = 2 * stats::pnorm(-abs(z)))
}

# The jackknife standard error of the correlation of `x` and `y`: the
# correlations with each pair left out, from the sums less its terms (of
# the centred values, which keeps their digits).
jackknife_correlation_se <- function(x, y) {
  m <- length(x)
  x <- x - mean(x)
  y <- y - mean(y)
  k <- m - 1
  sx <- sum(x) - x
  sy <- sum(y) - y
  cxy <- sum(x * y) - x * y - sx * sy / k
  cxx <- sum(x^2) - x^2 - sx^2 / k
  cyy <- sum(y^2) - y^2 - sy^2 / k
  if (any(cxx <= 0 | cyy <= 0)) return(NA_real_)
  r <- cxy / sqrt(cxx * cyy)
  sqrt((m - 1) / m * sum((r - mean(r))^2))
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
    z_score(means - expected$mean, mean_se, scenario_sample_size(settings)),
    z_score(variances - expected$variance, variance_se,
      scenario_sample_size(settings) * expected$sd)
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
  failed <- failed_checks(judged)
  agrees <- length(failed) == 0L
  subject <- validation_subject(given)
  verdict <- if (agrees && is.na(distribution$p_value)) {
    paste(subject, "agree with the exact theory: both means are within 4 standard errors.",
      "The distribution was not tested: the TMRCA has too few likely values for two bins",
      "that each expect 5 genealogies.")
  } else if (agrees) {
    paste(subject, "agree with the exact theory: both means and the distribution are within",
      "4 standard errors.")
  } else {
    disagreement(subject, failed)
  }
  structure(
    list(table = table, agrees = agrees, verdict = verdict, expected = expected,
      stats = stats, settings = settings, given = given, ultrametric = TRUE),
    class = "tindrel_validation"
  )
}

# The checks of the rows `judged` whose p-values fail.
failed_checks <- function(judged) {
  judged$check[!is.na(judged$p_value) & judged$p_value < validation_threshold]
}

validation_subject <- function(given) if (given) "The genealogies" else "The simulations"

# The verdict of checks that `failed`.
disagreement <- function(subject, failed) {
  sprintf("%s disagree with the exact theory: %s beyond 4 standard errors.", subject,
    word_list(failed))
}

# "a", "a and b", "a, b and c".
word_list <- function(words) {
  if (length(words) < 2L) return(words)
  paste(paste(words[-length(words)], collapse = ", "), "and", words[length(words)])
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
  if (!is.null(scenario_sequence(x$settings))) {
    note <- paste(note, "The local trees of the first site and the last are each tested as one",
      "locus; the number of local trees' z-score has the replicates' standard deviation, and",
      "the correlation's a jackknife standard error.")
  }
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
