#' Statistics of many replicates, straight from the simulator
#'
#' Simulates `nsim` genealogies and, with a mutation rate, a sample of
#' sequences on each, and returns their statistics without making any tree
#' or sample object: the fastest way to a null distribution or to the
#' reference table of an approximate Bayesian computation, one row per
#' replicate (the shape `abc::abc()` takes as its table of statistics).
#'
#' Each replicate draws its genealogy and then its mutations, as
#' `simulate_genealogy()` followed by `simulate_mutations()` on that one
#' tree would for the same seed: the genealogy columns equal
#' [genealogy_stats()]'s and the sample columns [sample_stats()]'s of those
#' objects (integers exactly, the others to the last bits of their
#' summation).
#'
#' @section Along a recombining sequence:
#' With `recombination_rate` and `sequence_length` (checked as
#' [simulate_genealogy()] checks them, with its `approximation`), each
#' replicate is a tree sequence, built by the builder of its model and
#' approximation, with its mutations dropped on it as
#' [simulate_mutations()] drops them on a tree sequence, right after it:
#' `rate` is then per generation and per site, so ms's and scrm's theta is
#' `2 S rate L` (`S` the present size, `L` the sequence length). The
#' columns equal those of [genealogy_stats()] and [sample_stats()] of
#' `simulate_mutations(simulate_genealogy(...), rate)` replicate by
#' replicate for the same seed: `trees`, `distinct_trees`, `mean_tmrca`,
#' `mean_total_length`, `max_tmrca`, then the sample's, `haplotypes`,
#' `haplotype_diversity` and `zns` included, and the spectrum with `sfs`.
#'
#' @section In a demography:
#' With a `demography` (and `n` the counts by deme, as for
#' [simulate_genealogy()]), each replicate is built by the structured
#' builder of its model and its mutations dropped on it right after it;
#' the columns are the ones above, then those of [deme_stats()] for the
#' demes sampled, in the demography's order: `pi_<A>` for each deme,
#' `dxy_<A>_<B>` and `fst_<A>_<B>` for each pair, `segregating_sites_<A>`
#' for each deme. They equal, replicate by replicate for the same seed,
#' those of `deme_stats(simulate_mutations(simulate_genealogy(...), rate))`.
#' A demography of one deme (simulated as its history) has that deme's
#' `pi_<A>` and `segregating_sites_<A>`, the sample's.
#'
#' @inheritParams simulate_genealogy
#' @param demography A [demography()] of demes, in place of the sizes and
#'   of `history` (which must then be left out); `n` is then the number of
#'   lineages sampled in each deme, a vector named by the demes, and the
#'   table gains the columns of [deme_stats()]. One locus only: with a
#'   recombining sequence, simulate the tree sequences with
#'   [simulate_genealogy()].
#' @param rate The mutation rate per generation for the whole locus (per
#'   site along a recombining sequence); with 0
#'   (the default) only the genealogies' columns are filled, and the
#'   sample's are 0 (Tajima's D `NA`).
#' @param sfs `TRUE` to add the site frequency spectrum, columns `sfs_1`
#'   to `sfs_(n-1)`.
#' @param parallel `TRUE` to run the replicates in chunks through the
#'   future framework, each chunk with its own random stream, so the
#'   result is the same on every [future::plan()] (but differs from
#'   `parallel = FALSE`): see [simulate_genealogy()]'s section on parallel
#'   runs.
#' @return A data frame with the columns of [genealogy_stats()] (`tmrca`,
#'   `total_length`, `internal_nodes`, `max_children`) and of
#'   [sample_stats()] (its first seven), one row per replicate; along a
#'   sequence, the columns told in its section; in a demography, those of
#'   [deme_stats()] after them (see its section).
#' @export
#' @examples
#' set.seed(1)
#' # theta = 2 * 1000 * 0.005 = 10
#' stats <- simulate_stats(20, 1000, rate = 0.005, nsim = 1000)
#' head(stats)
#'
#' # A rejection step of approximate Bayesian computation, in plain R:
#' # which sizes give a Tajima's D and a pi near the observed ones?
#' observed <- c(tajima_d = -1.2, pi = 6)
#' sizes <- round(runif(300, 200, 5000))
#' table <- do.call(rbind, lapply(sizes, function(size) {
#'   simulate_stats(20, size, rate = 0.005, nsim = 1)[, c("tajima_d", "pi")]
#' }))
#' distance <- sqrt(((table$tajima_d - observed[1]) / sd(table$tajima_d, na.rm = TRUE))^2 +
#'   ((table$pi - observed[2]) / sd(table$pi))^2)
#' accepted <- sizes[!is.na(distance) & distance <= quantile(distance, 0.1, na.rm = TRUE)]
#' summary(accepted)
simulate_stats <- function(n, size_before, size_after = size_before, change_time = 0, rate = 0,
                           model = c("coalescent", "wright_fisher"), nsim = 1, parallel = FALSE,
                           sfs = FALSE, history = NULL, recombination_rate = NULL,
                           sequence_length = NULL, approximation = c("exact", "smc_prime"),
                           demography = NULL) {
  call <- sys.call()
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography, call = call)
  settings <- check_sequence(settings, recombination_rate, sequence_length, approximation,
    !missing(approximation), call = call)
  along <- !is.null(settings$sequence)
  structured <- !is.null(scenario_demography(settings))
  if (along && structured) {
    abort(paste("simulate_stats() takes a demography of several demes or a recombining",
      "sequence, not both: simulate the tree sequences with simulate_genealogy(), then",
      "simulate_mutations() and deme_stats()."), "argument", call = call)
  }
  # The demes of the deme columns: those sampled, in the demography's order;
  # one deme simulated as its history has its columns from the sample's.
  demes <- if (structured) {
    stats_demes(settings)
  } else if (!is.null(demography)) {
    demography$demes[1]
  }
  rate <- check_rate(rate, call)
  # Along a sequence the rate is per site: the mutations of one site's tree
  # times the sites. (In a demography each replicate's expected number is
  # checked before its count is drawn.)
  if (!structured) {
    check_expected_sites(settings, if (along) rate * settings$sequence$length else rate, call)
  }
  nsim <- check_whole(nsim, "nsim", 1, call = call)
  parallel <- check_flag(parallel, "parallel", call = call)
  sfs <- check_flag(sfs, "sfs", call = call)
  if (settings$model == "wright_fisher" && !along) check_first_generations(settings, nsim, call = call)
  n <- scenario_sample_size(settings)
  native_demes <- if (structured) demes
  # The native vectors of the demography, for every batch of this call.
  if (structured) settings$compiled_demography <- compile_demography(settings$demography)
  check_result_fits(n, nsim, "stats", stats_column_count(n, sfs, along, demes), call = call)
  filling <- stats_table(n, sfs, nsim, along, native_demes)
  # Batches in this session fill the table in place: nothing is made twice.
  fill <- function(count, done) stats_batch(settings, count, rate, sfs, done, nsim, into = filling)
  run_replicates(nsim, stats_runner(settings, nsim, rate, sfs), function(piece, done) {
    rows <- done + seq_along(piece[[1]])
    for (j in seq_along(piece)) filling$table[[j]][rows] <- piece[[j]]
  }, parallel, run_here = fill, combine = combine_stats)
  table <- filling$table
  if (!is.null(demes) && !structured) {
    # One deme: its pi and segregating sites are the sample's.
    table[[paste0("pi_", demes)]] <- table$pi
    table[[paste0("segregating_sites_", demes)]] <- table$segregating_sites
  }
  structure(table, class = "data.frame", row.names = c(NA_integer_, -nsim))
}

# The statistics of every replicate, before the spectrum's columns; along
# a sequence (`along`), the number of local trees and the sample's,
# linkage included, in the order of the native batch's columns
# (r_sequence_stats.cpp).
stats_base_columns <- c("tmrca", "total_length", "internal_nodes", "max_children",
  "segregating_sites", "pi", "theta_watterson", "tajima_d", "theta_h", "fay_wu_h", "singletons")
sequence_stats_columns <- c("trees", "distinct_trees", "mean_tmrca", "mean_total_length",
  "max_tmrca", "segregating_sites", "pi", "theta_watterson", "tajima_d",
  "theta_h", "fay_wu_h", "singletons", "haplotypes", "haplotype_diversity", "zns")

# The columns of deme_stats() for `demes`, in its order: pi of each deme,
# d_xy and F_ST of each pair, segregating sites of each deme.
deme_stats_columns <- function(demes) {
  pairs <- if (length(demes) > 1L) utils::combn(length(demes), 2L) else matrix(integer(0), 2L, 0L)
  pair_names <- paste(demes[pairs[1, ]], demes[pairs[2, ]], sep = "_")
  c(paste0("pi_", demes), paste0("dxy_", pair_names), paste0("fst_", pair_names),
    paste0("segregating_sites_", demes))
}

# How many columns stats_columns() makes, without making them (with the
# columns of `demes`).
stats_column_count <- function(n, sfs, along = FALSE, demes = NULL) {
  d <- length(demes)
  length(if (along) sequence_stats_columns else stats_base_columns) + (if (sfs) n - 1 else 0) +
    2 * d + d * (d - 1)
}

# The columns of a table of statistics of `rows` replicates, empty; with
# `demes`, those of deme_stats() after them.
stats_columns <- function(n, sfs, rows, along = FALSE, demes = NULL) {
  integers <- c("internal_nodes", "max_children", "segregating_sites", "singletons", "trees",
    "distinct_trees", "haplotypes")
  columns <- c(if (along) sequence_stats_columns else stats_base_columns,
    if (sfs) paste0("sfs_", seq_len(n - 1L)), if (!is.null(demes)) deme_stats_columns(demes))
  integer_column <- columns %in% integers | startsWith(columns, "sfs_") |
    startsWith(columns, "segregating_sites_")
  # (No closure here: one would keep this frame, and with it a second
  # reference to the table, which the batches would take for a table held
  # elsewhere.)
  table <- vector("list", length(columns))
  for (j in seq_along(columns)) table[[j]] <- if (integer_column[j]) integer(rows) else double(rows)
  names(table) <- columns
  table
}

# A table of statistics for the native batches to fill in place: the
# columns of stats_columns(), bound to `table` in an environment of their
# own, where that binding alone holds them (the batches refuse a table
# held anywhere else, which would change under its other holder).
stats_table <- function(n, sfs, rows, along = FALSE, demes = NULL) {
  filling <- new.env(parent = emptyenv())
  filling$table <- stats_columns(n, sfs, rows, along, demes)
  filling
}

# The demes of the deme columns of a scenario in a demography: those
# sampled, in the demography's order (as the native batch orders them).
stats_demes <- function(settings) {
  intersect(settings$demography$demes, names(settings$n)[settings$n > 0])
}

# One table of the tables of consecutive batches. (It goes to the workers,
# so it is a function of the namespace, which sends no data along.)
combine_stats <- function(pieces) {
  columns <- lapply(seq_along(pieces[[1]]), function(j) unlist(lapply(pieces, `[[`, j)))
  names(columns) <- names(pieces[[1]])
  columns
}

# What a batch of statistics needs, and no more: it goes to the workers.
stats_runner <- function(settings, nsim, rate, sfs) {
  force(settings)
  force(nsim)
  force(rate)
  force(sfs)
  function(count, done) stats_batch(settings, count, rate, sfs, done, nsim)$table
}

# `count` replicates' statistics in one native call, written in place into
# rows `done + 1` on of the table `into` (see stats_table()), or into a
# table of their own; returns the environment that holds the table. (The
# result of the native call holds the environment, not the table, which
# would then be held twice.)
stats_batch <- function(settings, count, rate, sfs, done = 0L, nsim = count, into = NULL) {
  offset <- done
  sequence <- settings$sequence
  demography <- scenario_demography(settings)
  if (is.null(into)) {
    into <- stats_table(scenario_sample_size(settings), sfs, count, !is.null(sequence),
      if (!is.null(demography)) stats_demes(settings))
    offset <- 0L
  }
  result <- if (!is.null(demography)) {
    # (Compiled once a call, by simulate_stats(), where it can be.)
    compiled <- settings$compiled_demography
    if (is.null(compiled)) compiled <- compile_demography(demography)
    with_library_conditions(
      .Call("SimulateStructuredStatsBatch", model_registry[[settings$model]]$code,
        scenario_sample_size(settings), match(scenario_tip_demes(settings), demography$demes) - 1L,
        compiled, as.double(count), rate, sfs, into, as.double(offset), PACKAGE = "tindrel")
    )
  } else if (is.null(sequence)) {
    with_library_conditions(
      .Call("SimulateStatsBatch", model_registry[[settings$model]]$code, settings$n,
        scenario_native(settings), as.double(count), rate, sfs, into, as.double(offset),
        PACKAGE = "tindrel")
    )
  } else {
    # Along a sequence one change of size goes as its epochs, drawn as the
    # entry point draws it (see scenario_native_epochs()).
    with_library_conditions(
      .Call("SimulateSequenceStatsBatch", model_registry[[settings$model]]$code, settings$n,
        scenario_native_epochs(settings), as.double(count),
        as.double(sequence$length), as.double(sequence$map$positions),
        as.double(sequence$map$rates), if (sequence$approximation == "smc_prime") 1 else 0, rate,
        sfs, into, as.double(offset), PACKAGE = "tindrel")
    )
  }
  batch_replicates(result, settings, done, nsim)
}
