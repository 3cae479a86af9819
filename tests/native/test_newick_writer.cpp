/* The Newick writer, on hand-built genealogies. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* Nodes built by hand: slots 0..n-1 are leaves, the rest internal. */
struct HandTree {
    // The vector gets its full size here and must not grow afterwards, because parent and child
    // pointers refer straight into it. Each id equals its slot, so the ids in the expected text
    // are slot numbers.
    explicit HandTree(int nbr_slots) : nodes(static_cast<size_t>(nbr_slots)) {
        for (int i = 0; i < nbr_slots; ++i) {
            nodes[static_cast<size_t>(i)].id = i;
            nodes[static_cast<size_t>(i)].time = 0.0;
            nodes[static_cast<size_t>(i)].nbr_children = 0;
            nodes[static_cast<size_t>(i)].parent = nullptr;
        }
    }
    Node *operator[](int slot) { return &nodes[static_cast<size_t>(slot)]; }
    // Appends the children in the order given, which is the order they are written in. A branch
    // length is the parent's time minus the child's, so inner nodes are joined from the leaves up,
    // each with its own time. Nothing checks the count against the room in a node; the widest use
    // here is 50 children.
    void Join(int parent, std::vector<int> children, double time) {
        Node *p = (*this)[parent];
        p->time = time;
        for (int child : children) {
            p->children[p->nbr_children++] = (*this)[child];
            (*this)[child]->parent = p;
        }
    }
    std::vector<Node> nodes;
};

}  // namespace

TEST(NewickWriter, WritesTheWorkedLines) {
    HandTree two(3);
    two.Join(2, {1, 0}, 0.5);
    EXPECT_EQ(NewickOf(two[2]), "(1:  0.500000,0:  0.500000);\n");

    HandTree three(5);
    three.Join(3, {0, 2}, 2.0);
    // Node 3 stands at time 2 and leaf 1 at 0, so under a root at 5 their lengths are 3 and 5.
    three.Join(4, {3, 1}, 5.0);
    EXPECT_EQ(NewickOf(three[4]), "((0:  2.000000,2:  2.000000):  3.000000,1:  5.000000);\n");
    EXPECT_EQ(NewickOf(three[3]), "(0:  2.000000,2:  2.000000):  3.000000")
        << "an inner node writes its sub-tree and length, no line end";
}

TEST(NewickWriter, FormatsLengthsInATenCharacterField) {
    const struct {
        double length;
        const char *text;
    } cases[] = {
        {0.5, "  0.500000"},       {0.0, "  0.000000"},
        {9.9999994, "  9.999999"}, {12.25, " 12.250000"},
        {99.5, " 99.500000"},      {123.5, "123.500000"},
        {-1.5, " -1.500000"},      {-12.5, "-12.500000"},
        {-123.5, "-123.500000"},   {12345678.5, "12345678.500000"},
        {1.0e-7, "  0.000000"},
    };
    for (const auto &c : cases) {
        HandTree pair(3);
        // Leaves stay at time 0, so the parent's time is itself the length under test, negative
        // values included.
        pair.Join(2, {0, 1}, c.length);
        EXPECT_EQ(NewickOf(pair[0]), std::string("0:") + c.text) << c.length;
    }
}

TEST(NewickWriter, WritesEveryChildOfAWideNode) {
    HandTree wide(51);
    std::vector<int> children;
    for (int i = 0; i < 50; ++i) children.push_back(i);
    wide.Join(50, children, 1.0);
    const std::string newick = NewickOf(wide[50]);
    EXPECT_EQ(std::count(newick.begin(), newick.end(), ','), 49);
    // The last 16 characters are three for "49:", ten for the length field and three for the
    // closing ");" and line end.
    EXPECT_EQ(newick.substr(newick.size() - 16), "49:  1.000000);\n");
}

TEST(NewickWriter, ALoneLeafIsAOneNodeLine) {
    HandTree lone(1);
    lone[0]->id = 7;
    EXPECT_EQ(NewickOf(lone[0]), "7;\n");
}

namespace {

/* What PrintStoredGenealogy writes for the store's genealogy. */
std::string StoredNewick(int nbr_samples) {
    return TextWrittenBy(
        [nbr_samples](FILE *stream) { PrintStoredGenealogy(nbr_samples, stream); });
}

}  // namespace

TEST(StoredGenealogyWriter, WritesWhatPrintTreeWrites) {
    /* From the copy of the internal nodes: the same bytes as the walk over
     * the store, for sizes from one merge to more than the writer's block
     * holds, and population sizes that give lengths of every width. */
    for (int n : {2, 3, 17, 1000, 30000}) {
        for (double size : {0.0, 0.5, 1e4, 3e7}) {
            StoreFor store(n, true, false); /* as the entry point acquires it */
            // The cast drops the fraction, so sizes 0.0 and 0.5 draw from the same stream for a
            // given n.
            scripted::ScriptRandom(static_cast<std::uint64_t>(n) +
                                   static_cast<std::uint64_t>(size));
            const SimulationParameters parameters = Parameters(n, size, 2 * size + 1, 100, 1.0);
            BuildTreeHudson(&parameters);
            ASSERT_EQ(build_failure, 0);
            // A binary tree of n leaves has n - 1 inner nodes in slots n to 2n - 2, and the last
            // merge, the root, takes the highest: slot 4 for n = 3.
            EXPECT_EQ(StoredNewick(n), NewickOf(&tree[2 * n - 2]))
                << "n " << n << ", size " << size;
        }
    }
}

TEST(StoredGenealogyWriter, FallsBackToPrintTreeOnAnyOtherStore) {
    const int n = 40;
    const SimulationParameters parameters = Parameters(n, 100, 100, 1e9, 1.0);
    {
        StoreFor store(n, false); /* no scratch to copy into */
        scripted::ScriptRandom(1);
        BuildTreeHudson(&parameters);
        EXPECT_EQ(StoredNewick(n), NewickOf(&tree[2 * n - 2]));
    }
    StoreFor store(n);
    scripted::ScriptRandom(2);
    BuildTreeHudson(&parameters);
    // Kept from before the edit, so that the last check can show the edit really changed the text.
    const std::string built = NewickOf(&tree[2 * n - 2]);
    /* A node with three children, found while copying. */
    Node *inner = &tree[n + 5];
    // Leaf 7 also stays in the child list of the node it was merged under, so the store is no
    // longer a proper tree; both writers only have to agree on it.
    inner->children[2] = &tree[7];
    inner->nbr_children = 3;
    tree[7].parent = inner;
    EXPECT_EQ(StoredNewick(n), NewickOf(&tree[2 * n - 2]));
    EXPECT_NE(NewickOf(&tree[2 * n - 2]), built);
}
