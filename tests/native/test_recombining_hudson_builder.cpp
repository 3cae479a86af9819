/*
 * The exact recombining coalescent (Hudson's ancestral recombination
 * graph): at rate 0 the single-locus builder's draws and genealogy;
 * scripted rounds of its segment machinery, edge by edge; every local tree
 * a tree of all the tips; its storage failures and interrupts; and the
 * number of local trees against its expectation.
 */
#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "test_support.h"
#include "tree_sequence_support.h"

namespace {

using Edge = std::tuple<double, double, int, int>; /* left, right, parent, child */

std::vector<Edge> EdgesOf(const TreeSequence &sequence) {
    std::vector<Edge> edges;
    for (size_t e = 0; e < sequence.nbr_edges; ++e) {
        edges.emplace_back(sequence.edge_left[e], sequence.edge_right[e], sequence.edge_parent[e],
                           sequence.edge_child[e]);
    }
    return edges;
}

std::vector<double> BreaksOf(const TreeSequence &sequence) {
    return std::vector<double>(sequence.breaks, sequence.breaks + sequence.nbr_breaks);
}

/* Checks that every local tree is a binary tree of all n tips, with
 * parents older than their children, and that every edge begins and ends
 * at a break. Returns "" or what is wrong. */
std::string CheckLocalTrees(const TreeSequence &sequence) {
    const int n = sequence.nbr_samples;
    const std::vector<double> breaks = BreaksOf(sequence);
    if (breaks.size() < 2 || breaks.front() != 0.0 || breaks.back() != sequence.sequence_length) {
        return "the breaks do not run from 0 to L";
    }
    const std::set<double> break_set(breaks.begin(), breaks.end());
    for (size_t e = 0; e < sequence.nbr_edges; ++e) {
        if (break_set.count(sequence.edge_left[e]) == 0 ||
            break_set.count(sequence.edge_right[e]) == 0) {
            return "edge " + std::to_string(e) + " has a bound that is not a break";
        }
        if (!(sequence.edge_left[e] < sequence.edge_right[e])) return "an empty edge";
        const int parent = sequence.edge_parent[e], child = sequence.edge_child[e];
        if (!(parent > child) || !(sequence.node_times[parent] >= sequence.node_times[child])) {
            return "edge " + std::to_string(e) + ": the parent is not after its child";
        }
    }
    for (int i = 0; i < n; ++i) {
        if (sequence.node_times[i] != 0.0) return "a tip not at time 0";
    }
    for (int i = n + 1; i < sequence.nbr_nodes; ++i) {
        if (sequence.node_times[i] < sequence.node_times[i - 1]) return "node times decrease";
    }
    for (size_t b = 0; b + 1 < breaks.size(); ++b) {
        const double a = breaks[b];
        std::vector<int> parent(static_cast<size_t>(sequence.nbr_nodes), -1);
        std::vector<int> children(static_cast<size_t>(sequence.nbr_nodes), 0);
        std::set<int> in_edges;
        for (size_t e = 0; e < sequence.nbr_edges; ++e) {
            if (sequence.edge_left[e] <= a && a < sequence.edge_right[e]) {
                const int child = sequence.edge_child[e];
                if (parent[static_cast<size_t>(child)] != -1) return "a node with two parents";
                parent[static_cast<size_t>(child)] = sequence.edge_parent[e];
                ++children[static_cast<size_t>(sequence.edge_parent[e])];
                in_edges.insert(child);
                in_edges.insert(sequence.edge_parent[e]);
            }
        }
        std::set<int> on_paths, roots;
        for (int tip = 0; tip < n; ++tip) {
            int at = tip;
            for (int steps = 0; parent[static_cast<size_t>(at)] != -1; ++steps) {
                if (steps > sequence.nbr_nodes) return "a cycle";
                on_paths.insert(at);
                at = parent[static_cast<size_t>(at)];
            }
            on_paths.insert(at);
            roots.insert(at);
        }
        const std::string where = " in the tree at " + std::to_string(a);
        if (roots.size() != 1) return std::to_string(roots.size()) + " roots" + where;
        if (on_paths != in_edges && n > 1) return "an edge off the tips' paths" + where;
        if (static_cast<int>(on_paths.size()) != 2 * n - 1) return "not binary" + where;
        for (int node : on_paths) {
            if (node >= n && children[static_cast<size_t>(node)] != 2) return "not binary" + where;
        }
    }
    return "";
}

/* The single-locus genealogy in the store, and a tree sequence of one
 * tree, as (time, sorted children) per internal node. */
using Internal = std::pair<double, std::vector<int>>;

std::vector<Internal> StoreGenealogy(int n) {
    std::vector<Internal> nodes;
    for (int s = n; s < 2 * n - 1; ++s) {
        std::vector<int> children;
        for (int c = 0; c < tree[s].nbr_children; ++c)
            children.push_back(static_cast<int>(tree[s].children[c] - tree));
        std::sort(children.begin(), children.end());
        nodes.emplace_back(tree[s].time, children);
    }
    return nodes;
}

std::vector<Internal> SequenceGenealogy(const TreeSequence &sequence) {
    std::vector<Internal> nodes;
    for (int s = sequence.nbr_samples; s < sequence.nbr_nodes; ++s) {
        std::vector<int> children;
        for (size_t e = 0; e < sequence.nbr_edges; ++e) {
            if (sequence.edge_parent[e] == s) children.push_back(sequence.edge_child[e]);
        }
        std::sort(children.begin(), children.end());
        nodes.emplace_back(sequence.node_times[s], children);
    }
    return nodes;
}

/* The builder's coalescence and recombination waits, for the scripts. */
double CoalescenceWait(double size, int k, double u) {
    double a = std::log(1.0 - u);
    a = a * -2.0;
    return a / ((k - 1.0) * k) * size;
}
double RecombinationWait(double total, double u) { return -std::log(1.0 - u) / total; }

}  // namespace

TEST(RecombiningHudson, AtRateZeroItIsTheSingleLocusGenealogy) {
    /* The same draws, node times and topology as BuildTreeHudsonHistory on
     * the same stream: constant size, one change, a growing epoch; a map of
     * rate 0 along 1000 sites and a sequence of one site. */
    struct Case {
        std::vector<double> sizes, starts, growth;
    };
    const Case cases[] = {{{1e4}, {0}, {0}},
                          {{1e4, 1e3}, {0, 500}, {0, 0}},
                          {{1e4, 1e4, 300}, {0, 2000, 9000}, {0.001, -0.0002, 0}}};
    for (const Case &c : cases) {
        HistoryFor history(c.sizes, c.starts, c.growth);
        for (double length : {1000.0, 1.0}) {
            MapFor map({0, length}, {0.0});
            for (int n : {2, 10, 60}) {
                for (std::uint64_t stream : {1u, 2u, 3u}) {
                    const std::string name = std::to_string(c.sizes.size()) + " epochs, n " +
                                             std::to_string(n) + ", L " + std::to_string(length) +
                                             ", stream " + std::to_string(stream);
                    StoreFor store(n);
                    scripted::ScriptRandom(stream);
                    BuildTreeHudsonHistory(n, &history.history);
                    ASSERT_EQ(build_failure, 0) << name;
                    const long draws = scripted::Draws();
                    const std::vector<Internal> expected = StoreGenealogy(n);

                    SequenceFor out;
                    scripted::ScriptRandom(stream);
                    ASSERT_EQ(BuildRecombiningHudson(n, &history.history, &map.map, &out.sequence),
                              0)
                        << name;
                    EXPECT_EQ(scripted::Draws(), draws) << name;
                    EXPECT_EQ(out.sequence.nbr_nodes, 2 * n - 1) << name;
                    EXPECT_TRUE(SequenceGenealogy(out.sequence) == expected) << name;
                    EXPECT_EQ(BreaksOf(out.sequence), (std::vector<double>{0, length})) << name;
                    for (const Edge &edge : EdgesOf(out.sequence)) {
                        EXPECT_EQ(std::get<0>(edge), 0.0) << name;
                        EXPECT_EQ(std::get<1>(edge), length) << name;
                    }
                }
            }
        }
    }
}

TEST(RecombiningHudson, ScriptedRoundsGiveTheirEdgesBreaksAndTimes) {
    /* Two tips, ten sites, size 100, the draws of each round in the order
     * of the file's head: coalescence wait, recombination wait, then
     * lineage and breakpoint, or the two slots. */
    const double r = 0.01;
    struct Case {
        std::string name;
        std::vector<double> positions, rates, script;
        long draws;
        std::vector<double> times; /* nodes 2, 3, ... */
        std::vector<Edge> edges;
        std::vector<double> breaks;
    };
    /* A: tip 1 splits at 5 (its masses 0.09, then 0.04 and 0.04); tip 0
     * meets its right part: [5, 10) reaches its MRCA and leaves, tip 0's
     * [0, 5) passes through; then the left parts meet, after a redraw of
     * the second slot. */
    const double a1 = RecombinationWait(0.18, 0.5);
    const double a2 = a1 + CoalescenceWait(100, 3, 0.5);
    const double a3 = a2 + CoalescenceWait(100, 2, 0.5);
    /* B: a map of rate 0 on breakpoints 1 to 3: the breakpoint drawn at
     * the fraction 0.01 of tip 0's mass is 4, its left part [0, 4) has
     * mass 0, and meets tip 1 first. */
    const double b1 = RecombinationWait(0.12, 0.5);
    const double b2 = b1 + CoalescenceWait(100, 3, 0.5);
    const double b3 = b2 + CoalescenceWait(100, 2, 0.5);
    /* C: tip 0 splits at 3, its right part at 6; its pieces [0, 3) and
     * [6, 10) meet (no overlap: no node) and recombine in the gap, at 4,
     * which starts no tree (site 3 is not theirs); then tip 1 meets the
     * three pieces one by one. */
    const double c1 = RecombinationWait(0.18, 0.5);
    const double c2 = c1 + RecombinationWait(0.17, 0.5);
    const double c3 = c2 + CoalescenceWait(100, 4, 0.5);
    const double c4 = c3 + RecombinationWait(0.20, 0.5);
    const double c5 = c4 + CoalescenceWait(100, 4, 0.5);
    const double c6 = c5 + CoalescenceWait(100, 3, 0.5);
    const double c7 = c6 + CoalescenceWait(100, 2, 0.5);
    const Case cases[] = {
        {"A",
         {0, 10},
         {r},
         {0.5, 0.5, 0.75, 0.5, 0.5, 0.999, 0.1, 0.9, 0.5, 0.999, 0.2, 0.3, 0.7},
         13,
         {a2, a3},
         {{5, 10, 2, 0}, {5, 10, 2, 1}, {0, 5, 3, 0}, {0, 5, 3, 1}},
         {0, 5, 10}},
        {"B",
         {0, 4, 10},
         {0, r},
         {0.5, 0.5, 0.25, 0.01, 0.5, 0.999, 0.5, 0.1, 0.5, 0.9999, 0.6, 0.4},
         12,
         {b2, b3},
         {{0, 4, 2, 0}, {0, 4, 2, 1}, {4, 10, 3, 0}, {4, 10, 3, 1}},
         {0, 4, 10}},
        {"C",
         {0, 10},
         {r},
         {0.5, 0.5,   0.25, 0.25, /* tip 0 at 3 */
          0.5, 0.5,   0.8,  0.4,  /* its [3, 10) at 6 */
          0.5, 0.9,   0.1,  0.9,  /* [0, 3) and [6, 10) meet */
          0.5, 0.5,   0.1,  0.34, /* they split at 4, in their gap */
          0.5, 0.999, 0.3,  0.1,  /* tip 1 and [0, 3) */
          0.5, 0.999, 0.5,  0.9,  /* and [3, 6) */
          0.5, 0.999, 0.2,  0.7}, /* and [6, 10) */
         28,
         {c5, c6, c7},
         {{0, 3, 2, 0}, {0, 3, 2, 1}, {3, 6, 3, 0}, {3, 6, 3, 1}, {6, 10, 4, 0}, {6, 10, 4, 1}},
         {0, 3, 6, 10}},
    };
    (void)c3;
    HistoryFor history({100}, {0});
    for (const Case &c : cases) {
        MapFor map(c.positions, c.rates);
        SequenceFor out;
        scripted::Script(c.script);
        ASSERT_EQ(BuildRecombiningHudson(2, &history.history, &map.map, &out.sequence), 0)
            << c.name;
        EXPECT_EQ(scripted::Draws(), c.draws) << c.name;
        EXPECT_EQ(EdgesOf(out.sequence), c.edges) << c.name;
        EXPECT_EQ(BreaksOf(out.sequence), c.breaks) << c.name;
        ASSERT_EQ(out.sequence.nbr_nodes, 2 + static_cast<int>(c.times.size())) << c.name;
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_NEAR(out.sequence.node_times[2 + i], c.times[i], 1e-9 * c.times[i])
                << c.name << ", node " << 2 + i;
        }
    }
}

TEST(RecombiningHudson, EveryLocalTreeIsATreeOfAllTheTips) {
    /* Many recombinations (rho = 2 S r (L - 1) from 5 to 200), in a
     * history with growth and a change, under a constant map and one with
     * a stretch of rate 0; one tip alone gives no edges. */
    HistoryFor constant({1e4}, {0});
    HistoryFor changing({1e4, 2e3, 5e4}, {0, 1000, 6000}, {0.0005, 0, 0});
    const double length = 1e5;
    const double rate = 100.0 / (2e4 * (length - 1));
    MapFor flat({0, length}, {rate});
    MapFor patchy({0, 3e4, 3.5e4, 6e4, length}, {rate, 0.0, 10 * rate, rate});
    for (const PopulationHistory *history : {&constant.history, &changing.history}) {
        for (const RateMap *map : {&flat.map, &patchy.map}) {
            for (int n : {2, 7, 40}) {
                for (std::uint64_t stream : {11u, 12u}) {
                    SequenceFor out;
                    scripted::ScriptRandom(stream);
                    ASSERT_EQ(BuildRecombiningHudson(n, history, map, &out.sequence), 0);
                    EXPECT_EQ(CheckLocalTrees(out.sequence), "")
                        << "n " << n << ", stream " << stream;
                    EXPECT_GT(out.sequence.nbr_breaks, 3u);
                    if (map == &patchy.map) {
                        for (size_t b = 0; b < out.sequence.nbr_breaks; ++b) {
                            const double at = out.sequence.breaks[b];
                            EXPECT_FALSE(at >= 3e4 && at < 3.5e4) << "a break at rate 0: " << at;
                        }
                    }
                }
            }
        }
    }
    SequenceFor out;
    scripted::Script({});
    EXPECT_EQ(BuildRecombiningHudson(1, &constant.history, &flat.map, &out.sequence), 0);
    EXPECT_EQ(out.sequence.nbr_edges, 0u);
    EXPECT_EQ(BreaksOf(out.sequence), (std::vector<double>{0, length}));
    const PopulationHistory empty = {0, nullptr, nullptr, nullptr};
    EXPECT_EQ(BuildRecombiningHudson(5, &empty, &flat.map, &out.sequence), TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
}

TEST(RecombiningHudson, EveryRefusedRequestReturnsStorageExhausted) {
    /* Each request in turn is refused, from the record's reset to the
     * pools' growth; every build then stops with the code and holds
     * nothing once the record is released. */
    HistoryFor history({1e4}, {0});
    const double length = 1e5;
    MapFor map({0, length}, {300.0 / (2e4 * (length - 1))});
    long refused = 0;
    for (long request = 1;; ++request) {
        SequenceFor *out = new SequenceFor;
        scripted::ScriptRandom(5);
        scripted::FailMemoryRequest(request);
        const int outcome = BuildRecombiningHudson(30, &history.history, &map.map, &out->sequence);
        scripted::FailMemoryRequest(0);
        delete out;
        EXPECT_EQ(scripted::BlocksHeld(), 0) << "request " << request;
        if (outcome == 0) break;
        ASSERT_EQ(outcome, TINDREL_STORAGE_EXHAUSTED) << "request " << request;
        ++refused;
        ASSERT_LT(request, 10000);
    }
    EXPECT_GT(refused, 20) << "the pools and the record should grow many times";
}

TEST(RecombiningHudson, AnInterruptStopsTheBuild) {
    /* A large ARG: the first check, due after 2^20 steps of work, stops
     * it, long before its end. */
    HistoryFor history({1e4}, {0});
    const double length = 1e6;
    MapFor map({0, length}, {5000.0 / (2e4 * (length - 1))});
    SequenceFor out;
    scripted::ScriptRandom(8);
    scripted::InterruptAtCheck(1);
    EXPECT_EQ(BuildRecombiningHudson(100, &history.history, &map.map, &out.sequence),
              TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::InterruptChecks(), 1);
}

TEST(RecombiningHudson, LocalTreesNumberAsTheirExpectation) {
    /* E[trees - 1] = r (L - 1) E[total length] = rho sum_{i < n} 1/i for a
     * constant size (rho = 2 S r (L - 1)): n = 10, rho = 20, 56.6 trees;
     * 2000 replicates put the mean within 0.6 of it (one standard error),
     * and the test allows 3. */
    const int n = 10;
    const double size = 1e4, length = 1e6, rho = 20.0;
    HistoryFor history({size}, {0});
    MapFor map({0, length}, {rho / (2 * size * (length - 1))});
    double harmonic = 0.0;
    for (int i = 1; i < n; ++i) harmonic += 1.0 / i;
    scripted::ScriptRandom(2024);
    double sum = 0.0;
    const int replicates = 2000;
    SequenceFor out;
    for (int i = 0; i < replicates; ++i) {
        ASSERT_EQ(BuildRecombiningHudson(n, &history.history, &map.map, &out.sequence), 0);
        sum += static_cast<double>(out.sequence.nbr_breaks - 2);
    }
    EXPECT_NEAR(sum / replicates, rho * harmonic, 3.0);
}

namespace {

/* FNV-1a over bytes, for the digests of tree sequences. */
struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    void Add(const void *data, size_t size) {
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) {
            value ^= bytes[i];
            value *= 1099511628211ull;
        }
    }
    template <typename T>
    void Add(T item) {
        Add(&item, sizeof item);
    }
    /* Every node time, edge and break of the record, to the last bit. */
    void AddSequence(const TreeSequence &s) {
        Add(s.nbr_nodes);
        Add(s.node_times, static_cast<size_t>(s.nbr_nodes) * sizeof(double));
        Add(s.nbr_edges);
        Add(s.edge_left, s.nbr_edges * sizeof(double));
        Add(s.edge_right, s.nbr_edges * sizeof(double));
        Add(s.edge_parent, s.nbr_edges * sizeof(int));
        Add(s.edge_child, s.nbr_edges * sizeof(int));
        Add(s.nbr_breaks);
        Add(s.breaks, s.nbr_breaks * sizeof(double));
    }
};

}  // namespace

TEST(RecombiningHudson, BuildsOfATableOfSeedsKeepTheirDigests) {
    /* The tree sequences of each builder, replicates one after another in
     * one record and on one stream as a batch builds them, over a table of
     * scenarios (sizes, histories, maps, rho from 0 to 200) and streams:
     * their digests (every node time, edge and break to the last bit, and
     * the number of draws) are those the builders gave when they were
     * recorded, so that no change of speed changes a draw or a result. */
    HistoryFor constant({1e3}, {0});
    HistoryFor changing({1e3, 2e2, 5e3}, {0, 300, 900}, {0.001, 0, 0});
    struct Case {
        int builder; /* 0 exact, 1 SMC', 2 Wright-Fisher */
        int n;
        const PopulationHistory *history;
        std::vector<double> positions, rates;
        int replicates;
        std::uint64_t digests[3]; /* streams 1, 77, 2024 */
    };
    const auto rho = [](double value, double length) { return value / (2e3 * (length - 1)); };
    const Case cases[] = {
        {0,
         2,
         &constant.history,
         {0, 1000},
         {rho(10, 1000)},
         40,
         {0xb6706eec1bbf1010ull, 0x92a4ddaaa4ffb7b9ull, 0x611c337c5ede5927ull}},
        {0,
         20,
         &constant.history,
         {0, 1000},
         {rho(10, 1000)},
         40,
         {0xc61d984f4b8d6a9cull, 0xd7d8c95ff53c01caull, 0x89f618aa98c06dadull}},
        {0,
         20,
         &constant.history,
         {0, 1000},
         {0.0},
         20,
         {0xf67f1a01c76cd010ull, 0xabbd001b49f6cfc3ull, 0x7c80fd6e018bf87eull}},
        {0,
         7,
         &changing.history,
         {0, 10},
         {rho(5, 10)},
         40,
         {0x9b6bb0965dba3b0aull, 0x7a107e1457d56954ull, 0x4b4c8314be4089faull}},
        {0,
         20,
         &changing.history,
         {0, 1e5},
         {rho(100, 1e5)},
         10,
         {0xbe0572cac08927edull, 0x557fc4caf9cab56aull, 0x08b61dcf97fee444ull}},
        {0,
         50,
         &constant.history,
         {0, 2e4, 3e4, 1e5},
         {rho(50, 1e5), 0.0, rho(500, 1e5)},
         5,
         {0x72fbe65ecd0f4da2ull, 0x3f37f51917082a86ull, 0x28f9fc02c299765full}},
        {0,
         3,
         &constant.history,
         {0, 2},
         {rho(200, 2)},
         40,
         {0x2d39f1ed33010553ull, 0x56aef51067a8df8bull, 0xa73ecf6dc393567aull}},
        {0,
         100,
         &constant.history,
         {0, 1e6},
         {rho(200, 1e6)},
         2,
         {0xf7c5af3a4e2d31bdull, 0x9a3afa3cb9eee4daull, 0xaa7c353eab75bbe8ull}},
        {1,
         20,
         &constant.history,
         {0, 1000},
         {rho(10, 1000)},
         20,
         {0xd49d59a70fa972d3ull, 0xb184c4ef5846139dull, 0xf66ffc8027da530aull}},
        {1,
         10,
         &changing.history,
         {0, 2e4, 3e4, 1e5},
         {rho(50, 1e5), 0.0, rho(500, 1e5)},
         5,
         {0x19b3af32e5db7196ull, 0x31caefcb0e69e4c8ull, 0x78cd7faa3f745928ull}},
        {2,
         10,
         &constant.history,
         {0, 1000},
         {10 * rho(10, 1000)},
         10,
         {0x13d482bb2a46bc21ull, 0x574c03e5476b9b0aull, 0x9586ffd7ebe1bc29ull}},
        {2,
         6,
         &changing.history,
         {0, 100},
         {rho(20, 100)},
         10,
         {0xf84ec688bc840109ull, 0xaeba56ad96f0c6adull, 0x5c8e5852f11bf787ull}},
    };
    int index = 0;
    for (const Case &c : cases) {
        const std::uint64_t streams[3] = {1u, 77u, 2024u};
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t stream = streams[k];
            MapFor map(c.positions, c.rates);
            SequenceFor out;
            Digest digest;
            scripted::ScriptRandom(stream);
            for (int i = 0; i < c.replicates; ++i) {
                int outcome;
                if (c.builder == 0) {
                    outcome = BuildRecombiningHudson(c.n, c.history, &map.map, &out.sequence);
                } else if (c.builder == 1) {
                    outcome = BuildSmcPrime(c.n, c.history, &map.map, &out.sequence);
                } else {
                    outcome = BuildRecombiningGenerations(c.n, c.history, &map.map, &out.sequence);
                }
                ASSERT_EQ(outcome, 0) << "case " << index << ", stream " << stream;
                digest.AddSequence(out.sequence);
            }
            digest.Add(scripted::Draws());
            EXPECT_EQ(digest.value, c.digests[k])
                << "case " << index << ", stream " << stream << ": 0x" << std::hex << digest.value;
        }
        ++index;
    }
}

namespace {

/* A demography held by value: one history a deme, migration epochs
 * (row-major matrices), events. */
struct DemographyFor {
    explicit DemographyFor(std::vector<const PopulationHistory *> deme_histories) {
        for (const PopulationHistory *h : deme_histories) histories.push_back(*h);
    }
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
    std::vector<PopulationHistory> histories;
    std::vector<double> migration_starts, migration;
    std::vector<double> event_times, event_proportions;
    std::vector<int> event_kinds, event_sources, event_destinations;
    Demography record;
};

std::vector<double> NodeTimesOf(const TreeSequence &sequence) {
    return std::vector<double>(sequence.node_times, sequence.node_times + sequence.nbr_nodes);
}

std::vector<int> NodeDemesOf(const TreeSequence &sequence) {
    if (!sequence.node_demes_kept) return {};
    return std::vector<int>(sequence.node_demes, sequence.node_demes + sequence.nbr_nodes);
}

}  // namespace

TEST(RecombiningStructuredHudson, OneDemeDrawsAsTheHistoryBuilder) {
    /* One deme, no migration (none, or a matrix of 0) and no event: the
     * draws and the record of BuildRecombiningHudson (node times, edges,
     * breaks, to the bit), replicates one after another in one scratch as
     * a batch builds them; every node of the one deme. */
    HistoryFor constant({1e3}, {0});
    HistoryFor changing({1e3, 2e2, 5e3}, {0, 300, 900}, {0.001, 0, 0});
    for (const PopulationHistory *history : {&constant.history, &changing.history}) {
        for (bool zero_matrix : {false, true}) {
            DemographyFor demography({history});
            if (zero_matrix) demography.Migration(0.0, {0.0});
            for (double rho : {0.0, 20.0}) {
                MapFor map({0, 1000}, {rho / (2e3 * 999)});
                const int n = 12;
                const std::vector<int> sample_demes(n, 0);
                SequenceFor plain, structured;
                RecombiningHudsonScratch *const scratch = AcquireRecombiningHudsonScratch();
                ASSERT_NE(scratch, nullptr);
                for (std::uint64_t stream : {1u, 2u, 3u}) {
                    const std::string name = "epochs " + std::to_string(history->nbr_epochs) +
                                             ", rho " + std::to_string(rho) + ", stream " +
                                             std::to_string(stream);
                    scripted::ScriptRandom(stream);
                    for (int replicate = 0; replicate < 5; ++replicate) {
                        ASSERT_EQ(BuildRecombiningHudson(n, history, &map.map, &plain.sequence), 0);
                    }
                    const long draws = scripted::Draws();
                    scripted::ScriptRandom(stream);
                    for (int replicate = 0; replicate < 5; ++replicate) {
                        ASSERT_EQ(BuildRecombiningStructuredHudsonWith(
                                      scratch, n, sample_demes.data(), demography.Get(), &map.map,
                                      &structured.sequence),
                                  0);
                    }
                    EXPECT_EQ(scripted::Draws(), draws) << name;
                    EXPECT_EQ(NodeTimesOf(structured.sequence), NodeTimesOf(plain.sequence))
                        << name;
                    EXPECT_EQ(EdgesOf(structured.sequence), EdgesOf(plain.sequence)) << name;
                    EXPECT_EQ(BreaksOf(structured.sequence), BreaksOf(plain.sequence)) << name;
                    EXPECT_EQ(NodeDemesOf(structured.sequence),
                              std::vector<int>(static_cast<size_t>(plain.sequence.nbr_nodes), 0))
                        << name;
                    EXPECT_FALSE(plain.sequence.node_demes_kept) << name;
                }
                /* The same scratch, back to one history: as a fresh build. */
                SequenceFor again;
                scripted::ScriptRandom(9);
                ASSERT_EQ(BuildRecombiningHudson(n, history, &map.map, &plain.sequence), 0);
                scripted::ScriptRandom(9);
                ASSERT_EQ(
                    BuildRecombiningHudsonWith(scratch, n, history, &map.map, &again.sequence), 0);
                EXPECT_EQ(EdgesOf(again.sequence), EdgesOf(plain.sequence));
                EXPECT_FALSE(again.sequence.node_demes_kept);
                ReleaseRecombiningHudsonScratch(scratch);
            }
        }
    }
}

TEST(RecombiningStructuredHudson, AtRateZeroItIsTheStructuredGenealogy) {
    /* With a map of rate 0 (or one site) the draws, node times and topology
     * of BuildTreeStructuredHudson on the same stream: two demes with
     * migration, growth, a change of migration, a mass migration and a
     * split; three demes in an island model. Node k's deme is recorded. */
    HistoryFor a({1e3}, {0}), b({500, 2e3}, {0, 400}, {0.002, 0}), c({2e3}, {0});
    DemographyFor two({&a.history, &b.history});
    two.Migration(0.0, {0, 1e-3, 5e-4, 0});
    two.Migration(300.0, {0, 0, 2e-3, 0});
    two.Event(200.0, DEMOGRAPHY_MASS_MIGRATION, 1, 0, 0.3);
    two.Event(2500.0, DEMOGRAPHY_SPLIT, 1, 0);
    DemographyFor three({&a.history, &a.history, &c.history});
    const double m = 1e-3;
    three.Migration(0.0, {0, m / 2, m / 2, m / 2, 0, m / 2, m / 2, m / 2, 0});
    DemographyFor *const demographies[] = {&two, &three};
    for (DemographyFor *demography : demographies) {
        const int d = static_cast<int>(demography->histories.size());
        for (double length : {1000.0, 1.0}) {
            MapFor map({0, length}, {0.0});
            for (int n : {2, 9, 40}) {
                std::vector<int> sample_demes;
                for (int i = 0; i < n; ++i) sample_demes.push_back(i * d / n);
                for (std::uint64_t stream : {1u, 2u, 3u}) {
                    const std::string name = std::to_string(d) + " demes, n " + std::to_string(n) +
                                             ", L " + std::to_string(length) + ", stream " +
                                             std::to_string(stream);
                    StoreFor store(n);
                    scripted::ScriptRandom(stream);
                    BuildTreeStructuredHudson(n, sample_demes.data(), demography->Get());
                    ASSERT_EQ(build_failure, 0) << name;
                    const long draws = scripted::Draws();
                    const std::vector<Internal> expected = StoreGenealogy(n);

                    SequenceFor out;
                    scripted::ScriptRandom(stream);
                    ASSERT_EQ(
                        BuildRecombiningStructuredHudson(n, sample_demes.data(), demography->Get(),
                                                         &map.map, &out.sequence),
                        0)
                        << name;
                    EXPECT_EQ(scripted::Draws(), draws) << name;
                    EXPECT_TRUE(SequenceGenealogy(out.sequence) == expected) << name;
                    EXPECT_EQ(BreaksOf(out.sequence), (std::vector<double>{0, length})) << name;
                    const std::vector<int> demes = NodeDemesOf(out.sequence);
                    ASSERT_EQ(demes.size(), static_cast<size_t>(2 * n - 1)) << name;
                    for (int i = 0; i < n; ++i) EXPECT_EQ(demes[i], sample_demes[i]) << name;
                    for (int v = n; v < 2 * n - 1; ++v) {
                        EXPECT_TRUE(demes[v] >= 0 && demes[v] < d) << name;
                        /* After the split everything is in deme 0. */
                        if (d == 2 && out.sequence.node_times[v] > 2500.0) {
                            EXPECT_EQ(demes[v], 0);
                        }
                    }
                }
            }
        }
    }
}

TEST(RecombiningStructuredHudson, NodesTakeTheirDemesAlongTheSequence) {
    /* Two demes without migration that split at 2000 (B into A), along a
     * recombining sequence: every local tree is a tree of all the tips;
     * below the split a node is in the deme of its children, above it in
     * A; a node below the split has only children of one deme's sample. */
    HistoryFor size({1e3}, {0});
    DemographyFor demography({&size.history, &size.history});
    demography.Event(2000.0, DEMOGRAPHY_SPLIT, 1, 0);
    const double length = 1e4;
    MapFor map({0, length}, {30.0 / (2e3 * (length - 1))});
    const int n = 10;
    const std::vector<int> sample_demes = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    long below = 0, above = 0;
    for (std::uint64_t stream : {4u, 5u, 6u, 7u}) {
        SequenceFor out;
        scripted::ScriptRandom(stream);
        ASSERT_EQ(BuildRecombiningStructuredHudson(n, sample_demes.data(), demography.Get(),
                                                   &map.map, &out.sequence),
                  0);
        const TreeSequence &s = out.sequence;
        EXPECT_EQ(CheckLocalTrees(s), "") << "stream " << stream;
        EXPECT_GT(s.nbr_breaks, 3u);
        ASSERT_TRUE(s.node_demes_kept);
        for (size_t e = 0; e < s.nbr_edges; ++e) {
            const int parent = s.edge_parent[e], child = s.edge_child[e];
            if (s.node_times[parent] < 2000.0) {
                EXPECT_EQ(s.node_demes[parent], s.node_demes[child]) << "edge " << e;
                ++below;
            } else {
                EXPECT_EQ(s.node_demes[parent], 0) << "edge " << e;
                ++above;
            }
        }
    }
    EXPECT_GT(below, 20);
    EXPECT_GT(above, 20);
}

TEST(RecombiningStructuredHudson, LineagesThatNeverMeetEndTheBuild) {
    /* Two demes without migration or event (along a recombining sequence
     * or not) can never meet; migration that only leaves A brings them
     * together; a sample naming a deme that is not there builds nothing. */
    HistoryFor size({1e3}, {0});
    MapFor map({0, 100}, {1e-4});
    const std::vector<int> sample_demes = {0, 0, 1, 1};
    DemographyFor apart({&size.history, &size.history});
    DemographyFor apart_zero({&size.history, &size.history});
    apart_zero.Migration(0.0, {0, 0, 0, 0});
    DemographyFor one_way({&size.history, &size.history});
    one_way.Migration(0.0, {0, 1e-3, 0, 0});
    SequenceFor out;
    for (DemographyFor *demography : {&apart, &apart_zero}) {
        scripted::ScriptRandom(3);
        EXPECT_EQ(BuildRecombiningStructuredHudson(4, sample_demes.data(), demography->Get(),
                                                   &map.map, &out.sequence),
                  TINDREL_CLOCK_OUT_OF_RANGE);
    }
    scripted::ScriptRandom(3);
    EXPECT_EQ(BuildRecombiningStructuredHudson(4, sample_demes.data(), one_way.Get(), &map.map,
                                               &out.sequence),
              0);
    EXPECT_EQ(CheckLocalTrees(out.sequence), "");
    const std::vector<int> elsewhere = {0, 0, 2, 1};
    scripted::ScriptRandom(3);
    EXPECT_EQ(BuildRecombiningStructuredHudson(4, elsewhere.data(), one_way.Get(), &map.map,
                                               &out.sequence),
              TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
}

TEST(RecombiningStructuredHudson, EveryRefusedRequestReturnsStorageExhausted) {
    /* Each request in turn is refused, the demes' lists among them; every
     * build then stops with the code and holds nothing once the record is
     * released. */
    HistoryFor size({1e4}, {0});
    DemographyFor demography({&size.history, &size.history, &size.history});
    const double m = 2e-4;
    demography.Migration(0.0, {0, m, m, m, 0, m, m, m, 0});
    demography.Event(5000.0, DEMOGRAPHY_MASS_MIGRATION, 0, 2, 0.5);
    const double length = 1e5;
    MapFor map({0, length}, {100.0 / (2e4 * (length - 1))});
    std::vector<int> sample_demes;
    for (int i = 0; i < 30; ++i) sample_demes.push_back(i % 3);
    long refused = 0;
    for (long request = 1;; ++request) {
        SequenceFor *out = new SequenceFor;
        scripted::ScriptRandom(5);
        scripted::FailMemoryRequest(request);
        const int outcome = BuildRecombiningStructuredHudson(
            30, sample_demes.data(), demography.Get(), &map.map, &out->sequence);
        scripted::FailMemoryRequest(0);
        delete out;
        EXPECT_EQ(scripted::BlocksHeld(), 0) << "request " << request;
        if (outcome == 0) break;
        ASSERT_EQ(outcome, TINDREL_STORAGE_EXHAUSTED) << "request " << request;
        ++refused;
        ASSERT_LT(request, 10000);
    }
    EXPECT_GT(refused, 20);
}
