# Argument checks: every argument is checked before anything is drawn, and
# nothing reaches .C unchecked (.C does not coerce). A check returns the
# value in the form the code after it uses, where there is one, or stops
# with an error that says why (its kinds are in conditions.R).

# ---------------------------------------------------------------------------
# Values as error messages name them.

# A short description of a value for an error message: "1.5", "NA",
# "a character vector of length 2", ...
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.atomic(x)) return(with_article(class(x)[1]))
  type <- if (is.factor(x)) "factor" else if (is.double(x)) "numeric" else typeof(x)
  if (length(x) == 0L) return(sprintf("an empty %s vector", type))
  if (length(x) > 1L) return(sprintf("%s vector of length %d", with_article(type), length(x)))
  if (is.factor(x)) return("a factor")
  if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("the string \"%s\"", x))
  if (is.numeric(x)) return(format(x, digits = 15))
  as.character(x)
}

# "a list", "an environment", "an integer".
with_article <- function(word) paste(if (grepl("^[aeiou]", word)) "an" else "a", word)

# "a list", "a character matrix of 3 columns", "a numeric matrix of 1 column".
describe_shape <- function(x) {
  if (!is.matrix(x)) return(describe_value(x))
  type <- if (is.double(x)) "numeric" else typeof(x)
  sprintf("%s matrix of %d column%s", with_article(type), ncol(x), if (ncol(x) == 1L) "" else "s")
}

# ---------------------------------------------------------------------------
# Numbers, flags and choices.

# bit64's integer64 keeps its integers in the bits of doubles, which R's
# arithmetic reads as tiny or huge doubles: refused, not misread.
refuse_integer64 <- function(x, arg, call) {
  if (!inherits(x, "integer64")) return(invisible())
  abort(sprintf("`%s` is an integer64 value, which tindrel cannot read; convert it with as.numeric().",
    arg), "argument", call = call)
}

# `x` as an integer, or an error naming `arg`, the rule and the value.
check_whole <- function(x, arg, min, max = .Machine$integer.max, call = sys.call(-1)) {
  refuse_integer64(x, arg, call)
  ok <- is.numeric(x) && !is.factor(x) && length(x) == 1L && is.finite(x) && x == trunc(x)
  if (ok && x >= min && x <= max) return(as.integer(x))
  rule <- if (ok && x > max) {
    sprintf("of at most %s", format(max, scientific = FALSE))
  } else {
    sprintf("of at least %d", min)
  }
  abort(sprintf("`%s` must be a whole number %s, not %s.", arg, rule, describe_value(x)),
    "argument",
    call = call
  )
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(x)
  abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe_value(x)),
    "argument",
    call = call
  )
}

# One of `choices`, as match.arg() takes it: the whole vector of choices
# (the default) means the first, and a unique abbreviation means its choice.
check_choice <- function(x, arg, choices, call = sys.call(-1)) {
  if (identical(x, choices)) return(choices[1])
  if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)) {
    found <- pmatch(x, choices)
    if (!is.na(found)) return(choices[found])
  }
  abort(sprintf("`%s` must be %s, not %s.", arg,
    paste0("\"", choices, "\"", collapse = " or "), describe_value(x)),
    "argument",
    call = call
  )
}

# ---------------------------------------------------------------------------
# Simulations.

# The checked scenario of a simulation, as the native call takes it.
# `change_time = Inf` (no change, ever) means `size_before` throughout,
# which the native call is told as that size from generation 0 on.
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
  settings
}

# The checked scenario: one change of size (the settings of
# check_settings(), whose `history` is NULL) or a population history (the
# model, n and the history, without the one-change fields). `given` names
# the size arguments the caller gave, which a history leaves no room for.
check_scenario <- function(model, n, size_before, size_after, change_time, history, given,
                           call = sys.call(-1)) {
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

# A population history as population_history() made it, checked again by
# its rules (see checked_history()), since its elements may have been
# changed since: the history with its vectors as doubles, or an error that
# names the element at fault (`history$sizes`, ...).
check_history <- function(history, arg = "history", call = sys.call(-1)) {
  if (!inherits(history, "tindrel_history")) {
    abort(sprintf("`%s` must be a population history made by population_history(), not %s.", arg,
      describe_value(history)), "argument", call = call)
  }
  fields <- c("sizes", "starts", "growth")
  missing <- if (is.list(history)) setdiff(fields, names(history)) else fields
  if (length(missing) > 0L) {
    abort(sprintf("`%s` must be a population history made by population_history(); it has no `%s`.",
      arg, missing[1]), "argument", call = call)
  }
  checked_history(history$sizes, history$starts, history$growth,
    fields = paste0(arg, "$", fields), call = call)
}

# The size arguments a caller gave, of the three; for check_scenario().
given_sizes <- function(size_before, size_after, change_time) {
  c("size_before", "size_after", "change_time")[c(size_before, size_after, change_time)]
}

# A numeric vector of finite numbers, as doubles, or an error naming `arg`
# (and the first element that is not finite, in a longer vector).
check_number_vector <- function(x, arg, call = sys.call(-1)) {
  refuse_integer64(x, arg, call)
  numbers <- is.numeric(x) && !is.factor(x) && length(x) >= 1L
  if (numbers && all(is.finite(x))) return(as.double(x))
  if (numbers && length(x) > 1L) {
    bad <- which(!is.finite(x))[1]
    abort(sprintf("`%s` must be finite numbers; element %d is %s.", arg, bad,
      describe_value(x[[bad]])), "argument", call = call)
  }
  abort(sprintf("`%s` must be finite numbers, not %s.", arg, describe_value(x)), "argument",
    call = call)
}

# Refuses, before anything is drawn, a call whose genealogy or result
# cannot fit in the memory this session can have (see memory_limits()):
# the store of the genealogy being built (store_bytes(), outside R's
# heap), the scratch of a batch and the result. A Newick line takes about
# 30 bytes a leaf, and R's strings some 60 more; a tree 56 bytes a leaf
# (its edges and lengths) and its tip labels once; the scratch of a batch
# 80 bytes a leaf; a table of statistics 8 bytes a cell and some 300
# bytes a column (the vector and its name). A store alone too large is
# refused in the words of the native call's own refusal, which it spares.
check_result_fits <- function(n, nsim, format, columns = 0L, call = sys.call(-1)) {
  per_replicate <- switch(format,
    stats = 8 * columns,
    newick = 30 * n + 64,
    phylo = 56 * n + 1064
  )
  per_call <- 80 * n + switch(format, stats = 300 * columns, newick = 30 * n + 64, phylo = 0)
  result <- per_replicate * nsim + per_call
  store <- store_bytes(n)
  # Any session holds that much: the limits are not read for every small call.
  if (store + result < 2^26) return(invisible())
  limits <- memory_limits()
  system_limits <- limits[c("physical", "control_group", "address_space")]
  system_limits <- system_limits[!is.na(system_limits)]
  if (length(system_limits) > 0L && store > min(system_limits)) {
    abort(sprintf("Not enough memory for a genealogy of %s lineages: it needs %s. Use a smaller `n`.",
      format_count(n), format_bytes(store)), "memory", call = call)
  }
  check_r_limits(n, format, call)
  heap <- limits["heap"]
  over <- c(system_limits[store + result > system_limits], heap[!is.na(heap) & result > heap])
  if (length(over) == 0L) return(invisible())
  limit <- names(over)[which.min(over)]
  beside <- if (limit != "heap" && store > 0.05 * (store + result)) {
    sprintf(" and %s for the genealogy being built", format_bytes(store))
  } else {
    ""
  }
  advice <- if (per_call > per_replicate * nsim) {
    if (format == "stats" && columns > 11L) "Use a smaller `n`, or `sfs = FALSE`." else "Use a smaller `n`."
  } else {
    "Use a smaller `nsim`, or simulate in batches."
  }
  abort(sprintf("`nsim` = %s replicate%s of %s lineages need%s about %s for %s result%s, more than %s. %s",
    format_count(nsim), if (nsim == 1) "" else "s", format_count(n), if (nsim == 1) "s" else "",
    format_bytes(result), if (nsim == 1) "its" else "their", beside,
    describe_limit(limit, over[[limit]], limits), advice), "memory", call = call)
}

# R holds no string of more than 2^31 - 1 bytes, and no matrix of more
# rows: a Newick line of more, or a tree of more edges, cannot be made.
# (A Newick line takes some 25 bytes a leaf besides its label.)
check_r_limits <- function(n, format, call = sys.call(-1)) {
  if (format == "newick") {
    line <- n * (25 + nchar(format(n - 1, scientific = FALSE)))
    if (line > .Machine$integer.max) {
      abort(sprintf(paste(
        "A Newick line of a genealogy of %s lineages takes about %s, more than the %s that an",
        "R string holds. Use `format = \"phylo\"`, or a smaller `n`."
      ), format_count(n), format_bytes(line), format_bytes(.Machine$integer.max)),
      "memory", call = call)
    }
  }
  if (format == "phylo" && 2 * n - 2 > .Machine$integer.max) {
    abort(sprintf(paste(
      "An ape tree of %s lineages has %s edges, more than the %s rows that an R matrix holds.",
      "Use a smaller `n`."
    ), format_count(n), format_count(2 * n - 2), format_count(.Machine$integer.max)),
    "memory", call = call)
  }
  invisible()
}

format_count <- function(x) format(x, big.mark = ",", scientific = FALSE)

describe_limit <- function(limit, bytes, limits) {
  switch(limit,
    physical = sprintf("this machine's %s of memory", format_bytes(bytes)),
    control_group = sprintf("the %s of memory that this session's control group (its container or job) may use",
      format_bytes(bytes)),
    address_space = sprintf("the %s of address space left to this R session (of its limit of %s, `ulimit -v`)",
      format_bytes(bytes), format_bytes(limits[["address_space_limit"]])),
    heap = sprintf("the %s by which R's vector heap may still grow (of its limit of %s, mem.maxVSize())",
      format_bytes(bytes), format_bytes(limits[["heap_limit"]]))
  )
}

# What memory this session can have, in bytes, NA where unknown or
# unlimited: the machine's physical memory; the limit of its control group
# (a container's, a scheduler's job's); the address space left under its
# limit (`ulimit -v`); and the room left in R's vector heap under its
# limit (mem.maxVSize()). Read from Linux's /proc and /sys, and R itself.
memory_limits <- function() {
  address_limit <- proc_limit("Max address space")
  address <- address_limit - proc_status_bytes("VmSize")
  heap_limit <- mem.maxVSize() * 2^20
  heap <- if (is.finite(heap_limit)) heap_limit - gc()["Vcells", "used"] * 8 else NA_real_
  c(physical = physical_memory(), control_group = control_group_limit(),
    address_space = address, heap = heap, address_space_limit = address_limit,
    heap_limit = if (is.finite(heap_limit)) heap_limit else NA_real_)
}

# The machine's physical memory in bytes, or NA where it cannot be read.
physical_memory <- function() {
  info <- read_lines_quietly("/proc/meminfo", 1L)
  kib <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+) kB$", "\\1", info)))
  if (length(kib) == 1L && !is.na(kib)) kib * 1024 else NA_real_
}

read_lines_quietly <- function(path, n = -1L) {
  tryCatch(readLines(path, n = n, warn = FALSE), error = function(e) character(0),
    warning = function(w) character(0))
}

# The soft limit of /proc/self/limits named `name`, in bytes, or NA.
proc_limit <- function(name) {
  line <- grep(paste0("^", name, " "), read_lines_quietly("/proc/self/limits"), value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  fields <- strsplit(trimws(substring(line, nchar(name) + 1L)), "[[:space:]]+")[[1]]
  suppressWarnings(as.numeric(fields[1])) # NA for "unlimited"
}

# A "<name>: <n> kB" line of /proc/self/status in bytes, or 0.
proc_status_bytes <- function(name) {
  line <- grep(paste0("^", name, ":"), read_lines_quietly("/proc/self/status"), value = TRUE)
  kib <- suppressWarnings(as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line)))
  if (length(kib) == 1L && !is.na(kib)) kib * 1024 else 0
}

# The memory limit of this process's control group (version 2, or version
# 1's memory controller), or NA where there is none or it cannot be read.
control_group_limit <- function() {
  for (path in c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    value <- suppressWarnings(as.numeric(read_lines_quietly(path, 1L)))
    # "max", or version 1's largest page-aligned 64-bit value, for none.
    if (length(value) == 1L && !is.na(value) && value < 2^60) return(value)
  }
  NA_real_
}

# A Wright-Fisher node holds at most 50 children, and a build stops when
# more than 50 lineages find one parent in a generation. That happens by
# chance; where it is certain (more than 50 lineages for each parent) or
# more likely than not in the first generation alone, among all the
# replicates asked for, the call is refused before anything is drawn.
# The chance that some parent of N draws more than 50 of n lineages is
# close to 1 - exp(-m), m being the expected number of such parents (the
# counts of the parents are nearly independent where such groups are rare).
check_first_generation <- function(settings, nsim, call = sys.call(-1)) {
  n <- settings$n
  label <- model_registry[[settings$model]]$label
  parents <- if (!is.null(settings$history)) {
    generation_size(settings$history, 1)
  } else if (1 < settings$change_time) {
    settings$size_before
  } else {
    settings$size_after
  }
  if (n <= 50) return(invisible())
  if (n > 50 * parents) {
    abort(sprintf(paste(
      "A %s population of %s is too small for a sample of %s lineages:",
      "with more than 50 lineages for each parent, more than 50 find the same parent in the",
      "first generation, and no node holds more than 50 children. %s"
    ), label, gene_copies(parents), format(n, big.mark = ","), population_advice),
    "population", call = call)
  }
  groups <- parents * stats::pbinom(50, n, 1 / parents, lower.tail = FALSE)
  chance <- -expm1(-groups)
  batch <- -expm1(nsim * log1p(-chance))
  if (batch < 0.5) return(invisible())
  abort(sprintf(paste(
    "A %s population of %s is too small for a sample of %s lineages:",
    "no node holds more than 50 children, and more than 50 lineages find the same parent in",
    "the first generation alone with a chance of about %s a replicate%s. %s"
  ), label, gene_copies(parents), format(n, big.mark = ","), format_chance(chance),
  if (nsim > 1L) sprintf(" (%s in %s replicates)", format_chance(batch), format(nsim, big.mark = ",")) else "",
  population_advice), "population", call = call)
}

format_chance <- function(p) if (p > 0.995) "100%" else sprintf("%.0f%%", 100 * p)

# ---------------------------------------------------------------------------
# The exact theory.

# `n` is refused where the exact theory would cost too much: above the
# model's `theory_max_n` (see model_registry), for the coalescent only with
# a change of size (without one it has closed forms) or with `distribution
# = TRUE` (its exact distribution function runs the chain either way).
check_theory_size <- function(n, model, change_time, distribution = FALSE, call = sys.call(-1)) {
  max_n <- model_registry[[model]]$theory_max_n
  label <- model_registry[[model]]$label
  chain <- model == "wright_fisher" || change_time > 0 || distribution
  if (n <= max_n || !chain) return(invisible(n))
  what <- if (model == "wright_fisher") {
    paste("the exact", label, "theory")
  } else if (distribution) {
    paste("the exact", label, "distribution of the TMRCA")
  } else {
    paste("the exact", label, "theory with a change of size")
  }
  power <- if (model == "wright_fisher") "cube" else "square"
  abort(sprintf("`n` must be at most %d for %s, not %d: its cost grows as the %s of `n`.",
    max_n, what, n, power), "argument", call = call)
}

# `x` as a double vector of times, or an error naming `arg`.
check_times <- function(x, arg, call = sys.call(-1)) {
  if (is.numeric(x) && !is.factor(x) && !inherits(x, "integer64")) return(as.double(x))
  detail <- if (inherits(x, "integer64")) {
    "an integer64 vector; convert it with as.numeric()"
  } else {
    describe_value(x)
  }
  abort(sprintf("`%s` must be a numeric vector of times, not %s.", arg, detail),
    "argument", call = call)
}

# ---------------------------------------------------------------------------
# Trees.

# `trees` (a phylo, a multiPhylo, a list of phylo or Newick lines) as a
# plain list of phylo trees, each with its tip labels; `arg` names the
# argument in errors.
#
# A multiPhylo is read through unclass(): ape's `[[` for it copies the
# whole list on every call (ape 5.7), which makes a loop over the trees
# quadratic in their number. Its tip labels, when it keeps them once in
# the attribute "TipLabel", are put back on every tree here.
as_tree_list <- function(trees, arg = "trees", call = sys.call(-1)) {
  force(call)
  if (is.character(trees)) trees <- read_newick_lines(trees, arg, call)
  if (inherits(trees, "phylo")) return(list(trees))
  labels <- attr(trees, "TipLabel")
  is_list <- is.list(trees) && !is.object(trees) || inherits(trees, "multiPhylo")
  if (!is_list || length(trees) == 0L) {
    what <- if (is_list) sprintf("an empty %s", if (is.object(trees)) "multiPhylo" else "list") else
      describe_value(trees)
    abort(sprintf("`%s` must be a phylo tree, a multiPhylo list or Newick text, not %s.", arg,
      what), "argument", call = call)
  }
  trees <- unclass(trees)
  attributes(trees) <- NULL
  phylo <- vapply(trees, inherits, logical(1), "phylo")
  if (!all(phylo)) {
    first <- which(!phylo)[1]
    abort(sprintf("`%s` must be a phylo tree, a multiPhylo list or Newick text; element %d is %s.",
      arg, first, describe_value(trees[[first]])), "argument", call = call)
  }
  if (!is.null(labels)) {
    lapply(trees, function(tree) {
      tree$tip.label <- labels
      tree
    })
  } else {
    trees
  }
}

read_newick_lines <- function(lines, arg, call) {
  if (length(lines) == 0L) {
    abort(sprintf("`%s` must hold at least one Newick line, not %s.", arg, describe_value(lines)),
      "argument", call = call)
  }
  if (anyNA(lines)) {
    abort(sprintf("`%s` must be Newick lines, but element %d is NA.", arg, which(is.na(lines))[1]),
      "argument", call = call)
  }
  lapply(lines, function(line) {
    tree <- tryCatch(ape::read.tree(text = line), error = function(e) NULL)
    if (!inherits(tree, "phylo")) {
      abort(sprintf("`%s` must be Newick lines of one tree each; could not read \"%s\".", arg,
        line), "argument", call = call)
    }
    tree
  })
}

# ---------------------------------------------------------------------------
# Validations and their plots.

# The scenario that given `genealogies` are tested against. When every
# argument of the scenario is `unset` (a logical vector named by them), it
# is the one simulate_genealogy() left on them, checked afresh, or an
# error when they carry none; otherwise it is the arguments, of which `n`
# and `size_before` must be given.
check_given_scenario <- function(genealogies, unset, model, n, size_before, size_after,
                                 change_time, call = sys.call(-1)) {
  if (!all(unset)) {
    if (unset[["n"]] || unset[["size_before"]]) {
      abort(paste("`n` and `size_before` must be given with `genealogies`, unless every",
        "argument of the scenario is left out for genealogies that carry their simulation's."),
        "argument", call = call)
    }
    return(check_settings(model, n, size_before, size_after, change_time, call = call))
  }
  s <- attr(genealogies, "simulation")
  if (!is.list(s) || !all(c("model", "n", "size_before", "size_after", "change_time") %in% names(s))) {
    abort(paste("`genealogies` carry no simulation settings of tindrel's: give the scenario",
      "they should follow (at least `n` and `size_before`)."), "argument",
      call = call)
  }
  check_settings(s$model, s$n, s$size_before, s$size_after, s$change_time, call = call)
}

# The statistics of given genealogies (from tree_table()) are refused
# unless there are at least 100 of them, as many as `nsim` when it was
# given (`nsim_given`), and each has `n` tips.
check_given_genealogies <- function(stats, n, nsim, nsim_given, call = sys.call(-1)) {
  if (nsim_given) {
    nsim <- check_whole(nsim, "nsim", 100, call = call)
    if (nsim != nrow(stats)) {
      abort(sprintf("`nsim` must be the number of `genealogies`, %d, not %d; it need not be given.",
        nrow(stats), nsim), "argument", call = call)
    }
  }
  if (nrow(stats) < 100L) {
    abort(sprintf("`genealogies` must hold at least 100 genealogies, not %d.", nrow(stats)),
      "argument", call = call)
  }
  if (any(stats$tips != n)) {
    i <- which(stats$tips != n)[1]
    abort(sprintf("`genealogies` must have `n` = %d tips each; genealogy %d has %d.",
      n, i, stats$tips[i]), "argument", call = call)
  }
  invisible()
}

# The panels that plot.tindrel_validation() is asked to draw, each once.
check_panels <- function(which) {
  if (!is.character(which) || length(which) == 0L || !all(which %in% c("tmrca", "total_length"))) {
    abort(sprintf("`which` must be \"tmrca\", \"total_length\" or both, not %s.",
      describe_value(which)), "argument")
  }
  unique(which)
}

# The plots draw densities, against which the exact curves are drawn: a
# histogram of counts would not match them.
refuse_counts <- function(freq = NULL, probability = NULL, ...) {
  if (!is.null(freq) || !is.null(probability)) {
    abort(paste("The plot shows densities, against which the exact curves are drawn:",
      "`freq` and `probability` cannot be set."), "argument")
  }
}

