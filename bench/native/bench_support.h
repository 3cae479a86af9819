/*
 * What the native benchmarks share: R embedded in the benchmark process,
 * so that every draw is R's own unif_rand; counts of the draws and
 * logarithms a run makes; the loop of bare draws that each ratio is taken
 * against; and the table of targets printed after the runs.
 */
#ifndef TINDREL_BENCH_SUPPORT_H
#define TINDREL_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace bench {

/* Starts R inside this process once (R_HOME defaults to /usr/lib/R). */
void StartR();

/* Makes a fresh temporary directory the working directory, where every
 * call writes its "tree.dat"; LeaveScratchDirectory removes it. */
void EnterScratchDirectory();
void LeaveScratchDirectory();

/* Sets R's seed with set.seed(seed); SeedAndLoad also loads it
 * (GetRNGstate), as the entry point does at its start. */
void Seed(int seed);
void SeedAndLoad(int seed);

/* Stores R's random state back (PutRNGstate). */
void Store();

/* The description of the random stream, printed with the results. */
std::string StreamDescription();

/* unif_rand and log calls made since the last ResetCounts, counted by
 * link-time wrappers that every caller (library and baseline) goes
 * through alike. */
void ResetCounts();
long DrawsCounted();
long LogsCounted();
/* exp and log1p calls, which a growing epoch adds to each waiting time. */
long GrowthCallsCounted();

/* The cost floor of a run: `draws` calls of unif_rand, of which `logs`
 * are taken through log(1 - u) as a waiting time is, and `growth_calls`
 * calls of exp and log1p. */
void DrawAlone(long draws, long logs, long growth_calls = 0);

/*
 * A paired benchmark, the ratio of two timings taken in turn: each
 * iteration runs prepare_measured (untimed), times measured, runs
 * prepare_baseline (untimed) and times baseline; empty steps are skipped. Taking the two side by
 * side keeps a shared machine's drifts out of the ratio. The benchmark's
 * time is that of `measured`; its counters are the median ratio and the
 * baseline's median time.
 */
struct Pair {
    std::function<void()> setup;            /* once, before the iterations */
    std::function<void()> prepare_measured; /* untimed, before each */
    std::function<void()> measured;
    std::function<void()> prepare_baseline;
    std::function<void()> baseline;
    std::function<void()> teardown; /* once, after them */
    double min_time = 0.5;
};
void RegisterPair(const std::string &name, const Pair &pair);

/* A ratio target read from the paired benchmark `pair`: PASS when the
 * ratio is at most `limit` (at least, when `at_least`); `reported_only`
 * targets are printed without a verdict. */
void AddTarget(const std::string &target, const std::string &what, const std::string &pair,
               double limit, bool at_least = false, bool reported_only = false);

/* A target measured outside Google Benchmark (memory). */
void AddMeasuredTarget(const std::string &target, const std::string &what, double ratio,
                       double limit, bool pass, const std::string &note);

/* Runs the registered benchmarks and prints the table; returns the number
 * of targets that failed. */
int RunAndReport(int argc, char **argv);

}  // namespace bench

#endif
