# Tree sequences: the genealogies of a recombining sequence, simulated in
# native batches (src/r_tree_sequences.cpp) and read back from R: their
# class, its print() and summary(), their local trees as ape trees, their
# ms "-T" lines and their statistics.
#
# A tree sequence is a list of class "tindrel_tree_sequence":
#   nodes            data.frame(time): node k is row k + 1, the n tips
#                    0 to n - 1 (at time 0) first; in a demography also
#                    `deme` (character), the deme each node is in
#   edges            data.frame(left, right, parent, child): the child
#                    descends from the parent on the sites in [left, right)
#   breaks           0, the breakpoints at which a local tree begins, L
#   sequence_length  L
# with the attribute "simulation", its scenario, and in a demography the
# attribute "demes", the deme of each tip in tip order. Several are a list of
# class "tindrel_tree_sequences" with the attribute "simulation"; `[[`
# gives each its class and scenario.

# ---------------------------------------------------------------------------
# Simulating.

# The tree sequences (or their lines) of `nsim` replicates of `settings`,
# a scenario with a sequence, as simulate_genealogy() returns them.
simulate_tree_sequences <- function(settings, nsim, format, parallel, call = sys.call(-1)) {
  check_sequence_fits(utils::modifyList(settings, list(n = scenario_sample_size(settings))), nsim,
    format, call = call)
  output <- if (format == "newick") 1L else 0L
  replicates <- vector("list", nsim)
  run_replicates(nsim, sequence_runner(settings, nsim, output), function(piece, done) {
    replicates[done + seq_along(piece)] <<- piece
  }, parallel)
  if (format == "newick") return(if (nsim == 1L) replicates[[1L]] else replicates)
  as_tree_sequences(if (nsim == 1L) replicates[[1L]] else replicates, settings)
}

# What a batch of tree sequences needs, and no more: it goes to the workers.
sequence_runner <- function(settings, nsim, output) {
  force(settings)
  force(nsim)
  force(output)
  function(count, done) simulate_sequence_batch(settings, count, done, nsim, output)
}

# `count` replicates in one native call: tree sequences (`output` 0) or
# their lines (1). `done` replicates of `nsim` came before, for messages.
simulate_sequence_batch <- function(settings, count, done = 0L, nsim = count, output = 0L) {
  sequence <- scenario_sequence(settings)
  demography <- scenario_demography(settings)
  approximation <- if (sequence$approximation == "exact") 0L else 1L
  result <- if (is.null(demography)) {
    with_library_conditions(
      .Call("SimulateTreeSequenceBatch", model_registry[[settings$model]]$code, settings$n,
        scenario_native_epochs(settings), as.double(count), sequence$length,
        sequence$map$positions, sequence$map$rates, approximation, as.integer(output),
        PACKAGE = "tindrel")
    )
  } else {
    tip_demes <- match(scenario_tip_demes(settings), demography$demes) - 1L
    with_library_conditions(
      .Call("SimulateStructuredTreeSequenceBatch", model_registry[[settings$model]]$code,
        scenario_sample_size(settings), tip_demes, compile_demography(demography),
        as.double(count), sequence$length, sequence$map$positions, sequence$map$rates,
        approximation, as.integer(output), PACKAGE = "tindrel")
    )
  }
  if (result[[2]] != outcome$tree_written) {
    stop_for_sequence_outcome(result[[2]], settings, done + as.integer(result[[3]]), nsim)
  }
  if (is.null(demography) || output != 0L) return(result[[1]])
  lapply(result[[1]], name_node_demes, demography$demes, scenario_tip_demes(settings))
}

# A tree sequence of a demography with its nodes' demes named (the native
# batch numbers them from 0) and its tips' demes as the attribute "demes".
name_node_demes <- function(x, demes, tip_demes) {
  x$nodes$deme <- demes[x$nodes$deme + 1L]
  attr(x, "demes") <- tip_demes
  x
}

# The error for a native outcome of a batch of tree sequences.
stop_for_sequence_outcome <- function(code, settings, replicate, nsim) {
  if (code == outcome$storage_exhausted) {
    where <- if (nsim > 1L) sprintf("replicate %d of %d", replicate, nsim) else "the replicate"
    abort(sprintf(paste("Not enough memory for the tree sequence of %s (%s lineages along %s",
      "sites, rho = %s): the system refused it. Use a smaller `n`, `sequence_length` or",
      "`recombination_rate`."), where, format_count(scenario_sample_size(settings)),
      format_count(scenario_sequence(settings)$length), number_words(scenario_rho(settings), 4)),
      "memory")
  }
  stop_for_outcome(code, settings, replicate, nsim)
}

as_tree_sequences <- function(x, settings) {
  if (inherits(x, "tindrel_tree_sequence")) {
    attr(x, "simulation") <- settings
    return(x)
  }
  structure(x, class = "tindrel_tree_sequences", simulation = settings)
}

#' @export
`[[.tindrel_tree_sequences` <- function(x, i, ...) {
  item <- NextMethod()
  if (inherits(item, "tindrel_tree_sequence") && is.null(attr(item, "simulation"))) {
    attr(item, "simulation") <- attr(x, "simulation")
  }
  item
}

#' @export
`[.tindrel_tree_sequences` <- function(x, i, ...) {
  structure(unclass(x)[i], class = "tindrel_tree_sequences", simulation = attr(x, "simulation"))
}

# ---------------------------------------------------------------------------
# Reading tree sequences.

# A tree sequence as the native routines read it, with its number of
# tips, or an error of class "tindrel_error_argument" naming `arg` for
# anything that is not shaped as one (what it holds the walk checks, see
# native_tree_sequence_result()). Its tips are its scenario's n, or, for
# one without a scenario, its leading nodes at time 0.
check_tree_sequence <- function(x, arg = "x", call = sys.call(-1)) {
  refuse <- function(what) {
    abort(sprintf("`%s` must be a tree sequence of tindrel's (simulate_genealogy() with a `sequence_length`); %s.",
      arg, what), "argument", call = call)
  }
  if (inherits(x, "tindrel_tree_sequences")) {
    refuse("it is a list of several: take one with `[[`")
  }
  if (!inherits(x, "tindrel_tree_sequence") || !is.list(x)) refuse(paste("not", describe_value(x)))
  time <- if (is.list(x$nodes)) x$nodes$time
  if (!is.numeric(time) || length(time) < 2L) refuse("its `nodes` must hold the numeric column `time`")
  edges <- x$edges
  columns <- c("left", "right", "parent", "child")
  if (!is.list(edges) || !all(columns %in% names(edges)) ||
    !all(vapply(edges[columns], is.numeric, logical(1))) ||
    length(unique(lengths(edges[columns]))) != 1L) {
    refuse("its `edges` must hold numeric columns left, right, parent and child of one length")
  }
  for (column in c("parent", "child")) {
    ids <- edges[[column]]
    if (any(!is.finite(ids) | ids != trunc(ids) | ids < 0 | ids >= length(time))) {
      refuse(sprintf("its edges' %s must be node ids, from 0 to %d", column, length(time) - 1L))
    }
  }
  if (!is.numeric(x$breaks) || length(x$breaks) < 2L) refuse("its `breaks` must be numeric, 0 to L")
  length <- x$sequence_length
  if (!is.numeric(length) || length(length) != 1L || !is.finite(length) || length < 1 ||
    length != trunc(length) || length > .Machine$integer.max) {
    refuse("its `sequence_length` must be one whole number of at least 1")
  }
  settings <- attr(x, "simulation")
  n <- if (is.list(settings) && is.numeric(settings$n) &&
    (length(settings$n) == 1L || !is.null(settings$demography))) {
    sum(settings$n)
  } else {
    zero <- which(as.double(time) != 0)
    if (length(zero) == 0L) length(time) else zero[1] - 1L
  }
  list(native = list(nodes = list(time = as.double(time)),
    edges = list(left = as.double(edges$left), right = as.double(edges$right),
      parent = as.integer(edges$parent), child = as.integer(edges$child)),
    breaks = as.double(x$breaks), sequence_length = as.double(length)),
    n = as.integer(n), length = as.double(length))
}

# The value of a native routine that read tree sequences
# (list(value, problem, which, at)), or the error for what it found wrong
# (TreeWalkProblem in src/tree_sequence_walk.h) in sequence `which` of
# `count`.
native_tree_sequence_result <- function(result, arg, count = 1L, call = sys.call(-1)) {
  problem <- result[[2]]
  if (problem == 0L) return(result[[1]])
  where <- if (count > 1L) sprintf("`%s[[%d]]`", arg, as.integer(result[[3]])) else sprintf("`%s`", arg)
  at <- format_count(result[[4]])
  if (problem == -1L) {
    abort(sprintf("Not enough memory to walk the local trees of %s.", where), "memory", call = call)
  }
  what <- switch(as.character(problem),
    "1" = "has fewer than 2 tips, or more tips than nodes",
    "2" = "has breaks that do not increase from 0 to its sequence length",
    "3" = sprintf("has an edge (row %s) whose nodes are not rows of its nodes, or whose left end is not below its right within [0, L]", at),
    "4" = sprintf("has an edge that starts or ends between two breaks (by position %s)", at),
    "5" = sprintf("has a parent younger than its child, or a time that is not finite (edge row %s)", at),
    "6" = sprintf("has a node with two parents in its local tree at position %s", at),
    "7" = sprintf("has a local tree at position %s that is not one rooted tree over its tips", at),
    sprintf("could not be read (problem %d)", problem)
  )
  abort(sprintf("%s is not a tree sequence tindrel can read: it %s.", where, what), "argument",
    call = call)
}

#' Local trees of a tree sequence
#'
#' The genealogies along a recombining sequence, one for each stretch of
#' sites between two breakpoints, as [ape][ape::read.tree] trees.
#'
#' Tips `1` to `n` are the sampled lineages, labelled `"0"` to `"n - 1"`
#' (in every tree the same tip is the same lineage), internal nodes
#' numbered from `n + 1` (the root) in ape's cladewise order. Branch
#' lengths are the differences of the node times exactly as simulated
#' (the lines of [tree_sequence_lines()] round them to six decimals).
#' Neighbouring trees may be equal (a recombination whose lineage came
#' back to its own branch starts a tree that is the one before it, as ms
#' and scrm keep it).
#'
#' @param x A tree sequence: one replicate of [simulate_genealogy()] with
#'   a `sequence_length` or a `recombination_rate` (for `nsim > 1`, one
#'   element `x[[i]]` of its list).
#' @param at `NULL` for every local tree, left to right, or positions
#'   along the sequence (numbers from 0 to below its length): the tree
#'   whose interval holds each, in the order given. Site `j` lies at
#'   position `j`, in `[j, j + 1)`.
#' @return An `ape` `multiPhylo` list of trees, each with the attribute
#'   `"interval"`, `c(left, right)`: the tree holds for the sites from
#'   `left` to `right - 1` (positions in `[left, right)`). In a
#'   demography each also has the attribute `"demes"`, its tips' demes in
#'   tip order, as the tree sequence has it.
#' @seealso [tree_sequence_lines()] for the same trees as ms's text,
#'   [genealogy_stats()] for their statistics.
#' @export
#' @examples
#' set.seed(1)
#' x <- simulate_genealogy(6, 1000, recombination_rate = 1e-4, sequence_length = 1000)
#' trees <- local_trees(x)
#' length(trees)
#' attr(trees[[1]], "interval")
#' # The trees at sites 0 and 999.
#' local_trees(x, at = c(0, 999))
local_trees <- function(x, at = NULL) {
  call <- sys.call()
  sequence <- check_tree_sequence(x, "x", call = call)
  if (!is.null(at)) {
    at <- check_number_vector(at, "at", call = call)
    if (any(at < 0 | at >= sequence$length)) {
      bad <- which(at < 0 | at >= sequence$length)[1]
      abort(sprintf("`at` must be positions from 0 to below the sequence length (%s); element %d is %s.",
        format_count(sequence$length), bad, describe_value(at[bad])), "argument", call = call)
    }
  }
  result <- with_library_conditions(
    .Call("LocalTrees", sequence$native, sequence$n, at, PACKAGE = "tindrel")
  )
  trees <- native_tree_sequence_result(result, "x", call = call)
  demes <- tip_demes(x, sequence$n)
  if (!is.null(demes)) trees <- lapply(trees, `attr<-`, "demes", demes)
  structure(trees, class = "multiPhylo")
}

# The deme of each of the n tips of a tree sequence (its attribute
# "demes"), or NULL for one without demes.
tip_demes <- function(x, n) {
  demes <- attr(x, "demes")
  if (is.character(demes) && length(demes) == n) demes else NULL
}

#' The ms lines of a tree sequence
#'
#' The local trees of a tree sequence as ms and scrm print them with `-T`:
#' one line per tree, `"[span](newick);"`, `span` the number of sites it
#' holds for (the lines' spans add up to the sequence length).
#'
#' The Newick text is that of [simulate_genealogy()]'s `format =
#' "newick"`: leaves named by their lineage (`0` to `n - 1`), branch
#' lengths with six decimals right-aligned in ten characters, so that
#' [ape::read.tree()] reads each line (with its span as the tree's name).
#'
#' @inheritParams local_trees
#' @return A character vector, one line per local tree, left to right.
#' @export
#' @examples
#' set.seed(1)
#' x <- simulate_genealogy(4, 1000, recombination_rate = 1e-4, sequence_length = 500)
#' tree_sequence_lines(x)
#' ape::read.tree(text = tree_sequence_lines(x))
tree_sequence_lines <- function(x) {
  call <- sys.call()
  sequence <- check_tree_sequence(x, "x", call = call)
  result <- with_library_conditions(
    .Call("TreeSequenceLines", sequence$native, sequence$n, PACKAGE = "tindrel")
  )
  native_tree_sequence_result(result, "x", call = call)
}

# The statistics of tree sequences, one row each (see genealogy_stats());
# with `minimum` the smallest TMRCA too.
tree_sequence_stats <- function(x, minimum = FALSE, call = sys.call(-1)) {
  several <- inherits(x, "tindrel_tree_sequences")
  items <- if (several) lapply(seq_along(x), function(i) x[[i]]) else list(x)
  checked <- lapply(seq_along(items), function(i) {
    check_tree_sequence(items[[i]], if (several) sprintf("trees[[%d]]", i) else "trees",
      call = call)
  })
  result <- with_library_conditions(
    .Call("TreeSequenceStatistics", lapply(checked, `[[`, "native"),
      vapply(checked, `[[`, integer(1), "n"), PACKAGE = "tindrel")
  )
  table <- native_tree_sequence_result(result, "trees", length(items), call = call)
  stats <- data.frame(trees = as.integer(table[, 1]), distinct_trees = as.integer(table[, 2]),
    mean_tmrca = table[, 3], mean_total_length = table[, 4], max_tmrca = table[, 5])
  if (minimum) stats$min_tmrca <- table[, 6]
  stats
}

# ---------------------------------------------------------------------------
# Printing and summaries.

#' @export
print.tindrel_tree_sequence <- function(x, ...) {
  settings <- attr(x, "simulation")
  if (!is.null(settings)) {
    cat(describe_settings(settings, 1L), ", simulated by tindrel.\n", sep = "")
  }
  print(summary(x))
  invisible(x)
}

#' Summaries of tree sequences
#'
#' What a tree sequence holds: its tips, its length in sites, its local
#' trees (and how many of them differ from their left neighbour), its
#' edges and nodes, and the range of the local trees' TMRCAs.
#'
#' @param object A tree sequence (see [local_trees()]).
#' @param ... Unused.
#' @return An object of class `"summary.tindrel_tree_sequence"`, a list of
#'   `tips`, `sequence_length`, `trees`, `distinct_trees`, `edges`,
#'   `nodes`, `tmrca` (its smallest and largest), `mean_tmrca` (weighted
#'   by the trees' spans) and `demes` (in a demography the number of tips
#'   in each deme, named; otherwise `NULL`), which prints as a few lines.
#' @export
#' @examples
#' set.seed(1)
#' summary(simulate_genealogy(6, 1000, recombination_rate = 1e-4, sequence_length = 1000))
summary.tindrel_tree_sequence <- function(object, ...) {
  sequence <- check_tree_sequence(object, "object")
  stats <- tree_sequence_stats(object, minimum = TRUE)
  demes <- tip_demes(object, sequence$n)
  if (!is.null(demes)) demes <- table(factor(demes, unique(demes)))
  structure(list(tips = sequence$n, sequence_length = sequence$length, trees = stats$trees,
    distinct_trees = stats$distinct_trees, edges = nrow(object$edges),
    nodes = nrow(object$nodes), tmrca = c(stats$min_tmrca, stats$max_tmrca),
    mean_tmrca = stats$mean_tmrca,
    demes = if (!is.null(demes)) stats::setNames(as.integer(demes), names(demes))),
  class = "summary.tindrel_tree_sequence")
}

#' @export
print.summary.tindrel_tree_sequence <- function(x, ...) {
  cat(sprintf("A tree sequence of %s tips along %s sites: %s local tree%s (%s distinct from the one before), %s edges, %s nodes.\n",
    format_count(x$tips), format_count(x$sequence_length), format_count(x$trees),
    if (x$trees == 1) "" else "s", format_count(x$distinct_trees), format_count(x$edges),
    format_count(x$nodes)))
  cat(sprintf("TMRCA from %s to %s generations, %s on average along the sequence.\n",
    format(x$tmrca[1], digits = 6), format(x$tmrca[2], digits = 6),
    format(x$mean_tmrca, digits = 6)))
  if (!is.null(x$demes)) {
    cat(sprintf("Tips by deme: %s; each node's deme in `nodes$deme`.\n",
      paste(names(x$demes), vapply(x$demes, format_count, character(1)), collapse = ", ")))
  }
  invisible(x)
}

#' @export
print.tindrel_tree_sequences <- function(x, ...) {
  settings <- attr(x, "simulation")
  if (!is.null(settings)) {
    cat(describe_settings(settings, length(x)), ", simulated by tindrel.\n", sep = "")
  }
  shown <- min(length(x), 10L)
  cat(sprintf("%d tree sequences%s:\n", length(x), if (shown < length(x)) sprintf(", the first %d", shown) else ""))
  print(tree_sequence_stats(x[seq_len(shown)]))
  invisible(x)
}
