# The coalescent's exact theory of two linked sites: the two-locus chain
# of two sampled lineages, whose TMRCAs at the two sites are correlated
# through the time their ancestry stays linked; and what follows from it
# for a sample of two sequences along a recombining sequence.
#
# Two sampled gene copies each carry both sites, A and B. Going back in
# time, a lineage that carries both splits (a crossover between the sites,
# at rate R = r d per generation, d sites apart) into one that carries A
# and one that carries B; any pair of lineages meets at rate 1/S. Until a
# site finds its MRCA, two copies of each site's material are in the
# lineages, which are then in one of three states: {AB, AB}, {AB, A, B} or
# {A, A, B, B}. Once one site's material has met, only the other's two
# lineages matter, which meet at rate 1/S whatever happens to their links.
# The states, in this order:
#   1 {AB, AB}      -> both met (1/S), 2 (2R)
#   2 {AB, A, B}    -> 4 (AB with A, 1/S), 5 (AB with B, 1/S), 1 (A with B,
#                      1/S), 3 (R)
#   3 {A, A, B, B}  -> 4 (A with A, 1/S), 5 (B with B, 1/S), 2 (the four
#                      pairs of A with B, 4/S)
#   4 A has met, B's two lineages left -> 6 (1/S)
#   5 B has met, A's two lineages left -> 6 (1/S)
#   6 both sites have met (absorbing).
# T_A accrues at 1 in states 1, 2, 3 and 5, T_B in 1, 2, 3 and 4.
#
# The moments are carried as row vectors over the six states, as the death
# chain of theory_coalescent.R carries its own: p (the probabilities),
# u_A = E[T_A(t); X_t = x], u_B, w = E[T_A(t) T_B(t); X_t = x] and
# v = E[T_A(t)^2; X_t = x], which follow z' = z M with
#   p' = p Q, u_A' = u_A Q + p D_A, u_B' = u_B Q + p D_B,
#   w' = w Q + u_A D_B + u_B D_A, v' = v Q + 2 u_A D_A
# (Q the chain's rate matrix, D the diagonal matrices of the rewards). An
# epoch of one size is exp(M h), by Pade approximation with scaling and
# squaring; the unbounded last epoch adds what the chain still accrues from
# each state, through the fundamental matrix N = (-Q_T)^-1 of its
# transient states: N a, N b, 2 N D_A N a and N D_A N b + N D_B N a.

#' Correlation of the TMRCAs at two linked sites
#'
#' The exact correlation of the times to the most recent common ancestor
#' (TMRCA) of two sampled lineages at two sites `distance` sites apart on
#' a recombining sequence, under the coalescent with recombination (each
#' site, taken alone, has the single-locus genealogy of
#' [simulate_genealogy()]). Between the two sites a lineage that carries
#' both splits at rate `recombination_rate * distance` per generation, and
#' any two lineages meet at rate `1 / size`.
#'
#' The correlation comes from the two-locus, two-lineage ancestral process
#' (the chain of how the two sites' lineages are linked: two lineages
#' carrying both sites, three, or four carrying one each, then one site's
#' lineages alone once the other's have met), followed epoch by epoch with
#' matrix exponentials of its rate matrix augmented with the rewards
#' `T_A`, `T_B`, `T_A T_B` and `T_A^2`, which give `E[T_A T_B]`, `E[T]`
#' and `Var(T)` exactly (up to rounding, a relative `1e-12` or so). Under
#' a constant size `S` it is Griffiths' `(rho + 18) / (rho^2 + 13 rho +
#' 18)` with `rho = 2 S r d`; for a sample of two sequences it gives the
#' variance of the number of segregating sites along a sequence.
#'
#' @param distance The distance between the two sites, in sites: a numeric
#'   vector of finite numbers of at least 0 (`NA` gives `NA`). At 0 the
#'   correlation is 1.
#' @inheritParams expected_genealogy
#' @param recombination_rate The rate of crossovers between two adjacent
#'   sites, per generation and per gene copy: one finite number of at least
#'   0 (two sites `d` apart cross over at `recombination_rate * d`).
#' @param history A [population_history()] in place of `size_before`,
#'   `size_after` and `change_time`, whose epochs must each be of one size:
#'   growth is refused.
#' @return A numeric vector of the length of `distance` (with its names and
#'   dimensions), the correlations.
#' @seealso [linkage_disequilibrium()] for the linkage of a sample's sites,
#'   [expected_genealogy()] for the moments at one site.
#' @export
#' @examples
#' # Constant size: Griffiths' closed form, rho = 2 S r d.
#' d <- c(0, 10, 100, 1000)
#' tmrca_correlation(d, 1000, recombination_rate = 1e-4)
#' rho <- 2 * 1000 * 1e-4 * d
#' (rho + 18) / (rho^2 + 13 * rho + 18)
#'
#' # A population that grew from 100 to 1000 gene copies at generation
#' # 500: the pairs meet in the small ancestral population, where the
#' # lineages stay linked more often.
#' tmrca_correlation(d, 1000, 100, change_time = 500, recombination_rate = 1e-4)
tmrca_correlation <- function(distance, size_before, size_after = size_before, change_time = 0,
                              recombination_rate, history = NULL) {
  call <- sys.call()
  settings <- check_scenario("coalescent", 2L, size_before, size_after, change_time, history,
    given_sizes(!missing(size_before), !missing(size_after), !missing(change_time)), call = call)
  if (scenario_grows(settings)) {
    abort(paste("`history` must have epochs of one size each for the two-locus theory:",
      "an epoch that grows is not supported."), "argument", call = call)
  }
  if (missing(recombination_rate)) {
    abort("`recombination_rate` is missing: give the crossover rate between adjacent sites.",
      "argument", call = call)
  }
  rate <- check_recombination_number(recombination_rate, call)
  distances <- check_distances(distance, call)
  value <- rep(NA_real_, length(distances))
  known <- which(!is.na(distances))
  history <- scenario_history(settings)
  for (d in unique(distances[known])) {
    moments <- two_locus_moments(history, rate * d)
    value[known][distances[known] == d] <- moments$correlation
  }
  keep_shape(value, distance)
}

# `rate` as one finite number of at least 0, or an error.
check_recombination_number <- function(rate, call, arg = "recombination_rate") {
  refuse_integer64(rate, arg, call)
  if (is.numeric(rate) && !is.factor(rate) && length(rate) == 1L && is.finite(rate) && rate >= 0) {
    return(as.double(rate))
  }
  abort(sprintf("`%s` must be one finite number of at least 0, not %s.", arg,
    describe_value(rate)), "argument", call = call)
}

# `distance` as doubles (NA kept), or an error.
check_distances <- function(distance, call) {
  refuse_integer64(distance, "distance", call)
  ok <- is.numeric(distance) && !is.factor(distance)
  if (ok) {
    values <- as.double(distance)
    bad <- which(!is.na(values) & !(is.finite(values) & values >= 0))
    if (length(bad) == 0L) return(values)
    abort(sprintf("`distance` must hold finite numbers of at least 0; element %d is %s.", bad[1],
      format(values[bad[1]], digits = 15)), "argument", call = call)
  }
  abort(sprintf("`distance` must be a numeric vector, not %s.", describe_value(distance)),
    "argument", call = call)
}

# The rate matrix of the two-locus chain (see above) at size `size` and
# crossover rate `crossover` between the two sites.
two_locus_rates <- function(size, crossover) {
  q <- matrix(0, 6, 6)
  meet <- 1 / size
  q[1, 6] <- meet
  q[1, 2] <- 2 * crossover
  q[2, c(4, 5, 1)] <- meet
  q[2, 3] <- crossover
  q[3, c(4, 5)] <- meet
  q[3, 2] <- 4 * meet
  q[4, 6] <- meet
  q[5, 6] <- meet
  diag(q) <- -rowSums(q)
  q
}

# The rewards: T_A accrues in states 1, 2, 3 and 5, T_B in 1, 2, 3 and 4.
two_locus_reward_a <- c(1, 1, 1, 0, 1, 0)
two_locus_reward_b <- c(1, 1, 1, 1, 0, 0)

# The moments of the TMRCAs T_A and T_B of two lineages at two sites
# crossing over at `crossover` per generation, in the epochs of `history`
# (each of one size): list(mean_a, mean_b, product, variance_a,
# variance_b, correlation).
two_locus_moments <- function(history, crossover) {
  a <- two_locus_reward_a
  b <- two_locus_reward_b
  z <- matrix(0, 5, 6, dimnames = list(c("p", "u_a", "u_b", "w", "v"), NULL))
  z["p", 1] <- 1
  last <- length(history$sizes)
  for (epoch in seq_len(last - 1L)) {
    h <- history$starts[epoch + 1] - history$starts[epoch]
    q <- two_locus_rates(history$sizes[epoch], crossover)
    step <- matrix_exponential(two_locus_generator(q, a, b) * h)
    z <- matrix(as.vector(t(z)) %*% step, 5, 6, byrow = TRUE, dimnames = dimnames(z))
  }
  # The unbounded last epoch: what each state still accrues.
  q <- two_locus_rates(history$sizes[last], crossover)
  transient <- 1:5
  fundamental <- solve(-q[transient, transient])
  future <- function(x) c(fundamental %*% x[transient], 0)
  m_a <- future(a)
  m_b <- future(b)
  m_aa <- future(2 * a * m_a)
  m_ab <- future(a * m_b + b * m_a)
  p <- z["p", ]
  mean_a <- sum(z["u_a", ]) + sum(p * m_a)
  mean_b <- sum(z["u_b", ]) + sum(p * m_b)
  product <- sum(z["w", ]) + sum(z["u_a", ] * m_b) + sum(z["u_b", ] * m_a) + sum(p * m_ab)
  second_a <- sum(z["v", ]) + 2 * sum(z["u_a", ] * m_a) + sum(p * m_aa)
  variance_a <- second_a - mean_a^2
  # Both sites have one law: T_B's second moment is T_A's.
  variance_b <- variance_a
  list(mean_a = mean_a, mean_b = mean_b, product = product, variance_a = variance_a,
    variance_b = variance_b,
    correlation = (product - mean_a * mean_b) / sqrt(variance_a * variance_b))
}

# The generator M of the chain with its rewards, over the blocks p, u_a,
# u_b, w and v (see above), for row vectors: z' = z M.
two_locus_generator <- function(q, a, b) {
  k <- nrow(q)
  block <- function(i) (i - 1L) * k + seq_len(k)
  m <- matrix(0, 5 * k, 5 * k)
  for (i in 1:5) m[block(i), block(i)] <- q
  m[block(1), block(2)] <- diag(a)
  m[block(1), block(3)] <- diag(b)
  m[block(2), block(4)] <- diag(b)
  m[block(3), block(4)] <- diag(a)
  m[block(2), block(5)] <- 2 * diag(a)
  m
}

# exp(x) of a square matrix by the (8, 8) Pade approximant, after scaling
# x by a power of 2 to a norm of at most 1/2 (where the approximant's
# relative error is below 1e-20), then squaring back.
matrix_exponential <- function(x) {
  norm <- max(rowSums(abs(x)))
  squarings <- if (norm > 0.5) ceiling(log2(norm / 0.5)) else 0
  x <- x / 2^squarings
  q <- 8L
  identity <- diag(nrow(x))
  power <- identity
  numerator <- identity
  denominator <- identity
  coefficient <- 1
  for (k in seq_len(q)) {
    coefficient <- coefficient * (q - k + 1) / ((2 * q - k + 1) * k)
    power <- x %*% power
    numerator <- numerator + coefficient * power
    denominator <- denominator + (-1)^k * coefficient * power
  }
  result <- solve(denominator, numerator)
  for (i in seq_len(squarings)) result <- result %*% result
  result
}

# The variance of the number of segregating sites S of a sample of two
# sequences along a recombining sequence, under a constant size: theta
# the sequence's scaled mutation rate (2 S mu L, E[S] = theta) and rho its
# scaled recombination rate (2 S r L). Integrating the covariance of the
# TMRCAs of two sites over all pairs of positions (Griffiths' correlation,
# rho x the scaled distance between them):
#   Var(S) = theta + theta^2 (2 / rho^2) int_0^rho (rho - x) (x + 18) /
#            (x^2 + 13 x + 18) dx,
# in closed form through the partial fractions of the integrand, x^2 + 13 x
# + 18 = (x + a1) (x + a2): int_0^rho (rho - x) / (x + a) dx =
# a ((1 + u) log(1 + u) - u), u = rho / a, whose series is taken where u
# is small (there the difference would lose its digits). Vectorised over
# theta and rho; rho = 0 gives theta + theta^2, a sequence without
# recombination, and Var(S) falls to theta as rho grows.
variance_segregating_two <- function(theta, rho) {
  root <- sqrt(97)
  a1 <- (13 - root) / 2
  a2 <- (13 + root) / 2
  weight1 <- (18 - a1) / (a2 - a1)
  weight2 <- (a2 - 18) / (a2 - a1)
  part <- function(a) {
    u <- rho / a
    series <- u^2 / 2 - u^3 / 6 + u^4 / 12 - u^5 / 20 + u^6 / 30 - u^7 / 42
    exact <- (1 + u) * log1p(u) - u
    a * ifelse(u < 1e-3, series, exact)
  }
  integral <- weight1 * part(a1) + weight2 * part(a2)
  ratio <- ifelse(rho == 0, 1, 2 * integral / rho^2)
  theta + theta^2 * ratio
}

# ---------------------------------------------------------------------------
# Along a sequence: the expected number of local trees (for
# expected_genealogy()).

# The recombination mass of the breakpoints 1..L-1 of a sequence of
# `sequence_length` L sites at `recombination_rate` (one number, or a rate
# map as rate_map() makes it), taken through the checks that
# simulate_genealogy() makes (check_sequence()), with its messages, and
# summed as the builders take it (breakpoint_mass()): r (L - 1) for a
# number. NULL where neither is given. A length alone, which simulates one
# tree along the sequence, is refused here: the number of local trees
# needs the rate.
recombination_mass <- function(recombination_rate, sequence_length, model, call) {
  if (is.null(recombination_rate) && is.null(sequence_length)) return(NULL)
  if (is.null(recombination_rate)) {
    abort("`sequence_length` needs a `recombination_rate`, the rate between adjacent sites.",
      "argument", call = call)
  }
  scenario <- check_sequence(list(model = model), recombination_rate, sequence_length, "exact",
    approximation_given = FALSE, call = call)
  breakpoint_mass(scenario_sequence(scenario)$map)
}

# The row of expected_genealogy() for the number of local trees along a
# sequence of recombination mass `mass`: 1 + mass E[total length] for the
# coalescent. A Wright-Fisher crossover splits a lineage only where its two
# parents differ, which a size S leaves with a chance 1 - 1/S per
# generation: for a constant size, 1 + mass (1 - 1/S) E[total length]; NA
# where the size changes, which would weigh each generation's length by its
# own size.
local_tree_expectation <- function(settings, table, mass) {
  length <- table$mean[table$statistic == "total_length"]
  mean <- if (settings$model == "coalescent") {
    1 + mass * length
  } else {
    history <- scenario_history(settings)
    constant <- all(history$sizes == history$sizes[1]) && all(history$growth == 0)
    if (constant) 1 + mass * (1 - 1 / history$sizes[1]) * length else NA_real_
  }
  data.frame(statistic = "local_trees", mean = mean, variance = NA_real_, sd = NA_real_)
}
