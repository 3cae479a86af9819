#' Summary statistics of samples of sequences
#'
#' `sample_stats()` computes, for each sample, the statistics population
#' geneticists compare with data; `site_frequency_spectrum()` its site
#' frequency spectrum. Both work on all samples at once, without a loop
#' over them in R, so 10^5 samples take a fraction of a second; the three
#' linkage columns (`haplotypes`, `haplotype_diversity`, `zns`) come from
#' one native pass per sample over its sites as rows of bits, the sites of
#' one pattern counted once.
#'
#' With `n` sequences, `S` segregating sites, and `c` the derived count at
#' a site (`0 < c < n`):
#' * `segregating_sites` is `S`;
#' * `pi`, the mean number of pairwise differences, is
#'   `sum(c (n - c)) / choose(n, 2)`;
#' * `theta_watterson` is `S / a1`, `a1 = 1 + 1/2 + ... + 1/(n - 1)`;
#' * `tajima_d` is Tajima's D, `(pi - theta_watterson)` over its standard
#'   deviation under the neutral model; `NA` where it is undefined: with
#'   no segregating site, and for `n < 4`, where its denominator vanishes;
#' * `theta_h` is Fay and Wu's `sum(c^2) / choose(n, 2)`, and `fay_wu_h`
#'   their `H = pi - theta_h` (negative with an excess of high-frequency
#'   derived variants);
#' * `singletons` is the number of sites whose derived state one sequence
#'   carries;
#' * `haplotypes` is the number of distinct haplotypes (sequences that
#'   differ at some site), 1 without a site;
#' * `haplotype_diversity` is `n / (n - 1) (1 - sum(f^2))`, `f` the
#'   frequencies of the distinct haplotypes (`NA` for one sequence);
#' * `zns` is Kelly's ZnS, the mean `r^2` over all pairs of segregating
#'   sites (see [linkage_disequilibrium()]); `NA` below two sites.
#'
#' The statistics are those of each sample's `haplotypes` as they are now:
#' a sample whose rows (sequences) or columns (sites) were subset or
#' changed is summarised as it stands, and sites where no sequence or
#' every sequence carries the derived state do not count. `haplotypes`
#' must hold 0 and 1 only (as integers, doubles or `TRUE`/`FALSE`).
#'
#' @param samples A `tindrel_sample` or `tindrel_samples` (from
#'   [simulate_mutations()] or [read_ms()]).
#' @param folded `TRUE` for the folded spectrum, which counts the minor
#'   state at each site and needs no ancestral state.
#' @return `sample_stats()`: a data frame with one row per sample.
#'   `site_frequency_spectrum()`: for one sample the vector `xi_1 ...
#'   xi_(n-1)` (the number of sites with `i` derived copies), or folded
#'   `eta_i = xi_i + xi_(n-i)` (`eta_(n/2) = xi_(n/2)`), of length
#'   `floor(n/2)`; for several samples (of the same `n`) a matrix of one row
#'   per sample.
#' @seealso [summary.tindrel_samples()] for the statistics' means and
#'   spread over many samples.
#' @export
#' @examples
#' set.seed(3)
#' samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 5), rate = 0.0025)
#' sample_stats(samples)
#' site_frequency_spectrum(samples)
#' site_frequency_spectrum(samples, folded = TRUE)
sample_stats <- function(samples) {
  sites <- site_table(samples, sys.call())
  # In doubles: with thousands of sequences, c (n - c) summed over a
  # sample's sites passes the largest integer.
  n <- as.double(sites$n)
  pairs <- n * (n - 1) / 2
  c <- as.double(sites$count)
  n_site <- n[sites$sample]
  # The sums of every sample, all in one pass over the sites.
  totals <- matrix(0, length(n), 4L)
  if (length(c)) {
    sums <- rowsum(cbind(rep(1, length(c)), c * (n_site - c), c^2, c == 1), sites$sample,
      reorder = TRUE)
    totals[as.integer(rownames(sums)), ] <- sums
  }
  segregating <- totals[, 1]
  pi <- totals[, 2] / pairs
  theta_h <- totals[, 3] / pairs
  a1 <- harmonic_sums(n, 1)
  data.frame(
    segregating_sites = as.integer(segregating),
    pi = pi,
    theta_watterson = segregating / a1,
    tajima_d = tajima_d(pi, segregating, n),
    theta_h = theta_h,
    fay_wu_h = pi - theta_h,
    singletons = as.integer(totals[, 4]),
    .Call("SampleLinkageStatistics", lapply(as_sample_list(samples, sys.call()), .subset2,
      "haplotypes"), PACKAGE = "tindrel")
  )
}

#' Summarise samples of sequences
#'
#' The distribution of each statistic of [sample_stats()] over a set of
#' samples, in one row per statistic, as [summary()] of a data frame would
#' give it per column.
#'
#' @param object A `tindrel_samples` list (from [simulate_mutations()] or
#'   [read_ms()]).
#' @param ... Not used.
#' @return A data frame of class `"tindrel_samples_summary"`, one row per
#'   statistic of [sample_stats()] (`segregating_sites`, `pi`,
#'   `theta_watterson`, `tajima_d`, `theta_h`, `fay_wu_h`, `singletons`,
#'   `haplotypes`, `haplotype_diversity`, `zns`, named by its row names), and the columns `mean`, `sd`, `min`, `max`
#'   and `missing` (how many samples leave the statistic undefined, `NA`,
#'   as Tajima's D is without a segregating site; the others are over the
#'   rest, and `NA` where no sample defines the statistic, or for `sd`, only
#'   one), with the attributes `samples` (their number) and `sequences`
#'   (their numbers of sequences, each once). `print()` shows it under one
#'   line naming the samples. For one `tindrel_sample`, `summary()` is its
#'   one row of [sample_stats()].
#' @seealso [sample_stats()] for the statistics of every sample.
#' @export
#' @examples
#' set.seed(3)
#' samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 200), rate = 0.0025)
#' summary(samples)
#' summary(samples)["tajima_d", "mean"]
summary.tindrel_samples <- function(object, ...) {
  stats <- sample_stats(object)
  defined <- lapply(stats, function(v) as.double(v[!is.na(v)]))
  statistic <- function(f) vapply(defined, function(v) if (length(v)) f(v) else NA_real_, numeric(1))
  table <- data.frame(
    mean = statistic(mean),
    sd = statistic(function(v) if (length(v) > 1L) stats::sd(v) else NA_real_),
    min = statistic(min),
    max = statistic(max),
    missing = vapply(stats, function(v) sum(is.na(v)), integer(1)),
    row.names = names(stats)
  )
  list_of <- unclass(object)
  structure(table, class = c("tindrel_samples_summary", "data.frame"), samples = nrow(stats),
    sequences = unique(vapply(list_of, function(s) nrow(.subset2(s, "haplotypes")), integer(1))))
}

#' @export
print.tindrel_samples_summary <- function(x, digits = 4, ...) {
  sequences <- attr(x, "sequences")
  cat(sprintf("Statistics of %d sample%s of %s sequences:\n", attr(x, "samples"),
    if (identical(attr(x, "samples"), 1L)) "" else "s",
    if (length(sequences) == 1L) sequences else paste(range(sequences), collapse = " to ")))
  shown <- x
  class(shown) <- "data.frame"
  print(shown, digits = digits, ...)
  invisible(x)
}

#' @rdname sample_stats
#' @export
site_frequency_spectrum <- function(samples, folded = FALSE) {
  call <- sys.call()
  folded <- check_flag(folded, "folded", call = call)
  sites <- site_table(samples, call)
  n <- sites$n
  if (length(unique(n)) > 1L) {
    abort("`samples` must all have the same number of sequences for one spectrum.", "argument",
      call = call)
  }
  m <- n[1]
  # Site s of sample j counts in cell (j, c_s), tabulated row by row.
  cells <- tabulate((sites$sample - 1L) * (m - 1L) + sites$count, length(n) * (m - 1L))
  spectrum <- matrix(cells, length(n), m - 1L, byrow = TRUE)
  colnames(spectrum) <- seq_len(m - 1L)
  if (folded) {
    half <- m %/% 2L
    minor <- pmin(seq_len(m - 1L), m - seq_len(m - 1L))
    spectrum <- t(rowsum(t(spectrum), minor, reorder = TRUE))
    storage.mode(spectrum) <- "integer"
    colnames(spectrum) <- seq_len(half)
  }
  if (inherits(samples, "tindrel_sample")) spectrum[1, ] else spectrum
}

# Every segregating site of the samples: its sample, its derived count;
# and each sample's number of sequences. The counts are those of the
# haplotypes as they are now (a sample's stored `derived_counts` go stale
# when its haplotypes are subset or changed), summed column by column over
# the haplotypes of many samples of the same number of sequences at once.
site_table <- function(samples, call) {
  list_of <- as_sample_list(samples, call)
  haplotypes <- lapply(list_of, .subset2, "haplotypes")
  dims <- vapply(haplotypes, function(h) {
    d <- dim(h)
    if (length(d) == 2L && (is.integer(h) || is.double(h) || is.logical(h))) d else c(-1L, -1L)
  }, integer(2))
  if (any(dims[1, ] < 0L)) {
    i <- which(dims[1, ] < 0L)[1]
    abort(sprintf(paste("`samples` must hold a matrix of 0 and 1 as each sample's `haplotypes`;",
      "sample %d has %s."), i, describe_value(haplotypes[[i]])), "argument", call = call)
  }
  n <- dims[1, ]
  columns <- dims[2, ]
  samples_of <- list()
  counts_of <- list()
  # Groups of samples of one n, at most about 2^24 cells each, so that
  # their haplotypes are copied together a bounded piece at a time.
  for (m in unique(n[n > 0L & columns > 0L])) {
    members <- which(n == m & columns > 0L)
    cells <- cumsum(as.double(columns[members])) * m
    piece <- ceiling(cells / 2^24)
    for (group in split(members, piece)) {
      values <- unlist(haplotypes[group], use.names = FALSE)
      if (!all_zero_one(values)) {
        i <- group[!vapply(haplotypes[group], all_zero_one, logical(1))][1]
        abort(sprintf(paste("`samples` must hold a matrix of 0 and 1 as each sample's",
          "`haplotypes`; sample %d has other values."), i), "argument", call = call)
      }
      samples_of[[length(samples_of) + 1L]] <- rep.int(group, columns[group])
      counts_of[[length(counts_of) + 1L]] <- .colSums(values, m, length(values) %/% m)
    }
  }
  sample <- unlist(samples_of, use.names = FALSE)
  count <- unlist(counts_of, use.names = FALSE)
  if (is.null(sample)) {
    sample <- integer(0)
    count <- numeric(0)
  }
  # Sites where every sequence or none carries the derived state do not
  # segregate (a file may hold them, and a subset of the haplotypes).
  keep <- count > 0L & count < n[sample]
  list(sample = sample[keep], count = count[keep], n = n)
}

# Whether a vector holds 0 and 1 only (no NA).
all_zero_one <- function(values) {
  if (length(values) == 0L) return(TRUE)
  if (is.logical(values)) return(!anyNA(values))
  # min() and max() without a copy (range() makes one); NA or NaN makes both NA.
  lowest <- min(values)
  !is.na(lowest) && lowest >= 0 && max(values) <= 1 &&
    (is.integer(values) || all(values == 0 | values == 1))
}

# 1 + 1/2^power + ... + 1/(m - 1)^power for each m of `n`, summed as sum()
# sums, in long double from the first term.
harmonic_sums <- function(n, power) {
  top <- max(c(n, 1)) - 1
  sums <- c(0, cumsum(1 / seq_len(top)^power))
  sums[pmax(n, 1)]
}

# Tajima's D from pi, S and n; NA without sites, and for n < 4.
tajima_d <- function(pi, segregating, n) {
  a1 <- harmonic_sums(n, 1)
  a2 <- harmonic_sums(n, 2)
  b1 <- (n + 1) / (3 * (n - 1))
  b2 <- 2 * (n^2 + n + 3) / (9 * n * (n - 1))
  c1 <- b1 - 1 / a1
  c2 <- b2 - (n + 2) / (a1 * n) + a2 / a1^2
  e1 <- c1 / a1
  e2 <- c2 / (a1^2 + a2)
  d <- (pi - segregating / a1) / sqrt(e1 * segregating + e2 * segregating * (segregating - 1))
  d[segregating == 0 | n < 4] <- NA_real_
  d
}
