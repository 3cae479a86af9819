/* The walk of the store, against ape's read.tree of the genealogy's
 * Newick line: the same nodes, numbered and ordered as read.tree numbers
 * them (tips 1 .. n in the order the line names them, the root n + 1, the
 * other internal nodes after it in the order their parentheses open,
 * edges in the order the line names their lower nodes). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "parameters.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* A Newick line read as read.tree numbers it. */
struct ReadTree {
    int n = 0;
    std::vector<int> parents, children, tip_labels, tips_below;
    std::vector<double> lengths;
};

struct NewickReader {
    const std::string &text;
    size_t at;
    int tips_seen, internal_seen;
    ReadTree *out;

    /* One node below `parent` (0 for the root); returns its tips. */
    int Node(int parent) {
        int number, tips;
        size_t edge = 0;
        if (text[at] == '(') {
            number = out->n + 1 + internal_seen++;
            if (parent != 0) edge = NewEdge(parent, number);
            ++at;
            tips = Node(number);
            while (text[at] == ',') {
                ++at;
                tips += Node(number);
            }
            EXPECT_EQ(text[at], ')');
            ++at;
        } else {
            number = ++tips_seen;
            char *end;
            out->tip_labels.push_back(static_cast<int>(std::strtol(&text[at], &end, 10)));
            at = static_cast<size_t>(end - text.c_str());
            if (parent != 0) edge = NewEdge(parent, number);
            tips = 1;
        }
        if (parent != 0) {
            EXPECT_EQ(text[at], ':');
            char *end;
            out->lengths[edge] = std::strtod(&text[at + 1], &end);
            at = static_cast<size_t>(end - text.c_str());
            out->tips_below[edge] = tips;
        }
        return tips;
    }

    size_t NewEdge(int parent, int child) {
        out->parents.push_back(parent);
        out->children.push_back(child);
        out->lengths.push_back(0.0);
        out->tips_below.push_back(0);
        return out->parents.size() - 1;
    }
};

ReadTree ReadNewick(const std::string &line, int n) {
    ReadTree tree_read;
    tree_read.n = n;
    NewickReader reader{line, 0, 0, 0, &tree_read};
    reader.Node(0);
    EXPECT_EQ(line.substr(reader.at), ";\n");
    EXPECT_EQ(reader.tips_seen, n);
    return tree_read;
}

/* The walk of the genealogy below `root`, and its edges and branches, set
 * against read.tree's reading of its Newick line. */
void ExpectWalkIsReadTrees(const Node *root, int n, int nbr_slots) {
    const ReadTree expected = ReadNewick(NewickOf(root), n);
    const size_t slots = static_cast<size_t>(nbr_slots);
    std::vector<const Node *> stack(slots), order(slots);
    const int nbr_visited = WalkStore(root, stack.data(), order.data());
    const size_t nbr_edges = static_cast<size_t>(nbr_visited - 1);
    ASSERT_EQ(nbr_edges, expected.parents.size());
    EXPECT_EQ(order[0], root);
    std::vector<int> numbers(slots), parents(nbr_edges), children(nbr_edges),
        tip_ids(static_cast<size_t>(n));
    std::vector<double> lengths(nbr_edges), branch_lengths(nbr_edges);
    const int nbr_internal = WalkEdges(order.data(), nbr_visited, n, numbers.data(), parents.data(),
                                       children.data(), lengths.data(), tip_ids.data());
    EXPECT_EQ(nbr_internal, nbr_visited - n);
    EXPECT_EQ(parents, expected.parents);
    EXPECT_EQ(children, expected.children);
    EXPECT_EQ(tip_ids, expected.tip_labels);
    std::vector<int> tips_below(nbr_edges), tips_of_slot(slots);
    EXPECT_EQ(WalkBranches(order.data(), nbr_visited, branch_lengths.data(), tips_below.data(),
                           tips_of_slot.data()),
              static_cast<int>(nbr_edges));
    EXPECT_EQ(tips_below, expected.tips_below);
    EXPECT_EQ(branch_lengths, lengths);
    for (size_t e = 0; e < nbr_edges; ++e) {
        /* The line rounds each length to six decimals. */
        EXPECT_NEAR(lengths[e], expected.lengths[e], 5.000001e-7) << "edge " << e;
        const Node *child = order[e + 1];
        EXPECT_EQ(lengths[e], child->parent->time - child->time);
    }
}

}  // namespace

TEST(StoreWalk, CoalescentGenealogiesAreReadTreesOfTheirLines) {
    for (int n : {2, 3, 7, 40}) {
        StoreFor store(n);
        ASSERT_TRUE(store.acquired);
        scripted::ScriptRandom(static_cast<std::uint64_t>(n));
        const SimulationParameters parameters = Parameters(n, 1000, 200, 300, 1.0);
        BuildTreeHudson(&parameters);
        ASSERT_EQ(build_failure, 0);
        SCOPED_TRACE(testing::Message() << "n = " << n);
        ExpectWalkIsReadTrees(&tree[2 * n - 2], n, 2 * n);
    }
}

TEST(StoreWalk, WrightFisherGenealogiesWithWideNodesAreReadTreesOfTheirLines) {
    /* Small populations, so that nodes of three children and more are
     * common. */
    for (int n : {2, 5, 30, 120}) {
        StoreFor store(n);
        ASSERT_TRUE(store.acquired);
        scripted::ScriptRandom(static_cast<std::uint64_t>(100 + n));
        const SimulationParameters parameters = Parameters(n, 40, 20, 5, 0.0);
        BuildTreeGenerations(&parameters);
        ASSERT_EQ(build_failure, 0);
        SCOPED_TRACE(testing::Message() << "n = " << n);
        int widest = 0;
        for (int slot = n; slot < nbr_nodes; ++slot) {
            widest = std::max(widest, tree[slot].nbr_children);
        }
        if (n >= 30) {
            EXPECT_GE(widest, 3);
        }
        ExpectWalkIsReadTrees(&tree[nbr_nodes - 1], n, 2 * n);
    }
}
