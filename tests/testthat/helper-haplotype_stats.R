# The linkage columns of sample_stats() computed in R, from each sample's
# distinct haplotypes (r^2 of every pair of sites at once through
# crossprod()): the reference for the native columns.

# The distinct rows of a 0/1 matrix `h`: list(rows, counts), rows told apart
# by their sites in words of 20 bits (whole numbers that doubles hold
# exactly), the key of a row refined word by word.
reference_haplotype_classes <- function(h) {
  n <- nrow(h)
  sites <- ncol(h)
  key <- numeric(n)
  first <- 1L
  while (first <= sites) {
    last <- min(sites, first + 19L)
    word <- h[, first:last, drop = FALSE] %*% 2^(0:19)[seq_len(last - first + 1L)]
    key <- match(key, key) * 2^20 + word
    first <- last + 1L
  }
  equal <- match(key, key)
  representatives <- which(equal == seq_len(n))
  class <- match(equal, representatives)
  list(rows = h[representatives, , drop = FALSE],
    counts = tabulate(class, length(representatives)))
}

# The sum of r^2 over all ordered pairs of sites, i = j included, is the
# squared Frobenius norm of Z'Z, Z the haplotypes standardised site by site:
# that of ZZ' too, the smaller of the two formed.
reference_zns <- function(rows, counts, n) {
  m <- nrow(rows)
  derived <- .colSums(rows * counts, m, ncol(rows))
  segregating <- derived > 0 & derived < n
  sites <- sum(segregating)
  if (sites < 2L) return(NA_real_)
  p <- derived[segregating] / n
  z <- (rows[, segregating, drop = FALSE] - rep(p, each = m)) *
    (sqrt(counts / n) %o% (1 / sqrt(p * (1 - p))))
  gram <- if (nrow(z) <= sites) tcrossprod(z) else crossprod(z)
  max(0, (sum(gram^2) - sites) / (sites * (sites - 1)))
}

# The three linkage columns of sample_stats() for a list of haplotype
# matrices of 0 and 1.
reference_linkage_columns <- function(haplotypes) {
  values <- vapply(haplotypes, function(h) {
    n <- nrow(h)
    if (n == 0L) return(c(0, NA_real_, NA_real_))
    classes <- reference_haplotype_classes(h)
    counts <- classes$counts
    diversity <- if (n > 1L) n / (n - 1) * (1 - sum((counts / n)^2)) else NA_real_
    c(length(counts), diversity, reference_zns(classes$rows, counts, n))
  }, numeric(3))
  list(haplotypes = as.integer(values[1, ]), haplotype_diversity = values[2, ],
    zns = values[3, ])
}
