/* The store and the two builders, driven by a scripted random stream. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>

#include "internal.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* Checks what every finished genealogy of n leaves must satisfy: ids equal
 * slots, children point back at their parent, every leaf reaches the root
 * once, list[0] is the root, and no node is younger than a child. */
void ExpectWellFormed(int n, const Node *root, bool binary) {
    // A failed ASSERT returns from this helper only, so the calling test carries on after it.
    ASSERT_EQ(list[0], root);
    EXPECT_EQ(root->parent, nullptr);
    std::set<int> leaves;
    // The walk keeps its own stack instead of recursing, since a genealogy that joins one leaf at
    // a time is almost as deep as it has leaves.
    std::vector<const Node *> pending{root};
    while (!pending.empty()) {
        const Node *node = pending.back();
        pending.pop_back();
        EXPECT_EQ(node->id, node - tree);
        if (node->nbr_children == 0) {
            EXPECT_TRUE(leaves.insert(node->id).second) << "leaf reached twice";
            EXPECT_LT(node->id, n);
            continue;
        }
        EXPECT_GE(node->id, n);
        if (binary) {
            EXPECT_EQ(node->nbr_children, 2);
        }
        EXPECT_LE(node->nbr_children, MAX_CHILDREN);
        for (int i = 0; i < node->nbr_children; ++i) {
            EXPECT_EQ(node->children[i]->parent, node);
            // Equal times are allowed here; only a parent younger than its child fails.
            EXPECT_GE(node->time, node->children[i]->time);
            pending.push_back(node->children[i]);
        }
    }
    // The ids collected are distinct and below n, so finding n of them means that every leaf hangs
    // from this root.
    EXPECT_EQ(static_cast<int>(leaves.size()), n);
}

}  // namespace

TEST(GenealogyStore, RecordsHaveTheFixedLayout) {
    // The header takes 32 bytes and the 50 child pointers take 8 each: 32 + 400 = 432. A platform
    // with 4-byte pointers would fail these checks.
    EXPECT_EQ(sizeof(Node), 432u);
    EXPECT_EQ(offsetof(Node, id), 0u);
    EXPECT_EQ(offsetof(Node, time), 8u);
    EXPECT_EQ(offsetof(Node, nbr_children), 16u);
    EXPECT_EQ(offsetof(Node, parent_label), 20u);
    EXPECT_EQ(offsetof(Node, parent), 24u);
    EXPECT_EQ(offsetof(Node, children), 32u);
    EXPECT_EQ(offsetof(SimulationParameters, model), 0u);
    EXPECT_EQ(offsetof(SimulationParameters, nbr_samples), 8u);
    EXPECT_EQ(offsetof(SimulationParameters, change_time), 16u);
    EXPECT_EQ(offsetof(SimulationParameters, size_before), 24u);
    EXPECT_EQ(offsetof(SimulationParameters, size_after), 32u);
    EXPECT_EQ(seed, 0);
}

TEST(GenealogyStore, RefusesSizesItCannotAddress) {
    // A binary genealogy of n leaves has 2n - 1 nodes. At n = 2^30 that is 2^31 - 1, the largest
    // 32-bit int, so 2^30 + 1 is the first size whose node count no longer fits.
    for (int n : {0, -1, INT_MIN, (1 << 30) + 1, INT_MAX}) {
        // A refusal returns 0 and leaves both global pointers null, so no earlier store can be
        // mistaken for the new one.
        EXPECT_EQ(AcquireStore(n, 1, 1), 0) << n;
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(list, nullptr);
    }
}

TEST(GenealogyStore, BothBuildersLeaveThreeNodesForTwoLeaves) {
    for (double model : {0.0, 1.0}) {
        StoreFor store(2);
        // An arbitrary mark that neither builder would produce for two leaves, so the checks below
        // show which builder writes the count.
        nbr_nodes = 17;
        const SimulationParameters parameters = Parameters(2, 1, 1, 1e9, model);
        if (model == 0.0) {
            // With one parent both labels are trunc(1 x 0.25) = 0, so the pair merges in the first
            // generation.
            scripted::Script({0.25, 0.25});
            BuildTreeGenerations(&parameters);
            EXPECT_EQ(nbr_nodes, 3);
        } else {
            // One waiting time, then the pair: trunc(2 x 0.1) = 0 and trunc(2 x 0.6) = 1.
            scripted::Script({0.5, 0.1, 0.6});
            BuildTreeHudson(&parameters);
            EXPECT_EQ(nbr_nodes, 17) << "the continuous-time builder leaves the count alone";
        }
        EXPECT_EQ(tree[2].parent, nullptr);
        EXPECT_EQ(tree[2].nbr_children, 2);
        EXPECT_EQ(tree[0].parent, &tree[2]);
        EXPECT_EQ(tree[1].parent, &tree[2]);
        EXPECT_EQ(list[0], &tree[2]);
    }
}

// With two lineages a slot is trunc(2u): 0.7 gives 1, 0.9 gives 1 again and is rejected, 0.2 gives
// 0. The slot drawn first becomes children[0], hence leaf 1 before leaf 0. The waiting time is
// -1000 ln(1 - 0.5) = 693.147181.
TEST(Hudson, TwoLeavesWithARedrawOfTheSecondSlot) {
    StoreFor store(2);
    /* waiting time, i1 = 1, i2 = 1 (redrawn), i2 = 0 */
    scripted::Script({0.5, 0.7, 0.9, 0.2});
    const SimulationParameters parameters = Parameters(2, 1000, 1000, 1e9, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_EQ(build_failure, 0);
    EXPECT_EQ(tree[2].children[0], &tree[1]);
    EXPECT_EQ(tree[2].children[1], &tree[0]);
    EXPECT_EQ(NewickOf(&tree[2]), "(1:693.147181,0:693.147181);\n");
}

// The draw of 0.3 gives a wait of about 357, which passes time 0, so it is used up without a
// merge: the clock is set to 0 and the size to 10. The next draw then gives 10 ln 2 = 6.931472.
TEST(Hudson, ChangeTimeZeroSpendsTheFirstDrawOnTheCrossing) {
    StoreFor store(2);
    scripted::Script({0.3, 0.5, 0.1, 0.6});
    const SimulationParameters parameters = Parameters(2, 1000, 10, 0, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_EQ(NewickOf(&tree[2]), "(0:  6.931472,1:  6.931472);\n");
}

TEST(Hudson, TheBoundaryIsCrossedOnceAndOnlyOnce) {
    StoreFor store(3);
    /* crossing at 10; merge (0, 1); then a waiting time that passes 10 again
     * and still merges; the pair (1, 0) */
    scripted::Script({0.5, 0.5, 0.1, 0.5, 0.999, 0.9, 0.3});
    // The first wait, 1000 ln 2 / 3 = 231, passes 10, so the clock stops at 10 and the size
    // becomes 1. Three lineages have 3 pairs, which is why the next wait is ln 2 / 3.
    const SimulationParameters parameters = Parameters(3, 1000, 1, 10, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 7);
    EXPECT_NEAR(tree[3].time, 10 + std::log(2.0) / 3, 1e-12);
    EXPECT_NEAR(tree[4].time, tree[3].time - std::log(0.001), 1e-9);
    // The new node 3 took slot 0 and leaf 2 moved from the last slot into slot 1. The draws 0.9
    // and 0.3 pick slots 1 and 0, so leaf 2 comes first.
    EXPECT_EQ(tree[4].children[0], &tree[2]);
    EXPECT_EQ(tree[4].children[1], &tree[3]);
    EXPECT_EQ(tree[3].children[0], &tree[0]);
    EXPECT_EQ(tree[3].children[1], &tree[1]);
}

TEST(Hudson, NegativeChangeTimeSetsTheClockBack) {
    StoreFor store(2);
    scripted::Script({0.3, 0.5, 0.1, 0.6});
    // Any positive wait passes -5, so the first draw is spent on the crossing and the clock
    // restarts below zero. The merge lands at -5 + ln 2, about -4.307, older than the change but
    // younger than the leaves.
    const SimulationParameters parameters = Parameters(2, 1000, 1, -5, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_NEAR(tree[2].time, -5 + std::log(2.0), 1e-12);
}

TEST(Hudson, SizesThatStopTheClockOrRunItBackwards) {
    StoreFor store(4);
    scripted::ScriptRandom(7);
    // Each wait is proportional to the size, so with size 0 the clock stays at 0 and does not
    // reach the change at 50.
    SimulationParameters parameters = Parameters(4, 0, 1000, 50, 1.0);
    BuildTreeHudson(&parameters);
    for (int slot = 4; slot < 7; ++slot) EXPECT_EQ(tree[slot].time, 0.0) << "size 0: no time passes";
    // The two spaces matter: a branch of negative zero would print a minus sign and not match.
    EXPECT_NE(NewickOf(&tree[6]).find("0:  0.000000"), std::string::npos);

    // Negative waits move the clock away from the change at 50, so size_after is not used and each
    // merge is earlier than the one before.
    parameters = Parameters(4, -100, 1000, 50, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_LT(tree[4].time, 0.0);
    EXPECT_LT(tree[5].time, tree[4].time) << "a negative size runs the clock backwards";
    EXPECT_LT(tree[6].time, tree[5].time);
}

TEST(Hudson, AClockThatIsNotANumberAbandonsInsteadOfSpinning) {
    StoreFor store(3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first case has no usable change time; the other two cross at 0 and then draw a wait from
    // a size that is not finite.
    for (const SimulationParameters parameters :
         {Parameters(3, 1, 1, nan, 1.0), Parameters(3, 1, nan, 0, 1.0),
          Parameters(3, 1, inf, 0, 1.0)}) {
        scripted::ScriptRandom(9);
        BuildTreeHudson(&parameters);
        EXPECT_EQ(build_failure, TINDREL_CLOCK_OUT_OF_RANGE);
        // A complete build of three leaves needs at least six draws, a wait and two slots for each
        // of two merges, so five or fewer shows that it stopped early.
        EXPECT_LE(scripted::Draws(), 5);
    }
}

TEST(Builders, RandomGenealogiesAreWellFormed) {
    for (int n : {2, 3, 10, 100, 1000}) {
        for (double model : {0.0, 1.0}) {
            StoreFor store(n);
            scripted::ScriptRandom(static_cast<std::uint64_t>(n) * 31 + static_cast<std::uint64_t>(model));
            /* Wright-Fisher sizes large enough that no group exceeds 50. */
            const SimulationParameters parameters = Parameters(n, 2.0 * n, 50.0 * n, 7, model);
            if (model == 0.0) {
                BuildTreeGenerations(&parameters);
                // Checked before the walk, because an abandoned build need not have left a
                // complete genealogy to follow.
                ASSERT_EQ(build_failure, 0);
                ASSERT_GT(nbr_nodes, n);
                // One generation may join several lineages in one node, so the root's slot depends
                // on the count. Binary merges always make n - 1 inner nodes, which puts the other
                // builder's root at 2n - 2.
                ExpectWellFormed(n, &tree[nbr_nodes - 1], false);
            } else {
                BuildTreeHudson(&parameters);
                ASSERT_EQ(build_failure, 0);
                ExpectWellFormed(n, &tree[2 * n - 2], true);
            }
        }
    }
}

// Sizes 1 and 0 both give label 0 to all five leaves. After leaf 1 joins leaf 0, the last lineage,
// 4, moves into the freed slot and is compared next, then 3, then 2, which explains the child
// order 0, 1, 4, 3, 2.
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
        std::vector<double> uniforms;  /* population of 10: label = trunc(10 u) */
        // One draw per lineage still alive in each generation. The first case has 3 lineages for
        // two generations and 2 for three more: 6 + 6 = 12.
        long draws;
        int nbr_nodes;
        const char *newick;
    } cases[] = {
        {"two then one: leaves 0 and 2 meet in generation 2, leaf 1 in 5", 3,
         {0.05, 0.15, 0.25, 0.35, 0.55, 0.35, 0.05, 0.15, 0.05, 0.15, 0.45, 0.45}, 12, 5,
         "((0:  2.000000,2:  2.000000):  3.000000,1:  5.000000);\n"},
        {"labels x, y, x, y make two nodes in one generation", 4,
         {0.15, 0.25, 0.15, 0.25, 0.65, 0.65}, 6, 7,
         "((0:  1.000000,2:  1.000000):  1.000000,(1:  1.000000,3:  1.000000):  1.000000);\n"},
        {"three lineages on one label make one node", 3, {0.5, 0.5, 0.5}, 3, 4,
         "(0:  1.000000,1:  1.000000,2:  1.000000);\n"},
        {"the lineage moved from the last slot is compared next", 4,
         {0.15, 0.15, 0.25, 0.15, 0.45, 0.45}, 6, 6,
         "((0:  1.000000,1:  1.000000,3:  1.000000):  1.000000,2:  2.000000);\n"},
    };
    // In the second case the labels are 1, 2, 1, 2. Leaves 0 and 2 form node 4, leaf 3 moves into
    // slot 2, and then leaf 1 finds it there and forms node 5, so one pass makes two nodes. The
    // next generation joins both in node 6, seven nodes in all.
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
    } cases[] = {{-3, 1e6, 1, 1}, {0, 1e6, 1, 1},         {1, 1e6, 1, 1},
                 {1.5, 1e6, 1, 2}, {5, 1e6, 1, 5},        {5, 1, 1e6, 1},
                 {std::nan(""), 1, 1e6, 1}};
    // Generations count from 1, and size_after applies from the first one not below change_time:
    // 1.5 takes effect in generation 2, while -3, 0 and 1 all act in generation 1. A change time
    // that is not a number is never reached, so size_before stays.
    for (const auto &c : cases) {
        StoreFor store(3);
        std::vector<double> uniforms;
        // Within a generation the uniforms lie 0.3 apart, some 300000 labels at a size of 1e6. Six
        // generations are scripted, one more than the latest merge needs.
        for (int g = 0; g < 6; ++g)
            for (int s = 0; s < 3; ++s) uniforms.push_back(0.1 + 0.3 * s + 0.01 * g);
        scripted::Script(uniforms);
        const SimulationParameters parameters = Parameters(3, c.size_before, c.size_after, c.change_time);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(tree[nbr_nodes - 1].time, c.root_time) << "change at " << c.change_time;
        // All three lineages survive until the generation that joins them, so each generation
        // costs three draws.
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
    // At the largest size 0.25 and 0.5 give different labels, and the repeated 0.75 merges the
    // pair in generation 2. The same first two uniforms merge at once below, where the size counts
    // as 0.
    EXPECT_EQ(tree[2].time, 2.0);
    scripted::Script({0.25, 0.5});
    parameters = Parameters(2, std::nan(""), std::nan(""), 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(tree[2].time, 1.0);
}

TEST(Generations, NeverWritesPastTheFiftiethChild) {
    {
        StoreFor store(50);
        // An empty script with 0.5 for every later draw gives all leaves label 0, however many
        // there are.
        scripted::Script({}, 0.5);
        const SimulationParameters parameters = Parameters(50, 1, 1, 0);
        BuildTreeGenerations(&parameters);
        EXPECT_EQ(build_failure, 0);
        EXPECT_EQ(tree[50].nbr_children, 50);
        const std::string newick = NewickOf(&tree[50]);
        // Fifty children of one node are separated by 49 commas.
        EXPECT_EQ(std::count(newick.begin(), newick.end(), ','), 49);
    }
    StoreFor store(51);
    scripted::Script({}, 0.5);
    const SimulationParameters parameters = Parameters(51, 1, 1, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(build_failure, TINDREL_TOO_MANY_CHILDREN);
    // The failure stops the build within the first generation, after one draw for each of the 51
    // leaves.
    EXPECT_EQ(scripted::Draws(), 51);
    // The children array ends where the record ends, 32 + 50 x 8 = 432 bytes, so one more pointer
    // would fall in the next node.
    EXPECT_EQ(tree[51].nbr_children, MAX_CHILDREN);
}

TEST(Generations, CountsNodesAndHandlesTinySamples) {
    StoreFor store(1);
    // An empty script with no fallback turns any draw into a failure, and the stream is not
    // restarted between the builds, so the final count covers all three.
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
    // Set after ScriptRandom, which would clear the plan.
    scripted::InterruptAtCheck(2);
    const SimulationParameters parameters = Parameters(2, 1e9, 1e9, 0);
    BuildTreeGenerations(&parameters);
    EXPECT_EQ(build_failure, TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::InterruptChecks(), 2);
    EXPECT_GT(scripted::Draws(), 1L << 20);
    // Two draws a generation make 2^21 draws about a million generations. Against a population of
    // 1e9 the pair has roughly one chance in a thousand of merging by then, and the fixed seed
    // makes the outcome repeatable.
    EXPECT_LE(scripted::Draws(), 2L << 20);
}
