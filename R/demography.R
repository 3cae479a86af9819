#' Demographies: demes, migration and events
#'
#' A population divided into demes, each with its own history of sizes,
#' between which lineages migrate, and events that move them from deme to
#' deme: splits and mass migrations (admixture). [simulate_genealogy()]
#' takes it as its `demography`, with `n` the number of lineages sampled in
#' each deme. Each constructor returns a new demography, so they chain with
#' `|>`.
#'
#' Times are in generations back from the sample, sizes in gene copies, as
#' everywhere in tindrel. Migration is told going back in time, per
#' generation: `migration` is one number `m` (the island model: a lineage
#' leaves its deme at rate `m`, to each other deme at `m / (d - 1)`; ms's
#' `-I d ... M` is `m = M / (2 S0)`, `S0` the size ms calls `2 N0`), or a
#' `d` x `d` matrix whose `[i, j]` is the rate (coalescent) or the
#' probability (Wright-Fisher) that a lineage in deme `i` moves to deme `j`
#' in a generation: told forward in time, the fraction of deme `i`'s gene
#' copies whose parents lived in deme `j`. Its rows and columns are the
#' demes in their order, or by their names when it has dimnames; the
#' diagonal is ignored. Under Wright-Fisher each row must sum to at most 1
#' (checked when the demography meets the model).
#'
#' * `deme_split()`: at `time`, every lineage in the demes `derived` moves
#'   to `ancestral`; from then on (further back) nothing migrates to or from
#'   the derived demes. Told forward in time: the derived demes split from
#'   the ancestral one `time` generations ago.
#' * `mass_migration()`: at `time`, each lineage in `source` moves to `dest`
#'   with probability `proportion`. Told forward in time: a fraction
#'   `proportion` of `source`'s gene copies came from `dest` then
#'   (admixture from `dest` into `source`).
#' * `migration_change()`: the migration (a number or a matrix, as above)
#'   from `time` back, until the next change; a change at a time already
#'   given replaces it.
#'
#' The sample's lineages must be able to meet: a demography in which some
#' of them could end, going back in time, in demes that exchange no
#' migrants and that no event joins, is refused when it is simulated,
#' before anything is drawn, with the demes named.
#'
#' @param ... The demes, each a named argument: a size (gene copies) or a
#'   [population_history()]. Names must be unique and syntactic (`A`,
#'   `pop_1`, not `1` or `my pop`).
#' @param migration One number of at least 0 (the island model), or a
#'   matrix as above.
#' @param demography A demography, from `demography()` or another of these
#'   functions.
#' @param time When the event happens, in generations back from the sample:
#'   one finite number of at least 0.
#' @param derived,ancestral The demes that split off (one or several), and
#'   the deme they split from (one, not among them).
#' @param source,dest The deme whose lineages move (going back in time), and
#'   the one they move to.
#' @param proportion The probability that each lineage of `source` moves: a
#'   number from 0 to 1.
#' @return A `"tindrel_demography"`: a list of `demes` (the names),
#'   `histories` (a `tindrel_history` for each), `migration` (`starts`, the
#'   times from which each of its `matrices` holds) and `events` (a data
#'   frame of `time`, `kind` (`"split"` or `"mass_migration"`), `source`,
#'   `dest` and `proportion`, in time order). `print()` tells it forward in
#'   time; `plot()` draws it on a genealogy's time axis.
#' @family demographies
#' @export
#' @examples
#' # Two demes of 1000 gene copies exchanging migrants, which split from an
#' # ancestral deme of 2000 gene copies 4000 generations ago.
#' d <- demography(A = 1000, B = 1000, C = 2000, migration = 1e-3) |>
#'   deme_split(4000, c("A", "B"), "C")
#' d
#' plot(d)
#'
#' # Admixture: 20% of A's gene copies came from B 500 generations ago, and
#' # A and B exchanged no migrants before generation 2000.
#' demography(A = 5000, B = population_history(c(2000, 20000), c(0, 3000))) |>
#'   mass_migration(500, "A", "B", 0.2) |>
#'   migration_change(2000, 0)
#'
#' # An asymmetric matrix, by the demes' names.
#' m <- matrix(c(0, 1e-3, 5e-4, 0), 2, dimnames = list(c("A", "B"), c("A", "B")))
#' demography(A = 1000, B = 1000, migration = m)
#'
#' set.seed(1)
#' tree <- simulate_genealogy(c(A = 4, B = 4), demography = d)
#' attr(tree, "demes")
demography <- function(..., migration = 0) {
  call <- sys.call()
  demes <- list(...)
  if (length(demes) == 0L) {
    abort("A demography needs at least one deme: `demography(A = 1000)`, say.", "argument",
      call = call)
  }
  names <- names(demes)
  if (is.null(names)) names <- character(length(demes))
  check_deme_names(names, "the demes", call)
  histories <- Map(function(deme, name) deme_history(deme, name, call), demes, names)
  names(histories) <- names
  x <- structure(list(
    demes = names,
    histories = histories,
    migration = list(starts = 0, matrices = list(migration_matrix(migration, names, call = call))),
    events = no_events()
  ), class = "tindrel_demography")
  check_demography(x, "demography", call = call)
}

#' @rdname demography
#' @export
deme_split <- function(demography, time, derived, ancestral) {
  call <- sys.call()
  x <- check_demography(demography, call = call)
  time <- check_event_time(time, call)
  derived <- check_deme_choice(derived, "derived", x$demes, several = TRUE, call = call)
  ancestral <- check_deme_choice(ancestral, "ancestral", x$demes, call = call)
  if (ancestral %in% derived) {
    abort(sprintf("A deme cannot split into itself: `ancestral` (\"%s\") is among `derived`.",
      ancestral), "argument", call = call)
  }
  add_events(x, data.frame(time = time, kind = "split", source = derived, dest = ancestral,
    proportion = 1, stringsAsFactors = FALSE), call)
}

#' @rdname demography
#' @export
mass_migration <- function(demography, time, source, dest, proportion) {
  call <- sys.call()
  x <- check_demography(demography, call = call)
  time <- check_event_time(time, call)
  source <- check_deme_choice(source, "source", x$demes, call = call)
  dest <- check_deme_choice(dest, "dest", x$demes, call = call)
  if (source == dest) {
    abort(sprintf("`source` and `dest` must be two demes, not both \"%s\".", source), "argument",
      call = call)
  }
  refuse_integer64(proportion, "proportion", call)
  if (!is.numeric(proportion) || is.factor(proportion) || length(proportion) != 1L ||
    !is.finite(proportion) || proportion < 0 || proportion > 1) {
    abort(sprintf("`proportion` must be one number from 0 to 1, not %s.",
      describe_value(proportion)), "argument", call = call)
  }
  add_events(x, data.frame(time = time, kind = "mass_migration", source = source, dest = dest,
    proportion = as.double(proportion), stringsAsFactors = FALSE), call)
}

#' @rdname demography
#' @export
migration_change <- function(demography, time, migration) {
  call <- sys.call()
  x <- check_demography(demography, call = call)
  time <- check_event_time(time, call)
  matrix <- migration_matrix(migration, x$demes, call = call)
  starts <- x$migration$starts
  matrices <- x$migration$matrices
  if (time %in% starts) {
    matrices[[match(time, starts)]] <- matrix
  } else {
    at <- sum(starts < time)
    starts <- append(starts, time, at)
    matrices <- append(matrices, list(matrix), at)
  }
  x$migration <- list(starts = starts, matrices = matrices)
  check_demography(x, call = call)
}

# ---------------------------------------------------------------------------
# The parts of a demography and their checks.

no_events <- function() {
  data.frame(time = double(), kind = character(), source = character(), dest = character(),
    proportion = double(), stringsAsFactors = FALSE)
}

# The events with `rows` added, in time order (ties in the order made).
add_events <- function(x, rows, call) {
  events <- rbind(x$events, rows)
  events <- events[order(events$time), , drop = FALSE]
  rownames(events) <- NULL
  x$events <- events
  check_demography(x, call = call)
}

check_deme_names <- function(names, what, call) {
  if (any(is.na(names) | !nzchar(names))) {
    abort(sprintf("Every deme must be named: `demography(A = 1000, B = 1000)`; %s include %s.",
      what, if (all(!nzchar(names))) "no names" else "one without a name"), "argument",
      call = call)
  }
  if (anyDuplicated(names)) {
    abort(sprintf("The demes' names must be unique; \"%s\" is given twice.",
      names[anyDuplicated(names)]), "argument", call = call)
  }
  bad <- names != make.names(names)
  if (any(bad)) {
    abort(sprintf("The demes' names must be syntactic R names (as `A`, `pop_1`), not \"%s\".",
      names[bad][1]), "argument", call = call)
  }
  invisible(names)
}

# A deme's history: a size, one number, as one epoch of that size, or a
# population history, checked again.
deme_history <- function(deme, name, call) {
  if (inherits(deme, "tindrel_history")) return(check_history(deme, name, call = call))
  if (!is.numeric(deme) || is.factor(deme) || length(deme) != 1L) {
    abort(sprintf("Deme `%s` must be a size (one number of gene copies) or a population_history(), not %s.",
      name, describe_value(deme)), "argument", call = call)
  }
  checked_history(deme, 0, 0, fields = c(name, paste0(name, c("$starts", "$growth"))),
    call = call)
}

# The migration matrix of one number (the island model) or a matrix, with
# the demes' names, its diagonal 0.
migration_matrix <- function(migration, demes, arg = "migration", call = sys.call(-1)) {
  d <- length(demes)
  refuse_integer64(migration, arg, call)
  if (is.numeric(migration) && !is.factor(migration) && !is.matrix(migration) &&
    length(migration) == 1L) {
    if (!is.finite(migration) || migration < 0) {
      abort(sprintf("`%s` must be a finite rate of at least 0, not %s.", arg,
        describe_value(migration)), "argument", call = call)
    }
    if (d == 1L && migration > 0) {
      abort(sprintf("`%s` must be 0 for a demography of one deme: a lineage has no other deme to move to.",
        arg), "argument", call = call)
    }
    m <- matrix(if (d > 1L) migration / (d - 1) else 0, d, d, dimnames = list(demes, demes))
    diag(m) <- 0
    return(m)
  }
  if (!is.matrix(migration) || !is.numeric(migration) || !identical(dim(migration), c(d, d))) {
    abort(sprintf("`%s` must be one rate or a %d x %d matrix (the demes %s), not %s.", arg, d, d,
      paste(demes, collapse = ", "), describe_shape(migration)), "argument", call = call)
  }
  rows <- rownames(migration)
  columns <- colnames(migration)
  if (!is.null(rows) || !is.null(columns)) {
    if (is.null(rows) || is.null(columns) || !setequal(rows, demes) || !setequal(columns, demes) ||
      anyDuplicated(rows) || anyDuplicated(columns)) {
      abort(sprintf("The rows and columns of `%s` must be named by the demes, %s, each once (or not at all).",
        arg, paste(demes, collapse = ", ")), "argument", call = call)
    }
    migration <- migration[demes, demes, drop = FALSE]
  }
  m <- matrix(as.double(migration), d, d, dimnames = list(demes, demes))
  diag(m) <- 0
  bad <- which(!is.finite(m) | m < 0, arr.ind = TRUE)
  if (nrow(bad) > 0L) {
    abort(sprintf("`%s` must hold finite rates of at least 0; [%s, %s] is %s.", arg,
      demes[bad[1, 1]], demes[bad[1, 2]], describe_value(m[bad[1, 1], bad[1, 2]])), "argument",
      call = call)
  }
  m
}

check_event_time <- function(time, call) {
  refuse_integer64(time, "time", call)
  if (!is.numeric(time) || is.factor(time) || length(time) != 1L || !is.finite(time) ||
    time < 0) {
    abort(sprintf("`time` must be one finite number of generations of at least 0, not %s.",
      describe_value(time)), "argument", call = call)
  }
  as.double(time)
}

check_deme_choice <- function(x, arg, demes, several = FALSE, call) {
  ok <- is.character(x) && length(x) >= 1L && (several || length(x) == 1L) && !anyNA(x)
  if (ok && all(x %in% demes) && !anyDuplicated(x)) return(x)
  what <- if (several) "one or more demes" else "one deme"
  detail <- if (ok && !all(x %in% demes)) {
    sprintf("\"%s\" is not one", x[!x %in% demes][1])
  } else if (ok) {
    sprintf("\"%s\" is given twice", x[anyDuplicated(x)])
  } else {
    sprintf("not %s", describe_value(x))
  }
  abort(sprintf("`%s` must name %s of the demography (%s); %s.", arg, what,
    paste(demes, collapse = ", "), detail), "argument", call = call)
}

# A demography as demography() and its kin made it, checked again (its
# parts may have been changed since): the demography, or an error.
check_demography <- function(x, arg = "demography", call = sys.call(-1)) {
  fields <- c("demes", "histories", "migration", "events")
  if (!inherits(x, "tindrel_demography") || !is.list(x) || !all(fields %in% names(x))) {
    abort(sprintf("`%s` must be a demography made by demography(), not %s.", arg,
      describe_value(x)), "argument", call = call)
  }
  demes <- x$demes
  if (!is.character(demes) || length(demes) == 0L) {
    abort(sprintf("`%s$demes` must be the demes' names.", arg), "argument", call = call)
  }
  check_deme_names(demes, sprintf("`%s$demes`", arg), call)
  d <- length(demes)
  if (!is.list(x$histories) || length(x$histories) != d) {
    abort(sprintf("`%s$histories` must hold one population history for each of the %d demes.",
      arg, d), "argument", call = call)
  }
  histories <- Map(function(h, name) check_history(h, paste0(arg, "$histories$", name), call),
    x$histories, demes)
  names(histories) <- demes
  migration <- x$migration
  starts <- migration$starts
  if (!is.list(migration) || !is.numeric(starts) || length(starts) < 1L || any(!is.finite(starts)) ||
    starts[1] != 0 || any(diff(starts) <= 0) || !is.list(migration$matrices) ||
    length(migration$matrices) != length(starts)) {
    abort(sprintf(paste("`%s$migration` must be a list of `starts` (0, then increasing times) and",
      "one matrix for each."), arg), "argument", call = call)
  }
  matrices <- lapply(migration$matrices, migration_matrix, demes,
    arg = paste0(arg, "$migration$matrices"), call = call)
  events <- check_events(x$events, demes, arg, call)
  structure(list(demes = demes, histories = histories,
    migration = list(starts = as.double(starts), matrices = matrices), events = events),
  class = "tindrel_demography")
}

# The events, checked: each at a time of at least 0, a split or a mass
# migration between two demes, in time order; a deme splits at most once,
# and no event moves lineages to or from a deme after its split.
check_events <- function(events, demes, arg, call) {
  columns <- names(no_events())
  if (!is.data.frame(events) || !all(columns %in% names(events))) {
    abort(sprintf("`%s$events` must be a data frame of %s.", arg, paste(columns, collapse = ", ")),
      "argument", call = call)
  }
  events <- data.frame(time = as.double(events$time), kind = as.character(events$kind),
    source = as.character(events$source), dest = as.character(events$dest),
    proportion = as.double(events$proportion), stringsAsFactors = FALSE)
  bad <- function(rows, what) {
    if (!any(rows)) return(invisible())
    i <- which(rows)[1]
    abort(sprintf("Event %d of `%s$events` (at time %s) %s.", i, arg,
      format(events$time[i], digits = 15), what), "argument", call = call)
  }
  bad(!is.finite(events$time) | events$time < 0, "must be at a finite time of at least 0")
  bad(!events$kind %in% c("split", "mass_migration"), "must be a \"split\" or a \"mass_migration\"")
  bad(!events$source %in% demes | !events$dest %in% demes, "must be between demes of the demography")
  bad(events$source == events$dest, "must move lineages between two demes, not within one")
  bad(!is.finite(events$proportion) | events$proportion < 0 | events$proportion > 1,
    "must have a proportion from 0 to 1")
  bad(c(FALSE, diff(events$time) < 0), "must not come before the one before it")
  splits <- which(events$kind == "split")
  twice <- duplicated(events$source[splits])
  bad(seq_len(nrow(events)) %in% splits[twice], sprintf("splits deme \"%s\" again",
    events$source[splits[twice]][1]))
  for (k in splits) {
    later <- seq_len(nrow(events)) > k
    uses <- later & (events$source == events$source[k] | events$dest == events$source[k])
    bad(uses, sprintf("moves lineages to or from deme \"%s\", which split into \"%s\" at generation %s",
      events$source[k], events$dest[k], format(events$time[k], digits = 15)))
  }
  events
}

# ---------------------------------------------------------------------------
# What the scenario and the native batches read of a demography.

# Whether a demography is the history of its one deme: no other deme, no
# migration, no event.
demography_is_history <- function(x) {
  length(x$demes) == 1L && nrow(x$events) == 0L
}

# The times at which each deme split off (Inf for those that never do).
split_times <- function(x) {
  times <- stats::setNames(rep(Inf, length(x$demes)), x$demes)
  splits <- x$events[x$events$kind == "split", , drop = FALSE]
  times[splits$source] <- splits$time
  times
}

# The migration epochs as the builders take them: every start of a matrix
# and every split, each with the matrix then in force, the rows and columns
# of the demes split off by then zeroed (nothing migrates to or from them
# from their split on).
migration_epochs <- function(x) {
  split_at <- split_times(x)
  starts <- sort(unique(c(x$migration$starts, split_at[is.finite(split_at)])))
  matrices <- lapply(starts, function(t) {
    m <- x$migration$matrices[[max(which(x$migration$starts <= t))]]
    gone <- split_at <= t
    m[gone, ] <- 0
    m[, gone] <- 0
    m
  })
  list(starts = starts, matrices = matrices)
}

# The demography compiled for SimulateStructuredBatch (src/r_structured.cpp):
# each deme's sizes, starts and growth; the migration epochs, their
# matrices one after the other, row-major; the events' vectors, demes from
# 0.
compile_demography <- function(x) {
  epochs <- migration_epochs(x)
  deme_index <- function(names) match(names, x$demes) - 1L
  part <- function(field) unname(lapply(x$histories, function(h) as.double(h[[field]])))
  list(
    sizes = part("sizes"), starts = part("starts"), growth = part("growth"),
    migration_starts = as.double(epochs$starts),
    migration = as.double(unlist(lapply(epochs$matrices, function(m) t(m)))),
    event_times = as.double(x$events$time),
    event_kinds = as.integer(ifelse(x$events$kind == "split", 0L, 1L)),
    event_sources = deme_index(x$events$source),
    event_destinations = deme_index(x$events$dest),
    event_proportions = as.double(x$events$proportion)
  )
}

# Where the lineages of one sampled deme can be once the last change of
# the demography has happened (its last migration epoch or event), and
# from then on: each epoch lets them reach any deme its migration leads
# to, a split moves them all, a mass migration some (or all).
reachable <- function(m) {
  r <- m > 0
  diag(r) <- TRUE
  repeat {
    grown <- (r %*% r) > 0
    if (all(grown == r)) return(r)
    r <- grown
  }
}

final_demes <- function(x, epochs, from) {
  occupied <- x$demes == from
  times <- sort(unique(c(epochs$starts, x$events$time)))
  for (t in times) {
    for (k in which(x$events$time == t)) {
      source <- x$events$source[k] == x$demes
      dest <- x$events$dest[k] == x$demes
      if (!any(occupied & source) || x$events$proportion[k] == 0) next
      occupied[dest] <- TRUE
      if (x$events$kind[k] == "split" || x$events$proportion[k] == 1) occupied[source] <- FALSE
    }
    m <- epochs$matrices[[max(which(epochs$starts <= t))]]
    occupied <- colSums(reachable(m)[occupied, , drop = FALSE]) > 0
  }
  occupied
}

# NULL where the lineages sampled in the demes `sampled` (names) always
# come to meet, or the message that says which can never meet: going back
# in time every lineage ends, after the demography's last change, in a
# closed group of demes (one its migration does not leave), and lineages
# in two such groups never meet.
meeting_problem <- function(x, sampled) {
  epochs <- migration_epochs(x)
  last <- reachable(epochs$matrices[[length(epochs$matrices)]])
  closed <- vapply(seq_along(x$demes), function(i) all(last[i, ] <= last[, i]), logical(1))
  group_of <- function(i) x$demes[last[i, ] & last[, i]]
  ends <- lapply(sampled, function(s) {
    occupied <- final_demes(x, epochs, s)
    groups <- unique(lapply(which(colSums(last[occupied, , drop = FALSE]) > 0 & closed), group_of))
    vapply(groups, paste, character(1), collapse = ", ")
  })
  names(ends) <- sampled
  groups <- unique(unlist(ends))
  if (length(groups) < 2L) return(NULL)
  told <- vapply(sampled, function(s) sprintf("those sampled in %s can end in %s", s,
    paste0("{", ends[[s]], "}", collapse = " or ")), character(1))
  last_change <- max(c(epochs$starts, x$events$time))
  sprintf(paste("The sample's lineages can never all meet: from generation %s back, the demes",
    "%s exchange no migrants and no event joins them (%s). Add migration between them, or a",
    "split or mass migration that joins them."), format(last_change, digits = 15),
    paste0("{", groups, "}", collapse = " and "), paste(told, collapse = "; "))
}

# The checked sample of a demography: the counts by deme, named, as
# integers (a plain number for a demography of one deme).
check_deme_counts <- function(n, x, call) {
  demes <- x$demes
  refuse_integer64(n, "n", call)
  if (!is.numeric(n) || is.factor(n) || length(n) < 1L || any(!is.finite(n)) ||
    any(n != trunc(n)) || any(n < 0) || any(n > .Machine$integer.max)) {
    abort(sprintf("`n` must be whole numbers of at least 0, the lineages sampled in each deme (`n = c(%s = 5)`), not %s.",
      demes[1], describe_value(n)), "argument", call = call)
  }
  if (is.null(names(n))) {
    if (length(demes) > 1L || length(n) > 1L) {
      abort(sprintf("`n` must name the demes it samples, as `n = c(%s = 5, %s = 5)`.", demes[1],
        demes[min(2L, length(demes))]), "argument", call = call)
    }
    names(n) <- demes
  }
  unknown <- !names(n) %in% demes
  if (any(unknown)) {
    abort(sprintf("`n` names a deme that does not exist: \"%s\" (the demes are %s).",
      names(n)[unknown][1], paste(demes, collapse = ", ")), "argument", call = call)
  }
  if (anyDuplicated(names(n))) {
    abort(sprintf("`n` names deme \"%s\" twice.", names(n)[anyDuplicated(names(n))]), "argument",
      call = call)
  }
  if (sum(n) < 2 || sum(n) > .Machine$integer.max) {
    abort(sprintf("`n` must sample from 2 to 2147483647 lineages in all, not %s.",
      format(sum(n), scientific = FALSE)), "argument", call = call)
  }
  stats::setNames(as.integer(n), names(n))
}

# Under Wright-Fisher a migration rate is the probability that a lineage
# moves in one generation: each row of each matrix sums to at most 1.
check_wright_fisher_migration <- function(x, call) {
  for (k in seq_along(x$migration$matrices)) {
    sums <- rowSums(x$migration$matrices[[k]])
    if (all(sums <= 1)) next
    i <- which(sums > 1)[1]
    abort(sprintf(paste("Under Wright-Fisher a migration rate is the probability that a lineage",
      "moves in one generation: deme %s's rates sum to %s from generation %s back, more than 1."),
      x$demes[i], format(sums[i], digits = 6), format(x$migration$starts[k], digits = 15)),
    "argument", call = call)
  }
  invisible()
}

# ---------------------------------------------------------------------------
# In words and drawn.

# The migration of one matrix in words: "none", "island model at rate m",
# or NULL for a matrix to be printed.
migration_words <- function(m) {
  d <- nrow(m)
  off <- m[row(m) != col(m)]
  if (all(off == 0)) return("none")
  if (all(off == off[1])) {
    return(sprintf("island model, each lineage leaving its deme at rate %s per generation (%s to each other deme)",
      number_words(off[1] * (d - 1), 4), number_words(off[1], 4)))
  }
  NULL
}

# The events told forward in time, oldest first: "A and B split from C
# 1000 generations ago", "20% of A's gene copies came from B 500
# generations ago".
event_words <- function(events) {
  if (nrow(events) == 0L) return(character(0))
  ago <- function(t) if (t == 0) "at the present" else sprintf("%s generations ago", time_words(t))
  key <- paste(events$time, events$kind, events$dest)
  groups <- split(seq_len(nrow(events)), factor(key, levels = unique(key)))
  words <- vapply(groups, function(rows) {
    e <- events[rows[1], ]
    if (e$kind == "split") {
      sources <- events$source[rows]
      demes <- if (length(sources) == 1L) sources else {
        paste(paste(sources[-length(sources)], collapse = ", "), "and", sources[length(sources)])
      }
      sprintf("%s split%s from %s %s", demes, if (length(rows) == 1L) "" else "", e$dest,
        ago(e$time))
    } else {
      vapply(rows, function(k) sprintf("%s%% of %s's gene copies came from %s %s",
        number_words(100 * events$proportion[k], 4), events$source[k], events$dest[k],
        ago(events$time[k])), character(1))
    }
  }, character(1))
  rev(unname(words))
}

#' @export
print.tindrel_demography <- function(x, ...) {
  d <- length(x$demes)
  cat(sprintf("Demography of %d deme%s (generations back from the sample; sizes in gene copies):\n",
    d, if (d == 1L) "" else "s"))
  for (deme in x$demes) {
    cat(sprintf("  %s: %s\n", deme, history_words(described_history(x$histories[[deme]],
      "coalescent"))))
  }
  starts <- x$migration$starts
  for (k in seq_along(starts)) {
    m <- x$migration$matrices[[k]]
    when <- if (k == 1L) {
      if (length(starts) > 1L) sprintf(" (from the present back to generation %s)",
        time_words(starts[2])) else ""
    } else if (k < length(starts)) {
      sprintf(" from generation %s back to %s", time_words(starts[k]), time_words(starts[k + 1]))
    } else {
      sprintf(" from generation %s back", time_words(starts[k]))
    }
    words <- migration_words(m)
    if (d == 1L) break
    if (!is.null(words)) {
      cat(sprintf("Migration%s: %s.\n", when, words))
    } else {
      cat(sprintf("Migration%s, per generation, going back in time (row: from, column: to):\n",
        when))
      print(m)
    }
  }
  told <- event_words(x$events)
  if (length(told) > 0L) {
    cat("Events, told forward in time:\n")
    cat(paste0("  ", told, "\n"), sep = "")
  }
  invisible(x)
}

#' Plot a demography
#'
#' Draws the demes as bands whose width follows their size (on a
#' logarithmic scale where the sizes drawn span more than a factor of 10),
#' against time in generations before the present, the present at the
#' right and the past to the left as [plot.tindrel_history()] draws a
#' history, so that a demography drawn above a genealogy can share its
#' time axis. A deme that splits off ends at its split, joined to its
#' ancestral deme by a line; a mass migration is a dashed arrow at its
#' time, and migration grey arrows within its epochs: arrows point the way
#' the genes went, forward in time (from the deme lineages move to, going
#' back, into the deme they leave).
#'
#' @param x A `tindrel_demography`, from [demography()].
#' @param xlim The times at the left and at the right edge, in generations
#'   before the present, the older first: by default from a quarter beyond
#'   the last event or change (or, with none, the largest size) to the
#'   present. Above a genealogy, as for [plot.tindrel_history()].
#' @param log `TRUE` for band widths on a logarithmic scale of size,
#'   `FALSE` for a linear one, `NULL` to choose as above.
#' @param xlab,main Axis label and title.
#' @param col The demes' colours, recycled.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @family demographies
#' @export
#' @examples
#' d <- demography(A = 1000, B = 4000, C = 2000, migration = 1e-3) |>
#'   mass_migration(300, "A", "B", 0.3) |>
#'   deme_split(2000, c("A", "B"), "C")
#' plot(d)
#'
#' # Above a genealogy of it, on the same time axis.
#' set.seed(1)
#' tree <- simulate_genealogy(c(A = 4, B = 4), demography = d)
#' height <- max(ape::node.depth.edgelength(tree))
#' old <- par(mfrow = c(2, 1))
#' plot(d, xlim = c(height, 0))
#' plot(tree, show.tip.label = FALSE, x.lim = c(0, height))
#' ape::axisPhylo()
#' par(old)
plot.tindrel_demography <- function(x, xlim = NULL, log = NULL,
                                    xlab = "generations before the present", main = NULL,
                                    col = c("firebrick", "steelblue", "darkgreen", "darkorange",
                                      "purple", "goldenrod"), ...) {
  x <- check_demography(x, "x")
  d <- length(x$demes)
  changes <- c(x$migration$starts, x$events$time)
  if (is.null(xlim)) {
    last <- max(changes, vapply(x$histories, function(h) max(h$starts), numeric(1)))
    xlim <- c(if (last > 0) 1.25 * last else max(vapply(x$histories, history_plot_extent,
      numeric(1))), 0)
  }
  to <- max(xlim)
  end <- pmin(split_times(x), to)
  paths <- lapply(seq_len(d), function(i) {
    path <- history_path(x$histories[[i]], end[i])
    if (max(path$time) < end[i]) {
      path$time <- c(path$time, end[i])
      path$size <- c(path$size, path$size[length(path$size)])
    }
    keep <- path$time <= end[i]
    list(time = path$time[keep], size = path$size[keep])
  })
  sizes <- unlist(lapply(paths, `[[`, "size"))
  range <- range(sizes)
  if (is.null(log)) log <- range[2] > 10 * range[1]
  width <- function(size) {
    if (range[2] == range[1]) return(rep(0.3, length(size)))
    if (log) 0.08 + 0.3 * (base::log(size) - base::log(range[1])) / diff(base::log(range))
    else 0.38 * size / range[2]
  }
  y <- rev(seq_len(d))
  col <- rep_len(col, d)
  if (is.null(main)) main <- sprintf("Demography of %d deme%s", d, if (d == 1L) "" else "s")
  graphics::plot(NA, xlim = xlim, ylim = c(0.4, d + 0.6), xlab = xlab, ylab = "", yaxt = "n",
    main = main, ...)
  graphics::axis(2, at = y, labels = x$demes, las = 1, tick = FALSE)
  for (i in seq_len(d)) {
    w <- width(paths[[i]]$size)
    graphics::polygon(c(paths[[i]]$time, rev(paths[[i]]$time)), c(y[i] + w, rev(y[i] - w)),
      col = grDevices::adjustcolor(col[i], 0.45), border = col[i])
  }
  # Migration: in each epoch, an arrow for each pair of living demes that
  # exchange migrants, spread over the epoch.
  epochs <- migration_epochs(x)
  ends <- c(epochs$starts[-1], to)
  for (k in seq_along(epochs$starts)) {
    if (epochs$starts[k] >= to) next
    pairs <- which(epochs$matrices[[k]] > 0, arr.ind = TRUE)
    for (p in seq_len(nrow(pairs))) {
      i <- pairs[p, 1]
      j <- pairs[p, 2]
      at <- epochs$starts[k] + (min(ends[k], to) - epochs$starts[k]) * p / (nrow(pairs) + 1)
      graphics::arrows(at, y[j], at, y[i], length = 0.05, col = "grey45")
    }
  }
  for (k in seq_len(nrow(x$events))) {
    e <- x$events[k, ]
    if (e$time > to) next
    i <- match(e$source, x$demes)
    j <- match(e$dest, x$demes)
    if (e$kind == "split") {
      graphics::segments(e$time, y[i], e$time, y[j], col = col[i], lwd = 2)
    } else {
      graphics::arrows(e$time, y[j], e$time, y[i], length = 0.08, lty = 2, lwd = 1.5)
    }
  }
  invisible(x)
}
