#' Simulate DNA sequences along genealogies
#'
#' Draws DNA sequences along each genealogy under a reversible model of
#' substitution (JC69, K80, F81, HKY or GTR), with a discrete Gamma of
#' rates among sites and a share of invariant sites, and returns them as
#' `ape` alignments ([ape::DNAbin]), which [ape::write.FASTA()],
#' [ape::write.dna()], [ape::dist.dna()], phangorn and pegas take as they
#' are.
#'
#' @section Models:
#' The rate matrix Q has `Q[i, j] = s[i, j] * pi[j]` off its diagonal, for
#' the base frequencies `pi` (A, C, G, T) and the exchangeabilities `s`,
#' and is scaled so that the mean rate at equilibrium,
#' `-sum(pi[i] * Q[i, i])`, is one substitution per unit. So a branch of
#' `t` generations carries `rate * t` expected substitutions per site (for
#' a site of relative rate 1), and the root's sequence is drawn from `pi`:
#' - `"JC69"`: equal frequencies and exchangeabilities;
#' - `"K80"`: equal frequencies, transitions (A-G, C-T) `kappa` times as
#'   fast as transversions;
#' - `"F81"`: `base_frequencies`, equal exchangeabilities;
#' - `"HKY"`: `base_frequencies` and `kappa`;
#' - `"GTR"`: `base_frequencies` and the six `rates` in the order AC, AG,
#'   AT, CG, CT, GT (their scale is immaterial).
#'
#' `kappa` is the ratio of the transition to the transversion rate in the
#' matrix, as PAML and phangorn mean it. Seq-Gen's `-t` is instead the
#' ratio of the expected numbers of transitions and transversions: for
#' HKY, `R = kappa * (piA * piG + piC * piT) / ((piA + piG) * (piC + piT))`,
#' so under equal frequencies `kappa = 2 * R` (seq-gen's default
#' `R = 0.5` is `kappa = 1`, JC69).
#'
#' @section Rates among sites:
#' With a finite `gamma_shape`, variable sites fall into `categories`
#' classes of equal probability, each with the mean rate of its share of a
#' Gamma of mean 1 and that shape (Yang 1994): the class boundaries
#' `qgamma(k / K, shape, rate = shape)`, and the mean rate of class k
#' `K * (pgamma(b[k] * shape, shape + 1) - pgamma(b[k - 1] * shape,
#' shape + 1))`. A share `invariant` of sites never changes, and the
#' variable sites' rates are divided by `1 - invariant`, so that the mean
#' rate over all sites stays 1 (as PAML's and phangorn's +I+G models do).
#'
#' @section Draws:
#' Every random number is one uniform from R's generator, so [set.seed()]
#' reproduces the sequences exactly, tree by tree in the order given. For
#' each tree:
#' 1. for each site in turn: its class, one uniform `u`, when there are
#'    several classes or invariant sites (invariant when `u < invariant`,
#'    otherwise class `floor((u - invariant) / (1 - invariant) * K) + 1`);
#'    then the root's base, one uniform against the cumulative
#'    frequencies in the order A, C, G, T;
#' 2. the edges, parents before children: depth first from the root, each
#'    node's children in the order of their rows in the edge matrix (for
#'    the cladewise order of tindrel's trees and most of ape's, the edge
#'    matrix's own order). Each edge has its exact transition
#'    probabilities, `P = exp(Q * rate * t * r)` for its length `t` and
#'    each class rate `r` (from one eigen-decomposition of the model, per
#'    edge and class, never per site). Let `q` be the largest chance of a
#'    change on the edge over the parent's bases and the classes. When
#'    `q` is 0, the child's sequence is the parent's, without a draw.
#'    When `q` is above 1/4, each site in turn draws one uniform against
#'    the cumulative row of `P` for its parent's base. Otherwise only the
#'    sites where a change is possible draw: they are a subset of the
#'    sites, each in it with chance `q`, found by geometric gaps (one
#'    uniform `u` per gap, `floor(log(u) / log(1 - q))` sites skipped,
#'    until a gap passes the last site), each followed by one uniform that
#'    picks the child's base with chances `P[i, j] / q` for the other
#'    bases `j` (the parent's base `i` kept with what is left).
#'
#' The draws per tree are thus about `length * (1 + edges * q)` on short
#' branches, rather than one per site and edge.
#'
#' @section Along a recombining sequence:
#' `genealogies` may be a tree sequence (a replicate of
#' [simulate_genealogy()] with a `sequence_length`, class
#' `"tindrel_tree_sequence"`) or a `"tindrel_tree_sequences"` list of them.
#' Its alignment has a column per site of the sequence, `length` being its
#' `sequence_length` (`NULL`, the default, means that; any other number is
#' refused), and a row per sampled lineage, named `"0"` to `"n - 1"` as
#' the tips of [local_trees()] are. Site `j` (at position `j`, counted
#' from 0) evolves along the local tree whose interval `[left, right)`
#' holds `j`, independently of the other sites given the trees. Every
#' local tree of every tree sequence is checked before anything is drawn.
#' The draws, in this order:
#' 1. for each site of the whole sequence in turn, its class and its
#'    root's base, as in step 1 above (the root of the site's local tree);
#' 2. for each local tree, left to right, its edges in the order of step 2
#'    (parents before children, as [local_trees()] lists them), each drawn
#'    as step 2 draws it for the tree's sites alone: a dense edge one
#'    uniform per site of its interval, a thinned one its geometric gaps
#'    over those sites (the last gap the one that passes the interval's
#'    end).
#'
#' So a tree sequence of one local tree gives, for a seed, the alignment
#' its tree gives alone (`local_trees(x)[[1]]`, same `length`). An edge's
#' transition probabilities are made once for all the local trees it is
#' in, and the cost per local tree is its edges and its sites: a sequence
#' of many local trees costs about what one tree's sites cost.
#'
#' @inheritParams simulate_mutations
#' @param rate The substitution rate per site per generation: one finite
#'   number of at least 0.
#' @param length The number of sites: a whole number of at least 1, which
#'   trees need; for tree sequences, `NULL` (the default) or their
#'   `sequence_length`.
#' @param model One of `"JC69"`, `"K80"`, `"F81"`, `"HKY"` or `"GTR"`.
#' @param base_frequencies For F81, HKY and GTR: four positive numbers
#'   summing to 1, for A, C, G and T (in that order, or named by the bases
#'   in any order); `NULL` means equal frequencies. JC69 and K80 refuse
#'   them.
#' @param kappa For K80 and HKY (and only for them): the ratio of the
#'   transition to the transversion rate, one positive finite number.
#' @param rates For GTR (and only for it): six positive exchangeabilities
#'   in the order AC, AG, AT, CG, CT, GT; `NULL` means all equal.
#' @param gamma_shape The shape of the Gamma of rates among sites: a
#'   positive number; `Inf` (the default) means every variable site has
#'   the same rate (and `categories` is not used).
#' @param categories The number of Gamma classes: a whole number from 1 to
#'   254.
#' @param invariant The share of invariant sites: a number from 0, below 1.
#' @return For one tree, a `DNAbin` matrix (raw, in ape's encoding of
#'   bases), a row per tip named by its label and a column per site; for a
#'   `multiPhylo` or a list of trees, a plain list of them, one per tree.
#'   Likewise one matrix for a tree sequence, a list for a
#'   `tindrel_tree_sequences` list.
#' @seealso [simulate_mutations()] for infinite-sites samples.
#' @export
#' @examples
#' set.seed(1)
#' tree <- simulate_genealogy(6, 1000)
#' dna <- simulate_sequences(tree, rate = 1e-4, length = 500)
#' dna
#' ape::dist.dna(dna, model = "raw")
#'
#' # HKY with unequal frequencies and Gamma-distributed rates
#' dna <- simulate_sequences(tree, rate = 1e-4, length = 500, model = "HKY",
#'   base_frequencies = c(0.3, 0.2, 0.2, 0.3), kappa = 4, gamma_shape = 0.5)
#' ape::base.freq(dna)
#' # write it out: ape::write.FASTA(dna, "sequences.fasta")
#'
#' # Along a recombining sequence: each site along its local tree.
#' x <- simulate_genealogy(6, 1000, recombination_rate = 1e-4, sequence_length = 2000)
#' dna <- simulate_sequences(x, rate = 1e-4)
#' dim(dna)
simulate_sequences <- function(genealogies, rate, length = NULL, model = "JC69",
                               base_frequencies = NULL, kappa = NULL, rates = NULL,
                               gamma_shape = Inf, categories = 4, invariant = 0) {
  call <- sys.call()
  along <- inherits(genealogies, c("tindrel_tree_sequence", "tindrel_tree_sequences"))
  one <- inherits(genealogies, c("phylo", "tindrel_tree_sequence"))
  rate <- check_rate(rate, call = call)
  if (!is.null(length)) {
    length <- check_whole(length, "length", 1L, call = call)
  } else if (!along) {
    abort("`length` must be given for trees: the number of sites, a whole number of at least 1.",
      "argument", call = call)
  }
  model <- check_choice(model, "model", c("JC69", "K80", "F81", "HKY", "GTR"), call = call)
  frequencies <- check_base_frequencies(base_frequencies, model, call)
  exchangeabilities <- check_exchangeabilities(model, kappa, rates, call)
  invariant <- check_invariant(invariant, call)
  category_rates <- gamma_category_rates(gamma_shape, categories, call) / (1 - invariant)
  if (along) {
    return(sequences_along(genealogies, one, length, frequencies, exchangeabilities, rate,
      category_rates, invariant, call))
  }
  trees <- as_tree_list(genealogies, "genealogies", call)
  # tindrel's own genealogies (with their settings and n tips) skip R's
  # checks, as simulate_mutations() lets them; the library reads every tree
  # through its reader of trees all the same.
  settings <- attr(genealogies, "simulation")
  ours <- !is.null(settings) &&
    all(lengths(lapply(trees, .subset2, "tip.label"), use.names = FALSE) == settings$n)
  if (!ours) trees <- checked_trees(trees, call)
  tips <- as.double(lengths(lapply(trees, .subset2, "tip.label"), use.names = FALSE))
  internal <- suppressWarnings(vapply(trees, function(tree) {
    as.double(.subset2(tree, "Nnode")[1])
  }, numeric(1)))
  check_sequences_fit(tips, internal, rep(length, base::length(trees)), call)
  result <- with_library_conditions(.Call("SimulateSequences", trees, frequencies,
    exchangeabilities, rate, category_rates, invariant, length, PACKAGE = "tindrel"))
  if (result[[2]] != outcome$tree_written) {
    if (result[[2]] == outcome$malformed_tree && ours) checked_trees(trees, call)
    stop_for_mutations_outcome(result, base::length(trees), call)
  }
  if (one) result[[1]][[1]] else result[[1]]
}

# The alignments along tree sequences: each one's tables as the library
# reads them (what they hold its walk checks, every local tree of every
# sequence before the first draw), `length` NULL or each one's length.
sequences_along <- function(x, one, length, frequencies, exchangeabilities, rate,
                            category_rates, invariant, call) {
  items <- if (one) list(x) else lapply(seq_along(x), function(i) x[[i]])
  if (base::length(items) == 0L) {
    abort("`genealogies` must hold at least one tree sequence; it is an empty list.", "argument",
      call = call)
  }
  names <- if (one) "genealogies" else sprintf("genealogies[[%d]]", seq_along(items))
  checked <- lapply(seq_along(items), function(i) {
    check_tree_sequence(items[[i]], names[i], call = call)
  })
  lengths <- vapply(checked, `[[`, numeric(1), "length")
  if (!is.null(length) && any(lengths != length)) {
    bad <- which(lengths != length)[1]
    abort(sprintf(paste("`length` must be NULL or the sequence length of the tree sequence, %s",
      "sites for `%s`; it is %s."), format_count(lengths[bad]), names[bad],
      format_count(length)), "argument", call = call)
  }
  tips <- vapply(checked, `[[`, integer(1), "n")
  # A local tree of n tips has 2 n - 1 nodes where every node has two
  # children or more (more with nodes of one child), and what is kept of
  # its edges, 2 n - 2 of them, some 250 bytes a category each.
  check_sequences_fit(as.double(tips), as.double(tips) - 1, lengths, call,
    edges = 2 * max(tips) * (base::length(category_rates) + 1) * 256)
  result <- with_library_conditions(.Call("SimulateTreeSequenceSequences",
    lapply(checked, `[[`, "native"), tips, frequencies, exchangeabilities, rate, category_rates,
    invariant, PACKAGE = "tindrel"))
  code <- result[[2]]
  if (code != outcome$tree_written) {
    name <- if (one) "`genealogies`" else sprintf("`genealogies[[%d]]`", as.integer(result[[3]]))
    if (code == outcome$interrupted) signal_interrupted()
    if (code == outcome$busy) stop_for_outcome(code, list())
    if (code == outcome$storage_exhausted) {
      abort(sprintf("Not enough memory for the sequences along %s: the system refused it.",
        name), "memory", call = call)
    }
    if (code == outcome$malformed_tree) {
      native_tree_sequence_result(list(NULL, result[[4]], result[[3]], result[[5]]),
        "genealogies", if (one) 1L else base::length(items), call = call)
    }
    abort(unexpected_outcome_message(code), "internal", call = call)
  }
  if (one) result[[1]][[1]] else result[[1]]
}

# Refuses, before anything is drawn, alignments that cannot fit in the
# memory this session can have: a byte a base, for every tip of every
# alignment, and while one is drawn a byte a base for each of its nodes
# (and `edges` bytes more, for what a tree sequence keeps of its edges).
# (A node count that cannot be read counts nothing here: the library
# refuses such a tree.)
check_sequences_fit <- function(tips, internal, lengths, call, edges = 0) {
  internal[!is.finite(internal) | internal < 0] <- 0
  bytes <- sum(tips * lengths) + max((tips + internal) * lengths) + edges
  if (bytes < 2^26) return(invisible())
  limits <- memory_limits()[c("physical", "control_group", "address_space", "heap")]
  limits <- limits[!is.na(limits)]
  if (base::length(limits) == 0L || bytes <= min(limits)) return(invisible())
  count <- base::length(tips)
  abort(sprintf(paste(
    "%s of %s sites %s, more than the %s this session can have.",
    "Use a shorter `length`, or fewer genealogies at a time."
  ), if (count == 1L) "An alignment" else sprintf("%d alignments", count),
  format(max(lengths), big.mark = ",", scientific = FALSE),
  paste(if (count == 1L) "needs" else "need", format_bytes(bytes)),
  format_bytes(min(limits))), "memory", call = call)
}

# The base frequencies as four doubles in the order A, C, G, T.
check_base_frequencies <- function(x, model, call) {
  if (model %in% c("JC69", "K80")) {
    if (!is.null(x)) {
      abort(sprintf("`base_frequencies` must be NULL for model \"%s\", whose frequencies are equal; use \"%s\" for others.",
        model, if (model == "JC69") "F81" else "HKY"), "argument", call = call)
    }
    return(rep(0.25, 4))
  }
  if (is.null(x)) return(rep(0.25, 4))
  values <- check_number_vector(x, "base_frequencies", call = call)
  if (base::length(values) != 4L) {
    abort(sprintf("`base_frequencies` must be four numbers (A, C, G, T), not %s.",
      describe_value(x)), "argument", call = call)
  }
  if (!is.null(names(x))) {
    bases <- match(toupper(names(x)), c("A", "C", "G", "T"))
    if (anyNA(bases) || anyDuplicated(bases)) {
      abort("`base_frequencies` must be named by the bases A, C, G and T, or not named.",
        "argument", call = call)
    }
    values[bases] <- values
  }
  if (any(values <= 0)) {
    abort(sprintf("`base_frequencies` must be positive; %s is not.",
      describe_value(values[values <= 0][1])), "argument", call = call)
  }
  if (abs(sum(values) - 1) > 1e-6) {
    abort(sprintf("`base_frequencies` must sum to 1, not %s.", format(sum(values), digits = 15)),
      "argument", call = call)
  }
  values / sum(values)
}

# The six exchangeabilities (AC, AG, AT, CG, CT, GT) of the model.
check_exchangeabilities <- function(model, kappa, rates, call) {
  wants_kappa <- model %in% c("K80", "HKY")
  if (!wants_kappa && !is.null(kappa)) {
    abort(sprintf("`kappa` must be NULL for model \"%s\"; only \"K80\" and \"HKY\" take it.",
      model), "argument", call = call)
  }
  if (model != "GTR" && !is.null(rates)) {
    abort(sprintf("`rates` must be NULL for model \"%s\"; only \"GTR\" takes it.", model),
      "argument", call = call)
  }
  if (wants_kappa) {
    refuse_integer64(kappa, "kappa", call)
    if (!(is.numeric(kappa) && !is.factor(kappa) && base::length(kappa) == 1L &&
      is.finite(kappa) && kappa > 0)) {
      abort(sprintf("`kappa` must be one positive finite number for model \"%s\", not %s.", model,
        describe_value(kappa)), "argument", call = call)
    }
    return(c(1, kappa, 1, 1, kappa, 1))
  }
  if (model == "GTR" && !is.null(rates)) {
    values <- check_number_vector(rates, "rates", call = call)
    if (base::length(values) != 6L || any(values <= 0)) {
      abort(sprintf("`rates` must be six positive numbers (AC, AG, AT, CG, CT, GT), not %s.",
        describe_value(rates)), "argument", call = call)
    }
    return(values)
  }
  rep(1, 6)
}

check_invariant <- function(x, call) {
  refuse_integer64(x, "invariant", call)
  if (is.numeric(x) && !is.factor(x) && base::length(x) == 1L && is.finite(x) && x >= 0 && x < 1) {
    return(as.double(x))
  }
  abort(sprintf("`invariant` must be one number from 0, below 1, not %s.", describe_value(x)),
    "argument", call = call)
}

# The mean rates of the Gamma's classes of equal probability (Yang 1994),
# mean 1; one class of rate 1 for an infinite shape.
gamma_category_rates <- function(shape, categories, call) {
  refuse_integer64(shape, "gamma_shape", call)
  if (!(is.numeric(shape) && !is.factor(shape) && base::length(shape) == 1L && !is.na(shape) &&
    shape > 0)) {
    abort(sprintf("`gamma_shape` must be one positive number (Inf for no Gamma), not %s.",
      describe_value(shape)), "argument", call = call)
  }
  categories <- check_whole(categories, "categories", 1L, 254L, call = call)
  if (is.infinite(shape) || categories == 1L) return(1)
  bounds <- stats::qgamma(seq_len(categories - 1L) / categories, shape, rate = shape)
  cumulative <- c(0, stats::pgamma(bounds * shape, shape + 1), 1)
  rates <- diff(cumulative) * categories
  rates / mean(rates)
}
