# Argument checks: every argument is checked before anything is drawn, and
# nothing reaches .C unchecked (.C does not coerce).

abort <- function(message, class = NULL, call = NULL) {
  stop(structure(
    class = c(class, "tindrel_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# A short description of a value for an error message: "1.5", "NA",
# "a character vector of length 2", ...
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.atomic(x)) return(paste("a", class(x)[1]))
  type <- if (is.factor(x)) "factor" else if (is.double(x)) "numeric" else typeof(x)
  if (length(x) == 0L) return(sprintf("an empty %s vector", type))
  if (length(x) > 1L) return(sprintf("a %s vector of length %d", type, length(x)))
  if (is.factor(x)) return("a factor")
  if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("the string \"%s\"", x))
  if (is.numeric(x)) return(format(x, digits = 15))
  as.character(x)
}

# `x` as an integer, or an error naming `arg`, the rule and the value.
check_whole <- function(x, arg, min, max = .Machine$integer.max, call = sys.call(-1)) {
  ok <- is.numeric(x) && !is.factor(x) && length(x) == 1L && is.finite(x) && x == trunc(x)
  if (ok && x >= min && x <= max) return(as.integer(x))
  rule <- if (ok && x > max) {
    sprintf("of at most %s", format(max, scientific = FALSE))
  } else {
    sprintf("of at least %d", min)
  }
  abort(sprintf("`%s` must be a whole number %s, not %s.", arg, rule, describe_value(x)),
    "tindrel_error_argument",
    call = call
  )
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(x)
  abort(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe_value(x)),
    "tindrel_error_argument",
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
    "tindrel_error_argument",
    call = call
  )
}

models <- c("coalescent", "wright_fisher")

# The checked scenario of a simulation, as the native call takes it.
check_settings <- function(model, n, size_before, size_after, change_time, call = sys.call(-1)) {
  list(
    model = check_choice(model, "model", models, call = call),
    n = check_whole(n, "n", 2, call = call),
    size_before = check_whole(size_before, "size_before", 1, call = call),
    size_after = check_whole(size_after, "size_after", 1, call = call),
    change_time = check_whole(change_time, "change_time", 0, call = call)
  )
}
