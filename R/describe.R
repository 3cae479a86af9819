# A simulation's settings (from check_scenario()) in words, its history
# told forward in time, as the field tells it. Alone, for titles: the model
# and the history, "Coalescent, growth from 100 to 1000 at generation 500"
# (size 1000 back to generation 500, 100 beyond) or "Coalescent, size
# 1000". With a number of `genealogies`, the genealogies of these
# settings: "Coalescent genealogy of 10 lineages in a population that grew
# from 100 to 1000 gene copies at generation 500 before the present", or
# for 200, "200 coalescent genealogies of 10 lineages in a population of
# 1000 gene copies".
#
# A recombining sequence adds its length, rate and approximation: ",
# along 10000 sites at recombination rate 1e-08 (rho = 2 S r (L - 1) =
# 0.4), exact", or for a title ", 10000 sites, rho 0.4, exact".
describe_settings <- function(settings, genealogies = NULL) {
  paste0(describe_locus(settings, genealogies), sequence_words(settings, is.null(genealogies)))
}

# The words of a recombining sequence, "" for one locus; `short` for a
# title.
sequence_words <- function(settings, short = FALSE) {
  sequence <- scenario_sequence(settings)
  if (is.null(sequence)) return("")
  rho <- number_words(scenario_rho(settings), 4)
  sites <- format_count(sequence$length)
  approximation <- if (sequence$approximation == "exact") "exact" else "SMC'"
  if (short) return(sprintf(", %s sites, rho %s, %s", sites, rho, approximation))
  map <- sequence$map
  rate <- if (length(map$rates) == 1L) {
    sprintf("at recombination rate %s (rho = 2 S r (L - 1) = %s)", format(map$rates, digits = 4),
      rho)
  } else {
    sprintf("under a rate map of %d intervals (rho = %s)", length(map$rates), rho)
  }
  sprintf(", along %s site%s %s, %s", sites, if (sequence$length == 1) "" else "s", rate,
    approximation)
}

describe_locus <- function(settings, genealogies = NULL) {
  label <- model_registry[[settings$model]]$label
  demography <- scenario_demography(settings)
  if (!is.null(demography)) {
    if (is.null(genealogies)) {
      return(sprintf("%s, %s", capitalised(label), demography_title(demography)))
    }
    n <- settings$n
    sample <- sprintf("%d lineages (%s)", sum(n), paste(n, "in", names(n), collapse = ", "))
    what <- if (genealogies == 1L) {
      paste(capitalised(label), "genealogy")
    } else {
      sprintf("%d %s genealogies", genealogies, label)
    }
    return(sprintf("%s of %s in %s", what, sample, demography_words(demography)))
  }
  change <- scenario_change(settings)
  if (is.null(change)) {
    history <- described_history(scenario_history(settings), settings$model)
    if (is.null(genealogies)) return(sprintf("%s, %s", capitalised(label), history_title(history)))
    return(describe_genealogies(label, genealogies, settings$n, history_words(history)))
  }
  constant <- one_size(change, settings$model)
  grew <- change$size_before > change$size_after
  if (is.null(genealogies)) {
    history <- if (constant) {
      sprintf("size %s", format(change$size_after))
    } else {
      sprintf("%s from %s to %s at generation %s", if (grew) "growth" else "decline",
        format(change$size_after), format(change$size_before), format(change$change_time))
    }
    return(sprintf("%s, %s", capitalised(label), history))
  }
  population <- if (constant) {
    paste("a population of", gene_copies(change$size_after))
  } else {
    sprintf("a population that %s from %s to %s at generation %s before the present",
      if (grew) "grew" else "shrank", format(change$size_after),
      gene_copies(change$size_before), format(change$change_time))
  }
  describe_genealogies(label, genealogies, settings$n, population)
}

describe_genealogies <- function(label, genealogies, n, population) {
  what <- if (genealogies == 1L) {
    paste(capitalised(label), "genealogy")
  } else {
    sprintf("%d %s genealogies", genealogies, label)
  }
  sprintf("%s of %d lineages in %s", what, n, population)
}

# Whether one population size holds throughout a `change` of size (from
# scenario_change()) under `model`: the sizes are equal, or the change
# comes before the first merge can (Wright-Fisher generation g uses the
# size before while g < change_time).
one_size <- function(change, model) {
  change$size_before == change$size_after || change$change_time == 0 ||
    (model == "wright_fisher" && change$change_time <= 1)
}

gene_copies <- function(size) {
  paste(format(size, digits = 15, scientific = FALSE), if (size == 1) "gene copy" else "gene copies")
}

capitalised <- function(word) paste0(toupper(substring(word, 1L, 1L)), substring(word, 2L))

# ---------------------------------------------------------------------------
# Demographies in words.

# "a demography of 3 demes (A of 1000 gene copies, B of 1000, C of 2000),
# island migration at rate 0.001; A and B split from C 4000 generations
# ago". A deme whose size changes is told by its history's title.
demography_words <- function(demography) {
  demes <- vapply(demography$demes, function(deme) {
    epochs <- described_history(demography$histories[[deme]], "coalescent")
    if (nrow(epochs) == 1L && epochs$growth[1] == 0) {
      sprintf("%s of %s", deme, gene_copies(epochs$size[1]))
    } else {
      sprintf("%s of %s", deme, history_title(epochs))
    }
  }, character(1))
  migration <- demography_migration_words(demography)
  events <- event_words(demography$events)
  sprintf("a demography of %d demes (%s)%s%s", length(demes), paste(demes, collapse = ", "),
    if (is.null(migration)) "" else paste(",", migration),
    if (length(events) == 0L) "" else paste0("; ", paste(events, collapse = ", then ")))
}

# The migration in a few words: "island migration at rate 0.001",
# "migration by a matrix", with "changing 2 times" where it changes; NULL
# for none at all.
demography_migration_words <- function(demography) {
  matrices <- demography$migration$matrices
  if (all(vapply(matrices, function(m) all(m == 0), logical(1)))) return(NULL)
  first <- matrices[[1]]
  off <- first[row(first) != col(first)]
  words <- if (all(off == 0)) {
    "no migration"
  } else if (all(off == off[1])) {
    sprintf("island migration at rate %s", number_words(off[1] * (nrow(first) - 1), 4))
  } else {
    "migration by a matrix"
  }
  changes <- length(matrices) - 1L
  if (changes > 0L) {
    words <- sprintf("%s, changing %d time%s going back", words, changes,
      if (changes == 1L) "" else "s")
  }
  words
}

# The demography in a few words for a title: "3 demes, island migration
# 0.001, 1 split".
demography_title <- function(demography) {
  events <- demography$events
  splits <- sum(events$kind == "split")
  masses <- sum(events$kind == "mass_migration")
  migration <- demography_migration_words(demography)
  parts <- c(sprintf("%d demes", length(demography$demes)),
    if (!is.null(migration)) migration,
    if (splits > 0L) sprintf("%d split%s", splits, if (splits == 1L) "" else "s"),
    if (masses > 0L) sprintf("%d mass migration%s", masses, if (masses == 1L) "" else "s"))
  paste(parts, collapse = ", ")
}

# ---------------------------------------------------------------------------
# Histories in words.

# The epochs of `history` that the model uses, from the present back: each
# with its start, its size there (`size`), its growth, its end (the next
# one's start, Inf for the last) and its size at the end (`oldest`). A
# Wright-Fisher epoch without a whole generation of its own is left out;
# where that leaves an epoch of one size first, it holds from the present.
described_history <- function(history, model) {
  last <- length(history$sizes)
  epochs <- data.frame(start = history$starts, size = history$sizes, growth = history$growth)
  if (model == "wright_fisher") {
    used <- vapply(seq_len(last), function(i) {
      range <- epoch_generations(history, i)
      range[2] >= range[1]
    }, logical(1))
    epochs <- epochs[used, , drop = FALSE]
    if (epochs$growth[1] == 0) epochs$start[1] <- 0
  }
  epochs$end <- c(epochs$start[-1], Inf)
  epochs$oldest <- ifelse(is.finite(epochs$end),
    epochs$size * exp(-epochs$growth * (epochs$end - epochs$start)), NA)
  rownames(epochs) <- NULL
  epochs
}

# The changes of `epochs` (from described_history()), from the present
# back: a jump at the start of each epoch but the first (left out where
# the sizes on either side agree), and the growth within each epoch that
# grows or shrinks. Each with the sizes before and after it, told forward
# in time, and its generations.
told_changes <- function(epochs) {
  last <- nrow(epochs)
  changes <- list()
  for (i in seq_len(last)) {
    if (epochs$growth[i] != 0) {
      changes[[length(changes) + 1L]] <- list(kind = "growth", rate = epochs$growth[i],
        from = epochs$oldest[i], to = epochs$size[i], since = epochs$end[i], at = epochs$start[i])
    }
    if (i < last) {
      before <- epochs$size[i + 1]
      after <- epochs$oldest[i]
      if (abs(after - before) > 1e-9 * max(after, before)) {
        changes[[length(changes) + 1L]] <- list(kind = "jump", from = before, to = after,
          at = epochs$start[i + 1])
      }
    }
  }
  changes
}

# The history in words for a population, from the present back: "a
# population that grew from 500 to 10000 gene copies at generation 2000
# before the present, after shrinking from 20000 to 500 at generation
# 2200"; a growing epoch "grew exponentially at rate 0.01 per generation
# from 49.79 to 1000 gene copies between generation 300 and the present".
# Of more than told_at_most changes, the first few and the last are told,
# with "after 9,995 more changes (of 9,999 in all)" between them.
history_words <- function(epochs) {
  changes <- told_changes(epochs)
  if (length(changes) == 0L) {
    return(sprintf("a population of %s gene cop%s", size_words(epochs$size[1]),
      if (epochs$size[1] == 1) "y" else "ies"))
  }
  kept <- told_indices(length(changes))
  told <- character(length(kept))
  for (i in seq_along(kept)) {
    k <- kept[i]
    change <- changes[[k]]
    first <- k == 1L
    up <- if (change$kind == "growth") change$rate > 0 else change$to > change$from
    verb <- if (first) {
      if (up) "grew" else "shrank"
    } else {
      if (up) "growing" else "shrinking"
    }
    copies <- if (first) " gene copies" else ""
    when <- function(t) if (t == 0) "the present" else paste("generation", time_words(t))
    told[i] <- if (change$kind == "jump") {
      sprintf("%s from %s to %s%s at generation %s%s", verb, size_words(change$from),
        size_words(change$to), copies, time_words(change$at), if (first) " before the present" else "")
    } else if (is.finite(change$since)) {
      sprintf("%s exponentially at rate %s per generation from %s to %s%s between generation %s and %s%s",
        verb, rate_words(change$rate), size_words(change$from), size_words(change$to), copies,
        time_words(change$since), when(change$at),
        if (first && change$at > 0) " before the present" else "")
    } else {
      sprintf("%s exponentially at rate %s per generation to %s%s %s %s%s", verb,
        rate_words(change$rate), size_words(change$to), copies,
        if (change$at == 0) "at" else "by", when(change$at),
        if (first && change$at > 0) " before the present" else "")
    }
  }
  told <- with_changes_left_out(told, length(changes), "%s more changes (of %s in all)")
  paste0("a population that ", paste(told, collapse = ", after "))
}

# A long history is told by its first few changes and its last, with the
# number left out between them: its words stay short however many epochs
# it has. The changes told, of `count`.
told_at_most <- 8L
told_first <- 3L

told_indices <- function(count) {
  if (count <= told_at_most) seq_len(count) else c(seq_len(told_first), count)
}

# `told` (of told_indices(count)) with the changes left out, in words
# made by `words` from their number and `count`, in their place.
with_changes_left_out <- function(told, count, words) {
  if (count <= told_at_most) return(told)
  left_out <- sprintf(words, format(count - told_first - 1L, big.mark = ","),
    format(count, big.mark = ","))
  c(told[seq_len(told_first)], left_out, told[told_first + 1L])
}

# The history in a few words for a title, forward in time (oldest first):
# "decline from 20000 to 500 at generation 2200, growth to 10000 at 2000";
# "exponential growth at rate 0.01 to 1000"; or "size 1000". A long
# history is shortened as in history_words(): "..., 9,995 more changes of
# 9,999, growth to 10000 at 2000".
history_title <- function(epochs) {
  changes <- rev(told_changes(epochs))
  if (length(changes) == 0L) return(paste("size", size_words(epochs$size[1])))
  kept <- told_indices(length(changes))
  told <- character(length(kept))
  for (i in seq_along(kept)) {
    k <- kept[i]
    change <- changes[[k]]
    first <- k == 1L
    up <- if (change$kind == "growth") change$rate > 0 else change$to > change$from
    word <- if (up) "growth" else "decline"
    told[i] <- if (change$kind == "jump") {
      sprintf("%s %sto %s at %s%s", word, if (first) paste("from", size_words(change$from), "") else "",
        size_words(change$to), if (first) "generation " else "", time_words(change$at))
    } else {
      since <- if (is.finite(change$since)) sprintf(" from generation %s", time_words(change$since)) else ""
      until <- if (change$at > 0) {
        sprintf(if (is.finite(change$since)) " to %s" else " by generation %s", time_words(change$at))
      } else {
        ""
      }
      sprintf("exponential %s at rate %s to %s%s%s", word, rate_words(change$rate),
        size_words(change$to), since, until)
    }
  }
  paste(with_changes_left_out(told, length(changes), "%s more changes of %s"), collapse = ", ")
}

# Numbers as the words above write them: whole numbers in full, others to
# 4 significant digits (sizes), 6 (generations) or 3 (rates, unsigned).
size_words <- function(x) number_words(x, 4)
time_words <- function(x) number_words(x, 6)
rate_words <- function(x) number_words(abs(x), 3)

number_words <- function(x, digits) {
  if (x == round(x) && abs(x) < 1e15) return(format(x, scientific = FALSE, trim = TRUE))
  format(signif(x, digits), trim = TRUE)
}
