# References for the tests of the exact theory: the Wright-Fisher
# transitions built from integers and the chain summed with them
# generation by generation, and a population history's clock with
# integrals along it.

# The Wright-Fisher transitions from j to i lineages in a population of
# size N, from integer Stirling numbers of the second kind and falling
# factorials: S2(j, i) N! / ((N - i)! N^j), for small n and N.
transitions <- function(n, size) {
  stirling <- matrix(0, n, n)
  stirling[1, 1] <- 1
  for (j in 2:n) for (i in 1:j) stirling[j, i] <- i * stirling[j - 1, i] + (if (i > 1) stirling[j - 1, i - 1] else 0)
  falling <- vapply(1:n, function(i) prod(size - seq_len(i) + 1), numeric(1))
  outer(1:n, 1:n, function(j, i) stirling[cbind(j, i)] * falling[i] / size^j)
}

# The parents of Wright-Fisher generation g, as the simulator's rule reads.
parents <- function(history, g) {
  i <- max(which(history$starts <= g), 1)
  min(2147483647, max(1, trunc(history$sizes[i] * exp(-history$growth[i] * (g - history$starts[i])))))
}

# Means and variances of the Wright-Fisher TMRCA and total length, and the
# distribution function and its complement (`survival`, summed as such) at
# generations 0..upto, summing generation by generation until all but
# 1e-17 of the genealogies have merged.
wright_fisher_reference <- function(n, history, upto = 0) {
  p <- c(rep(0, n - 1), 1)
  gain <- seq_len(n) * (seq_len(n) > 1)
  u1 <- numeric(n)  # E[total length so far; lineages]
  tmrca <- square <- total <- total_square <- 0
  cdf <- numeric(upto + 1)
  survival <- c(1, numeric(upto))
  chains <- list()
  g <- 0
  while (sum(p[-1]) > 1e-17 || g < upto) {
    g <- g + 1
    alive <- sum(p[-1])
    tmrca <- tmrca + alive
    square <- square + (2 * g - 1) * alive
    total <- total + sum(gain * p)
    total_square <- total_square + sum(2 * u1 * gain + p * gain^2)
    key <- format(parents(history, g))
    if (is.null(chains[[key]])) chains[[key]] <- transitions(n, parents(history, g))
    u1 <- drop((u1 + p * gain) %*% chains[[key]])
    p <- drop(p %*% chains[[key]])
    if (g <= upto) {
      cdf[g + 1] <- p[1]
      survival[g + 1] <- sum(p[-1])
    }
  }
  list(mean = c(tmrca, total), variance = c(square - tmrca^2, total_square - total^2), cdf = cdf,
    survival = survival)
}

# One change of size as a history: `size_after` throughout where the
# change is at 0, as the simulator takes it.
change_history <- function(size_before, size_after, change_time) {
  if (change_time == 0) return(population_history(size_after))
  population_history(c(size_before, size_after), c(0, change_time))
}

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

