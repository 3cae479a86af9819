# The Wright-Fisher model's exact theory: the chain of the number of
# lineages over generations, its blocks of generations composed by
# repeated squaring, and the moments and TMRCA distribution of a history.
# theory.R sends the model's scenarios here (wright_fisher_moments(),
# wright_fisher_tmrca_distribution()); the runs of generations of one size
# that a history falls into, and the refusals of histories that take too
# many steps, come from generation_schedule.R. Last, the chance that a
# generation puts more than 50 lineages on one parent, by which the
# simulators' callers refuse a population too small for its sample.

# ---------------------------------------------------------------------------
# Wright-Fisher: the chain of the number of lineages over generations.

# Transition matrix over 1..n lineages for a population of size N:
# P[j, i] = S2(j, i) N! / ((N - i)! N^j). `log_stay` holds log P[j, j]
# accurately (near 0 for large N): powers of the chain take their diagonal
# from it, never from the rounded P[j, j]. What does not depend on N (the
# Stirling numbers, the powers of N) is in `parts`, which a history of many
# sizes makes once.
wright_fisher_chain <- function(n, size, parts = wright_fisher_parts(n)) {
  N <- size
  r <- 0:(n - 1)
  # log(N (N - 1) ... (N - i + 1) / N^i) for i = 1..n.
  log_falling <- cumsum(c(log1p(-r[r < N] / N), rep(-Inf, sum(r >= N))))
  log_p <- parts$log_stirling + rep(log_falling, each = n) + parts$exponent * log(N)
  log_p[parts$above] <- -Inf
  list(P = exp(log_p), log_stay = log_falling)
}

# log S2(j, i) for j, i = 1..n; the exponent i - j of N in P[j, i]; the
# cells above the diagonal.
wright_fisher_parts <- function(n) {
  log_stirling <- matrix(-Inf, n, n)
  log_stirling[1, 1] <- 0
  for (j in seq_len(n)[-1]) {
    i <- seq_len(j)
    previous <- c(log_stirling[j - 1, seq_len(j - 1)], -Inf)
    log_stirling[j, i] <- log_sum_exp(log(i) + previous, c(-Inf, previous[-j]))
  }
  exponent <- outer(seq_len(n), seq_len(n), function(j, i) i - j)
  list(log_stirling = log_stirling, exponent = exponent, above = which(upper.tri(log_stirling)))
}

log_sum_exp <- function(a, b) {
  top <- pmax(a, b)
  ifelse(top == -Inf, -Inf, top + log1p(exp(-abs(a - b))))
}

# A block of generations as a linear map of the row state (p, u1, u2) of
# each reward, p the distribution of the number of lineages, u1 and u2 the
# first and second moments of the reward accumulated, jointly with the
# state. For a generations the map is [[P_a, X_a, Y_a], [0, P_a, 2 X_a],
# [0, 0, P_a]]; one generation has X = D_g P and Y = D_g^2 P.
wright_fisher_block <- function(chain, rewards) {
  list(
    P = chain$P, log_stay = chain$log_stay,
    X = lapply(seq_len(ncol(rewards)), function(r) rewards[, r] * chain$P),
    Y = lapply(seq_len(ncol(rewards)), function(r) rewards[, r]^2 * chain$P)
  )
}

# The block of a generations followed by b generations.
compose_blocks <- function(a, b) {
  P <- a$P %*% b$P
  log_stay <- a$log_stay + b$log_stay
  diag(P) <- exp(log_stay)
  X <- Y <- vector("list", length(a$X))
  for (r in seq_along(a$X)) {
    X[[r]] <- a$P %*% b$X[[r]] + a$X[[r]] %*% b$P
    Y[[r]] <- a$P %*% b$Y[[r]] + 2 * a$X[[r]] %*% b$X[[r]] + a$Y[[r]] %*% b$P
  }
  list(P = P, log_stay = log_stay, X = X, Y = Y)
}

apply_block <- function(state, block) {
  p <- state$p
  u1 <- state$u1
  u2 <- state$u2
  for (r in seq_along(block$X)) {
    u2[[r]] <- p %*% block$Y[[r]] + 2 * u1[[r]] %*% block$X[[r]] + u2[[r]] %*% block$P
    u1[[r]] <- p %*% block$X[[r]] + u1[[r]] %*% block$P
  }
  list(p = p %*% block$P, u1 = u1, u2 = u2)
}

start_wright_fisher_state <- function(n, nrewards) {
  p <- matrix(0, 1, n)
  p[n] <- 1
  zero <- matrix(0, 1, n)
  list(p = p, u1 = rep(list(zero), nrewards), u2 = rep(list(zero), nrewards))
}

# The state after `generations` generations of `chain`, one at a time.
advance_generations_stepwise <- function(state, chain, rewards, generations) {
  for (g in seq_len(generations)) {
    p <- state$p
    for (r in seq_len(ncol(rewards))) {
      gain <- rewards[, r]
      state$u2[[r]] <- (state$u2[[r]] + 2 * state$u1[[r]] * gain + p * gain^2) %*% chain$P
      state$u1[[r]] <- (state$u1[[r]] + p * gain) %*% chain$P
    }
    state$p <- p %*% chain$P
  }
  state
}

# The same by repeated squaring: blocks of 1, 2, 4, ... generations, each
# applied when its bit of `generations` is set. Once no lineage can be left
# but one, longer blocks change nothing, and the loop stops.
advance_generations_doubling <- function(state, chain, rewards, generations) {
  block <- wright_fisher_block(chain, rewards)
  while (generations > 0) {
    # Halving is exact for doubles of any size, where %% would warn.
    half <- floor(generations / 2)
    if (generations > 2 * half) state <- apply_block(state, block)
    generations <- half
    if (generations == 0) break
    if (all(block$P[, -1] == 0)) {
      state <- apply_block(state, block)
      break
    }
    block <- compose_blocks(block, block)
  }
  state
}

advance_generations <- function(state, chain, rewards, generations) {
  n <- length(state$p)
  if (generations <= 4 * n + 32) {
    advance_generations_stepwise(state, chain, rewards, generations)
  } else {
    advance_generations_doubling(state, chain, rewards, generations)
  }
}

# Means (`mean`) and second moments (`square`) of each reward from each
# number of lineages, summed over all generations of a constant size:
# mean = (I - P)^-1 g and square = (I - P)^-1 (g^2 + 2 g (P mean)) over the
# states with more than one lineage, solved upwards from two lineages. All
# terms are positive, and 1 - P[j, j] comes from its logarithm.
wright_fisher_values <- function(chain, rewards) {
  n <- nrow(chain$P)
  leave <- -expm1(chain$log_stay)
  mean <- square <- matrix(0, n, ncol(rewards))
  for (j in seq_len(n)[-1]) {
    below <- seq_len(j - 1)
    to_below <- chain$P[j, below]
    for (r in seq_len(ncol(rewards))) {
      gain <- rewards[j, r]
      mean_below <- sum(to_below * mean[below, r])
      mean[j, r] <- (gain + mean_below) / leave[j]
      next_mean <- mean_below + chain$P[j, j] * mean[j, r]
      square[j, r] <- (gain^2 + 2 * gain * next_mean + sum(to_below * square[below, r])) / leave[j]
    }
  }
  list(mean = mean, square = square)
}

# ---------------------------------------------------------------------------
# Wright-Fisher: the moments and the TMRCA distribution of a history.

# The means and variances of the rewards (the TMRCA and the total length)
# of n lineages in `history`: list(mean, variance), the generations of the
# schedule taken run by run, then those of a last epoch of one size solved
# at once, or those of one that grows followed until the lineages have met.
wright_fisher_moments <- function(n, history) {
  last <- length(history$sizes)
  schedule <- wright_fisher_schedule(history, n)
  rewards <- lineage_rewards(n)
  parts <- wright_fisher_parts(n)
  state <- start_wright_fisher_state(n, ncol(rewards))
  for (i in seq_along(schedule$size)) {
    state <- advance_generations(state, wright_fisher_chain(n, schedule$size[i], parts),
      rewards, schedule$length[i])
  }
  if (history$growth[last] == 0) {
    after <- wright_fisher_values(wright_fisher_chain(n,
      generation_sizes(history, last, schedule$last_from), parts), rewards)
  } else {
    # The lineages are followed until they have met but for a chance below
    # 1e-15; the rest of the moments, below that chance times what
    # remains, is left out.
    steps <- schedule$steps
    from <- schedule$last_from
    stretch <- 64
    while (sum(state$p[-1]) >= 1e-15) {
      runs <- growing_runs(history, from, stretch, n)
      for (i in seq_along(runs$size)) {
        state <- advance_generations(state, wright_fisher_chain(n, runs$size[i], parts),
          rewards, runs$length[i])
        steps <- steps + run_steps(runs$length[i], n)
        if (sum(state$p[-1]) < 1e-15) break
      }
      refuse_more_steps(steps)
      from <- from + stretch
      stretch <- 2 * stretch
    }
    after <- list(mean = matrix(0, n, 2), square = matrix(0, n, 2))
  }
  p <- drop(state$p)
  mean <- variance <- numeric(2)
  for (r in 1:2) {
    u1 <- drop(state$u1[[r]])
    u2 <- drop(state$u2[[r]])
    mean[r] <- sum(u1) + sum(p * after$mean[, r])
    second <- sum(u2) + 2 * sum(u1 * after$mean[, r]) + sum(p * after$square[, r])
    variance[r] <- max(0, second - mean[r]^2)
  }
  list(mean = mean, variance = variance)
}

# The exact distribution of the Wright-Fisher TMRCA at `q`: the
# probability that one lineage is left after floor(q) generations (`cdf`),
# and that more are (`survival`, summed as such). The distribution is
# carried forward from one value of q to the next, run by run of the
# history's generations, by powers P^(2^k) of each run's chain, kept while
# the run lasts. Once a power leaves no lineage but one, every longer
# stretch of generations does the same, and the powers stop there.
wright_fisher_tmrca_distribution <- function(q, n, history) {
  walk <- start_generation_walk(n, history)
  # The generations left in the current run, and its chain's powers.
  left <- 0
  powers <- NULL
  p <- matrix(0, 1, n)
  p[n] <- 1
  done <- 0
  cdf <- survival <- numeric(length(q))
  for (i in order(q)) {
    target <- max(0, floor(q[i]))
    while (target > done && any(p[-1] > 0)) {
      if (left == 0) {
        walk <- next_generation_run(walk)
        left <- walk$lengths[walk$run]
        powers <- list(wright_fisher_chain(n, walk$sizes[walk$run], walk$parts))
      }
      step <- min(target - done, left)
      advanced <- advance_distribution(p, powers, step)
      p <- advanced$p
      powers <- advanced$powers
      done <- done + step
      left <- left - step
    }
    cdf[i] <- p[1]
    survival[i] <- sum(p[-1])
  }
  complementary(cdf, survival)
}

# The walk of wright_fisher_tmrca_distribution() through the runs of a
# history's generations: the runs (`sizes`, `lengths`), the last of one
# size for ever unless the last epoch grows, when more are added as they
# are needed from generation `from`, a `stretch` at a time; the current
# run (`run`); and the `steps` taken, counted where the last epoch grows.
start_generation_walk <- function(n, history) {
  last <- length(history$sizes)
  schedule <- wright_fisher_schedule(history, n)
  grows <- history$growth[last] != 0
  sizes <- schedule$size
  lengths <- schedule$length
  if (!grows) {
    sizes <- c(sizes, generation_sizes(history, last, schedule$last_from))
    lengths <- c(lengths, Inf)
  }
  list(n = n, history = history, parts = wright_fisher_parts(n), grows = grows,
    scheduled = length(schedule$size), sizes = sizes, lengths = lengths,
    from = schedule$last_from, stretch = 64, steps = schedule$steps, run = 0L)
}

# `walk` at its next run, the runs extended where it has come to their end.
next_generation_run <- function(walk) {
  if (walk$run == length(walk$sizes)) {
    more <- growing_runs(walk$history, walk$from, walk$stretch, walk$n)
    walk$sizes <- c(walk$sizes, more$size)
    walk$lengths <- c(walk$lengths, more$length)
    walk$from <- walk$from + walk$stretch
    walk$stretch <- 2 * walk$stretch
  }
  walk$run <- walk$run + 1L
  if (walk$grows && walk$run > walk$scheduled) {
    walk$steps <- walk$steps + run_steps(walk$lengths[walk$run], walk$n)
    refuse_more_steps(walk$steps)
  }
  walk
}

# The distribution `p` after `generations` more generations of the run
# whose chain's powers P^(2^(k - 1)) are `powers`, and the powers with
# those it needed added: list(p, powers).
advance_distribution <- function(p, powers, generations) {
  k <- 1
  while (generations > 0 && any(p[-1] > 0)) {
    if (length(powers) < k) powers <- chain_powers(powers, k)
    P <- powers[[k]]$P
    if (all(P[, -1] == 0)) return(list(p = p %*% P, powers = powers))
    # Halving is exact for doubles of any size, where %% would warn.
    half <- floor(generations / 2)
    if (generations > 2 * half) p <- p %*% P
    generations <- half
    k <- k + 1
  }
  list(p = p, powers = powers)
}

# `powers` extended to its first k, each the square of the one before,
# with the diagonal from its logarithm.
chain_powers <- function(powers, k) {
  while (length(powers) < k) {
    top <- powers[[length(powers)]]
    P <- top$P %*% top$P
    diag(P) <- exp(2 * top$log_stay)
    powers[[length(powers) + 1]] <- list(P = P, log_stay = 2 * top$log_stay)
  }
  powers
}

# ---------------------------------------------------------------------------
# Groups too large for a node.

# A Wright-Fisher node holds at most max_children() (50) children, and a
# build stops when more lineages than that find one parent in a
# generation. That happens by chance; where it is certain (more than 50
# lineages for each parent) or more likely than not in the first
# generation alone, among all the replicates asked for, the call is
# refused before anything is drawn. The chance that some parent of N draws
# more than 50 of n lineages is close to 1 - exp(-m), m being the expected
# number of such parents (the counts of the parents are nearly independent
# where such groups are rare).
check_first_generation <- function(settings, nsim, call = sys.call(-1)) {
  n <- settings$n
  most <- max_children()
  label <- model_registry[[settings$model]]$label
  parents <- generation_size(scenario_history(settings), 1)
  if (n <= most) return(invisible())
  if (n > most * parents) {
    abort(sprintf(paste(
      "A %s population of %s is too small for a sample of %s lineages:",
      "with more than %d lineages for each parent, more than %d find the same parent in the",
      "first generation, and no node holds more than %d children. %s"
    ), label, gene_copies(parents), format(n, big.mark = ","), most, most, most,
    population_advice), "population", call = call)
  }
  groups <- parents * stats::pbinom(most, n, 1 / parents, lower.tail = FALSE)
  chance <- -expm1(-groups)
  batch <- -expm1(nsim * log1p(-chance))
  if (batch < 0.5) return(invisible())
  abort(sprintf(paste(
    "A %s population of %s is too small for a sample of %s lineages:",
    "no node holds more than %d children, and more than %d lineages find the same parent in",
    "the first generation alone with a chance of about %s a replicate%s. %s"
  ), label, gene_copies(parents), format(n, big.mark = ","), most, most, format_chance(chance),
  if (nsim > 1L) sprintf(" (%s in %s replicates)", format_chance(batch), format(nsim, big.mark = ",")) else "",
  population_advice), "population", call = call)
}

format_chance <- function(p) if (p > 0.995) "100%" else sprintf("%.0f%%", 100 * p)
