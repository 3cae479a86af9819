/*
 * The structured coalescent builder: with one deme it is the history
 * builder, draw for draw; its draws against scripted streams in two demes
 * (proposals, migrations, splits, mass migrations, a change of migration);
 * the pair times of the island model in distribution; and the ways a build
 * ends early (demes that never meet, an interrupt, storage refused).
 */
#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

using Sizes = std::vector<std::vector<double>>;

/* A demography held by value: sizes per deme (constant), migration
 * epochs, events. */
struct DemographyFor {
    explicit DemographyFor(std::vector<std::vector<double>> deme_sizes,
                           std::vector<std::vector<double>> deme_starts = {},
                           std::vector<std::vector<double>> deme_growth = {}) {
        const size_t d = deme_sizes.size();
        for (size_t i = 0; i < d; ++i) {
            std::vector<double> starts =
                deme_starts.empty() ? std::vector<double>{0.0} : deme_starts[i];
            std::vector<double> growth =
                deme_growth.empty() ? std::vector<double>{} : deme_growth[i];
            holders.push_back(new HistoryFor(deme_sizes[i], starts, growth));
        }
        for (HistoryFor *h : holders) histories.push_back(h->history);
    }
    ~DemographyFor() {
        for (HistoryFor *h : holders) delete h;
    }
    DemographyFor(const DemographyFor &) = delete;
    DemographyFor &operator=(const DemographyFor &) = delete;

    /* A migration epoch from `start`, row-major d x d. */
    void Migration(double start, std::vector<double> matrix) {
        migration_starts.push_back(start);
        migration.insert(migration.end(), matrix.begin(), matrix.end());
    }
    void Event(double time, int kind, int source, int destination, double proportion = 1.0) {
        event_times.push_back(time);
        event_kinds.push_back(kind);
        event_sources.push_back(source);
        event_destinations.push_back(destination);
        event_proportions.push_back(proportion);
    }
    const Demography *Get() {
        record = Demography{static_cast<int>(histories.size()),
                            histories.data(),
                            static_cast<int>(migration_starts.size()),
                            migration_starts.data(),
                            migration.data(),
                            static_cast<int>(event_times.size()),
                            event_times.data(),
                            event_kinds.data(),
                            event_sources.data(),
                            event_destinations.data(),
                            event_proportions.data()};
        return &record;
    }

    std::vector<HistoryFor *> holders;
    std::vector<PopulationHistory> histories;
    std::vector<double> migration_starts, migration;
    std::vector<double> event_times, event_proportions;
    std::vector<int> event_kinds, event_sources, event_destinations;
    Demography record;
};

/* The internal nodes of the store: per slot its time and its children's
 * slots. */
std::vector<std::pair<double, std::pair<long, long>>> InternalNodes(int n) {
    std::vector<std::pair<double, std::pair<long, long>>> nodes;
    for (int slot = n; slot < 2 * n - 1; ++slot) {
        const Node &node = tree[slot];
        nodes.push_back({node.time,
                         {static_cast<long>(node.children[0] - tree),
                          static_cast<long>(node.children[1] - tree)}});
    }
    return nodes;
}

/* Node `slot`'s children as slots. */
std::pair<long, long> ChildrenOf(int slot) {
    return {static_cast<long>(tree[slot].children[0] - tree),
            static_cast<long>(tree[slot].children[1] - tree)};
}

std::pair<long, long> Pair(long a, long b) { return {a, b}; }

/* e of k lineages for the uniform u, as the builders form it. */
double Standard(double u, double k) { return (std::log(1.0 - u) * -2.0) / ((k - 1.0) * k); }

}  // namespace

TEST(StructuredHudson, OneDemeDrawsAsTheHistoryBuilder) {
    /* One deme, no migration (none, or a zero matrix) and no event: the
     * same draws and the same genealogy as BuildTreeHudsonHistory. */
    const struct {
        std::vector<double> sizes, starts, growth;
    } histories[] = {
        {{1000}, {0}, {0}},
        {{1000, 10}, {0, 500}, {0, 0}},
        {{5000, 200, 20000}, {0, 300, 1000}, {0.004, -0.01, 0}},
        {{1e4}, {0}, {0.002}},
    };
    for (const auto &h : histories) {
        for (int n : {2, 3, 10, 60, 400}) {
            for (bool zero_matrix : {false, true}) {
                for (std::uint64_t stream : {1u, 2u, 3u}) {
                    const std::string name = "n " + std::to_string(n) + ", " +
                                             std::to_string(h.sizes.size()) + " epochs, stream " +
                                             std::to_string(stream);
                    StoreFor store(n);
                    HistoryFor one(h.sizes, h.starts, h.growth);
                    scripted::ScriptRandom(stream);
                    BuildTreeHudsonHistory(n, &one.history);
                    ASSERT_EQ(build_failure, 0) << name;
                    const auto expected = InternalNodes(n);
                    const long draws = scripted::Draws();

                    DemographyFor demography(Sizes{h.sizes}, Sizes{h.starts}, Sizes{h.growth});
                    if (zero_matrix) demography.Migration(0.0, {0.0});
                    const std::vector<int> demes(static_cast<size_t>(n), 0);
                    scripted::ScriptRandom(stream);
                    BuildTreeStructuredHudson(n, demes.data(), demography.Get());
                    ASSERT_EQ(build_failure, 0) << name;
                    EXPECT_EQ(scripted::Draws(), draws) << name;
                    EXPECT_TRUE(InternalNodes(n) == expected) << name << ": the genealogies differ";
                    for (int leaf = 0; leaf < n; ++leaf) {
                        ASSERT_EQ(tree[leaf].nbr_children, 0) << name;
                        ASSERT_EQ(tree[leaf].id, leaf) << name;
                        ASSERT_EQ(tree[leaf].time, 0.0) << name;
                    }
                }
            }
        }
    }
}

TEST(StructuredHudson, MigrationCompetesWithCoalescence) {
    /* Two demes of 100, leaves 0 and 1 in deme 0, leaf 2 in deme 1;
     * m01 = 0.01, m10 = 0.02. */
    StoreFor store(3);
    DemographyFor demography(Sizes{{100}, {100}});
    demography.Migration(0.0, {0.0, 0.01, 0.02, 0.0});
    const int demes[] = {0, 0, 1};
    scripted::Script({
        0.9,  /* deme 0's proposal: 100 e(0.9, 2) = 230.26 */
        0.5,  /* migration at R = 0.04: ln 2 / 0.04 = 17.33, the winner */
        0.75, /* the deme: x = 0.03 past deme 0's share 0.02: deme 1 */
        0.3,  /* its lineage 0 (leaf 2) */
        0.5,  /* to deme 0, its row's only rate; deme 0 holds 0, 1, 2 */
        0.5,  /* deme 0's proposal, k = 3: + 100 e(0.5, 3) */
        0.9,  /* migration at R = 0.03: + 76.75, later */
        0.9,  /* the pair: slot 2 (leaf 2) */
        0.1,  /* and slot 0 (leaf 0): node 3; deme 0 holds 3, 1 */
        0.5,  /* deme 0's proposal, k = 2: + 100 ln 2 */
        0.99, /* migration at R = 0.02: + 230.26, later */
        0.7,  /* the pair: slot 1 (leaf 1) */
        0.2,  /* and slot 0 (node 3) */
    });
    BuildTreeStructuredHudson(3, demes, demography.Get());
    ASSERT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::Draws(), 13);
    const double migrated = 0.0 + -std::log(1.0 - 0.5) / 0.04;
    const double first = migrated + Standard(0.5, 3) * 100;
    const double second = first + Standard(0.5, 2) * 100;
    EXPECT_EQ(tree[3].time, first);
    EXPECT_EQ(tree[4].time, second);
    EXPECT_EQ(ChildrenOf(3), Pair(2, 0));
    EXPECT_EQ(ChildrenOf(4), Pair(1, 3));
}

TEST(StructuredHudson, ASplitMovesEveryLineageAtItsTime) {
    /* Leaves 0, 1 in deme 0 and 2 in deme 1, no migration; deme 1 splits
     * off deme 0 at 50 (every lineage of 1 moves to 0 there). Deme 0's
     * first proposal passes 50 and is discarded; the split draws
     * nothing. */
    StoreFor store(3);
    DemographyFor demography(Sizes{{100}, {100}});
    demography.Migration(0.0, {0, 0, 0, 0});
    demography.Event(50.0, DEMOGRAPHY_SPLIT, 1, 0);
    const int demes[] = {0, 0, 1};
    scripted::Script({0.99, 0.5, 0.9, 0.1, 0.5, 0.2, 0.7});
    BuildTreeStructuredHudson(3, demes, demography.Get());
    ASSERT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::Draws(), 7);
    EXPECT_EQ(tree[3].time, 50.0 + Standard(0.5, 3) * 100);
    EXPECT_EQ(ChildrenOf(3), Pair(2, 0)) << "leaf 2 joined deme 0's list at its end";
    EXPECT_EQ(tree[4].time, tree[3].time + Standard(0.5, 2) * 100);
    EXPECT_EQ(ChildrenOf(4), Pair(3, 1));
}

TEST(StructuredHudson, AMassMigrationDrawsOneUniformPerSourceLineage) {
    /* Leaves 0, 1, 2 in deme 1 (size 1e6), leaf 3 in deme 0 (size 100).
     * At 10 each lineage of deme 1 moves to deme 0 with probability 0.5;
     * at 1000 deme 1 splits into deme 0. */
    StoreFor store(4);
    DemographyFor demography(Sizes{{100}, {1e6}});
    demography.Event(10.0, DEMOGRAPHY_MASS_MIGRATION, 1, 0, 0.5);
    demography.Event(1000.0, DEMOGRAPHY_SPLIT, 1, 0);
    const int demes[] = {1, 1, 1, 0};
    scripted::Script({
        0.5,           /* deme 1's proposal, past 10: discarded */
        0.3, 0.7, 0.1, /* leaves 0 and 2 move, leaf 1 stays: deme 0 holds 3, 0, 2 */
        0.5, 0.5, 0.9, /* deme 0 at 10 + 100 e(0.5, 3): leaves 0 and 2, node 4 */
        0.5, 0.9, 0.1, /* then + 100 ln 2: node 4 and leaf 3, node 5 */
        /* nothing to propose: the clock moves to 1000, leaf 1 joins deme 0 */
        0.5, 0.2, 0.7, /* 1000 + 100 ln 2: node 5 and leaf 1 */
    });
    BuildTreeStructuredHudson(4, demes, demography.Get());
    ASSERT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::Draws(), 13);
    EXPECT_EQ(tree[4].time, 10.0 + Standard(0.5, 3) * 100);
    EXPECT_EQ(ChildrenOf(4), Pair(0, 2));
    EXPECT_EQ(tree[5].time, tree[4].time + Standard(0.5, 2) * 100);
    EXPECT_EQ(ChildrenOf(5), Pair(4, 3));
    EXPECT_EQ(tree[6].time, 1000.0 + Standard(0.5, 2) * 100);
    EXPECT_EQ(ChildrenOf(6), Pair(5, 1));
}

TEST(StructuredHudson, AMigrationChangeEndsEveryProposalAtItsStart) {
    /* Leaf 0 in deme 0 (size 10), leaf 1 in deme 1; m10 = 0.001 until 100,
     * 0.5 from there. The first migration proposal (693) is discarded at
     * 100; the next, at rate 0.5, moves leaf 1 to deme 0. */
    StoreFor store(2);
    DemographyFor demography(Sizes{{10}, {10}});
    demography.Migration(0.0, {0, 0, 0.001, 0});
    demography.Migration(100.0, {0, 0, 0.5, 0});
    const int demes[] = {0, 1};
    scripted::Script({0.5, 0.5, 0.4, 0.6, 0.3, 0.5, 0.8, 0.4});
    BuildTreeStructuredHudson(2, demes, demography.Get());
    ASSERT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::Draws(), 8);
    const double moved = 100.0 + -std::log(1.0 - 0.5) / 0.5;
    EXPECT_EQ(tree[2].time, moved + Standard(0.5, 2) * 10);
    EXPECT_EQ(ChildrenOf(2), Pair(1, 0));
}

TEST(StructuredHudson, PairTimesOfTheIslandModel) {
    /* Two demes of S = 1000, m = M / (2S) with M = 1 each way: a pair in
     * one deme meets after 2S generations on average (variance 6 S^2), a
     * pair in two demes after 3S (variance 7 S^2). 20000 pairs of each,
     * fixed streams: the means within 5 standard errors, the variances
     * within 12% (about 5 of their standard errors). */
    const double S = 1000, m = 1.0 / (2.0 * S);
    DemographyFor demography(Sizes{{S}, {S}});
    demography.Migration(0.0, {0, m, m, 0});
    const struct {
        int demes[2];
        double mean, variance;
        std::uint64_t stream;
    } cases[] = {{{0, 0}, 2 * S, 6 * S * S, 11},
                 {{1, 1}, 2 * S, 6 * S * S, 12},
                 {{0, 1}, 3 * S, 7 * S * S, 13}};
    const int replicates = 20000;
    StoreFor store(2);
    for (const auto &c : cases) {
        scripted::ScriptRandom(c.stream);
        double sum = 0, sum2 = 0;
        for (int r = 0; r < replicates; ++r) {
            BuildTreeStructuredHudson(2, c.demes, demography.Get());
            ASSERT_EQ(build_failure, 0);
            sum += tree[2].time;
            sum2 += tree[2].time * tree[2].time;
        }
        const double mean = sum / replicates;
        const double variance = sum2 / replicates - mean * mean;
        const double se = std::sqrt(c.variance / replicates);
        EXPECT_NEAR(mean, c.mean, 5 * se) << "demes " << c.demes[0] << ", " << c.demes[1];
        EXPECT_NEAR(variance, c.variance, 0.12 * c.variance)
            << "demes " << c.demes[0] << ", " << c.demes[1];
    }
}

TEST(StructuredHudson, DemesThatNeverMeetEndTheBuild) {
    /* Each case leaves lineages that can never all meet: it ends with the
     * clock's code after the draws it can make, never spinning. */
    struct Case {
        const char *what;
        int d;
        std::vector<int> demes;
        std::vector<double> matrix; /* empty: no migration */
        bool split_two_into_one;    /* at 10 */
        long draws;
    };
    const Case cases[] = {
        {"two demes, no migration", 2, {0, 1}, {}, false, 0},
        {"two demes, a zero matrix", 2, {0, 1}, {0, 0, 0, 0}, false, 0},
        /* found before deme 0 merges: its pair could never meet deme 1 */
        {"one deme merges, the other stays apart", 2, {0, 0, 1}, {}, false, 0},
        /* the lineage of deme 0 would move between 0 and 1 for ever */
        {"a closed pair of demes and one alone", 3, {0, 2}, {0, 1, 0, 1, 0, 0, 0, 0, 0}, false, 0},
        /* after the split deme 2's lineage is in 1, which never meets 0 */
        {"a split that joins nothing", 3, {0, 2}, {}, true, 0},
    };
    for (const Case &c : cases) {
        StoreFor store(static_cast<int>(c.demes.size()));
        std::vector<std::vector<double>> sizes(static_cast<size_t>(c.d), std::vector<double>{100});
        DemographyFor demography(sizes);
        if (!c.matrix.empty()) demography.Migration(0.0, c.matrix);
        if (c.split_two_into_one) demography.Event(10.0, DEMOGRAPHY_SPLIT, 2, 1);
        const long held = scripted::BlocksHeld();
        scripted::Script({0.5, 0.2, 0.7});
        BuildTreeStructuredHudson(static_cast<int>(c.demes.size()), c.demes.data(),
                                  demography.Get());
        EXPECT_EQ(build_failure, TINDREL_CLOCK_OUT_OF_RANGE) << c.what;
        EXPECT_EQ(scripted::Draws(), c.draws) << c.what;
        EXPECT_EQ(scripted::BlocksHeld(), held) << c.what << ": only the store is held";
    }
}

TEST(StructuredHudson, AnInterruptStopsTheBuild) {
    /* The count towards the check goes on from the builds before: set just
     * short of a check, the k-th proposal looks (three draws each), and an
     * interrupt pending there ends the build before its uniform. */
    const int n = 20;
    DemographyFor demography(Sizes{{100}, {100}});
    demography.Migration(0.0, {0, 0.01, 0.01, 0});
    std::vector<int> demes(n, 0);
    for (int i = n / 2; i < n; ++i) demes[static_cast<size_t>(i)] = 1;
    for (long proposal : {1L, 3L}) {
        StoreFor store(n);
        const long held = scripted::BlocksHeld();
        scripted::ScriptRandom(8);
        scripted::InterruptAtCheck(1);
        draws_towards_interrupt_check = kDrawsBetweenInterruptChecks - 3 * proposal;
        BuildTreeStructuredHudson(n, demes.data(), demography.Get());
        EXPECT_EQ(build_failure, TINDREL_INTERRUPTED) << proposal;
        EXPECT_EQ(scripted::InterruptChecks(), 1);
        /* the first round's proposals: deme 0, deme 1, migration */
        EXPECT_EQ(scripted::Draws(), proposal - 1) << proposal;
        EXPECT_EQ(scripted::BlocksHeld(), held);
    }
}

TEST(StructuredHudson, RefusedStorageEndsTheBuildBeforeAnyDraw) {
    const int demes[] = {0, 1, 1};
    DemographyFor demography(Sizes{{100}, {100}});
    demography.Migration(0.0, {0, 0.01, 0.01, 0});
    StoreFor store(3);
    const long held = scripted::BlocksHeld();
    scripted::ScriptRandom(2);
    scripted::FailMemoryRequest(1);
    BuildTreeStructuredHudson(3, demes, demography.Get());
    scripted::FailMemoryRequest(0);
    EXPECT_EQ(build_failure, TINDREL_STORAGE_EXHAUSTED);
    EXPECT_EQ(scripted::Draws(), 0);
    EXPECT_EQ(scripted::BlocksHeld(), held);
    /* and the next build runs */
    BuildTreeStructuredHudson(3, demes, demography.Get());
    EXPECT_EQ(build_failure, 0);
    EXPECT_EQ(scripted::BlocksHeld(), held);
}

TEST(StructuredHudson, ADemographyItCannotReadBuildsNothing) {
    DemographyFor demography(Sizes{{100}, {100}});
    StoreFor store(2);
    const int outside[] = {0, 2};
    scripted::ScriptRandom(2);
    BuildTreeStructuredHudson(2, outside, demography.Get());
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
    const int demes[] = {0, 1};
    BuildTreeStructuredHudson(2, demes, nullptr);
    EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
}

TEST(StructuredHudson, WholeGenealogiesTheWriterReads) {
    /* Three demes with growth, migration that changes, a mass migration
     * and a split, on many streams: every merge makes the next slot, later
     * than its children (in earlier slots), every lineage reaches the root
     * in slot 2n - 2, and the stored genealogy's writer prints what
     * PrintTree prints. */
    const int n = 24;
    DemographyFor demography(Sizes{{1000, 50}, {200}, {5000}}, Sizes{{0, 300}, {0}, {0}},
                             Sizes{{0.002, 0}, {-0.001}, {0}});
    demography.Migration(0.0, {0, 1e-3, 0, 2e-3, 0, 1e-3, 0, 0, 0});
    demography.Migration(150.0, {0, 0, 5e-3, 1e-2, 0, 0, 0, 1e-3, 0});
    demography.Event(100.0, DEMOGRAPHY_MASS_MIGRATION, 0, 2, 0.3);
    demography.Event(2000.0, DEMOGRAPHY_SPLIT, 2, 1);
    std::vector<int> demes;
    for (int i = 0; i < n; ++i) demes.push_back(i % 3);
    StoreFor store(n);
    for (std::uint64_t stream = 1; stream <= 200; ++stream) {
        scripted::ScriptRandom(stream);
        BuildTreeStructuredHudson(n, demes.data(), demography.Get());
        ASSERT_EQ(build_failure, 0) << stream;
        for (int slot = n; slot < 2 * n - 1; ++slot) {
            const Node &node = tree[slot];
            ASSERT_EQ(node.id, slot);
            ASSERT_EQ(node.nbr_children, 2);
            for (int c = 0; c < 2; ++c) {
                ASSERT_LT(node.children[c], &tree[slot]);
                ASSERT_EQ(node.children[c]->parent, &node);
                ASSERT_LE(node.children[c]->time, node.time);
            }
        }
        for (int leaf = 0; leaf < n; ++leaf) {
            const Node *up = &tree[leaf];
            while (up->parent != nullptr) up = up->parent;
            ASSERT_EQ(up, &tree[2 * n - 2]) << stream;
        }
        const std::string stored =
            TextWrittenBy([n](FILE *stream_out) { PrintStoredGenealogy(n, stream_out); });
        ASSERT_EQ(stored, NewickOf(&tree[2 * n - 2])) << stream;
    }
}
