# The schedule of a Wright-Fisher history's generations, as the simulator
# takes them: the size of each generation, the generations of each epoch,
# the runs of generations of one size, and the refusals of histories that
# would take too many steps of the exact theory. theory_wright_fisher.R
# follows the runs; the simulator's bridge (native.R), the checks and the
# description of a history take their sizes and generations from here.
#
# Generation g takes its size from the last epoch that starts at or before
# it, as the simulator does. Within an epoch the size moves one way, so
# the generations fall into runs of one size: a long run is taken by
# repeated squaring, a short one (at most 4 n + 32 generations, as
# advance_generations() decides) a generation at a time. The steps this
# takes, a generation or a doubling each, are counted, and a history that
# needs more than wright_fisher_max_steps is refused.

wright_fisher_max_steps <- 100000

# The sizes of generations `g` of epoch `epoch` as the simulator cuts them:
# a whole number from 1 to 2147483647.
generation_sizes <- function(history, epoch, g) {
  size <- if (history$growth[epoch] == 0) {
    rep(history$sizes[epoch], length(g))
  } else {
    epoch_size(history, epoch, g)
  }
  pmin(.Machine$integer.max, pmax(1, trunc(size)))
}

# The size of Wright-Fisher generation g, in gene copies, as the builder
# takes it: that of the epoch it falls in (see epoch_of_generation()).
generation_size <- function(history, generation) {
  generation_sizes(history, epoch_of_generation(history, generation), generation)
}

# The generations of epoch `epoch`: from its first whole generation of at
# least 1 up to the one before the next epoch's start (Inf for the last).
epoch_generations <- function(history, epoch) {
  last <- length(history$sizes)
  c(max(1, ceiling(history$starts[epoch])),
    if (epoch < last) ceiling(history$starts[epoch + 1]) - 1 else Inf)
}

# The generations from..to of epoch `epoch` as runs of one size:
# list(size, length), in order. A stretch whose two ends have one size is
# one run; a longer one is halved, and a short one listed. Stops once the
# runs found take more than `budget` steps (see run_steps()).
epoch_runs <- function(history, epoch, from, to, n, budget = Inf) {
  found <- list()
  steps <- 0
  pending <- list(c(from, to))
  while (length(pending) > 0L && steps <= budget) {
    range <- pending[[length(pending)]]
    pending[[length(pending)]] <- NULL
    ends <- generation_sizes(history, epoch, range)
    if (ends[1] == ends[2]) {
      runs <- list(values = ends[1], lengths = range[2] - range[1] + 1)
    } else if (range[2] - range[1] < 4096) {
      runs <- rle(generation_sizes(history, epoch, seq(range[1], range[2])))
    } else {
      middle <- floor((range[1] + range[2]) / 2)
      pending <- c(pending, list(c(middle + 1, range[2]), c(range[1], middle)))
      next
    }
    found[[length(found) + 1L]] <- runs
    steps <- steps + sum(run_steps(runs$lengths, n))
  }
  if (length(found) == 0L) return(list(size = numeric(0), length = numeric(0)))
  size <- unlist(lapply(found, `[[`, "values"))
  length <- unlist(lapply(found, `[[`, "lengths"))
  # Runs of one size that met at the edge of two stretches are one.
  starts <- c(TRUE, size[-1] != size[-length(size)])
  group <- cumsum(starts)
  list(size = size[starts], length = as.vector(rowsum(length, group, reorder = FALSE)))
}

# The steps runs of these lengths take.
run_steps <- function(lengths, n) {
  ifelse(lengths <= 4 * n + 32, lengths, ceiling(log2(lengths + 1)))
}

# The runs of a history's generations before its last epoch, and of its
# last epoch where that grows, up to the generation by which the lineages
# have met but for a chance below 1e-15 (`horizon`): there the
# coalescent's clock has passed 36, and the Wright-Fisher lineages, whose
# pairs meet with chance 1/N >= 1/size each generation, have met sooner.
# Returns list(size, length, steps, last_from, horizon); refuses a history
# that takes more than wright_fisher_max_steps.
wright_fisher_schedule <- function(history, n, call = NULL) {
  last <- length(history$sizes)
  runs <- list(size = numeric(0), length = numeric(0))
  for (epoch in seq_len(last - 1L)) {
    range <- epoch_generations(history, epoch)
    if (range[2] >= range[1]) {
      more <- epoch_runs(history, epoch, range[1], range[2], n,
        wright_fisher_max_steps - sum(run_steps(runs$length, n)))
      runs <- list(size = c(runs$size, more$size), length = c(runs$length, more$length))
    }
  }
  last_from <- epoch_generations(history, last)[1]
  horizon <- Inf
  steps_last <- 0
  if (history$growth[last] != 0) {
    clock <- log(3e15) * history$growth[last] * history$sizes[last]
    horizon <- max(last_from, ceiling(history$starts[last] + log1p(clock) / history$growth[last]))
    ahead <- epoch_runs(history, last, last_from, horizon, n,
      wright_fisher_max_steps - sum(run_steps(runs$length, n)))
    steps_last <- sum(run_steps(ahead$length, n))
  }
  steps <- sum(run_steps(runs$length, n))
  if (steps + steps_last > wright_fisher_max_steps) {
    where <- sprintf("%s before its last epoch", format(steps, big.mark = ",", scientific = FALSE))
    if (steps_last > 0) {
      where <- sprintf("%s and %s in it, which grows", where, format(steps_last, big.mark = ",", scientific = FALSE))
    }
    abort(sprintf(paste(
      "This history needs more steps of the exact Wright-Fisher theory than the %s it takes",
      "(a generation at a time where the size changes within %d generations, a doubling of",
      "the run where it does not): at least %s."
    ), format(wright_fisher_max_steps, big.mark = ",", scientific = FALSE), 4L * n + 32L, where), "argument",
    call = call)
  }
  c(runs, list(steps = steps, last_from = last_from, horizon = horizon))
}

# The runs of the last epoch, which grows, from generation `from`: a
# stretch at a time, longer each time.
growing_runs <- function(history, from, stretch, n) {
  epoch_runs(history, length(history$sizes), from, from + stretch - 1, n)
}

# A last growing epoch that has taken more steps than any history may.
refuse_more_steps <- function(steps) {
  if (steps <= wright_fisher_max_steps) return(invisible())
  abort(sprintf(paste(
    "The lineages have not met after %s steps of the exact Wright-Fisher theory in this",
    "history, more than the %s it takes: its last epoch grows too slowly."
  ), format(steps, big.mark = ",", scientific = FALSE), format(wright_fisher_max_steps, big.mark = ",", scientific = FALSE)), "argument")
}
