#' Simulate samples of sequences on genealogies
#'
#' Drops neutral mutations on genealogies under the infinite-sites model:
#' every mutation falls at a new site, so a site is segregating with two
#' states, ancestral (0) and derived (1), and the tips below the mutated
#' branch carry the derived state.
#'
#' @section Draws:
#' Every random number comes from R's generator, tree by tree in the
#' order given, so [set.seed()] reproduces a sample exactly: for each tree,
#' the number of mutations, Poisson with mean `rate` times the total branch
#' length (R's own Poisson generator, as [rpois()] draws); then for each
#' mutation in turn a uniform that picks its branch (in proportion to the
#' branches' lengths, in the order of the tree's edge matrix) and a uniform
#' for its position on the locus, in (0, 1). Sites are then sorted by
#' position.
#'
#' @section Time scale:
#' Branch lengths are in generations and sizes count gene copies (for a
#' diploid population of `N` individuals use `2N`), so the coalescent's
#' scaled mutation rate is `theta = 2 * size_before * rate`, and under a
#' constant size the expected number of segregating sites is
#' `theta * (1 + 1/2 + ... + 1/(n - 1))`. The same scenario in ms is
#' `ms n nsim -t theta` (with its times in units of `2 * size_before`
#' generations).
#'
#' @param genealogies A rooted [ape::phylo] tree with branch lengths in
#'   generations (one of tindrel's, or from elsewhere, such as
#'   [ape::rcoal()]), or an `ape` `multiPhylo` list of them. A tree that
#'   [ape::is.rooted()] calls unrooted is refused unless it is ultrametric,
#'   as a genealogy whose root has several children is.
#' @param rate The mutation rate per generation for the whole locus: one
#'   finite number of at least 0. A rate at which a tree's expected number
#'   of mutations (`rate` times its total length) is more than one count
#'   holds (2^31 - 2^20, about 2.1 billion) is refused before anything is
#'   drawn.
#' @return A `tindrel_sample` for one tree, a `tindrel_samples` list of
#'   them otherwise. A sample holds `haplotypes` (an integer matrix of 0 and
#'   1, a row per tip named by its label, a column per segregating site),
#'   `positions` (increasing, in (0, 1)), the `genealogy`, and `branches`
#'   (the row of the genealogy's edge matrix that carries each site). A
#'   sample without a site has a matrix of 0 columns.
#' @seealso [sample_stats()] and [site_frequency_spectrum()] to summarise
#'   samples.
#' @export
#' @examples
#' set.seed(1)
#' tree <- simulate_genealogy(8, 1000)
#' # theta = 2 * 1000 * 0.0025 = 5
#' sample <- simulate_mutations(tree, rate = 0.0025)
#' sample
#' sample$haplotypes
#'
#' samples <- simulate_mutations(simulate_genealogy(10, 1000, nsim = 20), rate = 0.0025)
#' summary(samples)
simulate_mutations <- function(genealogies, rate) {
  call <- sys.call()
  one <- inherits(genealogies, "phylo")
  rate <- check_rate(rate, call = call)
  trees <- as_tree_list(genealogies, "genealogies", call)
  # tindrel's own genealogies, which still carry their settings (that is,
  # still have their n tips), are rooted trees by construction; the
  # structure of any other tree is checked before the native code reads it.
  # (simulation_settings()'s test, on the tip labels that as_tree_list()
  # has given every tree: ape::Ntip() on 1e4 trees costs a tenth of their
  # mutations.)
  settings <- attr(genealogies, "simulation")
  ours <- !is.null(settings) &&
    all(lengths(lapply(trees, .subset2, "tip.label"), use.names = FALSE) == settings$n)
  if (!ours) trees <- checked_trees(trees, call)
  samples <- call_mutations(trees, rate, ours, call)
  result <- if (one) samples[[1]] else new_samples(samples)
  # What write_ms() states as the equivalent ms command.
  if (!is.null(settings)) {
    attr(result, "simulation") <- settings
    attr(result, "rate") <- rate
  }
  result
}

# Trees from elsewhere, their structure checked, as the native code reads
# them: an integer edge matrix and double lengths.
checked_trees <- function(trees, call) {
  tree_table(trees, "genealogies", call)
  lapply(trees, function(tree) {
    tree$edge <- matrix(as.integer(tree$edge), ncol = 2L)
    tree$edge.length <- as.double(tree$edge.length)
    tree$Nnode <- as.integer(tree$Nnode)
    tree
  })
}

# The samples of `trees`; `ours` says that they are tindrel's, not
# checked by R.
call_mutations <- function(trees, rate, ours, call) {
  result <- with_library_conditions(.Call("SimulateMutations", trees, rate, PACKAGE = "tindrel"))
  if (result[[2]] == outcome$tree_written) return(result[[1]])
  if (result[[2]] == outcome$malformed_tree && ours) {
    # One of tindrel's trees changed since it was made, which the library
    # refused to read before drawing anything: checked as any other tree
    # is, whose error says what is wrong.
    checked_trees(trees, call)
  }
  stop_for_mutations_outcome(result, length(trees), call)
}

check_rate <- function(rate, call) {
  refuse_integer64(rate, "rate", call)
  if (is.numeric(rate) && !is.factor(rate) && length(rate) == 1L && is.finite(rate) && rate >= 0) {
    return(as.double(rate))
  }
  abort(sprintf("`rate` must be one finite number of at least 0, not %s.", describe_value(rate)),
    "argument", call = call)
}

#' @export
length.tindrel_sample <- function(x) 1L

#' @export
print.tindrel_sample <- function(x, ...) {
  n <- nrow(x$haplotypes)
  cat(sprintf("A sample of %d sequences with %d segregating site%s.\n", n, ncol(x$haplotypes),
    if (ncol(x$haplotypes) == 1L) "" else "s"))
  invisible(x)
}

#' @export
print.tindrel_samples <- function(x, ...) {
  sites <- vapply(unclass(x), function(s) length(s$positions), integer(1))
  n <- if (length(x)) nrow(unclass(x)[[1]]$haplotypes) else 0L
  cat(sprintf("%d samples of %d sequences; segregating sites from %d to %d (mean %.2f).\n",
    length(x), n, if (length(sites)) min(sites) else 0L, max(sites, 0L),
    if (length(sites)) mean(sites) else 0))
  invisible(x)
}

#' @export
summary.tindrel_sample <- function(object, ...) sample_stats(object)

#' @export
`[.tindrel_samples` <- function(x, i) new_samples(unclass(x)[i])

#' @export
`[[.tindrel_samples` <- function(x, i) .subset2(x, i)
