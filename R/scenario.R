# The scenario of a simulation: the model, the sample and the population's
# sizes through time, in one shape. Every function that simulates a
# scenario or gives its theory makes it with check_scenario() and reads it
# through the accessors below; no other file looks at how it is held.
#
# A scenario is a list:
#   model    "coalescent" or "wright_fisher" (see models.R)
#   n        the number of sampled lineages, an integer; in a demography
#            the named integer vector of the counts by deme (tips "0" ..
#            "n - 1" in its order)
#   history  its epochs, a tindrel_history (history.R): the one given, or
#            the one change of size as one or two epochs; absent in a
#            demography
#   demography  the demes, their histories, migration and events, a
#            tindrel_demography (demography.R); absent without one, and for
#            a demography of one deme without events, which is the
#            scenario of that deme's history
#   sequence a recombining sequence, list(length = L (a double), map = its
#            tindrel_rate_map (rate_map.R), approximation = "exact" or
#            "smc_prime"), from check_sequence(); absent for one locus
#   size_before, size_after, change_time
#            the one change of size as it was given (integers), kept for
#            what depends on its form: the native call's three integers
#            (the entry point's draws), its words and its ms command; absent
#            where a history was given
# Genealogies carry their scenario as the attribute "simulation", and
# samples carry their genealogies'.
#
# What comes next extends this list rather than making new shapes: a
# recombining sequence is a field `sequence` (its length in sites, its
# rate or rate map, and the approximation), and population structure a
# field `demography` (the demes, each with its own history, the migration
# matrices and the events), with `history` then the history of a
# scenario of one deme. Their accessors join those below (the native
# record grows the fields the native batches read; the theory takes
# what it can compute exactly and refuses the rest), and the checks of
# each field are the checks of its constructor, made again here when a
# scenario is made, as those of a history are.

# ---------------------------------------------------------------------------
# Making a scenario.

# The checked scenario of the scenario arguments of an exported function:
# one change of size, a population history, or a demography. `given` names
# the size arguments the caller gave, which a history or a demography
# leaves no room for.
check_scenario <- function(model, n, size_before, size_after, change_time, history, given,
                           demography = NULL, call = sys.call(-1)) {
  if (!is.null(demography)) {
    return(check_demography_scenario(model, n, if (!missing(history)) history, given, demography,
      call))
  }
  if (is.null(history)) {
    if (!"size_before" %in% given) {
      abort("`size_before` is missing: give the population size, or a `history`.", "argument",
        call = call)
    }
    refuse_history_as_size(list(size_before = size_before,
      size_after = if ("size_after" %in% given) size_after,
      change_time = if ("change_time" %in% given) change_time), call)
    return(check_settings(model, n, size_before, size_after, change_time, call = call))
  }
  if (length(given) > 0L) {
    abort(sprintf("With a `history`, leave out %s: the history gives the sizes.",
      paste0("`", given, "`", collapse = " and ")), "argument", call = call)
  }
  list(
    model = check_choice(model, "model", names(model_registry), call = call),
    n = check_whole(n, "n", 2, call = call),
    history = check_history(history, call = call)
  )
}

# The checked scenario of a demography: its demes give the sizes, so that
# neither the size arguments nor a history may be given. A demography of
# one deme without events is the scenario of that deme's history (the
# same path, draws and bytes); otherwise its sample's lineages must be
# able to meet (meeting_problem()), and under Wright-Fisher its migration
# be probabilities.
check_demography_scenario <- function(model, n, history, given, demography, call) {
  if (!is.null(history)) {
    abort(paste("`history` and `demography` exclude each other: give each deme its history in",
      "demography()."), "argument", call = call)
  }
  if (length(given) > 0L) {
    abort(sprintf("With a `demography`, leave out %s: its demes give the sizes.",
      paste0("`", given, "`", collapse = " and ")), "argument", call = call)
  }
  model <- check_choice(model, "model", names(model_registry), call = call)
  demography <- check_demography(demography, call = call)
  counts <- check_deme_counts(n, demography, call)
  if (model == "wright_fisher") check_wright_fisher_migration(demography, call)
  if (demography_is_history(demography)) {
    return(list(model = model, n = sum(counts), history = demography$histories[[1]]))
  }
  problem <- meeting_problem(demography, names(counts)[counts > 0])
  if (!is.null(problem)) abort(problem, "argument", call = call)
  list(model = model, n = counts, demography = demography)
}

# The checked scenario of one change of size. `change_time = Inf` (no
# change, ever) means `size_before` throughout, which the native call is
# told as that size from generation 0 on.
check_settings <- function(model, n, size_before, size_after, change_time, call = sys.call(-1)) {
  settings <- list(
    model = check_choice(model, "model", names(model_registry), call = call),
    n = check_whole(n, "n", 2, call = call),
    size_before = check_whole(size_before, "size_before", 1, call = call),
    size_after = check_whole(size_after, "size_after", 1, call = call),
    change_time = if (is.numeric(change_time) && identical(as.vector(change_time), Inf)) {
      Inf
    } else {
      check_whole(change_time, "change_time", 0, call = call)
    }
  )
  if (is.infinite(settings$change_time)) {
    settings$size_after <- settings$size_before
    settings$change_time <- 0L
  }
  settings$history <- change_history(settings$size_before, settings$size_after,
    settings$change_time)
  settings
}

# One change of size as epochs: two, or one where the change is at time 0
# and `size_after` holds throughout. The theory takes the same steps on
# them as it would on the change itself, so that both give the same
# numbers, to the last bit.
change_history <- function(size_before, size_after, change_time) {
  one <- change_time == 0
  sizes <- if (one) size_after else c(size_before, size_after)
  structure(list(sizes = as.double(sizes), starts = if (one) 0 else c(0, as.double(change_time)),
    growth = numeric(length(sizes))), class = "tindrel_history")
}

# A population history given in the place of a size (by position, as the
# second argument, say) is refused with the argument it belongs to.
refuse_history_as_size <- function(sizes, call) {
  for (arg in names(sizes)) {
    if (!inherits(sizes[[arg]], "tindrel_history")) next
    abort(sprintf(paste(
      "`%s` must be a whole number, not a population history: give the history as",
      "`history = ` (leaving out `size_before`, `size_after` and `change_time`)."
    ), arg), "argument", call = call)
  }
}

# The size arguments a caller gave, of the three; for check_scenario().
given_sizes <- function(size_before, size_after, change_time) {
  c("size_before", "size_after", "change_time")[c(size_before, size_after, change_time)]
}

# The scenario with its recombining sequence, from the arguments
# `recombination_rate` (a number, or a rate_map()), `sequence_length` (a
# whole number of at least 1) and `approximation` of an exported function:
# unchanged where neither of the first two is given. A number needs the
# length; a map gives it (its last position), and a length given with it
# must agree. Under Wright-Fisher a rate is a probability (at most 1), and
# SMC' is refused. `approximation_given` says whether the caller chose one.
check_sequence <- function(scenario, recombination_rate, sequence_length, approximation,
                           approximation_given = TRUE, call = sys.call(-1)) {
  approximation <- check_choice(approximation, "approximation", c("exact", "smc_prime"),
    call = call)
  if (!is.null(scenario_demography(scenario)) &&
    (!is.null(recombination_rate) || !is.null(sequence_length))) {
    if (approximation == "smc_prime") {
      abort(paste("`approximation = \"smc_prime\"` is for one population: a `demography` of",
        "several demes along a sequence is simulated exactly; use `approximation = \"exact\"`."),
        "argument", call = call)
    }
    if (scenario$model == "wright_fisher") {
      abort(paste("Wright-Fisher genealogies along a sequence are simulated for one population:",
        "with a `demography` of several demes use `model = \"coalescent\"`, or leave out",
        "`recombination_rate` and `sequence_length` for one locus."), "argument", call = call)
    }
  }
  if (is.null(recombination_rate) && is.null(sequence_length)) {
    if (approximation_given && approximation != "exact") {
      abort(paste("`approximation` is for a recombining sequence: give `recombination_rate` and",
        "`sequence_length` too."), "argument", call = call)
    }
    return(scenario)
  }
  if (!is.null(sequence_length)) {
    sequence_length <- as.double(check_whole(sequence_length, "sequence_length", 1, call = call))
  }
  if (inherits(recombination_rate, "tindrel_rate_map")) {
    map <- check_rate_map(recombination_rate, "recombination_rate", call = call)
    if (!is.null(sequence_length) && sequence_length != rate_map_length(map)) {
      abort(sprintf(paste("`sequence_length` (%s) must be the rate map's last position (%s), or",
        "be left out."), format_count(sequence_length), format_count(rate_map_length(map))),
        "argument", call = call)
    }
  } else {
    rate <- if (is.null(recombination_rate)) 0 else recombination_rate
    refuse_integer64(rate, "recombination_rate", call)
    if (!is.numeric(rate) || is.factor(rate) || length(rate) != 1L || !is.finite(rate) ||
      rate < 0) {
      abort(sprintf("`recombination_rate` must be one finite number of at least 0, or a rate_map(), not %s.",
        describe_value(rate)), "argument", call = call)
    }
    if (is.null(sequence_length)) {
      abort("`sequence_length` is missing: a `recombination_rate` number needs the number of sites.",
        "argument", call = call)
    }
    map <- structure(list(positions = c(0, sequence_length), rates = as.double(rate)),
      class = "tindrel_rate_map")
  }
  if (scenario$model == "wright_fisher") {
    if (approximation == "smc_prime") {
      abort(paste("`approximation = \"smc_prime\"` is for the coalescent: Wright-Fisher",
        "genealogies along a sequence are simulated exactly."), "argument", call = call)
    }
    if (any(map$rates > 1)) {
      abort(sprintf(paste("Under Wright-Fisher a recombination rate is the probability of a",
        "crossover at a breakpoint in one generation, at most 1, not %s."),
        describe_value(max(map$rates))), "argument", call = call)
    }
  }
  scenario$sequence <- list(length = rate_map_length(map), map = map,
    approximation = approximation)
  scenario
}

# The scenario that genealogies carry (their attribute "simulation"),
# checked afresh as it was when it was made, or NULL when they carry none
# that tindrel can read.
stored_scenario <- function(stored, call = sys.call(-1)) {
  if (!is.list(stored) || !all(c("model", "n") %in% names(stored))) return(NULL)
  scenario <- if (all(c("size_before", "size_after", "change_time") %in% names(stored))) {
    check_settings(stored$model, stored$n, stored$size_before, stored$size_after,
      stored$change_time, call = call)
  } else if (!is.null(stored$demography)) {
    check_scenario(stored$model, stored$n, history = stored$history, given = character(0),
      demography = stored$demography, call = call)
  } else if (!is.null(stored$history)) {
    check_scenario(stored$model, stored$n, history = stored$history, given = character(0),
      call = call)
  }
  if (is.null(scenario) || is.null(stored$sequence)) return(scenario)
  sequence <- stored$sequence
  if (!is.list(sequence)) return(NULL)
  check_sequence(scenario, sequence$map, sequence$length, sequence$approximation, call = call)
}

# ---------------------------------------------------------------------------
# What each consumer reads of a scenario.

# The epochs, for the theory and everything that follows sizes through
# time. (A scenario stored by an earlier version of tindrel may lack them:
# they are made from its one change.)
scenario_history <- function(scenario, call = sys.call(-1)) {
  if (!is.null(scenario$history)) return(scenario$history)
  if (!is.null(scenario$demography)) {
    abort(paste("This is for a population of one deme, and the scenario has a demography of",
      "several: it has no one history."), "argument", call = call)
  }
  change_history(scenario$size_before, scenario$size_after, scenario$change_time)
}

# The demography (a tindrel_demography), or NULL for a scenario of one
# population.
scenario_demography <- function(scenario) scenario$demography

# The number of sampled lineages in all.
scenario_sample_size <- function(scenario) sum(scenario$n)

# The deme of each tip, in tip order ("0" .. "n - 1"), or NULL without a
# demography.
scenario_tip_demes <- function(scenario) {
  if (is.null(scenario$demography)) return(NULL)
  rep(names(scenario$n), scenario$n)
}

# The one change of size as it was given, list(size_before, size_after,
# change_time), or NULL for a scenario given as a history.
scenario_change <- function(scenario) {
  if (is.null(scenario$size_before)) return(NULL)
  scenario[c("size_before", "size_after", "change_time")]
}

# The recombining sequence, list(length, map, approximation), or NULL for
# one locus.
scenario_sequence <- function(scenario) scenario$sequence

# ms's and scrm's rho of the scenario's sequence, 2 S r (L - 1) for a
# constant rate r (S the present size; in a demography the first deme's,
# ms's N0 of -I): twice the present size times the map's rates summed over
# the breakpoints between the first site and the last.
scenario_rho <- function(scenario) {
  sequence <- scenario_sequence(scenario)
  if (is.null(sequence)) return(NULL)
  demography <- scenario_demography(scenario)
  size <- if (is.null(demography)) {
    scenario_history(scenario)$sizes[1]
  } else {
    demography$histories[[1]]$sizes[1]
  }
  2 * size * breakpoint_mass(sequence$map)
}

# Whether some epoch grows or shrinks exponentially.
scenario_grows <- function(scenario) any(scenario_history(scenario)$growth != 0)

# The scenario as the native batches take it: the one change as three
# integers (so that it draws as the entry point does), or the history's
# sizes, starts and growth.
scenario_native <- function(scenario) {
  change <- scenario_change(scenario)
  if (!is.null(change)) return(unlist(change, use.names = FALSE))
  unclass(scenario$history)[c("sizes", "starts", "growth")]
}

# The scenario as epochs for the builders along a sequence, which take
# histories only, drawn as the entry point draws its one change: that
# change as the epochs of size_before from generation 0 and size_after
# from change_time. A change at time 0 (a constant size among them) is
# then a first epoch of no length, whose one waiting time is drawn and
# discarded, as the entry point's first is; so at rate 0 a sequence's one
# tree is the single-locus genealogy of the same seed.
scenario_native_epochs <- function(scenario) {
  change <- scenario_change(scenario)
  if (is.null(change)) {
    return(lapply(unclass(scenario$history)[c("sizes", "starts", "growth")], as.double))
  }
  list(sizes = as.double(c(change$size_before, change$size_after)),
    starts = c(0, as.double(change$change_time)), growth = c(0, 0))
}

# The arguments of simulate_genealogy() that simulate the scenario.
scenario_arguments <- function(scenario) {
  change <- scenario_change(scenario)
  arguments <- list(n = scenario$n, model = scenario$model)
  if (!is.null(scenario$demography)) return(c(arguments, list(demography = scenario$demography)))
  if (is.null(change)) c(arguments, list(history = scenario$history)) else c(arguments, change)
}

# The options of ms that simulate a coalescent scenario with mutations at
# `rate`: ms's N0 is half the present size S, its time unit 2 S
# generations, theta = 2 S rate, and a growth rate per generation g is its
# alpha = 2 S g. ms's -eN also sets the growth to 0, so an epoch that grows
# follows its -eN with an -eG at the same time. One change of size is told
# as one epoch where it changes nothing.
scenario_ms_options <- function(scenario, rate) {
  history <- scenario_history(scenario)
  change <- scenario_change(scenario)
  if (!is.null(change) && change$size_after == change$size_before) {
    history <- list(sizes = as.double(change$size_before), starts = 0, growth = 0)
  }
  size <- history$sizes[1]
  number <- function(x) format(x, digits = 15)
  options <- c("-t", number(2 * size * rate))
  if (history$growth[1] != 0) options <- c(options, "-G", number(2 * size * history$growth[1]))
  for (i in seq_along(history$sizes)[-1]) {
    time <- number(history$starts[i] / (2 * size))
    options <- c(options, "-eN", time, number(history$sizes[i] / size))
    if (history$growth[i] != 0) {
      options <- c(options, "-eG", time, number(2 * size * history$growth[i]))
    }
  }
  paste(options, collapse = " ")
}
