#' A recombination rate map
#'
#' The rate of recombination along a sequence, by intervals: `rates[i]` is
#' the rate of the breakpoints `j` with `positions[i] <= j <
#' positions[i + 1]` (breakpoint `j` lies between sites `j - 1` and `j`).
#' The positions run from 0 to the sequence length `L`, whole numbers,
#' increasing; the last is the length of the sequence that
#' [simulate_genealogy()] simulates with the map as its
#' `recombination_rate`.
#'
#' A rate is per generation and gene copy: under the coalescent the rate of
#' a crossover at one breakpoint, under Wright-Fisher its probability in one
#' generation (at most 1). ms's and scrm's `rho` of a constant rate `r` is
#' `2 S r (L - 1)`, `S` the present population size in gene copies.
#'
#' @param positions The ends of the intervals: whole numbers from 0 (the
#'   first) to the sequence length (the last), increasing.
#' @param rates The rate of each interval, finite numbers of at least 0,
#'   one fewer than `positions`.
#' @return An object of class `"tindrel_rate_map"`, a list of `positions`
#'   and `rates` (doubles), which `print()` shows as a table.
#' @seealso [simulate_genealogy()], whose `recombination_rate` takes it.
#' @export
#' @examples
#' # A hotspot of 100 sites, 50 times the background, in 10000 sites.
#' hotspot <- rate_map(c(0, 4950, 5050, 10000), c(1e-8, 5e-7, 1e-8))
#' hotspot
#' set.seed(1)
#' simulate_genealogy(5, 1e4, recombination_rate = hotspot)
rate_map <- function(positions, rates) {
  check_rate_map_parts(positions, rates, call = sys.call())
}

# The checked map of `positions` and `rates`, or an error naming them.
check_rate_map_parts <- function(positions, rates, call = sys.call(-1)) {
  positions <- check_number_vector(positions, "positions", call = call)
  if (length(positions) < 2L) {
    abort(sprintf("`positions` must hold at least two positions, 0 and the sequence length, not %s.",
      describe_value(positions)), "argument", call = call)
  }
  rates <- check_number_vector(rates, "rates", call = call)
  if (positions[1] != 0) {
    abort(sprintf("`positions` must begin at 0, not %s.", describe_value(positions[1])),
      "argument", call = call)
  }
  if (any(diff(positions) <= 0)) {
    bad <- which(diff(positions) <= 0)[1] + 1L
    abort(sprintf("`positions` must increase; element %d (%s) is not above the one before (%s).",
      bad, describe_value(positions[bad]), describe_value(positions[bad - 1L])), "argument",
      call = call)
  }
  if (any(positions != trunc(positions))) {
    bad <- which(positions != trunc(positions))[1]
    abort(sprintf("`positions` must be whole numbers (breakpoints lie between sites); element %d is %s.",
      bad, describe_value(positions[bad])), "argument", call = call)
  }
  if (positions[length(positions)] > .Machine$integer.max) {
    abort(sprintf("The sequence length (the last position) must be at most %s, not %s.",
      format_count(.Machine$integer.max), describe_value(positions[length(positions)])),
      "argument", call = call)
  }
  if (length(rates) != length(positions) - 1L) {
    abort(sprintf("`rates` must have one rate per interval, %d, not %d.", length(positions) - 1L,
      length(rates)), "argument", call = call)
  }
  if (any(rates < 0)) {
    bad <- which(rates < 0)[1]
    abort(sprintf("`rates` must be at least 0; element %d is %s.", bad, describe_value(rates[bad])),
      "argument", call = call)
  }
  structure(list(positions = positions, rates = rates), class = "tindrel_rate_map")
}

# A map given as an argument (or stored in a scenario), checked afresh.
check_rate_map <- function(map, arg, call = sys.call(-1)) {
  if (!inherits(map, "tindrel_rate_map") || !is.list(map)) {
    abort(sprintf("`%s` must be a number or a rate_map(), not %s.", arg, describe_value(map)),
      "argument", call = call)
  }
  check_rate_map_parts(map$positions, map$rates, call = call)
}

# The map's length: its last position.
rate_map_length <- function(map) map$positions[length(map$positions)]

# The sum of the rates of breakpoints 1 to L - 1 (between the first site
# and the last): r (L - 1) for a constant rate r. The one mass of a map:
# ms's rho (scenario_rho()) and the expected number of local trees
# (recombination_mass()) both take it.
breakpoint_mass <- function(map) {
  # Interval i holds breakpoints positions[i] to positions[i + 1] - 1;
  # breakpoint 0 is none.
  starts <- pmax(map$positions[-length(map$positions)], 1)
  sum(map$rates * pmax(map$positions[-1] - starts, 0))
}

#' @export
print.tindrel_rate_map <- function(x, ...) {
  count <- length(x$rates)
  cat(sprintf("Recombination rate map along %s sites, %d interval%s:\n",
    format_count(rate_map_length(x)), count, if (count == 1L) "" else "s"))
  print(data.frame(from = x$positions[-length(x$positions)], to = x$positions[-1],
    rate = x$rates), row.names = FALSE)
  invisible(x)
}
