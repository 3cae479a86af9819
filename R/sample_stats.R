#' Summary statistics of samples of sequences
#'
#' `sample_stats()` computes, for each sample, the statistics population
#' geneticists compare with data; `site_frequency_spectrum()` its site
#' frequency spectrum. Both work on all samples at once, without a loop
#' over them in R, so 10^5 samples take a fraction of a second.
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
#'   carries.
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
#' @export
#' @examples
#' set.seed(3)
#' samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 5), rate = 0.0025)
#' sample_stats(samples)
#' site_frequency_spectrum(samples)
#' site_frequency_spectrum(samples, folded = TRUE)
sample_stats <- function(samples) {
  sites <- site_table(samples, sys.call())
  n <- sites$n
  pairs <- n * (n - 1) / 2
  by_sample <- function(values) {
    totals <- numeric(length(n))
    sums <- rowsum(values, sites$sample, reorder = TRUE)
    totals[as.integer(rownames(sums))] <- sums[, 1]
    totals
  }
  c <- sites$count
  n_site <- n[sites$sample]
  segregating <- by_sample(rep(1, length(c)))
  pi <- by_sample(c * (n_site - c)) / pairs
  theta_h <- by_sample(c^2) / pairs
  a1 <- vapply(n, function(m) sum(1 / seq_len(m - 1)), numeric(1))
  data.frame(
    segregating_sites = as.integer(segregating),
    pi = pi,
    theta_watterson = segregating / a1,
    tajima_d = tajima_d(pi, segregating, n),
    theta_h = theta_h,
    fay_wu_h = pi - theta_h,
    singletons = as.integer(by_sample(as.numeric(c == 1)))
  )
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
  spectrum <- matrix(0L, length(n), m - 1L)
  cells <- table(factor(sites$sample, seq_along(n)), factor(sites$count, seq_len(m - 1L)))
  spectrum[] <- as.integer(cells)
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
# and each sample's number of sequences.
site_table <- function(samples, call) {
  list_of <- as_sample_list(samples, call)
  counts <- lapply(list_of, .subset2, "derived_counts")
  n <- vapply(list_of, function(s) nrow(.subset2(s, "haplotypes")), integer(1))
  sample <- rep.int(seq_along(list_of), lengths(counts))
  count <- unlist(counts, use.names = FALSE)
  # Sites where every sequence or none carries the derived state do not
  # segregate (a file may hold them).
  keep <- count > 0L & count < n[sample]
  list(sample = sample[keep], count = count[keep], n = n)
}

# Tajima's D from pi, S and n; NA without sites, and for n < 4.
tajima_d <- function(pi, segregating, n) {
  a1 <- vapply(n, function(m) sum(1 / seq_len(m - 1)), numeric(1))
  a2 <- vapply(n, function(m) sum(1 / seq_len(m - 1)^2), numeric(1))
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
