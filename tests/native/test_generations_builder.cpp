/* The Wright-Fisher builder with the scan, driven by a scripted random
 * stream: sizes per generation, node order, the limit of 50 children and
 * interrupts. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>

#include "internal.h"
#include "scripted_stream.h"
#include "test_support.h"

TEST(Generations, APopulationOfOneMergesEveryLeafAtOnce) {
    for (double size : {1.0, 0.0}) {
        StoreFor store(5);
        scripted::ScriptRandom(3);
        const SimulationParameters parameters = Parameters(5, size, size, 0);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(scripted::Draws(), 5);
        EXPECT_EQ(nbr_nodes, 6);
        EXPECT_EQ(tree[5].time, 1.0);
        EXPECT_EQ(NewickOf(&tree[5]),
                  "(0:  1.000000,1:  1.000000,4:  1.000000,3:  1.000000,2:  1.000000);\n");
    }
}

TEST(Generations, MergePassesReproduceTheScanOrder) {
    struct Case {
        const char *name;
        int n;
        std::vector<double> uniforms; /* population of 10: label = trunc(10 u) */
        long draws;
        int nbr_nodes;
        const char *newick;
    } cases[] = {
        {"two then one: leaves 0 and 2 meet in generation 2, leaf 1 in 5",
         3,
         {0.05, 0.15, 0.25, 0.35, 0.55, 0.35, 0.05, 0.15, 0.05, 0.15, 0.45, 0.45},
         12,
         5,
         "((0:  2.000000,2:  2.000000):  3.000000,1:  5.000000);\n"},
        {"labels x, y, x, y make two nodes in one generation",
         4,
         {0.15, 0.25, 0.15, 0.25, 0.65, 0.65},
         6,
         7,
         "((0:  1.000000,2:  1.000000):  1.000000,(1:  1.000000,3:  1.000000):  1.000000);\n"},
        {"three lineages on one label make one node",
         3,
         {0.5, 0.5, 0.5},
         3,
         4,
         "(0:  1.000000,1:  1.000000,2:  1.000000);\n"},
        {"the lineage moved from the last slot is compared next",
         4,
         {0.15, 0.15, 0.25, 0.15, 0.45, 0.45},
         6,
         6,
         "((0:  1.000000,1:  1.000000,3:  1.000000):  1.000000,2:  2.000000);\n"},
    };
    for (const Case &c : cases) {
        StoreFor store(c.n);
        scripted::Script(c.uniforms);
        const SimulationParameters parameters = Parameters(c.n, 10, 10, 0);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(scripted::Draws(), c.draws) << c.name;
        EXPECT_EQ(nbr_nodes, c.nbr_nodes) << c.name;
        EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]), c.newick) << c.name;
    }
}

TEST(Generations, TheSizeChangesAtTheChangeGeneration) {
    /* One of the two sizes is so large that the scripted labels never meet,
     * the other is 1, so the whole sample merges in the first generation
     * that uses the size of 1. */
    const struct {
        double change_time, size_before, size_after, root_time;
    } cases[] = {{-3, 1e6, 1, 1}, {0, 1e6, 1, 1}, {1, 1e6, 1, 1},           {1.5, 1e6, 1, 2},
                 {5, 1e6, 1, 5},  {5, 1, 1e6, 1}, {std::nan(""), 1, 1e6, 1}};
    for (const auto &c : cases) {
        StoreFor store(3);
        std::vector<double> uniforms;
        for (int g = 0; g < 6; ++g)
            for (int s = 0; s < 3; ++s) uniforms.push_back(0.1 + 0.3 * s + 0.01 * g);
        scripted::Script(uniforms);
        const SimulationParameters parameters =
            Parameters(3, c.size_before, c.size_after, c.change_time);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(tree[nbr_nodes - 1].time, c.root_time) << "change at " << c.change_time;
        EXPECT_EQ(scripted::Draws(), static_cast<long>(3 * c.root_time));
    }
}

TEST(Generations, SizesAreCutToWholeNumbers) {
    StoreFor store(2);
    /* u = 0.7, 0.5: labels 1, 1 in a population of 2, but 2, 1 in one of 2.9 */
    scripted::Script({0.7, 0.5});
    SimulationParameters parameters = Parameters(2, 2.9, 2.9, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(scripted::Draws(), 2);
    EXPECT_EQ(tree[2].time, 1.0);

    /* Sizes no 32-bit integer holds, from a direct caller, run without
     * undefined behaviour: beyond the range counts as its end, not a
     * number as 0. */
    scripted::Script({0.25, 0.5, 0.75, 0.75});
    parameters = Parameters(2, 1e12, 1e12, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(tree[2].time, 2.0);
    scripted::Script({0.25, 0.5});
    parameters = Parameters(2, std::nan(""), std::nan(""), 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(tree[2].time, 1.0);
}

TEST(Generations, NeverWritesPastTheFiftiethChild) {
    {
        StoreFor store(50);
        scripted::Script({}, 0.5);
        const SimulationParameters parameters = Parameters(50, 1, 1, 0);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(build_failure, 0);
        EXPECT_EQ(tree[50].nbr_children, 50);
        const std::string newick = NewickOf(&tree[50]);
        EXPECT_EQ(std::count(newick.begin(), newick.end(), ','), 49);
    }
    StoreFor store(51);
    scripted::Script({}, 0.5);
    const SimulationParameters parameters = Parameters(51, 1, 1, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(build_failure, TINDREL_TOO_MANY_CHILDREN);
    EXPECT_EQ(scripted::Draws(), 51);
    /* A 51st child of node 51 would land on node 52, still blank. */
    Node blank;
    std::memset(&blank, 0, sizeof blank);
    EXPECT_EQ(std::memcmp(&tree[52], &blank, sizeof blank), 0);
}

TEST(Generations, CountsNodesAndHandlesTinySamples) {
    StoreFor store(1);
    scripted::Script({});
    SimulationParameters parameters = Parameters(1, 10, 10, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(nbr_nodes, 1);
    EXPECT_EQ(list[0], &tree[0]);
    parameters = Parameters(0, 10, 10, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(nbr_nodes, 0);
    parameters = Parameters(1, 10, 10, 0, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 0);
}

TEST(Generations, StopsAtAnInterruptAndDrawsNothingMore) {
    /* A pair in a population of a billion needs about a billion
     * generations; the check comes about every 2^20 draws. */
    StoreFor store(2);
    scripted::ScriptRandom(11);
    scripted::InterruptAtCheck(2);
    const SimulationParameters parameters = Parameters(2, 1e9, 1e9, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(build_failure, TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::InterruptChecks(), 2);
    EXPECT_GT(scripted::Draws(), 1L << 20);
    EXPECT_LE(scripted::Draws(), 2L << 20);
}

TEST(GenerationsHistory, TwoEpochsDrawAsOneChange) {
    /* A history of one change of size, without growth, is the one-change
     * builder's scenario, with scratch (the merge pass) and without (the
     * scan): the same draws and the same genealogy. */
    const struct {
        int n;
        double before, after, change_time;
    } cases[] = {{2, 30, 3, 20}, {17, 4, 40, 3}, {300, 3000, 300, 9}, {1000, 100, 1000, 50}};
    for (const auto &c : cases) {
        for (bool with_scratch : {true, false}) {
            StoreFor store(c.n, with_scratch);
            scripted::ScriptRandom(static_cast<std::uint64_t>(c.n));
            const SimulationParameters parameters =
                Parameters(c.n, c.before, c.after, c.change_time);
            BuildTreeGenerations(&parameters);
            ASSERT_EQ(build_failure, 0);
            const std::string one_change = NewickOf(&tree[nbr_nodes - 1]);
            const long draws = scripted::Draws();
            HistoryFor epochs({c.before, c.after}, {0.0, c.change_time});
            scripted::ScriptRandom(static_cast<std::uint64_t>(c.n));
            BuildTreeGenerationsHistory(c.n, &epochs.history);
            ASSERT_EQ(build_failure, 0);
            EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]), one_change) << "n " << c.n;
            EXPECT_EQ(scripted::Draws(), draws);
        }
    }
}

TEST(GenerationsHistory, EachGenerationTakesTheSizeOfItsEpoch) {
    /* Epochs from generation 0 (10 parents), 3 (1000) and 5 (1). The pair
     * draws labels 0 and 1 in every generation, which keeps it apart at
     * 10 and at 1000 parents (0.0015 x 10 would be label 0 too), until
     * generation 5 has a single parent. */
    for (bool with_scratch : {true, false}) {
        StoreFor store(2, with_scratch);
        HistoryFor epochs({10, 1000, 1}, {0, 3, 5});
        scripted::Script({0.05, 0.15, 0.05, 0.15, 0.0005, 0.0015, 0.0005, 0.0015, 0.5, 0.5});
        BuildTreeGenerationsHistory(2, &epochs.history);
        EXPECT_EQ(build_failure, 0);
        EXPECT_EQ(tree[nbr_nodes - 1].time, 5.0);
        EXPECT_EQ(scripted::Draws(), 10);
    }
}

TEST(GenerationsHistory, GrowthSetsEachGenerationsSizeAndNeverBelowOne) {
    /* 8 exp(-g): 2.94 in generation 1 (2 parents: labels 0 and 1 apart),
     * 1.08 in generation 2 (1 parent: the pair merges). 4 exp(-g) is 1.47
     * in generation 1, and a size cut below 1 still has one parent. */
    {
        StoreFor store(2);
        HistoryFor epochs({8}, {0}, {1.0});
        scripted::Script({0.4, 0.6, 0.3, 0.9});
        BuildTreeGenerationsHistory(2, &epochs.history);
        EXPECT_EQ(tree[nbr_nodes - 1].time, 2.0);
        EXPECT_EQ(scripted::Draws(), 4);
    }
    for (double size : {4.0, 0.25}) {
        StoreFor store(3);
        HistoryFor epochs({size}, {0}, {1.0});
        scripted::Script({0.1, 0.5, 0.9});
        BuildTreeGenerationsHistory(3, &epochs.history);
        EXPECT_EQ(build_failure, 0);
        EXPECT_EQ(tree[nbr_nodes - 1].time, 1.0) << size;
        EXPECT_EQ(tree[nbr_nodes - 1].nbr_children, 3);
        EXPECT_EQ(scripted::Draws(), 3);
    }
    {
        /* The generation a group too large was found in is recorded. */
        StoreFor store(60);
        HistoryFor epochs({1e6, 1}, {0, 3});
        scripted::ScriptRandom(8);
        BuildTreeGenerationsHistory(60, &epochs.history);
        EXPECT_EQ(build_failure, TINDREL_TOO_MANY_CHILDREN);
        EXPECT_EQ(build_failure_generation, 3.0);
    }
}
