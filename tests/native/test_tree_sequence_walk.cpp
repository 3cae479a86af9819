/* The walk along a tree sequence, on records made by hand: its trees, their
 * lines, ape's edges and statistics, the comparison of neighbours, and the
 * refusal of records that are not sequences of trees. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "tree_sequence_walk.h"

namespace {

// An edge places child under parent on the half-open span [left, right). It stays a plain
// aggregate so the tests can write whole edge lists in braces.
struct EdgeOf {
    double left, right;
    int parent, child;
};

/* A finished record of n tips, the internal nodes' times, edges and
 * breakpoints; released at the end of the test. */
struct SequenceFor {
    // The breakpoints are only the inner ones; the ends 0 and length belong to the finished
    // record. The checks are EXPECT because gtest's ASSERT macros return from the function and
    // cannot stand in a constructor, so a failed step is reported and the remaining steps still
    // run.
    SequenceFor(int n, double length, const std::vector<double> &times,
                const std::vector<EdgeOf> &edges, const std::vector<double> &breakpoints) {
        InitTreeSequence(&sequence);
        EXPECT_EQ(ResetTreeSequence(&sequence, n, length), 0);
        // Tips take the ids 0 to n - 1, so the i-th time belongs to node n + i, and the edges rely
        // on that. With n = 3, the times {1.0, 2.5, 1.5} become nodes 3, 4 and 5.
        for (double t : times) {
            int id;
            EXPECT_EQ(AddTreeSequenceNode(&sequence, t, &id), 0);
        }
        for (const EdgeOf &e : edges) {
            EXPECT_EQ(AddTreeSequenceEdge(&sequence, e.left, e.right, e.parent, e.child), 0);
        }
        for (double b : breakpoints) EXPECT_EQ(AddTreeSequenceBreak(&sequence, b), 0);
        EXPECT_EQ(FinishTreeSequence(&sequence), 0);
    }
    ~SequenceFor() { ReleaseTreeSequence(&sequence); }
    // The destructor releases the record, so a copy would have the same storage released twice.
    SequenceFor(const SequenceFor &) = delete;
    SequenceFor &operator=(const SequenceFor &) = delete;
    TreeSequence sequence;
};

// Holds a walk and its line buffer together, so that one pair can serve several records in turn
// and both are released however the test ends.
struct WalkFor {
    WalkFor() { InitTreeWalk(&walk); }
    ~WalkFor() {
        ReleaseTreeWalk(&walk);
        ReleaseTextLine(&line);
    }
    WalkFor(const WalkFor &) = delete;
    WalkFor &operator=(const WalkFor &) = delete;
    TreeWalk walk;
    TextLine line = {nullptr, 0, 0};
};

/* What one walk makes of each tree. */
struct Walked {
    std::vector<std::string> lines;
    std::vector<double> tmrca, total;
    std::vector<int> differs;
    std::vector<std::vector<int>> edges; /* parent, child pairs */
    std::vector<std::vector<double>> lengths;
    int end = 0; /* what NextLocalTree said last */
};

// Runs the walk to its end and copies out what it says of each tree. The caller keeps the WalkFor,
// so it can look at the walk afterwards or pass it in again for another record.
Walked WalkAll(const TreeSequence &s, WalkFor *w) {
    Walked out;
    EXPECT_EQ(StartTreeWalk(&w->walk, &s), 0);
    int status;
    // 1 means a tree is ready to be read; any other value ends the loop and is kept in end, where
    // 0 is a normal finish and -1 a refusal.
    while ((status = NextLocalTree(&w->walk)) == 1) {
        EXPECT_EQ(LocalTreeLine(&w->walk, &w->line), 0);
        // Copied by length, because the same buffer is handed to LocalTreeLine again for the next
        // tree.
        out.lines.emplace_back(w->line.text, w->line.used);
        out.tmrca.push_back(LocalTreeTmrca(&w->walk));
        out.total.push_back(LocalTreeTotalLength(&w->walk));
        out.differs.push_back(LocalTreeDiffers(&w->walk));
        // Read anew for each tree, since LocalTreeEdges fills arrays that the caller must already
        // have sized.
        const size_t count = w->walk.nbr_tree_edges;
        std::vector<int> parents(count), children(count);
        std::vector<double> lengths(count);
        LocalTreeEdges(&w->walk, parents.data(), children.data(), lengths.data());
        std::vector<int> pairs;
        for (size_t e = 0; e < count; ++e) {
            pairs.push_back(parents[e]);
            pairs.push_back(children[e]);
        }
        out.edges.push_back(pairs);
        out.lengths.push_back(lengths);
    }
    out.end = status;
    return out;
}

/* Three tips along 10 sites, two trees: ((0,1)3, 2)4 on [0, 4) and
 * (1, (0,2)5)4 on [4, 10), node 3 at time 1, 4 at 2.5, 5 at 1.5. */
SequenceFor *ThreeTips() {
    // The caller owns the record and must delete it. Edges run by left end and then by the
    // parent's time, which is why node 5 (1.5) comes before node 4 (2.5) in the second tree.
    return new SequenceFor(3, 10.0, {1.0, 2.5, 1.5},
                           {{0, 4, 3, 0},
                            {0, 4, 3, 1},
                            {0, 4, 4, 3},
                            {0, 4, 4, 2},
                            {4, 10, 5, 0},
                            {4, 10, 5, 2},
                            {4, 10, 4, 5},
                            {4, 10, 4, 1}},
                           {4});
}

TEST(TreeSequenceWalk, GivesEachLocalTreeAsItsLineEdgesAndStatistics) {
    SequenceFor *s = ThreeTips();
    WalkFor w;
    const Walked out = WalkAll(s->sequence, &w);
    EXPECT_EQ(out.end, 0);
    // ASSERT, because the checks below index both trees.
    ASSERT_EQ(out.lines.size(), 2u);
    /* Children in the order their edges come in: by parent time, then id. */
    EXPECT_EQ(out.lines[0], "[4](2:  2.500000,(0:  1.000000,1:  1.000000):  1.500000);");
    // The span is 10 - 4 = 6 sites. A branch length is the parent's time less the child's: 2.5 -
    // 1.5 = 1.0 above node 5.
    EXPECT_EQ(out.lines[1], "[6](1:  2.500000,(0:  1.500000,2:  1.500000):  1.000000);");
    /* ape's numbers: tips 1..3 for nodes 0..2, root 4, the next internal 5. */
    EXPECT_EQ(out.edges[0], (std::vector<int>{4, 3, 4, 5, 5, 1, 5, 2}));
    EXPECT_EQ(out.lengths[0], (std::vector<double>{2.5, 1.5, 1.0, 1.0}));
    // Internal numbers are given afresh in each tree: ape's 5 is node 3 in the first tree and node
    // 5 here.
    EXPECT_EQ(out.edges[1], (std::vector<int>{4, 2, 4, 5, 5, 1, 5, 3}));
    EXPECT_EQ(out.lengths[1], (std::vector<double>{2.5, 1.0, 1.5, 1.5}));
    // Both trees have node 4 as root, so the height alone could not tell them apart.
    EXPECT_EQ(out.tmrca, (std::vector<double>{2.5, 2.5}));
    // Sums of the lengths above: 2.5 + 1.5 + 1.0 + 1.0 = 6.0 and 2.5 + 1.0 + 1.5 + 1.5 = 6.5.
    // These values are exact in binary, so plain equality holds.
    EXPECT_EQ(out.total, (std::vector<double>{6.0, 6.5}));
    // The first tree has no left neighbour and counts as different.
    EXPECT_EQ(out.differs, (std::vector<int>{1, 1}));
    delete s;
}

TEST(TreeSequenceWalk, KeepsFullPrecisionInEdgesAndSixDecimalsInLines) {
    // A third has no finite binary or decimal form, so equality with t below would fail if the
    // lengths had passed through the six-decimal text.
    const double t = 1.0 / 3.0;
    SequenceFor s(2, 1.0, {t}, {{0, 1, 2, 0}, {0, 1, 2, 1}}, {});
    WalkFor w;
    const Walked out = WalkAll(s.sequence, &w);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "[1](0:  0.333333,1:  0.333333);");
    EXPECT_EQ(out.lengths[0], (std::vector<double>{t, t}));
}

TEST(TreeSequenceWalk, ComparesNeighboursByTopologyAndTimesNotNodeIds) {
    struct Case {
        const char *name;
        std::vector<double> times;
        std::vector<EdgeOf> edges;
        // One entry per tree, left to right; the first is 1 in each case, so the second carries
        // the comparison.
        std::vector<int> differs;
    };
    const std::vector<Case> cases = {
        /* A break at which no edge changes: the same tree twice. */
        {"no edge changes",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}},
         {1, 0}},
        /* The pair (0,1) under node 3 on the left, under node 5 of the
         * same time on the right (a Wright-Fisher generation). */
        {"same tree, other node",
         {2.0, 4.0, 2.0},
         {{0, 3, 3, 0},
          {0, 3, 3, 1},
          {0, 3, 4, 3},
          {0, 10, 4, 2},
          {3, 10, 5, 0},
          {3, 10, 5, 1},
          {3, 10, 4, 5}},
         {1, 0}},
        /* Every tip's parent keeps its time, but the pairs differ. */
        {"pairs swapped at one time",
         {1.0, 1.0, 2.0, 1.0, 1.0},
         {{0, 3, 4, 0},
          {0, 3, 4, 1},
          {0, 3, 5, 2},
          {0, 3, 5, 3},
          {0, 3, 6, 4},
          {0, 3, 6, 5},
          {3, 10, 7, 0},
          {3, 10, 7, 2},
          {3, 10, 8, 1},
          {3, 10, 8, 3},
          {3, 10, 6, 7},
          {3, 10, 6, 8}},
         {1, 1}},
    };
    for (const Case &c : cases) {
        // Only the swapped pairs need four tips, and that case is picked by its first letter. A
        // new case whose name begins with p would also get four, which moves its first internal
        // node from id 3 to 4.
        const int n = c.name[0] == 'p' ? 4 : 3;
        // The single break at 3 gives two trees in each case, even where no edge ends there.
        SequenceFor s(n, 10.0, c.times, c.edges, {3});
        WalkFor w;
        const Walked out = WalkAll(s.sequence, &w);
        EXPECT_EQ(out.end, 0) << c.name;
        EXPECT_EQ(out.differs, c.differs) << c.name;
    }
}

TEST(TreeSequenceWalk, RefusesRecordsThatAreNotSequencesOfTrees) {
    struct Case {
        const char *name;
        std::vector<double> times;
        std::vector<EdgeOf> edges;
        std::vector<double> breakpoints;
        // The code expected in walk.problem once the walk has stopped; TREE_WALK_FINE marks the
        // record that must be walked to its end.
        int problem;
        // True where the fault shows in the record as a whole, false where it appears only when a
        // tree is put together.
        bool at_start; /* refused by StartTreeWalk */
    };
    const std::vector<Case> cases = {
        {"a parent younger than its child",
         {1.0, 0.5},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}},
         {},
         TREE_WALK_BAD_TIMES,
         true},
        {"a node out of range",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 9, 3}, {0, 10, 4, 2}},
         {},
         TREE_WALK_BAD_EDGE,
         true},
        {"an edge beyond the sequence",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 12, 4, 2}},
         {},
         TREE_WALK_BAD_EDGE,
         true},
        {"an edge that ends between breaks",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 7, 4, 2}, {7, 10, 3, 2}},
         {5},
         TREE_WALK_EDGE_OFF_BREAK,
         false},
        {"a node with two parents",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}, {0, 10, 4, 0}},
         {},
         TREE_WALK_TWO_PARENTS,
         false},
        {"a tip left out",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 5, 4, 2}},
         {5},
         TREE_WALK_NOT_A_TREE,
         false},
        {"two roots",
         {1.0, 2.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 2}},
         {},
         TREE_WALK_NOT_A_TREE,
         false},
        {"a leaf that is not a tip",
         {1.0, 2.0, 0.5},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}, {0, 10, 4, 5}},
         {},
         TREE_WALK_NOT_A_TREE,
         false},
        {"a unary root, still one tree",
         {1.0, 2.0, 3.0},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 3}, {0, 10, 4, 2}, {0, 10, 5, 4}},
         {},
         TREE_WALK_FINE,
         false},
    };
    for (const Case &c : cases) {
        SequenceFor s(3, 10.0, c.times, c.edges, c.breakpoints);
        WalkFor w;
        const int started = StartTreeWalk(&w.walk, &s.sequence);
        // Starts as the result of StartTreeWalk, so a refusal there is checked by the same line as
        // one met during the walk.
        int status = started;
        if (started == 0) {
            // Good trees may come before the refusal: with a tip left out, [0, 5) is a whole tree
            // and only [5, 10) lacks tip 2.
            while ((status = NextLocalTree(&w.walk)) == 1) {
            }
        }
        EXPECT_EQ(started != 0, c.at_start) << c.name;
        EXPECT_EQ(status, c.problem == TREE_WALK_FINE ? 0 : -1) << c.name;
        EXPECT_EQ(w.walk.problem, c.problem) << c.name;
    }
}

TEST(TreeSequenceWalk, RefusesBreaksOutOfOrder) {
    SequenceFor s(2, 10.0, {1.0}, {{0, 10, 2, 0}, {0, 10, 2, 1}}, {});
    // Changed after the record is finished, so that building it still passes its own checks. The
    // breaks were 0 and 10; equal neighbours would make an interval of no length, and that counts
    // as out of order.
    s.sequence.breaks[1] = 0.0; /* 0, 0 */
    WalkFor w;
    EXPECT_EQ(StartTreeWalk(&w.walk, &s.sequence), -1);
    EXPECT_EQ(w.walk.problem, TREE_WALK_BAD_BREAKS);
}

TEST(TreeSequenceWalk, ServesOneRecordAfterAnotherAndReleasesEverything) {
    const long held = scripted::BlocksHeld();
    {
        SequenceFor *big = ThreeTips();
        SequenceFor small(2, 5.0, {0.5}, {{0, 5, 2, 0}, {0, 5, 2, 1}}, {});
        WalkFor w;
        EXPECT_EQ(WalkAll(big->sequence, &w).lines.size(), 2u);
        // Going from six nodes to three and back with one walk shows that nothing left from the
        // larger record reaches the smaller one's tree.
        const Walked again = WalkAll(small.sequence, &w);
        EXPECT_EQ(again.lines, (std::vector<std::string>{"[5](0:  0.500000,1:  0.500000);"}));
        EXPECT_EQ(WalkAll(big->sequence, &w).lines.size(), 2u);
        delete big;
    }
    // Counted after the inner block closes, when the walk, its line and both records have been
    // released.
    EXPECT_EQ(scripted::BlocksHeld(), held);
}

TEST(TreeSequenceWalk, ReportsStorageRefusedAndHoldsNothing) {
    SequenceFor *s = ThreeTips();
    // Taken once the record exists, so its blocks are part of the baseline and only the walk's own
    // can change the count.
    const long held = scripted::BlocksHeld();
    // Each turn refuses a later request, so storage gained before the failure grows from turn to
    // turn. All twelve must fall within StartTreeWalk; if it came to need fewer, the last turns
    // would start normally and fail the check.
    for (long request = 1; request <= 12; ++request) {
        WalkFor w;
        scripted::FailMemoryRequest(request);
        const int started = StartTreeWalk(&w.walk, &s->sequence);
        // Lifts the refusal before anything else runs, so it cannot reach beyond the call under
        // test.
        scripted::FailMemoryRequest(0);
        EXPECT_EQ(started, TINDREL_STORAGE_EXHAUSTED) << request;
        // Released here so the count can be checked within the turn. The destructor releases the
        // walk again, so a second release must do no harm.
        ReleaseTreeWalk(&w.walk);
        EXPECT_EQ(scripted::BlocksHeld(), held) << request;
    }
    delete s;
}

}  // namespace
