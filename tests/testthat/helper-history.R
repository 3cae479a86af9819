# Population histories in tests: their clock, and integrals along it.

# The integrated rate int_0^t 1/size(s) ds of `history` at times `t`.
history_rate <- function(history, t) {
  clock <- history_clock(history)
  at_starts <- attr(clock, "at_starts")
  i <- findInterval(t, history$starts)
  d <- t - history$starts[i]
  s <- history$sizes[i]
  g <- history$growth[i]
  at_starts[i] + ifelse(g == 0, d / s, expm1(g * d) / (g * s))
}

# A history's clock: the time at which the integrated rate
# int_0^t 1/size(s) ds reaches u, for a vector u, with the clock's values
# at the epochs' starts as the attribute "breaks".
history_clock <- function(history) {
  last <- length(history$sizes)
  ends <- c(history$starts[-1], Inf)
  span <- ifelse(history$growth == 0, (ends - history$starts) / history$sizes,
    expm1(history$growth * (ends - history$starts)) / (history$growth * history$sizes))
  at_starts <- c(0, cumsum(span))
  time <- function(u) {
    vapply(u, function(x) {
      i <- min(findInterval(x, at_starts), last)
      d <- x - at_starts[i]
      s <- history$sizes[i]
      g <- history$growth[i]
      if (g == 0) history$starts[i] + s * d else history$starts[i] + log1p(g * s * d) / g
    }, numeric(1))
  }
  attr(time, "breaks") <- at_starts[is.finite(at_starts)]
  attr(time, "at_starts") <- at_starts
  time
}

# The integral of f over (from, Inf), in pieces at the clock's breaks.
integral <- function(f, from = 0, breaks = numeric(0), tolerance = 1e-11) {
  cuts <- unique(c(from, breaks[breaks > from], Inf))
  sum(vapply(seq_len(length(cuts) - 1L), function(k) {
    integrate(f, cuts[k], cuts[k + 1], rel.tol = tolerance)$value
  }, numeric(1)))
}

