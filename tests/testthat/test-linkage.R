# Linkage of samples' sites: the distinct haplotypes, the haplotype
# diversity and Kelly's ZnS of sample_stats(), by hand and against a direct
# computation; the table of linkage_disequilibrium() by hand, and its plot.

# The linkage columns computed directly: unique() rows, and r from cor()
# of the segregating columns.
direct_linkage <- function(h) {
  n <- nrow(h)
  keys <- apply(h, 1, paste, collapse = "")
  f <- as.vector(table(keys)) / n
  counts <- colSums(h)
  segregating <- h[, counts > 0 & counts < n, drop = FALSE]
  zns <- if (ncol(segregating) < 2L) NA_real_ else {
    r <- suppressWarnings(stats::cor(segregating))
    mean(r[upper.tri(r)]^2)
  }
  c(haplotypes = length(f), haplotype_diversity = if (n > 1) n / (n - 1) * (1 - sum(f^2)) else NA,
    zns = zns)
}

hand_sample <- function(columns, positions = NULL) {
  h <- do.call(cbind, columns)
  if (is.null(h)) h <- matrix(0L, 5, 0)
  if (is.null(positions)) positions <- seq_len(ncol(h)) / (ncol(h) + 1)
  tindrel:::new_sample(h, positions)
}

test_that("the linkage columns of hand-made haplotypes have their known values", {
  # Each case: the sites (columns), then haplotypes, diversity, ZnS by hand.
  wide <- matrix(0L, 5, 45)
  wide[4:5, 1:20] <- 1L  # rows 4 and 5 differ only at site 25, in the second word
  wide[5, 25] <- 1L
  wide[2:3, 41] <- 1L    # rows 2 and 3 equal, differing from row 1 in the third word
  cases <- list(
    # Rows 111, 101, 000, 000: frequencies 1/4, 1/4, 1/2; r^2 of 1 for sites
    # 1 and 3, 1/3 for the two other pairs (D = 1/8 over 3/64).
    three_sites = list(list(c(1, 1, 0, 0), c(1, 0, 0, 0), c(1, 1, 0, 0)), 3L, 5 / 6, 5 / 9),
    no_site = list(list(), 1L, 0, NA_real_),
    one_site = list(list(c(1, 1, 0, 0)), 2L, 2 / 3, NA_real_),
    # Four distinct rows; D = 0 at the one pair.
    unlinked = list(list(c(1, 1, 0, 0), c(1, 0, 1, 0)), 4L, 1, 0),
    # Sites of no sequence and of every one do not count: two equal sites.
    fixed_sites = list(list(c(1, 0, 0), c(1, 1, 1), c(0, 0, 0), c(1, 0, 0)), 2L, 2 / 3, 1),
    one_sequence = list(list(1, 0), 1L, NA_real_, NA_real_),
    # Four distinct rows of five (2 and 3 equal): 1 - (1 + 4 + 1 + 1) / 25 =
    # 18/25. Sites 1-20 are equal (r^2 = 1 among their 190 pairs); against
    # site 25 D = 1/5 - 2/25 over 6/25 * 4/25, r^2 = 3/8; against site 41
    # D = -4/25 over (6/25)^2, r^2 = 4/9; and 1/6 between 25 and 41: over
    # the 231 pairs of 22 sites.
    three_words = list(lapply(1:45, function(j) wide[, j]), 4L, 5 / 4 * 18 / 25,
      (190 + 20 * 3 / 8 + 20 * 4 / 9 + 1 / 6) / 231)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    stats <- sample_stats(hand_sample(case[[1]]))
    expect_identical(stats$haplotypes, case[[2]], label = name)
    expect_equal(stats$haplotype_diversity, case[[3]], label = name)
    expect_equal(stats$zns, case[[4]], label = name)
  }
  expect_equal(unname(direct_linkage(wide)), c(4, 0.9, (190 + 7.5 + 80 / 9 + 1 / 6) / 231))
})

test_that("the linkage columns agree with a direct computation on simulated samples", {
  # Small samples (crossprod() of the sites or of the haplotypes, whichever
  # is smaller), and one of 1500 sequences whose few distinct haplotypes
  # carry the weight of many.
  set.seed(31)
  samples <- simulate_mutations(simulate_genealogy(12, 1000, nsim = 60), rate = 0.0015)
  set.seed(32)
  large <- simulate_mutations(simulate_genealogy(1500, 1000), rate = 0.003)
  all <- c(unclass(samples), list(large))
  stats <- sample_stats(tindrel:::new_samples(all))
  direct <- t(vapply(all, function(s) direct_linkage(s$haplotypes), numeric(3)))
  expect_identical(stats$haplotypes, as.integer(direct[, 1]))
  expect_equal(stats$haplotype_diversity, direct[, 2], tolerance = 1e-12)
  expect_equal(stats$zns, direct[, 3], tolerance = 1e-10)
  expect_true(any(is.na(stats$zns)) && !all(is.na(stats$zns)))
  # The new columns come after the others, which stay as they were.
  expect_identical(names(stats), c("segregating_sites", "pi", "theta_watterson", "tajima_d",
    "theta_h", "fay_wu_h", "singletons", "haplotypes", "haplotype_diversity", "zns"))
  summary <- summary(samples)
  expect_identical(summary["zns", "missing"], sum(is.na(sample_stats(samples)$zns)))
  expect_equal(summary["haplotypes", "mean"], mean(stats$haplotypes[1:60]))
})

test_that("linkage_disequilibrium() gives D, r2 and D' by hand", {
  # Five sequences, sites at 2, 7 and 9 of a sequence of 10, and a site
  # that no sequence carries (left out). Sites 2 and 7: p = 3/5 each,
  # p_12 = 2/5, D = 2/5 - 9/25 = 1/25, D_max = min(3/5 2/5, 2/5 3/5) = 6/25,
  # D' = 1/6, r2 = (1/25)^2 / (6/25)^2 = 1/36. Sites 2 and 9 (the
  # complement of site 2): D = 0 - 6/25, D_max = min(p1 p2, q1 q2) = 6/25,
  # D' = -1, r2 = 1. Sites 7 and 9: p_12 = 1/5, D = 1/5 - 6/25 = -1/25,
  # D_max = min(6/25, 6/25), D' = -1/6, r2 = 1/36.
  sample <- hand_sample(list(c(1, 1, 1, 0, 0), c(1, 1, 0, 1, 0), c(0, 0, 0, 0, 0),
    c(0, 0, 0, 1, 1)), c(2, 7, 8, 9))
  ld <- linkage_disequilibrium(sample)
  expect_s3_class(ld, "tindrel_linkage")
  expect_s3_class(ld, "data.frame")
  expected <- data.frame(position_1 = c(2, 2, 7), position_2 = c(7, 9, 9), distance = c(5, 7, 2),
    r2 = c(1 / 36, 1, 1 / 36), D = c(1 / 25, -6 / 25, -1 / 25), D_prime = c(1 / 6, -1, -1 / 6))
  expect_equal(as.list(ld), as.list(expected))
  expect_null(attr(ld, "recombination"))
  # Pairs within a distance, and none.
  expect_identical(linkage_disequilibrium(sample, max_distance = 5)$distance, c(5, 2))
  expect_identical(nrow(linkage_disequilibrium(sample, max_distance = 1)), 0L)
  expect_identical(names(linkage_disequilibrium(sample, max_distance = 1)), names(expected))
  # D is exactly 0 for independent sites, and so is D'.
  unlinked <- linkage_disequilibrium(hand_sample(list(c(1, 1, 0, 0), c(1, 0, 1, 0))))
  expect_identical(c(unlinked$D, unlinked$D_prime, unlinked$r2), c(0, 0, 0))
  # ZnS is the mean r2 of the table of all pairs.
  expect_equal(mean(ld$r2), sample_stats(sample)$zns)
  # Several samples: pooled, pairs within each, with the sample's index.
  set.seed(33)
  samples <- simulate_mutations(simulate_genealogy(8, 1000, nsim = 4), rate = 0.004)
  pooled <- linkage_disequilibrium(samples, max_distance = 0.5)
  expect_identical(names(pooled), c("sample", names(expected)))
  for (i in 1:4) {
    one <- linkage_disequilibrium(samples[[i]], max_distance = 0.5)
    expect_equal(as.list(pooled[pooled$sample == i, -1]), as.list(one), label = paste("sample", i))
  }
  expect_true(all(pooled$distance <= 0.5))
})

test_that("the plot draws the pairs, and Ohta and Kimura's curve for a constant rate", {
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  set.seed(34)
  sample <- simulate_mutations(simulate_genealogy(10, 1000), rate = 0.005)
  map <- function(positions, rates) {
    structure(list(positions = positions, rates = rates), class = "tindrel_rate_map")
  }
  scenario <- function(rates) {
    list(model = "coalescent", n = 10L, history = population_history(1000),
      sequence = list(length = 1, map = map(seq(0, 1, length.out = length(rates) + 1), rates),
        approximation = "exact"))
  }
  # The scenario of the genealogy, as a recombining simulation leaves it.
  cases <- list(
    list(NULL, NULL),
    list(scenario(0.01), list(size = 1000, rate = 0.01)),
    list(scenario(c(0.01, 0.01)), list(size = 1000, rate = 0.01)),
    list(scenario(c(0.01, 0.02)), NULL)
  )
  for (case in cases) {
    given <- sample
    attr(given, "simulation") <- NULL
    attr(given$genealogy, "simulation") <- case[[1]]
    ld <- linkage_disequilibrium(given)
    expect_identical(attr(ld, "recombination"), case[[2]])
    expect_identical(withVisible(plot(ld))$visible, FALSE)
    expect_identical(plot(ld, bins = 3, curve = FALSE), ld)
  }
  # No pair at all.
  expect_silent(plot(linkage_disequilibrium(hand_sample(list(c(1, 0, 0))))))
})

test_that("bad arguments are refused", {
  sample <- hand_sample(list(c(1, 1, 0, 0), c(1, 0, 1, 0)))
  short <- sample
  short$positions <- 0.5
  cases <- list(
    list(quote(linkage_disequilibrium(list(1))), "must be samples"),
    list(quote(linkage_disequilibrium(sample, max_distance = 0)), "`max_distance` must be one number above 0"),
    list(quote(linkage_disequilibrium(sample, max_distance = -1)), "`max_distance` must be one number above 0"),
    list(quote(linkage_disequilibrium(sample, max_distance = NA)), "`max_distance` must be one number above 0"),
    list(quote(linkage_disequilibrium(sample, max_distance = "1")), "`max_distance` must be one number above 0"),
    list(quote(linkage_disequilibrium(sample, max_distance = c(1, 2))), "`max_distance` must be one number above 0"),
    list(quote(linkage_disequilibrium(short)), "one finite position for each site"),
    list(quote(plot(linkage_disequilibrium(sample), bins = 0)), "`bins` must be a whole number of at least 1"),
    list(quote(plot(linkage_disequilibrium(sample), curve = NA)), "`curve` must be TRUE or FALSE")
  )
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tindrel_error_argument",
      label = deparse(case[[1]]))
  }
  broken <- sample
  broken$haplotypes[1, 1] <- 2L
  expect_error(linkage_disequilibrium(broken), "has other values", class = "tindrel_error_argument")
})
