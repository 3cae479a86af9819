# Argument checks: every argument is checked before anything is drawn, and
# nothing reaches .C unchecked (.C does not coerce). A check returns the
# value in the form the code after it uses, where there is one, or stops
# with an error that says why (its kinds are in conditions.R). The checks
# of a scenario are in scenario.R and history.R, those of trees in
# trees.R; the memory they weigh results against is read in memory.R.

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
# Simulations: number vectors, and results against the memory there is.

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
    if (format == "stats" && columns > length(stats_base_columns)) "Use a smaller `n`, or `sfs = FALSE`." else "Use a smaller `n`."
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
# Validations and their plots.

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

