# Trees from elsewhere: ape trees, lists of them or Newick lines, read as a
# plain list of phylo trees (as_tree_list()), and checked and measured
# together (tree_table()) before anything takes them as genealogies. The
# statistics (stats.R), the mutations (mutations.R) and the validations
# (validate.R) read trees through these, so that every function that
# takes trees applies one set of rules.

# `trees` (a phylo, a multiPhylo, a list of phylo or Newick lines) as a
# plain list of phylo trees, each with its tip labels; `arg` names the
# argument in errors.
#
# A multiPhylo is read through unclass(): ape's `[[` for it copies the
# whole list on every call (ape 5.7), which makes a loop over the trees
# quadratic in their number. Its tip labels, when it keeps them once in
# the attribute "TipLabel", are put back on every tree here.
as_tree_list <- function(trees, arg = "trees", call = sys.call(-1)) {
  force(call)
  if (is.character(trees)) trees <- read_newick_lines(trees, arg, call)
  if (inherits(trees, "phylo")) return(list(trees))
  labels <- attr(trees, "TipLabel")
  is_list <- is.list(trees) && !is.object(trees) || inherits(trees, "multiPhylo")
  if (!is_list || length(trees) == 0L) {
    what <- if (is_list) sprintf("an empty %s", if (is.object(trees)) "multiPhylo" else "list") else
      describe_value(trees)
    abort(sprintf("`%s` must be a phylo tree, a multiPhylo list or Newick text, not %s.", arg,
      what), "argument", call = call)
  }
  trees <- unclass(trees)
  attributes(trees) <- NULL
  phylo <- vapply(trees, inherits, logical(1), "phylo")
  if (!all(phylo)) {
    first <- which(!phylo)[1]
    abort(sprintf("`%s` must be a phylo tree, a multiPhylo list or Newick text; element %d is %s.",
      arg, first, describe_value(trees[[first]])), "argument", call = call)
  }
  if (!is.null(labels)) {
    lapply(trees, function(tree) {
      tree$tip.label <- labels
      tree
    })
  } else {
    trees
  }
}

read_newick_lines <- function(lines, arg, call) {
  if (length(lines) == 0L) {
    abort(sprintf("`%s` must hold at least one Newick line, not %s.", arg, describe_value(lines)),
      "argument", call = call)
  }
  if (anyNA(lines)) {
    abort(sprintf("`%s` must be Newick lines, but element %d is NA.", arg, which(is.na(lines))[1]),
      "argument", call = call)
  }
  lapply(lines, function(line) {
    tree <- tryCatch(ape::read.tree(text = line), error = function(e) NULL)
    if (!inherits(tree, "phylo")) {
      abort(sprintf("`%s` must be Newick lines of one tree each; could not read \"%s\".", arg,
        line), "argument", call = call)
    }
    tree
  })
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
  fail <- tree_failure(arg, length(trees), call)
  parts <- tree_parts(trees, fail, arg, call)
  forest <- tree_forest(parts, fail)
  nodes <- forest_nodes(forest, parts, fail)
  depth <- forest_depths(forest, nodes, parts, fail)
  tip_depths <- split(depth[nodes$is_tip], nodes$tree[nodes$is_tip])
  tmrca <- unname(vapply(tip_depths, max, numeric(1)))
  spread <- tmrca - unname(vapply(tip_depths, min, numeric(1)))
  refuse_unrooted(trees, nodes$children[nodes$is_root], tmrca, spread, parts$tips, fail)
  data.frame(
    tmrca = tmrca,
    total_length = vapply(parts$branch_lengths, function(x) sum(as.double(x)), numeric(1)),
    internal_nodes = as.integer(parts$nnode),
    max_children = unname(vapply(split(nodes$children[!nodes$is_tip],
      nodes$tree[!nodes$is_tip]), max, integer(1))),
    tips = parts$tips,
    tip_spread = spread,
    row.names = NULL
  )
}

# The error for tree `i` of `count` in the argument `arg`: "`trees` must be
# rooted trees with branch lengths; tree 3 ..." and what is wrong with it.
tree_failure <- function(arg, count, call) {
  function(i, format, ...) {
    abort(sprintf(paste0("`%s` must be rooted trees with branch lengths; %s ", format), arg,
      tree_name(i, count), ...), "argument", call = call)
  }
}

# What each tree is made of, checked before its contents are read: its
# edge matrix, branch lengths, tips and internal nodes, with one edge into
# every node but the root.
tree_parts <- function(trees, fail, arg, call) {
  count <- length(trees)
  edges <- lapply(trees, .subset2, "edge")
  branch_lengths <- lapply(trees, .subset2, "edge.length")
  labels <- lapply(trees, .subset2, "tip.label")
  nnode <- lapply(trees, .subset2, "Nnode")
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
  list(edges = edges, branch_lengths = branch_lengths, nedges = nedges, tips = tips,
    nnode = nnode, nodes = nodes)
}

# The trees as one forest, node j of tree i its node first[i] + j: every
# edge's parent, child and length, each edge of whole node numbers within
# its tree and of a length of at least 0.
tree_forest <- function(parts, fail) {
  count <- length(parts$edges)
  nodes <- parts$nodes
  tips <- parts$tips
  tree_of_edge <- rep.int(seq_len(count), parts$nedges)
  parent <- unlist(lapply(parts$edges, function(e) as.double(e[, 1L])), use.names = FALSE)
  child <- unlist(lapply(parts$edges, function(e) as.double(e[, 2L])), use.names = FALSE)
  branch <- as.double(unlist(parts$branch_lengths, use.names = FALSE))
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
  list(parent = parent + first[tree_of_edge], child = child + first[tree_of_edge],
    branch = branch, first = first, total = sum(nodes))
}

# The nodes of the forest: the tree of each, which are tips, their numbers
# of parents and of children, and the roots; a node of two parents, a tip
# with children or an internal node without refused.
forest_nodes <- function(forest, parts, fail) {
  count <- length(parts$edges)
  tips <- parts$tips
  tree_of_node <- rep.int(seq_len(count), parts$nodes)
  local <- function(node) format(node - forest$first[tree_of_node[node]], scientific = FALSE)
  is_tip <- rep.int(rep(c(TRUE, FALSE), count), as.vector(rbind(tips, parts$nnode)))
  parents <- tabulate(forest$child, forest$total)
  if (any(parents > 1L)) {
    node <- which(parents > 1L)[1]
    fail(tree_of_node[node], "has %d parents for node %s: every node but the root has one.",
      parents[node], local(node))
  }
  children <- tabulate(forest$parent, forest$total)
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
  list(tree = tree_of_node, is_tip = is_tip, children = children, is_root = parents == 0L,
    local = local)
}

# Every node's depth below its root, by pointer jumping (see tree_table());
# a tree with a cycle refused.
forest_depths <- function(forest, nodes, parts, fail) {
  up <- seq_len(forest$total)
  up[forest$child] <- forest$parent
  depth <- numeric(forest$total)
  depth[forest$child] <- forest$branch
  rounds <- ceiling(log2(max(parts$nodes))) + 1
  while (!all(nodes$is_root[up])) {
    if (rounds == 0) {
      # So many steps up from a node that reaches no root end on its cycle.
      node <- up[which(!nodes$is_root[up])[1]]
      fail(nodes$tree[node], "has a cycle: node %s is its own ancestor.", nodes$local(node))
    }
    depth <- depth + depth[up]
    up <- up[up]
    rounds <- rounds - 1
  }
  depth
}

# The one rule on roots, as ape::is.rooted() reads a tree: a root of more
# than two children and no root edge marks an unrooted tree, whose root is
# any node. A genealogy may have such a root (a star, a Wright-Fisher
# generation that merged several lineages at once) and then has all its
# tips at one depth, which fixes its root; such a tree is read, any other
# unrooted one refused.
refuse_unrooted <- function(trees, root_children, tmrca, spread, tips, fail) {
  root_edge <- vapply(trees, function(tree) !is.null(.subset2(tree, "root.edge")), logical(1))
  unrooted <- root_children > 2L & !root_edge & !one_depth(spread, tmrca, tips)
  if (!any(unrooted)) return(invisible())
  i <- which(unrooted)[1]
  fail(i, paste("is unrooted (its root has %d children and no root edge, and its tips are at",
    "depths from %s to %s): root it first, with ape::root()."), root_children[i],
    format(tmrca[i] - spread[i], digits = 6), format(tmrca[i], digits = 6))
}

# Whether tips whose depths are `spread` apart (the deepest less the
# shallowest, in trees of this `tmrca` and number of `tips`) are at one
# depth, as a genealogy of a sample taken at one time has them: within a
# millionth of the larger of the TMRCA and the number of tips (lengths
# rounded to six decimals along a path from the root are off by less).
one_depth <- function(spread, tmrca, tips) spread <= 1e-6 * pmax(tmrca, tips)
