#' Simulate genealogies
#'
#' Simulates the genealogy of `n` sampled lineages from a population whose
#' size is `size_before` from the sample back to `change_time` and
#' `size_after` beyond it, under the continuous-time coalescent (Hudson's
#' algorithm) or a discrete-generation Wright-Fisher model. Time runs
#' backwards from the sample, in generations; told forward in time, as the
#' field tells it, `size_before = 1000, size_after = 100, change_time = 500`
#' is a population that grew from 100 to 1000 at generation 500 before the
#' present.
#'
#' Every random number comes from R's own generator, so [set.seed()]
#' reproduces the result exactly; tindrel draws nothing of its own.
#'
#' @section Units:
#' A size counts gene copies: two lineages meet at rate `1/size`, so a
#' diploid population of `N` individuals has size `2N`. tindrel's size `S`
#' is ms's and scrm's `2 N0`, and its time is in generations, where ms and
#' scrm count `2 S` generations as one unit of time.
#'
#' @section The two models:
#' * `"coalescent"`: going back in continuous time, each pair of the `k`
#'   lineages merges at rate `1/S`, `S` being the population size at that
#'   time; genealogies are binary.
#' * `"wright_fisher"`: in each generation every lineage draws its parent
#'   uniformly from the `S` gene copies of the population, and lineages
#'   that draw the same parent merge, so a node may have many children and
#'   several merges may share a generation. Generation `g` (1, 2, ...) uses
#'   `size_before` while `g < change_time`. Its cost grows with the
#'   population size (a pair needs about `S` generations to meet). No node
#'   holds more than 50 children: a replicate in which more than 50
#'   lineages find the same parent in one generation stops the call with
#'   an error that names the replicate. That happens by chance, and rarely
#'   where the population is large against the sample; where it is certain
#'   or, over the replicates asked for, more likely than not in the first
#'   generation alone, the call is refused before anything is drawn.
#'   ape's functions that need binary trees ([ape::skyline()],
#'   [ape::coalescent.intervals()]) take Wright-Fisher trees after
#'   [ape::multi2di()].
#'
#' @section Replicates and parallel runs:
#' With `parallel = FALSE` the replicates are drawn one after the other from
#' R's current generator, so `set.seed(s); simulate_genealogy(..., nsim = k)`
#' gives the same trees as `k` single calls after `set.seed(s)`. A call
#' whose genealogy (some 900 bytes a lineage while it is built) and
#' result could not fit in the memory this session can have is refused
#' before any work, with an error of class `"tindrel_error_memory"`: the
#' least of this machine's physical memory, the limit of its control group
#' (a container's or a job's), the address space left under `ulimit -v`,
#' and, for the result, the room left in R's vector heap under
#' [mem.maxVSize()]. So is a Newick line longer than an R string holds
#' (over some 60 million lineages).
#'
#' With `parallel = TRUE` the replicates run in chunks, as futures of the
#' future package (which must be installed), on whatever [future::plan()]
#' you have set: several cores (`plan(multisession)`), a cluster of
#' machines (`plan(cluster)`), a scheduler through future.batchtools, or
#' none (`plan(sequential)`, the default): a future a worker, each of a
#' span of chunks. A chunk holds 1 to 1,000 replicates, by `nsim` alone (two
#' dozen chunks up to 24,000 replicates, chunks of 1,000 beyond), and
#' is one native call that draws from a stream of its own, so for a given
#' seed the result is the same on every plan and any number of workers
#' (but differs from `parallel = FALSE`):
#' * one draw of R's current generator, `sample.int(.Machine$integer.max,
#'   1)`, seeds a L'Ecuyer-CMRG generator (as `set.seed(seed, kind =
#'   "L'Ecuyer-CMRG")` does), whose [parallel::nextRNGStream()] gives the
#'   second chunk's stream from the first's, and so on;
#' * a chunk draws from R's default generator (Mersenne-Twister, with
#'   inversion for normal draws), its 624 words of state filled from the
#'   chunk's stream (`floor(runif(624) * (2^32 - 1)) - (2^31 - 1)`, as
#'   integers):
#'   draws cost a fraction of L'Ecuyer-CMRG's, and two chunks share their
#'   draws only if their 624 words coincide.
#'
#' The calling session's generator moves on by that one draw, and keeps
#' its kind; a future backend may draw more of it for itself
#' (batchtools does, for its jobs). When the first chunk (timed for at
#' most a twentieth of a second) shows that the whole run would take less
#' than a second, the run stays in the calling session, where starting
#' futures would cost more than they save: the same chunks, the same
#' result.
#'
#' Progress is reported through the progressr package, when it is
#' installed, in the usual progressr way: wrap the call in
#' [progressr::with_progress()] or enable [progressr::handlers()] globally.
#'
#' @section Interrupts and time limits:
#' An interrupt (Ctrl-C) stops a simulation within a fraction of a second,
#' at any `n`, and is signalled as R signals its own: a condition of class
#' `"interrupt"` (with `"tindrel_interrupted"` before it), which `try()`
#' and handlers of errors let through, so that a loop of calls stops. A
#' time limit ([setTimeLimit()]) ends it with R's own error. Either way
#' the draws made so far stay consumed (`.Random.seed` has moved on), and
#' nothing is left behind: no file, no connection, and, after a parallel
#' run, no worker still busy with replicates nobody will read. Workers
#' that future started are interrupted at once and replaced by fresh ones
#' (so the next run does not wait, and gives the same result for a seed);
#' those of a cluster you made yourself, on this machine, stop before
#' their next chunk and are otherwise left to you.
#'
#' @section A recombining sequence:
#' With `recombination_rate` or `sequence_length`, each replicate is the
#' genealogy of a sequence of `sequence_length` = L sites (positions 0 to
#' L) along which lineages recombine: a `"tindrel_tree_sequence"` (for
#' `nsim > 1` a list of them of class `"tindrel_tree_sequences"`, whose
#' `[[` keeps their class), even at rate 0 or for one site. It holds the
#' nodes (their times; the tips `0` to `n - 1` first), the edges (left,
#' right, parent, child: node ids from 0) and the breaks (0, the
#' breakpoints at which a local tree begins, L): [local_trees()] gives its
#' local trees as ape trees, [tree_sequence_lines()] as ms's `-T` text,
#' [genealogy_stats()] their statistics, and `print()` and `summary()`
#' what it holds. Every local tree, taken alone, has the law of the
#' single-locus genealogy of the same scenario, and at rate 0 (or for one
#' site) the one local tree is, for a seed, `simulate_genealogy()`'s tree
#' without a sequence.
#'
#' A crossover between sites `j - 1` and `j` is a breakpoint at position
#' `j`; `recombination_rate` r is per generation and gene copy, for each of
#' the L - 1 gaps between adjacent sites: under the coalescent its rate,
#' under Wright-Fisher its probability (at most 1). A [rate_map()] gives
#' it by intervals, its last position being L. In ms and scrm terms, with
#' `S` the present population size (in gene copies, ms's `2 N0`), `rho =
#' 4 N0 r (L - 1) = 2 S r (L - 1)`, and `scrm n 1 -r rho L -T` is the
#' same model (`ms n 1 -r rho L -T`, which prints the same `[span](...)`
#' lines), its times in units of `2 S` generations.
#'
#' `approximation = "exact"` (the default) follows Hudson's ancestral
#' recombination graph under the coalescent, and the Wright-Fisher
#' generations with every crossover; `"smc_prime"` (the coalescent only)
#' follows the sequentially Markov coalescent SMC' along the sequence
#' (Marjoram and Wall), whose cost grows with the number of breakpoints
#' rather than with the graph. A local tree begins at each recombination
#' on the tree to its left (as ms and scrm print them), so neighbouring
#' trees may be equal where a lineage came back to its own branch. The
#' number of local trees is on average about `1 + rho (1 + 1/2 + ... +
#' 1/(n - 1))` for a population of constant size.
#'
#' `format = "newick"` gives each replicate as its `[span](newick);` lines
#' (a character vector for `nsim = 1`, a list of them otherwise).
#' `parallel = TRUE` runs the replicates in chunks as for one locus.
#' A call whose replicates cannot fit in memory whatever their local trees
#' (the tips' nodes and edges of every replicate) is refused before
#' anything is drawn, with an error of class `"tindrel_error_memory"`; a
#' replicate whose storage the system refuses as it grows stops the call
#' with an error of that class too.
#'
#' @section Demes:
#' With a `demography`, the lineages of the sample are in demes, `n` naming
#' how many in each; tips `"0"` to `n - 1` are numbered in the order of
#' `n`, and each tree carries the deme of each tip as `attr(tree,
#' "demes")`, in the order of its `tip.label` (so `attr(tree, "demes")[i]`
#' is the deme of tip `tree$tip.label[i]`). Under the coalescent, with `k_i` lineages in deme
#' `i` at time `t`, each pair within a deme merges at rate `1 / size_i(t)`
#' and each lineage migrates at its row's rates; under Wright-Fisher, each
#' generation every lineage first moves to deme `j` with probability
#' `m[i, j]`, then draws its parent among its deme's copies. Splits and
#' mass migrations move lineages at their times; under Wright-Fisher an
#' event at time `t`, a change of migration included, applies before
#' generation `floor(t) + 1` is drawn (so a split at 3 is in place for
#' generation 4), while each deme's sizes change at generation `t` as a
#' history's do. A demography of
#' one deme without events is that deme's history, and draws exactly as
#' `history =` it. A demography in which the sample's lineages could never
#' all meet is refused before anything is drawn. Parallel runs and
#' interrupts are as for one population.
#'
#' @section Files:
#' Replicates are made in native batches and written into memory, in
#' sequence and in parallel alike: no file is involved.
#'
#' @param n Number of sampled lineages, a whole number of at least 2.
#' @param size_before Population size, in gene copies, from the sample back
#'   to `change_time`: a whole number of at least 1.
#' @param size_after Population size, in gene copies, beyond `change_time`:
#'   a whole number of at least 1.
#' @param change_time When the size changes, in generations back from the
#'   sample: a whole number of at least 0. With 0, `size_after` holds
#'   throughout; with `Inf` (no change, ever), `size_before` does.
#' @param model `"coalescent"` (continuous time) or `"wright_fisher"`
#'   (discrete generations).
#' @param nsim Number of replicates, a whole number of at least 1.
#' @param format `"phylo"` for [ape][ape::read.tree] trees, `"newick"` for
#'   Newick text.
#' @param parallel `TRUE` to run replicates in chunks through the future
#'   framework (see below).
#' @param history A [population_history()] of several epochs, each of one
#'   size or growing, in place of `size_before`, `size_after` and
#'   `change_time` (which must then be left out). A history of two epochs
#'   without growth, `population_history(c(a, b), c(0, t))`, draws exactly
#'   as `size_before = a, size_after = b, change_time = t` for `t` above 0.
#' @param recombination_rate The rate of recombination between adjacent
#'   sites, per generation and gene copy (a probability, at most 1, under
#'   Wright-Fisher): one number of at least 0 (which needs
#'   `sequence_length`), or a [rate_map()]. `NULL` (with `sequence_length`
#'   also `NULL`) for one locus without recombination.
#' @param sequence_length The number of sites, a whole number of at least
#'   1; with a rate map it may be left out (the map's last position), and
#'   must otherwise be that. Given alone, the rate is 0.
#' @param approximation `"exact"` or `"smc_prime"` (the coalescent only),
#'   for a recombining sequence.
#' @param demography A [demography()] of demes, their migration and events,
#'   in place of the sizes and of `history` (which must then be left out);
#'   `n` is then the number of lineages sampled in each deme, a vector
#'   named by the demes (`n = c(A = 5, B = 5)`; a plain number for a
#'   demography of one deme). Along a recombining sequence, the exact
#'   coalescent only (a migrant takes all its material with it; each tree
#'   sequence has `attr(x, "demes")` and its nodes' demes in
#'   `x$nodes$deme`).
#' @return With `format = "phylo"`, an [ape::phylo] tree for `nsim = 1` and
#'   an `ape` `multiPhylo` list of trees otherwise, tips labelled `"0"` to
#'   `n - 1`; they carry the simulation's settings, which `print()` shows
#'   (as long as every tree keeps its `n` tips).
#'   Their branch lengths are the differences of the node times exactly as
#'   simulated (the Newick text rounds them to six decimals).
#'   With `format = "newick"`, a character vector of `nsim` Newick lines.
#'   Branch lengths have six decimals, each right-aligned in a field of at
#'   least ten characters as C's `"%10.6f"` writes it (so a short length
#'   comes with leading spaces, as in `"0:  1.000000"`); [ape::read.tree()]
#'   reads them as they are.
#'   With a recombining sequence, tree sequences or their lines instead
#'   (see above).
#' @seealso [genealogy_stats()] to summarise the trees, [expected_genealogy()]
#'   and [validate_genealogies()] for the exact theory to check them against.
#' @export
#' @examples
#' set.seed(1)
#' tree <- simulate_genealogy(10, size_before = 1000)
#' tree
#' plot(tree)
#'
#' # An expansion: the population grew from 100 to 1000 gene copies at
#' # generation 500 before the present.
#' simulate_genealogy(5, 1000, 100, change_time = 500, format = "newick")
#'
#' # A bottleneck and its recovery, told forward in time: 20000 gene copies
#' # fell to 500 at generation 2200 before the present and recovered to
#' # 10000 at generation 2000.
#' bottleneck <- population_history(c(10000, 500, 20000), starts = c(0, 2000, 2200))
#' simulate_genealogy(8, history = bottleneck, format = "newick")
#'
#' # Wright-Fisher replicates, summarised.
#' trees <- simulate_genealogy(20, 50, model = "wright_fisher", nsim = 100)
#' head(genealogy_stats(trees))
#'
#' # ape's skyline plot of a coalescent genealogy (binary, as it needs).
#' plot(ape::skyline(simulate_genealogy(30, 1000)))
#'
#' # Ten thousand sites at 1e-5 per site and generation in 10000 gene
#' # copies: rho = 2 * 10000 * 1e-5 * 9999, about 2000 (scrm 8 1 -r 1999.8
#' # 10000 -T); here under SMC'.
#' x <- simulate_genealogy(8, 10000, recombination_rate = 1e-5, sequence_length = 10000,
#'   approximation = "smc_prime")
#' x
#' genealogy_stats(x)
#' head(tree_sequence_lines(x), 3)
#'
#' # Two demes exchanging migrants, split from a third 4000 generations ago.
#' d <- demography(A = 1000, B = 1000, C = 2000, migration = 5e-4) |>
#'   deme_split(4000, c("A", "B"), "C")
#' tree <- simulate_genealogy(c(A = 3, B = 3), demography = d)
#' attr(tree, "demes")
simulate_genealogy <- function(n, size_before, size_after = size_before, change_time = 0,
                               model = c("coalescent", "wright_fisher"), nsim = 1,
                               format = c("phylo", "newick"), parallel = FALSE, history = NULL,
                               recombination_rate = NULL, sequence_length = NULL,
                               approximation = c("exact", "smc_prime"), demography = NULL) {
  settings <- check_scenario(model, n, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)),
    demography = demography)
  settings <- check_sequence(settings, recombination_rate, sequence_length, approximation,
    !missing(approximation))
  nsim <- check_whole(nsim, "nsim", 1)
  format <- check_choice(format, "format", c("phylo", "newick"))
  parallel <- check_flag(parallel, "parallel")
  if (!is.null(scenario_sequence(settings))) {
    sequences <- simulate_tree_sequences(settings, nsim, format, parallel)
    # A demography of one deme, simulated as its history: every node in it.
    if (format == "phylo" && !is.null(demography) && is.null(scenario_demography(settings))) {
      sequences <- in_one_deme(sequences, demography$demes[1])
    }
    return(sequences)
  }
  check_result_fits(scenario_sample_size(settings), nsim, format)
  if (settings$model == "wright_fisher") check_first_generations(settings, nsim)

  replicates <- simulate_replicates(settings, nsim, format == "phylo", parallel)
  if (format == "newick") return(replicates)
  # The deme of each tip, also for a demography of one deme (simulated as
  # its history).
  demes <- scenario_tip_demes(settings)
  if (is.null(demes) && !is.null(demography)) demes <- rep(demography$demes[1], settings$n)
  # In tip order, as tip.label holds the tips: tip "k" is of deme demes[k + 1].
  if (!is.null(demes)) {
    replicates <- lapply(replicates, function(tree) {
      attr(tree, "demes") <- demes[as.integer(tree$tip.label) + 1L]
      tree
    })
  }
  as_genealogies(if (nsim == 1L) replicates[[1L]] else structure(replicates, class = "multiPhylo"),
    settings)
}

# The Wright-Fisher check of the first generation (check_first_generation()),
# in a demography for each deme's sample in its own deme.
check_first_generations <- function(settings, nsim, call = sys.call(-1)) {
  demography <- scenario_demography(settings)
  if (is.null(demography)) return(check_first_generation(settings, nsim, call = call))
  for (deme in names(settings$n)) {
    check_first_generation(list(model = settings$model, n = settings$n[[deme]],
      history = demography$histories[[deme]]), nsim, call = call)
  }
  invisible()
}

# Genealogies in native batches, written into memory (or, with `phylo`,
# made as ape trees from the store): no file is involved.
simulate_replicates <- function(settings, nsim, phylo, parallel) {
  replicates <- if (phylo) vector("list", nsim) else character(nsim)
  run_replicates(nsim, genealogy_runner(settings, nsim, phylo), function(piece, done) {
    replicates[done + seq_along(piece)] <<- piece
  }, parallel)
  replicates
}

# Tree sequences (one, or a list) with every node in `deme`: the tips'
# demes as the attribute "demes", and the nodes' as nodes$deme.
in_one_deme <- function(sequences, deme) {
  one <- function(x) {
    x$nodes$deme <- rep(deme, nrow(x$nodes))
    attr(x, "demes") <- rep(deme, attr(x, "simulation")$n)
    x
  }
  if (inherits(sequences, "tindrel_tree_sequence")) return(one(sequences))
  sequences[] <- lapply(sequences, one)
  sequences
}

# What a batch of genealogies needs, and no more: it goes to the workers.
genealogy_runner <- function(settings, nsim, phylo) {
  force(settings)
  force(nsim)
  force(phylo)
  function(count, done) simulate_batch(settings, count, done, nsim, phylo)
}

as_genealogies <- function(trees, settings) {
  class(trees) <- c(if (inherits(trees, "phylo")) "tindrel_genealogy" else "tindrel_genealogies", class(trees))
  attr(trees, "simulation") <- settings
  trees
}

# The settings a simulation left on `x`, or NULL once they no longer
# describe it: ape's functions keep the class and attributes of a tree they
# change (drop.tip, say), and a replaced element of a list keeps the list's.
simulation_settings <- function(x) {
  settings <- attr(x, "simulation")
  if (is.null(settings) || !all(ape::Ntip(x) == scenario_sample_size(settings))) return(NULL)
  settings
}

# ape::as.phylo() hands back a tree whose class is "phylo" alone and
# otherwise looks for a method, of which ape (5.7) has none for a
# subclass: this one gives the plain tree, as other packages that tidy
# their input with as.phylo() expect.
#' @exportS3Method ape::as.phylo
as.phylo.tindrel_genealogy <- function(x, ...) {
  attr(x, "simulation") <- NULL
  class(x) <- setdiff(class(x), "tindrel_genealogy")
  x
}

#' @export
print.tindrel_genealogy <- function(x, ...) {
  settings <- simulation_settings(x)
  if (!is.null(settings)) cat(describe_settings(settings, 1L), ", simulated by tindrel.\n", sep = "")
  NextMethod()
  invisible(x)
}

#' @export
print.tindrel_genealogies <- function(x, ...) {
  settings <- simulation_settings(x)
  if (!is.null(settings)) {
    cat(describe_settings(settings, length(x)), ", simulated by tindrel.\n", sep = "")
  }
  NextMethod()
  invisible(x)
}
