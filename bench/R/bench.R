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
target <- function(name, ours, peer, need) {
  ratio <- peer / ours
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
# as many ape::rcoal(10) (measured on 1e4 of them, per tree).
ours <- per_tree(function() simulate_genealogy(10, 1000, nsim = 1e5), 1e5, times = 3)
peer <- per_tree(function() for (i in 1:10000) ape::rcoal(10), 10000, times = 3)
target("phylo, n = 10, 1e5 trees, against ape::rcoal", ours, peer, 10)

# Samples of sequences: mutations alone against the genealogies they fall
# on, and the whole way to the statistics against scrm's (theta = 10).
set.seed(2)
trees <- simulate_genealogy(100, 1000, nsim = 10000)
genealogies <- per_tree(function() simulate_genealogy(100, 1000, nsim = 10000), 10000, times = 3)
mutations <- per_tree(function() simulate_mutations(trees, rate = 0.005), 10000, times = 3)
target("simulate_mutations, n = 100, against its genealogies", mutations, 2 * genealogies, 1)
if (nzchar(Sys.which("scrm"))) {
  out <- tempfile(fileext = ".ms")
  ours <- per_tree(function() {
    sample_stats(simulate_mutations(simulate_genealogy(100, 1000, nsim = 10000), rate = 0.005))
  }, 10000, times = 3)
  peer <- per_tree(function() {
    system2("scrm", c(100, 10000, "-t", 10), stdout = out)
    sample_stats(read_ms(out))
  }, 10000, times = 1)
  target("sample_stats, n = 100, theta = 10, against scrm", ours, peer, 3)
  unlink(out)
}

# Statistics straight from the simulator: 1e5 replicates of n = 20 at
# theta = 10 against scrm alone (output to /dev/null) and against scrm
# end to end for an R user (read_ms and sample_stats).
ours <- per_tree(function() simulate_stats(20, 1000, rate = 5e-3, nsim = 1e5), 1e5, times = 3)
if (nzchar(Sys.which("scrm"))) {
  peer <- per_tree(function() system2("scrm", c(20, 100000, "-t", 10), stdout = FALSE), 1e5,
    times = 1)
  target("simulate_stats, n = 20, against scrm alone", ours, peer, 10)
  out <- tempfile(fileext = ".ms")
  peer <- per_tree(function() {
    system2("scrm", c(20, 100000, "-t", 10), stdout = out)
    sample_stats(read_ms(out))
  }, 1e5, times = 1)
  target("simulate_stats, n = 20, against scrm end to end", ours, peer, 50)
  unlink(out)
}

# genealogy_stats() of 1e5 trees of n = 10: at most 0.1 s in all (the
# "peer" is that bound, per tree).
trees <- simulate_genealogy(10, 1000, nsim = 1e5)
ours <- per_tree(function() genealogy_stats(trees), 1e5, times = 3)
target("genealogy_stats, n = 10, 1e5 trees, within 0.1 s", ours, 0.1 / 1e5, 1)

results <- do.call(rbind, results)
cat(sprintf("\n%d passed, %d failed\n", sum(results$verdict == "PASS"), sum(results$verdict == "FAIL")))
