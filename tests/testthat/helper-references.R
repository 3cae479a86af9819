# References for the tests of genealogies and samples, computed in plain R
# by other routes than the package's native code.

# The statistics genealogy_stats() gives, from ape's depths and the edge
# matrix: the TMRCA (the root's largest distance to a tip), the total
# branch length, the number of internal nodes and the largest number of
# children of one node, one row per tree of the list `trees`.
stats_by_hand <- function(trees) {
  data.frame(
    tmrca = vapply(trees, function(tree) max(tip_depths(tree)), numeric(1)),
    total_length = vapply(trees, function(tree) sum(tree$edge.length), numeric(1)),
    internal_nodes = vapply(trees, function(tree) as.integer(tree$Nnode), integer(1)),
    max_children = vapply(trees, function(tree) max(tabulate(tree$edge[, 1])), integer(1))
  )
}

# The tips below `node` of an ape tree, found by recursion over its edge
# matrix, whatever the order of its edges: the tips that carry the derived
# state of a mutation on the branch into `node` (simulate_mutations()).
tips_below <- function(tree, node) {
  n <- length(tree$tip.label)
  if (node <= n) return(node)
  unlist(lapply(tree$edge[tree$edge[, 1] == node, 2], tips_below, tree = tree))
}
