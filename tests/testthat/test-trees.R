# Trees from elsewhere, read and checked before anything takes them as
# genealogies (through genealogy_stats() and the other functions that
# take trees).

test_that("genealogy_stats reads trees that share one set of tip labels", {
  set.seed(9)
  trees <- simulate_genealogy(6, 100, nsim = 3)
  file <- withr::local_tempfile(fileext = ".nex")
  ape::write.nexus(trees, file = file)
  compressed <- ape::read.nexus(file)
  expect_false(is.null(attr(compressed, "TipLabel")))
  expect_equal(genealogy_stats(compressed), genealogy_stats(trees), tolerance = 1e-6)
})

test_that("genealogy_stats reads a multiPhylo without its `[[` method", {
  # ape's `[[` for a multiPhylo copies the whole list on each call, so a
  # loop over it costs the square of the number of trees. A multiPhylo
  # whose `[[` fails must still be read, and 40000 trees read correctly.
  set.seed(10)
  trees <- simulate_genealogy(6, 100, nsim = 50)
  big <- structure(rep(unclass(trees), 800), class = c("tindrel_test_no_subset", "multiPhylo"))
  registerS3method("[[", "tindrel_test_no_subset", function(x, i) stop("`[[` was called"))
  expect_error(big[[1]], "`\\[\\[` was called")
  # (as a plain list, measured by the same checked path as `big`)
  stats <- genealogy_stats(unclass(trees)[seq_along(trees)])
  expect_identical(genealogy_stats(big), stats[rep(seq_len(50), 800), ], ignore_attr = "row.names")
  # The same for one that keeps its tip labels once.
  compressed <- ape::.compressTipLabel(trees)
  class(compressed) <- c("tindrel_test_no_subset", "multiPhylo")
  expect_equal(genealogy_stats(compressed), stats)
})

test_that("genealogy_stats refuses what is not a tree", {
  expect_error(genealogy_stats(42), "`trees` must be a phylo tree, a multiPhylo list or Newick text, not 42.")
  expect_error(genealogy_stats(character(0)), "at least one Newick line")
  expect_error(genealogy_stats("not a tree"), "could not read \"not a tree\"")
  expect_error(genealogy_stats("((a,b),c);"), "must have branch lengths")
  expect_error(genealogy_stats(c("((0:1,2:1):3,1:4);", NA)), "element 2 is NA")
  expect_error(genealogy_stats(list()), "not an empty list", class = "tindrel_error_argument")
  expect_error(genealogy_stats(structure(list(), class = "multiPhylo")), "not an empty multiPhylo",
    class = "tindrel_error_argument")
  expect_error(genealogy_stats(list(ape::rcoal(3), "tree")), "element 2 is the string \"tree\"",
    class = "tindrel_error_argument")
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

test_that("genealogy_stats checks the structure of a tree before reading it", {
  # Tips 1..3, internal nodes 4 (the root) and 5: ((a:1,b:2):3,c:4).
  base <- ape::read.tree(text = "((a:1,b:2):3,c:4);")
  expect_identical(unclass(base)$edge, matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), 4))
  change <- function(...) {
    tree <- base
    for (part in list(...)) tree[[part[[1]]]] <- part[[2]]
    tree
  }
  edge <- function(row, value) {
    e <- base$edge
    e[row, ] <- value
    list("edge", e)
  }
  cases <- list(
    list(change(list("edge", as.vector(base$edge))),
      "has an integer vector of length 8 as its edge matrix, not a matrix of two columns"),
    list(change(list("edge", cbind(base$edge, 1L))), "has an integer matrix of 3 columns"),
    list(change(list("edge", matrix(as.character(base$edge), 4))), "has a character matrix of 2"),
    list(change(list("edge", base$edge[0, , drop = FALSE]), list("edge.length", numeric(0))),
      "has no edges"),
    list(change(list("edge", base$edge + 0.5)), "has the edge 4.5 -> 5.5: node numbers must be whole"),
    list(change(edge(2, c(5, NA))), "has the edge 5 -> NA: node numbers must be whole"),
    list(change(edge(2, c(5, 9))), "has the edge 5 -> 9, but its nodes are numbered 1 to 5 \\(tips 1 to 3, internal nodes 4 to 5\\)"),
    list(change(edge(2, c(0, 1))), "has the edge 0 -> 1, but its nodes are numbered 1 to 5"),
    list(change(list("Nnode", 3L)), "has 3 tips and 3 internal nodes, so it needs 5 edges \\(one into every node but the root\\), not 4"),
    # Checked before anything is allocated for so many nodes.
    list(change(list("Nnode", 1e9)), "needs 1000000002 edges"),
    list(change(list("Nnode", NA)), "has NA as its number of internal nodes \\(`Nnode`\\)"),
    list(change(list("Nnode", 1.5)), "has 1.5 as its number of internal nodes"),
    list(change(list("tip.label", NULL)), "has no tip labels"),
    list(change(edge(4, c(4, 1))), "has 2 parents for node 1: every node but the root has one"),
    list(change(edge(1, c(1, 5))), "has children under node 1, a tip \\(tips are numbered 1 to 3\\)"),
    list(change(list("edge.length", c(1, 2, -0.5, 4))), "has the negative length -0.5 on the branch 5 -> 2"),
    list(change(list("edge.length", NULL)), "^`trees` must have branch lengths.$"),
    list(change(list("edge.length", 1:3)), "must have a finite length on every branch"),
    list(change(list("edge.length", c("1", "2", "3", "4"))), "must have a finite length on every branch")
  )
  for (case in cases) {
    expect_error(genealogy_stats(case[[1]]), case[[2]], class = "tindrel_error_argument",
      label = case[[2]])
  }
  # A root with one tip below it, and two internal nodes that are each
  # other's parent: every node but the root has one parent, yet 5 and 6
  # never reach the root.
  cycle <- structure(list(edge = cbind(c(4L, 5L, 6L, 5L, 6L), c(1L, 6L, 5L, 2L, 3L)),
    edge.length = rep(1, 5), tip.label = c("a", "b", "c"), Nnode = 3L), class = "phylo")
  expect_error(genealogy_stats(cycle), "the tree has a cycle: node [56] is its own ancestor",
    class = "tindrel_error_argument")
  expect_error(genealogy_stats(list(base, base, cycle)), "tree 3 has a cycle",
    class = "tindrel_error_argument")
  # An internal node without children would be a tip that is not counted.
  childless <- structure(list(edge = cbind(c(4L, 4L, 4L), c(1L, 2L, 3L)),
    edge.length = rep(1, 3), tip.label = c("a", "b", "c"), Nnode = 2L), class = "phylo")
  childless$edge <- rbind(childless$edge, c(4L, 5L))
  childless$edge.length <- rep(1, 4)
  expect_error(genealogy_stats(childless), "has no children under node 5, an internal node",
    class = "tindrel_error_argument")
  # Zero-length branches are lengths like any other.
  expect_identical(genealogy_stats(change(list("edge.length", c(0, 0, 0, 4))))$tmrca, 4)
})

test_that("every function that takes trees applies one rule on roots", {
  # ape::is.rooted() calls a tree unrooted when its root has more than two
  # children and it has no root edge. Such a tree is read when its tips
  # are at one depth (a star, a root that merged three lineages; lengths
  # rounded to six decimals included), and refused otherwise, with one
  # classed error, worded alike, from every function that takes trees.
  set.seed(6)
  unrooted <- ape::unroot(ape::rtree(6))
  with_root_edge <- unrooted
  with_root_edge$root.edge <- 0
  cases <- list(
    list(tree = unrooted, refused = TRUE),
    list(tree = ape::unroot(ape::rcoal(6)), refused = TRUE),
    list(tree = ape::read.tree(text = "(a:1,b:1,(c:1,d:1):0.01,(e:0.5,f:0.5):0.6);"), refused = TRUE),
    list(tree = with_root_edge, refused = FALSE),
    list(tree = ape::rtree(6), refused = FALSE),
    list(tree = ape::read.tree(text = "(a:2,b:2,c:2,d:2,e:2,f:2);"), refused = FALSE),
    list(tree = ape::read.tree(text =
      "(a:0.333333,b:0.333333,(c:0.166667,d:0.166667):0.166667,(e:0.111111,f:0.111111):0.222222);"),
      refused = FALSE)
  )
  takers <- list(
    genealogy_stats = function(trees) genealogy_stats(trees),
    simulate_mutations = function(trees) simulate_mutations(trees, 0.5),
    validate_genealogies = function(trees) validate_genealogies(6, 1, genealogies = trees)
  )
  for (k in seq_along(cases)) {
    trees <- rep(list(cases[[k]]$tree), 100)
    trees[[1]] <- ape::rcoal(6)
    messages <- vapply(names(takers), function(name) {
      result <- tryCatch(takers[[name]](trees), tindrel_error_argument = function(e) e)
      if (!inherits(result, "tindrel_error_argument")) return(NA_character_)
      sub("^`(trees|genealogies)`", "`trees`", conditionMessage(result))
    }, character(1))
    if (cases[[k]]$refused) {
      expect_false(anyNA(messages), label = paste("case", k))
      expect_identical(unname(messages), rep(messages[[1]], 3), label = paste("case", k))
      expect_match(messages[[1]], paste("^`trees` must be rooted trees with branch lengths; tree 2 is",
        "unrooted \\(its root has [34] children and no root edge, and its tips are at depths from"))
      expect_match(messages[[1]], "root it first, with ape::root\\(\\)\\.$")
    } else {
      expect_true(all(is.na(messages)), label = paste("case", k, messages))
    }
  }
  # The TMRCA of a tree read is the root's largest distance to a tip.
  expect_equal(genealogy_stats(with_root_edge)$tmrca,
    max(ape::node.depth.edgelength(with_root_edge)[1:6]))
})
