/* Wright-Fisher with demes (BuildTreeStructuredGenerations), driven by a
 * scripted random stream: one deme is the one-deme builder, draw for draw
 * and node for node; a lineage moves before it draws its parent in the
 * deme it moved to; events at time t apply before generation t + 1; mass
 * migrations draw one uniform a lineage of their source; the pair chain's
 * mean coalescence times; lineages that can never meet; interrupts and
 * failed allocations. */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* A demography held by value: demes with their histories, migration
 * epochs (a d x d matrix each, row-major) and events. */
struct DemesFor {
    void AddDeme(std::vector<double> sizes, std::vector<double> starts = {0.0},
                 std::vector<double> growth = {}) {
        held.push_back(
            std::make_unique<HistoryFor>(std::move(sizes), std::move(starts), std::move(growth)));
    }
    void AddMigration(double start, std::vector<double> matrix) {
        migration_starts.push_back(start);
        migration.insert(migration.end(), matrix.begin(), matrix.end());
    }
    void AddEvent(double time, int kind, int source, int destination, double proportion = 1.0) {
        times.push_back(time);
        kinds.push_back(kind);
        sources.push_back(source);
        destinations.push_back(destination);
        proportions.push_back(proportion);
    }
    const Demography *Get() {
        histories.clear();
        for (const auto &h : held) histories.push_back(h->history);
        demography.nbr_demes = static_cast<int>(held.size());
        demography.histories = histories.data();
        demography.nbr_migration_epochs = static_cast<int>(migration_starts.size());
        demography.migration_starts = migration_starts.data();
        demography.migration = migration.data();
        demography.nbr_events = static_cast<int>(times.size());
        demography.event_times = times.data();
        demography.event_kinds = kinds.data();
        demography.event_sources = sources.data();
        demography.event_destinations = destinations.data();
        demography.event_proportions = proportions.data();
        return &demography;
    }
    std::vector<std::unique_ptr<HistoryFor>> held;
    std::vector<PopulationHistory> histories;
    std::vector<double> migration_starts, migration;
    std::vector<double> times, proportions;
    std::vector<int> kinds, sources, destinations;
    Demography demography;
};

/* What a build left: its outcome, draws, and every node it made (time and
 * children's slots), in the order made. */
struct Outcome {
    int failure;
    double failure_generation;
    long draws;
    long checks;
    std::string log;
    int nbr_nodes;
    std::vector<std::vector<double>> nodes;
    std::string newick;
};

Outcome Record(int n) {
    Outcome o;
    o.failure = build_failure;
    o.failure_generation = build_failure_generation;
    o.draws = scripted::Draws();
    o.checks = scripted::InterruptChecks();
    o.log = scripted::CallLog();
    o.nbr_nodes = nbr_nodes;
    if (build_failure == 0) {
        for (int k = n; k < nbr_nodes; ++k) {
            std::vector<double> node{tree[k].time, static_cast<double>(tree[k].nbr_children)};
            for (int c = 0; c < tree[k].nbr_children; ++c) {
                node.push_back(static_cast<double>(tree[k].children[c] - tree));
            }
            o.nodes.push_back(node);
        }
        o.newick = NewickOf(&tree[nbr_nodes - 1]);
    }
    return o;
}

void ExpectSame(const Outcome &a, const Outcome &b, const std::string &what) {
    EXPECT_EQ(a.failure, b.failure) << what;
    if (std::isnan(a.failure_generation)) {
        EXPECT_TRUE(std::isnan(b.failure_generation)) << what;
    } else {
        EXPECT_EQ(a.failure_generation, b.failure_generation) << what;
    }
    EXPECT_EQ(a.draws, b.draws) << what;
    EXPECT_EQ(a.checks, b.checks) << what;
    EXPECT_EQ(a.log, b.log) << what;
    EXPECT_EQ(a.nbr_nodes, b.nbr_nodes) << what;
    EXPECT_EQ(a.nodes, b.nodes) << what;
    EXPECT_EQ(a.newick, b.newick) << what;
}

void BuildStructured(const std::vector<int> &sample_demes, DemesFor *demes) {
    BuildTreeStructuredGenerations(static_cast<int>(sample_demes.size()), sample_demes.data(),
                                   demes->Get());
}

double RootTime() { return tree[nbr_nodes - 1].time; }

}  // namespace

TEST(StructuredGenerations, OneDemeIsTheOneDemeBuilder) {
    /* One deme, no migration, no event: the draws, the interrupt checks
     * and every node, in the order made, are BuildTreeGenerationsHistory's
     * for the same stream, with the merge pass (scratch) and the scan,
     * on a blank store and a used one (which the builders set up in
     * different ways). The crowded cases (size n/10) make many groups a
     * generation, whose merges move lineages between slots. */
    const struct Case {
        const char *name;
        int n;
        std::vector<double> sizes, starts, growth;
    } cases[] = {
        {"constant", 50, {1000}, {0}, {}},
        {"one change", 200, {100, 10000}, {0, 30}, {}},
        {"growth then constant", 100, {500, 40}, {0, 60}, {0.01, 0}},
        {"crowded, above the pairwise limit", 300, {30}, {0}, {}},
        {"crowded, pairwise", 12, {3}, {0}, {}},
        {"too many children at generation 3", 60, {1e6, 1}, {0, 3}, {}},
    };
    for (const Case &c : cases) {
        HistoryFor history(c.sizes, c.starts, c.growth);
        DemesFor demes;
        demes.AddDeme(c.sizes, c.starts, c.growth);
        demes.AddMigration(0.0, {0.0});
        const std::vector<int> sample(static_cast<size_t>(c.n), 0);
        for (bool with_scratch : {true, false}) {
            for (bool structured_first : {true, false}) {
                const std::string what = std::string(c.name) +
                                         (with_scratch ? ", merge pass" : ", scan") +
                                         (structured_first ? ", structured first" : "");
                StoreFor store(c.n, with_scratch);
                Outcome one, structured;
                for (int round = 0; round < 2; ++round) {
                    scripted::ScriptRandom(static_cast<std::uint64_t>(c.n) + 7);
                    if ((round == 0) == structured_first) {
                        BuildStructured(sample, &demes);
                        structured = Record(c.n);
                    } else {
                        BuildTreeGenerationsHistory(c.n, &history.history);
                        one = Record(c.n);
                    }
                }
                ExpectSame(one, structured, what);
                EXPECT_GT(one.draws, c.n) << what;
            }
        }
    }
}

TEST(StructuredGenerations, ALineageMovesThenDrawsItsParentInItsNewDeme) {
    /* Deme 0 of 10 copies, deme 1 of 1000; a lineage of deme 0 moves to
     * deme 1 with probability 0.5, none moves from deme 1 (no draw). Leaf
     * 0 is in deme 0, leaf 1 in deme 1. */
    const struct Case {
        const char *name;
        std::vector<double> uniforms;
        double root_time;
    } cases[] = {
        {"leaf 0 moves (0.25), then both draw parent 500 of deme 1", {0.25, 0.5, 0.5004}, 1},
        {"leaf 0 stays (0.75) and draws parent 5 of deme 0, leaf 1 parent 5 of deme 1: "
         "apart; then as above",
         {0.75, 0.55, 0.005, 0.25, 0.5, 0.5004},
         2},
    };
    for (const Case &c : cases) {
        for (bool with_scratch : {true, false}) {
            StoreFor store(2, with_scratch);
            DemesFor demes;
            demes.AddDeme({10});
            demes.AddDeme({1000});
            demes.AddMigration(0.0, {0, 0.5, 0, 0});
            scripted::Script(c.uniforms);
            BuildStructured({0, 1}, &demes);
            ASSERT_EQ(build_failure, 0) << c.name;
            EXPECT_EQ(scripted::Draws(), static_cast<long>(c.uniforms.size())) << c.name;
            EXPECT_EQ(RootTime(), c.root_time) << c.name;
            EXPECT_EQ(nbr_nodes, 3) << c.name;
        }
    }
}

TEST(StructuredGenerations, AMigrationEpochHoldsFromTheGenerationAfterItsStart) {
    /* Deme 0 of 1000 copies, deme 1 of 10; no migration until the epoch
     * from time 2, where deme 0's lineages all move to deme 1 (any u moves
     * them). Generations 1 and 2 draw parents only (leaf 0: 0.1, parent
     * 100 of deme 0; leaf 1: 0.2 and 0.35, parents 2 and 3 of deme 1);
     * generation 3 leaf 0's move (0.36), then the parents, 5 and 5 of
     * deme 1. Had the epoch held from generation 2, leaf 0 would have
     * moved on 0.1 and merged with leaf 1 on parent 3 there. An epoch from
     * time 1.5 holds from generation 2. */
    for (double start : {2.0, 1.5}) {
        StoreFor store(2);
        DemesFor demes;
        demes.AddDeme({1000});
        demes.AddDeme({10});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddMigration(start, {0, 1, 0, 0});
        std::vector<double> uniforms{0.1, 0.2};
        if (start == 2.0) uniforms.insert(uniforms.end(), {0.1, 0.35});
        uniforms.insert(uniforms.end(), {0.36, 0.55, 0.56});
        scripted::Script(uniforms);
        BuildStructured({0, 1}, &demes);
        ASSERT_EQ(build_failure, 0);
        EXPECT_EQ(scripted::Draws(), static_cast<long>(uniforms.size()));
        EXPECT_EQ(RootTime(), std::floor(start) + 1) << "epoch from " << start;
    }
}

TEST(StructuredGenerations, AnEventAtTimeTAppliesBeforeGenerationTPlusOne) {
    /* Deme 1 (10 copies) splits into deme 0 (1000 copies) at time t. Leaf
     * 0 (deme 0) draws 0.0055 (parent 5), leaf 1 0.0056: parent 0 of deme
     * 1, but 5 of deme 0, which would merge them, in every generation up
     * to t; then 0.5 and 0.5001, parent 500 in deme 0 (500 and 5 of deme 1
     * apart). So the pair merges in the first generation drawn after the
     * split, and in no other. */
    for (double t : {0.0, 3.0, 2.5}) {
        for (bool with_scratch : {true, false}) {
            StoreFor store(2, with_scratch);
            DemesFor demes;
            demes.AddDeme({1000});
            demes.AddDeme({10});
            demes.AddMigration(0.0, {0, 0, 0, 0});
            demes.AddEvent(t, DEMOGRAPHY_SPLIT, 1, 0);
            const double merge_generation = std::floor(t) + 1;
            std::vector<double> uniforms;
            for (int g = 1; g < merge_generation; ++g)
                uniforms.insert(uniforms.end(), {0.0055, 0.0056});
            uniforms.insert(uniforms.end(), {0.5, 0.5001});
            scripted::Script(uniforms);
            BuildStructured({0, 1}, &demes);
            ASSERT_EQ(build_failure, 0) << "split at " << t;
            EXPECT_EQ(RootTime(), merge_generation) << "split at " << t;
            EXPECT_EQ(scripted::Draws(), static_cast<long>(uniforms.size())) << "split at " << t;
        }
    }
}

TEST(StructuredGenerations, AMassMigrationDrawsOneUniformALineageOfItsSource) {
    /* Leaves 0 and 2 in deme 1, leaf 1 in deme 0, 1000 copies each; at
     * time 2 each lineage of deme 1 moves to deme 0 with probability 0.5,
     * at time 5 deme 1 splits into deme 0. Generations 1 and 2 draw apart;
     * then slot 0 (leaf 0) draws 0.3 and moves, slot 2 (leaf 2) 0.7 and
     * stays; in generation 3 all three draw parent 400: leaves 0 and 1
     * merge in deme 0, leaf 2 is in deme 1. It joins them in generation 6,
     * the first after the split. */
    for (bool with_scratch : {true, false}) {
        StoreFor store(3, with_scratch);
        DemesFor demes;
        demes.AddDeme({1000});
        demes.AddDeme({1000});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddEvent(2, DEMOGRAPHY_MASS_MIGRATION, 1, 0, 0.5);
        demes.AddEvent(5, DEMOGRAPHY_SPLIT, 1, 0);
        const std::vector<double> uniforms{0.1,    0.2,    0.3, 0.1, 0.2, 0.3, 0.3, 0.7,   0.4,
                                           0.4001, 0.4002, 0.1, 0.2, 0.1, 0.2, 0.6, 0.6001};
        scripted::Script(uniforms);
        BuildStructured({1, 0, 1}, &demes);
        ASSERT_EQ(build_failure, 0);
        EXPECT_EQ(scripted::Draws(), 17);
        EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]),
                  "((0:  3.000000,1:  3.000000):  3.000000,2:  6.000000);\n");
    }
    /* A source without lineages draws nothing. */
    StoreFor store(2);
    DemesFor demes;
    demes.AddDeme({1000});
    demes.AddDeme({1000});
    demes.AddMigration(0.0, {0, 0, 0, 0});
    demes.AddEvent(0, DEMOGRAPHY_MASS_MIGRATION, 1, 0, 0.5);
    scripted::Script({0.5, 0.5001});
    BuildStructured({0, 0}, &demes);
    ASSERT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::Draws(), 2);
}

TEST(StructuredGenerations, ANodeIsInTheDemeItsLineagesMergedIn) {
    /* Leaves 0 and 1 in deme 1, leaf 2 in deme 0, 10 copies each; deme 1
     * splits into deme 0 at time 2. Generation 1: leaves 0 and 1 draw
     * parent 5 of deme 1 and merge, leaf 2 parent 5 of deme 0; generation
     * 2: the node (deme 1) and leaf 2 draw parent 5 again, apart; 3: both in
     * deme 0, parent 3. */
    for (bool with_scratch : {true, false}) {
        StoreFor store(3, with_scratch);
        DemesFor demes;
        demes.AddDeme({10});
        demes.AddDeme({10});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddEvent(2, DEMOGRAPHY_SPLIT, 1, 0);
        scripted::Script({0.55, 0.56, 0.57, 0.55, 0.57, 0.3, 0.31});
        BuildStructured({1, 1, 0}, &demes);
        ASSERT_EQ(build_failure, 0);
        EXPECT_EQ(scripted::Draws(), 7);
        EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]),
                  "((0:  1.000000,1:  1.000000):  2.000000,2:  3.000000);\n");
    }
}

TEST(StructuredGenerations, LabelsOfSizesBeyondThirtyTwoBitsStayApartByDeme) {
    /* Two demes of 2e9 copies (4e9 labels in all): leaves 0 and 2 (deme
     * 0) draw parent 5e8 and merge, leaf 1 draws it in deme 1 and does not;
     * deme 1 splits at 1 and the pair merges in generation 2. */
    for (bool with_scratch : {true, false}) {
        StoreFor store(3, with_scratch);
        DemesFor demes;
        demes.AddDeme({2e9});
        demes.AddDeme({2e9});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddEvent(1, DEMOGRAPHY_SPLIT, 1, 0);
        scripted::Script({0.25, 0.25, 0.25, 0.5, 0.5});
        BuildStructured({0, 1, 0}, &demes);
        ASSERT_EQ(build_failure, 0);
        EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]),
                  "((0:  1.000000,2:  1.000000):  1.000000,1:  2.000000);\n");
    }
}

TEST(StructuredGenerations, AGroupIsLimitedWithinItsDeme) {
    /* 40 lineages in each of two demes of one copy: two nodes of 40 in
     * generation 1, joined in generation 2 after a split at 1; 51 in one
     * deme are too many for a node, found in generation 1. */
    for (bool with_scratch : {true, false}) {
        {
            std::vector<int> sample(80, 0);
            for (int i = 0; i < 80; i += 2) sample[static_cast<size_t>(i)] = 1;
            StoreFor store(80, with_scratch);
            DemesFor demes;
            demes.AddDeme({1});
            demes.AddDeme({1});
            demes.AddMigration(0.0, {0, 0, 0, 0});
            demes.AddEvent(1, DEMOGRAPHY_SPLIT, 1, 0);
            scripted::ScriptRandom(5);
            BuildStructured(sample, &demes);
            ASSERT_EQ(build_failure, 0);
            EXPECT_EQ(nbr_nodes, 83);
            EXPECT_EQ(tree[80].nbr_children, 40);
            EXPECT_EQ(tree[81].nbr_children, 40);
            EXPECT_EQ(tree[82].nbr_children, 2);
            EXPECT_EQ(RootTime(), 2.0);
            EXPECT_EQ(scripted::Draws(), 82);
        }
        std::vector<int> sample(60, 0);
        for (int i = 51; i < 60; ++i) sample[static_cast<size_t>(i)] = 1;
        StoreFor store(60, with_scratch);
        DemesFor demes;
        demes.AddDeme({1});
        demes.AddDeme({1});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddEvent(5, DEMOGRAPHY_SPLIT, 1, 0);
        scripted::ScriptRandom(6);
        BuildStructured(sample, &demes);
        EXPECT_EQ(build_failure, TINDREL_TOO_MANY_CHILDREN);
        EXPECT_EQ(build_failure_generation, 1.0);
    }
}

TEST(StructuredGenerations, TheMergePassAndTheScanAgreeWithManyDemes) {
    /* Crowded demes with migration and events: the merge pass and the scan
     * make the same nodes in the same order from the same draws. */
    const int n = 400;
    std::vector<int> sample(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) sample[static_cast<size_t>(i)] = (i * 7) % 3;
    DemesFor demes;
    demes.AddDeme({40});
    demes.AddDeme({25, 60}, {0, 8});
    demes.AddDeme({30}, {0}, {0.02});
    demes.AddMigration(0.0, {0, 0.05, 0.02, 0.1, 0, 0.1, 0.01, 0.2, 0});
    demes.AddMigration(6.0, {0, 0.01, 0, 0.3, 0, 0, 0, 0, 0});
    demes.AddEvent(4, DEMOGRAPHY_MASS_MIGRATION, 0, 2, 0.3);
    demes.AddEvent(6, DEMOGRAPHY_SPLIT, 2, 1);
    Outcome pass, scan;
    for (bool with_scratch : {true, false}) {
        StoreFor store(n, with_scratch);
        scripted::ScriptRandom(21);
        BuildStructured(sample, &demes);
        (with_scratch ? pass : scan) = Record(n);
    }
    ASSERT_EQ(pass.failure, 0);
    ExpectSame(pass, scan, "merge pass and scan");
    EXPECT_GT(pass.nodes.size(), 100u);
}

TEST(StructuredGenerations, PairsCoalesceAtThePairChainsMeanTimes) {
    /* Two demes of S = 5 copies, each lineage moving to the other deme
     * with probability m = 0.3 a generation, then drawing its parent: the
     * pair's demes form a chain of two states, same (0) and different (1).
     * With a = (1 - m)^2 + m^2 and b = 2 m (1 - m) the chances of ending the
     * moves in the same or different demes from the same (and the other
     * way round from different), and q = 1 - 1/S,
     *   T0 = 1 + a q T0 + b T1,  T1 = 1 + b q T0 + a T1,
     * whose solution is the mean coalescence time of a pair sampled within
     * a deme (T0 = 10) and between demes (T1 = 10.381). Drawing the parent
     * before the move would give 9 and 11.381. The check: each mean of
     * 40000 pairs within 5 standard errors of the exact value (a standard
     * error is about 0.05, so the wrong order is some 20 off). */
    const double size = 5, m = 0.3;
    const double a = (1 - m) * (1 - m) + m * m, b = 2 * m * (1 - m), q = 1 - 1 / size;
    /* (1 - a q) T0 - b T1 = 1, -b q T0 + (1 - a) T1 = 1 */
    const double det = (1 - a * q) * (1 - a) - b * b * q;
    const double exact[2] = {((1 - a) + b) / det, ((1 - a * q) + b * q) / det};
    EXPECT_NEAR(exact[0], 10.0, 1e-9);
    const int replicates = 40000;
    for (int between = 0; between < 2; ++between) {
        StoreFor store(2);
        DemesFor demes;
        demes.AddDeme({size});
        demes.AddDeme({size});
        demes.AddMigration(0.0, {0, m, m, 0});
        scripted::ScriptRandom(100 + static_cast<std::uint64_t>(between));
        double sum = 0, sum_squares = 0;
        for (int r = 0; r < replicates; ++r) {
            BuildStructured({0, between}, &demes);
            ASSERT_EQ(build_failure, 0);
            const double t = RootTime();
            sum += t;
            sum_squares += t * t;
        }
        const double mean = sum / replicates;
        const double sd = std::sqrt((sum_squares - replicates * mean * mean) / (replicates - 1));
        EXPECT_LT(std::fabs(mean - exact[between]), 5 * sd / std::sqrt(replicates))
            << (between ? "between" : "within") << ": mean " << mean << ", exact "
            << exact[between];
    }
}

TEST(StructuredGenerations, LineagesThatCanNeverMeetEndTheBuild) {
    /* Demes of 1e9 copies, so that no pair merges in the few generations a
     * case runs. */
    const struct Case {
        const char *name;
        int nbr_demes;
        std::vector<double> migration; /* one epoch from 0 */
        std::vector<int> sample;
        std::vector<double> uniforms; /* or a random stream, when empty */
        double event_time;            /* a split of deme 1 into 0, or none (-1) */
        double epoch_start;           /* an epoch of island migration 0.5, or none */
        bool ends;
        long draws; /* when it ends */
    } cases[] = {
        {"no migration", 2, {0, 0, 0, 0}, {0, 1}, {}, -1, -1, true, 0},
        {"lineages exchanged every generation", 2, {0, 1, 1, 0}, {0, 1}, {}, -1, -1, true, 0},
        {"into two closed demes, one each (generation 1: 0.2 to deme 1, 0.7 to deme 2)",
         3,
         {0, 0.5, 0.5, 0, 0, 0, 0, 0, 0},
         {0, 0},
         {0.2, 0.5, 0.7, 0.5},
         -1,
         -1,
         true,
         4},
        {"lineages exchanged together", 2, {0, 1, 1, 0}, {0, 0}, {}, -1, -1, false, 0},
        {"a deme no lineage can reach is no obstacle",
         2,
         {0, 0, 0, 0},
         {0, 0},
         {},
         -1,
         -1,
         false,
         0},
        {"a split joins them later", 2, {0, 0, 0, 0}, {0, 1}, {}, 10, -1, false, 0},
        {"a later epoch joins them", 2, {0, 0, 0, 0}, {0, 1}, {}, -1, 5, false, 0},
    };
    for (const Case &c : cases) {
        for (bool with_scratch : {true, false}) {
            StoreFor store(static_cast<int>(c.sample.size()), with_scratch);
            DemesFor demes;
            /* Demes of 1e9 copies, where no pair merges in the generations
             * a case that ends runs; of 3 where the build finishes. */
            for (int i = 0; i < c.nbr_demes; ++i) demes.AddDeme({c.ends ? 1e9 : 3.0});
            demes.AddMigration(0.0, c.migration);
            if (c.epoch_start >= 0) demes.AddMigration(c.epoch_start, {0, 0.5, 0.5, 0});
            if (c.event_time >= 0) demes.AddEvent(c.event_time, DEMOGRAPHY_SPLIT, 1, 0);
            if (c.uniforms.empty()) {
                scripted::ScriptRandom(9);
            } else {
                scripted::Script(c.uniforms);
            }
            BuildStructured(c.sample, &demes);
            if (c.ends) {
                EXPECT_EQ(build_failure, TINDREL_CLOCK_OUT_OF_RANGE) << c.name;
                EXPECT_EQ(scripted::Draws(), c.draws) << c.name;
            } else {
                EXPECT_EQ(build_failure, 0) << c.name;
                if (c.event_time >= 0) {
                    EXPECT_GT(RootTime(), c.event_time) << c.name;
                }
                if (c.epoch_start >= 0) {
                    EXPECT_GT(RootTime(), c.epoch_start) << c.name;
                }
            }
        }
    }
}

TEST(StructuredGenerations, StopsAtAnInterruptAndDrawsNothingMore) {
    /* A pair in two demes of a billion copies that exchange lineages: four
     * draws a generation, counted as the one-deme builder counts. */
    StoreFor store(2);
    DemesFor demes;
    demes.AddDeme({1e9});
    demes.AddDeme({1e9});
    demes.AddMigration(0.0, {0, 0.1, 0.1, 0});
    scripted::ScriptRandom(11);
    scripted::InterruptAtCheck(2);
    BuildStructured({0, 1}, &demes);
    EXPECT_EQ(build_failure, TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::InterruptChecks(), 2);
    EXPECT_GT(scripted::Draws(), 1L << 20);
    EXPECT_LE(scripted::Draws(), (2L << 20) + 4);
}

TEST(StructuredGenerations, AFailedAllocationEndsTheBuildAndHoldsNothing) {
    /* Every request of the build fails in turn (the labels of sizes beyond
     * 32 bits need one more, made in the first generation); then it runs. */
    for (double size : {100.0, 2e9}) {
        StoreFor store(4);
        const long held = scripted::BlocksHeld();
        DemesFor demes;
        /* Each deme's pair merges in generation 2 (one copy), the two
         * lineages left after the split at 3. */
        demes.AddDeme({size, 1}, {0, 2});
        demes.AddDeme({size, 1}, {0, 2});
        demes.AddMigration(0.0, {0, 0, 0, 0});
        demes.AddEvent(3, DEMOGRAPHY_SPLIT, 1, 0);
        long request = 1;
        for (;; ++request) {
            scripted::ScriptRandom(3);
            scripted::FailMemoryRequest(request);
            BuildStructured({0, 1, 0, 1}, &demes);
            scripted::FailMemoryRequest(0);
            EXPECT_EQ(scripted::BlocksHeld(), held) << "request " << request;
            if (build_failure == 0) break;
            ASSERT_EQ(build_failure, TINDREL_STORAGE_EXHAUSTED) << "request " << request;
            ASSERT_LT(request, 10);
        }
        EXPECT_EQ(request, size > 1e9 ? 3 : 2) << "size " << size;
    }
}

TEST(StructuredGenerations, RefusesADemographyItCannotRead) {
    StoreFor store(2);
    DemesFor demes;
    demes.AddDeme({100});
    demes.AddMigration(0.0, {0});
    scripted::Script({});
    BuildStructured({0, 1}, &demes);
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
    demes.AddEvent(1, DEMOGRAPHY_SPLIT, 0, 3);
    BuildStructured({0, 0}, &demes);
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
    demes.destinations.back() = 0;
    demes.kinds.back() = 2;
    BuildStructured({0, 0}, &demes);
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
    BuildTreeStructuredGenerations(2, nullptr, nullptr);
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
}
