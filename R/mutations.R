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
#' @section Tree sequences:
#' `genealogies` may also be a tree sequence of a recombining sequence
#' (`tindrel_tree_sequence`), or a `tindrel_tree_sequences` list of them:
#' its nodes' times (tips, at time 0, first), its edges (`left`, `right`,
#' `parent`, `child`, node ids from 0) and its `sequence_length`. One whose
#' parent is not above its child, whose edge leaves `[0,
#' sequence_length]`, or that gives a child two parents at a position, is
#' refused before anything is drawn, with an error of class
#' `"tindrel_error_argument"` that names the node or edge.
#'
#' The mutations are drawn on its edges, in the order of its table
#' `edges`: for each edge, the number of its mutations, Poisson with mean
#' `rate` x (`right` - `left`) x (the parent's time - the child's time),
#' none drawn where that is 0, then for each of them one uniform `u`, its
#' position `left + u * (right - left)` (infinite sites along a continuous
#' sequence). Sites are then sorted by position. No local tree is made: a
#' site's derived tips are those below its edge's child in the local tree
#' at its position. ms's `theta` is then `2 * S * rate * sequence_length`.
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
#' @param rate The mutation rate per generation: for the whole locus on a
#'   tree, per site (per unit of sequence) on a tree sequence. One finite
#'   number of at least 0. A rate at which a genealogy's expected number
#'   of mutations (`rate` times its total length, on a tree sequence the
#'   sum over its edges of their spans times their lengths) is more than
#'   one count holds (2^31 - 2^20, about 2.1 billion) is refused before
#'   anything is drawn, and so are samples that cannot fit in the memory
#'   the session can have.
#' @return A `tindrel_sample` for one tree, a `tindrel_samples` list of
#'   them otherwise. A sample holds `haplotypes` (an integer matrix of 0 and
#'   1, a row per tip named by its label, a column per segregating site),
#'   `positions` (increasing, in (0, 1)), the `genealogy`, and `branches`
#'   (the row of the genealogy's edge matrix that carries each site). A
#'   sample without a site has a matrix of 0 columns. A sample of a tree
#'   sequence has its rows named `"0"` to `"n-1"`, `positions` in units
#'   of the sequence (in `[0, sequence_length)`, continuous), `branches`
#'   the row of the tree sequence's `edges` that carries each site, and
#'   `sequence_length`; a sample without that field is of one locus, of
#'   length 1. A sample of a genealogy that carries the deme of each tip
#'   (`attr(genealogy, "demes")`, as [simulate_genealogy()] gives it in a
#'   demography; character, in the order of the tips `"0"` to `n - 1`, or
#'   of the tip labels for a tree labelled otherwise) holds `demes`, the
#'   deme of each row of `haplotypes`, for [deme_stats()] and
#'   [joint_sfs()].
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
  if (inherits(genealogies, c("tindrel_tree_sequence", "tindrel_tree_sequences"))) {
    return(mutate_tree_sequences(genealogies, check_rate(rate, call = call), call))
  }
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
    all(lengths(lapply(trees, .subset2, "tip.label"), use.names = FALSE) == scenario_sample_size(settings))
  if (!ours) trees <- checked_trees(trees, call)
  demes <- tree_sample_demes(trees, call)
  samples <- call_mutations(trees, rate, ours, call)
  if (!is.null(demes)) samples <- with_sample_demes(samples, demes)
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

# The deme of each row of the samples of `trees` (their tips, in the
# order of their labels), one vector a tree, NULL for a tree without
# `attr(tree, "demes")`; NULL when no tree has them. A tree's demes are in
# the order of its tip.label, as the rows are. Demes of another length
# than the tips are refused.
tree_sample_demes <- function(trees, call) {
  demes <- lapply(trees, attr, "demes", exact = TRUE)
  given <- !vapply(demes, is.null, logical(1))
  if (!any(given)) return(NULL)
  for (i in which(given)) {
    labels <- .subset2(trees[[i]], "tip.label")
    tree_demes <- demes[[i]]
    if (!(is.character(tree_demes) || is.factor(tree_demes)) ||
      length(tree_demes) != length(labels) || anyNA(tree_demes)) {
      abort(sprintf(paste("`genealogies` must carry one deme for each tip as `attr(tree,",
        "\"demes\")` (character, in tip order); %s has %s for %d tips."),
        if (length(trees) == 1L) "the tree" else sprintf("tree %d", i),
        describe_value(tree_demes), length(labels)), "argument", call = call)
    }
    demes[i] <- list(as.character(tree_demes))
  }
  demes
}

# Each sample with the demes of its rows (`demes`, one vector or NULL a
# sample), as the field `demes`.
with_sample_demes <- function(samples, demes) {
  for (i in which(!vapply(demes, is.null, logical(1)))) samples[[i]]$demes <- demes[[i]]
  samples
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

# Samples of tree sequences: each one's tables handed to the library as
# the types it reads (the columns' values checked there), the memory of
# the haplotypes checked first.
mutate_tree_sequences <- function(x, rate, call) {
  one <- inherits(x, "tindrel_tree_sequence")
  sequences <- if (one) list(x) else unclass(x)
  attributes(sequences) <- NULL
  if (length(sequences) == 0L) {
    abort("`genealogies` must hold at least one tree sequence; it is an empty list.", "argument",
      call = call)
  }
  tables <- lapply(seq_along(sequences), function(i) {
    tree_sequence_tables(sequences[[i]], sequence_name(i, length(sequences)), call)
  })
  check_sites_fit(tables, rate, call)
  # A tree sequence's rows are its tips, nodes 0 .. n - 1, in order.
  demes <- lapply(seq_along(sequences), function(i) {
    demes <- attr(sequences[[i]], "demes", exact = TRUE)
    if (is.null(demes)) return(NULL)
    time <- tables[[i]][[1]]
    tips <- match(FALSE, c(time == 0, FALSE)) - 1
    if (!(is.character(demes) || is.factor(demes)) || length(demes) != tips || anyNA(demes)) {
      abort(sprintf(paste("`genealogies` must carry one deme for each tip as `attr(x,",
        "\"demes\")` (character, in tip order); %s has %s for %d tips."),
        sequence_name(i, length(sequences)), describe_value(demes), tips), "argument", call = call)
    }
    as.character(demes)
  })
  result <- with_library_conditions(.Call("MutateTreeSequences", sequences, tables, rate,
    PACKAGE = "tindrel"))
  if (result[[2]] != outcome$tree_written) {
    stop_for_mutation_outcome(result, length(sequences), call)
  }
  samples <- with_sample_demes(result[[1]], demes)
  out <- if (one) samples[[1]] else new_samples(samples)
  settings <- attr(x, "simulation")
  if (!is.null(settings)) {
    attr(out, "simulation") <- settings
    attr(out, "rate") <- rate
  }
  out
}

sequence_name <- function(i, count) {
  if (count == 1L) "the tree sequence" else sprintf("tree sequence %d", i)
}

# list(time, left, right, parent, child, sequence_length) of a tree
# sequence, as doubles and integers; an error for anything that is not
# the class's shape (the values themselves are the library's to check).
tree_sequence_tables <- function(x, name, call) {
  nodes <- if (is.list(x)) .subset2(x, "nodes")
  edges <- if (is.list(x)) .subset2(x, "edges")
  length <- if (is.list(x)) .subset2(x, "sequence_length")
  column <- function(table, field) if (is.list(table)) .subset2(table, field)
  numbers <- list(column(nodes, "time"), column(edges, "left"), column(edges, "right"),
    column(edges, "parent"), column(edges, "child"), length)
  numeric <- vapply(numbers, function(v) is.numeric(v) && !is.factor(v) &&
    !inherits(v, "integer64"), logical(1))
  if (!inherits(x, "tindrel_tree_sequence") || !all(numeric) || base::length(length) != 1L ||
    base::length(unique(lengths(numbers[2:5]))) != 1L) {
    abort(sprintf(paste(
      "`genealogies` must be tree sequences: lists of class \"tindrel_tree_sequence\" with",
      "`nodes` (a column `time`), `edges` (columns `left`, `right`, `parent` and `child` of one",
      "length) and one `sequence_length`; %s is not."
    ), name), "argument", call = call)
  }
  for (k in 4:5) {
    ids <- numbers[[k]]
    if (!is.integer(ids)) {
      whole <- is.finite(ids) & ids == trunc(ids) & abs(ids) < .Machine$integer.max
      if (!all(whole)) {
        abort(sprintf("`genealogies` must have whole node ids; %s has %s at edge %d.", name,
          format(ids[which(!whole)[1]]), which(!whole)[1]), "argument", call = call)
      }
      numbers[[k]] <- as.integer(ids)
    }
  }
  for (k in c(1:3, 6)) numbers[[k]] <- as.double(numbers[[k]])
  attributes(numbers) <- NULL
  numbers
}

# Refuses, before anything is drawn, haplotypes that cannot fit in the
# memory the session can have: 4 bytes a tip and 16 more a site, at the
# expected number of sites (the library refuses tables it cannot read).
check_sites_fit <- function(tables, rate, call) {
  bytes <- sum(vapply(tables, function(t) {
    time <- t[[1]]
    ok <- length(t[[4]]) == 0L ||
      isTRUE(min(t[[4]], t[[5]]) >= 0L && max(t[[4]], t[[5]]) < length(time))
    if (!ok) return(0)
    mean <- rate * sum((t[[3]] - t[[2]]) * (time[t[[4]] + 1L] - time[t[[5]] + 1L]))
    tips <- match(FALSE, c(time == 0, FALSE)) - 1
    # (The library refuses a mean beyond a count.)
    if (is.finite(mean) && mean > 0 && mean <= most_mean_sites()) mean * (4 * tips + 16) else 0
  }, numeric(1)))
  if (bytes < 2^26) return(invisible())
  limits <- memory_limits()[c("physical", "control_group", "address_space", "heap")]
  limits <- limits[!is.na(limits)]
  if (length(limits) == 0L || bytes <= min(limits)) return(invisible())
  abort(sprintf(paste(
    "The samples of %s at this `rate` need about %s, more than the %s this session can have.",
    "Use a smaller `rate`, or fewer tree sequences at a time."
  ), if (length(tables) == 1L) "the tree sequence" else sprintf("%d tree sequences", length(tables)),
  format_bytes(bytes), format_bytes(min(limits))), "memory", call = call)
}

# What the library found wrong with tree sequence `result[[3]]`.
stop_for_mutation_outcome <- function(result, count, call) {
  code <- result[[2]]
  name <- sequence_name(as.integer(result[[3]]), count)
  if (code == outcome$interrupted) signal_interrupted()
  if (code == outcome$busy) stop_for_outcome(code, list())
  if (code == outcome$too_many_sites) {
    abort(sprintf(paste("`rate` x the span-weighted length of %s's edges is %s mutations, more",
      "than the %s one sample holds."), name, format(result[[4]], digits = 4),
      format(most_mean_sites(), big.mark = ",", scientific = FALSE)), "argument", call = call)
  }
  if (code == outcome$storage_exhausted) {
    abort(sprintf("The memory for the mutations of %s could not be had.", name), "memory",
      call = call)
  }
  if (code == outcome$malformed_tree) {
    where <- as.integer(result[[5]])
    problem <- switch(as.character(result[[4]]),
      "1" = "no tips (nodes at time 0 first), or a `sequence_length` that is not a finite number above 0",
      "2" = sprintf("node %d at a time that is not a finite number of at least 0 (tips at 0)", where - 1L),
      "3" = sprintf("edge %d with a parent or child that is not a node id (from 0)", where),
      "4" = sprintf("edge %d with an interval that is not 0 <= left < right <= sequence_length", where),
      "5" = sprintf("edge %d with a parent that is not above its child", where),
      "6" = sprintf("edge %d giving its child a second parent", where),
      "tables the library cannot read")
    abort(sprintf("`genealogies` must be tree sequences of the library's reading; %s has %s.",
      name, problem), "argument", call = call)
  }
  abort(unexpected_outcome_message(code), "internal", call = call)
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
