# Linkage along a sample's sequence: the linkage disequilibrium of its
# pairs of sites, linkage_disequilibrium() with its plot (the linkage
# columns of sample_stats() are the library's, haplotype_stats.cpp).
#
# It works on a sample's distinct haplotypes weighted by how many
# sequences carry each, which are few beside the sequences of a large
# sample (without recombination at most one more than the sites): the
# counts of sequences carrying the derived state at two sites at once are
# crossprod() of the distinct haplotypes, one weighted by the counts.

# The distinct rows of a 0/1 matrix `h`: list(rows, counts), `rows` the
# first row of each distinct haplotype (in order of first appearance) and
# `counts` how many rows carry it. Rows are told apart by their sites in
# words of 20 bits, each a whole number that doubles hold exactly, the key
# of a row refined word by word: (its first equal row so far) 2^20 + word
# stays below 2^53 for any number of rows R holds.
haplotype_classes <- function(h) {
  n <- nrow(h)
  sites <- ncol(h)
  key <- numeric(n)
  first <- 1L
  while (first <= sites) {
    last <- min(sites, first + 19L)
    word <- h[, first:last, drop = FALSE] %*% bit_weights[seq_len(last - first + 1L)]
    key <- match(key, key) * 2^20 + word
    first <- last + 1L
  }
  equal <- match(key, key)
  representatives <- which(equal == seq_len(n))
  class <- match(equal, representatives)
  list(rows = h[representatives, , drop = FALSE],
    counts = tabulate(class, length(representatives)))
}

bit_weights <- 2^(0:19)

#' Linkage disequilibrium between a sample's sites
#'
#' The linkage disequilibrium of every pair of segregating sites of a
#' sample within `max_distance` of each other, with the derived state (1)
#' of each site as its allele: for sites `i < j` with derived frequencies
#' `p_i`, `p_j` and `p_ij` the frequency of sequences carrying both,
#' * `D = p_ij - p_i p_j`;
#' * `r2 = D^2 / (p_i (1 - p_i) p_j (1 - p_j))`;
#' * `D_prime = D / D_max`, with `D_max = min(p_i (1 - p_j), (1 - p_i)
#'   p_j)` where `D > 0` and `min(p_i p_j, (1 - p_i) (1 - p_j))` where `D <
#'   0` (so `D_prime` has the sign of `D`, between -1 and 1; 0 where `D`
#'   is 0).
#'
#' Sites where no sequence or every sequence carries the derived state do
#' not count, as in [sample_stats()]. The frequencies come from whole
#' counts, so `D` is exactly 0 where it should be.
#'
#' @section Positions and distances:
#' Distances are differences of the sites' `positions`: in sites along a
#' recombining sequence of length `L` (positions from 0 to `L`), and within
#' (0, 1) for a sample of one locus, a sequence of length 1.
#'
#' @section Several samples:
#' Given several samples (a `tindrel_samples` list), the table pools the
#' pairs of every sample, pairs within each sample only, with a first
#' column `sample`, the sample's index; its plot shows them all.
#'
#' @param sample A `tindrel_sample` (from [simulate_mutations()] or
#'   [read_ms()]), or a `tindrel_samples` list, whose pairs are pooled.
#' @param max_distance The largest distance between the two sites of a
#'   pair: one number above 0, `Inf` (the default) for every pair.
#' @return A data frame of class `"tindrel_linkage"`, one row per pair (in
#'   the order of the first site, then the second), with the columns
#'   `position_1`, `position_2` (the two sites' positions, the first the
#'   smaller), `distance`, `r2`, `D` and `D_prime`, after `sample` for
#'   several samples. Where the samples' scenario is known (their
#'   genealogies' attribute `"simulation"`) and recombines at one constant
#'   rate, its attribute `"recombination"` holds `list(size, rate)`, the
#'   present size and the rate, for the plot's curve. `plot()` draws it
#'   (see [plot.tindrel_linkage()]).
#' @seealso [sample_stats()] for Kelly's ZnS, the mean `r2` over all
#'   pairs, and the haplotype diversity; [tmrca_correlation()] for the
#'   theory of two linked sites.
#' @export
#' @examples
#' # Ten sequences of one locus.
#' set.seed(2)
#' sample <- simulate_mutations(simulate_genealogy(10, 1000), rate = 0.005)
#' ld <- linkage_disequilibrium(sample)
#' head(ld)
#' # On one locus, without recombination, every pair of sites is in
#' # complete disequilibrium: |D'| is 1.
#' summary(abs(ld$D_prime))
#' plot(ld)
linkage_disequilibrium <- function(sample, max_distance = Inf) {
  call <- sys.call()
  several <- inherits(sample, "tindrel_samples")
  list_of <- as_sample_list(sample, call)
  if (!(is.numeric(max_distance) && !is.factor(max_distance) && length(max_distance) == 1L &&
    !is.na(max_distance) && max_distance > 0)) {
    abort(sprintf("`max_distance` must be one number above 0 (or Inf), not %s.",
      describe_value(max_distance)), "argument", call = call)
  }
  max_distance <- as.double(max_distance)
  # The haplotypes are checked as sample_stats() checks them.
  site_table(sample, call)
  for (i in seq_along(list_of)) check_sample_positions(list_of[[i]], i, call)
  tables <- lapply(list_of, sample_linkage, max_distance = max_distance)
  table <- do.call(rbind, tables)
  if (several) {
    table <- cbind(sample = rep.int(seq_along(tables), vapply(tables, nrow, integer(1))), table)
  }
  rownames(table) <- NULL
  class(table) <- c("tindrel_linkage", "data.frame")
  attr(table, "recombination") <- constant_recombination(sample, list_of)
  table
}

# A sample's positions: one finite number per column of its haplotypes.
check_sample_positions <- function(sample, i, call) {
  positions <- .subset2(sample, "positions")
  sites <- ncol(.subset2(sample, "haplotypes"))
  if (is.numeric(positions) && length(positions) == sites && all(is.finite(positions))) {
    return(invisible())
  }
  abort(sprintf(paste("`sample` must hold one finite position for each site as each sample's",
    "`positions`; sample %d has %s for %d site%s."), i, describe_value(positions), sites,
  if (sites == 1L) "" else "s"), "argument", call = call)
}

# The pairs of one sample's segregating sites within `max_distance`. The
# counts of sequences carrying both derived states come a block of first
# sites at a time, against the sites within reach of the block, so that
# what is formed stays near the pairs asked for.
sample_linkage <- function(sample, max_distance) {
  h <- .subset2(sample, "haplotypes")
  n <- nrow(h)
  classes <- haplotype_classes(h)
  rows <- classes$rows
  storage.mode(rows) <- "double"
  counts <- classes$counts
  derived <- .colSums(rows * counts, nrow(rows), ncol(rows))
  positions <- as.double(.subset2(sample, "positions"))
  keep <- which(derived > 0 & derived < n)
  keep <- keep[order(positions[keep])]
  rows <- rows[, keep, drop = FALSE]
  weighted <- rows * counts
  c <- derived[keep]
  x <- positions[keep]
  sites <- length(keep)
  reach <- findInterval(x + max_distance, x)
  pieces <- list()
  block <- 256L
  for (start in if (sites > 1L) seq(1L, sites - 1L, by = block) else integer(0)) {
    firsts <- start:min(sites - 1L, start + block - 1L)
    last <- max(reach[firsts])
    if (last <= start) next
    partners <- (start + 1L):last
    both <- crossprod(weighted[, firsts, drop = FALSE], rows[, partners, drop = FALSE])
    cell <- which(outer(firsts, partners, "<") & outer(reach[firsts], partners, ">="),
      arr.ind = TRUE)
    i <- firsts[cell[, 1]]
    j <- partners[cell[, 2]]
    pieces[[length(pieces) + 1L]] <- pair_linkage(both[cell], c[i], c[j], n, x[i], x[j])
  }
  if (length(pieces) == 0L) return(pair_linkage(numeric(0), numeric(0), numeric(0), n,
    numeric(0), numeric(0)))
  do.call(rbind, pieces)
}

# D, r^2 and D' of pairs of sites from whole counts: `both` sequences carry
# the derived states of both, c_i and c_j each one's, of n. n^2 D =
# n c_ij - c_i c_j is formed exactly.
pair_linkage <- function(both, ci, cj, n, xi, xj) {
  n <- as.double(n)
  scaled <- n * both - ci * cj
  bound <- ifelse(scaled >= 0, pmin(ci * (n - cj), (n - ci) * cj),
    pmin(ci * cj, (n - ci) * (n - cj)))
  data.frame(
    position_1 = xi,
    position_2 = xj,
    distance = xj - xi,
    r2 = scaled^2 / (ci * (n - ci) * cj * (n - cj)),
    D = scaled / n^2,
    D_prime = as.double(ifelse(scaled == 0, 0, scaled / bound))
  )
}

# The present size and the one rate of the scenario of the samples, where
# their scenario (the attribute "simulation" of the samples or of their
# genealogies) recombines along its sequence at one constant rate: list(size,
# rate), or NULL.
constant_recombination <- function(sample, list_of) {
  scenario <- attr(sample, "simulation")
  if (is.null(scenario)) {
    found <- lapply(list_of, function(s) attr(.subset2(s, "genealogy"), "simulation"))
    if (length(found) == 0L || is.null(found[[1]]) ||
      !all(vapply(found, identical, logical(1), found[[1]]))) {
      return(NULL)
    }
    scenario <- found[[1]]
  }
  sequence <- if (is.list(scenario)) scenario$sequence else NULL
  rates <- if (is.list(sequence) && is.list(sequence$map)) sequence$map$rates else NULL
  if (!is.numeric(rates) || length(rates) == 0L || any(!is.finite(rates)) ||
    any(rates != rates[1])) {
    return(NULL)
  }
  history <- tryCatch(scenario_history(scenario), error = function(e) NULL)
  if (is.null(history) || !is.numeric(history$sizes)) return(NULL)
  list(size = history$sizes[1], rate = rates[1])
}

#' Plot linkage disequilibrium against distance
#'
#' Draws the `r2` of every pair of sites against the distance between them
#' (faint points), with the mean `r2` of the pairs in each of `bins` bins
#' of equal width (points joined by a line). Where the table's scenario
#' recombines at one constant rate `r` (its attribute `"recombination"`,
#' see [linkage_disequilibrium()]), it adds the curve of Ohta and Kimura,
#' `sigma^2_d = (10 + rho_d) / (22 + 13 rho_d + rho_d^2)` with `rho_d = 2 S
#' r d`, `S` the present size and `d` the distance: the expected `D^2`
#' over the expected `p_i (1 - p_i) p_j (1 - p_j)` under a constant size,
#' to which the mean `r2` of large samples comes close.
#'
#' @param x A `tindrel_linkage` table, from [linkage_disequilibrium()].
#' @param bins The number of bins of distance: one whole number of at
#'   least 1.
#' @param curve `TRUE` to draw Ohta and Kimura's curve where the
#'   scenario is known.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(2)
#' samples <- simulate_mutations(simulate_genealogy(12, 1000, nsim = 20), rate = 0.005)
#' plot(linkage_disequilibrium(samples), bins = 10)
plot.tindrel_linkage <- function(x, bins = 20, curve = TRUE, xlab = "distance",
                                 ylab = expression(r^2), main = "Linkage disequilibrium", ...) {
  call <- sys.call()
  bins <- check_whole(bins, "bins", 1, call = call)
  curve <- check_flag(curve, "curve", call = call)
  distance <- x$distance
  r2 <- x$r2
  top <- if (length(distance)) max(distance) else 1
  if (top <= 0) top <- 1
  graphics::plot(distance, r2, xlim = c(0, top), ylim = c(0, 1), pch = 16, cex = 0.5,
    col = grDevices::adjustcolor("grey40", alpha.f = 0.25), xlab = xlab, ylab = ylab,
    main = main, ...)
  legend <- character(0)
  colours <- character(0)
  if (length(distance)) {
    edges <- seq(0, top, length.out = bins + 1L)
    bin <- pmin(findInterval(distance, edges, rightmost.closed = TRUE), bins)
    means <- tapply(r2, factor(bin, levels = seq_len(bins)), mean)
    middles <- (edges[-1] + edges[-(bins + 1L)]) / 2
    shown <- !is.na(means)
    graphics::lines(middles[shown], means[shown], type = "b", pch = 19, lwd = 2)
    legend <- "mean per bin"
    colours <- "black"
  }
  recombination <- attr(x, "recombination")
  if (curve && !is.null(recombination)) {
    d <- seq(0, top, length.out = 401)
    rho <- 2 * recombination$size * recombination$rate * d
    graphics::lines(d, (10 + rho) / (22 + 13 * rho + rho^2), col = "firebrick", lwd = 2)
    legend <- c(legend, "Ohta and Kimura")
    colours <- c(colours, "firebrick")
  }
  if (length(legend)) {
    graphics::legend("topright", legend, col = colours, lwd = 2, bty = "n")
  }
  invisible(x)
}
