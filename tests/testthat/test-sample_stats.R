# Summary statistics and spectra of samples of sequences: by hand, against
# the native statistics, from the haplotypes as they are, and in summaries.

test_that("statistics match a fixture computed by hand", {
  # Four sequences, three sites with 1, 2 and 3 derived copies: S = 3,
  # pi = (1*3 + 2*2 + 3*1) / 6 = 10/6, theta_W = 3 / (1 + 1/2 + 1/3) = 18/11,
  # theta_H = (1 + 4 + 9) / 6 = 14/6, H = pi - theta_H = -4/6, one singleton;
  # Tajima's D = (10/6 - 18/11) / sqrt(e1 3 + e2 3 2) with e1 = 6/1089 and
  # e2 = c2 / (a1^2 + a2), c2 = 23/54 - 9/11 + 49/121: 0.1676558.
  haplotypes <- matrix(c(1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0), 4,
    dimnames = list(c("s1", "s2", "s3", "s4"), NULL))
  fixture <- tindrel:::new_sample(haplotypes, c(0.1, 0.5, 0.9))
  stats <- sample_stats(fixture)
  expect_identical(stats$segregating_sites, 3L)
  expect_equal(stats$pi, 10 / 6)
  expect_equal(stats$theta_watterson, 18 / 11)
  expect_equal(stats$theta_h, 14 / 6)
  expect_equal(stats$fay_wu_h, -4 / 6)
  expect_identical(stats$singletons, 1L)
  expect_equal(stats$tajima_d, 0.16765579503394926)
  expect_identical(site_frequency_spectrum(fixture), c(`1` = 1L, `2` = 1L, `3` = 1L))
  expect_identical(site_frequency_spectrum(fixture, folded = TRUE), c(`1` = 2L, `2` = 1L))
  # For n = 3 Tajima's denominator vanishes: NA, not an error or 0.
  three <- tindrel:::new_sample(haplotypes[1:3, 1:2], c(0.2, 0.4))
  expect_true(is.na(sample_stats(three)$tajima_d))
})

test_that("statistics of thousands of sequences are those of simulate_stats()", {
  # With n = 3000 the sums of c (n - c) over a sample's sites pass the
  # largest integer, with n = 20000 the sums of c^2 too: computed in
  # doubles, they agree with the native statistics of the same draws.
  cases <- list(list(n = 3000, size = 1e4, rate = 0.05), list(n = 20000, size = 1e4, rate = 0.002))
  for (case in cases) {
    set.seed(3)
    sample <- simulate_mutations(simulate_genealogy(case$n, case$size), case$rate)
    set.seed(3)
    reference <- simulate_stats(case$n, case$size, rate = case$rate)
    stats <- sample_stats(sample)
    expect_false(anyNA(stats), label = paste("n =", case$n))
    expect_identical(stats$segregating_sites, reference$segregating_sites)
    expect_equal(stats[1:7], reference[names(stats)[1:7]], tolerance = 1e-12, label = paste("n =", case$n))
  }
})

test_that("statistics and spectra come from the haplotypes as they are now", {
  # The stored derived counts go stale when the haplotypes are subset or
  # changed; the statistics and the spectrum follow the haplotypes, as
  # they do once written to ms's format and read back.
  set.seed(9)
  sample <- simulate_mutations(simulate_genealogy(10, 1000), 0.005)
  cases <- list(
    rows = function(s) { s$haplotypes <- s$haplotypes[1:3, ]; s },
    one_row = function(s) { s$haplotypes <- s$haplotypes[1, , drop = FALSE]; s },
    flipped = function(s) { s$haplotypes[, 1] <- 1L - s$haplotypes[, 1]; s }
  )
  file <- withr::local_tempfile(fileext = ".ms")
  for (name in names(cases)) {
    changed <- cases[[name]](sample)
    write_ms(changed, file)
    back <- read_ms(file)[[1]]
    expect_equal(sample_stats(changed), sample_stats(back), label = name)
    m <- nrow(changed$haplotypes)
    if (m > 1L) {
      expect_identical(site_frequency_spectrum(changed), site_frequency_spectrum(back), label = name)
    }
  }
  # The same haplotypes stored as doubles or as TRUE and FALSE.
  six <- sample
  six$haplotypes <- sample$haplotypes[1:6, ]
  for (storage in c("double", "logical")) {
    stored <- six
    storage.mode(stored$haplotypes) <- storage
    expect_identical(sample_stats(stored), sample_stats(six), label = storage)
    expect_identical(site_frequency_spectrum(stored), site_frequency_spectrum(six), label = storage)
  }
  # Three of the ten sequences, which the sample's first 3 rows are: the
  # truth computed by hand from their columns.
  three <- cases$rows(sample)
  counts <- colSums(three$haplotypes)
  counts <- counts[counts > 0 & counts < 3]
  expect_identical(sample_stats(three)$segregating_sites, length(counts))
  expect_equal(sample_stats(three)$pi, sum(counts * (3 - counts)) / 3)
  # Several samples, one of them changed.
  samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 3), 0.005)
  changed <- samples
  unclass_changed <- unclass(changed)
  unclass_changed[[2]]$haplotypes[] <- 0L
  changed <- tindrel:::new_samples(unclass_changed)
  expect_identical(sample_stats(changed)$segregating_sites[2], 0L)
  expect_identical(sample_stats(changed)[-2, ], sample_stats(samples)[-2, ])
  expect_identical(unname(site_frequency_spectrum(changed)[2, ]), integer(9))
})

test_that("haplotypes that are not 0 and 1 are refused", {
  set.seed(9)
  sample <- simulate_mutations(simulate_genealogy(6, 1000), 0.005)
  cases <- list(
    list(function(h) { h[1, 1] <- 2L; h }, "sample 1 has other values"),
    list(function(h) { h[2, 1] <- NA; h }, "sample 1 has other values"),
    list(function(h) h / 2, "sample 1 has other values"),
    list(function(h) as.vector(h), "sample 1 has an integer vector"),
    list(function(h) NULL, "sample 1 has NULL")
  )
  for (case in cases) {
    broken <- sample
    broken["haplotypes"] <- list(case[[1]](sample$haplotypes))
    expect_error(sample_stats(broken), case[[2]], class = "tindrel_error_argument")
    expect_error(site_frequency_spectrum(broken), case[[2]], class = "tindrel_error_argument")
  }
})

test_that("a set of samples prints its range of sites and summarises its statistics", {
  # 300 samples of n = 4 at theta = 1: some without a site (Tajima's D
  # undefined), the fewest sites 0; then a set whose fewest is above 0.
  set.seed(14)
  sparse <- simulate_mutations(simulate_genealogy(4, 1000, nsim = 300), 0.0005)
  set.seed(15)
  dense <- simulate_mutations(simulate_genealogy(12, 1000, nsim = 50), 0.02)
  for (samples in list(sparse, dense)) {
    stats <- sample_stats(samples)
    sites <- stats$segregating_sites
    expect_output(print(samples), sprintf("%d samples of %d sequences; segregating sites from %d to %d \\(mean %.2f\\)",
      length(samples), nrow(samples[[1]]$haplotypes), min(sites), max(sites), mean(sites)))
    summary <- summary(samples)
    expect_s3_class(summary, "data.frame")
    expect_identical(rownames(summary), names(stats))
    expect_identical(names(summary), c("mean", "sd", "min", "max", "missing"))
    expect_identical(attr(summary, "samples"), length(samples))
    expect_identical(attr(summary, "sequences"), nrow(samples[[1]]$haplotypes))
    for (name in names(stats)) {
      v <- stats[[name]]
      expect_identical(summary[name, "missing"], sum(is.na(v)))
      v <- v[!is.na(v)]
      expect_equal(unlist(summary[name, c("mean", "sd", "min", "max")]),
        c(mean = mean(v), sd = sd(v), min = min(v), max = max(v)), label = name)
    }
    expect_output(print(summary), sprintf("Statistics of %d samples of", length(samples)))
  }
  expect_gt(min(sample_stats(dense)$segregating_sites), 0L)
  expect_gt(summary(sparse)["tajima_d", "missing"], 0L)
  # One sample (no spread), and a statistic that no sample defines.
  one <- summary(sparse[1])
  expect_true(all(is.na(one$sd)))
  expect_identical(one$mean, one$min)
  expect_true(is.na(summary(simulate_mutations(simulate_genealogy(3, 100, nsim = 2), 0.01))["tajima_d", "mean"]))
})

test_that("the native linkage columns are those computed in R, on random samples", {
  # Random matrices of every storage, of one and of several words of
  # sequences (64 and 65 rows), with fixed and absent sites among them,
  # more sites than sequences and fewer; then simulated samples, whose
  # sites share few patterns.
  set.seed(21)
  shapes <- expand.grid(n = c(0, 1, 2, 3, 7, 64, 65, 130), sites = c(0, 1, 2, 3, 40, 300))
  haplotypes <- lapply(seq_len(nrow(shapes)), function(i) {
    n <- shapes$n[i]
    sites <- shapes$sites[i]
    h <- matrix(rbinom(n * sites, 1, runif(sites, 0, 1)[rep(seq_len(sites), each = n)]), n, sites)
    if (sites >= 3 && n >= 1) {
      h[, 1] <- 1L
      h[, 2] <- 0L
    }
    storage.mode(h) <- c("integer", "double", "logical")[i %% 3 + 1]
    h
  })
  samples <- structure(lapply(haplotypes, function(h) {
    tindrel:::new_sample(h, seq_len(ncol(h)) / (ncol(h) + 1))
  }), class = "tindrel_samples")
  simulated <- simulate_mutations(simulate_genealogy(30, 1000, nsim = 200), rate = 0.01)
  for (case in list(random = samples, simulated = simulated)) {
    stats <- sample_stats(case)
    reference <- reference_linkage_columns(lapply(unclass(case), `[[`, "haplotypes"))
    expect_identical(stats$haplotypes, reference$haplotypes)
    expect_identical(is.na(stats$haplotype_diversity), is.na(reference$haplotype_diversity))
    expect_identical(is.na(stats$zns), is.na(reference$zns))
    expect_equal(stats$haplotype_diversity, reference$haplotype_diversity, tolerance = 1e-12)
    expect_equal(stats$zns, reference$zns, tolerance = 1e-12)
  }
})
