/*
 * Links R's random generator and Google Benchmark into a harness that times work against a
 * baseline and judges the ratio. Wrapped maths and random calls add to shared counters, which
 * callers reset, read back and pass to the loop of bare draws. Registered pairs leave a median
 * ratio under their name, and the final run joins those ratios to the stored targets by that same
 * name. R must be started before anything is seeded, and pairs and targets must be registered
 * before the run that reports them.
 */
#include "bench_support.h"

#define R_NO_REMAP
#include <R_ext/Random.h>
#include <Rembedded.h>
#include <Rinternals.h>
#include <Rversion.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

extern "C" {
/* The real routines behind the link-time wrappers (-Wl,--wrap=...). */
double __real_unif_rand(void);
double __real_log(double);
double __real_exp(double);
double __real_log1p(double);

namespace {
long draws_counted = 0;
long logs_counted = 0;
long growth_calls_counted = 0;
}  // namespace

// The linker sends calls of exp here, and only the __real_ name reaches the library's routine;
// calling exp itself would come back here without end. The counters are plain longs, so counting
// assumes a single thread.
double __wrap_exp(double x) {
    ++growth_calls_counted;
    return __real_exp(x);
}

double __wrap_log1p(double x) {
    ++growth_calls_counted;
    return __real_log1p(x);
}

double __wrap_unif_rand(void) {
    ++draws_counted;
    return __real_unif_rand();
}

double __wrap_log(double x) {
    ++logs_counted;
    return __real_log(x);
}
}

namespace bench {

namespace {

bool r_started = false;
// mkdtemp overwrites the X's in place, so this must be a writable array; the finished name is what
// gets removed at the end.
char scratch_directory[] = "/tmp/tindrel-bench-XXXXXX";
volatile double sink = 0.0;

struct Target {
    std::string target, what, pair, note;
    double limit, ratio;
    bool at_least, reported_only, measured, pass;
};
// Rows are printed in the order they were added. A row with measured unset gets its ratio and
// verdict only in RunAndReport.
std::vector<Target> targets;

/* Keeps the console output and, per paired benchmark, the median over
 * repetitions of its median ratio (the only run's, without repetitions). */
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const auto ratio = run.counters.find("ratio");
            if (ratio == run.counters.end()) continue;
            // The bare function name, without the suffixes the library appends for settings such
            // as the minimum time, so that it equals the name given to RegisterPair.
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                // With repetitions, the first one's ratio holds the place until the median
                // aggregate overwrites it; the mean and the other aggregates are passed over.
                if (run.aggregate_name == "median") ratios[name] = ratio->second.value;
            } else if (run.repetitions <= 1 || ratios.find(name) == ratios.end()) {
                ratios[name] = ratio->second.value;
            }
        }
    }
    std::map<std::string, double> ratios;
};

// Takes a copy because sorting reorders it. An even count averages the middle two: 1, 2, 4, 9
// gives 3. No values give 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void StartR() {
    if (r_started) return;
    // The final 0 keeps an R_HOME that is already set.
    setenv("R_HOME", "/usr/lib/R", 0);
    char name[] = "tindrel-bench", vanilla[] = "--vanilla", silent[] = "--silent",
         quiet[] = "--no-echo";
    char *argv[] = {name, vanilla, silent, quiet};
    Rf_initEmbeddedR(4, argv);
    r_started = true;
}

void EnterScratchDirectory() {
    if (mkdtemp(scratch_directory) == nullptr || chdir(scratch_directory) != 0) {
        std::perror("tindrel-bench: temporary directory");
        std::exit(1);
    }
}

void LeaveScratchDirectory() {
    // The name is relative, so this must come before the chdir, and rmdir removes only an empty
    // directory.
    unlink("tree.dat");
    if (chdir("/") == 0) rmdir(scratch_directory);
}

void Seed(int seed) {
    // The call object is protected because evaluating it allocates, which may run R's collector.
    SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(seed)));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
}

void SeedAndLoad(int seed) {
    Seed(seed);
    // set.seed leaves the state in R's own variable; GetRNGstate then reads it for unif_rand, so
    // the seeding has to come first.
    GetRNGstate();
}

void Store() { PutRNGstate(); }

std::string StreamDescription() {
    char text[200];
    std::snprintf(text, sizeof text,
                  "unif_rand is R %s.%s's own (Mersenne-Twister, Inversion, set.seed per "
                  "iteration), from libR embedded in this process",
                  R_MAJOR, R_MINOR);
    return text;
}

void ResetCounts() { draws_counted = logs_counted = growth_calls_counted = 0; }
long DrawsCounted() { return draws_counted; }
long LogsCounted() { return logs_counted; }
long GrowthCallsCounted() { return growth_calls_counted; }

void DrawAlone(long draws, long logs, long growth_calls) {
    double total = 0.0;
    // The logged draws count towards the total: draws = 10 and logs = 4 make four logged draws
    // here and six bare ones in the next loop.
    for (long i = 0; i < logs; ++i) total += std::log(1.0 - unif_rand());
    for (long i = logs; i < draws; ++i) total += unif_rand();
    /* as a growing epoch turns a waiting time: an exponential, then log1p */
    for (long i = 0; i + 1 < growth_calls; i += 2) {
        // Each pass makes two calls, so an odd count loses its last one: 5 gives two passes. The
        // mask keeps the exponent between 0 and -1.022 however long the loop.
        total += std::log1p(std::exp(-1e-3 * static_cast<double>(i & 1023)));
    }
    // Writing to a volatile keeps the compiler from dropping the loops as unused work.
    sink = sink + total;
}

void RegisterPair(const std::string &name, const Pair &pair) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [pair](benchmark::State &state) {
                                     // The library may call this function several times while it
                                     // settles the iteration count, so setup and teardown run once
                                     // per call and must balance each time.
                                     if (pair.setup) pair.setup();
                                     std::vector<double> ratios, baselines;
                                     for (auto _ : state) {
                                         if (pair.prepare_measured) pair.prepare_measured();
                                         auto start = std::chrono::steady_clock::now();
                                         pair.measured();
                                         const double measured_seconds = Seconds(start);
                                         if (pair.prepare_baseline) pair.prepare_baseline();
                                         start = std::chrono::steady_clock::now();
                                         pair.baseline();
                                         const double baseline_seconds = Seconds(start);
                                         // Only the measured part is reported as time, so the
                                         // minimum time is filled by it alone; a pair with a slow
                                         // baseline runs for longer than that on the clock.
                                         state.SetIterationTime(measured_seconds);
                                         ratios.push_back(measured_seconds / baseline_seconds);
                                         baselines.push_back(baseline_seconds);
                                     }
                                     if (pair.teardown) pair.teardown();
                                     state.counters["ratio"] = Median(ratios);
                                     state.counters["baseline_ms"] = 1e3 * Median(baselines);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(pair.min_time);
}

void AddTarget(const std::string &target, const std::string &what, const std::string &pair,
               double limit, bool at_least, bool reported_only) {
    // The pair name must match the registered one exactly, since a row with no ratio under its
    // name is left out of the table.
    targets.push_back({target, what, pair, "", limit, 0.0, at_least, reported_only, false, false});
}

void AddMeasuredTarget(const std::string &target, const std::string &what, double ratio,
                       double limit, bool pass, const std::string &note) {
    targets.push_back({target, what, "", note, limit, ratio, false, false, true, pass});
}

int RunAndReport(int argc, char **argv) {
    // Takes the library's own flags, such as a filter, out of the arguments before the run.
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%s\n", StreamDescription().c_str());
    std::printf("%-7s %-68s %8s %8s  %s\n", "target", "what", "ratio", "limit", "result");
    int failed = 0;
    for (Target &t : targets) {
        if (!t.measured) {
            const auto found = reporter.ratios.find(t.pair);
            if (found == reporter.ratios.end()) continue; /* filtered out */
            t.ratio = found->second;
            // The limit itself passes either way: with a limit of 5, a ratio of 5.0 passes both as
            // a floor and as a ceiling, while 6 passes only as a floor.
            t.pass = t.at_least ? t.ratio >= t.limit : t.ratio <= t.limit;
        }
        char limit[32];
        std::snprintf(limit, sizeof limit, "%s%g", t.at_least ? ">= " : "<= ", t.limit);
        const char *result = t.reported_only ? "(report)" : t.pass ? "PASS" : "FAIL";
        if (!t.reported_only && !t.pass) ++failed;
        std::printf("%-7s %-68s %8.3f %8s  %s%s%s\n", t.target.c_str(), t.what.c_str(), t.ratio,
                    t.reported_only ? "-" : limit, result, t.note.empty() ? "" : "  ",
                    t.note.c_str());
    }
    std::fflush(stdout);
    return failed;
}

}  // namespace bench
