/* The genealogy store, and what both builders leave in it, driven by a
 * scripted random stream. */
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
    ASSERT_EQ(list[0], root);
    EXPECT_EQ(root->parent, nullptr);
    std::set<int> leaves;
    // Nodes wait on an explicit stack, so a deep, one-sided genealogy costs heap memory and not
    // call depth.
    std::vector<const Node *> pending{root};
    while (!pending.empty()) {
        const Node *node = pending.back();
        pending.pop_back();
        // Pointer subtraction gives the slot in the tree array, which ties each record to its
        // place.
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
            EXPECT_GE(node->time, node->children[i]->time);
            pending.push_back(node->children[i]);
        }
    }
    // The set holds distinct ids below n; only a walk that found all the leaves can make it this
    // large.
    EXPECT_EQ(static_cast<int>(leaves.size()), n);
}

}  // namespace

TEST(GenealogyStore, RecordsHaveTheFixedLayout) {
    // 432 is the 32 bytes before children plus 50 pointers of 8 bytes, so changing the child limit
    // or a field's type shows up here.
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
    // 2^30 leaves need 2^31 - 1 nodes, which an int can still count; one leaf more needs 2^31 + 1,
    // which it cannot.
    for (int n : {0, -1, INT_MIN, (1 << 30) + 1, INT_MAX}) {
        EXPECT_EQ(AcquireStore(n, 1, 1), 0) << n;
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(list, nullptr);
    }
}

TEST(GenealogyStore, BothBuildersLeaveThreeNodesForTwoLeaves) {
    for (double model : {0.0, 1.0}) {
        StoreFor store(2);
        // Set to a value no build of two leaves gives, to tell a builder that stores the count
        // from one that does not.
        nbr_nodes = 17;
        const SimulationParameters parameters = Parameters(2, 1, 1, 1e9, model);
        if (model == 0.0) {
            // A single parent has only label 0, so two draws are enough to join the pair.
            scripted::Script({0.25, 0.25});
            BuildTreeGenerations(&parameters);
            EXPECT_EQ(nbr_nodes, 3);
        } else {
            // The wait comes first, then slots trunc(2 x 0.1) = 0 and trunc(2 x 0.6) = 1, which
            // differ, so no redraw is needed.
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

TEST(Builders, RandomGenealogiesAreWellFormed) {
    for (int n : {2, 3, 10, 100, 1000}) {
        for (double model : {0.0, 1.0}) {
            StoreFor store(n);
            // The seed depends on both n and the model, for example 62 and 63 for two leaves, so a
            // failing combination can be run again with the same numbers.
            scripted::ScriptRandom(static_cast<std::uint64_t>(n) * 31 +
                                   static_cast<std::uint64_t>(model));
            /* Wright-Fisher sizes large enough that no group exceeds 50. */
            const SimulationParameters parameters = Parameters(n, 2.0 * n, 50.0 * n, 7, model);
            if (model == 0.0) {
                BuildTreeGenerations(&parameters);
                // ASSERT rather than EXPECT: after a failed build the walk could follow links that
                // were not completed.
                ASSERT_EQ(build_failure, 0);
                ASSERT_GT(nbr_nodes, n);
                // The root is the last node made. Its slot varies here because a merge may take
                // more than two lineages, whereas pairwise merging below always ends in slot 2n -
                // 2, for example 18 for ten leaves.
                ExpectWellFormed(n, &tree[nbr_nodes - 1], false);
            } else {
                BuildTreeHudson(&parameters);
                ASSERT_EQ(build_failure, 0);
                ExpectWellFormed(n, &tree[2 * n - 2], true);
            }
        }
    }
}
