# The bridge to the native library: batches of replicates, made in
# memory, and their outcome codes. The library registers nothing with R:
# its routines are called by their exported names.

# The contract between the library and this code, read from the library
# once, when the namespace loads (the library is loaded by then): the
# outcome codes with their names and messages (TINDREL_OUTCOMES in
# src/tindrel.h), the size of a node record, the most children a node
# holds, the bytes a lineage adds to a store, and the most mutations one
# genealogy carries (MOST_MEAN_MUTATIONS in src/mutation_draws.h: 2^31 - 1
# less 2^20, room for the Poisson draw around it within a 32-bit count).
# `outcome` maps the outcomes' names to their codes.
library_contract <- new.env(parent = emptyenv())
outcome <- new.env(parent = emptyenv())

read_library_contract <- function() {
  contract <- .Call("LibraryContract", PACKAGE = "tindrel")
  for (name in names(contract)) assign(name, contract[[name]], envir = library_contract)
  codes <- contract$outcomes
  for (k in seq_along(codes$code)) assign(codes$name[k], codes$code[k], envir = outcome)
  invisible(contract)
}

.onLoad <- function(libname, pkgname) read_library_contract()

# The most children one node holds (MAX_CHILDREN).
max_children <- function() library_contract$max_children

# The largest mean number of mutations the library puts on one genealogy.
most_mean_sites <- function() library_contract$most_mean_mutations

# The library's message for an outcome code, or NA for a code it does not
# list.
outcome_message <- function(code) {
  codes <- library_contract$outcomes
  codes$message[match(code, codes$code)]
}

# The refusal of a .Call routine's arguments (src/r_contract.h), which
# only tindrel's own code calls, with arguments it makes right: a fault of
# tindrel's, not the user's. It names the user's call into tindrel, none
# for a routine called directly.
native_refusal <- function(message) {
  call <- user_call()
  if (identical(call, sys.call())) call <- NULL
  abort(message, "internal", call = call)
}

# Evaluates a call of the library. Whatever stops it reaches R as itself,
# once the library has cleaned up: R's own interrupt (given tindrel's
# class first, see signal_interrupted()), a time limit's error or an
# allocation R refused. The one error translated is R's own when the call
# cannot load the generator's state (a damaged .Random.seed, say);
# RNGkind() loads that state as the call does, without drawing, and fails
# then too. It is asked only once the call has unwound, for while the call
# is in progress its generator's state is not yet stored back, and loading
# .Random.seed would undo the draws made. An error that names a call (the
# library's own refusals, an allocation R refused) names the user's, not
# the internals of tryCatch() that R sees around the native code.
with_library_conditions <- function(code) {
  tryCatch(code,
    error = function(e) {
      if (inherits(tryCatch(RNGkind(), error = identity), "error")) {
        abort(paste("R's random number generator could not be used:", conditionMessage(e)),
          "random_stream")
      }
      if (!is.null(conditionCall(e))) e$call <- user_call()
      stop(e)
    },
    interrupt = function(e) signal_interrupted()
  )
}

# The call of the outermost function of tindrel's on the stack (the one
# the user called), or NULL.
user_call <- function() {
  namespace <- topenv(environment(user_call))
  for (i in seq_len(sys.nframe())) {
    env <- environment(sys.function(i))
    if (is.environment(env) && identical(topenv(env), namespace)) return(sys.call(i))
  }
  NULL
}


# The replicates of a batch's result, or the error for the outcome that
# stopped it, naming its replicate of `nsim` (`done` came before).
batch_replicates <- function(result, settings, done, nsim) {
  if (result[[2]] != outcome$tree_written) {
    stop_for_outcome(result[[2]], settings, done + as.integer(result[[3]]), nsim, result[[4]])
  }
  result[[1]]
}

# `count` genealogies in one native call, as Newick lines written into
# memory (or, with `phylo`, as ape trees made from the store): the same
# lines, and the same random state after them, as `count` calls of the
# entry point. `done` replicates of `nsim` came before, for the messages.
simulate_batch <- function(settings, count, done = 0L, nsim = count, phylo = FALSE) {
  if (!is.null(scenario_demography(settings))) {
    return(simulate_structured_batch(settings, count, done, nsim, phylo))
  }
  result <- with_library_conditions(
    .Call("SimulateNewickBatch", model_registry[[settings$model]]$code, settings$n,
      scenario_native(settings), as.double(count), phylo, PACKAGE = "tindrel")
  )
  batch_replicates(result, settings, done, nsim)
}

# `count` genealogies in a demography, as simulate_batch() makes them: the
# deme of each tip (from 0) and the demography compiled into the vectors
# of SimulateStructuredBatch (compile_demography()).
simulate_structured_batch <- function(settings, count, done = 0L, nsim = count, phylo = FALSE) {
  demography <- scenario_demography(settings)
  tip_demes <- match(scenario_tip_demes(settings), demography$demes) - 1L
  result <- with_library_conditions(
    .Call("SimulateStructuredBatch", model_registry[[settings$model]]$code,
      scenario_sample_size(settings), tip_demes, compile_demography(demography),
      as.double(count), phylo, PACKAGE = "tindrel")
  )
  batch_replicates(result, settings, done, nsim)
}

# The store of n lineages: 2n - 1 node records, and for each lineage its
# pointer and its scratch.
store_bytes <- function(n) {
  (2 * n - 1) * library_contract$node_bytes + library_contract$lineage_bytes * n
}

# The error for a native outcome other than a written tree, in replicate
# `replicate` of `nsim`; `failure_time` is the generation in which a batch
# found a group too large.
stop_for_outcome <- function(code, settings, replicate = 1L, nsim = 1L, failure_time = NaN) {
  n <- sum(settings$n)
  if (code == outcome$interrupted) signal_interrupted() # a handler resumed R's own
  if (code == outcome$too_many_children) {
    where <- if (nsim > 1L) sprintf("In replicate %d of %d, m", replicate, nsim) else "M"
    generation <- failure_time
    when <- if (!is.null(scenario_demography(settings))) {
      sprintf("of a deme in generation %s", format(generation))
    } else if (!is.null(scenario_change(settings))) {
      sprintf("in one generation (%s)", format(generation))
    } else {
      history <- scenario_history(settings)
      sprintf("in generation %s, in epoch %d of the history (%s then)", format(generation),
        epoch_of_generation(history, generation), gene_copies(generation_size(history, generation)))
    }
    abort(sprintf(paste0(
      "%sore than %d lineages found the same parent %s, more than one node ",
      "holds. This happens by chance, and rarely where the population is large against the ",
      "sample (here: %s). %s"
    ), where, max_children(), when, describe_settings(settings, nsim), population_advice),
    "population")
  }
  if (code == outcome$too_many_sites) {
    where <- if (nsim > 1L) sprintf("replicate %d of %d", replicate, nsim) else "the replicate"
    abort(too_many_sites_message(sprintf("the genealogy of %s", where), failure_time),
      "argument", call = user_call())
  }
  if (code == outcome$busy) {
    abort(paste(
      "Another simulation of tindrel is in progress in this R session (it runs one at a time):",
      "this call was made from R code that R ran while that one was suspended."
    ), "busy")
  }
  message <- if (code == outcome$storage_exhausted) {
    sprintf("Not enough memory for a genealogy of %s lineages: it needs %s. Use a smaller `n`.",
      format(n, big.mark = ","), format_bytes(store_bytes(n)))
  } else if (code %in% c(outcome$file_not_opened, outcome$file_not_written)) {
    # Batches write their Newick lines into memory, or where the C library
    # has no in-memory stream into an anonymous temporary file.
    paste("Writing the Newick lines into memory failed: the machine is short of memory",
      "(or, without in-memory streams, of temporary disk space).")
  } else {
    unexpected_outcome_message(code)
  }
  kind <- if (code == outcome$storage_exhausted) {
    "memory"
  } else if (code %in% c(outcome$file_not_opened, outcome$file_not_written)) {
    "file"
  } else {
    "internal"
  }
  abort(message, kind)
}

# The error for a native outcome of a batch of mutations other than its
# samples: list(samples, outcome, tree, mean), of `count` trees.
stop_for_mutations_outcome <- function(result, count, call) {
  code <- result[[2]]
  tree <- as.integer(result[[3]])
  if (code == outcome$interrupted) signal_interrupted() # a handler resumed R's own
  if (code == outcome$busy) stop_for_outcome(code, list())
  if (code == outcome$too_many_sites) {
    abort(too_many_sites_message(tree_name(tree, count), result[[4]]), "argument", call = call)
  }
  if (code == outcome$malformed_tree) {
    abort(sprintf(paste("`genealogies` must be rooted trees with branch lengths; %s has been",
      "changed since tindrel made it into parts the library cannot read (it reads an integer",
      "edge matrix, double lengths and a whole number of internal nodes)."),
      tree_name(tree, count)), "argument", call = call)
  }
  abort(unexpected_outcome_message(code), "internal", call = call)
}

# The message for an outcome that should not reach the user: with the
# library's words for it, where the library lists it.
unexpected_outcome_message <- function(code) {
  known <- outcome_message(code)
  if (is.na(known)) {
    sprintf("The native library reported outcome %d, which this version of tindrel does not know.",
      code)
  } else {
    sprintf("The native library reported outcome %d (%s), which should not happen here.", code,
      known)
  }
}

population_advice <- "Use larger sizes, a smaller `n`, or `model = \"coalescent\"`."

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto")

# The message for `mean` expected mutations on `what`, more than the
# library holds.
too_many_sites_message <- function(what, mean) {
  sprintf(paste("`rate` x the total branch length of %s is %s mutations, more than the %s",
    "that one genealogy can carry (its number of sites is a 32-bit count). Use a smaller `rate`."),
  what, format(mean, digits = 4), format(most_mean_sites(), big.mark = ",", scientific = FALSE))
}

# Refuses, before anything is drawn, a `rate` whose expected number of
# mutations on one genealogy of the scenario `settings` is more than the
# library holds. The expected total length is bounded below by that of a
# population held at the smallest size the scenario reaches, 2 S a(n - 1)
# with a(k) = 1 + 1/2 + ... + 1/k, cheap to know for any scenario; the
# library refuses any one genealogy beyond it as it is drawn.
check_expected_sites <- function(settings, rate, call) {
  if (rate == 0) return(invisible())
  length <- constant_coalescent_totals(settings$n, smallest_size(settings))$mean[2]
  if (rate * length <= most_mean_sites()) return(invisible())
  abort(too_many_sites_message(sprintf(
    "a genealogy of this scenario (expected: at least %s generations)", format(length, digits = 4)),
    rate * length), "argument", call = call)
}

# The smallest population size a scenario reaches going back in time (0
# for an epoch that shrinks for ever).
smallest_size <- function(settings) {
  h <- scenario_history(settings)
  # Within an epoch the size is sizes * exp(-growth * t), smallest at one
  # of its ends; the last epoch lasts for ever.
  spans <- c(diff(h$starts), Inf)
  ends <- ifelse(h$growth > 0, h$sizes * exp(-h$growth * spans), h$sizes)
  min(h$sizes, ends)
}
