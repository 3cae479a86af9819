test_that("genealogy_stats reads binary and multifurcating fixtures", {
  fixtures <- c(
    binary = "((0:2,2:2):3,1:5);",
    three_children = "((0:1,1:1,2:1):4,3:5);",
    star = "(0:1.5,1:1.5,2:1.5,3:1.5);"
  )
  expected <- data.frame(
    tmrca = c(5, 5, 1.5), total_length = c(12, 12, 6),
    internal_nodes = c(2L, 2L, 1L), max_children = c(2L, 3L, 4L)
  )
  expect_equal(genealogy_stats(fixtures), expected)
  trees <- ape::read.tree(text = fixtures)
  expect_equal(genealogy_stats(trees), expected)
  expect_equal(genealogy_stats(unclass(trees)), expected)
  expect_equal(genealogy_stats(trees[[2]]), expected[2, ], ignore_attr = TRUE)
  # Not ultrametric: the TMRCA is the root's largest distance to a tip.
  expect_equal(genealogy_stats("((a:1,b:7):2,c:0);")$tmrca, 9)
})

test_that("genealogy_stats agrees with the simulated trees", {
  set.seed(8)
  trees <- simulate_genealogy(12, 20, model = "wright_fisher", nsim = 20)
  stats <- genealogy_stats(trees)
  expect_identical(nrow(stats), 20L)
  # Wright-Fisher times are whole generations.
  expect_equal(stats$tmrca, round(stats$tmrca))
  expect_true(all(stats$internal_nodes <= 11L))
  expect_identical(stats$internal_nodes == 11L, stats$max_children == 2L)
  expect_equal(genealogy_stats(ape::write.tree(trees)), stats, tolerance = 1e-6)
})

test_that("genealogy_stats matches ape's depths whatever the order of the edges", {
  # ape's depths, computed by another route, are the reference
  # (stats_by_hand() in helper-references.R); the edges are then given in
  # postorder and in a random order, where a child may come before its
  # parent.
  set.seed(12)
  trees <- c(unclass(simulate_genealogy(30, 500, nsim = 5)),
    unclass(simulate_genealogy(30, 8, model = "wright_fisher", nsim = 5)),
    list(ape::rtree(40), ape::rtree(3)))
  reference <- stats_by_hand(trees)
  expect_equal(genealogy_stats(trees), reference, tolerance = 1e-12)
  reorder_edges <- function(tree, order) {
    tree$edge <- tree$edge[order, ]
    tree$edge.length <- tree$edge.length[order]
    attr(tree, "order") <- NULL
    tree
  }
  postorder <- lapply(trees, ape::reorder.phylo, order = "postorder")
  shuffled <- lapply(trees, function(tree) reorder_edges(tree, sample(nrow(tree$edge))))
  expect_equal(genealogy_stats(postorder), reference, tolerance = 1e-12)
  expect_equal(genealogy_stats(shuffled), reference, tolerance = 1e-12)
  # Node numbers stored as doubles read as the same tree.
  doubles <- lapply(trees, function(tree) {
    storage.mode(tree$edge) <- "double"
    tree
  })
  expect_identical(genealogy_stats(doubles), genealogy_stats(trees))
})

test_that("genealogy_stats summarises a caterpillar of 100000 tips without recursion", {
  # ape's recursive depth computation overflows the C stack on this tree,
  # which kills the session; here the depths are computed iteratively.
  n <- 100000L
  caterpillar <- ape::stree(n, "left")
  caterpillar$edge.length <- rep(1, nrow(caterpillar$edge))
  expected <- data.frame(tmrca = n - 1.0, total_length = 2.0 * (n - 1), internal_nodes = n - 1L,
    max_children = 2L)
  expect_identical(genealogy_stats(caterpillar), expected)
  # The same caterpillar with its edges from the tips up, and with the
  # branches lengthening towards the root.
  upwards <- caterpillar
  upwards$edge <- caterpillar$edge[rev(seq_len(nrow(caterpillar$edge))), ]
  expect_identical(genealogy_stats(upwards), expected)
  # With lengths 1, 2, ... on the spine and 0 on the tips' branches, the
  # deepest tip hangs from the last spine node, at the sum of them all.
  spine <- caterpillar$edge[, 2] > n
  graded <- caterpillar
  graded$edge.length[spine] <- seq_len(sum(spine))
  graded$edge.length[!spine] <- 0
  expect_equal(genealogy_stats(graded)$tmrca, sum(seq_len(sum(spine))))
})

test_that("tindrel's own genealogies are measured natively, as any tree is", {
  # The native pass trusts tindrel's trees (rooted, cladewise); the same
  # trees as plain lists go through the checked path. A tree reordered
  # since, or with tips dropped, falls back to the checked path too.
  set.seed(14)
  for (model in c("coalescent", "wright_fisher")) {
    trees <- simulate_genealogy(15, 30, model = model, nsim = 20)
    expect_equal(genealogy_stats(trees), genealogy_stats(unclass(trees)[1:20]), tolerance = 1e-12)
    one <- trees[[3]]
    attr(one, "simulation") <- attr(trees, "simulation")
    class(one) <- c("tindrel_genealogy", "phylo")
    postorder <- ape::reorder.phylo(one, "postorder")
    expect_equal(genealogy_stats(postorder), genealogy_stats(unclass(trees)[3]), tolerance = 1e-12)
    # Parts changed since, which the native pass cannot read, are checked.
    doubled <- one
    doubled$edge <- doubled$edge + 0
    expect_equal(genealogy_stats(doubled), genealogy_stats(unclass(trees)[3]), tolerance = 1e-12)
    bare <- one
    bare$edge.length <- NULL
    expect_error(genealogy_stats(bare), "branch lengths", class = "tindrel_error_argument")
  }
})
