#' Statistics of samples from several demes
#'
#' `deme_stats()` summarises samples whose sequences come from several
#' demes (a sample of a [simulate_genealogy()] genealogy in a
#' [demography()], or any sample given its `demes`), one row per sample;
#' `joint_sfs()` is the joint site frequency spectrum of two of its demes.
#' Both work on all samples at once: for each site the derived counts in
#' each deme, then sums over the sites of every sample, without a loop
#' over samples in R.
#'
#' With `n_A` sequences from deme `A` and `c_A` of them carrying the
#' derived state at a site, summed over the sites of a sample:
#' * `pi_A`, the mean number of differences between two sequences of `A`,
#'   is the sum of `2 c_A (n_A - c_A) / (n_A (n_A - 1))` (`NA` for fewer than
#'   two sequences of `A`);
#' * `dxy_A_B`, the mean number of differences between a sequence of `A`
#'   and one of `B`, is the sum of `(c_A (n_B - c_B) + c_B (n_A - c_A)) /
#'   (n_A n_B)`;
#' * `fst_A_B` is Hudson's `F_ST`, `1 - mean(pi_A, pi_B) / dxy_A_B` (`NA`
#'   where `dxy_A_B` is 0 or either `pi` is `NA`);
#' * `segregating_sites_A` counts the sites where some but not all
#'   sequences of `A` carry the derived state.
#'
#' A deme that one sample has no sequence of gets `NA` in that sample's
#' columns. The demes come in the order of the scenario's demography for
#' samples that [simulate_mutations()] made of [simulate_genealogy()]'s
#' genealogies, and in their order of first appearance otherwise; columns
#' come for every deme, then every pair (`A` before `B` as they come).
#' As in [sample_stats()], the statistics are of the samples'
#' `haplotypes` as they are now, and sites where no sequence or every
#' sequence carries the derived state do not count.
#'
#' @param samples A `tindrel_sample` or `tindrel_samples` whose samples
#'   hold `demes`, the deme of each row of their `haplotypes` (character):
#'   [simulate_mutations()] gives it to the samples of genealogies that
#'   carry `attr(genealogy, "demes")`. Samples without it are refused.
#' @param demes The two demes of the spectrum (names, the rows' deme
#'   first), by default the first two.
#' @return `deme_stats()`: a data frame with one row per sample and the
#'   columns `pi_<A>` for each deme, `dxy_<A>_<B>` and `fst_<A>_<B>` for each
#'   pair, and `segregating_sites_<A>` for each deme. `joint_sfs()`: an
#'   integer matrix of class `"tindrel_joint_sfs"`, `n_A + 1` rows and
#'   `n_B + 1` columns, whose `[i + 1, j + 1]` counts the sites of all the
#'   samples with `i` derived copies in `A` and `j` in `B`, its dimnames the
#'   counts, named by the demes (every sample must have the same `n_A` and
#'   the same `n_B`); `print()` shows it under a line naming its demes, and
#'   `image()` draws it (the counts on a log scale, empty cells blank).
#' @seealso [sample_stats()] for the statistics of the samples as one
#'   population; [simulate_stats()] for these columns straight from the
#'   simulator.
#' @export
#' @examples
#' set.seed(1)
#' d <- demography(A = 1000, B = 1000, migration = 2.5e-4)
#' trees <- simulate_genealogy(c(A = 6, B = 6), demography = d, nsim = 200)
#' samples <- simulate_mutations(trees, rate = 0.0025)
#' head(deme_stats(samples))
#' # Hudson's F_ST over the replicates, against its expectation under the
#' # island model, 1 / (1 + 2 * M) with M = 2 * 1000 * 2.5e-4.
#' stats <- deme_stats(samples)
#' 1 - mean((stats$pi_A + stats$pi_B) / 2) / mean(stats$dxy_A_B)
#' spectrum <- joint_sfs(samples)
#' spectrum
#' image(spectrum)
deme_stats <- function(samples) {
  call <- sys.call()
  sites <- deme_site_table(samples, call)
  demes <- sites$demes
  d <- length(demes)
  sizes <- sites$sizes
  n_samples <- nrow(sizes)
  counts <- sites$counts
  size_at <- sizes[sites$sample, , drop = FALSE]
  pairs <- if (d > 1L) utils::combn(d, 2L) else matrix(integer(0), 2L, 0L)
  # Per site: c (n - c) and whether it segregates, for each deme; the
  # differences between each pair; all summed by sample in one pass.
  within <- counts * (size_at - counts)
  between <- counts[, pairs[1, ], drop = FALSE] * (size_at[, pairs[2, ], drop = FALSE] -
    counts[, pairs[2, ], drop = FALSE]) + counts[, pairs[2, ], drop = FALSE] *
    (size_at[, pairs[1, ], drop = FALSE] - counts[, pairs[1, ], drop = FALSE])
  totals <- matrix(0, n_samples, 2L * d + ncol(pairs))
  if (length(sites$sample)) {
    sums <- rowsum(cbind(within, within > 0, between), sites$sample, reorder = TRUE)
    totals[as.integer(rownames(sums)), ] <- sums
  }
  pi <- 2 * totals[, seq_len(d), drop = FALSE] / (sizes * (sizes - 1))
  pi[sizes < 2] <- NA_real_
  segregating <- totals[, d + seq_len(d), drop = FALSE]
  segregating[sizes == 0] <- NA_real_
  dxy <- totals[, 2L * d + seq_len(ncol(pairs)), drop = FALSE] /
    (sizes[, pairs[1, ], drop = FALSE] * sizes[, pairs[2, ], drop = FALSE])
  fst <- 1 - (pi[, pairs[1, ], drop = FALSE] + pi[, pairs[2, ], drop = FALSE]) / 2 / dxy
  fst[is.na(dxy) | dxy == 0] <- NA_real_
  pair_names <- paste(demes[pairs[1, ]], demes[pairs[2, ]], sep = "_")
  columns <- c(
    stats::setNames(lapply(seq_len(d), function(k) pi[, k]), paste0("pi_", demes)),
    stats::setNames(lapply(seq_along(pair_names), function(k) dxy[, k]),
      paste0("dxy_", pair_names)),
    stats::setNames(lapply(seq_along(pair_names), function(k) fst[, k]),
      paste0("fst_", pair_names)),
    stats::setNames(lapply(seq_len(d), function(k) as.integer(segregating[, k])),
      paste0("segregating_sites_", demes))
  )
  structure(columns, class = "data.frame", row.names = c(NA_integer_, -n_samples))
}

#' @rdname deme_stats
#' @export
joint_sfs <- function(samples, demes = NULL) {
  call <- sys.call()
  sites <- deme_site_table(samples, call)
  all_demes <- sites$demes
  if (is.null(demes)) {
    if (length(all_demes) < 2L) {
      abort(sprintf("`samples` must hold sequences of two demes for a joint spectrum; they hold %s.",
        if (length(all_demes)) sprintf("those of %s alone", all_demes) else "none"), "argument",
        call = call)
    }
    demes <- all_demes[1:2]
  } else if (!is.character(demes) || length(demes) != 2L || anyNA(demes) ||
    demes[1] == demes[2] || !all(demes %in% all_demes)) {
    abort(sprintf("`demes` must name two demes of the samples (%s), not %s.",
      paste(all_demes, collapse = ", "), describe_value(demes)), "argument", call = call)
  }
  k <- match(demes, all_demes)
  sizes <- sites$sizes[, k, drop = FALSE]
  if (nrow(unique(sizes)) > 1L) {
    abort(sprintf(paste("`samples` must all have the same numbers of sequences of %s and %s for",
      "one joint spectrum."), demes[1], demes[2]), "argument", call = call)
  }
  n_a <- sizes[1, 1]
  n_b <- sizes[1, 2]
  cells <- tabulate(sites$counts[, k[1]] * (n_b + 1) + sites$counts[, k[2]] + 1,
    (n_a + 1) * (n_b + 1))
  spectrum <- matrix(as.integer(cells), n_a + 1, n_b + 1, byrow = TRUE,
    dimnames = stats::setNames(list(0:n_a, 0:n_b), demes))
  structure(spectrum, class = "tindrel_joint_sfs", samples = nrow(sites$sizes))
}

#' @export
print.tindrel_joint_sfs <- function(x, ...) {
  demes <- names(dimnames(x))
  samples <- attr(x, "samples")
  cat(sprintf(paste("Joint site frequency spectrum of %s (%d sequences, rows) and %s (%d,",
    "columns): %d sites of %d sample%s.\n"), demes[1], nrow(x) - 1L, demes[2], ncol(x) - 1L,
    sum(x), samples, if (identical(samples, 1L)) "" else "s"))
  shown <- unclass(x)
  attr(shown, "samples") <- NULL
  print(shown, ...)
  invisible(x)
}

#' @param x A `"tindrel_joint_sfs"` spectrum.
#' @param ... Further arguments for [graphics::image()].
#' @rdname deme_stats
#' @rawNamespace S3method(graphics::image, tindrel_joint_sfs)
image.tindrel_joint_sfs <- function(x, ...) {
  demes <- names(dimnames(x))
  counts <- unclass(x)
  z <- log10(counts)
  z[counts == 0] <- NA_real_
  arguments <- list(x = seq_len(nrow(counts)) - 1L, y = seq_len(ncol(counts)) - 1L, z = z,
    xlab = sprintf("derived copies in %s", demes[1]),
    ylab = sprintf("derived copies in %s", demes[2]),
    main = "Joint site frequency spectrum (log10 sites)",
    col = grDevices::hcl.colors(24, "YlOrRd", rev = TRUE))
  extra <- list(...)
  arguments[names(extra)] <- extra
  do.call(graphics::image, arguments)
  invisible(x)
}

# Every site of the samples that segregates in the sample: its sample and
# its derived counts in each deme (a matrix of a column per deme); each
# sample's number of sequences in each deme (a matrix of a row per
# sample); and the demes, in the order of the scenario's demography or of
# their first appearance. The counts are those of the haplotypes as they
# are now, summed row by row over the haplotypes of many samples of the
# same demes at once (a bounded piece at a time, as site_table() does).
deme_site_table <- function(samples, call) {
  list_of <- as_sample_list(samples, call)
  haplotypes <- lapply(list_of, .subset2, "haplotypes")
  row_demes <- lapply(list_of, .subset2, "demes")
  dims <- vapply(haplotypes, function(h) {
    d <- dim(h)
    if (length(d) == 2L && (is.integer(h) || is.double(h) || is.logical(h))) d else c(-1L, -1L)
  }, integer(2))
  if (any(dims[1, ] < 0L)) {
    i <- which(dims[1, ] < 0L)[1]
    abort(sprintf(paste("`samples` must hold a matrix of 0 and 1 as each sample's `haplotypes`;",
      "sample %d has %s."), i, describe_value(haplotypes[[i]])), "argument", call = call)
  }
  given <- vapply(row_demes, function(x) is.character(x) && !anyNA(x), logical(1)) &
    lengths(row_demes) == dims[1, ]
  if (!all(given)) {
    i <- which(!given)[1]
    abort(sprintf(paste("`samples` must hold the deme of each sequence as `demes` (character, one",
      "a row of `haplotypes`), as simulate_mutations() gives the samples of genealogies in a",
      "demography; sample %d has %s."), i, if (is.null(row_demes[[i]])) "none" else
      describe_value(row_demes[[i]])), "argument", call = call)
  }
  demes <- unique(unlist(row_demes, use.names = FALSE))
  scenario <- scenario_demography(attr(samples, "simulation"))
  if (!is.null(scenario)) demes <- c(intersect(scenario$demes, demes), setdiff(demes, scenario$demes))
  d <- length(demes)
  n <- dims[1, ]
  columns <- dims[2, ]
  sizes <- matrix(0L, length(list_of), d)
  key <- vapply(row_demes, paste, character(1), collapse = "\r")
  samples_of <- list()
  counts_of <- list()
  for (group in split(seq_along(list_of), factor(key, unique(key)))) {
    deme_of_row <- match(row_demes[[group[1]]], demes)
    m <- length(deme_of_row)
    sizes[group, ] <- rep(tabulate(deme_of_row, d), each = length(group))
    group <- group[columns[group] > 0L]
    if (m == 0L || length(group) == 0L) next
    cells <- cumsum(as.double(columns[group])) * m
    for (piece in split(group, ceiling(cells / 2^24))) {
      values <- unlist(haplotypes[piece], use.names = FALSE)
      if (!all_zero_one(values)) {
        i <- piece[!vapply(haplotypes[piece], all_zero_one, logical(1))][1]
        abort(sprintf(paste("`samples` must hold a matrix of 0 and 1 as each sample's",
          "`haplotypes`; sample %d has other values."), i), "argument", call = call)
      }
      by_deme <- matrix(0, length(values) %/% m, d)
      present <- sort(unique(deme_of_row))
      by_deme[, present] <- t(rowsum(matrix(as.double(values), m), deme_of_row, reorder = TRUE))
      total <- rowSums(by_deme)
      keep <- total > 0 & total < m
      samples_of[[length(samples_of) + 1L]] <- rep.int(piece, columns[piece])[keep]
      counts_of[[length(counts_of) + 1L]] <- by_deme[keep, , drop = FALSE]
    }
  }
  counts <- if (length(counts_of)) do.call(rbind, counts_of) else matrix(0, 0L, d)
  sample <- unlist(samples_of, use.names = FALSE)
  if (is.null(sample)) sample <- integer(0)
  list(sample = sample, counts = counts, sizes = sizes, demes = demes)
}
