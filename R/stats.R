#' Summarise genealogies
#'
#' Computes, for each tree, the time to the most recent common ancestor,
#' the total branch length, the number of internal nodes and the largest
#' number of children of one node.
#'
#' Trees from elsewhere are checked before anything is computed: each must
#' be a rooted tree with branch lengths, as [ape::phylo] describes it. Its
#' `edge` matrix has two columns (parent, child) of node numbers and at
#' least one row; tips are numbered `1` to `Ntip` and internal nodes
#' `Ntip + 1` to `Ntip + Nnode`; every node but the root has exactly one
#' parent; tips have no children and internal nodes at least one; there is
#' no cycle; and every branch has a finite, non-negative length. A tree
#' is unrooted, as [ape::is.rooted()] reads it, when its root has more than
#' two children and it has no `root.edge`: its root then says nothing of
#' where the common ancestor lies. Such a tree is refused unless its tips
#' are all at one depth (their depths within a millionth of the larger of
#' the TMRCA and the number of tips, which allows for lengths rounded to
#' six decimals), as a genealogy whose root merged several lineages at
#' once has them; root any other first, with [ape::root()]. Every function
#' that takes trees ([simulate_mutations()], [validate_genealogies()])
#' applies the same rule. Anything else is refused with an error of class
#' `"tindrel_error_argument"` that names the tree and what is wrong with
#' it. The edges may come in any order, and depths are computed without
#' recursion, so a tree of any depth (a caterpillar of a million tips, say)
#' is summarised.
#'
#' @param trees An [ape::phylo] tree, an `ape` `multiPhylo` list of trees
#'   (also one that keeps its tip labels once, as [ape::read.nexus()]
#'   returns it), a list of `phylo` trees, or a character vector of Newick
#'   lines (one tree each), as returned by [simulate_genealogy()]. Trees
#'   may be binary or not, and must have branch lengths and be rooted: one
#'   whose root has more than two children and no root edge (unrooted, to
#'   [ape::is.rooted()]) is refused unless all its tips are at one depth.
#' @return A data frame with one row per tree and the columns `tmrca` (the
#'   root's age: its largest distance to a tip), `total_length` (the sum of
#'   all branch lengths), `internal_nodes` and `max_children`.
#' @export
#' @examples
#' genealogy_stats("((0:1,2:1):3,1:4);")
#'
#' set.seed(2)
#' trees <- simulate_genealogy(10, 1000, nsim = 5)
#' genealogy_stats(trees)
genealogy_stats <- function(trees) {
  # tindrel's own genealogies, which still carry their settings, are
  # rooted trees in cladewise order by construction: measured natively in
  # one pass; any other tree is checked and measured here.
  settings <- if (inherits(trees, "phylo") || inherits(trees, "multiPhylo")) {
    attr(trees, "simulation")
  }
  if (!is.null(settings)) {
    list_of <- if (inherits(trees, "phylo")) list(trees) else unclass(trees)
    attributes(list_of) <- NULL
    stats <- .Call("GenealogyStatistics", list_of, PACKAGE = "tindrel")
    # A tree changed since (its tips no longer the sample) is checked anew.
    if (all(stats[, 5] == settings$n)) {
      return(data.frame(tmrca = stats[, 1], total_length = stats[, 2],
        internal_nodes = as.integer(stats[, 3]), max_children = as.integer(stats[, 4])))
    }
  }
  trees <- as_tree_list(trees)
  table <- tree_table(trees)
  table$tips <- NULL
  table$tip_spread <- NULL
  table
}

# "the tree" when there is one, "tree 3" otherwise.
tree_name <- function(i, count) if (count == 1L) "the tree" else sprintf("tree %d", i)

# The statistics of a list of phylo trees (from as_tree_list()), after
# checking that each is a rooted tree with branch lengths: a data frame
# with the columns of genealogy_stats(), `tips`, the number of tips, and
# `tip_spread`, the deepest tip's depth less the shallowest's.
#
# All trees are checked and measured together, as one forest whose nodes
# are numbered tree after tree, so that the cost per tree is a few vector
# operations. Node depths come from pointer jumping: every node starts
# with its parent and the length of the branch above it, and each round
# adds its ancestor's distance and moves to that ancestor's ancestor, so
# after k rounds it has reached its 2^k-th ancestor or the root. That
# takes about log2(height) rounds, never recursion, for any order of the
# edges; a node that has not reached a root after enough rounds for the
# tallest possible tree lies on a cycle or below one.
tree_table <- function(trees, arg = "trees", call = sys.call(-1)) {
  force(call)
  count <- length(trees)
  fail <- function(i, format, ...) {
    abort(sprintf(paste0("`%s` must be rooted trees with branch lengths; %s ", format), arg,
      tree_name(i, count), ...), "argument", call = call)
  }
  edges <- lapply(trees, .subset2, "edge")
  branch_lengths <- lapply(trees, .subset2, "edge.length")
  labels <- lapply(trees, .subset2, "tip.label")
  nnode <- lapply(trees, .subset2, "Nnode")

  # What each tree is made of, before its contents are read.
  shape <- vapply(edges, function(e) is.matrix(e) && is.numeric(e) && ncol(e) == 2L, logical(1))
  if (!all(shape)) {
    i <- which(!shape)[1]
    fail(i, "has %s as its edge matrix, not a matrix of two columns of node numbers.",
      describe_shape(edges[[i]]))
  }
  nedges <- vapply(edges, nrow, integer(1))
  if (any(nedges == 0L)) fail(which(nedges == 0L)[1], "has no edges.")
  tips <- lengths(labels)
  if (any(tips == 0L)) fail(which(tips == 0L)[1], "has no tip labels.")
  whole_nnode <- vapply(nnode, function(m) is.numeric(m) && length(m) == 1L && is.finite(m) &&
    m == trunc(m) && m >= 1, logical(1))
  if (!all(whole_nnode)) {
    i <- which(!whole_nnode)[1]
    fail(i, "has %s as its number of internal nodes (`Nnode`), not a whole number of at least 1.",
      describe_value(nnode[[i]]))
  }
  nnode <- as.double(unlist(nnode))
  nodes <- tips + nnode
  # One edge into every node but the root. Checked before anything is
  # allocated per node, so that a huge `Nnode` costs nothing.
  if (any(nedges != nodes - 1)) {
    i <- which(nedges != nodes - 1)[1]
    fail(i, paste("has %d tips and %s internal nodes, so it needs %s edges (one into every node",
      "but the root), not %d."), tips[i], format(nnode[i], scientific = FALSE),
      format(nodes[i] - 1, scientific = FALSE), nedges[i])
  }
  no_lengths <- vapply(branch_lengths, is.null, logical(1))
  if (any(no_lengths)) {
    message <- if (count == 1L) {
      sprintf("`%s` must have branch lengths.", arg)
    } else {
      sprintf("`%s` must have branch lengths; tree %d has none.", arg, which(no_lengths)[1])
    }
    abort(message, "argument", call = call)
  }
  readable <- vapply(seq_len(count), function(i) {
    x <- branch_lengths[[i]]
    is.numeric(x) && length(x) == nedges[i] && all(is.finite(x))
  }, logical(1))
  if (!all(readable)) {
    abort(sprintf(paste("`%s` must have a finite length on every branch; %s has a missing,",
      "infinite or non-numeric one."), arg, tree_name(which(!readable)[1], count)),
      "argument", call = call)
  }

  # The forest: node j of tree i is node first[i] + j.
  tree_of_edge <- rep.int(seq_len(count), nedges)
  parent <- unlist(lapply(edges, function(e) as.double(e[, 1L])), use.names = FALSE)
  child <- unlist(lapply(edges, function(e) as.double(e[, 2L])), use.names = FALSE)
  branch <- as.double(unlist(branch_lengths, use.names = FALSE))
  bad <- !is.finite(parent) | !is.finite(child) | parent != trunc(parent) | child != trunc(child)
  if (any(bad)) {
    k <- which(bad)[1]
    fail(tree_of_edge[k], "has the edge %s -> %s: node numbers must be whole numbers.",
      describe_value(parent[k]), describe_value(child[k]))
  }
  limit <- nodes[tree_of_edge]
  bad <- parent < 1 | parent > limit | child < 1 | child > limit
  if (any(bad)) {
    k <- which(bad)[1]
    i <- tree_of_edge[k]
    fail(i, paste("has the edge %s -> %s, but its nodes are numbered 1 to %s (tips 1 to %d,",
      "internal nodes %d to %s)."), format(parent[k], scientific = FALSE),
      format(child[k], scientific = FALSE), format(nodes[i], scientific = FALSE), tips[i],
      tips[i] + 1L, format(nodes[i], scientific = FALSE))
  }
  if (any(branch < 0)) {
    k <- which(branch < 0)[1]
    fail(tree_of_edge[k], "has the negative length %s on the branch %d -> %d.",
      describe_value(branch[k]), as.integer(parent[k]), as.integer(child[k]))
  }
  first <- c(0, cumsum(nodes)[-count])
  total <- sum(nodes)
  tree_of_node <- rep.int(seq_len(count), nodes)
  local <- function(node) format(node - first[tree_of_node[node]], scientific = FALSE)
  parent <- parent + first[tree_of_edge]
  child <- child + first[tree_of_edge]
  is_tip <- rep.int(rep(c(TRUE, FALSE), count), as.vector(rbind(tips, nnode)))

  parents <- tabulate(child, total)
  if (any(parents > 1L)) {
    node <- which(parents > 1L)[1]
    fail(tree_of_node[node], "has %d parents for node %s: every node but the root has one.",
      parents[node], local(node))
  }
  children <- tabulate(parent, total)
  if (any(is_tip & children > 0L)) {
    node <- which(is_tip & children > 0L)[1]
    fail(tree_of_node[node], paste("has children under node %s, a tip (tips are numbered 1 to",
      "%d)."), local(node), tips[tree_of_node[node]])
  }
  if (any(!is_tip & children == 0L)) {
    node <- which(!is_tip & children == 0L)[1]
    fail(tree_of_node[node], paste("has no children under node %s, an internal node (internal",
      "nodes are numbered from %d)."), local(node), tips[tree_of_node[node]] + 1L)
  }

  # With one edge into every node but one, and none into any node twice,
  # each tree has exactly one node without a parent: its root.
  is_root <- parents == 0L
  up <- seq_len(total)
  up[child] <- parent
  depth <- numeric(total)
  depth[child] <- branch
  rounds <- ceiling(log2(max(nodes))) + 1
  while (!all(is_root[up])) {
    if (rounds == 0) {
      # So many steps up from a node that reaches no root end on its cycle.
      node <- up[which(!is_root[up])[1]]
      fail(tree_of_node[node], "has a cycle: node %s is its own ancestor.", local(node))
    }
    depth <- depth + depth[up]
    up <- up[up]
    rounds <- rounds - 1
  }
  tip_tree <- tree_of_node[is_tip]
  tip_depths <- split(depth[is_tip], tip_tree)
  tmrca <- unname(vapply(tip_depths, max, numeric(1)))
  spread <- tmrca - unname(vapply(tip_depths, min, numeric(1)))

  # The one rule on roots, as ape::is.rooted() reads a tree: a root of more
  # than two children and no root edge marks an unrooted tree, whose root
  # is any node. A genealogy may have such a root (a star, a Wright-Fisher
  # generation that merged several lineages at once) and then has all its
  # tips at one depth, which fixes its root; such a tree is read, any other
  # unrooted one refused.
  root_children <- children[is_root]
  root_edge <- vapply(trees, function(tree) !is.null(.subset2(tree, "root.edge")), logical(1))
  unrooted <- root_children > 2L & !root_edge & !one_depth(spread, tmrca, tips)
  if (any(unrooted)) {
    i <- which(unrooted)[1]
    fail(i, paste("is unrooted (its root has %d children and no root edge, and its tips are at",
      "depths from %s to %s): root it first, with ape::root()."), root_children[i],
      format(tmrca[i] - spread[i], digits = 6), format(tmrca[i], digits = 6))
  }
  data.frame(
    tmrca = tmrca,
    total_length = vapply(branch_lengths, function(x) sum(as.double(x)), numeric(1)),
    internal_nodes = as.integer(nnode),
    max_children = unname(vapply(split(children[!is_tip], tree_of_node[!is_tip]), max,
      integer(1))),
    tips = tips,
    tip_spread = spread,
    row.names = NULL
  )
}

# Whether tips whose depths are `spread` apart (the deepest less the
# shallowest, in trees of this `tmrca` and number of `tips`) are at one
# depth, as a genealogy of a sample taken at one time has them: within a
# millionth of the larger of the TMRCA and the number of tips (lengths
# rounded to six decimals along a path from the root are off by less).
one_depth <- function(spread, tmrca, tips) spread <= 1e-6 * pmax(tmrca, tips)
