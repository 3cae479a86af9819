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
  list(from = from, to = to, rate = rate, exit = exit)
}

# The rewards per unit of time in each state: 1 for the TMRCA and the
# number of lineages for the total length, 0 in the absorbing state.
structure_rewards <- function(chain) {
  alive <- chain$totals >= 2
  cbind(tmrca = as.double(alive), total_length = chain$totals * alive)
}

# `z` (rows the states; columns p, then u1 and u2 of each reward) after
# time `h` at `rates`, by uniformisation in steps of uniformisation_step
# jumps on average (see theory_coalescent.R). As there, each step works on
# a window of the states by their totals (`totals`, the number of
# lineages of each state): from the lowest total with any probability,
# less the totals a step can descend, up to the highest whose
# probability is above negligible_probability (the states above it are
# dropped), and the absorbing state; the step's rate is the window's
# largest, which falls as the lineages merge.
structure_advance <- function(z, rates, h, totals, rewards = NULL) {
  while (h > 0) {
    transient <- totals >= 2
    heavy <- transient & z[, 1] > negligible_probability
    if (!any(heavy)) {
      z[transient, ] <- 0
      break
    }
    top <- max(totals[heavy])
    z[totals > top, ] <- 0
    rate <- max(rates$exit[totals <= top])
    if (rate == 0) return(structure_stay(z, h, rewards))
    step <- min(h, uniformisation_step / rate)
    nterms <- stats::qpois(1e-20, rate * step, lower.tail = FALSE)
    bottom <- max(2, min(totals[transient & z[, 1] > 0]) - nterms)
    window <- which(totals == 1 | (totals >= bottom & totals <= top))
    z[window, ] <- structure_step(z[window, , drop = FALSE], rates, window, rate, step, nterms,
      rewards[window, , drop = FALSE])
    h <- if (step < h) h - step else 0
  }
  z
}

# `z` after time `h` in which nothing moves: the rewards accrue at their
# rates.
structure_stay <- function(z, h, rewards) {
  for (r in seq_len(reward_count(rewards))) {
    gain <- rewards[, r] * h
    z[, 2 * r + 1] <- z[, 2 * r + 1] + 2 * z[, 2 * r] * gain + z[, 1] * gain^2
    z[, 2 * r] <- z[, 2 * r] + z[, 1] * gain
  }
  z
}

# One step of structure_advance() on the states `window` (z's rows), at
# uniformisation rate `rate` with `nterms` terms of the Poisson mixture.
structure_step <- function(z, rates, window, rate, step, nterms, rewards) {
  place <- integer(length(rates$exit))
  place[window] <- seq_along(window)
  inside <- place[rates$from] > 0L & place[rates$to] > 0L
  from <- place[rates$from[inside]]
  to <- place[rates$to[inside]]
  move <- rates$rate[inside] / rate
  targets <- sort(unique(to))
  stay <- 1 - rates$exit[window] / rate
  nrewards <- reward_count(rewards)
  gain <- if (nrewards > 0L) rewards / rate else NULL
  weights <- stats::dpois(0:nterms, rate * step)
  x <- z
  total <- weights[1] * x
  for (m in seq_len(nterms)) {
    y <- x * stay
    if (length(move) > 0L) {
      y[targets, ] <- y[targets, , drop = FALSE] +
        rowsum(x[from, , drop = FALSE] * move, to, reorder = TRUE)
    }
    for (r in seq_len(nrewards)) {
      y[, 2 * r] <- y[, 2 * r] + x[, 1] * gain[, r]
      y[, 2 * r + 1] <- y[, 2 * r + 1] + 2 * x[, 2 * r] * gain[, r]
    }
    x <- y
    total <- total + weights[m + 1] * x
  }
  total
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
    z <- structure_advance(z, rates, s$end - s$start, chain$totals, rewards)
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
  demography <- scenario_demography(settings)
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
  demography <- scenario_demography(settings)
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
      z <- structure_advance(z, rates, stretches[[s]]$end - t, chain$totals)
      t <- stretches[[s]]$end
      s <- s + 1L
      z <- structure_events(z, chain, demography, stretches[[s]]$events)
      rates <- structure_rates(chain, stretches[[s]]$sizes, stretches[[s]]$migration)
    }
    if (s == length(stretches)) refuse_never_meeting(z[, 1], good, chain, call)
    z <- structure_advance(z, rates, target - t, chain$totals)
    t <- target
    cdf[i] <- z[1, 1]
    survival[i] <- sum(z[-1, 1])
    into <- rates$to == 1L
    density[i] <- sum(z[rates$from[into], 1] * rates$rate[into])
  }
  c(complementary(cdf, survival), list(density = density))
}

# ---------------------------------------------------------------------------
# Wright-Fisher: the chain of a pair of lineages by generation.
#
# States: 1, the lineages have met; 1 + i, both in deme i; 1 + d + p, one
# in each deme of the p-th pair (i, j), i < j, in the order of combn().

# The state of a lineage in deme a and one in deme b (vectorised).
pair_state <- function(a, b, d) {
  i <- pmin(a, b)
  j <- pmax(a, b)
  # The pairs before (i, j): (i - 1) (2 d - i) / 2 of them with a smaller first.
  ifelse(i == j, 1 + i, 1 + d + (i - 1) * (2 * d - i) / 2 + (j - i))
}

# The demes of the lineages in each state but the first: a matrix of two
# columns.
pair_demes <- function(d) {
  pairs <- if (d > 1L) t(utils::combn(d, 2)) else matrix(0L, 0, 2)
  rbind(cbind(seq_len(d), seq_len(d)), pairs)
}

# The migration probabilities of a generation, `migration` (off the
# diagonal) with each row's chance to stay on it.
migration_probabilities <- function(migration, call = NULL) {
  leave <- rowSums(migration)
  if (any(leave > 1 + 1e-12)) {
    abort(sprintf(paste(
      "Under Wright-Fisher a migration rate is the probability that a lineage moves in one",
      "generation, and a deme's rates add up to at most 1, not %s."
    ), format(max(leave), digits = 15)), "argument", call = call)
  }
  diag(migration) <- pmax(0, 1 - leave)
  migration
}

# The one-generation transition matrix P of the pair at the demes' sizes
# `sizes` and migration probabilities `moves` (from migration_probabilities()):
# each lineage moves, then a pair in deme x shares a parent with chance
# 1 / sizes[x]. Returned as its change P - I, whose diagonal, the chance
# to leave each state, is the sum of the row's other terms (all
# positive), so that it keeps its precision where it is tiny (large
# demes, rare migration), as 1 - P[s, s] would not; every power and
# system below works with such changes.
pair_transitions <- function(sizes, moves) {
  d <- length(sizes)
  demes <- pair_demes(d)
  nstates <- 1L + nrow(demes)
  P <- matrix(0, nstates, nstates)
  P[1, 1] <- 1
  x <- rep(seq_len(d), d)
  y <- rep(seq_len(d), each = d)
  to <- pair_state(x, y, d)
  same <- x == y
  for (s in seq_len(nrow(demes))) {
    joint <- as.vector(outer(moves[demes[s, 1], ], moves[demes[s, 2], ]))
    meet <- joint[same] / sizes
    weights <- c(joint[!same], joint[same] - meet, sum(meet))
    targets <- c(to[!same], to[same], 1)
    total <- rowsum(weights, targets)
    P[1 + s, as.integer(rownames(total))] <- total[, 1]
  }
  diag(P) <- 0
  diag(P) <- -rowSums(P)
  P
}

# The map of the events `at` on the pair's states: each lineage in an
# event's source moves to its destination with its probability (1 for a
# split), independently.
pair_event_map <- function(demography, at, d) {
  demes <- pair_demes(d)
  nstates <- 1L + nrow(demes)
  map <- diag(nstates)
  for (e in at) {
    ends <- event_demes(demography, e)
    proportion <- if (demography$events$kind[e] == "split") 1 else demography$events$proportion[e]
    step <- matrix(0, nstates, nstates)
    step[1, 1] <- 1
    for (s in seq_len(nrow(demes))) {
      go <- function(a) if (a == ends[1]) rbind(c(ends[2], proportion), c(a, 1 - proportion)) else rbind(c(a, 1))
      first <- go(demes[s, 1])
      second <- go(demes[s, 2])
      for (i in seq_len(nrow(first))) for (j in seq_len(nrow(second))) {
        target <- pair_state(first[i, 1], second[j, 1], d)
        step[1 + s, target] <- step[1 + s, target] + first[i, 2] * second[j, 2]
      }
    }
    map <- map %*% step
  }
  map
}

# The generations of the pair's chain as stretches in which the epochs of
# the demes, the migration matrix and the closed demes do not change,
# with the events applied before each: list(from, to, epochs, moves,
# open, events), `to` Inf for the last. Generation g takes a deme's size
# as the one-deme simulator does (the last epoch that starts at or before
# g); an event at time t applies before generation floor(t) + 1, and so
# does a change of migration (the matrix of generation g is the last that
# starts before g) and a split's closing of its derived deme (nothing
# moves to or from it from then on), as the simulator applies them.
pair_stretches <- function(demography, call = NULL) {
  histories <- demography$histories
  events <- demography$events
  event_times <- if (is.null(events)) numeric(0) else as.double(events$time)
  splits <- which(if (is.null(events)) logical(0) else events$kind == "split")
  first <- function(t) pmax(1, ceiling(t))
  migration_starts <- demography$migration$starts
  change <- sort(unique(c(1, first(unlist(lapply(histories, `[[`, "starts"))),
    floor(migration_starts) + 1, floor(event_times) + 1)))
  lapply(seq_along(change), function(k) {
    from <- change[k]
    closed <- unique(vapply(splits[floor(event_times[splits]) + 1 <= from],
      function(e) event_demes(demography, e)[1], numeric(1)))
    latest <- max(migration_starts[floor(migration_starts) + 1 <= from])
    list(from = from, to = if (k < length(change)) change[k + 1] - 1 else Inf,
      epochs = vapply(histories, epoch_of_generation, numeric(1), generation = from),
      moves = migration_probabilities(structure_migration(demography, latest, closed), call),
      open = setdiff(seq_along(histories), closed),
      events = which(floor(event_times) + 1 == from))
  })
}

# The runs of generations from..to (finite) of `stretch` in which every
# open deme keeps its size: list(sizes (a matrix, a row per run), length).
pair_runs <- function(demography, stretch, from, to) {
  histories <- demography$histories
  d <- length(histories)
  breaks <- from
  for (i in stretch$open) {
    h <- histories[[i]]
    e <- stretch$epochs[i]
    if (h$growth[e] == 0) next
    runs <- epoch_runs(h, e, from, to, 2L)
    breaks <- c(breaks, from + cumsum(runs$length)[-length(runs$length)])
  }
  breaks <- sort(unique(breaks))
  sizes <- vapply(seq_len(d), function(i) {
    generation_sizes(histories[[i]], stretch$epochs[i], breaks)
  }, numeric(length(breaks)))
  list(sizes = matrix(sizes, length(breaks)), length = diff(c(breaks, to + 1)))
}

# Whether the last stretch keeps its sizes for ever (its open demes'
# epochs do not grow).
pair_tail_constant <- function(demography, stretch) {
  all(vapply(stretch$open, function(i) {
    demography$histories[[i]]$growth[stretch$epochs[i]] == 0
  }, logical(1)))
}

# The moments' state (p, u1, u2: row vectors over the pair's states, u1
# and u2 the first two moments of the generations started apart) after
# `generations` generations of the change D = P - I (pair_transitions()):
# one at a time where they are few, by repeated squaring of the block
# [[P, X, Y], [0, P, 2 X], [0, 0, P]] (X = G P, Y = G^2 P for one
# generation, G the reward) otherwise, P carried as its change: (I + A)
# (I + B) = I + A + B + A B.
pair_advance <- function(state, D, generations) {
  gain <- c(0, rep(1, ncol(D) - 1L))
  then <- function(x, change) x + x %*% change
  if (generations <= 4 * 2 + 32) {
    for (g in seq_len(generations)) {
      state$u2 <- then(state$u2 + 2 * state$u1 * gain + state$p * gain^2, D)
      state$u1 <- then(state$u1 + state$p * gain, D)
      state$p <- then(state$p, D)
    }
    return(state)
  }
  P <- D + diag(ncol(D))
  block <- list(D = D, X = gain * P, Y = gain^2 * P)
  while (generations > 0) {
    half <- floor(generations / 2)
    if (generations > 2 * half) {
      state <- list(p = then(state$p, block$D),
        u1 = state$p %*% block$X + then(state$u1, block$D),
        u2 = state$p %*% block$Y + 2 * state$u1 %*% block$X + then(state$u2, block$D))
    }
    generations <- half
    if (generations == 0) break
    block <- list(D = 2 * block$D + block$D %*% block$D,
      X = 2 * block$X + block$D %*% block$X + block$X %*% block$D,
      Y = 2 * block$Y + block$D %*% block$Y + 2 * block$X %*% block$X + block$Y %*% block$D)
  }
  state
}

# The pair's states from which it meets with certainty under the change
# P - I: those from which no path leads to a state that cannot reach
# "met".
pair_meeting_states <- function(P) {
  reach <- function(start) {
    found <- start
    repeat {
      grown <- found | rowSums(P[, found, drop = FALSE] > 0) > 0
      if (sum(grown) == sum(found)) return(found)
      found <- grown
    }
  }
  meets <- reach(seq_len(nrow(P)) == 1L)
  !reach(!meets)
}

# The steps that runs of these lengths take (a generation, or a doubling).
pair_steps <- function(lengths) run_steps(lengths, 2L)

# Refuses a history of the pair that takes more steps than the exact
# Wright-Fisher theory allows.
refuse_pair_steps <- function(steps, call = NULL) {
  if (steps <= wright_fisher_max_steps) return(invisible())
  abort(sprintf(paste(
    "This demography needs more steps of the exact Wright-Fisher theory than the %s it takes",
    "(a generation at a time where a size changes within 40 generations, a doubling of the",
    "run where it does not): at least %s."
  ), format(wright_fisher_max_steps, big.mark = ",", scientific = FALSE),
  format(steps, big.mark = ",", scientific = FALSE)), "argument", call = call)
}

# The walk of the pair's chain through its runs of generations: each run
# as its events' map (applied before it), its transition matrix and its
# length; the last Inf where the sizes stay, or more runs made on demand
# from the last stretch where a size grows (a stretch of 64 generations,
# then twice as long each time). Returns list(run, constant): the function
# that gives run k, and whether the last run is of one size for ever.
pair_walk <- function(demography, call = NULL) {
  d <- length(demography$demes)
  stretches <- pair_stretches(demography, call)
  runs <- list()
  steps <- 0
  add <- function(stretch, from, to, events) {
    found <- pair_runs(demography, stretch, from, to)
    for (r in seq_along(found$length)) {
      runs[[length(runs) + 1L]] <<- list(
        events = if (r == 1L && length(events) > 0L) pair_event_map(demography, events, d),
        D = pair_transitions(found$sizes[r, ], stretch$moves), length = found$length[r])
    }
    steps <<- steps + sum(pair_steps(found$length))
    refuse_pair_steps(steps, call)
  }
  last <- stretches[[length(stretches)]]
  for (stretch in stretches[-length(stretches)]) add(stretch, stretch$from, stretch$to, stretch$events)
  constant <- pair_tail_constant(demography, last)
  if (constant) {
    sizes <- vapply(seq_len(d), function(i) {
      generation_sizes(demography$histories[[i]], last$epochs[i], last$from)
    }, numeric(1))
    runs[[length(runs) + 1L]] <- list(
      events = if (length(last$events) > 0L) pair_event_map(demography, last$events, d),
      D = pair_transitions(sizes, last$moves), length = Inf)
  }
  from <- last$from
  stretch_length <- 64
  run <- function(k) {
    while (k > length(runs)) {
      add(last, from, from + stretch_length - 1, if (from == last$from) last$events)
      from <<- from + stretch_length
      stretch_length <<- 2 * stretch_length
    }
    runs[[k]]
  }
  list(run = run, constant = constant)
}

# The counts of a Wright-Fisher structured sample, which must be a pair.
pair_counts <- function(settings, demography, call = NULL) {
  counts <- structure_counts(settings, demography)
  if (sum(counts) != 2L) {
    abort(sprintf(paste(
      "The exact Wright-Fisher theory of a demography is for a pair of lineages (n = 2 in",
      "all), not %d: estimate larger samples by simulation, or use the coalescent's theory."
    ), sum(counts)), "argument", call = call)
  }
  counts
}

# The start of the pair's chain: its distribution as a row vector.
pair_start <- function(counts) {
  d <- length(counts)
  where <- rep(seq_len(d), counts)
  p <- matrix(0, 1, 1L + d * (d + 1) / 2)
  p[pair_state(where[1], where[2], d)] <- 1
  p
}

# The Wright-Fisher means and variances of the TMRCA and the total length
# (twice the TMRCA) of the pair of `settings`: list(mean, variance).
structure_wright_fisher_moments <- function(settings, call = NULL) {
  demography <- scenario_demography(settings)
  counts <- pair_counts(settings, demography, call)
  p <- pair_start(counts)
  state <- list(p = p, u1 = 0 * p, u2 = 0 * p)
  walk <- pair_walk(demography, call)
  k <- 0L
  repeat {
    k <- k + 1L
    run <- walk$run(k)
    if (!is.null(run$events)) state <- lapply(state, function(x) x %*% run$events)
    if (is.infinite(run$length)) break
    state <- pair_advance(state, run$D, run$length)
    # Where the last epochs grow, the pair is followed until it has met but
    # for a chance below 1e-15; the rest, below that chance times what
    # remains, is left out.
    if (!walk$constant && sum(state$p[-1]) < 1e-15) break
  }
  p <- drop(state$p)
  u1 <- drop(state$u1)
  u2 <- drop(state$u2)
  mean <- square <- numeric(length(p))
  if (is.infinite(run$length)) {
    good <- pair_meeting_states(run$D)
    if (any(p[!good] > 0)) refuse_pair_never_meeting(call)
    transient <- which(good)[-1]
    if (length(transient) > 0L) {
      a <- -run$D[transient, transient, drop = FALSE]
      mean[transient] <- solve(a, rep(1, length(transient)))
      # (P m1) = m1 - (I - P) m1 = m1 - 1 over the transient states.
      square[transient] <- solve(a, 1 + 2 * (mean[transient] - 1))
    }
  }
  tmrca <- sum(u1) + sum(p * mean)
  second <- sum(u2) + 2 * sum(u1 * mean) + sum(p * square)
  variance <- max(0, second - tmrca^2)
  list(mean = c(tmrca, 2 * tmrca), variance = c(variance, 4 * variance))
}

refuse_pair_never_meeting <- function(call = NULL) {
  abort(paste(
    "The two lineages of this sample may never meet: in the last epoch of the demography",
    "they can be in demes between which no migration leads to a common deme. Add migration,",
    "or a split that joins the demes."
  ), "argument", call = call)
}

# The Wright-Fisher TMRCA distribution of the pair of `settings` at `q`:
# the chance to have met after floor(q) generations, and to be apart
# (summed as such). The distribution is carried from each time to the
# next in increasing order, run by run, by powers P^(2^k) of each run's
# matrix (as their changes P^(2^k) - I), kept while the run lasts.
structure_wright_fisher_distribution <- function(q, settings, call = NULL) {
  demography <- scenario_demography(settings)
  counts <- pair_counts(settings, demography, call)
  p <- pair_start(counts)
  walk <- pair_walk(demography, call)
  k <- 0L
  left <- 0
  powers <- NULL
  done <- 0
  cdf <- survival <- numeric(length(q))
  for (i in order(q)) {
    target <- max(0, floor(q[i]))
    while (target > done && any(p[-1] > 0)) {
      if (left == 0) {
        k <- k + 1L
        run <- walk$run(k)
        if (!is.null(run$events)) p <- p %*% run$events
        if (is.infinite(run$length) && any(p[!pair_meeting_states(run$D)] > 0)) {
          refuse_pair_never_meeting(call)
        }
        left <- run$length
        powers <- list(run$D)
      }
      step <- min(target - done, left)
      generations <- step
      j <- 1L
      while (generations > 0) {
        if (length(powers) < j) {
          previous <- powers[[j - 1L]]
          powers[[j]] <- 2 * previous + previous %*% previous
        }
        half <- floor(generations / 2)
        if (generations > 2 * half) p <- p + p %*% powers[[j]]
        generations <- half
        j <- j + 1L
      }
      done <- done + step
      left <- left - step
    }
    cdf[i] <- p[1]
    survival[i] <- sum(p[-1])
  }
  complementary(cdf, survival)
}

# ---------------------------------------------------------------------------
# What theory.R calls for a scenario with a demography.

# The means and variances of the TMRCA and the total length.
structure_moments <- function(settings, call = NULL) {
  if (settings$model == "coalescent") {
    structure_coalescent_moments(settings, call)
  } else {
    structure_wright_fisher_moments(settings, call)
  }
}

# The TMRCA's distribution at the finite, non-negative times `q`:
# list(cdf, survival, density), density for the coalescent only.
structure_tmrca_distribution <- function(q, settings, call = NULL) {
  if (settings$model == "coalescent") {
    structure_coalescent_distribution(q, settings, call)
  } else {
    structure_wright_fisher_distribution(q, settings, call)
  }
}

# The refusals of check_theory_scenario() for a demography, before any
# work: growth (coalescent), too many states (coalescent), a sample that
# is not a pair (Wright-Fisher), too many steps (Wright-Fisher).
check_structure_theory <- function(settings, call = NULL) {
  demography <- scenario_demography(settings)
  counts <- structure_counts(settings, demography)
  if (settings$model == "coalescent") {
    structure_stretches(demography, call)
    count <- structure_state_count(sum(counts), length(counts))
    if (count > structure_max_states) structure_chain(sum(counts), length(counts), call)
  } else {
    pair_counts(settings, demography, call)
    pair_walk(demography, call)
  }
  invisible(settings)
}

# The expected total length of the genealogy of two of the sample's
# lineages drawn at random (for the expected pi): the pairs within each
# deme and between each two, weighted by their numbers.
structure_pair_length <- function(settings) {
  demography <- scenario_demography(settings)
  counts <- structure_counts(settings, demography)
  d <- length(counts)
  total <- 0
  for (i in seq_len(d)) for (j in i:d) {
    weight <- if (i == j) choose(counts[i], 2) else counts[i] * counts[j]
    if (weight == 0) next
    pair <- settings
    pair$n <- integer(d)
    names(pair$n) <- demography$demes
    pair$n[c(i, j)] <- pair$n[c(i, j)] + 1L
    if (i == j) pair$n[i] <- 2L
    total <- total + weight * structure_moments(pair)$mean[2]
  }
  unname(total / choose(sum(counts), 2))
}

# ---------------------------------------------------------------------------
# F_ST in the island model.

# The expectation of F_ST = 1 - E[T_within] / E[T_between] (Hudson, Slatkin
# and Maddison's, from the mean coalescence times of a pair in one deme
# and in two) in the coalescent's island model of `d` demes of one size S
# with ms's M = 2 S m (m the rate at which a lineage leaves its deme):
# E[T_within] = d S and E[T_between] = (d + (d - 1) / M) S, so
# F_ST = (d - 1) / (M d + d - 1), whatever S. For the statistics of demes,
# to check the simulated F_ST against.
island_fst <- function(d, M) (d - 1) / (M * d + d - 1)
