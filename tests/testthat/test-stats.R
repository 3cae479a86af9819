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
  expect_equal(genealogy_stats(trees[[2]]), expected[2, ], ignore_attr = TRUE)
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

test_that("genealogy_stats reads trees that share one set of tip labels", {
  set.seed(9)
  trees <- simulate_genealogy(6, 100, nsim = 3)
  file <- withr::local_tempfile(fileext = ".nex")
  ape::write.nexus(trees, file = file)
  compressed <- ape::read.nexus(file)
  expect_false(is.null(attr(compressed, "TipLabel")))
  expect_equal(genealogy_stats(compressed), genealogy_stats(trees), tolerance = 1e-6)
})

test_that("genealogy_stats refuses what is not a tree", {
  expect_error(genealogy_stats(42), "`trees` must be a phylo tree, a multiPhylo list or Newick text, not 42.")
  expect_error(genealogy_stats(character(0)), "at least one Newick line")
  expect_error(genealogy_stats("not a tree"), "could not read \"not a tree\"")
  expect_error(genealogy_stats("((a,b),c);"), "must have branch lengths")
  expect_error(genealogy_stats(c("((0:1,2:1):3,1:4);", NA)), "element 2 is NA")
  # One length missing or unreadable is named, not passed on to ape.
  partial <- ape::read.tree(text = "((a:1,b:1):1,c:2);")
  partial$edge.length[2] <- NA
  infinite <- partial
  infinite$edge.length[2] <- Inf
  for (trees in list("((0:1,2:1),1:4);", "((0:abc,2:1):3,1:4);", partial,
                     c(ape::rcoal(3), infinite))) {
    expect_error(genealogy_stats(trees), "finite length on every branch",
      class = "tindrel_error_argument")
  }
  expect_error(genealogy_stats(c(ape::rcoal(3), infinite)), "tree 2 has")
})
