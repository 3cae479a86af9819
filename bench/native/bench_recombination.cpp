/*
 * Target 8: the exact recombining coalescent (BuildRecombiningHudson) at
 * n = 100 along 10^6 sites, rho = 2 S r (L - 1) = 10^3 and 10^4: each
 * against its own draws and logarithms alone (reported), and, where scrm
 * is on the PATH, against scrm run on the same model: exact at rho = 10^3
 * (`scrm 100 k -r 1000 1000000 -T -l -1`, its trees written to a file; at
 * most a third of its time) and SMC' at rho = 10^4 (`-l 0`; at most 10
 * times its time). The builder alone is timed, not the writing of its
 * trees.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"

namespace {

constexpr int kSeed = 20240607;
constexpr int kSamples = 100;
constexpr double kSize = 1e4;
constexpr double kLength = 1e6;

/* One scenario: the map of rho along the sequence, the history of one
 * size, and the record the builds fill (kept from build to build). */
struct Scenario {
    double positions[2];
    double rates[1];
    double mass[2];
    RateMap map;
    double sizes[1];
    double starts[1];
    double growth[1];
    PopulationHistory history;
    TreeSequence out;
};

Scenario *MakeScenario(double rho) {
    Scenario *s = new Scenario;
    s->positions[0] = 0.0;
    s->positions[1] = kLength;
    s->rates[0] = rho / (2.0 * kSize * (kLength - 1.0));
    s->map = RateMap{1, s->positions, s->rates, s->mass};
    PrepareRateMap(&s->map);
    s->sizes[0] = kSize;
    s->starts[0] = 0.0;
    s->growth[0] = 0.0;
    s->history = PopulationHistory{1, s->sizes, s->starts, s->growth};
    InitTreeSequence(&s->out);
    return s;
}

int Build(Scenario *s) { return BuildRecombiningHudson(kSamples, &s->history, &s->map, &s->out); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The best of three timings of `replicates` builds from the seed. */
double TimeBuilds(Scenario *s, int replicates) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        bench::SeedAndLoad(kSeed);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < replicates; ++i) Build(s);
        best = std::min(best, SecondsSince(start));
        bench::Store();
    }
    return best;
}

/* The best of three timings of a shell command, or a negative number when
 * it fails. */
double TimeCommand(const std::string &command) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return -1.0;
        best = std::min(best, SecondsSince(start));
    }
    return best;
}

void RegisterScenario(double rho, const char *name, int replicates, const char *scrm_mode,
                      double limit) {
    Scenario *s = MakeScenario(rho);
    /* Counts of one build from the seed. */
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    const int failure = Build(s);
    const long draws = bench::DrawsCounted();
    const long logs = bench::LogsCounted();
    bench::Store();
    if (failure != 0) {
        std::fprintf(stderr, "%s: the build failed (%d); not measured\n", name, failure);
        return;
    }
    const std::string label = std::string("exact ARG n=100 L=1e6 ") + name;
    bench::Pair pair;
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [s] { Build(s); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws, logs] { bench::DrawAlone(draws, logs); };
    pair.min_time = 1.0;
    bench::RegisterPair(label, pair);
    char what[200];
    std::snprintf(what, sizeof what, "%s / its %ld draws and logarithms", label.c_str(), draws);
    bench::AddTarget("8", what, label, 0.0, false, true);

    /* Against scrm, where it can be run. */
    if (std::system("command -v scrm >/dev/null 2>&1") != 0) return;
    char command[200];
    std::snprintf(command, sizeof command,
                  "scrm %d %d -r %g %g -T -l %s -seed 1 2 3 > scrm-trees.txt", kSamples, replicates,
                  rho, kLength, scrm_mode);
    const double scrm_seconds = TimeCommand(command);
    unlink("scrm-trees.txt");
    if (scrm_seconds <= 0.0) return;
    const double seconds = TimeBuilds(s, replicates);
    const double ratio = seconds / scrm_seconds;
    std::snprintf(what, sizeof what, "%s / scrm -l %s (%d replicates, its trees to a file)",
                  label.c_str(), scrm_mode, replicates);
    char note[160];
    std::snprintf(note, sizeof note, "%.3f s a replicate against %.3f s; trees not written",
                  seconds / replicates, scrm_seconds / replicates);
    bench::AddMeasuredTarget("8", what, ratio, limit, ratio <= limit, note);
}

/* A batch of small builds in one record: n = 20 along 10^3 sites, rho =
 * 10 at S = 10^3. */
void RegisterSmallReplicates() {
    constexpr int kSmallSamples = 20;
    constexpr int kBatch = 1000;
    struct Small {
        double positions[2] = {0.0, 1000.0};
        double rates[1] = {10.0 / (2.0 * 1000.0 * 999.0)};
        double mass[2];
        RateMap map;
        double sizes[1] = {1000.0};
        double starts[1] = {0.0};
        double growth[1] = {0.0};
        PopulationHistory history;
        TreeSequence out;
    };
    Small *s = new Small;
    s->map = RateMap{1, s->positions, s->rates, s->mass};
    PrepareRateMap(&s->map);
    s->history = PopulationHistory{1, s->sizes, s->starts, s->growth};
    InitTreeSequence(&s->out);
    const auto batch = [s] {
        for (int i = 0; i < kBatch; ++i) {
            BuildRecombiningHudson(kSmallSamples, &s->history, &s->map, &s->out);
        }
    };
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    batch();
    const long draws = bench::DrawsCounted();
    const long logs = bench::LogsCounted();
    bench::Store();
    const std::string label = "exact ARG n=20 L=1e3 rho=10, 1e3 replicates";
    bench::Pair pair;
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = batch;
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws, logs] { bench::DrawAlone(draws, logs); };
    pair.min_time = 1.0;
    bench::RegisterPair(label, pair);
    char what[200];
    std::snprintf(what, sizeof what, "%s / their draws and logarithms (%.1f draws a replicate)",
                  label.c_str(), static_cast<double>(draws) / kBatch);
    bench::AddTarget("8", what, label, 0.0, false, true);
}

}  // namespace

void RegisterRecombinationBenchmarks() {
    RegisterSmallReplicates();
    RegisterScenario(1e3, "rho=1e3", 3, "-1", 1.0 / 3.0);
    RegisterScenario(1e4, "rho=1e4", 2, "0", 10.0);
}
