# Mutations on genealogies: the draws, the samples they give, and the
# trees they are dropped on.

test_that("mutations are drawn tree by tree in the documented order", {
  # A hand-made tree: edges in ape's order (4->5, 5->1, 5->2, 4->3), one of
  # length 0 that no mutation may take.
  tree <- ape::read.tree(text = "((a:1,b:0):2,c:3);")
  rate <- 1.5
  set.seed(7)
  sample <- simulate_mutations(tree, rate)
  after <- .Random.seed
  # The same draws made by hand: the number, then per mutation its branch
  # (by the running total of lengths in edge order) and its position.
  set.seed(7)
  lengths <- tree$edge.length
  m <- rpois(1, rate * sum(lengths))
  branch <- integer(m)
  position <- numeric(m)
  for (k in seq_len(m)) {
    branch[k] <- findInterval(runif(1) * sum(lengths), cumsum(lengths)) + 1L
    position[k] <- runif(1)
  }
  expect_identical(.Random.seed, after)
  order <- order(position)
  expect_identical(sample$positions, position[order])
  expect_identical(sample$branches, branch[order])
  expect_false(any(sample$branches == which(lengths == 0)))
  # The derived state sits on the tips below each site's branch.
  below <- list(c("a", "b"), "a", "b", "c")
  for (s in seq_along(sample$positions)) {
    expect_identical(rownames(sample$haplotypes)[sample$haplotypes[, s] == 1L],
      below[[sample$branches[s]]])
  }
  expect_identical(rownames(sample$haplotypes), c("a", "b", "c"))
})

test_that("edge cases give valid samples", {
  set.seed(1)
  # No mutation: a rate of 0 draws nothing and gives 0 columns.
  before <- .Random.seed
  none <- simulate_mutations(simulate_genealogy(5, 100), rate = 0)
  expect_identical(dim(none$haplotypes), c(5L, 0L))
  expect_identical(sample_stats(none)$segregating_sites, 0L)
  expect_true(is.na(sample_stats(none)$tajima_d))
  # A star tree: every site a singleton; a tree of two tips.
  star <- ape::read.tree(text = "(a:1,b:1,c:1,d:1);")
  stars <- simulate_mutations(star, 5)
  expect_true(all(colSums(stars$haplotypes) == 1L))
  pair <- simulate_mutations(ape::read.tree(text = "(x:2,y:2);"), 3)
  expect_true(all(colSums(pair$haplotypes) == 1L))
  expect_identical(site_frequency_spectrum(pair), c(`1` = length(pair$positions)))
  # Several trees, and the list's methods.
  samples <- simulate_mutations(simulate_genealogy(6, 100, nsim = 4), rate = 0.01)
  expect_s3_class(samples, "tindrel_samples")
  expect_length(samples, 4)
  expect_s3_class(samples[2:3], "tindrel_samples")
  expect_s3_class(samples[[3]], "tindrel_sample")
  expect_output(print(samples), "4 samples of 6 sequences")
  expect_s3_class(summary(samples), "tindrel_samples_summary")
})

test_that("segregating sites match theta times a1 on average", {
  # Under a constant size E[S] = theta (1 + 1/2 + ... + 1/(n - 1)); 2000
  # samples of n = 10 at theta = 5 put the mean within a few hundredths of
  # it (its standard error is about 0.1; the bound is 5 of them).
  set.seed(20)
  samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 2000), rate = 0.0025)
  expected <- 5 * sum(1 / 1:9)
  stats <- sample_stats(samples)
  expect_lt(abs(mean(stats$segregating_sites) - expected), 0.5)
  expect_lt(abs(mean(stats$pi) - 5), 0.3)
})

test_that("bad genealogies and rates are refused", {
  tree <- ape::rcoal(5)
  no_lengths <- tree
  no_lengths$edge.length <- NULL
  negative <- tree
  negative$edge.length[1] <- -1
  cases <- list(
    list(no_lengths, 1, "branch lengths"),
    list(negative, 1, "negative"),
    list(ape::unroot(ape::rtree(5)), 1, "unrooted .* ape::root\\(\\)"),
    list("not a tree", 1, "could not read"),
    list(list(1), 1, "phylo tree"),
    list(tree, -1, "`rate` must be one finite number of at least 0, not -1."),
    list(tree, NA, "`rate` must be one finite number"),
    list(tree, c(1, 2), "`rate` must be one finite number"),
    list(tree, "1", "`rate` must be one finite number")
  )
  for (case in cases) {
    expect_error(simulate_mutations(case[[1]], case[[2]]), case[[3]], class = "tindrel_error_argument")
  }
  expect_error(sample_stats(list(1)), "must be samples", class = "tindrel_error_argument")
  # One of tindrel's trees changed since into parts the native code cannot
  # read is an error, not a crash, and leaves the library usable.
  changed <- simulate_genealogy(5, 100)
  changed$edge <- changed$edge + 0
  expect_error(simulate_mutations(changed, 1), "integer edge matrix")
  expect_s3_class(simulate_mutations(simulate_genealogy(5, 100), 1), "tindrel_sample")
})

test_that("simulated samples go to ms's format and back", {
  set.seed(12)
  samples <- simulate_mutations(simulate_genealogy(7, 1000, 100, change_time = 500, nsim = 5),
    rate = 0.0025)
  file <- withr::local_tempfile(fileext = ".ms")
  write_ms(samples, file)
  first <- readLines(file, n = 1)
  # theta = 2 * 1000 * 0.0025 = 5; the change at 500 / (2 * 1000) = 0.25.
  expect_match(first, "^ms 7 5 -t 5 -eN 0.25 0.1")
  back <- read_ms(file)
  expect_length(back, 5)
  for (i in 1:5) {
    expect_identical(unname(back[[i]]$haplotypes), unname(samples[[i]]$haplotypes))
  }
  expect_identical(sample_stats(back)$segregating_sites, sample_stats(samples)$segregating_sites)
})

test_that("batches repeat the samples recorded for them", {
  # Recorded by simulate_mutations() on trees of every kind it reads:
  # tindrel's (edges depth first), Wright-Fisher ones with several children
  # to a node, ape trees with edges in postorder and with tips numbered out
  # of depth-first order, a branch of length 0, two tips, one of tindrel's
  # trees with a negative length (refused since, as any tree's, before a
  # draw), and a rate of 0. Every draw, value, attribute and name must come
  # back the same.
  for (batch in readRDS(test_path("fixtures", "mutations-batches.rds"))) {
    set.seed(batch$seed)
    trees <- if (inherits(batch$trees, "phylo")) list(batch$trees) else batch$trees
    if (any(unlist(lapply(trees, `[[`, "edge.length")) < 0)) {
      before <- .Random.seed
      expect_error(simulate_mutations(batch$trees, batch$rate), "negative length",
        class = "tindrel_error_argument")
      expect_identical(.Random.seed, before)
      next
    }
    expect_identical(simulate_mutations(batch$trees, batch$rate), batch$samples)
    expect_identical(.Random.seed, batch$after)
  }
})

test_that("a site's derived tips are the tips below its branch, whatever the edge order", {
  # The tips below each node found by R from the edge matrix (tips_below()
  # in helper-references.R), against the sample's columns, for edges depth
  # first, in postorder and with tips numbered out of depth-first order.
  set.seed(8)
  permuted <- ape::rcoal(12)
  perm <- sample(12)
  tips <- permuted$edge[, 2] <= 12
  permuted$edge[tips, 2] <- perm[permuted$edge[tips, 2]]
  permuted$tip.label[perm] <- permuted$tip.label
  trees <- list(simulate_genealogy(12, 100), simulate_genealogy(12, 10, model = "wright_fisher"),
    ape::reorder.phylo(ape::rcoal(12), "postorder"), permuted)
  for (tree in trees) {
    sample <- simulate_mutations(tree, 5 / sum(tree$edge.length) * 4)
    expect_gt(length(sample$positions), 0)
    for (s in seq_along(sample$positions)) {
      tips <- sort(tips_below(tree, tree$edge[sample$branches[s], 2]))
      expect_identical(unname(which(sample$haplotypes[, s] == 1L)), tips)
      expect_identical(sample$derived_counts[s], length(tips))
    }
    expect_identical(rownames(sample$haplotypes), tree$tip.label)
  }
})
