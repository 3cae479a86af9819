/*
 * Target smc': the SMC' builder alone, filling its tree sequence, against
 * scrm's SMC' (`scrm n 1 -r rho L -T -l 0`, its trees written as text to
 * a file, the whole command timed) on the same scenario: at most half of
 * scrm's time, at n = 100 and 1000 with rho = 1000 and at n = 1000 with
 * rho = 1e4, L = 1e6 (r = rho / (2 S (L - 1))). The builder against its
 * draws and logarithms alone is reported beside it. Without scrm on the
 * path, only the report is made.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"

namespace {

constexpr int kSeed = 20240611;

struct SmcCase {
    int n;
    double rho;
    double length;
};

/* The scenario's storage, kept for the length of the run. */
struct SmcScenario {
    int n;
    double size;
    double positions[2];
    double rates[1];
    double mass[2];
    double sizes[1];
    double starts[1];
    double growth[1];
    RateMap map;
    PopulationHistory history;
    TreeSequence record;
};

SmcScenario *MakeScenario(const SmcCase &c) {
    SmcScenario *s = new SmcScenario;
    s->n = c.n;
    s->size = 10000.0;
    s->positions[0] = 0.0;
    s->positions[1] = c.length;
    s->rates[0] = c.rho / (2.0 * s->size * (c.length - 1.0));
    s->map = RateMap{1, s->positions, s->rates, s->mass};
    PrepareRateMap(&s->map);
    s->sizes[0] = s->size;
    s->starts[0] = 0.0;
    s->growth[0] = 0.0;
    s->history = PopulationHistory{1, s->sizes, s->starts, s->growth};
    InitTreeSequence(&s->record);
    return s;
}

int Build(SmcScenario *s) { return BuildSmcPrime(s->n, &s->history, &s->map, &s->record); }

std::string Power(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "1e%d", static_cast<int>(std::lround(std::log10(value))));
    return text;
}

void RegisterCase(const SmcCase &c, bool with_scrm) {
    SmcScenario *const s = MakeScenario(c);
    bench::SeedAndLoad(kSeed);
    bench::ResetCounts();
    const int failure = Build(s);
    const long draws = bench::DrawsCounted();
    const long logs = bench::LogsCounted();
    const size_t trees = s->record.nbr_breaks - 1;
    bench::Store();
    if (failure != 0) {
        std::fprintf(stderr, "SMC' n=%d rho=%g: the build failed (%d); not measured\n", c.n, c.rho,
                     failure);
        return;
    }
    const std::string label =
        "SMC' n=" + Power(c.n) + " rho=" + Power(c.rho) + " L=" + Power(c.length);
    char what[200];

    bench::Pair pair;
    pair.setup = [s] {
        bench::SeedAndLoad(kSeed);
        Build(s);
    };
    pair.prepare_measured = [] { bench::SeedAndLoad(kSeed); };
    pair.measured = [s] { Build(s); };
    pair.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    pair.baseline = [draws, logs] { bench::DrawAlone(draws, logs); };
    pair.min_time = 0.5;
    const std::string draws_label = label + ", draws";
    bench::RegisterPair(draws_label, pair);
    std::snprintf(what, sizeof what, "%s (%zu trees) / its %ld draws and logarithms", label.c_str(),
                  trees, draws);
    bench::AddTarget("smc'", what, draws_label, 0.0, false, true);

    if (!with_scrm) return;
    char command[200];
    std::snprintf(command, sizeof command,
                  "scrm %d 1 -r %.17g %.17g -T -l 0 -seed 1 2 3 > smc_prime_scrm.txt", c.n, c.rho,
                  c.length);
    const std::string scrm_command = command;
    bench::Pair against = pair;
    against.prepare_baseline = nullptr;
    against.baseline = [scrm_command] {
        if (std::system(scrm_command.c_str()) != 0) std::fprintf(stderr, "scrm failed\n");
    };
    /* scrm takes seconds where the builder takes a fraction of one: one
     * pair an iteration is enough. */
    against.min_time = 0.01;
    against.teardown = [] { std::remove("smc_prime_scrm.txt"); };
    const std::string scrm_label = label + ", scrm -l 0";
    bench::RegisterPair(scrm_label, against);
    std::snprintf(what, sizeof what, "%s / scrm -T -l 0 writing its trees", label.c_str());
    bench::AddTarget("smc'", what, scrm_label, 0.5, false, false);
}

}  // namespace

void RegisterSmcPrimeBenchmarks() {
    const bool with_scrm = std::system("command -v scrm >/dev/null 2>&1") == 0;
    if (!with_scrm) std::printf("scrm is not installed: target smc' is reported only\n");
    for (const SmcCase &c :
         {SmcCase{100, 1e3, 1e6}, SmcCase{1000, 1e3, 1e6}, SmcCase{1000, 1e4, 1e6}}) {
        RegisterCase(c, with_scrm);
    }
}
