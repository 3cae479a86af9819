# R benchmarks: tindrel against what R users use today (ape::rcoal and
# ape::write.tree) and against scrm's command line, per genealogy or
# sample, each target as a ratio measured in this one run (median of
# several runs). "simulate_mutations against its genealogies" passes when
# the mutations cost at most twice the genealogies.
#
#   R_LIBS=.Rlib Rscript bench/R/bench.R
suppressPackageStartupMessages(library(tindrel))

iterations <- as.integer(Sys.getenv("TINDREL_BENCH_ITERATIONS", "5"))

# Median seconds per genealogy of `run`, which makes `count` of them.
per_tree <- function(run, count, times = iterations) {
  marks <- bench::mark(run(), iterations = times, check = FALSE, filter_gc = FALSE,
    time_unit = "s")
  as.numeric(marks$median) / count
}

results <- list()
target <- function(name, ours, peer, need, ratio = peer / ours) {
  results[[length(results) + 1L]] <<- data.frame(
    target = name, tindrel_us = round(ours * 1e6, 1), peer_us = round(peer * 1e6, 1),
    ratio = round(ratio, 2), needed = need, verdict = if (ratio >= need) "PASS" else "FAIL"
  )
  cat(sprintf("%-48s %10.1f us %12.1f us  %8.2fx (need %gx)  %s\n", name, ours * 1e6,
    peer * 1e6, ratio, need, if (ratio >= need) "PASS" else "FAIL"))
}

cat(sprintf("tindrel %s, ape %s, R %s; %s, %d cores\n", packageVersion("tindrel"),
  packageVersion("ape"), getRversion(), sub(".*: ", "", grep("model name",
    readLines("/proc/cpuinfo"), value = TRUE)[1]), parallel::detectCores()))
cat(sprintf("%-48s %13s %15s  %9s\n", "target (per genealogy)", "tindrel", "peer", "ratio"))

# Many small genealogies against ape::rcoal: the per-call overhead decides.
set.seed(1)
for (case in list(c(n = 10, count = 10000, rcoal = 10000, need = 1),
                  c(n = 100, count = 10000, rcoal = 1000, need = 3),
                  c(n = 10000, count = 5, rcoal = 2, need = 20))) {
  n <- case[["n"]]
  ours <- per_tree(function() simulate_genealogy(n, 1000, nsim = case[["count"]]), case[["count"]])
  peer <- per_tree(function() for (i in seq_len(case[["rcoal"]])) ape::rcoal(n), case[["rcoal"]],
    times = if (n >= 10000) 2 else iterations)
  target(sprintf("phylo, n = %d, against ape::rcoal", n), ours, peer, case[["need"]])
}

ours <- per_tree(function() simulate_genealogy(100, 1000, nsim = 2000, format = "newick"), 2000)
peer <- per_tree(function() for (i in 1:200) ape::write.tree(ape::rcoal(100)), 200)
target("newick, n = 100, against write.tree(rcoal())", ours, peer, 10)

# scrm's command line, end to end, with its trees written out as Newick.
if (nzchar(Sys.which("scrm"))) {
  for (case in list(c(n = 100, scrm = 2000, count = 2000, need = 1),
                    c(n = 1000, scrm = 50, count = 500, need = 100),
                    c(n = 10000, scrm = 1, count = 10, need = 300))) {
    n <- case[["n"]]
    out <- tempfile()
    peer <- per_tree(function() {
      system2("scrm", c(n, case[["scrm"]], "-T"), stdout = out)
    }, case[["scrm"]], times = if (n >= 10000) 1 else 3)
    ours <- per_tree(function() simulate_genealogy(n, 1000, nsim = case[["count"]], format = "newick"),
      case[["count"]])
    target(sprintf("newick, n = %d, against scrm -T", n), ours, peer, case[["need"]])
    unlink(out)
  }
} else {
  cat("scrm is not installed (Debian package scrm): its targets were not measured\n")
}

# Many replicates at the cost of their draws: 1e5 trees of n = 10 against
# as many ape::rcoal(10) (measured on 1e4 of them, per tree), and against
# the loop tindrel had before its native batches (kept here as the
# baseline): one call a tree writing "tree.dat" in a private directory in
# memory, the line read back, and all lines parsed by ape at the end.
file_loop <- function(count) {
  dir <- tempfile("tindrel-", tmpdir = if (dir.exists("/dev/shm")) "/dev/shm" else tempdir())
  dir.create(dir, mode = "0700")
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  lines <- character(count)
  for (i in seq_len(count)) {
    .C("SimulateCoalescentTree", 1L, 10L, 1000L, 1000L, 0L, PACKAGE = "tindrel")
    text <- readChar("tree.dat", 64L * 10L + 64L, useBytes = TRUE)
    lines[i] <- substr(text, 1L, nchar(text, "bytes") - 1L)
    unlink("tree.dat")
  }
  ape::read.tree(text = lines)
}
ours <- per_tree(function() simulate_genealogy(10, 1000, nsim = 1e5), 1e5, times = 3)
peer <- per_tree(function() for (i in 1:10000) ape::rcoal(10), 10000, times = 3)
target("phylo, n = 10, 1e5 trees, against ape::rcoal", ours, peer, 10)
peer <- per_tree(function() file_loop(10000), 10000, times = 3)
target("phylo, n = 10, 1e5 trees, against the file loop", ours, peer, 5)

# Newick lines of n = 10 at most 3 us each, and that time as a multiple of
# the same number of draws made in C (runif's loop over R's generator).
# The draws a tree makes are counted by matching R's random state.
draws_per_tree <- local({
  set.seed(3)
  total <- 0
  for (i in 1:50) {
    start <- .Random.seed
    simulate_genealogy(10, 1000, format = "newick")
    after <- .Random.seed
    .Random.seed <<- start
    repeat {
      stats::runif(1)
      total <- total + 1
      if (identical(.Random.seed, after)) break
    }
  }
  total / 50
})
ours <- per_tree(function() simulate_genealogy(10, 1000, nsim = 1e5, format = "newick"), 1e5,
  times = 3)
draws <- per_tree(function() stats::runif(1e5 * draws_per_tree), 1e5, times = 3)
target("newick, n = 10, 1e5 lines, within 3 us a line", ours, 3e-6, 1)
cat(sprintf("  a line costs %.1f times its %.1f draws in C (%.2f us)\n", ours / draws,
  draws_per_tree, draws * 1e6))

# Samples of sequences: mutations alone against the genealogies they fall
# on, and the whole way to the statistics against scrm's (theta = 10).
set.seed(2)
trees <- simulate_genealogy(100, 1000, nsim = 10000)
genealogies <- per_tree(function() simulate_genealogy(100, 1000, nsim = 10000), 10000, times = 3)
mutations <- per_tree(function() simulate_mutations(trees, rate = 0.005), 10000, times = 3)
target("simulate_mutations, n = 100, against its genealogies", mutations, 2 * genealogies, 1)

# DNA sequences: 100 tips x 1e5 sites under JC69 on a genealogy of size
# 1000 at 1e-4 substitutions per site per generation (about 2 per site
# over the tree), against phangorn::simSeq() of the same tree with its
# lengths in substitutions; and against the cost of the draws the design
# makes (a uniform per site for the root, then per edge one per site where
# its chance of a change is above 1/4, else two per site where a change is
# possible (a gap and the base) and a logarithm per gap), as R's runif()
# and log() make as many: within 3 times that cost.
if (requireNamespace("phangorn", quietly = TRUE)) {
  set.seed(3)
  tree <- simulate_genealogy(100, 1000)
  sites <- 1e5
  ours <- per_tree(function() simulate_sequences(tree, rate = 1e-4, length = sites), 1)
  scaled <- tree
  scaled$edge.length <- tree$edge.length * 1e-4
  attr(scaled, "simulation") <- NULL
  peer <- per_tree(function() phangorn::simSeq(scaled, l = sites, type = "DNA"), 1, times = 2)
  target("simulate_sequences, 100 tips, 1e5 sites, JC69, against phangorn::simSeq", ours, peer,
    20)
  change <- 3 / 4 * (1 - exp(-4 / 3 * scaled$edge.length))
  gaps <- sum(ifelse(change > 1 / 4 | change == 0, 0, sites * change + 1))
  uniforms <- sites + sum(ifelse(change > 1 / 4, sites, 0)) + 2 * gaps
  draws <- per_tree(function() log(runif(gaps)) + runif(uniforms - gaps)[seq_len(gaps)], 1)
  target("simulate_sequences, against 3 x the cost of its draws", ours, 3 * draws, 1)
  cat(sprintf("  %.0f uniforms and %.0f logarithms for %g sites x %d edges\n", uniforms, gaps,
    sites, nrow(tree$edge)))
} else {
  cat("phangorn is not installed (Debian package r-cran-phangorn): simulate_sequences was not measured\n")
}

# scrm's samples at theta = 10, end to end for an R user: its ms output
# read with read_ms() and summarised with sample_stats(); per sample.
scrm_to_stats <- function(n, count) {
  out <- tempfile(fileext = ".ms")
  on.exit(unlink(out))
  per_tree(function() {
    system2("scrm", c(n, format(count, scientific = FALSE), "-t", 10), stdout = out)
    sample_stats(read_ms(out))
  }, count, times = 1)
}
if (nzchar(Sys.which("scrm"))) {
  ours <- per_tree(function() {
    sample_stats(simulate_mutations(simulate_genealogy(100, 1000, nsim = 10000), rate = 0.005))
  }, 10000, times = 3)
  peer <- scrm_to_stats(100, 10000)
  target("sample_stats, n = 100, theta = 10, against scrm", ours, peer, 3)
}

# read_ms() of scrm's trees with their samples (2e4 replicates of n = 10,
# theta = 5, with -T) within 1.5 times ape::read.tree() of the same tree
# lines alone (the ratio at least 1 / 1.5); per replicate.
if (nzchar(Sys.which("scrm"))) {
  out <- tempfile(fileext = ".ms")
  system2("scrm", c(10, 20000, "-t", 5, "-T", "-seed", 1, 2, 3), stdout = out)
  tree_lines <- grep("^\\(", readLines(out), value = TRUE)
  ours <- per_tree(function() read_ms(out), 20000)
  peer <- per_tree(function() ape::read.tree(text = tree_lines), 20000)
  target("read_ms, scrm -T, against ape::read.tree", ours, peer, 1 / 1.5)
  rm(tree_lines)
  unlink(out)
}

# write_vcf() of 1e4 sites of 1000 sequences (500 diploid individuals):
# within 2 s, and at least 5 times as fast as write.table() of the same
# genotype strings (a matrix of "0|1" and so on, a row per site); per file.
local({
  set.seed(5)
  haplotypes <- matrix(sample(0:1, 1e7, replace = TRUE), 1000, 1e4,
    dimnames = list(seq_len(1000), NULL))
  sample <- tindrel:::new_sample(haplotypes, sort(stats::runif(1e4)))
  genotypes <- matrix(paste0(haplotypes[c(TRUE, FALSE), ], "|", haplotypes[c(FALSE, TRUE), ]),
    nrow = 500)
  genotypes <- t(genotypes)
  vcf <- tempfile(fileext = ".vcf")
  table <- tempfile(fileext = ".txt")
  on.exit(unlink(c(vcf, table)))
  ours <- per_tree(function() write_vcf(sample, vcf, sequence_length = 1e6), 1)
  peer <- per_tree(function() {
    utils::write.table(genotypes, table, quote = FALSE, sep = "\t", row.names = FALSE,
      col.names = FALSE)
  }, 1)
  target("write_vcf, 1e4 sites x 1000, against write.table", ours, peer, 5)
  target("write_vcf, 1e4 sites x 1000, within 2 s", ours, 2, 1)
})

# Statistics straight from the simulator: 1e5 replicates of n = 20 at
# theta = 10 against scrm alone (output to /dev/null) and against scrm
# end to end for an R user (read_ms and sample_stats).
ours <- per_tree(function() simulate_stats(20, 1000, rate = 5e-3, nsim = 1e5), 1e5, times = 3)
if (nzchar(Sys.which("scrm"))) {
  peer <- per_tree(function() system2("scrm", c(20, 100000, "-t", 10), stdout = FALSE), 1e5,
    times = 1)
  target("simulate_stats, n = 20, against scrm alone", ours, peer, 10)
  peer <- scrm_to_stats(20, 1e5)
  target("simulate_stats, n = 20, against scrm end to end", ours, peer, 50)
}

# Statistics along a recombining sequence: 1e4 replicates of n = 20 over
# L = 1000 sites with rho = 10 and theta = 10 (S = 1000: r = 10 / (2 S
# (L - 1)), rate = 10 / (2 S L) per site), the exact process, against
# scrm -r alone (output to /dev/null), at least 10x, and end to end for an
# R user (read_ms and sample_stats), at least 50x; per replicate.
if (nzchar(Sys.which("scrm"))) {
  ours <- per_tree(function() {
    simulate_stats(20, 1000, rate = 10 / (2 * 1000 * 1000), recombination_rate = 10 / (2 * 1000 * 999),
      sequence_length = 1000, nsim = 1e4)
  }, 1e4, times = 3)
  peer <- per_tree(function() {
    system2("scrm", c(20, 10000, "-t", 10, "-r", 10, 1000), stdout = FALSE)
  }, 1e4, times = 3)
  target("simulate_stats along a sequence, against scrm -r alone", ours, peer, 10)
  out <- tempfile(fileext = ".ms")
  peer <- per_tree(function() {
    system2("scrm", c(20, 10000, "-t", 10, "-r", 10, 1000), stdout = out)
    sample_stats(read_ms(out))
  }, 1e4, times = 1)
  unlink(out)
  target("simulate_stats along a sequence, against scrm -r end to end", ours, peer, 50)
}

# genealogy_stats() of 1e5 trees of n = 10: at most 0.1 s in all (the
# "peer" is that bound, per tree).
trees <- simulate_genealogy(10, 1000, nsim = 1e5)
ours <- per_tree(function() genealogy_stats(trees), 1e5, times = 3)
target("genealogy_stats, n = 10, 1e5 trees, within 0.1 s", ours, 0.1 / 1e5, 1)

# Recombining sequences (L = 1e6 sites, size S = 1e4, r = rho / (2 S (L - 1))),
# against scrm's own command on the same model: its exact ARG (-l -1) and
# SMC' (-l 0), scrm's trees written as [span] text to a file, tindrel's
# tree sequences made in memory (and, for the exact ARG at rho = 1000, the
# same text, format = "newick"). Per run.
if (nzchar(Sys.which("scrm"))) {
  recombining <- function(n, rho, approximation, format = "phylo") {
    size <- 1e4
    simulate_genealogy(n, size, recombination_rate = rho / (2 * size * (1e6 - 1)),
      sequence_length = 1e6, approximation = approximation, format = format)
  }
  scrm_run <- function(n, rho, mode) {
    out <- tempfile()
    on.exit(unlink(out))
    per_tree(function() {
      system2("scrm", c(n, 1, "-r", rho, 1e6, "-T", "-l", mode), stdout = out)
    }, 1, times = 3)
  }
  set.seed(11)
  peer <- scrm_run(100, 1000, -1)
  ours <- per_tree(function() recombining(100, 1000, "exact", "newick"), 1, times = 3)
  target("exact ARG, n = 100, rho = 1e3, [span] text, against scrm -l -1", ours, peer, 3)
  ours <- per_tree(function() recombining(100, 1000, "exact"), 1, times = 3)
  target("exact ARG, n = 100, rho = 1e3, tree sequence, against scrm -l -1", ours, peer, 3)
  smc <- scrm_run(100, 1e4, 0)
  ours <- per_tree(function() recombining(100, 1e4, "exact"), 1, times = 3)
  target("exact ARG, n = 100, rho = 1e4, against 10 x scrm -l 0", ours, 10 * smc, 1)
  for (case in list(c(n = 100, rho = 1000), c(n = 1000, rho = 1000), c(n = 1000, rho = 1e4))) {
    peer <- scrm_run(case[["n"]], case[["rho"]], 0)
    ours <- per_tree(function() recombining(case[["n"]], case[["rho"]], "smc_prime"), 1,
      times = 3)
    target(sprintf("SMC', n = %d, rho = %g, against scrm -l 0", case[["n"]], case[["rho"]]),
      ours, peer, 2)
  }
}

# Mutations on a tree sequence (n = 100, rho = 100, theta = 2 S rate L =
# 100, L = 1e6) at most twice the tree sequence's own simulation.
local({
  size <- 1e4
  rate <- 100 / (2 * size * (1e6 - 1))
  set.seed(13)
  sequences <- simulate_genealogy(100, size, recombination_rate = rate, sequence_length = 1e6,
    nsim = 100)
  ours <- per_tree(function() simulate_mutations(sequences, rate = 100 / (2 * size * 1e6)), 100,
    times = 3)
  peer <- per_tree(function() {
    simulate_genealogy(100, size, recombination_rate = rate, sequence_length = 1e6, nsim = 100)
  }, 100, times = 3)
  target("mutations on tree sequences, against 2 x their simulation", ours, 2 * peer, 1)
})

# Memory: a tree sequence of n = 1000 at rho = 1e4 (L = 1e6) holds under
# 50 MB in R; and the peak resident memory of a session that simulates it,
# above that of a session that only loads tindrel, against scrm's on the
# same command (its SMC', -l 0: its exact mode runs for many minutes
# there), the target being at most scrm's.
local({
  size <- 1e4
  set.seed(14)
  x <- simulate_genealogy(1000, size, recombination_rate = 1e4 / (2 * size * (1e6 - 1)),
    sequence_length = 1e6)
  bytes <- as.numeric(object.size(x))
  cat(sprintf("%-48s %10.1f MB %12.1f MB  %8.2fx (need at most 1x)  %s\n",
    "memory, tree sequence n = 1e3, rho = 1e4, in R", bytes / 2^20, 50, bytes / 2^20 / 50,
    if (bytes <= 50 * 2^20) "PASS" else "FAIL"))
  results[[length(results) + 1L]] <<- data.frame(target = "memory, tree sequence in R",
    tindrel_us = NA, peer_us = NA, ratio = round(50 * 2^20 / bytes, 2), needed = 1,
    verdict = if (bytes <= 50 * 2^20) "PASS" else "FAIL")
  if (nzchar(Sys.which("scrm")) && file.exists("/usr/bin/time")) {
    peak_kb <- function(command, args) {
      log <- tempfile()
      on.exit(unlink(log))
      system2("/usr/bin/time", c("-f", "%M", "-o", log, command, args), stdout = FALSE)
      as.numeric(utils::tail(readLines(log), 1))
    }
    script <- function(body) c("-e", shQuote(paste("suppressPackageStartupMessages(library(tindrel));",
      body)))
    simulated <- peak_kb("Rscript", script(paste0("x <- simulate_genealogy(1000, 1e4, ",
      "recombination_rate = 1e4 / (2e4 * (1e6 - 1)), sequence_length = 1e6)")))
    loaded <- peak_kb("Rscript", script("invisible(0)"))
    scrm <- peak_kb("scrm", c(1000, 1, "-r", 1e4, 1e6, "-T", "-l", 0))
    ours <- (simulated - loaded) / 1024
    cat(sprintf("%-48s %10.1f MB %12.1f MB  %8.2fx (need at most 1x)  %s\n",
      "memory, peak of the exact ARG against scrm -l 0", ours, scrm / 1024, ours / (scrm / 1024),
      if (ours <= scrm / 1024) "PASS" else "FAIL"))
    results[[length(results) + 1L]] <<- data.frame(target = "memory, peak against scrm",
      tindrel_us = NA, peer_us = NA, ratio = round(scrm / 1024 / ours, 2), needed = 1,
      verdict = if (ours <= scrm / 1024) "PASS" else "FAIL")
  }
})

# Parallel runs, on w = min(4, the cores here) multisession workers, as
# ratios of times in sequence to times in parallel: simulate_stats() of
# 1e6 replicates against the same call on plan(sequential), at least
# 0.6 w; and workloads of 1e4 replicates and more against parallel =
# FALSE, no slower (within 5% of noise).
# (The trees of the runs above are let go first: the collector's passes
# over them would fall on the parallel runs, which receive their results
# in this session, more than on the runs in sequence.)
rm(trees)
invisible(gc())
if (requireNamespace("future", quietly = TRUE)) {
  workers <- min(4L, parallelly::availableCores())
  seconds <- function(run) per_tree(run, 1, times = 5)
  stats_call <- function() simulate_stats(20, 1000, rate = 5e-3, nsim = 1e6, parallel = TRUE)
  future::plan(future::sequential)
  alone <- seconds(stats_call)
  future::plan(future::multisession, workers = workers)
  invisible(future::value(future::future(NULL))) # the workers are up
  shared <- seconds(stats_call)
  target(sprintf("simulate_stats, 1e6, %d workers, against sequential", workers), shared, alone,
    0.6 * workers)
  workloads <- list(
    "simulate_stats(20), 1e4" = function(parallel) {
      simulate_stats(20, 1000, rate = 5e-3, nsim = 1e4, parallel = parallel)
    },
    "simulate_stats(20), 1e5" = function(parallel) {
      simulate_stats(20, 1000, rate = 5e-3, nsim = 1e5, parallel = parallel)
    },
    "phylo, n = 10, 1e4" = function(parallel) {
      simulate_genealogy(10, 1000, nsim = 1e4, parallel = parallel)
    },
    "phylo, n = 10, 1e5" = function(parallel) {
      simulate_genealogy(10, 1000, nsim = 1e5, parallel = parallel)
    },
    "newick, n = 100, 1e4" = function(parallel) {
      simulate_genealogy(100, 1000, nsim = 1e4, format = "newick", parallel = parallel)
    },
    "Wright-Fisher, n = 10, size 1e4, 1e4" = function(parallel) {
      simulate_genealogy(10, 1e4, model = "wright_fisher", nsim = 1e4, parallel = parallel)
    }
  )
  # In alternating pairs, each from a collected heap, so that the drift of
  # a shared machine and the collector's timing fall on both alike: the
  # median times, and the median of the pairs' ratios as the verdict.
  timed <- function(run) {
    invisible(gc())
    start <- bench::hires_time()
    run()
    as.numeric(bench::hires_time() - start)
  }
  for (name in names(workloads)) {
    run <- workloads[[name]]
    pairs <- vapply(1:15, function(i) c(timed(function() run(TRUE)), timed(function() run(FALSE))),
      numeric(2))
    target(sprintf("parallel, %s, against parallel = FALSE", name), stats::median(pairs[1, ]),
      stats::median(pairs[2, ]), 0.95, ratio = stats::median(pairs[2, ] / pairs[1, ]))
  }
  future::plan(future::sequential)
}

# Memory: the peak of R's heap while simulate_stats() makes 1e6 rows at
# n = 20, within 1.5 times its result and one store (what R's gc() saw at
# most, less what it held before).
invisible(gc())
before <- gc(reset = TRUE)
table <- simulate_stats(20, 1000, rate = 5e-3, nsim = 1e6)
after <- gc()
peak <- sum(after[, 6] - before[, 2]) * 2^20
result <- as.numeric(object.size(table)) + tindrel:::store_bytes(20)
cat(sprintf("%-48s %10.1f MB %12.1f MB  %8.2fx (need at most 1.5x)  %s\n",
  "memory, simulate_stats 1e6, against result", peak / 2^20, result / 2^20, peak / result,
  if (peak <= 1.5 * result) "PASS" else "FAIL"))
results[[length(results) + 1L]] <- data.frame(target = "memory, simulate_stats 1e6",
  tindrel_us = NA, peer_us = NA, ratio = round(result / peak, 2), needed = 1 / 1.5,
  verdict = if (peak <= 1.5 * result) "PASS" else "FAIL")
rm(table)

# Statistics of two demes straight from the simulator: 1e4 replicates of
# n = 10 + 10 at theta = 10 under the island model with M = 1 (S = 1000 a
# deme, m = M / (2 S)), with the columns of deme_stats(), against scrm -I
# alone (output to /dev/null), at least 10x; per replicate.
if (nzchar(Sys.which("scrm"))) {
  island <- demography(A = 1000, B = 1000, migration = 1 / 2000)
  ours <- per_tree(function() {
    simulate_stats(c(A = 10, B = 10), demography = island, rate = 5e-3, nsim = 1e4)
  }, 1e4, times = 3)
  peer <- per_tree(function() {
    system2("scrm", c(20, 10000, "-t", 10, "-I", 2, 10, 10, 1), stdout = FALSE)
  }, 1e4, times = 3)
  target("simulate_stats of two demes, against scrm -I alone", ours, peer, 10)
}

# Genealogies of three demes as Newick: 1e4 of n = 30 (10 a deme), island
# model with M = 0.5 (S = 1000 a deme), against scrm -I ... -T writing its
# trees to a file, at least 5x; and a demography of one deme against the
# same history without it, at most 1.05 times its cost (it is sent down
# the history's path); per genealogy.
if (nzchar(Sys.which("scrm"))) {
  three <- demography(A = 1000, B = 1000, C = 1000, migration = 0.5 / 2000)
  ours <- per_tree(function() {
    simulate_genealogy(c(A = 10, B = 10, C = 10), demography = three, nsim = 1e4,
      format = "newick")
  }, 1e4, times = 3)
  out <- tempfile()
  peer <- per_tree(function() {
    system2("scrm", c(30, 10000, "-I", 3, 10, 10, 10, 0.5, "-T"), stdout = out)
  }, 1e4, times = 3)
  unlink(out)
  target("Newick of three demes, n = 30, against scrm -I -T", ours, peer, 5)
}
one_deme <- demography(A = population_history(c(1000, 300), starts = c(0, 400)))
ours <- per_tree(function() {
  simulate_genealogy(30, demography = one_deme, nsim = 1e4, format = "newick")
}, 1e4, times = 5)
peer <- per_tree(function() {
  simulate_genealogy(30, history = population_history(c(1000, 300), starts = c(0, 400)),
    nsim = 1e4, format = "newick")
}, 1e4, times = 5)
target("a demography of one deme, against its history", ours, peer, 1 / 1.05)

results <- do.call(rbind, results)
cat(sprintf("\n%d passed, %d failed\n", sum(results$verdict == "PASS"), sum(results$verdict == "FAIL")))
