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
#'   Or tree sequences (see [local_trees()]): one, or a list of them as
#'   [simulate_genealogy()] returns them for a recombining sequence.
#' @return A data frame with one row per tree and the columns `tmrca` (the
#'   root's age: its largest distance to a tip), `total_length` (the sum of
#'   all branch lengths), `internal_nodes` and `max_children`.
#'
#'   For tree sequences, one row per tree sequence: `trees` (its local
#'   trees), `distinct_trees` (those that differ from their left neighbour
#'   in topology or times, the first included), `mean_tmrca` and
#'   `mean_total_length` (the local trees' TMRCA and total branch length,
#'   each weighted by the number of sites the tree holds for) and
#'   `max_tmrca` (the largest local TMRCA).
#' @export
#' @examples
#' genealogy_stats("((0:1,2:1):3,1:4);")
#'
#' set.seed(2)
#' trees <- simulate_genealogy(10, 1000, nsim = 5)
#' genealogy_stats(trees)
#'
#' # Along 1000 sites.
#' genealogy_stats(simulate_genealogy(10, 1000, nsim = 3, recombination_rate = 1e-4,
#'   sequence_length = 1000))
genealogy_stats <- function(trees) {
  if (inherits(trees, "tindrel_tree_sequence") || inherits(trees, "tindrel_tree_sequences")) {
    return(tree_sequence_stats(trees, call = sys.call()))
  }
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
    if (all(stats[, 5] == scenario_sample_size(settings))) {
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
