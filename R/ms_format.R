# Samples in the text format of Hudson's ms, which scrm, msms and most
# tools of the field write and read: tindrel's samples go out to them, and
# their simulations come in to be summarised beside tindrel's.

#' Write samples in ms's format
#'
#' Writes samples of sequences as ms writes its output, so that the tools
#' that read ms's output read them: a first line with a command, a second
#' with the random seeds, then for each sample a blank line, `//`,
#' `segsites: S`, `positions: ...` and one line of `0` (ancestral) and `1`
#' (derived) per sequence, in the order of the rows of its haplotypes. A
#' sample without a segregating site is written `segsites: 0` alone, with
#' no positions and no sequence, as ms writes it. The names of the
#' sequences are not written (ms numbers them `1` to `n`); the genealogies
#' are written with `trees = TRUE`.
#'
#' @section Genealogies:
#' With `trees = TRUE` each sample's genealogy is written before its
#' `segsites` line, as ms's `-T` writes it: a tree as one Newick line
#' (as `scrm -T` prints it), a tree sequence as one line
#' `[span](newick);` per local tree, its span in sites. Tips are numbered
#' `1` to `n` in the order of the haplotypes' rows (a tree sequence's node
#' `k` is `k + 1`). Branch lengths are in ms's units of `2 S` generations
#' for samples that carry the coalescent scenario they were simulated
#' under, and as they are otherwise (those [read_ms()] reads are in ms's
#' units already). The default command then ends in `-T`.
#'
#' @section The command line:
#' The command line tells a reader how the samples were made. It is, in
#' order of preference:
#' * `command`, when given;
#' * the attribute `"command"` of `samples`, which [read_ms()] sets to the
#'   command line of the file it read;
#' * for samples of a coalescent simulation that carry its settings (the
#'   attribute `"simulation"`, as [simulate_genealogy()] records them on its
#'   genealogies) and the mutation rate (the attribute `"rate"`, per
#'   generation for the whole locus), the ms command that simulates the
#'   same scenario: with the present size `S` as ms's `2 N0`, times in
#'   units of `2 S` generations and `theta = 2 S rate`, for instance
#'   `ms 10 100 -t 5 -eN 0.25 0.1` for 100 samples of 10 sequences with
#'   `size_before = 1000, size_after = 100, change_time = 500, rate =
#'   0.0025` (a population history adds `-G`, `-eN` and `-eG` for its
#'   epochs);
#'   A sample of a sequence of `L` sites (simulated along a sequence, its
#'   `rate` per site) has `theta = 2 S rate L` and adds `-r rho L`, with
#'   `rho = 2 S r (L - 1)` for the recombination rate `r` (a map of
#'   several rates is written as its total over the `L - 1` breakpoints);
#' * otherwise `tindrel n nsim`, `n` being the number of sequences and
#'   `nsim` the number of samples, which is how ms's readers find `n`.
#'
#' Whichever it is, it must be a line that [read_ms()] reads back: not
#' blank, not beginning with `//`, its second word, where that is a whole
#' number, the number of sequences (from 1 to 10^7), and its third, where
#' that is one, no more than the number of samples. Otherwise `write_ms()`
#' stops with an error of class `"tindrel_error_argument"`.
#'
#' @section Demes:
#' Samples simulated in a [demography()] of several demes (under the
#' coalescent, with their `"rate"`) are written with the ms command of that
#' demography. ms numbers its populations `1` to `d` and a sample's
#' sequences population by population, so the demes are numbered in the
#' order of the sample's counts `n` first (the tips keep their numbers),
#' then the demes without a sample in the demography's order. The first
#' of them, its present size `S0`, is ms's `2 N0`: times are in units of
#' `2 S0` generations, `theta = 2 S0 rate`, a size `S` is `S / S0`, a
#' growth rate `g` is `alpha = 2 S0 g` and a migration rate `m` is `M = 2
#' S0 m`. Then:
#' * `-I d n1 ... nd`, the counts by deme, with the island model's `M`
#'   (`2 S0 m`, ms's rate to each other deme being `M / (d - 1)`) where
#'   every deme sends migrants to every other at one rate; otherwise `-m i j
#'   M` for each rate other than 0 (`[i, j]` of the migration matrix: a
#'   lineage of `i` moves to `j`, as ms has it);
#' * `-n i x` and `-g i alpha`, each deme's present size and growth, where
#'   they are not those of ms's defaults; `-en t i x` (which sets the growth
#'   to 0) and `-eg t i alpha` for its later epochs;
#' * `-em t i j M` for each rate that a [migration_change()] changes, and
#'   each rate to or from a deme that split, set to 0 at its split (ms's
#'   `-ej` leaves them as they were);
#' * `-ej t i j` for each lineage of `i` moving to `j` in a [deme_split()];
#'   and for a [mass_migration()] of proportion `p` from `i` to `j`, `-es
#'   t i 1-p` (each lineage of `i` moves to a new population, numbered `d +
#'   1` on, with probability `p`) followed by `-ej t k j` (which moves them
#'   on to `j`), which ms and scrm both take.
#'
#' For instance, `demography(A = 1000, B = 1000, C = 2000, migration =
#' 1e-3) |> deme_split(4000, c("A", "B"), "C")` with `n = c(A = 5, B = 5)`
#' and `rate = 1e-3` is `ms 10 nsim -t 2 -I 3 5 5 0 2 -n 3 2 -em 2 1 2 0
#' ...  -ej 2 1 3 -ej 2 2 3`. Samples that carry the deme of each sequence
#' (the attribute `"demes"` that [read_ms()] sets, a deme's sequences
#' together) and no scenario are written `tindrel n nsim -I d n1 ... nd`.
#'
#' @section The seed line:
#' tindrel draws its random numbers from R's generator, whose state is not
#' three numbers, so it writes the seeds it is told: `seeds`, else the
#' attribute `"seeds"` of `samples` (which [read_ms()] sets), else
#' `0 0 0`, which means unknown. Seeds given as strings of digits (as
#' [read_ms()] keeps seeds above 2^53) are written as given. Nothing is
#' drawn from R's generator.
#'
#' @section Positions:
#' Each sample's positions are written with the fewest significant digits,
#' from 6 up to 17, that keep them in their order, positions that differ
#' distinct, and positions within (0, 1) within it; in fixed notation,
#' without an exponent and without trailing zeros. Six digits are almost
#' always enough; 17 reproduce any position exactly. A sample of a
#' sequence (with a field `sequence_length`, as the samples of tree
#' sequences have) has its positions written as fractions of its length,
#' as ms writes them. [read_ms()] reads the
#' positions back as the digits written. Positions must be numbers from
#' 0 to 1 that do not decrease along each sample, as ms's format has them;
#' others (`NaN`, `NA`, negative, above 1 or out of order) stop with an
#' error of class `"tindrel_error_argument"`.
#'
#' @param samples A `tindrel_sample` or a `tindrel_samples` list of them
#'   (all with the same number of sequences), from simulate_mutations() or
#'   [read_ms()].
#' @param file A file name, or a connection open for writing or not yet
#'   open.
#' @param command The first line, one string; by default as described
#'   below.
#' @param seeds The seeds for the second line: whole numbers of at least
#'   0, or strings of their digits (ms writes three); by default as
#'   described below.
#' @param trees `TRUE` to write each sample's genealogy before its sites
#'   (see "Genealogies"); `FALSE`, the default, writes none.
#' @return `file`, invisibly.
#' @seealso [read_ms()] to read the format.
#' @export
#' @examples
#' # A file of two samples of four sequences, as ms would write it.
#' path <- tempfile(fileext = ".ms")
#' writeLines(c(
#'   "ms 4 2 -t 2", "1 2 3", "",
#'   "//", "segsites: 3", "positions: 0.1284 0.4352 0.9953",
#'   "110", "110", "011", "000", "",
#'   "//", "segsites: 0"
#' ), path)
#' samples <- read_ms(path)
#'
#' # Written again, and read back.
#' copy <- tempfile(fileext = ".ms")
#' write_ms(samples, copy)
#' cat(readLines(copy), sep = "\n")
#' identical(read_ms(copy)[[1]]$haplotypes, samples[[1]]$haplotypes)
write_ms <- function(samples, file, command = NULL, seeds = NULL, trees = FALSE) {
  call <- sys.call()
  list_of <- sample_list(samples, call)
  n <- sequence_count(list_of, call)
  check_output(file, call)
  if (!isTRUE(trees) && !isFALSE(trees)) {
    abort(sprintf("`trees` must be TRUE or FALSE, not %s.", describe_value(trees)), "argument",
      call = call)
  }
  command <- if (is.null(command)) default_command(samples, n, length(list_of), trees) else command
  check_command(check_line(command, "command", call), n, length(list_of), call)
  if (is.null(seeds)) seeds <- attr(samples, "seeds")
  seed_line <- if (is.null(seeds)) "0 0 0" else seed_text(seeds, call)
  scale <- if (trees) ms_time_scale(samples) else 1
  body <- lapply(seq_along(list_of), function(i) {
    sample_lines(list_of[[i]], if (trees) genealogy_lines(list_of[[i]], i, scale, call))
  })
  text <- c(command, seed_line, unlist(body, use.names = FALSE))
  tryCatch(writeLines(text, file), error = function(e) {
    abort(sprintf("The ms file could not be written: %s", conditionMessage(e)), "file", call = call)
  }, warning = function(w) {
    abort(sprintf("The ms file could not be written: %s", conditionMessage(w)), "file", call = call)
  })
  invisible(file)
}

# The samples as a plain list of `tindrel_sample`s, each checked to be
# writable: haplotypes of 0 and 1, one position per site.
sample_list <- function(samples, call) {
  list_of <- as_sample_list(samples, call)
  for (i in seq_along(list_of)) {
    s <- list_of[[i]]
    h <- .subset2(s, "haplotypes")
    ok <- inherits(s, "tindrel_sample") && is.matrix(h) && is.numeric(h) &&
      length(.subset2(s, "positions")) == ncol(h)
    if (ok) ok <- !anyNA(h) && all(h == 0 | h == 1) && is.numeric(.subset2(s, "positions"))
    if (!ok) {
      abort(sprintf(paste(
        "`samples` must be samples of haplotypes of 0 and 1 with one position per site;",
        "sample %d is not."
      ), i), "argument", call = call)
    }
    problem <- position_problem(.subset2(s, "positions") / sample_length(s))
    if (!is.null(problem)) {
      abort(sprintf(paste(
        "`samples` must have positions in [0, 1] (of their sequence length) that do not",
        "decrease, as ms's format has them;",
        "sample %d has %s."
      ), i, problem), "argument", call = call)
    }
  }
  list_of
}

position_problem <- function(x) {
  bad <- which(is.na(x) | x < 0 | x > 1)
  if (length(bad)) return(sprintf("the position %s at site %d", format(x[bad[1]]), bad[1]))
  down <- which(diff(x) < 0)
  if (length(down)) return(sprintf("positions that decrease at site %d", down[1] + 1L))
  NULL
}

# ms's format states one number of sequences for all its samples.
sequence_count <- function(list_of, call) {
  n <- vapply(list_of, function(s) nrow(.subset2(s, "haplotypes")), integer(1))
  if (any(n != n[1])) {
    other <- which(n != n[1])[1]
    abort(sprintf(paste(
      "`samples` must all have the same number of sequences for ms's format; sample 1 has %d,",
      "sample %d has %d."
    ), n[1], other, n[other]), "argument", call = call)
  }
  n[1]
}

check_output <- function(file, call) {
  if (inherits(file, "connection")) return(invisible())
  if (is.character(file) && length(file) == 1L && !is.na(file) && nzchar(file)) {
    return(invisible())
  }
  abort(sprintf("`file` must be a file name or a connection, not %s.", describe_value(file)),
    "argument", call = call)
}

check_line <- function(x, arg, call) {
  if (is.character(x) && length(x) == 1L && !is.na(x) && !grepl("[\r\n]", x)) return(x)
  abort(sprintf("`%s` must be one line of text, not %s.", arg, describe_value(x)), "argument",
    call = call)
}

# A command line that read_ms() reads back as the command of these
# samples: a line that is not blank and does not begin a replicate, whose
# second word, where it is a whole number, is the number of sequences and
# whose third, where it is one, announces no more replicates than there
# are samples.
check_command <- function(command, n, nsim, call) {
  if (!grepl("[^[:space:]]", command) || startsWith(command, "//")) {
    abort(sprintf(paste(
      "`command` must be a command line, neither blank nor beginning with \"//\", not \"%s\"."
    ), abbreviated(command)), "argument", call = call)
  }
  counts <- command_counts(command)
  if (!is.na(counts$size) && counts$size != n) {
    abort(sprintf(paste(
      "`command` \"%s\" gives %s sequences (its second word); the samples have %d."
    ), abbreviated(command), format(counts$size, scientific = FALSE), n), "argument", call = call)
  }
  if (!is.null(counts$problem)) {
    abort(sprintf("`command` \"%s\" %s.", abbreviated(command), counts$problem), "argument",
      call = call)
  }
  if (!is.na(counts$replicates) && counts$replicates > nsim) {
    abort(sprintf(paste(
      "`command` \"%s\" announces %s replicates (its third word); there %s %d sample%s."
    ), abbreviated(command), counts$replicates_word, if (nsim == 1L) "is" else "are", nsim,
      if (nsim == 1L) "" else "s"), "argument", call = call)
  }
  invisible(command)
}

# The seed line: whole numbers, written with all their digits, or strings
# of digits (as read_ms() keeps seeds above 2^53), written as given.
seed_text <- function(seeds, call) {
  refuse_integer64(seeds, "seeds", call)
  if (is.character(seeds) && length(seeds) >= 1L && !anyNA(seeds) &&
    all(grepl("^[0-9]+$", seeds))) {
    return(paste(seeds, collapse = " "))
  }
  ok <- is.numeric(seeds) && !is.factor(seeds) && length(seeds) >= 1L && all(is.finite(seeds))
  if (ok && all(seeds >= 0 & seeds == trunc(seeds))) {
    return(paste(sprintf("%.0f", seeds), collapse = " "))
  }
  abort(sprintf("`seeds` must be whole numbers of at least 0, or strings of their digits, not %s.",
    describe_value(seeds)), "argument", call = call)
}

default_command <- function(samples, n, nsim, trees = FALSE) {
  command <- attr(samples, "command")
  if (is.character(command) && length(command) == 1L && !is.na(command)) return(command)
  settings <- attr(samples, "simulation")
  rate <- attr(samples, "rate")
  if (is.list(settings) && identical(settings$model, "coalescent") && is.numeric(rate) &&
    length(rate) == 1L && is.finite(rate)) {
    # Along a sequence of L sites the rate is per site: ms's theta is of
    # the whole sequence, and its -r rho L the recombination's.
    sequence <- settings$sequence
    length <- if (is.list(sequence)) as.double(sequence$length) else 1
    if (!is.null(scenario_demography(settings))) {
      options <- demography_ms_options(settings, rate * length)
      # In ms's units of the reference deme's size S0: rho = 2 S0 x the
      # map's mass.
      if (is.list(sequence)) {
        options <- paste(options, "-r",
          format(2 * ms_reference_size(settings) * breakpoint_mass(sequence$map), digits = 15),
          format(length, digits = 15))
      }
      return(paste(c("ms", n, nsim, options, if (trees) "-T"), collapse = " "))
    }
    options <- scenario_ms_options(settings, rate * length)
    if (is.list(sequence)) options <- paste(options, ms_recombination_option(settings))
    return(paste(c("ms", n, nsim, options, if (trees) "-T"), collapse = " "))
  }
  paste(c("tindrel", n, nsim, sample_island_option(samples), if (trees) "-T"), collapse = " ")
}

# ms's "-I d n1 ... nd" of samples whose sequences carry their demes (as
# read_ms() reads them from a command's -I), the demes in the order they
# first come; NULL where they carry none, the samples disagree, or a deme's
# sequences are not together (ms numbers deme 1's sequences first).
sample_island_option <- function(samples) {
  list_of <- if (inherits(samples, "tindrel_sample")) list(samples) else unclass(samples)
  demes <- lapply(list_of, sample_demes)
  first <- demes[[1]]
  if (!is.character(first) || anyNA(first) ||
    !all(vapply(demes, identical, logical(1), first))) {
    return(NULL)
  }
  runs <- rle(first)
  if (anyDuplicated(runs$values)) return(NULL)
  c("-I", length(runs$values), runs$lengths)
}

# The deme of each of a sample's sequences, in the order of its rows (its
# element `demes`), or NULL.
sample_demes <- function(sample) {
  demes <- .subset2(sample, "demes")
  if (length(demes) != nrow(.subset2(sample, "haplotypes"))) return(NULL)
  demes
}

# The demes of a demography as ms numbers its populations: those of the
# sample first, in the order of its counts `n` (ms numbers a sample's
# sequences by population, so tips keep their order), then the others in
# the demography's order. The first one's present size S0 is ms's 2 N0.
ms_deme_order <- function(scenario) {
  demography <- scenario_demography(scenario)
  c(names(scenario$n), setdiff(demography$demes, names(scenario$n)))
}

ms_reference_size <- function(scenario) {
  scenario_demography(scenario)$histories[[ms_deme_order(scenario)[1]]]$sizes[1]
}

# The options of ms that simulate a coalescent scenario of several demes
# with mutations at `rate`, S0 (ms_reference_size()) as ms's 2 N0: times
# in units of 2 S0 generations, theta = 2 S0 rate, a size S as S / S0, a
# growth rate g as alpha = 2 S0 g and a migration rate m as M = 2 S0 m.
# `-I d n1 ... nd` gives the counts (with the island model's M where every
# pair exchanges migrants at one rate), `-m i j M` the other rates; `-n`
# and `-g` the present sizes and growth; `-en` (which also sets the growth
# to 0) and `-eg` the later epochs of each deme; `-em` each rate that
# changes, those to and from a deme that split set to 0 from its split on
# (ms's -ej leaves them); `-ej t i j` a split; a mass migration of
# proportion p from i to j is `-es t i 1-p` (each lineage of i moves to a
# new population, numbered d + 1 on, with probability p) and `-ej t k j`
# (which moves them on to j). The timed options go in time order, ties
# in the demography's order.
demography_ms_options <- function(scenario, rate) {
  x <- scenario_demography(scenario)
  order <- ms_deme_order(scenario)
  d <- length(order)
  index <- stats::setNames(seq_len(d), order)
  s0 <- ms_reference_size(scenario)
  number <- function(v) format(v, digits = 15)
  ms_time <- function(t) number(t / (2 * s0))
  counts <- stats::setNames(integer(d), order)
  counts[names(scenario$n)] <- as.integer(scenario$n)
  epochs <- migration_epochs(x)
  matrices <- lapply(epochs$matrices, function(m) m[order, order, drop = FALSE])
  first <- matrices[[1]]
  off <- first[row(first) != col(first)]
  island <- d > 1L && off[1] > 0 && all(off == off[1])
  options <- c("-t", number(2 * s0 * rate), "-I", d, counts,
    if (island) number(2 * s0 * off[1] * (d - 1)))
  pairs <- which(row(first) != col(first), arr.ind = FALSE)
  pairs <- pairs[order(row(first)[pairs], col(first)[pairs])]
  if (!island) {
    for (k in pairs[first[pairs] > 0]) {
      options <- c(options, "-m", row(first)[k], col(first)[k], number(2 * s0 * first[k]))
    }
  }
  timed <- list()
  at <- function(time, words) {
    timed[[length(timed) + 1L]] <<- list(time = time, words = words)
  }
  for (deme in order) {
    h <- x$histories[[deme]]
    i <- index[[deme]]
    if (h$sizes[1] != s0) options <- c(options, "-n", i, number(h$sizes[1] / s0))
    if (h$growth[1] != 0) options <- c(options, "-g", i, number(2 * s0 * h$growth[1]))
    for (e in seq_along(h$sizes)[-1]) {
      at(h$starts[e], c("-en", ms_time(h$starts[e]), i, number(h$sizes[e] / s0),
        if (h$growth[e] != 0) c("-eg", ms_time(h$starts[e]), i, number(2 * s0 * h$growth[e]))))
    }
  }
  for (e in seq_along(matrices)[-1]) {
    changed <- pairs[matrices[[e]][pairs] != matrices[[e - 1L]][pairs]]
    for (k in changed) {
      at(epochs$starts[e], c("-em", ms_time(epochs$starts[e]), row(first)[k], col(first)[k],
        number(2 * s0 * matrices[[e]][k])))
    }
  }
  populations <- d
  events <- x$events
  for (k in seq_len(nrow(events))) {
    time <- ms_time(events$time[k])
    source <- index[[events$source[k]]]
    dest <- index[[events$dest[k]]]
    if (events$kind[k] == "split") {
      at(events$time[k], c("-ej", time, source, dest))
    } else {
      populations <- populations + 1L
      at(events$time[k], c("-es", time, source, number(1 - events$proportion[k]),
        "-ej", time, populations, dest))
    }
  }
  times <- vapply(timed, `[[`, numeric(1), "time")
  words <- lapply(timed, `[[`, "words")[order(times, seq_along(times))]
  paste(c(options, unlist(words)), collapse = " ")
}

# ms's "-r rho L" for a scenario along a sequence of L sites: rho = 2 S
# times the recombination map's mass over the L - 1 breakpoints (2 S r (L
# - 1) for a constant rate r), S the present size. ms has no map: a map of
# several rates is written as its total.
ms_recombination_option <- function(settings) {
  sequence <- settings$sequence
  paste("-r", format(scenario_rho(settings), digits = 15),
    format(as.double(sequence$length), digits = 15))
}

# The factor that takes the genealogies' times to ms's units of 4 N0 = 2 S
# generations: 2 S for samples that carry the coalescent scenario they
# were simulated under (the same condition as the ms command's); 1
# otherwise, their times written as they are (those read by read_ms()
# are in ms's units already).
ms_time_scale <- function(samples) {
  settings <- attr(samples, "simulation")
  if (is.list(settings) && identical(settings$model, "coalescent")) {
    if (!is.null(scenario_demography(settings))) return(2 * ms_reference_size(settings))
    return(2 * scenario_history(settings)$sizes[1])
  }
  1
}

sample_lines <- function(sample, trees = NULL) {
  h <- .subset2(sample, "haplotypes")
  if (ncol(h) == 0L) return(c("", "//", trees, "segsites: 0"))
  positions <- .subset2(sample, "positions") / sample_length(sample)
  c("", "//", trees, paste("segsites:", ncol(h)),
    paste("positions:", paste(position_text(positions), collapse = " ")),
    haplotype_text(h))
}

# The genealogy of sample `i` as ms's -T writes it: one Newick line for a
# tree, one "[span](newick);" line per local tree for a tree sequence; its
# tips numbered 1 to n in the order of the haplotypes' rows (by their
# names), its times divided by `scale`.
genealogy_lines <- function(sample, i, scale, call) {
  genealogy <- .subset2(sample, "genealogy")
  rows <- rownames(.subset2(sample, "haplotypes"))
  if (inherits(genealogy, "tindrel_tree_sequence")) {
    return(ms_tree_sequence_lines(genealogy, scale))
  }
  if (!inherits(genealogy, "phylo") || is.null(genealogy$edge.length)) {
    abort(sprintf(paste(
      "`samples` must have genealogies for `trees = TRUE`: trees with branch lengths or tree",
      "sequences; sample %d has %s."
    ), i, if (is.null(genealogy)) "none" else describe_value(genealogy)), "argument", call = call)
  }
  number <- if (is.null(rows)) seq_along(genealogy$tip.label) else match(genealogy$tip.label, rows)
  if (anyNA(number) || length(number) != nrow(.subset2(sample, "haplotypes"))) {
    abort(sprintf(paste(
      "`samples` must have genealogies whose tips are the rows of their haplotypes for",
      "`trees = TRUE`; sample %d has not."
    ), i), "argument", call = call)
  }
  genealogy$tip.label <- as.character(number)
  genealogy$edge.length <- genealogy$edge.length / scale
  genealogy$node.label <- NULL
  ape::write.tree(genealogy, digits = 10)
}

# The "[span](newick);" lines of a tree sequence, as ms's -T writes them:
# the span of each local tree in sites, its tips "1" to "n" (node k is
# "k + 1"), its branch lengths its nodes' times' differences / `scale`,
# from its local trees (local_trees(), which passes unary nodes through).
ms_tree_sequence_lines <- function(x, scale) {
  trees <- unclass(local_trees(x))
  spans <- diff(as.double(x$breaks))
  paste0("[", format(spans, digits = 15, trim = TRUE), "]", ms_newick(trees, scale))
}

# The Newick lines of trees in cladewise order (as local_trees() makes
# them: the root first, each edge's child after its parent, a node's
# subtree on consecutive rows), their tips labelled by their labels' number
# + 1, their branch lengths / `scale` with 10 significant digits, as
# ape::write.tree(digits = 10) writes them; all the trees at once. Each
# node's text is put where a walk of the tree meets it: its "(" (or its
# tip's label and length) at its place in the cladewise order, its ")" and
# length after its last descendant's, the deeper first. Each distinct
# length is formatted once (neighbouring local trees share most of
# them).
ms_newick <- function(trees, scale) {
  count <- length(trees)
  rows <- vapply(trees, function(t) nrow(t$edge), integer(1))
  edge <- do.call(rbind, lapply(trees, .subset2, "edge"))
  tips <- length(trees[[1]]$tip.label)
  nodes <- tips + vapply(trees, function(t) as.integer(t$Nnode), integer(1))
  tree <- rep.int(seq_len(count), rows)
  offset <- cumsum(c(0L, nodes[-count]))
  # Places in the walk: tree t's root, then its edges' children in order.
  places <- sum(rows) + count
  place_of_row <- seq_along(tree) + tree
  root_place <- cumsum(c(1L, rows[-count] + 1L))
  place_of_node <- integer(sum(nodes))
  place_of_node[offset + tips + 1L] <- root_place
  place_of_node[edge[, 2] + offset[tree]] <- place_of_row
  up <- seq_len(places)
  up[place_of_row] <- place_of_node[edge[, 1] + offset[tree]]
  is_tip <- rep(FALSE, places)
  is_tip[place_of_row] <- edge[, 2] <= tips
  # Each node's last descendant (its last child's, down to a tip), and its
  # depth, by pointer doubling: a few rounds for trees of any depth.
  last <- seq_len(places)
  last[up[place_of_row]] <- place_of_row
  repeat {
    further <- last[last]
    if (identical(further, last)) break
    last <- further
  }
  depth <- rep(1L, places)
  depth[root_place] <- 0L
  above <- up
  while (any(above != above[above])) {
    depth <- depth + depth[above]
    above <- above[above]
  }
  # The text, as pieces that are each one of few strings (a node's "(" or
  # ",(", a tip's ",label:length", a ")" with its ":length"), each made
  # once for all its places, ordered by the walk and pasted once.
  lengths <- unlist(lapply(trees, .subset2, "edge.length"), use.names = FALSE) / scale
  distinct <- unique(lengths)
  length_id <- integer(places)
  length_id[place_of_row] <- match(lengths, distinct)
  length_text <- sprintf("%.10g", distinct)
  tip_rows <- which(edge[, 2] <= tips)
  tip_label <- unlist(lapply(trees, .subset2, "tip.label"), use.names = FALSE)
  label_id <- integer(places)
  label_id[place_of_row[tip_rows]] <- as.integer(tip_label[edge[tip_rows, 2] +
    tips * (tree[tip_rows] - 1L)]) + 1L
  place <- seq_len(places)
  comma <- up != place & c(0L, place[-places]) != up
  tip <- which(is_tip)
  inner <- which(!is_tip)
  closing <- inner[up[inner] != inner]
  combination <- (comma[tip] * tips + label_id[tip] - 1) * length(distinct) + length_id[tip]
  combinations <- unique(combination)
  chosen <- combinations - 1
  tip_text <- paste0(ifelse(chosen %/% length(distinct) >= tips, ",", ""),
    chosen %/% length(distinct) %% tips + 1, ":", length_text[chosen %% length(distinct) + 1])
  deepest <- max(depth) + 1
  # A node's piece on entering it at 2 place deepest, on leaving it (after
  # its last descendant's, the deeper first) at (2 last + 1) deepest +
  # deepest - 1 - depth.
  key <- c(2 * place[c(tip, inner)] * deepest,
    (2 * last[inner] + 1) * deepest + deepest - 1 - depth[inner])
  leaving <- rep(");\n", length(inner))
  leaving[up[inner] != inner] <- paste0("):", length_text)[length_id[closing]]
  text <- c(tip_text[match(combination, combinations)], c("(", ",(")[comma[inner] + 1L], leaving)
  strsplit(paste(text[order(key, method = "radix")], collapse = ""), "\n", fixed = TRUE)[[1]]
}

# The fewest significant digits, from 6 up to 17, that keep the positions
# in their order, those that differ distinct and those within (0, 1)
# within it; 17 digits give any double back exactly.
position_text <- function(x) {
  order <- sign(diff(x))
  inside <- x > 0 & x < 1
  for (digits in 6:17) {
    text <- trimws(formatC(x, digits = digits, format = "fg"))
    back <- as.numeric(text)
    if (identical(sign(diff(back)), order) && identical(back > 0 & back < 1, inside)) break
  }
  text
}

# One string of 0 and 1 per row, cut from one string of the whole matrix.
haplotype_text <- function(h) {
  sites <- ncol(h)
  all_rows <- rawToChar(as.raw(48L + as.integer(t(h))))
  starts <- (seq_len(nrow(h)) - 1L) * sites + 1L
  substring(all_rows, starts, starts + sites - 1L)
}

#' Read samples in ms's format
#'
#' Reads the output of ms, scrm, msms and other simulators that write ms's
#' format, or of [write_ms()], into samples that tindrel's summaries take.
#' The file holds a command line, a seed line, then replicates, each
#' beginning with a line `//`: `segsites: S`, `positions: ...` (absent or
#' empty when `S` is 0) and one line of `0` and `1` per sequence.
#'
#' Other lines of a replicate are passed over: blank lines, the lines that
#' ms and scrm begin with a word and a colon (`prob:`, `time:`, `SFS:`,
#' ...), and the genealogies ms's `-T` writes, Newick lines before
#' `segsites`, with a prefix `[length]` under recombination. Where every
#' replicate has exactly one genealogy it is read, as [ape::read.tree()]
#' reads it, as the sample's `genealogy` (its prefix dropped). Where they
#' have several (recombination), each line with its prefix `[span]`, each
#' replicate's are read as one tree sequence (`tindrel_tree_sequence`):
#' local tree `i` over the sites from the sum of the spans before it, a
#' node of one local tree the same node as one of its left neighbour with
#' the same tips below it at the same time (within the rounding of the
#' file's digits), tips as nodes `0` to `n - 1` for ms's `1` to `n`, the
#' other nodes in order of time. A genealogy's branch lengths and times are
#' as the file gives them, in ms's units of `4 N0` generations (`2 S` for
#' tindrel's size `S`). Where the command gives a sequence of `L` sites
#' with recombination (`-r rho L`, `rho` above 0), or the genealogies are
#' tree sequences, positions are read into units of the sequence
#' (multiplied by `L`) and each sample has `sequence_length` = `L`.
#'
#' Where the command has ms's `-I d n1 ... nd` (population structure),
#' each sample carries the population of each of its sequences as its
#' element `demes`, a character vector in the order of its rows: `"1"`
#' to `"d"`, `n1` times `"1"` first (ms's order), and a genealogy its tips'
#' as `attr(genealogy, "demes")`, in the order of its tips. Counts that are
#' missing, not whole numbers, or that do not add up to the number of
#' sequences are refused with an error of class `"tindrel_error_file"`.
#'
#' Sequences are named `"1"` to `"n"` in the order of the file, the
#' numbers by which ms's genealogies label their tips. The number of sequences `n` is the second word of the
#' command line where that is a whole number (as in `ms 10 50 ...`), which
#' is also how a replicate without sites gets its `n` rows; otherwise a
#' replicate's genealogy, or the first replicate with sites, tells it. A
#' command whose second word is a whole number outside 1 to 10^7 is
#' refused; where its third word is a whole number too, the number of
#' replicates (as in ms), a file with fewer replicates is refused as cut
#' short, with the number found and the number announced.
#' Positions are read as written: ms rounds them to four decimals, so two
#' may be equal, and one may be 0 or 1. Files compressed with gzip, bzip2
#' or xz are read as they are.
#'
#' @param file A file name or a connection.
#' @return A `tindrel_samples` list with one `tindrel_sample` per
#'   replicate (`haplotypes`, `positions`, `genealogy` where the file has
#'   one per replicate, and `derived_counts`), with the attribute
#'   `"command"`, the command line, and `"seeds"`, the numbers of the seed
#'   line (or `NULL` without one), as doubles, or as strings of their
#'   digits where one is above 2^53 (beyond which doubles skip whole
#'   numbers); [write_ms()] writes both back as they were.
#'   A file that is not in ms's format, a replicate whose sequences or
#'   positions disagree with its `segsites` or with the number of
#'   sequences, a file with fewer replicates than its command announces,
#'   and a compressed file that ends before its data does stop with an
#'   error of class `"tindrel_error_file"` that names the line or the
#'   replicate, or says what was found.
#' @seealso [write_ms()].
#' @export
#' @examples
#' path <- tempfile(fileext = ".ms")
#' writeLines(c(
#'   "ms 4 2 -t 2 -T", "1 2 3", "",
#'   "//", "((1:0.1,2:0.1):0.4,(3:0.3,4:0.3):0.2);",
#'   "segsites: 3", "positions: 0.1284 0.4352 0.9953",
#'   "100", "100", "011", "001", "",
#'   "//", "(((1:0.05,3:0.05):0.1,2:0.15):0.5,4:0.65);",
#'   "segsites: 0"
#' ), path)
#' samples <- read_ms(path)
#' attr(samples, "command")
#' samples[[1]]$haplotypes
#' samples[[1]]$positions
#' plot(samples[[2]]$genealogy)
read_ms <- function(file) {
  call <- sys.call()
  lines <- read_lines(file, call)
  # Trailing white space goes (a test of the last character is quicker
  # than the pattern on every line).
  trailing <- which(endsWith(lines, " ") | endsWith(lines, "\t") | endsWith(lines, "\r") |
    endsWith(lines, "\v") | endsWith(lines, "\f"))
  lines[trailing] <- sub("[[:space:]]+$", "", lines[trailing], perl = TRUE)
  starts <- which(startsWith(lines, "//"))
  header <- lines[seq_len(if (length(starts)) starts[1] - 1L else length(lines))]
  header <- header[nzchar(header)]
  if (length(starts) == 0L || length(header) == 0L) {
    abort(sprintf(paste(
      "The file is not in ms's format: it must begin with a command line and hold replicates",
      "that begin with \"//\"; it has %s."
    ), if (length(starts) == 0L) "no line \"//\"" else "no command line"), "file", call = call)
  }
  counts <- command_counts(header[1])
  if (!is.null(counts$problem)) {
    abort(sprintf("The file's command line \"%s\" %s.", abbreviated(header[1]), counts$problem),
      "file", call = call)
  }
  if (!is.na(counts$replicates) && length(starts) < counts$replicates) {
    abort(sprintf(paste(
      "The file holds %d replicate%s where its command line \"%s\" announces %s",
      "(is the file cut short?)."
    ), length(starts), if (length(starts) == 1L) "" else "s", abbreviated(header[1]),
      counts$replicates_word), "file", call = call)
  }
  replicates <- read_replicates(lines, starts, as.integer(counts$size), call,
    command_sequence_length(header[1]))
  demes <- command_demes(header[1], counts$size, call)
  if (!is.null(demes)) replicates <- lapply(replicates, with_demes, demes)
  samples <- new_samples(replicates)
  attr(samples, "command") <- header[1]
  attr(samples, "seeds") <- if (length(header) > 1L) seed_numbers(header[2])
  samples
}

# The deme of each sequence of a command with ms's "-I d n1 ... nd": the
# populations' numbers "1" to "d", each as many times as its count, in the
# order of ms's output (population 1's sequences first); NULL without -I.
# Counts that are not whole numbers, or that do not add up to the number
# of sequences the command gives, are refused.
command_demes <- function(command, size, call) {
  words <- strsplit(trimws(command), "[[:space:]]+")[[1]]
  at <- which(words == "-I")
  if (length(at) == 0L) return(NULL)
  at <- at[1]
  refuse <- function(what) {
    abort(sprintf("The file's command line \"%s\" has an -I %s.", abbreviated(command), what),
      "file", call = call)
  }
  d <- if (at < length(words) && grepl("^[0-9]+$", words[at + 1L])) as.numeric(words[at + 1L])
  if (is.null(d) || d < 1 || d > ms_max_sequences || at + 1L + d > length(words)) {
    refuse("without its number of populations and a count for each")
  }
  counts <- words[at + 1L + seq_len(d)]
  if (!all(grepl("^[0-9]+$", counts))) {
    refuse(sprintf("whose counts are not all whole numbers (%s)", paste(counts, collapse = " ")))
  }
  counts <- as.numeric(counts)
  if (!is.na(size) && sum(counts) != size) {
    refuse(sprintf("whose counts add up to %s sequences, where its second word gives %s",
      format(sum(counts), scientific = FALSE), format(size, scientific = FALSE)))
  }
  rep(as.character(seq_len(d)), counts)
}

# A sample with the deme of each of its sequences (its element `demes`,
# in the order of its rows), and its genealogy, a tree, with that of each
# of its tips (attr(tree, "demes"), in the order of its tips, labelled by
# the sequences' numbers); samples of another number of sequences are
# left as they are.
with_demes <- function(sample, demes) {
  if (nrow(.subset2(sample, "haplotypes")) != length(demes)) return(sample)
  genealogy <- .subset2(sample, "genealogy")
  if (inherits(genealogy, "phylo")) {
    attr(genealogy, "demes") <- demes[as.integer(genealogy$tip.label)]
    sample$genealogy <- genealogy
  }
  sample$demes <- demes
  sample
}

read_lines <- function(file, call) {
  if (!inherits(file, "connection")) {
    if (!is.character(file) || length(file) != 1L || is.na(file)) {
      abort(sprintf("`file` must be a file name or a connection, not %s.", describe_value(file)),
        "argument", call = call)
    }
    if (!file.exists(file) || dir.exists(file)) {
      abort(sprintf("The file \"%s\" does not exist.", file), "file", call = call)
    }
  }
  # A warning is an error: that of a compressed file cut short, whose
  # lines would otherwise come back as far as they go.
  tryCatch(readLines(file, warn = FALSE), error = function(e) {
    abort(sprintf("The file could not be read: %s", conditionMessage(e)), "file", call = call)
  }, warning = function(w) {
    abort(sprintf("The file could not be read whole: %s (is it cut short?)", conditionMessage(w)),
      "file", call = call)
  })
}

# The most sequences a command of ms's format may announce: a replicate
# without sites is a matrix of that many rows, and a larger number is
# taken for a damaged command line.
ms_max_sequences <- 1e7

# The numbers of sequences and of replicates in a command such as "ms 10
# 50 -t 5": its second and third words where the second is a whole number
# (the replicates NA where the third is not one), both NA otherwise; as
# doubles, with the third word as written, and `problem` saying why the
# number of sequences cannot be used, or NULL.
command_counts <- function(command) {
  words <- strsplit(command, "[[:space:]]+")[[1]]
  none <- list(size = NA_real_, replicates = NA_real_, replicates_word = NA_character_,
    problem = NULL)
  if (length(words) < 2L || !grepl("^[0-9]+$", words[2])) return(none)
  size <- as.numeric(words[2])
  replicates <- if (length(words) >= 3L && grepl("^[0-9]+$", words[3])) as.numeric(words[3]) else
    NA_real_
  problem <- if (size < 1 || size > ms_max_sequences) {
    sprintf("gives %s sequences (its second word), where ms's format takes 1 to %s", words[2],
      format(ms_max_sequences, big.mark = ",", scientific = FALSE))
  }
  list(size = size, replicates = replicates, replicates_word = words[3], problem = problem)
}

# The seeds of a seed line of whole numbers, or NULL: as doubles, or as
# the strings of their digits where one is above 2^53 (beyond which
# doubles skip whole numbers), so that they are written back as given.
seed_numbers <- function(line) {
  words <- strsplit(line, "[[:space:]]+")[[1]]
  if (!length(words) || !all(grepl("^[0-9]+$", words))) return(NULL)
  digits <- sub("^0+(?=[0-9])", "", words, perl = TRUE)
  big <- nchar(digits) > 16L | (nchar(digits) == 16L & as.numeric(digits) >= 2^53 &
    digits != "9007199254740992")
  if (any(big)) words else as.numeric(words)
}

# The replicates of the file's lines, the k-th running from its line "//"
# to the next. Every line is classified at once, and each replicate's
# lines are found by its index, so that nothing loops over lines in R.
read_replicates <- function(lines, starts, size, call, sequence_length = NA_real_) {
  body <- seq.int(starts[1], length(lines))
  text <- lines[body]
  replicate <- findInterval(body, starts)
  nbr <- length(starts)
  bad_line <- function(i, what) {
    abort(sprintf("The file is not in ms's format: line %d (replicate %d) %s.", body[i],
      replicate[i], what), "file", call = call)
  }

  # The sequences are most of the lines: only their first character is
  # looked at here, the rest when they are read.
  first <- substr(text, 1L, 1L)
  is_digits <- first %in% as.character(0:9)
  is_segsites <- startsWith(text, "segsites:")
  is_positions <- startsWith(text, "positions:")
  is_tree <- first == "(" | first == "["
  passed_over <- !nzchar(text) | startsWith(text, "//")
  rest <- which(!(is_digits | is_segsites | is_positions | is_tree | passed_over))
  passed_over[rest] <- grepl("^[A-Za-z][^:]*:", text[rest], perl = TRUE)
  other <- !(is_segsites | is_positions | is_tree | is_digits | passed_over)
  if (any(other)) bad_line(which(other)[1], sprintf("is \"%s\"", abbreviated(text[which(other)[1]])))

  segsites_at <- one_per_replicate(is_segsites, replicate, nbr, "segsites:", TRUE, bad_line, call)
  positions_at <- one_per_replicate(is_positions, replicate, nbr, "positions:", FALSE, bad_line, call)
  sites <- suppressWarnings(as.integer(sub("^segsites:[[:space:]]*", "", text[segsites_at])))
  if (anyNA(sites) || any(sites < 0L)) {
    bad_line(segsites_at[which(is.na(sites) | sites < 0L)[1]],
      "does not give a whole number of segregating sites")
  }
  # Sequences and positions come after segsites; a replicate with sites
  # must have its positions.
  late <- segsites_at[replicate]
  early <- (is_digits | is_positions) & seq_along(text) < late
  if (any(early)) bad_line(which(early)[1], "comes before its \"segsites:\" line")
  missing_positions <- sites > 0L & is.na(positions_at)
  if (any(missing_positions)) {
    bad_line(segsites_at[which(missing_positions)[1]], "gives sites without a \"positions:\" line")
  }
  positions <- read_positions(text, positions_at, sites, bad_line)
  trees <- read_trees(text, is_tree, replicate, nbr, bad_line)
  haplotypes <- read_haplotypes(text, is_digits, replicate, sites, size, trees, bad_line, call)

  matrices <- haplotypes$matrices
  derived <- haplotypes$derived
  # Positions in units of the sequence, where the command gives one of L
  # sites (-r rho L) or the genealogies are tree sequences.
  lengths_of <- if (!is.na(sequence_length)) {
    rep(sequence_length, nbr)
  } else if (!is.null(trees) && inherits(trees[[1]], "tindrel_tree_sequence")) {
    vapply(trees, .subset2, numeric(1), "sequence_length")
  }
  lapply(seq_len(nbr), function(k) {
    if (is.null(lengths_of)) {
      return(new_sample(matrices[[k]], positions[[k]], if (!is.null(trees)) trees[[k]],
        derived_counts = derived[[k]]))
    }
    new_sample(matrices[[k]], positions[[k]] * lengths_of[k], if (!is.null(trees)) trees[[k]],
      derived_counts = derived[[k]], sequence_length = lengths_of[k])
  })
}

# The sequence length L of a command's "-r rho L" with rho above 0, NA
# without one (ms's positions are then of one locus).
command_sequence_length <- function(command) {
  words <- strsplit(command, "[[:space:]]+")[[1]]
  at <- which(words == "-r")
  if (length(at) != 1L || at + 2L > length(words)) return(NA_real_)
  rho <- suppressWarnings(as.numeric(words[at + 1L]))
  length <- suppressWarnings(as.numeric(words[at + 2L]))
  if (is.finite(rho) && rho > 0 && is.finite(length) && length >= 1) length else NA_real_
}

# The index of each replicate's one line of a kind (NA where it has none
# and that is allowed); a second line of the kind is an error.
one_per_replicate <- function(is_kind, replicate, nbr, label, needed, bad_line, call) {
  where <- which(is_kind)
  second <- where[duplicated(replicate[where])]
  if (length(second)) bad_line(second[1], sprintf("is a second \"%s\" line", label))
  at <- rep(NA_integer_, nbr)
  at[replicate[where]] <- where
  if (needed && anyNA(at)) {
    k <- which(is.na(at))[1]
    abort(sprintf("The file is not in ms's format: replicate %d has no \"%s\" line.", k, label),
      "file", call = call)
  }
  at
}

read_positions <- function(text, positions_at, sites, bad_line) {
  positions <- rep(list(numeric()), length(sites))
  given <- which(!is.na(positions_at))
  if (length(given) == 0L) return(positions)
  words <- position_words(text[positions_at[given]])
  counts <- words$counts
  wrong <- counts != sites[given]
  if (any(wrong)) {
    k <- which(wrong)[1]
    bad_line(positions_at[given[k]], sprintf("gives %d positions for %d segregating sites",
      counts[k], sites[given[k]]))
  }
  values <- words$values
  owner <- rep.int(seq_along(given), counts)
  not_number <- is.na(values) | values < 0 | values > 1
  if (any(not_number)) {
    bad_line(positions_at[given[owner[which(not_number)[1]]]], "has a position that is not a number in [0, 1]")
  }
  decreasing <- which(diff(values) < 0)
  decreasing <- decreasing[owner[decreasing] == owner[decreasing + 1L]]
  if (length(decreasing)) {
    bad_line(positions_at[given[owner[decreasing[1]]]], "has positions that decrease")
  }
  positions[given] <- split(values, as_factor(owner, length(given)))
  unname(positions)
}

# The numbers of "positions:" lines, and how many each line has (NA for a
# word that is not a number). Where the words are separated by single
# spaces, as ms writes them, scan() reads all the lines at once, their
# "positions:" as NA, and the spaces count them; otherwise the lines are
# split one at a time. (A split at a pattern of white space takes a time
# that grows as the square of a line's length.)
position_words <- function(line) {
  fields <- nchar(line) - nchar(gsub(" ", "", line, fixed = TRUE)) + 1L
  values <- tryCatch(scan(text = line, what = double(), sep = " ", na.strings = "positions:",
    quote = "", quiet = TRUE), error = function(e) NULL, warning = function(w) NULL)
  if (length(values) == sum(fields)) {
    values <- values[-(cumsum(fields) - fields + 1L)]
    if (!anyNA(values)) return(list(values = values, counts = fields - 1L))
  }
  line <- chartr("\t\v\f\r", "    ", substr(line, 11L, nchar(line)))
  words <- strsplit(line, " ", fixed = TRUE)
  owner <- rep.int(seq_along(line), lengths(words))
  words <- unlist(words, use.names = FALSE)
  kept <- nzchar(words)
  list(values = suppressWarnings(as.numeric(words[kept])),
    counts = tabulate(owner[kept], length(line)))
}

# `owner`, whole numbers from 1 to `levels`, as a factor made at once
# (factor() would match every element to its level).
as_factor <- function(owner, levels) {
  structure(as.integer(owner), levels = as.character(seq_len(levels)), class = "factor")
}

# The number of tips of each genealogy, trees or tree sequences.
genealogy_tips <- function(trees) {
  if (inherits(trees[[1]], "tindrel_tree_sequence")) {
    return(vapply(trees, function(x) match(FALSE, c(x$nodes$time == 0, FALSE)) - 1L, integer(1)))
  }
  lengths(lapply(trees, .subset2, "tip.label"))
}

# Each replicate's genealogy: its tree where every replicate has exactly
# one; its tree sequence where every replicate has at least one and every
# line has its prefix [span] (ms's under recombination), and one has
# several; NULL otherwise.
read_trees <- function(text, is_tree, replicate, nbr, bad_line) {
  where <- which(is_tree)
  if (length(where) != nbr || anyDuplicated(replicate[where])) {
    if (length(where) > nbr && all(tabulate(replicate[where], nbr) > 0L) &&
      all(startsWith(text[where], "["))) {
      return(read_tree_sequences(text[where], replicate[where], nbr, where, bad_line))
    }
    return(NULL)
  }
  newick <- text[where]
  prefixed <- startsWith(newick, "[")
  newick[prefixed] <- sub("^\\[[^]]*\\]", "", newick[prefixed])
  # ms's own form of Newick is read at once here, any other by ape; the
  # trees as a plain list (ape's `[[` for its lists of trees copies the
  # whole list at each call).
  trees <- newick_trees(newick)
  if (is.null(trees)) bad_line(where[1], "begins a genealogy that ape cannot read")
  trees
}

# The Newick lines as ape trees: ms's form at once (ms_trees()), any
# other through ape; NULL where ape cannot read them.
newick_trees <- function(newick) {
  trees <- ms_trees(newick)
  if (!is.null(trees)) return(trees)
  trees <- tryCatch(ape::read.tree(text = newick), error = function(e) NULL,
    warning = function(w) NULL)
  if (inherits(trees, "phylo")) trees <- list(trees)
  if (length(trees) != length(newick)) return(NULL)
  tips <- attr(trees, "TipLabel")
  trees <- unclass(trees)
  attributes(trees) <- NULL
  if (!is.null(tips)) trees <- lapply(trees, function(tree) {
    tree$tip.label <- tips
    tree
  })
  trees
}

# The tree sequences of the replicates' "[span](newick);" lines (`owner`
# the replicate of each; `where` their lines, for errors): the local trees
# side by side, local tree i over [b(i-1), b(i)), b the running total of
# the spans. A node of one tree is the node of its left neighbour that has
# the same clade (the same tips below it) at the same time (within the
# rounding of the file's digits), so that a node shared by neighbours is
# one node, with one edge to a parent for as long as it keeps that
# parent. Tips are node ms's label - 1; the other nodes follow, in order
# of time. Times are in the file's units.
read_tree_sequences <- function(lines, owner, nbr, where, bad_line) {
  spans <- suppressWarnings(as.numeric(sub("^\\[([^]]*)\\].*$", "\\1", lines)))
  bad <- which(!is.finite(spans) | spans <= 0)
  if (length(bad)) bad_line(where[bad[1]], "has a prefix that is not a span of sites above 0")
  trees <- newick_trees(sub("^\\[[^]]*\\]", "", lines))
  if (is.null(trees)) bad_line(where[1], "begins a genealogy that ape cannot read")
  count <- length(trees)
  tips <- lengths(lapply(trees, .subset2, "tip.label"))
  nodes <- tips + vapply(trees, function(t) as.integer(t$Nnode), integer(1))
  # Every node of every tree numbered in one sequence: tree t's node k is
  # offset[t] + k.
  offset <- cumsum(c(0, nodes[-count]))
  edge_tree <- rep.int(seq_len(count), vapply(trees, function(t) nrow(t$edge), integer(1)))
  edge <- do.call(rbind, lapply(trees, `[[`, "edge"))
  parent <- edge[, 1] + offset[edge_tree]
  child <- edge[, 2] + offset[edge_tree]
  above <- numeric(sum(nodes))
  above[child] <- unlist(lapply(trees, `[[`, "edge.length"), use.names = FALSE)
  up <- rep(NA_real_, sum(nodes))
  up[child] <- parent
  if (anyNA(above[child]) || any(above[child] < 0)) {
    bad_line(where[edge_tree[which(is.na(above[child]) | above[child] < 0)[1]]],
      "has a genealogy without lengths, or with a negative one")
  }
  node_tree <- rep.int(seq_len(count), nodes)
  is_tip <- sequence(nodes) <= tips[node_tree]
  labels <- suppressWarnings(as.integer(unlist(lapply(trees, `[[`, "tip.label"))))
  n <- tips[1]
  if (any(tips != n) || anyNA(labels) || any(labels < 1L | labels > n) ||
    any(tabulate(labels + n * (rep.int(seq_len(count), tips) - 1L), n * count) != 1L)) {
    bad_line(where[1], "begins genealogies whose tips are not numbered 1 to n in every tree")
  }
  tip_id <- integer(sum(nodes))
  tip_id[is_tip] <- labels - 1L
  # Each tip's path to its root, all at once: the (node, tip) pairs, each
  # node's time the longest way down to its tips, its clade the sums of two
  # weights of its tips (exact in doubles, whatever the order).
  weight <- clade_weights(n)
  pair_node <- list()
  pair_tip <- list()
  pair_time <- list()
  node <- which(is_tip)
  tip <- tip_id[node]
  time <- numeric(length(node))
  repeat {
    go <- !is.na(up[node])
    if (!any(go)) break
    time <- time[go] + above[node[go]]
    node <- up[node[go]]
    tip <- tip[go]
    pair_node[[length(pair_node) + 1L]] <- node
    pair_tip[[length(pair_tip) + 1L]] <- tip
    pair_time[[length(pair_time) + 1L]] <- time
  }
  pair_node <- unlist(pair_node)
  pair_tip <- unlist(pair_tip)
  pair_time <- unlist(pair_time)
  inner <- which(!is_tip)
  time_of <- numeric(sum(nodes))
  longest <- order(pair_node, -pair_time)
  first <- longest[!duplicated(pair_node[longest])]
  time_of[pair_node[first]] <- pair_time[first]
  hash1 <- hash2 <- size <- numeric(sum(nodes))
  sums <- rowsum(cbind(weight[pair_tip + 1L, , drop = FALSE], 1), pair_node, reorder = TRUE)
  at <- as.integer(rownames(sums))
  hash1[at] <- sums[, 1]
  hash2[at] <- sums[, 2]
  size[at] <- sums[, 3]
  # The same clade in the tree to the left (of the same replicate), at
  # the same time.
  # (Sorted by clade, then tree: a clade of the tree to the left comes just
  # before, for no tree has a clade twice.)
  tree_owner <- owner
  sorted <- inner[order(hash1[inner], hash2[inner], node_tree[inner])]
  before <- c(NA_integer_, sorted[-length(sorted)])
  found <- !is.na(before) & hash1[before] == hash1[sorted] & hash2[before] == hash2[sorted] &
    node_tree[before] == node_tree[sorted] - 1L
  m <- rep(NA_integer_, length(inner))
  m[match(sorted[found], inner)] <- before[found]
  same <- !is.na(m) & tree_owner[pmax(node_tree[inner] - 1L, 1L)] == tree_owner[node_tree[inner]]
  same[same] <- abs(time_of[inner[same]] - time_of[m[same]]) <=
    1e-5 * pmax(time_of[inner[same]], time_of[m[same]])
  group <- seq_len(sum(nodes))
  group[inner[same]] <- m[same]
  repeat {
    next_group <- group[group]
    if (identical(next_group, group)) break
    group <- next_group
  }
  # The nodes of each replicate: tips 0 to n - 1, then the groups in order
  # of time (a parent after its child when their times tie).
  heads <- inner[group[inner] == inner]
  head_owner <- tree_owner[node_tree[heads]]
  heads <- heads[order(head_owner, time_of[heads], size[heads])]
  head_owner <- tree_owner[node_tree[heads]]
  rank <- sequence(tabulate(head_owner, nbr))
  id <- integer(sum(nodes))
  id[is_tip] <- tip_id[is_tip]
  id[heads] <- n - 1L + rank
  id[inner] <- id[group[inner]]
  # Each tree's edges over its interval, those of one parent and child that
  # meet made one.
  ends <- ave(spans, tree_owner, FUN = cumsum)
  edge_owner <- tree_owner[edge_tree]
  table <- data.frame(owner = edge_owner, parent = id[parent], child = id[child],
    left = (ends - spans)[edge_tree], right = ends[edge_tree])
  table <- table[order(table$owner, table$parent, table$child, table$left), ]
  k <- nrow(table)
  starts <- c(TRUE, table$owner[-1] != table$owner[-k] | table$parent[-1] != table$parent[-k] |
    table$child[-1] != table$child[-k] | table$left[-1] != table$right[-k])
  run_right <- table$right[c(which(starts)[-1] - 1L, k)]
  table <- table[starts, ]
  table$right <- run_right
  edges_of <- split(table[c("left", "right", "parent", "child")], factor(table$owner, seq_len(nbr)))
  times_of <- split(time_of[heads], factor(head_owner, seq_len(nbr)))
  breaks_of <- split(ends, factor(tree_owner, seq_len(nbr)))
  lapply(seq_len(nbr), function(r) {
    edges <- edges_of[[r]]
    rownames(edges) <- NULL
    x <- list(nodes = data.frame(time = c(rep(0, n), times_of[[r]])), edges = edges,
      breaks = c(0, breaks_of[[r]]), sequence_length = breaks_of[[r]][length(breaks_of[[r]])])
    class(x) <- "tindrel_tree_sequence"
    x
  })
}

# Two weights per tip, whole numbers below 2^31 from Lehmer's generators
# (none of R's draws): sums of up to 2^22 of them are exact in doubles.
clade_weights <- function(n) {
  modulus <- 2147483647
  weights <- matrix(0, n, 2)
  state <- c(12345, 67890)
  for (i in seq_len(n)) {
    state <- (state * c(16807, 48271)) %% modulus
    weights[i, ] <- state
  }
  weights
}

# The genealogies of Newick lines of the form ms and scrm write (tips
# labelled by whole numbers, a length on every branch but the root's, no
# node labels), all parsed at once, as ape::read.tree() reads them (the
# same objects: tips numbered in the order of the text, then the internal
# nodes from the root in the order of their "(", the edges in the order of
# their child); NULL for lines of another form, which ape reads. ape's
# reader handles one line at a time in R, which for ms's thousands of
# short lines costs more than all the rest of a file. (It is one function
# of some 90 lines, for its steps are vector operations over every mark
# of every line, each on the vectors of the steps before it: cut into
# pieces, each piece would take most of them as arguments.)
ms_trees <- function(newick) {
  # The form, mark by mark: after "(" or "," a tip's label and its ":",
  # or another "("; after ":" a length, then "," or ")"; after ")" its
  # ":", or the line's last ";" at the root.
  # (A line without a comma, a root with one child, ape builds its own way.)
  if (!length(newick) || !all(grepl("^\\([0-9(),:.eE+-]*\\);$", newick, perl = TRUE)) ||
    !all(grepl(",", newick, fixed = TRUE)) ||
    any(grepl("[(,](?!\\(|[0-9]+:)|:(?![0-9.eE+-]+[,)])|\\)(?![:;])|;(?!$)", newick,
      perl = TRUE))) {
    return(NULL)
  }
  text <- paste(newick, collapse = "")
  bytes <- charToRaw(text)
  at <- as.integer(gregexpr("[(),:;]", text, perl = TRUE)[[1]])
  # The marks "(", ")", ",", ":" and ";" as 1 to 5.
  code <- integer(20L)
  code[c(1L, 2L, 5L, 19L, 20L)] <- 1:5
  mark <- code[as.integer(bytes[at]) - 39L]
  count <- length(at)
  word <- c(at[-1L], length(bytes) + 1L) - at > 1L
  opens <- mark == 1L
  tip <- (opens | mark == 3L) & word
  # The depth after each mark: 0 at each ";" and only there, but after
  # the root's ")".
  depth <- cumsum(c(1L, -1L, 0L, 0L, 0L)[mark])
  inside <- mark != 2L & mark != 5L
  if (any(depth[!inside & mark == 5L] != 0L) || any(depth[inside] < 1L) || any(depth < 0L)) {
    return(NULL)
  }
  tree <- cumsum(c(1L, mark[-count] == 5L))
  ntrees <- length(newick)
  # Each node, in the order of the text (a "(" before the tip that follows
  # it), with its number: tips 1 to n, then the internal nodes from the root.
  node_mark <- c(which(opens), which(tip))
  internal <- rep(c(TRUE, FALSE), c(sum(opens), sum(tip)))
  order_of <- order(node_mark + 0.5 * !internal)
  node_mark <- node_mark[order_of]
  internal <- internal[order_of]
  node_tree <- tree[node_mark]
  tips <- tabulate(node_tree[!internal], ntrees)
  rank <- function(x) seq_along(x) - match(x, x) + 1L
  number <- integer(length(node_mark))
  number[!internal] <- rank(node_tree[!internal])
  number[internal] <- tips[node_tree[internal]] + rank(node_tree[internal])
  # A node's parent is the last "(" before it at the depth above its own.
  open_at <- which(opens)
  big <- count + 1
  keys <- depth[open_at] * big + open_at
  sorted <- order(keys)
  level <- depth[node_mark] - internal
  child <- level > 0L
  parent_open <- open_at[sorted][findInterval((level * big + node_mark - internal)[child],
    keys[sorted])]
  open_number <- integer(count)
  open_number[node_mark[internal]] <- number[internal]
  # A tip's length follows its label; an internal node's follows its ")".
  closes <- which(mark == 2L)
  matched <- integer(count)
  matched[open_at[order(depth[open_at], open_at)]] <- closes[order(depth[closes] + 1L, closes)]
  colon <- node_mark + 1L
  colon[internal] <- matched[node_mark[internal]] + 1L
  # The words, tips' labels and lengths, all read by one scan().
  words <- tryCatch(scan(text = chartr("(),:;", "     ", text), what = double(), quote = "",
    quiet = TRUE), error = function(e) NULL, warning = function(w) NULL)
  if (length(words) != sum(word) || anyNA(words)) return(NULL)
  word_of <- cumsum(word)
  lengths_of <- words[word_of[colon[child]]]
  labels <- substring(text, at[node_mark[!internal]] + 1L, at[node_mark[!internal] + 1L] - 1L)
  # The edge matrices of all the trees in one vector, each tree's parents
  # then its children, from which each is cut.
  edge_tree <- node_tree[child]
  edges <- tabulate(edge_tree, ntrees)
  both <- c(open_number[parent_open], number[child])[order(c(2L * edge_tree, 2L * edge_tree + 1L))]
  before <- 2 * (cumsum(as.numeric(edges)) - edges)
  branch <- split(lengths_of, as_factor(edge_tree, ntrees))
  tip_labels <- split(labels, as_factor(node_tree[!internal], ntrees))
  nodes <- tabulate(node_tree[internal], ntrees)
  lapply(seq_len(ntrees), function(t) {
    edge <- both[before[t] + seq_len(2L * edges[t])]
    dim(edge) <- c(edges[t], 2L)
    phy <- list(edge = edge, edge.length = branch[[t]], Nnode = nodes[t],
      tip.label = tip_labels[[t]])
    class(phy) <- "phylo"
    attr(phy, "order") <- "cladewise"
    phy
  })
}

# The sequences of the replicates, checked, and each replicate's number
# of them; haplotype_matrices() makes their matrices.
read_haplotypes <- function(text, is_digits, replicate, sites, size, trees, bad_line, call) {
  nbr <- length(sites)
  where <- which(is_digits)
  owner <- replicate[where]
  not_binary <- which(!grepl("^[01]+$", text[where], perl = TRUE))
  if (length(not_binary)) {
    i <- not_binary[1]
    bad_line(where[i], if (grepl("^[0-9]+$", text[where[i]])) "has states other than 0 and 1" else
      sprintf("is \"%s\"", abbreviated(text[where[i]])))
  }
  widths <- nchar(text[where])
  wrong <- widths != sites[owner]
  if (any(wrong)) {
    i <- which(wrong)[1]
    bad_line(where[i], sprintf("has %d states for %d segregating sites", widths[i], sites[owner[i]]))
  }
  counts <- tabulate(owner, nbr)
  n <- if (!is.null(trees)) {
    genealogy_tips(trees)
  } else if (!is.na(size)) {
    rep(size, nbr)
  } else if (any(sites > 0L)) {
    rep(counts[which(sites > 0L)[1]], nbr)
  } else {
    rep(0L, nbr)
  }
  if (!is.null(trees) && !is.na(size) && any(n != size)) {
    k <- which(n != size)[1]
    abort(sprintf("The file's replicate %d has a genealogy of %d sequences; its command says %d.",
      k, n[k], size), "file", call = call)
  }
  empty <- sites > 0L & counts == 0L
  if (any(empty)) {
    k <- which(empty)[1]
    abort(sprintf(paste(
      "The file's replicate %d has %d segregating sites and no sequences (is the file cut short?)."
    ), k, sites[k]), "file", call = call)
  }
  disagree <- sites > 0L & counts != n
  if (any(disagree)) {
    k <- which(disagree)[1]
    source <- if (!is.null(trees)) "its genealogy" else if (!is.na(size)) "the command" else
      sprintf("replicate %d", which(sites > 0L)[1])
    abort(sprintf(paste(
      "The file's replicate %d has %d sequences; %s says %d (is the file cut short?)."
    ), k, counts[k], source, n[k]), "file", call = call)
  }
  haplotype_matrices(text[where], counts, sites, n)
}

# Each replicate's matrix of 0 and 1, a row per sequence named "1" to "n",
# from its sequences (the lines `text`, `counts` of them for each
# replicate), and its derived counts: a list of the two lists. Where all
# the replicates with sites have m sequences, as they have in a file with
# a command, the i-th sequences of all the replicates make the i-th row of
# one matrix of all the sites of the file, each replicate's matrix is the
# block of its columns, and the derived counts are that matrix's column
# sums.
haplotype_matrices <- function(text, counts, sites, n) {
  nbr <- length(sites)
  with_sites <- sites > 0L
  names_of <- lapply(unique(n), function(m) as.character(seq_len(m)))[match(n, unique(n))]
  m <- n[with_sites][1]
  if (!any(with_sites) || any(n[with_sites] != m)) {
    ends <- cumsum(counts)
    matrices <- lapply(seq_len(nbr), function(k) {
      rows <- text[seq_len(counts[k]) + (ends[k] - counts[k])]
      matrix(as.integer(charToRaw(paste(rows, collapse = ""))) - 48L, nrow = n[k],
        ncol = sites[k], byrow = TRUE, dimnames = list(names_of[[k]], NULL))
    })
    return(list(matrices = matrices, derived = lapply(matrices, function(h) {
      as.integer(colSums(h))
    })))
  }
  rows <- matrix(text, nrow = m)
  states <- unlist(lapply(seq_len(m), function(i) charToRaw(paste(rows[i, ], collapse = ""))))
  all_sites <- as.integer(matrix(states, nrow = m, byrow = TRUE)) - 48L
  dim(all_sites) <- c(m, length(all_sites) / m)
  derived <- split(as.integer(colSums(all_sites)), as_factor(rep.int(seq_len(nbr), sites), nbr))
  first <- m * (cumsum(as.numeric(sites)) - sites)
  matrices <- lapply(seq_len(nbr), function(k) {
    h <- all_sites[first[k] + seq_len(m * sites[k])]
    dim(h) <- c(n[k], sites[k])
    dimnames(h) <- list(names_of[[k]], NULL)
    h
  })
  list(matrices = matrices, derived = unname(derived))
}

abbreviated <- function(x) if (nchar(x) > 40L) paste0(substr(x, 1L, 37L), "...") else x
