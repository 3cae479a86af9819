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

# bit64's integer64 keeps its integers in the bits of doubles, which R's
# arithmetic reads as tiny or huge doubles: refused, not misread.
refuse_integer64 <- function(x, arg, call) {
  if (!inherits(x, "integer64")) return(invisible())
  abort(sprintf("`%s` is an integer64 value, which tindrel cannot read; convert it with as.numeric().",
    arg), "tindrel_error_argument", call = call)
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
# `change_time = Inf` (no change, ever) means `size_before` throughout,
# which the native call is told as that size from generation 0 on.
check_settings <- function(model, n, size_before, size_after, change_time, call = sys.call(-1)) {
  settings <- list(
    model = check_choice(model, "model", models, call = call),
    n = check_whole(n, "n", 2, call = call),
    size_before = check_whole(size_before, "size_before", 1, call = call),
    size_after = check_whole(size_after, "size_after", 1, call = call),
    change_time = if (identical(as.vector(change_time), Inf)) {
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
