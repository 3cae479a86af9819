#' Summarise genealogies
#'
#' Computes, for each tree, the time to the most recent common ancestor,
#' the total branch length, the number of internal nodes and the largest
#' number of children of one node.
#'
#' @param trees An [ape::phylo] tree, an `ape` `multiPhylo` list of trees,
#'   or a character vector of Newick lines (one tree each), as returned by
#'   [simulate_genealogy()]. Trees may be binary or not, and must have
#'   branch lengths.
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
  trees <- as_tree_list(trees)
  stats <- vapply(trees, tree_stats, numeric(4))
  data.frame(
    tmrca = stats[1, ],
    total_length = stats[2, ],
    internal_nodes = as.integer(stats[3, ]),
    max_children = as.integer(stats[4, ]),
    row.names = NULL
  )
}

as_tree_list <- function(trees, call = sys.call(-1)) {
  if (is.character(trees)) {
    if (length(trees) == 0L) {
      abort(sprintf("`trees` must hold at least one Newick line, not %s.", describe_value(trees)),
        "tindrel_error_argument", call = call)
    }
    if (anyNA(trees)) {
      abort(sprintf("`trees` must be Newick lines, but element %d is NA.", which(is.na(trees))[1]),
        "tindrel_error_argument", call = call)
    }
    parsed <- lapply(trees, function(line) {
      tree <- tryCatch(ape::read.tree(text = line), error = function(e) NULL)
      if (!inherits(tree, "phylo")) {
        abort(sprintf("`trees` must be Newick lines of one tree each; could not read \"%s\".", line),
          "tindrel_error_argument", call = call)
      }
      tree
    })
    trees <- parsed
  }
  if (inherits(trees, "phylo")) trees <- list(trees)
  if (!inherits(trees, "multiPhylo") && !(is.list(trees) && length(trees) > 0L &&
    all(vapply(trees, inherits, logical(1), "phylo")))) {
    abort(sprintf("`trees` must be a phylo tree, a multiPhylo list or Newick text, not %s.",
      describe_value(trees)), "tindrel_error_argument", call = call)
  }
  # [[ restores the tip labels that a compressed multiPhylo keeps once.
  trees <- lapply(seq_along(trees), function(i) trees[[i]])
  finite <- vapply(trees, function(tree) is.numeric(tree$edge.length) &&
    length(tree$edge.length) == nrow(tree$edge) && all(is.finite(tree$edge.length)), logical(1))
  if (!all(finite)) {
    first <- which(!finite)[1]
    abort(if (is.null(trees[[first]]$edge.length)) "`trees` must have branch lengths." else
      sprintf(paste("`trees` must have a finite length on every branch; tree %d has",
        "a missing, infinite or non-numeric one."), first), "tindrel_error_argument", call = call)
  }
  trees
}

tree_stats <- function(tree) {
  nbr_tips <- length(tree$tip.label)
  depth <- ape::node.depth.edgelength(tree)
  c(
    max(depth[seq_len(nbr_tips)]),
    sum(tree$edge.length),
    tree$Nnode,
    max(tabulate(tree$edge[, 1]))
  )
}
