# One raw call of the native library in the current directory, as a host
# that loads it directly would make; returns the file's text.
raw_tree_file <- function(model, n, size_before, size_after, change_time) {
  .C("SimulateCoalescentTree", as.integer(model), as.integer(n), as.integer(size_before),
    as.integer(size_after), as.integer(change_time), PACKAGE = "tindrel")
  readChar("tree.dat", file.size("tree.dat"), useBytes = TRUE)
}

raw_outcome <- function() .C("GetSimulationOutcome", code = integer(1), PACKAGE = "tindrel")$code

# Distances from the root to every tip.
tip_depths <- function(tree) ape::node.depth.edgelength(tree)[seq_along(tree$tip.label)]

rscript <- function() file.path(R.home("bin"), "Rscript")
