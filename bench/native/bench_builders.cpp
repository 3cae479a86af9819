/*
 * Targets 1 and 2: each builder against the draws (and, for the
 * continuous-time builder, the logarithms) it makes, counted on the same
 * seed and made alone in a loop.
 */
#include <cmath>
#include <cstdio>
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

}  // namespace

void RegisterBuilderBenchmarks() {
    /* Wright-Fisher: n from 1e3 to 1e5, sizes from n/10 to 1e6 (no group
     * of more than 50 is then at all likely). */
    for (int n : {1000, 10000, 100000}) {
        std::set<double> sizes{n / 10.0, 1.0 * n, 10.0 * n, 1e6};
        for (double size : sizes) {
            if (size > 1e6) continue;
            const std::string label = "Wright-Fisher n=" + Power(n) + " N=" + Power(size);
            RegisterBuilder("1", label, Parameters(n, size, size, 0.0, 0.0), 2.0, false);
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
