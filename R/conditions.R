# tindrel's conditions. Its errors have the class "tindrel_error_<kind>",
# then "tindrel_error", "error" and "condition", <kind> being one of these:
error_kinds <- c(
  argument = "an argument that cannot be used",
  population = "a Wright-Fisher population too small for its sample",
  memory = "a genealogy or a result too large for the machine's memory",
  file = "a file that could not be read or written, or Newick text that could not be made",
  busy = "a simulation started while another is in progress",
  random_stream = "R's random number generator that could not be used",
  dependency = "a suggested package that is needed and not installed",
  internal = "an outcome that should not happen"
)

abort <- function(message, kind, call = NULL) {
  stopifnot(kind %in% names(error_kinds))
  stop(structure(
    class = c(paste0("tindrel_error_", kind), "tindrel_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# An interrupt of a simulation, signalled as R signals its own (a
# condition of class "interrupt", which try() and handlers of errors let
# through) with the class "tindrel_interrupted" before it; unhandled, it
# ends as R's own does: the interrupt option, then back to the top level.
signal_interrupted <- function() {
  signalCondition(structure(
    class = c("tindrel_interrupted", "interrupt", "condition"),
    list(message = "The simulation was interrupted.", call = NULL)
  ))
  handler <- getOption("interrupt")
  if (is.function(handler)) handler()
  cat("\n", file = stderr())
  invokeRestart("abort")
}
