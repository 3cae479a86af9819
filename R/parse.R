# Newick lines to ape trees. ape's own tree builder does the work; lines
# written by the native library need none of read.tree()'s general clean-up
# but the removal of the spaces that pad branch lengths, so the builder is
# called directly where this version of ape has it, and read.tree()
# otherwise. Tests check that both give identical trees.

ape_tree_builder <- function() {
  ape <- asNamespace("ape")
  if (exists(".treeBuild", envir = ape, inherits = FALSE)) get(".treeBuild", envir = ape) else NULL
}

# A phylo for one line, or a multiPhylo for several.
newick_to_phylo <- function(newick, builder = ape_tree_builder()) {
  if (is.null(builder)) return(ape::read.tree(text = newick))
  trees <- lapply(gsub(" ", "", newick, fixed = TRUE), builder)
  if (length(trees) == 1L) return(trees[[1L]])
  class(trees) <- "multiPhylo"
  trees
}
