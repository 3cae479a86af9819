/* Mutations on tree sequences (tree_sequence_mutations.cpp): the draws in
 * their documented order, the haplotypes against the local trees, the
 * checks of records from R, interrupts and storage. */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "tree_sequence_mutations.h"

namespace {

/* A tree sequence held by value, its record pointing into it. */
struct Tables {
    int nbr_samples;
    double length;
    std::vector<double> times, left, right;
    std::vector<int> parent, child;
    // The record borrows the vectors' storage, so it is good only while this object lives and none
    // of its vectors is resized. The edge count comes from `left` alone, so the other three edge
    // vectors must have the same length.
    TreeSequence record() {
        TreeSequence s;
        InitTreeSequence(&s);
        s.nbr_samples = nbr_samples;
        s.sequence_length = length;
        s.nbr_nodes = static_cast<int>(times.size());
        s.node_times = times.data();
        s.nbr_edges = left.size();
        s.edge_left = left.data();
        s.edge_right = right.data();
        s.edge_parent = parent.data();
        s.edge_child = child.data();
        return s;
    }
};

/* Three tips along 10 sites, two local trees: ((0,1)3:1, 2)5:3 on [0, 4)
 * and ((0,2)4:2, 1)5:3 on [4, 10). Edges sorted by parent and child, as
 * FinishTreeSequence leaves them. */
Tables TwoTrees() {
    // Nodes 0 to 2 are the tips at time 0, and nodes 3, 4 and 5 have times 1, 2 and 3. The last
    // four vectors are read across: edge 0 joins child 0 to parent 3 on [0, 4), edge 7 joins child
    // 4 to parent 5 on [4, 10).
    return Tables{3,
                  10.0,
                  {0, 0, 0, 1, 2, 3},
                  {0, 0, 4, 4, 4, 0, 0, 4},
                  {4, 4, 10, 10, 10, 4, 4, 10},
                  {3, 3, 4, 4, 5, 5, 5, 5},
                  {0, 1, 0, 2, 1, 2, 3, 4}};
}

/* The tips below `top` at `position`, found the slow way: from each tip
 * up through the edges that cover the position. */
std::vector<int> TipsBelow(const Tables &t, int top, double position) {
    // A tip counts as below itself, since the climb stops at once when `top` is that tip. A climb
    // that runs out of covering edges ends with v = -1 and leaves the tip's cell at 0, so several
    // roots at one position need no special case.
    std::vector<int> column(static_cast<size_t>(t.nbr_samples), 0);
    for (int tip = 0; tip < t.nbr_samples; ++tip) {
        int v = tip;
        while (v >= 0 && v != top) {
            int up = -1;
            for (size_t e = 0; e < t.left.size(); ++e) {
                // Intervals are half-open: at position 4 in TwoTrees, tip 0 climbs by edge 2 to
                // node 4 and no longer by edge 0 to node 3.
                if (t.child[e] == v && t.left[e] <= position && position < t.right[e])
                    up = t.parent[e];
            }
            v = up;
        }
        column[static_cast<size_t>(tip)] = v == top ? 1 : 0;
    }
    return column;
}

// Copies of the results that outlive the sites they came from. `cells` holds one run of
// nbr_samples entries per site, and `derived` one count per site, both in the order of
// `positions`.
struct Drawn {
    std::vector<double> positions;
    std::vector<size_t> edges;
    std::vector<int> cells, derived;
};

// Draws the mutations, then fills in the haplotypes only if the draw succeeded, so the outcome
// returned is that of the first step to fail. The sites are released on either path, which lets
// the tests expect no blocks held afterwards.
int DrawAndWalk(Tables &t, double rate, Drawn *out) {
    TreeSequence s = t.record();
    TreeSequenceSites sites;
    InitTreeSequenceSites(&sites);
    int outcome = DrawTreeSequenceMutations(&s, rate, &sites);
    if (outcome == 0) {
        out->positions.assign(sites.positions, sites.positions + sites.nbr_sites);
        out->edges.assign(sites.edges, sites.edges + sites.nbr_sites);
        // The fills, 7 here and -1 for the counts, are values no right answer has, so an entry the
        // walk leaves unwritten shows up in the comparison.
        out->cells.assign(sites.nbr_sites * static_cast<size_t>(t.nbr_samples), 7);
        out->derived.assign(sites.nbr_sites, -1);
        outcome = TreeSequenceHaplotypes(&s, &sites, out->cells.data(), out->derived.data());
    }
    ReleaseTreeSequenceSites(&sites);
    return outcome;
}

}  // namespace

TEST(TreeSequenceMutations, DrawsEdgeByEdgeItsCountThenItsPositions) {
    Tables t = TwoTrees();
    scripted::Script({0.5, 0.25, 0.75, 0.1, 0.9}, 0.0);
    scripted::ScriptPoisson({1, 0, 2, 0, 0, 1, 0, 1});
    Drawn d;
    ASSERT_EQ(DrawAndWalk(t, 0.5, &d), 0);
    /* rate x ((right - left) x (parent's time - child's time)), in table
     * order. */
    EXPECT_EQ(scripted::PoissonMeans(),
              (std::vector<double>{2.0, 2.0, 6.0, 6.0, 9.0, 6.0, 4.0, 3.0}));
    EXPECT_EQ(scripted::Draws(), 5);
    /* Edge 0 at 0 + 0.5 x 4, edge 2 at 4 + 0.25 x 6 and 4 + 0.75 x 6, edge 5
     * at 0.4, edge 7 at 9.4; sorted by position. */
    EXPECT_EQ(d.positions, (std::vector<double>{0 + 0.1 * 4, 0 + 0.5 * 4, 4 + 0.25 * 6,
                                                4 + 0.75 * 6, 4 + 0.9 * 6}));
    // Sorting must carry each edge along with its position: edge 5 was drawn after edges 0 and 2
    // but comes first, at 0.4.
    EXPECT_EQ(d.edges, (std::vector<size_t>{5, 0, 2, 2, 7}));
    // Three cells per site. The last site lies on edge 7, above node 4, whose tips on [4, 10) are
    // 0 and 2, hence 1, 0, 1 and a derived count of 2.
    EXPECT_EQ(d.cells, (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(d.derived, (std::vector<int>{1, 1, 1, 1, 2}));
}

TEST(TreeSequenceMutations, TheMeanIsRateTimesTheSpanWeightedLength) {
    Tables t = TwoTrees();
    TreeSequence s = t.record();
    // Span times branch length over the eight edges: 4 + 4 + 12 + 12 + 18 + 12 + 8 + 6 = 76.
    EXPECT_EQ(TreeSequenceMutationMean(&s, 0.5), 0.5 * 76.0);
    /* No draw at rate 0, nor on an edge of length 0. */
    scripted::Script({}, 0.0);
    Drawn d;
    ASSERT_EQ(DrawAndWalk(t, 0.0, &d), 0);
    EXPECT_TRUE(d.positions.empty());
    EXPECT_TRUE(scripted::PoissonMeans().empty());
    EXPECT_EQ(scripted::Draws(), 0);
}

TEST(TreeSequenceMutations, HaplotypesAreTheLocalTreesAtEachPosition) {
    /* Many sites on a sequence whose trees change at 2, 4 and 5: a node
     * with three children, unary nodes, two roots on [4, 5), and two edges
     * of one parent and child that meet at 2 (as a record not squashed has
     * them). */
    Tables t{4,
             8.0,
             {0, 0, 0, 0, 1, 2, 3, 4},
             {0, 0, 2, 0, 0, 0, 5, 5, 4, 5, 0, 5},
             {5, 2, 5, 8, 4, 5, 8, 8, 8, 8, 4, 8},
             {4, 4, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7},
             {0, 1, 1, 2, 3, 4, 0, 1, 3, 4, 5, 6}};
    size_t where = 0;
    TreeSequence s = t.record();
    // The expected columns mean something only for a valid table, so the hand-written one is
    // checked before it is used.
    ASSERT_EQ(CheckTreeSequence(&s, &where), TREE_SEQUENCE_READABLE) << where;
    scripted::ScriptRandom(11);
    scripted::ScriptPoisson(std::vector<double>(12, 15.0)); /* 15 sites an edge */
    Drawn d;
    ASSERT_EQ(DrawAndWalk(t, 5.0, &d), 0);
    // 12 edges with 15 mutations each.
    ASSERT_EQ(d.positions.size(), 180u);
    for (size_t k = 0; k < d.positions.size(); ++k) {
        const size_t e = d.edges[k];
        EXPECT_GE(d.positions[k], t.left[e]);
        EXPECT_LT(d.positions[k], t.right[e]);
        if (k > 0) {
            EXPECT_LE(d.positions[k - 1], d.positions[k]);
        }
        // A mutation on an edge is carried by the tips below the edge's child in the tree at that
        // position, not by those below its parent.
        const std::vector<int> expected = TipsBelow(t, t.child[e], d.positions[k]);
        const std::vector<int> column(d.cells.begin() + static_cast<long>(4 * k),
                                      d.cells.begin() + static_cast<long>(4 * k + 4));
        EXPECT_EQ(column, expected) << "site " << k << " at " << d.positions[k];
        int count = 0;
        for (int c : column) count += c;
        EXPECT_EQ(d.derived[k], count);
    }
}

// Edge 2 covers [99, 100), and the uniform is the largest double below 1. Doubles just under 100
// are 2^-46 apart, so 99 + (1 - 2^-53) rounds to 100.0, which is outside the half-open interval.
// The position expected is the largest double below 100.
TEST(TreeSequenceMutations, APositionThatRoundsUpStaysOnItsEdge) {
    Tables t{2, 100.0, {0, 0, 1}, {0, 0, 99}, {99, 100, 100}, {2, 2, 2}, {0, 1, 0}};
    scripted::Script({1.0 - std::ldexp(1.0, -53)}, 0.0);
    scripted::ScriptPoisson({0, 0, 1});
    Drawn d;
    ASSERT_EQ(DrawAndWalk(t, 1.0, &d), 0);
    ASSERT_EQ(d.positions.size(), 1u);
    EXPECT_LT(d.positions[0], 100.0);
    EXPECT_EQ(d.positions[0], std::nextafter(100.0, 0.0));
    EXPECT_EQ(d.cells, (std::vector<int>{1, 0}));
}

// `where` is the index of the offending node for a bad time and of the offending edge for the
// problems found in edges; for bad counts it is 0.
TEST(TreeSequenceMutations, MalformedRecordsAreRefusedWithTheirFirstProblem) {
    struct Case {
        const char *what;
        void (*spoil)(Tables *);
        int problem;
        size_t where;
    };
    const Case cases[] = {
        {"a length of 0", [](Tables *t) { t->length = 0.0; }, TREE_SEQUENCE_BAD_COUNTS, 0},
        {"no tips", [](Tables *t) { t->nbr_samples = 0; }, TREE_SEQUENCE_BAD_COUNTS, 0},
        {"a time not a number", [](Tables *t) { t->times[4] = std::nan(""); },
         TREE_SEQUENCE_BAD_TIME, 4},
        {"a tip above 0", [](Tables *t) { t->times[2] = 0.5; }, TREE_SEQUENCE_BAD_TIME, 2},
        {"a parent beyond the nodes", [](Tables *t) { t->parent[3] = 6; }, TREE_SEQUENCE_BAD_NODE,
         3},
        {"a negative child", [](Tables *t) { t->child[6] = -1; }, TREE_SEQUENCE_BAD_NODE, 6},
        {"left = right", [](Tables *t) { t->right[1] = 0.0; }, TREE_SEQUENCE_BAD_INTERVAL, 1},
        {"right beyond L", [](Tables *t) { t->right[7] = 11.0; }, TREE_SEQUENCE_BAD_INTERVAL, 7},
        {"left not a number", [](Tables *t) { t->left[2] = std::nan(""); },
         TREE_SEQUENCE_BAD_INTERVAL, 2},
        {"a parent younger than its child", [](Tables *t) { t->times[3] = 3.5; },
         TREE_SEQUENCE_BAD_ORDER, 6},
        {"a cycle at one time",
         [](Tables *t) {
             // Nodes 4 and 5 now share time 3, and edge 7 joins them: equal times are refused just
             // as a younger parent is.
             t->times[4] = 3.0;
             t->parent[7] = 4;
             t->child[7] = 5;
         },
         TREE_SEQUENCE_BAD_ORDER, 7},
        {"two parents at a position",
         [](Tables *t) {
             // Tip 2 now has parent 5 on [3, 6) and parent 4 on [4, 10), which overlap on [4, 6).
             // The edge reported is 3, the one that starts later, although edge 5 is the one
             // edited.
             t->left[5] = 3.0;
             t->right[5] = 6.0;
         },
         TREE_SEQUENCE_TWO_PARENTS, 3},
    };
    for (const Case &c : cases) {
        Tables t = TwoTrees();
        c.spoil(&t);
        TreeSequence s = t.record();
        // 99 is no index of these tables, so a check that reports a problem without setting
        // `where` fails the comparison below.
        size_t where = 99;
        EXPECT_EQ(CheckTreeSequence(&s, &where), c.problem) << c.what;
        EXPECT_EQ(where, c.where) << c.what;
    }
    Tables t = TwoTrees();
    TreeSequence s = t.record();
    size_t where = 99;
    EXPECT_EQ(CheckTreeSequence(&s, &where), TREE_SEQUENCE_READABLE);
    EXPECT_EQ(scripted::BlocksHeld(), 0);
}

// The first edge's count is exactly the number of draws between checks, and the first check
// reports the interrupt. That no uniform was used shows the check comes before the positions are
// drawn, not after them.
TEST(TreeSequenceMutations, AnInterruptStopsTheDrawsAndReleasesEverything) {
    Tables t = TwoTrees();
    scripted::Script({}, 0.5);
    scripted::ScriptPoisson({static_cast<double>(kDrawsBetweenInterruptChecks)});
    scripted::InterruptAtCheck(1);
    Drawn d;
    EXPECT_EQ(DrawAndWalk(t, 0.5, &d), TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::Draws(), 0);
    EXPECT_TRUE(scripted::InterruptReported());
    EXPECT_EQ(scripted::BlocksHeld(), 0);
}

// Each of the first three storage requests made by the draw and the walk is refused in turn.
// Whichever step meets the refusal, what was obtained before it must be given back.
TEST(TreeSequenceMutations, StorageRefusedAtEachRequestIsReported) {
    for (long request = 1; request <= 3; ++request) {
        Tables t = TwoTrees();
        scripted::Script({}, 0.5);
        scripted::ScriptPoisson({3, 0, 2});
        scripted::FailMemoryRequest(request);
        Drawn d;
        EXPECT_EQ(DrawAndWalk(t, 0.5, &d), TINDREL_STORAGE_EXHAUSTED) << request;
        EXPECT_EQ(scripted::BlocksHeld(), 0) << request;
    }
    scripted::FailMemoryRequest(0);
    Tables t = TwoTrees();
    TreeSequence s = t.record();
    size_t where = 0;
    scripted::FailMemoryRequest(1);
    // A check that could not get its storage has its own result, so it is not mistaken for a
    // verdict on the record, which is in fact readable.
    EXPECT_EQ(CheckTreeSequence(&s, &where), TREE_SEQUENCE_UNCHECKED);
    // The setting outlives the call it was made for, so it is cleared before other tests run.
    scripted::FailMemoryRequest(0);
}
