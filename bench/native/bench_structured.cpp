/*
 * Target structured: the structured coalescent builder, 10000 genealogies
 * of n = 30 in three islands of 10 (M = 0.5, m = M / (2 S) leaving a
 * deme, half of it to each other), each written as a Newick line to a
 * file, against scrm on the same scenario (`scrm 30 10000 -I 3 10 10 10
 * 0.5 -T`, its output to a file, the whole command timed): at most a fifth
 * of scrm's time. The builder and its writing against their draws and
 * logarithms alone are reported beside it, and so is the builder alone
 * (nothing written). Without scrm on the path, only
 * the report is made.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"

namespace {

constexpr int kSeed = 20240612;
constexpr int kGenealogies = 10000;
constexpr int kDemes = 3;
constexpr int kSamples = 30;
constexpr double kSize = 10000.0;
constexpr double kM = 0.5;

/* The scenario's storage, kept for the length of the run. */
struct IslandScenario {
    double sizes[1];
    double starts[1];
    double growth[1];
    PopulationHistory histories[kDemes];
    double migration_starts[1];
    double migration[kDemes * kDemes];
    int sample_demes[kSamples];
    Demography demography;
};

IslandScenario *MakeScenario() {
    IslandScenario *s = new IslandScenario;
    s->sizes[0] = kSize;
    s->starts[0] = 0.0;
    s->growth[0] = 0.0;
    for (int i = 0; i < kDemes; ++i)
        s->histories[i] = PopulationHistory{1, s->sizes, s->starts, s->growth};
    s->migration_starts[0] = 0.0;
    const double m = kM / (2.0 * kSize);
    for (int i = 0; i < kDemes; ++i) {
        for (int j = 0; j < kDemes; ++j)
            s->migration[i * kDemes + j] = i == j ? 0.0 : m / (kDemes - 1);
    }
    for (int i = 0; i < kSamples; ++i) s->sample_demes[i] = i / (kSamples / kDemes);
    s->demography = Demography{
        kDemes,  s->histories, 1,      s->migration_starts, s->migration, 0, nullptr, nullptr,
        nullptr, nullptr,      nullptr};
    return s;
}

/* The genealogies, built and written one after the other. */
int BuildAndWrite(const IslandScenario *s, FILE *file) {
    for (int r = 0; r < kGenealogies; ++r) {
        BuildTreeStructuredHudson(kSamples, s->sample_demes, &s->demography);
        if (build_failure != 0) return build_failure;
        if (file != nullptr) PrintStoredGenealogy(kSamples, file);
    }
    return 0;
}

void BuildAndWriteToFile(const IslandScenario *s) {
    FILE *file = std::fopen("structured_tindrel.txt", "w");
    if (file == nullptr) return;
    BuildAndWrite(s, file);
    std::fclose(file);
}

}  // namespace

void RegisterStructuredBenchmarks() {
    const bool with_scrm = std::system("command -v scrm >/dev/null 2>&1") == 0;
    if (!with_scrm) std::printf("scrm is not installed: target structured is reported only\n");
    IslandScenario *const s = MakeScenario();

    AcquireStore(kSamples, 1, 0);
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    const int failure = BuildAndWrite(s, nullptr);
    const long draws = bench::DrawsCounted();
    const long logs = bench::LogsCounted();
    bench::Store();
    ReleaseStore();
    if (failure != 0) {
        std::fprintf(stderr, "structured: the build failed (%d); not measured\n", failure);
        return;
    }
    const std::string label = "structured n=30 3 islands M=0.5 x10000 Newick";
    char what[200];

    bench::Pair pair;
    pair.setup = [s] {
        AcquireStore(kSamples, 1, 0);
        bench::SeedAndLoad(kSeed);
        BuildAndWriteToFile(s);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [s] { BuildAndWriteToFile(s); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws, logs] { bench::DrawAlone(draws, logs); };
    pair.teardown = [] {
        ReleaseStore();
        std::remove("structured_tindrel.txt");
    };
    pair.min_time = 0.5;
    const std::string draws_label = label + ", draws";
    bench::RegisterPair(draws_label, pair);
    std::snprintf(what, sizeof what, "structured n=30 3 islands x10000 / its %ld draws and logs",
                  draws);
    bench::AddTarget("struct", what, draws_label, 0.0, false, true);

    bench::Pair alone = pair;
    alone.measured = [s] { BuildAndWrite(s, nullptr); };
    const std::string alone_label = label + ", unwritten";
    bench::RegisterPair(alone_label, alone);
    std::snprintf(what, sizeof what, "structured n=30 3 islands x10000, not written / its draws");
    bench::AddTarget("struct", what, alone_label, 0.0, false, true);

    if (!with_scrm) return;
    bench::Pair against = pair;
    against.prepare_baseline = nullptr;
    against.baseline = [] {
        if (std::system("scrm 30 10000 -I 3 10 10 10 0.5 -T -seed 1 2 3 > structured_scrm.txt") !=
            0)
            std::fprintf(stderr, "scrm failed\n");
    };
    against.min_time = 0.5;
    against.teardown = [] {
        ReleaseStore();
        std::remove("structured_tindrel.txt");
        std::remove("structured_scrm.txt");
    };
    const std::string scrm_label = label + ", scrm";
    bench::RegisterPair(scrm_label, against);
    std::snprintf(what, sizeof what,
                  "structured n=30 3 islands x10000 / scrm -I 3 10 10 10 0.5 -T");
    bench::AddTarget("struct", what, scrm_label, 0.2, false, false);
}
