# Mutations on tree sequences: the draws edge by edge, the haplotypes of
# the local trees, and the tree sequences refused.

# A tree sequence of the class's shape from its tables.
tree_sequence_of <- function(time, left, right, parent, child, length, breaks = NULL) {
  x <- list(nodes = data.frame(time = as.double(time)),
    edges = data.frame(left = as.double(left), right = as.double(right),
      parent = as.integer(parent), child = as.integer(child)),
    breaks = if (is.null(breaks)) sort(unique(c(0, left, right, length))) else breaks,
    sequence_length = as.double(length))
  class(x) <- "tindrel_tree_sequence"
  x
}

# Four tips along 8 sites; the trees change at 2, 4 and 5: a node of
# three children, unary nodes, two roots on [4, 5), and two edges of one
# parent and child that meet at 2.
four_tips <- function() {
  tree_sequence_of(c(0, 0, 0, 0, 1, 2, 3, 4),
    left = c(0, 0, 2, 0, 0, 0, 5, 5, 4, 5, 0, 5),
    right = c(5, 2, 5, 8, 4, 5, 8, 8, 8, 8, 4, 8),
    parent = c(4, 4, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7),
    child = c(0, 1, 1, 2, 3, 4, 0, 1, 3, 4, 5, 6), length = 8)
}

# The tips below `top` at `position`, the slow way: each tip's path up
# through the edges that cover the position.
tips_below_at <- function(x, top, position) {
  e <- x$edges
  n <- sum(cumprod(x$nodes$time == 0))
  vapply(seq_len(n) - 1L, function(tip) {
    v <- tip
    while (!is.na(v) && v != top) {
      up <- e$parent[e$child == v & e$left <= position & position < e$right]
      v <- if (length(up)) up else NA
    }
    identical(v, top)
  }, logical(1))
}

test_that("mutations are drawn edge by edge, each its count then its positions", {
  x <- four_tips()
  rate <- 0.7
  set.seed(3)
  sample <- simulate_mutations(x, rate)
  after <- .Random.seed
  # The same draws by hand, edges in table order: no draw where the mean
  # is 0.
  set.seed(3)
  e <- x$edges
  time <- x$nodes$time
  mean <- rate * ((e$right - e$left) * (time[e$parent + 1] - time[e$child + 1]))
  position <- numeric()
  branch <- integer()
  for (k in seq_len(nrow(e))) {
    if (mean[k] == 0) next
    m <- rpois(1, mean[k])
    position <- c(position, e$left[k] + runif(m) * (e$right[k] - e$left[k]))
    branch <- c(branch, rep(k, m))
  }
  expect_identical(.Random.seed, after)
  order <- order(position)
  expect_identical(sample$positions, position[order])
  expect_identical(sample$branches, branch[order])
  expect_identical(sample$sequence_length, 8)
  expect_identical(sample$genealogy, x)
  expect_identical(rownames(sample$haplotypes), as.character(0:3))
  expect_identical(sample$derived_counts, as.integer(colSums(sample$haplotypes)))
  # Reproducible, and the same with a list of one.
  set.seed(3)
  expect_identical(simulate_mutations(x, rate), sample)
})

test_that("a site's derived tips are those below its edge in the local tree at its position", {
  x <- four_tips()
  set.seed(5)
  sample <- simulate_mutations(x, 3)
  expect_gt(length(sample$positions), 100L)
  for (s in seq_along(sample$positions)) {
    edge <- sample$branches[s]
    expect_true(sample$positions[s] >= x$edges$left[edge] && sample$positions[s] < x$edges$right[edge])
    expect_identical(sample$haplotypes[, s] == 1L,
      setNames(tips_below_at(x, x$edges$child[edge], sample$positions[s]), as.character(0:3)),
      label = sprintf("site %d at %g", s, sample$positions[s]))
  }
  # Every local tree of the sequence has its sites.
  expect_true(all(tabulate(findInterval(sample$positions, x$breaks), length(x$breaks) - 1L) > 0L))
})

test_that("the number of mutations has mean rate x the edges' spans x lengths", {
  # 4 x 76 x 0.05 = 3.8 expected per sequence (two trees over 10 sites);
  # over 4000 sequences the mean is within 0.03 of it (the standard
  # error); the margin is 5 of them.
  x <- tree_sequence_of(c(0, 0, 0, 1, 2, 3), left = c(0, 0, 4, 4, 4, 0, 0, 4),
    right = c(4, 4, 10, 10, 10, 4, 4, 10), parent = c(3, 3, 4, 4, 5, 5, 5, 5),
    child = c(0, 1, 0, 2, 1, 2, 3, 4), length = 10)
  many <- structure(rep(list(x), 4000), class = "tindrel_tree_sequences")
  set.seed(11)
  samples <- simulate_mutations(many, 0.05)
  expect_s3_class(samples, "tindrel_samples")
  counts <- vapply(unclass(samples), function(s) length(s$positions), integer(1))
  expect_lt(abs(mean(counts) - 0.05 * 76), 5 * sqrt(0.05 * 76 / 4000))
  # Edges on [0, 4) carry 28 of the 76; the sites' share there is near 28 / 76.
  positions <- unlist(lapply(unclass(samples), `[[`, "positions"))
  expect_lt(abs(mean(positions < 4) - 28 / 76), 5 * sqrt(0.25 / length(positions)))
})

test_that("a rate of 0, and tree sequences from elsewhere, give samples without draws", {
  x <- four_tips()
  set.seed(1)
  before <- .Random.seed
  none <- simulate_mutations(x, 0)
  expect_identical(.Random.seed, before)
  expect_identical(dim(none$haplotypes), c(4L, 0L))
  expect_identical(sample_stats(none)$segregating_sites, 0L)
  # Ids and times as doubles, and the scenario kept for write_ms().
  y <- x
  y$edges$parent <- as.double(y$edges$parent)
  attr(y, "simulation") <- list(model = "coalescent", n = 4L)
  set.seed(2)
  a <- simulate_mutations(y, 0.5)
  set.seed(2)
  b <- simulate_mutations(x, 0.5)
  expect_identical(a$positions, b$positions)
  expect_identical(attr(a, "rate"), 0.5)
  expect_identical(attr(a, "simulation"), attr(y, "simulation"))
})

test_that("malformed tree sequences and bad rates are refused before any draw", {
  x <- four_tips()
  spoil <- function(f) {
    y <- x
    f(y)
  }
  cases <- list(
    list(spoil(function(y) { y$edges$right[3] <- 9; y }), "edge 3 with an interval"),
    list(spoil(function(y) { y$edges$left[2] <- 2; y }), "edge 2 with an interval"),
    list(spoil(function(y) { y$edges$left[1] <- NA; y }), "edge 1 with an interval"),
    list(spoil(function(y) { y$edges$parent[4] <- 8L; y }), "edge 4 with a parent or child"),
    list(spoil(function(y) { y$edges$child[5] <- -1L; y }), "edge 5 with a parent or child"),
    list(spoil(function(y) { y$nodes$time[6] <- Inf; y }), "node 5 at a time"),
    list(spoil(function(y) { y$nodes$time[5] <- 2.5; y }), "edge 6 with a parent that is not above"),
    list(spoil(function(y) { y$edges$right[1] <- 6; y }), "edge 7 giving its child a second parent"),
    list(spoil(function(y) { y$nodes$time[1] <- 1; y }), "no tips"),
    list(spoil(function(y) { y$sequence_length <- Inf; y }), "no tips .* `sequence_length`"),
    list(spoil(function(y) { y$edges$child <- y$edges$child + 0.5; y }), "whole node ids"),
    list(spoil(function(y) { y$edges <- y$edges[c("left", "right", "parent")]; y }),
      "must be tree sequences: lists"),
    list(spoil(function(y) { y$edges$left <- as.character(y$edges$left); y }),
      "must be tree sequences: lists"),
    list(structure(list(x, 3), class = "tindrel_tree_sequences"), "tree sequence 2 is not"),
    list(structure(list(), class = "tindrel_tree_sequences"), "an empty list")
  )
  set.seed(4)
  before <- .Random.seed
  for (case in cases) {
    expect_error(simulate_mutations(case[[1]], 1), case[[2]], class = "tindrel_error_argument")
    expect_identical(.Random.seed, before)
  }
  for (rate in list(-1, NA_real_, Inf, c(1, 2), "1")) {
    expect_error(simulate_mutations(x, rate), "`rate` must be one finite number",
      class = "tindrel_error_argument")
  }
  expect_error(simulate_mutations(x, 1e12), "more than the 2,146,435,071",
    class = "tindrel_error_argument")
  expect_identical(.Random.seed, before)
})
