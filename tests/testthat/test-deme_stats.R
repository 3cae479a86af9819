# Samples of several demes: the demes they carry from their genealogies,
# their statistics by deme and pair of demes, and their joint spectrum.

new_samples_of <- function(samples) tindrel:::new_samples(samples)

# A sample of the haplotypes `h` (rows in order), of the demes `demes`.
deme_sample <- function(h, demes) {
  rownames(h) <- seq_len(nrow(h)) - 1L
  sample <- tindrel:::new_sample(h, seq_len(ncol(h)) / (ncol(h) + 1))
  sample$demes <- demes
  sample
}

# deme_stats() by brute force: the differences of every pair of sequences.
reference_deme_stats <- function(sample, demes) {
  h <- sample$haplotypes
  of <- function(a) h[sample$demes == a, , drop = FALSE]
  differences <- function(x, y) outer(seq_len(nrow(x)), seq_len(nrow(y)),
    Vectorize(function(i, j) sum(x[i, ] != y[j, ])))
  out <- list()
  for (a in demes) {
    x <- of(a)
    out[[paste0("pi_", a)]] <- if (nrow(x) > 1) sum(differences(x, x)) / (nrow(x) * (nrow(x) - 1)) else NA_real_
  }
  pairs <- combn(demes, 2, simplify = FALSE)
  for (p in pairs) {
    x <- of(p[1])
    y <- of(p[2])
    out[[paste0("dxy_", p[1], "_", p[2])]] <- if (nrow(x) && nrow(y)) mean(differences(x, y)) else NA_real_
  }
  for (p in pairs) {
    dxy <- out[[paste0("dxy_", p[1], "_", p[2])]]
    out[[paste0("fst_", p[1], "_", p[2])]] <- if (is.na(dxy) || dxy == 0) NA_real_ else
      1 - (out[[paste0("pi_", p[1])]] + out[[paste0("pi_", p[2])]]) / 2 / dxy
  }
  for (a in demes) {
    x <- of(a)
    counts <- colSums(x)
    out[[paste0("segregating_sites_", a)]] <- if (nrow(x)) sum(counts > 0 & counts < nrow(x)) else NA_integer_
  }
  as.data.frame(out)
}

test_that("samples carry the deme of each of their rows from their genealogy", {
  d <- demography(A = 100, B = 200, C = 50, migration = 0.01)
  set.seed(3)
  trees <- simulate_genealogy(c(B = 3, A = 4, C = 2), demography = d, nsim = 4)
  samples <- simulate_mutations(trees, 0.02)
  for (i in seq_along(trees)) {
    # The tree's demes and the sample's rows are both in the order of its
    # labels; tip "k" is of the k + 1-th deme of the sample's counts.
    labels <- rownames(samples[[i]]$haplotypes)
    expect_identical(labels, trees[[i]]$tip.label)
    expect_identical(samples[[i]]$demes, attr(trees[[i]], "demes"))
    expect_identical(samples[[i]]$demes, rep(c("B", "A", "C"), c(3, 4, 2))[as.integer(labels) + 1L])
  }
  expect_false(identical(trees[[1]]$tip.label, as.character(0:8)))
  one <- simulate_mutations(trees[[2]], 0.02)
  expect_identical(one$demes, rep(c("B", "A", "C"), c(3, 4, 2))[as.integer(rownames(one$haplotypes)) + 1L])

  # A tree labelled otherwise has its demes in the order of its labels;
  # one without them, no field; demes of another length are refused
  # before anything is drawn.
  set.seed(4)
  tree <- ape::rcoal(5)
  attr(tree, "demes") <- c("X", "Y", "X", "Y", "Y")
  sample <- simulate_mutations(tree, 1)
  expect_identical(sample$demes, c("X", "Y", "X", "Y", "Y")[match(rownames(sample$haplotypes),
    tree$tip.label)])
  expect_null(simulate_mutations(simulate_genealogy(5, 100), 0.01)$demes)
  attr(tree, "demes") <- c("X", "Y")
  before <- .Random.seed
  expect_error(simulate_mutations(tree, 1), "one deme for each tip .* for 5 tips",
    class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)

  # A tree sequence's rows are its tips 0 .. n - 1.
  set.seed(5)
  x <- simulate_genealogy(6, 1000, recombination_rate = 1e-7, sequence_length = 1e4)
  attr(x, "demes") <- rep(c("P", "Q"), each = 3)
  expect_identical(simulate_mutations(x, 1e-6)$demes, rep(c("P", "Q"), each = 3))
  attr(x, "demes") <- "P"
  expect_error(simulate_mutations(x, 1e-6), "one deme for each tip", class = "tindrel_error_argument")
})

test_that("deme_stats() gives pi and segregating sites by deme, d_xy and Hudson's F_ST by pair", {
  # By hand: A = (101, 001), B = (011, 010): pi 1 in each, d_xy 8 / 4 = 2,
  # F_ST 1 - 1 / 2; a site segregating in each deme.
  h <- rbind(c(1, 0, 1), c(0, 0, 1), c(0, 1, 1), c(0, 1, 0))
  expect_identical(deme_stats(deme_sample(h, c("A", "A", "B", "B"))), data.frame(pi_A = 1,
    pi_B = 1, dxy_A_B = 2, fst_A_B = 0.5, segregating_sites_A = 1L, segregating_sites_B = 1L))
  # Demes in their order of first appearance; a deme of one sequence has no
  # pi, and so no F_ST; identical demes' F_ST is NA where d_xy is 0.
  stats <- deme_stats(new_samples_of(list(deme_sample(h, c("B", "B", "A", "C")),
    deme_sample(h[, 0, drop = FALSE], c("B", "B", "A", "C")))))
  expect_named(stats, c("pi_B", "pi_A", "pi_C", "dxy_B_A", "dxy_B_C", "dxy_A_C", "fst_B_A",
    "fst_B_C", "fst_A_C", "segregating_sites_B", "segregating_sites_A", "segregating_sites_C"))
  expect_identical(stats$pi_A, c(NA_real_, NA_real_))
  expect_identical(stats$fst_B_A, c(NA_real_, NA_real_))
  expect_identical(stats$dxy_B_A, c(1.5, 0))
  expect_identical(stats$segregating_sites_B, c(1L, 0L))

  # Simulated samples against the pairwise differences, the demes in the
  # demography's order (not that of n); a sample lacking a deme has NA there.
  d <- demography(A = 100, B = 200, C = 50, migration = 0.01)
  set.seed(6)
  samples <- simulate_mutations(simulate_genealogy(c(C = 2, B = 3, A = 4), demography = d,
    nsim = 30), 0.02)
  expect_equal(deme_stats(samples), do.call(rbind, lapply(samples, reference_deme_stats,
    c("A", "B", "C"))), tolerance = 1e-12)
  mixed <- new_samples_of(list(samples[[1]], deme_sample(h, c("A", "A", "B", "B"))))
  stats <- deme_stats(mixed)
  expect_identical(stats$pi_C[2], NA_real_)
  expect_identical(stats$segregating_sites_C[2], NA_integer_)
  expect_equal(stats[1, ], reference_deme_stats(samples[[1]], unique(samples[[1]]$demes)),
    tolerance = 1e-12)

  # Samples without their demes are refused, as are demes that no longer
  # match the rows.
  plain <- simulate_mutations(simulate_genealogy(5, 100), 0.05)
  expect_error(deme_stats(plain), "the deme of each sequence as `demes`.* sample 1 has none",
    class = "tindrel_error_argument")
  cut <- samples[[1]]
  cut$haplotypes <- cut$haplotypes[-1, ]
  expect_error(deme_stats(cut), "sample 1 has", class = "tindrel_error_argument")
})

test_that("joint_sfs() counts the sites by derived copies in two demes", {
  # Sites (1, 0), (0, 2) and (2, 1) of A and B; C's sequence is not counted.
  h <- rbind(c(1, 0, 1), c(0, 0, 1), c(0, 1, 1), c(0, 1, 0), c(1, 1, 1))
  sample <- deme_sample(h, c("A", "A", "B", "B", "C"))
  spectrum <- joint_sfs(sample)
  expected <- matrix(0L, 3, 3, dimnames = list(A = 0:2, B = 0:2))
  expected[cbind(c(2, 1, 3), c(1, 3, 2))] <- 1L
  expect_s3_class(spectrum, "tindrel_joint_sfs")
  expect_identical(unclass(spectrum)[, ], expected)
  expect_identical(unclass(joint_sfs(sample, c("B", "A")))[, ], t(expected))
  expect_output(print(spectrum), "Joint site frequency spectrum of A \\(2 sequences, rows\\) and B \\(2, columns\\): 3 sites of 1 sample")

  # Over simulated samples: summed, each site once, its margins the counts
  # within each deme.
  d <- demography(A = 100, B = 200, migration = 0.005)
  set.seed(7)
  samples <- simulate_mutations(simulate_genealogy(c(A = 4, B = 3), demography = d, nsim = 40),
    0.02)
  spectrum <- joint_sfs(samples)
  expect_identical(dim(spectrum), c(5L, 4L))
  expect_identical(sum(spectrum), sum(sample_stats(samples)$segregating_sites))
  in_a <- unlist(lapply(samples, function(s) colSums(s$haplotypes[s$demes == "A", , drop = FALSE])))
  expect_equal(as.vector(rowSums(spectrum)), tabulate(in_a + 1, 5))
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  expect_invisible(image(spectrum))

  expect_error(joint_sfs(samples, c("A", "Z")), "must name two demes of the samples \\(A, B\\)",
    class = "tindrel_error_argument")
  expect_error(joint_sfs(deme_sample(h, rep("A", 5))), "two demes .* those of A alone",
    class = "tindrel_error_argument")
  expect_error(joint_sfs(new_samples_of(list(samples[[1]], sample))), "same numbers of sequences",
    class = "tindrel_error_argument")
})
