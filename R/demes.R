# Demographies in the demes format (YAML files of demes, their epochs,
# migrations and pulses, told forward in time, sizes in individuals), to
# and from tindrel's demographies, through the yaml package.

#' Read and write demographies in the demes format
#'
#' `read_demes()` reads a demographic model in the demes format (the YAML
#' files that msprime, stdpopsim, fwdpy11, SLiM and moments share) into a
#' [demography()]; `write_demes()` writes a demography as such a file. Both
#' need the package yaml.
#'
#' The demes format tells a model forward in time, in individuals; tindrel
#' tells it going back, in gene copies. A file is read as:
#' * `time_units`: `"generations"` (a `generation_time` must then be 1 or
#'   absent), or `"years"` with a `generation_time`, by which its times are
#'   divided;
#' * each deme, in the file's order, a deme of the demography with its
#'   epochs as a [population_history()]: a demes epoch runs from its
#'   `start_time` (the previous epoch's `end_time`, or the deme's
#'   `start_time`) back in time to its `end_time`, and sizes are
#'   `ploidy` x `start_size` and `end_size` gene copies; a `"constant"`
#'   epoch is one size, an `"exponential"` one grows at `log(end_size /
#'   start_size) / (start_time - end_time)` per generation. A deme's first
#'   epoch reaches back to time 0 (in tindrel every deme has a size from the
#'   present: a deme that ended before it holds no lineage of a sample taken
#'   then), and a deme whose oldest epoch shrinks going back keeps its size
#'   from its `start_time` on (it holds no lineage by then);
#' * `ancestors`: one, a [deme_split()] at the deme's `start_time`;
#'   several, with their `proportions`, mass migrations at that time (each
#'   lineage moves to ancestor `k` with probability `proportions[k]`: the
#'   first ones as [mass_migration()]s of the conditional proportions, then
#'   a split into the last);
#' * `migrations`: the rate `rate` from `source` to `dest` told forward in
#'   time is the fraction of `dest`'s parents drawn from `source`, so going
#'   back a lineage of `dest` moves to `source`: `[dest, source]` of the
#'   migration matrix, from `end_time` back to `start_time` (by default the
#'   times both demes exist); a symmetric migration (`demes`: a list) is
#'   that rate for each ordered pair. The rates are summed at each time into
#'   the matrices of [migration_change()];
#' * `pulses`: a proportion `p` of `dest`'s ancestry from `source` at
#'   `time` is a [mass_migration()] of `dest`'s lineages to `source` with
#'   probability `p` (for several `sources`, each with its own, as
#'   ancestors are). Pulses at one time apply in the file's order forward
#'   in time, so in the reverse order going back; at a deme's start time
#'   they come before its ancestry.
#'
#' `defaults` may give the fields of epochs, migrations and pulses, and a
#' deme's `start_time`, `ancestors` and `proportions` (and a deme's own
#' `defaults` those of its epochs); `description`, `doi` and `metadata` are
#' passed over. `selfing_rate` and `cloning_rate` other than 0, the
#' `"linear"` size function and any other field are refused by name, with
#' an error of class `"tindrel_error_file"`, as are files that break the
#' format's rules tindrel relies on (a deme without ancestors that starts
#' at a finite time, epochs whose end times do not decrease, proportions
#' that do not add up); a model tindrel refuses (a size beyond 2147483647
#' gene copies, say) is refused with the constructor's error.
#'
#' `write_demes()` writes the same, in generations: each deme with its
#' `start_time` (its split, or `.inf`) and its epochs from the present back
#' to it, oldest first (epochs after its split are left out), sizes in
#' individuals (`size / ploidy`); a split and the mass migrations of the
#' same deme at its time just before it as its `ancestors` and
#' `proportions`; the other mass migrations as pulses; the migration
#' matrices as asymmetric migrations, one for each pair and each time span
#' of one rate, within the times both demes exist. Numbers are written to
#' read back as the same doubles, an exponential epoch's `start_size` (a
#' computed size) with 15 significant digits, so that `read_demes()` of
#' `write_demes()` of `read_demes()` gives the same demography for files
#' whose numbers have at most 15 digits. A last epoch that grows (whose
#' size shrinks without end going back) has no demes form, and is refused.
#'
#' @param file A file name (or, for `read_demes()`, a connection).
#' @param ploidy The number of gene copies per individual: a whole number
#'   of at least 1 (2 by default, diploids).
#' @param demography A demography, from [demography()] or `read_demes()`.
#' @return `read_demes()`: a `"tindrel_demography"`. `write_demes()`:
#'   `file`, invisibly.
#' @family demographies
#' @export
#' @examples
#' if (requireNamespace("yaml", quietly = TRUE)) {
#'   # Isolation with migration: A and B split from their ancestor 2000
#'   # generations ago and exchanged migrants since.
#'   path <- tempfile(fileext = ".yaml")
#'   writeLines(c(
#'     "time_units: generations",
#'     "demes:",
#'     "  - name: ancestral",
#'     "    epochs: [{start_size: 2000, end_time: 2000}]",
#'     "  - name: A",
#'     "    ancestors: [ancestral]",
#'     "    epochs: [{start_size: 500}]",
#'     "  - name: B",
#'     "    ancestors: [ancestral]",
#'     "    epochs: [{start_size: 100, end_size: 1000}]",
#'     "migrations:",
#'     "  - demes: [A, B]",
#'     "    rate: 1e-4"
#'   ), path)
#'   d <- read_demes(path)
#'   d
#'   set.seed(1)
#'   tree <- simulate_genealogy(c(A = 3, B = 3), demography = d)
#'
#'   # Written back, and read again.
#'   copy <- tempfile(fileext = ".yaml")
#'   write_demes(d, copy)
#'   cat(readLines(copy), sep = "\n")
#'   identical(read_demes(copy), d)
#' }
read_demes <- function(file, ploidy = 2) {
  call <- sys.call()
  need_yaml(call)
  ploidy <- as.double(check_whole(ploidy, "ploidy", 1, call = call))
  if (!inherits(file, "connection")) {
    if (!is.character(file) || length(file) != 1L || is.na(file)) {
      abort(sprintf("`file` must be a file name or a connection, not %s.", describe_value(file)),
        "argument", call = call)
    }
    if (!file.exists(file) || dir.exists(file)) {
      abort(sprintf("The file \"%s\" does not exist.", file), "file", call = call)
    }
  }
  # YAML 1.1's booleans (y, n, yes, off, ...) are names in the demes
  # format, whose YAML is 1.2: a deme named Y stays "Y".
  keep <- function(x) x
  model <- tryCatch(yaml::read_yaml(file, handlers = list("bool#yes" = keep, "bool#no" = keep)),
    error = function(e) {
    abort(sprintf("The demes file could not be read as YAML: %s", conditionMessage(e)), "file",
      call = call)
  })
  demes_demography(model, ploidy, call)
}

#' @rdname read_demes
#' @export
write_demes <- function(demography, file, ploidy = 2) {
  call <- sys.call()
  need_yaml(call)
  x <- check_demography(demography, call = call)
  ploidy <- as.double(check_whole(ploidy, "ploidy", 1, call = call))
  check_output(file, call)
  text <- yaml::as.yaml(demes_model(x, ploidy, call), indent.mapping.sequence = TRUE)
  tryCatch(writeLines(sub("\n$", "", text), file), error = function(e) {
    abort(sprintf("The demes file could not be written: %s", conditionMessage(e)), "file",
      call = call)
  }, warning = function(w) {
    abort(sprintf("The demes file could not be written: %s", conditionMessage(w)), "file",
      call = call)
  })
  invisible(file)
}

has_yaml <- function() requireNamespace("yaml", quietly = TRUE)

need_yaml <- function(call) {
  if (has_yaml()) return(invisible())
  abort(paste("Files in the demes format need the yaml package: install it",
    "(install.packages(\"yaml\"), or Debian's r-cran-yaml)."), "dependency", call = call)
}

# ---------------------------------------------------------------------------
# Reading: the parsed YAML, checked field by field, into a demography.

demes_fields <- list(
  top = c("description", "doi", "metadata", "time_units", "generation_time", "defaults", "demes",
    "migrations", "pulses"),
  defaults = c("epoch", "migration", "pulse", "deme"),
  deme = c("name", "description", "start_time", "ancestors", "proportions", "epochs",
    "defaults"),
  deme_defaults = c("description", "start_time", "ancestors", "proportions"),
  deme_own_defaults = "epoch",
  epoch = c("end_time", "start_size", "end_size", "size_function", "selfing_rate",
    "cloning_rate"),
  migration = c("demes", "source", "dest", "start_time", "end_time", "rate"),
  pulse = c("sources", "source", "dest", "time", "proportions", "proportion")
)

# The demography of a parsed demes model; every problem of the file an
# error of class "tindrel_error_file".
demes_demography <- function(model, ploidy, call) {
  bad <- function(...) abort(paste("The demes file", sprintf(...)), "file", call = call)
  if (!is.list(model) || is.null(names(model))) bad("must be a YAML mapping of a demes model.")
  only_fields(model, "top", "the model", bad)
  units <- model$time_units
  if (is.null(units)) bad("must give its `time_units`.")
  generation_time <- if (!is.null(model$generation_time)) {
    demes_number(model$generation_time, "`generation_time`", bad)
  }
  if (identical(units, "generations")) {
    if (!is.null(generation_time) && generation_time != 1) {
      bad("gives `generation_time` %s with `time_units` \"generations\"; it must then be 1.",
        format(generation_time, digits = 15))
    }
    per_generation <- 1
  } else if (identical(units, "years")) {
    if (is.null(generation_time) || !(generation_time > 0) || !is.finite(generation_time)) {
      bad("gives its times in years: it needs a `generation_time` above 0.")
    }
    per_generation <- generation_time
  } else {
    bad("has `time_units` %s: tindrel reads \"generations\" and \"years\" (with a `generation_time`).",
      describe_value(units))
  }
  time_of <- function(x, what) demes_number(x, what, bad) / per_generation

  defaults <- model$defaults
  if (is.null(defaults)) defaults <- list()
  if (!is.list(defaults)) bad("has `defaults` that are not a mapping.")
  only_fields(defaults, "defaults", "`defaults`", bad)
  only_fields(defaults$epoch, "epoch", "`defaults$epoch`", bad)
  only_fields(defaults$migration, "migration", "`defaults$migration`", bad)
  only_fields(defaults$pulse, "pulse", "`defaults$pulse`", bad)
  only_fields(defaults$deme, "deme_defaults", "`defaults$deme`", bad)

  demes <- model$demes
  if (!is.list(demes) || length(demes) == 0L || !is.null(names(demes))) {
    bad("must list at least one deme under `demes`.")
  }
  resolved <- list()
  for (k in seq_along(demes)) {
    resolved[[k]] <- demes_deme(demes[[k]], k, resolved, defaults, time_of, ploidy, bad)
    names(resolved)[k] <- resolved[[k]]$name
  }
  names <- names(resolved)
  starts <- vapply(resolved, `[[`, numeric(1), "start_time")
  ends <- vapply(resolved, `[[`, numeric(1), "end_time")
  names(starts) <- names(ends) <- names

  migrations <- demes_migrations(model$migrations, defaults$migration, names, starts, ends,
    time_of, bad)
  events <- demes_events(resolved, model$pulses, defaults$pulse, names, time_of, bad)

  rethrow <- function(e) {
    abort(sprintf("The demes file's model is not one tindrel takes: %s", conditionMessage(e)),
      "file", call = call)
  }
  tryCatch({
    histories <- lapply(resolved, `[[`, "history")
    x <- do.call(demography, c(histories, list(migration = migrations$matrices[[1]])))
    for (k in seq_along(migrations$starts)[-1]) {
      x <- migration_change(x, migrations$starts[k], migrations$matrices[[k]])
    }
    for (k in seq_len(nrow(events))) {
      x <- if (events$kind[k] == "split") {
        deme_split(x, events$time[k], events$source[k], events$dest[k])
      } else {
        mass_migration(x, events$time[k], events$source[k], events$dest[k], events$proportion[k])
      }
    }
    x
  }, tindrel_error_argument = rethrow)
}

only_fields <- function(x, kind, where, bad) {
  if (is.null(x)) return(invisible())
  if (!is.list(x) || (length(x) > 0L && is.null(names(x)))) bad("has %s that is not a mapping.", where)
  extra <- setdiff(names(x), demes_fields[[kind]])
  if (length(extra) == 0L) return(invisible())
  bad("has the field `%s` in %s, which tindrel does not take (it reads %s).", extra[1], where,
    paste0("`", demes_fields[[kind]], "`", collapse = ", "))
}

# One number of the file: a YAML number, or a string of one ("Infinity",
# "1e-3", which YAML 1.1 reads as strings).
demes_number <- function(x, what, bad) {
  if (is.character(x) && length(x) == 1L) {
    value <- if (x %in% c("Infinity", "infinity", "inf", ".inf", "+Infinity")) Inf else
      suppressWarnings(as.numeric(x))
  } else if (is.numeric(x) && length(x) == 1L) {
    value <- as.double(x)
  } else {
    value <- NA_real_
  }
  if (is.na(value)) bad("gives %s as %s, which is not a number.", what, describe_value(x))
  value
}

demes_numbers <- function(x, what, bad) {
  vapply(as.list(x), demes_number, numeric(1), what, bad)
}

demes_names <- function(x, what, bad) {
  if (is.null(x)) return(character(0))
  if (!is.list(x) && !is.character(x)) bad("gives %s that is not a list of names.", what)
  x <- unlist(x)
  if (!is.character(x)) bad("gives %s that is not a list of names.", what)
  x
}

# A field of an object, else of its defaults (`fallbacks`, the nearest
# first).
field_of <- function(x, field, ...) {
  for (source in list(x, ...)) if (!is.null(source[[field]])) return(source[[field]])
  NULL
}

# One deme: its name, start and end times, ancestors with their
# proportions, and its epochs as a history (gene copies, from the present
# back).
demes_deme <- function(deme, k, resolved, defaults, time_of, ploidy, bad) {
  if (!is.list(deme) || is.null(names(deme))) bad("has deme %d that is not a mapping.", k)
  only_fields(deme, "deme", sprintf("deme %d", k), bad)
  name <- deme$name
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    bad("has deme %d without a `name`.", k)
  }
  if (name %in% names(resolved)) bad("names two demes \"%s\".", name)
  where <- sprintf("deme \"%s\"", name)
  own <- deme$defaults
  if (!is.null(own)) {
    only_fields(own, "deme_own_defaults", sprintf("the `defaults` of %s", where), bad)
    only_fields(own$epoch, "epoch", sprintf("the `defaults$epoch` of %s", where), bad)
  }
  top <- defaults$deme
  ancestors <- demes_names(field_of(deme, "ancestors", top), sprintf("the ancestors of %s", where),
    bad)
  unknown <- setdiff(ancestors, names(resolved))
  if (length(unknown)) {
    bad("gives %s the ancestor \"%s\", which is not a deme listed before it.", where, unknown[1])
  }
  if (anyDuplicated(ancestors)) bad("gives %s an ancestor twice.", where)
  proportions <- field_of(deme, "proportions", top)
  proportions <- if (!is.null(proportions)) {
    demes_numbers(proportions, sprintf("the proportions of %s", where), bad)
  } else if (length(ancestors) == 1L) {
    1
  } else if (length(ancestors) == 0L) {
    numeric(0)
  } else {
    bad("gives %s several ancestors without their `proportions`.", where)
  }
  if (length(proportions) != length(ancestors)) {
    bad("gives %s %d ancestors and %d proportions.", where, length(ancestors), length(proportions))
  }
  if (length(proportions) && (any(proportions < 0 | proportions > 1) ||
    abs(sum(proportions) - 1) > 1e-9)) {
    bad("gives %s proportions of ancestry that are not from 0 to 1 adding up to 1.", where)
  }
  start <- field_of(deme, "start_time", top)
  start_time <- if (!is.null(start)) {
    time_of(start, sprintf("the start_time of %s", where))
  } else if (length(ancestors) == 1L && resolved[[ancestors]]$end_time > 0) {
    resolved[[ancestors]]$end_time
  } else if (length(ancestors) == 0L) {
    Inf
  } else {
    bad("gives %s ancestors but no `start_time`.", where)
  }
  if (length(ancestors) == 0L && is.finite(start_time)) {
    bad("starts %s at time %s without ancestors: a deme without ancestors has always existed.",
      where, format(start_time, digits = 15))
  }
  if (length(ancestors) > 0L && !is.finite(start_time)) {
    bad("gives %s ancestors and an infinite start time.", where)
  }
  epochs <- deme$epochs
  if (is.null(epochs)) epochs <- list(list())
  if (!is.list(epochs) || length(epochs) == 0L || !is.null(names(epochs))) {
    bad("gives %s `epochs` that are not a list of epochs.", where)
  }
  epoch_defaults <- list(own$epoch, defaults$epoch)
  count <- length(epochs)
  end_time <- start_size <- end_size <- numeric(count)
  size_function <- character(count)
  for (e in seq_len(count)) {
    epoch <- epochs[[e]]
    at <- sprintf("epoch %d of %s", e, where)
    if (length(epoch) && (!is.list(epoch) || is.null(names(epoch)))) bad("has %s that is not a mapping.", at)
    only_fields(epoch, "epoch", at, bad)
    value <- function(field) do.call(field_of, c(list(epoch, field), epoch_defaults))
    for (rate in c("selfing_rate", "cloning_rate")) {
      r <- value(rate)
      if (!is.null(r) && demes_number(r, sprintf("the %s of %s", rate, at), bad) != 0) {
        bad("gives %s a `%s` of %s: tindrel's models mate at random, without selfing or cloning.",
          at, rate, format(demes_number(r, rate, bad), digits = 15))
      }
    }
    end <- value("end_time")
    end_time[e] <- if (!is.null(end)) time_of(end, sprintf("the end_time of %s", at)) else
      if (e == count) 0 else bad("gives %s no `end_time`.", at)
    first <- value("start_size")
    last <- value("end_size")
    if (!is.null(first)) first <- demes_number(first, sprintf("the start_size of %s", at), bad)
    if (!is.null(last)) last <- demes_number(last, sprintf("the end_size of %s", at), bad)
    if (is.null(first)) {
      first <- if (e > 1L) end_size[e - 1L] else if (!is.null(last)) last else
        bad("gives %s no size.", at)
    }
    if (is.null(last)) last <- first
    start_size[e] <- first
    end_size[e] <- last
    shape <- value("size_function")
    if (is.null(shape)) shape <- if (first == last) "constant" else "exponential"
    if (!is.character(shape) || length(shape) != 1L || !shape %in% c("constant", "exponential")) {
      bad("gives %s the size function %s: tindrel takes \"constant\" and \"exponential\" sizes.",
        at, describe_value(shape))
    }
    if (shape == "constant" && first != last) {
      bad("gives %s a constant size with a start_size and an end_size that differ.", at)
    }
    size_function[e] <- shape
  }
  if (any(!(start_size > 0) | !(end_size > 0) | !is.finite(start_size) | !is.finite(end_size))) {
    bad("gives %s a size that is not a finite number above 0.", where)
  }
  epoch_starts <- c(start_time, end_time[-count])
  if (any(end_time < 0) || any(end_time >= epoch_starts)) {
    bad("gives %s epochs whose end times do not decrease from its start time to 0 or more.",
      where)
  }
  if (size_function[1] == "exponential" && !is.finite(start_time)) {
    bad("gives %s an exponential size in its first epoch, which reaches back without end.", where)
  }
  # From the present back: epoch e of the file, youngest first, starts at
  # its end_time; the youngest reaches back to 0.
  back <- rev(seq_len(count))
  growth <- ifelse(size_function == "exponential",
    log(end_size / start_size) / (epoch_starts - end_time), 0)
  sizes <- ploidy * end_size[back]
  starts <- end_time[back]
  growth <- growth[back]
  if (starts[1] > 0) {
    if (growth[1] == 0) {
      starts[1] <- 0
    } else {
      sizes <- c(sizes[1], sizes)
      starts <- c(0, starts)
      growth <- c(0, growth)
    }
  }
  if (growth[length(growth)] < 0) {
    # Its oldest epoch shrinks going back: its size at its start time
    # holds from then on, when the deme holds no lineage.
    sizes <- c(sizes, ploidy * start_size[1])
    starts <- c(starts, start_time)
    growth <- c(growth, 0)
  }
  history <- tryCatch(population_history(sizes, starts, growth), tindrel_error_argument = function(e) {
    bad("gives %s sizes tindrel does not take: %s", where, conditionMessage(e))
  })
  list(name = name, start_time = start_time, end_time = end_time[count], ancestors = ancestors,
    proportions = proportions, history = history)
}

# The migration matrices of the file's migrations: list(starts, matrices),
# matrix k from starts[k] back, [dest, source] the rate of each migration
# in force then, summed; the same matrix twice in a row once.
demes_migrations <- function(migrations, defaults, names, starts, ends, time_of, bad) {
  d <- length(names)
  zero <- matrix(0, d, d, dimnames = list(names, names))
  if (is.null(migrations)) migrations <- list()
  if (!is.list(migrations) || !is.null(names(migrations))) bad("has `migrations` that are not a list.")
  pieces <- list()
  for (k in seq_along(migrations)) {
    m <- migrations[[k]]
    at <- sprintf("migration %d", k)
    if (!is.list(m) || is.null(names(m))) bad("has %s that is not a mapping.", at)
    only_fields(m, "migration", at, bad)
    value <- function(field) field_of(m, field, defaults)
    rate <- value("rate")
    if (is.null(rate)) bad("gives %s no `rate`.", at)
    rate <- demes_number(rate, sprintf("the rate of %s", at), bad)
    if (!is.finite(rate) || rate < 0) bad("gives %s a rate that is not a finite number of at least 0.", at)
    symmetric <- value("demes")
    source <- value("source")
    dest <- value("dest")
    pairs <- if (!is.null(symmetric) && is.null(source) && is.null(dest)) {
      group <- demes_names(symmetric, sprintf("the demes of %s", at), bad)
      if (length(group) < 2L || anyDuplicated(group)) bad("gives %s fewer than two distinct demes.", at)
      expand <- expand.grid(source = group, dest = group, stringsAsFactors = FALSE)
      expand[expand$source != expand$dest, ]
    } else if (is.null(symmetric) && !is.null(source) && !is.null(dest)) {
      data.frame(source = demes_names(source, "a source", bad), dest = demes_names(dest, "a dest",
        bad), stringsAsFactors = FALSE)
    } else {
      bad("gives %s neither `demes` nor both `source` and `dest`.", at)
    }
    unknown <- setdiff(c(pairs$source, pairs$dest), names)
    if (length(unknown)) bad("gives %s the deme \"%s\", which is not in the model.", at, unknown[1])
    if (any(pairs$source == pairs$dest)) bad("gives %s a deme migrating into itself.", at)
    for (p in seq_len(nrow(pairs))) {
      s <- pairs$source[p]
      t <- pairs$dest[p]
      first <- value("start_time")
      last <- value("end_time")
      from <- if (is.null(first)) min(starts[s], starts[t]) else
        time_of(first, sprintf("the start_time of %s", at))
      to <- if (is.null(last)) max(ends[s], ends[t]) else
        time_of(last, sprintf("the end_time of %s", at))
      if (!(from > to) || to < 0) bad("gives %s a start_time that is not after its end_time.", at)
      pieces[[length(pieces) + 1L]] <- list(dest = t, source = s, rate = rate, from = to,
        until = from)
    }
  }
  # The format allows one migration per pair at a time.
  for (a in seq_along(pieces)) {
    for (b in seq_len(a - 1L)) {
      p <- pieces[[a]]
      q <- pieces[[b]]
      if (p$source == q$source && p$dest == q$dest && p$from < q$until && q$from < p$until) {
        bad("gives two migrations from \"%s\" to \"%s\" at the same time.", p$source, p$dest)
      }
    }
  }
  times <- sort(unique(c(0, vapply(pieces, `[[`, numeric(1), "from"),
    vapply(pieces, `[[`, numeric(1), "until"))))
  times <- times[is.finite(times)]
  matrices <- lapply(times, function(t) {
    m <- zero
    for (piece in pieces) {
      if (piece$from <= t && t < piece$until) {
        m[piece$dest, piece$source] <- m[piece$dest, piece$source] + piece$rate
      }
    }
    m
  })
  keep <- c(TRUE, !vapply(seq_along(matrices)[-1], function(k) {
    identical(matrices[[k]], matrices[[k - 1L]])
  }, logical(1)))
  list(starts = times[keep], matrices = matrices[keep])
}

# The events, in the order they are made: by time; at one time the pulses
# first (those of one time in the reverse of the file's order), then each
# deme's ancestry in the order of the demes.
demes_events <- function(resolved, pulses, defaults, names, time_of, bad) {
  rows <- list()
  add <- function(time, kind, source, dest, proportion, rank) {
    rows[[length(rows) + 1L]] <<- data.frame(time = time, kind = kind, source = source,
      dest = dest, proportion = proportion, rank = rank, stringsAsFactors = FALSE)
  }
  # Lineages move to target k with probability p[k]: those that remain
  # after the first k - 1 moves go with p[k] / (1 - p[1] - ... - p[k - 1]).
  conditional <- function(p) {
    left <- 1 - c(0, cumsum(p)[-length(p)])
    ifelse(left > 0, pmin(p / left, 1), 0)
  }
  if (is.null(pulses)) pulses <- list()
  if (!is.list(pulses) || !is.null(names(pulses))) bad("has `pulses` that are not a list.")
  count <- length(pulses)
  for (k in seq_len(count)) {
    pulse <- pulses[[k]]
    at <- sprintf("pulse %d", k)
    if (!is.list(pulse) || is.null(names(pulse))) bad("has %s that is not a mapping.", at)
    only_fields(pulse, "pulse", at, bad)
    value <- function(field) field_of(pulse, field, defaults)
    sources <- demes_names(if (!is.null(value("sources"))) value("sources") else value("source"),
      sprintf("the sources of %s", at), bad)
    proportions <- if (!is.null(value("proportions"))) value("proportions") else value("proportion")
    proportions <- demes_numbers(proportions, sprintf("the proportions of %s", at), bad)
    dest <- demes_names(value("dest"), sprintf("the dest of %s", at), bad)
    time <- value("time")
    if (length(sources) == 0L || length(dest) != 1L || is.null(time)) {
      bad("gives %s without its `sources`, `dest` and `time`.", at)
    }
    time <- time_of(time, sprintf("the time of %s", at))
    unknown <- setdiff(c(sources, dest), names)
    if (length(unknown)) bad("gives %s the deme \"%s\", which is not in the model.", at, unknown[1])
    if (length(proportions) != length(sources) || any(proportions < 0) ||
      sum(proportions) > 1 + 1e-9 || anyDuplicated(sources) || dest %in% sources) {
      bad("gives %s sources that are not distinct demes other than its dest, each with a proportion, adding up to at most 1.",
        at)
    }
    if (!is.finite(time) || time < 0) bad("gives %s a time that is not a finite number of at least 0.", at)
    q <- conditional(proportions)
    for (j in seq_along(sources)) add(time, "mass_migration", dest, sources[j], q[j], count - k)
  }
  for (deme in resolved) {
    n <- length(deme$ancestors)
    if (n == 0L) next
    q <- conditional(deme$proportions)
    for (j in seq_len(n - 1L)) {
      add(deme$start_time, "mass_migration", deme$name, deme$ancestors[j], q[j], count)
    }
    add(deme$start_time, "split", deme$name, deme$ancestors[n], 1, count)
  }
  if (length(rows) == 0L) return(no_events())
  events <- do.call(rbind, rows)
  events <- events[order(events$time, events$rank, seq_len(nrow(events))), , drop = FALSE]
  events$rank <- NULL
  rownames(events) <- NULL
  events
}

# ---------------------------------------------------------------------------
# Writing: a demography as a demes model, for yaml::as.yaml().

# A number as YAML text that reads back as the same double (the fewest
# significant digits from 1 that do; `digits` of them where given), with
# a "." in its mantissa so that YAML 1.1 readers take it for a number.
yaml_number <- function(x, digits = NULL) {
  if (is.infinite(x)) return(structure(".inf", class = "verbatim"))
  text <- if (!is.null(digits)) sprintf("%.*g", digits, x) else {
    for (d in 1:17) {
      text <- format(x, digits = d)
      if (as.numeric(text) == x) break
    }
    text
  }
  if (grepl("e", text, fixed = TRUE) && !grepl(".", text, fixed = TRUE)) {
    text <- sub("e", ".0e", text, fixed = TRUE)
  }
  structure(text, class = "verbatim")
}

demes_model <- function(x, ploidy, call) {
  events <- x$events
  split_at <- split_times(x)
  splits <- which(events$kind == "split")
  # Each split with the mass migrations of its deme at its time just
  # before it, to ancestors other than each other's: its ancestry.
  ancestry_of <- integer(nrow(events))
  for (k in splits) {
    ancestry_of[k] <- k
    j <- k - 1L
    while (j >= 1L && events$kind[j] == "mass_migration" && events$time[j] == events$time[k] &&
      events$source[j] == events$source[k] &&
      !events$dest[j] %in% events$dest[ancestry_of == k]) {
      ancestry_of[j] <- k
      j <- j - 1L
    }
  }
  number <- function(v) yaml_number(v)
  # The demes format lists a deme after its ancestors: the demes in their
  # order, each put off until its ancestors are written.
  ancestors_of <- lapply(stats::setNames(x$demes, x$demes), function(name) {
    events$dest[ancestry_of > 0L & events$source == name]
  })
  order <- character(0)
  while (length(order) < length(x$demes)) {
    ready <- setdiff(x$demes, order)
    ready <- ready[vapply(ready, function(name) all(ancestors_of[[name]] %in% order), logical(1))]
    order <- c(order, ready[1])
  }
  demes <- lapply(order, function(name) {
    h <- x$histories[[name]]
    start <- split_at[[name]]
    keep <- h$starts < start
    ends <- c(h$starts[-1], Inf)[keep]
    ends <- pmin(ends, start)
    sizes <- h$sizes[keep]
    growth <- h$growth[keep]
    starts <- h$starts[keep]
    last <- length(sizes)
    if (growth[last] != 0 && !is.finite(ends[last])) {
      abort(sprintf(paste("Deme \"%s\" grows in its last epoch, its size shrinking without end",
        "going back in time, which the demes format cannot tell (an epoch that reaches back",
        "without end has one size)."), name), "argument", call = call)
    }
    epochs <- lapply(rev(seq_len(last)), function(e) {
      end_size <- sizes[e] / ploidy
      if (growth[e] == 0) {
        return(list(end_time = number(starts[e]), start_size = number(end_size)))
      }
      start_size <- sizes[e] * exp(-growth[e] * (ends[e] - starts[e])) / ploidy
      list(end_time = number(starts[e]), start_size = yaml_number(start_size, 15),
        end_size = number(end_size), size_function = "exponential")
    })
    deme <- list(name = name)
    if (is.finite(start)) {
      rows <- which(ancestry_of == which(events$kind == "split" & events$source == name))
      q <- events$proportion[rows]
      q[length(q)] <- 1
      left <- cumprod(c(1, 1 - q[-length(q)]))
      p <- q * left
      deme$start_time <- number(start)
      deme$ancestors <- as.list(events$dest[rows])
      deme$proportions <- lapply(p, number)
    }
    deme$epochs <- epochs
    deme
  })
  migrations <- demes_migration_list(x, split_at, number)
  pulses <- lapply(rev(which(ancestry_of == 0L)), function(k) {
    list(sources = list(events$dest[k]), dest = events$source[k], time = number(events$time[k]),
      proportions = list(number(events$proportion[k])))
  })
  # Pulses oldest first; those of one time in the order they apply
  # forward in time (the reverse of the events').
  model <- list(time_units = "generations", demes = demes)
  if (length(migrations)) model$migrations <- migrations
  if (length(pulses)) model$pulses <- pulses
  model
}

# The migration matrices as asymmetric migrations: for each pair, each
# span of one rate other than 0 within the times both demes exist (before
# either's split), from source j to dest i for the rate [i, j].
demes_migration_list <- function(x, split_at, number) {
  starts <- x$migration$starts
  ends <- c(starts[-1], Inf)
  out <- list()
  d <- length(x$demes)
  for (i in seq_len(d)) {
    for (j in seq_len(d)) {
      if (i == j) next
      limit <- min(split_at[[i]], split_at[[j]])
      rates <- vapply(x$migration$matrices, function(m) m[i, j], numeric(1))
      k <- 1L
      while (k <= length(rates)) {
        r <- rates[k]
        last <- k
        while (last < length(rates) && rates[last + 1L] == r) last <- last + 1L
        from <- starts[k]
        until <- min(ends[last], limit)
        if (r > 0 && until > from) {
          out[[length(out) + 1L]] <- list(source = x$demes[j], dest = x$demes[i],
            start_time = number(until), end_time = number(from), rate = number(r))
        }
        k <- last + 1L
      }
    }
  }
  out
}
