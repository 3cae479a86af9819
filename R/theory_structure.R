# The exact theory of population structure: the moments and the TMRCA
# distribution of a sample from several demes, for a scenario with a
# demography (demography.R). theory.R sends such scenarios here
# (structure_moments(), structure_tmrca_distribution(),
# check_structure_theory()).
#
# * The coalescent: the continuous-time chain of the lineages' counts per
#   deme, its states the vectors (k_1, ..., k_d) with k_1 + ... + k_d >= 2,
#   and one absorbing state for a single lineage left (the MRCA). Within
#   deme i two lineages merge at rate k_i (k_i - 1) / (2 S_i), and one
#   lineage moves from i to j at rate k_i m_ij. Between the times where
#   any of this changes (the start of any deme's epoch, a migration change,
#   an event) the rates are constant, and the chain is carried across by
#   uniformisation, as theory_coalescent.R carries the death chain: the
#   row vectors p (the probabilities), u1 = E[A; X = x] and u2 = E[A^2;
#   X = x] of each reward A (1 for the TMRCA, k_1 + ... + k_d for the total
#   length) follow z' = z M, M = [[Q, D, 0], [0, Q, 2 D], [0, 0, Q]], and
#   exp(M h) is a Poisson mixture of powers of I + M / rate, every term
#   positive. A split moves every count of its derived deme to the
#   ancestral one; a mass migration splits a state's count of its source
#   binomially; both map z's rows and keep the rewards. The unbounded last
#   stretch is solved: the reward still to come from each state, m1 = N g
#   and m2 = 2 N D m1 (N = (-Q_T)^-1 over the transient states), solved by
#   the total count, from 2 lineages up, since a merge lowers it by one and
#   a migration keeps it (a dense system per total). Epochs must be of one
#   size: growth is refused.
# * Wright-Fisher: two lineages only, the chain by generation over the
#   states "met", "both in deme i" and "in demes i and j": each
#   generation each lineage moves to deme j with probability m_ij, then
#   both draw their parents among the copies of the deme they are in, and
#   in one deme share one with chance 1 / N (N that deme's size in that
#   generation, as generation_schedule.R cuts it). Runs of generations in
#   which nothing changes are taken by repeated squaring where they are
#   long; a last stretch of one size is solved, and one that grows is
#   followed until the lineages have met but for a chance below 1e-15.
#
# Also here: the expectation of F_ST in the island model
# (island_fst()), for the statistics of demes.

# The largest state space of the structured coalescent's chain.
structure_max_states <- 5000L

# ---------------------------------------------------------------------------
# What the theory reads of a scenario with a demography.

# The demography of a scenario, or NULL.
structure_demography <- function(settings) settings$demography

# The sample's counts by deme, in the order of the demography's demes.
structure_counts <- function(settings, demography) {
  n <- settings$n
  counts <- integer(length(demography$demes))
  names(counts) <- demography$demes
  if (is.null(names(n))) {
    counts[1] <- as.integer(n)
  } else {
    counts[names(n)] <- as.integer(n)
  }
  counts
}

# The migration matrix from time `t` back (the last that starts at or
# before it), with the rows and columns of the demes in `closed` (derived
# demes of splits at or before `t`) set to 0, and its diagonal 0.
structure_migration <- function(demography, t, closed) {
  k <- max(which(demography$migration$starts <= t))
  m <- unname(demography$migration$matrices[[k]])
  diag(m) <- 0
  m[closed, ] <- 0
  m[, closed] <- 0
  m
}

# The deme indices of an event's source and destination.
event_demes <- function(demography, e) {
  match(c(demography$events$source[e], demography$events$dest[e]), demography$demes)
}

# The times at which the coalescent's rates change or an event happens,
# from 0, and for the stretch from each of them the sizes of the demes,
# the migration matrix and the events at its start (indices into the
# events). Refuses growth.
structure_stretches <- function(demography, call = NULL) {
  histories <- demography$histories
  events <- demography$events
  for (name in demography$demes) {
    if (any(histories[[name]]$growth != 0)) {
      abort(sprintf(paste(
        "The exact coalescent theory of a demography takes epochs of one size, and deme `%s`",
        "grows; estimate its moments by simulation (e.g. genealogy_stats() of",
        "simulate_genealogy(..., nsim = 10000))."
      ), name), "argument", call = call)
    }
  }
  event_times <- if (is.null(events)) numeric(0) else as.double(events$time)
  times <- sort(unique(c(0, unlist(lapply(histories, `[[`, "starts")),
    demography$migration$starts, event_times)))
  closed <- integer(0)
  stretches <- vector("list", length(times))
  for (s in seq_along(times)) {
    t <- times[s]
    at <- which(event_times == t)
    for (e in at) {
      if (events$kind[e] == "split") closed <- union(closed, event_demes(demography, e)[1])
    }
    sizes <- vapply(histories, function(h) h$sizes[max(which(h$starts <= t))], numeric(1))
    stretches[[s]] <- list(start = t, end = if (s < length(times)) times[s + 1] else Inf,
      sizes = unname(sizes), migration = structure_migration(demography, t, closed), events = at)
  }
  stretches
}

# ---------------------------------------------------------------------------
# The coalescent: the chain of the counts per deme.

# The number of states with at least 2 of n lineages in d demes.
structure_state_count <- function(n, d) sum(choose(2:n + d - 1, d - 1))

# Every vector of d whole numbers that add up to m, as the rows of a
# matrix, memoised in `memo` (an environment).
compositions <- function(m, d, memo = new.env()) {
  key <- paste(m, d)
  if (!is.null(memo[[key]])) return(memo[[key]])
  value <- if (d == 1L) {
    matrix(m, 1, 1)
  } else {
    do.call(rbind, lapply(m:0, function(first) cbind(first, compositions(m - first, d - 1L, memo))))
  }
  memo[[key]] <- unname(value)
  value
}

# The chain of the counts of `n` lineages in d demes (refused beyond
# structure_max_states states): the states (row 1 the absorbing state,
# one lineage left, the others by their total from 2 up), their totals,
# and every transition as (from, to, multiplier, parameter): a merge in
# deme i has multiplier k_i (k_i - 1) / 2 and parameter i (whose value is
# 1 / S_i), a move from i to j multiplier k_i and parameter d + (i - 1) d
# + j (whose value is m_ij).
structure_chain <- function(n, d, call = NULL) {
  count <- structure_state_count(n, d)
  if (count > structure_max_states) {
    abort(sprintf(paste(
      "The exact coalescent theory of a structured sample takes at most %s states of the",
      "lineages' counts per deme; %d lineages in %d demes have %s. Take a smaller sample,",
      "or estimate the moments by simulation."
    ), format(structure_max_states, big.mark = ","), n, d, format(count, big.mark = ",")),
    "argument", call = call)
  }
  memo <- new.env()
  states <- do.call(rbind, lapply(2:n, function(m) compositions(m, d, memo)))
  states <- rbind(c(1, rep(0, d - 1L)), states)
  keys <- apply(states, 1, paste, collapse = ",")
  totals <- rowSums(states)
  find <- function(target) {
    index <- match(apply(target, 1, paste, collapse = ","), keys)
    index[rowSums(target) == 1] <- 1L
    index
  }
  transient <- which(totals >= 2)
  from <- to <- multiplier <- parameter <- list()
  for (i in seq_len(d)) {
    rows <- transient[states[transient, i] >= 2]
    target <- states[rows, , drop = FALSE]
    target[, i] <- target[, i] - 1
    from[[length(from) + 1L]] <- rows
    to[[length(to) + 1L]] <- find(target)
    multiplier[[length(multiplier) + 1L]] <- states[rows, i] * (states[rows, i] - 1) / 2
    parameter[[length(parameter) + 1L]] <- rep(i, length(rows))
    for (j in seq_len(d)[-i]) {
      rows <- transient[states[transient, i] >= 1]
      target <- states[rows, , drop = FALSE]
      target[, i] <- target[, i] - 1
      target[, j] <- target[, j] + 1
      from[[length(from) + 1L]] <- rows
      to[[length(to) + 1L]] <- find(target)
      multiplier[[length(multiplier) + 1L]] <- states[rows, i]
      parameter[[length(parameter) + 1L]] <- rep(d + (i - 1L) * d + j, length(rows))
    }
  }
  list(d = d, states = states, totals = totals, find = find,
    from = unlist(from), to = unlist(to), multiplier = unlist(multiplier),
    parameter = unlist(parameter))
}

# The chain's transitions in a stretch of sizes `sizes` and migration
# matrix `migration` (rates row by row): those of positive rate, their
# rates, and each state's rate of leaving.
structure_rates <- function(chain, sizes, migration) {
  values <- c(1 / sizes, as.vector(t(migration)))
  rate <- chain$multiplier * values[chain$parameter]
  keep <- rate > 0
  from <- chain$from[keep]
  to <- chain$to[keep]
  rate <- rate[keep]
  exit <- numeric(nrow(chain$states))
  if (length(rate) > 0L) {
    total <- rowsum(rate, from)
    exit[as.integer(rownames(total))] <- total[, 1]
  }
  list(from = from, to = to, rate = rate, exit = exit, targets = sort(unique(to)))
}

# The rewards per unit of time in each state: 1 for the TMRCA and the
# number of lineages for the total length, 0 in the absorbing state.
structure_rewards <- function(chain) {
  alive <- chain$totals >= 2
  cbind(tmrca = as.double(alive), total_length = chain$totals * alive)
}

# `z` (rows the states; columns p, then u1 and u2 of each reward) after
# time `h` at `rates`, by uniformisation in steps of uniformisation_step
# jumps on average (see theory_coalescent.R).
structure_advance <- function(z, rates, h, rewards = NULL) {
  rate <- max(rates$exit)
  nrewards <- reward_count(rewards)
  if (h <= 0) return(z)
  if (rate == 0) {
    # Nothing moves: the rewards accrue at their rates for time h.
    for (r in seq_len(nrewards)) {
      gain <- rewards[, r] * h
      z[, 2 * r + 1] <- z[, 2 * r + 1] + 2 * z[, 2 * r] * gain + z[, 1] * gain^2
      z[, 2 * r] <- z[, 2 * r] + z[, 1] * gain
    }
    return(z)
  }
  stay <- 1 - rates$exit / rate
  move <- rates$rate / rate
  gain <- if (nrewards > 0L) rewards / rate else NULL
  while (h > 0) {
    step <- min(h, uniformisation_step / rate)
    nterms <- stats::qpois(1e-20, rate * step, lower.tail = FALSE)
    weights <- stats::dpois(0:nterms, rate * step)
    x <- z
    total <- weights[1] * x
    for (m in seq_len(nterms)) {
      y <- x * stay
      if (length(move) > 0L) {
        y[rates$targets, ] <- y[rates$targets, , drop = FALSE] +
          rowsum(x[rates$from, , drop = FALSE] * move, rates$to, reorder = TRUE)
      }
      for (r in seq_len(nrewards)) {
        y[, 2 * r] <- y[, 2 * r] + x[, 1] * gain[, r]
        y[, 2 * r + 1] <- y[, 2 * r + 1] + 2 * x[, 2 * r] * gain[, r]
      }
      x <- y
      total <- total + weights[m + 1] * x
    }
    z <- total
    h <- if (step < h) h - step else 0
  }
  z
}

# `z` after the events `at` of `demography`, in their order: a mass
# migration sends each lineage of its source to its destination with its
# probability (a split, with probability 1), so a state with a lineages
# in the source goes to the one with a - x there and x more in the
# destination with the binomial probability of x.
structure_events <- function(z, chain, demography, at) {
  for (e in at) {
    ends <- event_demes(demography, e)
    proportion <- if (demography$events$kind[e] == "split") 1 else demography$events$proportion[e]
    a <- chain$states[, ends[1]]
    a[chain$totals < 2] <- 0
    rows <- rep(seq_along(a), a + 1)
    x <- sequence(a + 1) - 1
    weight <- stats::dbinom(x, a[rows], proportion)
    keep <- weight > 0
    rows <- rows[keep]
    x <- x[keep]
    weight <- weight[keep]
    target <- chain$states[rows, , drop = FALSE]
    target[, ends[1]] <- target[, ends[1]] - x
    target[, ends[2]] <- target[, ends[2]] + x
    to <- chain$find(target)
    moved <- rowsum(z[rows, , drop = FALSE] * weight, to, reorder = TRUE)
    z <- matrix(0, nrow(z), ncol(z))
    z[as.integer(rownames(moved)), ] <- moved
  }
  z
}

# The chain at the start of the last, unbounded stretch of `stretches`,
# with the events at its start applied: list(z, rates).
structure_to_last <- function(z, chain, demography, stretches, rewards) {
  for (s in stretches) {
    z <- structure_events(z, chain, demography, s$events)
    rates <- structure_rates(chain, s$sizes, s$migration)
    if (is.infinite(s$end)) break
    z <- structure_advance(z, rates, s$end - s$start, rewards)
  }
  list(z = z, rates = rates)
}

# The transient states from which the lineages meet with certainty at
# `rates`: those that cannot reach a state from which the absorbing state
# is out of reach.
structure_meeting_states <- function(chain, rates) {
  nstates <- nrow(chain$states)
  reach <- function(start) {
    # Every state with a path into `start`, by the transitions backwards.
    found <- start
    repeat {
      more <- unique(rates$from[found[rates$to]])
      grown <- found
      grown[more] <- TRUE
      if (sum(grown) == sum(found)) return(found)
      found <- grown
    }
  }
  meets <- reach(seq_len(nstates) == 1L)
  trapped <- reach(!meets)
  !trapped & chain$totals >= 2
}

# Refuses a chain that has a chance to be in a state from which its
# lineages may never meet: lineages in demes that no migration joins.
refuse_never_meeting <- function(p, good, chain, call = NULL) {
  stuck <- which(!good & chain$totals >= 2 & p > 0)
  if (length(stuck) == 0L) return(invisible())
  abort(paste(
    "Some lineages of this sample may never meet: in the last epoch of the demography some",
    "are in demes between which no migration leads to a common deme. Add migration, or a",
    "split that joins the demes."
  ), "argument", call = call)
}

# The rewards still to come from each state at the constant `rates` of
# the last stretch: list(mean, square) (states by rewards), from the
# linear systems of the transient states `good`, solved total by total.
structure_future <- function(chain, rates, rewards, good) {
  nstates <- nrow(chain$states)
  mean <- square <- matrix(0, nstates, ncol(rewards))
  inside <- rates$from %in% which(good)
  from <- rates$from[inside]
  to <- rates$to[inside]
  rate <- rates$rate[inside]
  for (m in sort(unique(chain$totals[good]))) {
    block <- which(good & chain$totals == m)
    local <- match(from, block)
    within <- !is.na(local) & chain$totals[to] == m
    below <- !is.na(local) & chain$totals[to] < m
    a <- diag(rates$exit[block], length(block))
    if (any(within)) {
      cells <- cbind(local[within], match(to[within], block))
      a[cells] <- a[cells] - rate[within]
    }
    # What each state of the block leaves to the totals below.
    carry <- function(values) {
      out <- matrix(0, length(block), ncol(values))
      if (any(below)) {
        part <- rowsum(values[to[below], , drop = FALSE] * rate[below], local[below])
        out[as.integer(rownames(part)), ] <- part
      }
      out
    }
    solved_mean <- solve(a, rewards[block, , drop = FALSE] + carry(mean))
    mean[block, ] <- solved_mean
    square[block, ] <- solve(a, 2 * rewards[block, , drop = FALSE] * solved_mean + carry(square))
  }
  list(mean = mean, square = square)
}

# The coalescent's means and variances of the TMRCA and the total length
# of the structured sample of `settings`: list(mean, variance).
structure_coalescent_moments <- function(settings, call = NULL) {
  demography <- structure_demography(settings)
  counts <- structure_counts(settings, demography)
  stretches <- structure_stretches(demography, call)
  chain <- structure_chain(sum(counts), length(counts), call)
  rewards <- structure_rewards(chain)
  z <- matrix(0, nrow(chain$states), 1 + 2 * ncol(rewards))
  z[chain$find(matrix(counts, 1)), 1] <- 1
  last <- structure_to_last(z, chain, demography, stretches, rewards)
  z <- last$z
  good <- structure_meeting_states(chain, last$rates)
  refuse_never_meeting(z[, 1], good, chain, call)
  after <- structure_future(chain, last$rates, rewards, good)
  p <- z[, 1]
  mean <- variance <- numeric(2)
  for (r in 1:2) {
    u1 <- z[, 2 * r]
    u2 <- z[, 2 * r + 1]
    mean[r] <- sum(u1) + sum(p * after$mean[, r])
    second <- sum(u2) + 2 * sum(u1 * after$mean[, r]) + sum(p * after$square[, r])
    variance[r] <- max(0, second - mean[r]^2)
  }
  list(mean = mean, variance = variance)
}

# The coalescent's TMRCA distribution at the times `q`: the distribution
# function the probability of the absorbing state, the survival function
# that of the others (summed as such), the density the rate into the
# absorbing state (pairs in one deme merging) times their probabilities.
# At a time where the rates change (and events happen) the density takes
# the stretch that starts there, after its events. The chain is carried
# from each time to the next in increasing order.
structure_coalescent_distribution <- function(q, settings, call = NULL) {
  demography <- structure_demography(settings)
  counts <- structure_counts(settings, demography)
  stretches <- structure_stretches(demography, call)
  chain <- structure_chain(sum(counts), length(counts), call)
  z <- matrix(0, nrow(chain$states), 1)
  z[chain$find(matrix(counts, 1)), 1] <- 1
  s <- 1L
  z <- structure_events(z, chain, demography, stretches[[1]]$events)
  rates <- structure_rates(chain, stretches[[1]]$sizes, stretches[[1]]$migration)
  last <- stretches[[length(stretches)]]
  good <- structure_meeting_states(chain, structure_rates(chain, last$sizes, last$migration))
  t <- 0
  cdf <- survival <- density <- numeric(length(q))
  for (i in order(q)) {
    target <- max(q[i], 0)
    while (target >= stretches[[s]]$end) {
      z <- structure_advance(z, rates, stretches[[s]]$end - t)
      t <- stretches[[s]]$end
      s <- s + 1L
      z <- structure_events(z, chain, demography, stretches[[s]]$events)
      rates <- structure_rates(chain, stretches[[s]]$sizes, stretches[[s]]$migration)
    }
    if (s == length(stretches)) refuse_never_meeting(z[, 1], good, chain, call)
    z <- structure_advance(z, rates, target - t)
    t <- target
    cdf[i] <- z[1, 1]
    survival[i] <- sum(z[-1, 1])
    into <- rates$to == 1L
    density[i] <- sum(z[rates$from[into], 1] * rates$rate[into])
  }
  c(complementary(cdf, survival), list(density = density))
}
