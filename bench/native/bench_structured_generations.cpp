/*
 * Wright-Fisher with demes (BuildTreeStructuredGenerations) against the
 * draws it makes, counted on the same seed and made alone in a loop, as
 * target 1 measures the one-deme builder: with migration, at most 2x its
 * draws (the moves' and the parents'). Reported beside it: a split and a
 * mass migration on the way, and one deme without migration against the
 * one-deme builder on the same history.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"

namespace {

constexpr int kSeed = 20240611;

/* A demography held by value, and its sample. */
struct Scenario {
    std::vector<double> sizes, starts, growth;
    std::vector<PopulationHistory> histories;
    std::vector<double> migration_starts, migration;
    std::vector<double> event_times, event_proportions;
    std::vector<int> event_kinds, event_sources, event_destinations;
    std::vector<int> sample_demes;
    Demography demography;
};

/* d demes of `size` copies, island migration m (m / (d - 1) to each
 * other deme), n lineages spread over the demes in turn. */
Scenario *MakeIsland(int nbr_demes, double size, double m, int n) {
    Scenario *s = new Scenario;
    const size_t d = static_cast<size_t>(nbr_demes);
    s->sizes.assign(d, size);
    s->starts.assign(d, 0.0);
    s->growth.assign(d, 0.0);
    for (size_t i = 0; i < d; ++i) {
        s->histories.push_back(PopulationHistory{1, &s->sizes[i], &s->starts[i], &s->growth[i]});
    }
    s->migration_starts.push_back(0.0);
    s->migration.assign(d * d, 0.0);
    for (size_t i = 0; i < d; ++i) {
        for (size_t j = 0; j < d; ++j) {
            if (i != j) s->migration[i * d + j] = m / static_cast<double>(d - 1);
        }
    }
    for (int i = 0; i < n; ++i) s->sample_demes.push_back(i % nbr_demes);
    return s;
}

void AddEvent(Scenario *s, double time, int kind, int source, int destination, double proportion) {
    s->event_times.push_back(time);
    s->event_kinds.push_back(kind);
    s->event_sources.push_back(source);
    s->event_destinations.push_back(destination);
    s->event_proportions.push_back(proportion);
}

const Demography *Finish(Scenario *s) {
    Demography &dem = s->demography;
    dem.nbr_demes = static_cast<int>(s->histories.size());
    dem.histories = s->histories.data();
    dem.nbr_migration_epochs = static_cast<int>(s->migration_starts.size());
    dem.migration_starts = s->migration_starts.data();
    dem.migration = s->migration.data();
    dem.nbr_events = static_cast<int>(s->event_times.size());
    dem.event_times = s->event_times.data();
    dem.event_kinds = s->event_kinds.data();
    dem.event_sources = s->event_sources.data();
    dem.event_destinations = s->event_destinations.data();
    dem.event_proportions = s->event_proportions.data();
    return &dem;
}

void Build(const Scenario *s) {
    BuildTreeStructuredGenerations(static_cast<int>(s->sample_demes.size()), s->sample_demes.data(),
                                   &s->demography);
}

/* Registers the builder on a scenario against its draws alone, and the
 * target comparing them. */
void RegisterScenario(const std::string &label, Scenario *s, double limit, bool reported_only) {
    const int n = static_cast<int>(s->sample_demes.size());
    AcquireStore(n, 1, 1);
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    Build(s);
    const long draws = bench::DrawsCounted();
    bench::Store();
    const int failure = build_failure;
    ReleaseStore();
    if (failure != 0) {
        std::fprintf(stderr, "%s: the build was abandoned (%d); not measured\n", label.c_str(),
                     failure);
        return;
    }
    bench::Pair pair;
    /* One untimed build first, so that the store's pages are in place. */
    pair.setup = [s, n] {
        AcquireStore(n, 1, 1);
        bench::SeedAndLoad(kSeed);
        Build(s);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [s] { Build(s); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws] { bench::DrawAlone(draws, 0); };
    pair.teardown = [] { ReleaseStore(); };
    pair.min_time = draws > 5000000 ? 1.0 : 0.5;
    bench::RegisterPair(label, pair);
    char what[200];
    std::snprintf(what, sizeof what, "%s / its %ld draws", label.c_str(), draws);
    bench::AddTarget("demes", what, label, limit, false, reported_only);
}

/* One deme without migration or events against the one-deme builder on
 * its history, reported. */
void RegisterOneDeme(int n, double size) {
    Scenario *s = MakeIsland(1, size, 0.0, n);
    Finish(s);
    const PopulationHistory *history = &s->histories[0];
    bench::Pair pair;
    pair.setup = [s, n] {
        AcquireStore(n, 1, 1);
        bench::SeedAndLoad(kSeed);
        Build(s);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [s] { Build(s); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [n, history] { BuildTreeGenerationsHistory(n, history); };
    pair.teardown = [] { ReleaseStore(); };
    char label[120];
    std::snprintf(label, sizeof label, "Wright-Fisher 1 deme n=%d N=%g, as demes", n, size);
    bench::RegisterPair(label, pair);
    char what[200];
    std::snprintf(what, sizeof what, "%s / the one-deme builder", label);
    bench::AddTarget("demes", what, label, 0.0, false, true);
}

}  // namespace

void RegisterStructuredGenerationsBenchmarks() {
    /* Island models: 2 and 4 demes of 1e4 copies; the first hundred
     * generations, with most lineages, and the long tail of a few that
     * must meet in one deme both weigh. */
    for (int n : {1000, 10000}) {
        for (int d : {2, 4}) {
            for (double m : {1e-3, 1e-2}) {
                char label[120];
                std::snprintf(label, sizeof label,
                              "Wright-Fisher %d demes n=%d N=1e4 each, island m=%g", d, n, m);
                Scenario *s = MakeIsland(d, 1e4, m, n);
                Finish(s);
                RegisterScenario(label, s, 2.0, false);
            }
        }
    }
    /* Events on the way: at 200 a mass migration of half of deme 1 into
     * deme 0, at 500 deme 1 splits into deme 0 (its rows and columns 0
     * from then on, as R compiles a split). */
    {
        Scenario *s = MakeIsland(2, 1e4, 1e-3, 10000);
        AddEvent(s, 200, DEMOGRAPHY_MASS_MIGRATION, 1, 0, 0.5);
        AddEvent(s, 500, DEMOGRAPHY_SPLIT, 1, 0, 1.0);
        s->migration_starts.push_back(500);
        s->migration.insert(s->migration.end(), {0, 0, 0, 0});
        Finish(s);
        RegisterScenario("Wright-Fisher 2 demes n=1e4 N=1e4, mass migration and split", s, 2.0,
                         false);
    }
    RegisterOneDeme(10000, 1e4);
    RegisterOneDeme(1000, 100);
}
