/*
 * Targets 1 and 2: each builder against the draws (and, for the
 * continuous-time builder, the logarithms) it makes, counted on the same
 * seed and made alone in a loop.
 */
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"
#include "parameters.h"

namespace {

constexpr int kSeed = 20240605;

std::string Power(double value) {
    char text[32];
    const double exponent = std::log10(value);
    if (std::fabs(exponent - std::round(exponent)) < 1e-9) {
        std::snprintf(text, sizeof text, "1e%d", static_cast<int>(std::round(exponent)));
    } else {
        std::snprintf(text, sizeof text, "%g", value);
    }
    return text;
}

void Build(const SimulationParameters &parameters) {
    if (parameters.model == 0.0) {
        BuildTreeGenerations(&parameters);
    } else {
        BuildTreeHudson(&parameters);
    }
}

/* Registers the builder on `parameters` and its draws alone, and the
 * target comparing them. */
void RegisterBuilder(const std::string &target, const std::string &label,
                     const SimulationParameters &parameters, double limit, bool reported_only) {
    /* Count the draws and logarithms of one build from the seed. */
    AcquireStore(parameters.nbr_samples, parameters.model == 0.0, parameters.model == 0.0);
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    Build(parameters);
    const long draws = bench::DrawsCounted();
    const long logs = bench::LogsCounted();
    bench::Store();
    const int failure = build_failure;
    ReleaseStore();
    if (failure != 0) {
        std::fprintf(stderr, "%s: the build was abandoned (%d); not measured\n", label.c_str(),
                     failure);
        return;
    }

    bench::Pair pair;
    /* One untimed build first, so that the store's pages are in place (a
     * call pays for fresh pages; the builders' ratios are taken without). */
    pair.setup = [parameters] {
        AcquireStore(parameters.nbr_samples, parameters.model == 0.0, parameters.model == 0.0);
        bench::SeedAndLoad(kSeed);
        Build(parameters);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [parameters] { Build(parameters); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws, logs] { bench::DrawAlone(draws, logs); };
    pair.teardown = [] { ReleaseStore(); };
    pair.min_time = draws > 5000000 ? 1.0 : 0.5;
    bench::RegisterPair(label, pair);
    char what[160];
    std::snprintf(what, sizeof what, "%s / its %ld draws%s", label.c_str(), draws,
                  logs > 0 ? " and logarithms" : "");
    bench::AddTarget(target, what, label, limit, false, reported_only);

    /* Where few generations pass, the leaf set-up, which resets a line of
     * memory in every one of the 2n - 1 slots, weighs against the draws:
     * it is reported beside them. */
    if (parameters.model == 0.0 && parameters.size_before <= parameters.nbr_samples) {
        bench::Pair set_up = pair;
        const int n = parameters.nbr_samples;
        set_up.measured = [n] { SetUpLeaves(n); };
        const std::string set_up_label = label + ": leaf set-up alone, draws";
        bench::RegisterPair(set_up_label, set_up);
        std::snprintf(what, sizeof what, "%s: its leaf set-up alone / its draws", label.c_str());
        bench::AddTarget(target, what, set_up_label, limit, false, true);
    }
}

/* The coalescent in a history of ten epochs without growth, against the
 * one-change builder on the same sample plus the history's extra draws
 * (one waiting time for each start crossed): target 7; and in a growing
 * history, against its draws, logarithms, exponentials and log1p alone,
 * reported. */
void RegisterHistoryBenchmarks() {
    static const double sizes[10] = {10000, 15000, 8000,  20000, 12000,
                                     9000,  16000, 11000, 14000, 20000};
    static const double starts[10] = {0, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000, 30000};
    static const double no_growth[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const double growth[3] = {0.001, 0.0, 0.0};
    static const PopulationHistory ten_epochs = {10, sizes, starts, no_growth};
    static const PopulationHistory growing = {3, sizes, starts, growth};
    const int n = 10000;
    const SimulationParameters one_change = Parameters(n, 10000, 20000, 5000, 1.0);

    /* Counts of one build from the seed. */
    auto count = [n](const std::function<void()> &build, long *draws, long *logs,
                     long *growth_calls) {
        AcquireStore(n, 0, 0);
        bench::SeedAndLoad(kSeed);
        bench::ResetCounts();
        build();
        *draws = bench::DrawsCounted();
        *logs = bench::LogsCounted();
        *growth_calls = bench::GrowthCallsCounted();
        bench::Store();
        ReleaseStore();
    };
    long history_draws, history_logs, history_growth, change_draws, change_logs, change_growth;
    count([n] { BuildTreeHudsonHistory(n, &ten_epochs); }, &history_draws, &history_logs,
          &history_growth);
    count([one_change] { BuildTreeHudson(&one_change); }, &change_draws, &change_logs,
          &change_growth);
    const long extra_draws = history_draws - change_draws;
    const long extra_logs = history_logs - change_logs;

    bench::Pair pair;
    pair.setup = [n] {
        AcquireStore(n, 1, 0);
        bench::SeedAndLoad(kSeed);
        BuildTreeHudsonHistory(n, &ten_epochs);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [n] { BuildTreeHudsonHistory(n, &ten_epochs); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [one_change, extra_draws, extra_logs] {
        BuildTreeHudson(&one_change);
        bench::DrawAlone(extra_draws > 0 ? extra_draws : 0, extra_logs > 0 ? extra_logs : 0);
    };
    pair.teardown = [] { ReleaseStore(); };
    const std::string label = "coalescent n=1e4, 10 epochs";
    bench::RegisterPair(label, pair);
    char what[160];
    std::snprintf(what, sizeof what, "%s / one change and its %ld extra draws", label.c_str(),
                  extra_draws);
    bench::AddTarget("7", what, label, 1.1, false, false);

    long draws, logs, growth_calls;
    count([n] { BuildTreeHudsonHistory(n, &growing); }, &draws, &logs, &growth_calls);
    bench::Pair grown = pair;
    grown.setup = [n] {
        AcquireStore(n, 1, 0);
        bench::SeedAndLoad(kSeed);
        BuildTreeHudsonHistory(n, &growing);
    };
    grown.measured = [n] { BuildTreeHudsonHistory(n, &growing); };
    grown.baseline = [draws, logs, growth_calls] { bench::DrawAlone(draws, logs, growth_calls); };
    const std::string grown_label = "coalescent n=1e4, growth then 2 epochs";
    bench::RegisterPair(grown_label, grown);
    std::snprintf(what, sizeof what, "%s / its %ld draws, logarithms and %ld exp and log1p",
                  grown_label.c_str(), draws, growth_calls);
    bench::AddTarget("7", what, grown_label, 0.0, false, true);
}

}  // namespace

void RegisterBuilderBenchmarks() {
    RegisterHistoryBenchmarks();
    /* Wright-Fisher: n from 1e3 to 1e5, sizes from n/10 to 1e6 (no group
     * of more than 50 is then at all likely); at most 2x the draws, 3x at
     * N = n/10. */
    for (int n : {1000, 10000, 100000}) {
        std::set<double> sizes{n / 10.0, 1.0 * n, 10.0 * n, 1e6};
        for (double size : sizes) {
            if (size > 1e6) continue;
            const std::string label = "Wright-Fisher n=" + Power(n) + " N=" + Power(size);
            /* At N = n/10 many lineages share parents each generation and
             * the 432-byte node records bound the merges: at most 3x the
             * draws up to n = 1e4, reported beyond. */
            const bool crowded = size == n / 10.0;
            RegisterBuilder("1", label, Parameters(n, size, size, 0.0, 0.0), crowded ? 3.0 : 2.0,
                            crowded && n > 10000);
        }
    }
    /* One size change on the way. */
    RegisterBuilder("1", "Wright-Fisher n=1e4 N=1e5 then 1e3 from g=2000",
                    Parameters(10000, 1e5, 1e3, 2000, 0.0), 2.0, false);

    /* Continuous time: the ratio is a target up to 1e4 and reported beyond. */
    for (int n : {100, 1000, 10000, 100000, 1000000}) {
        const std::string label = "coalescent n=" + Power(n);
        RegisterBuilder("2", label, Parameters(n, 10000, 20000, 5000, 1.0), 1.5, n > 10000);
    }
}
