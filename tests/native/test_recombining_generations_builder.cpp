/* The Wright-Fisher builder along a recombining sequence, driven by a
 * scripted random stream: the single-locus genealogy at rate 0, scripted
 * crossovers and merges edge by edge, certain crossovers, the local trees'
 * structure, storage failures and interrupts. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "test_support.h"
#include "tree_sequence_support.h"

namespace {

using Edge = std::tuple<double, double, int, int>;

std::vector<Edge> EdgesOf(const TreeSequence &sequence) {
    std::vector<Edge> edges;
    for (size_t e = 0; e < sequence.nbr_edges; ++e) {
        edges.emplace_back(sequence.edge_left[e], sequence.edge_right[e], sequence.edge_parent[e],
                           sequence.edge_child[e]);
    }
    return edges;
}

/* Walks the edges of each local tree, between consecutive breaks, and
 * says what is wrong with the record, or "" when every local tree is a
 * tree of all n tips: every edge starts and ends at breaks, every node has
 * at most one parent in a tree, older than itself, every parent at least
 * two children, and all tips reach one root. */
std::string LocalTreeFault(const TreeSequence &sequence) {
    const int n = sequence.nbr_samples;
    const std::vector<double> breaks(sequence.breaks, sequence.breaks + sequence.nbr_breaks);
    if (breaks.size() < 2 || breaks.front() != 0.0 || breaks.back() != sequence.sequence_length)
        return "breaks do not run from 0 to L";
    for (size_t b = 1; b < breaks.size(); ++b)
        if (!(breaks[b - 1] < breaks[b])) return "breaks not increasing";
    for (size_t e = 0; e < sequence.nbr_edges; ++e) {
        if (!std::binary_search(breaks.begin(), breaks.end(), sequence.edge_left[e]) ||
            !std::binary_search(breaks.begin(), breaks.end(), sequence.edge_right[e]) ||
            !(sequence.edge_left[e] < sequence.edge_right[e]))
            return "edge " + std::to_string(e) + " does not run between breaks";
    }
    for (int k = 0; k < n; ++k)
        if (sequence.node_times[k] != 0.0) return "a tip not at time 0";
    for (int k = n + 1; k < sequence.nbr_nodes; ++k)
        if (sequence.node_times[k] < sequence.node_times[k - 1])
            return "node ids not in time order";
    for (size_t t = 0; t + 1 < breaks.size(); ++t) {
        std::vector<int> parent(static_cast<size_t>(sequence.nbr_nodes), -1);
        std::vector<int> children(static_cast<size_t>(sequence.nbr_nodes), 0);
        for (size_t e = 0; e < sequence.nbr_edges; ++e) {
            if (sequence.edge_left[e] > breaks[t] || sequence.edge_right[e] < breaks[t + 1])
                continue;
            const int p = sequence.edge_parent[e], c = sequence.edge_child[e];
            if (parent[static_cast<size_t>(c)] >= 0)
                return "two parents in tree " + std::to_string(t);
            if (!(sequence.node_times[p] > sequence.node_times[c])) return "a parent not older";
            parent[static_cast<size_t>(c)] = p;
            ++children[static_cast<size_t>(p)];
        }
        int root = -1;
        for (int tip = 0; tip < n; ++tip) {
            int k = tip;
            while (parent[static_cast<size_t>(k)] >= 0) k = parent[static_cast<size_t>(k)];
            if (root >= 0 && k != root) return "two roots in tree " + std::to_string(t);
            root = k;
        }
        for (int k = 0; k < sequence.nbr_nodes; ++k) {
            if (children[static_cast<size_t>(k)] == 1) return "a node of one child";
            if (children[static_cast<size_t>(k)] > 0 && parent[static_cast<size_t>(k)] < 0 &&
                k != root)
                return "a node not reached from the tips in tree " + std::to_string(t);
        }
    }
    return "";
}

/* The single-locus genealogy: its internal nodes' times and its (parent,
 * child) pairs, by the store's ids. */
struct Genealogy {
    std::vector<double> times;
    std::set<std::pair<int, int>> pairs;
    long draws;
};

Genealogy SingleLocus(int n, const PopulationHistory &history, std::uint64_t stream) {
    StoreFor store(n);
    scripted::ScriptRandom(stream);
    BuildTreeGenerationsHistory(n, &history);
    EXPECT_EQ(build_failure, 0);
    Genealogy genealogy{{}, {}, scripted::Draws()};
    for (int k = n; k < nbr_nodes; ++k) {
        genealogy.times.push_back(tree[k].time);
        for (int c = 0; c < tree[k].nbr_children; ++c)
            genealogy.pairs.emplace(k, static_cast<int>(tree[k].children[c] - tree));
    }
    return genealogy;
}

}  // namespace

TEST(RecombiningGenerations, WithoutRecombinationIsTheSingleLocusGenealogy) {
    /* A map of rate 0 (of one interval or two), or a single site at a
     * positive rate, draws no crossover: the same draws as the single-locus
     * builder, and its genealogy node for node over the whole sequence. */
    HistoryFor constant({50}, {0});
    HistoryFor crowded({6}, {0}); /* groups of many, lineages moved from the last slot */
    HistoryFor one_change({30, 300}, {0, 40});
    HistoryFor growth({2000, 100}, {0, 150}, {0.02, 0});
    const struct {
        const char *name;
        int n;
        const PopulationHistory *history;
    } cases[] = {{"constant", 20, &constant.history},
                 {"one change", 40, &one_change.history},
                 {"many at once", 30, &crowded.history},
                 {"growth", 300, &growth.history},
                 {"a pair", 2, &constant.history}};
    MapFor rate_zero({0, 1000}, {0});
    MapFor two_zero({0, 10, 50}, {0, 0});
    MapFor one_site({0, 1}, {0.5});
    for (const auto &c : cases) {
        for (const MapFor *map : {&rate_zero, &two_zero, &one_site}) {
            const std::uint64_t stream = static_cast<std::uint64_t>(c.n) * 7 + 1;
            const Genealogy expected = SingleLocus(c.n, *c.history, stream);
            SequenceFor out;
            scripted::ScriptRandom(stream);
            ASSERT_EQ(BuildRecombiningGenerations(c.n, c.history, &map->map, &out.sequence), 0);
            const TreeSequence &s = out.sequence;
            const double length = map->positions.back();
            EXPECT_EQ(scripted::Draws(), expected.draws) << c.name;
            EXPECT_EQ(std::vector<double>(s.breaks, s.breaks + s.nbr_breaks),
                      (std::vector<double>{0.0, length}));
            EXPECT_EQ(std::vector<double>(s.node_times + c.n, s.node_times + s.nbr_nodes),
                      expected.times)
                << c.name;
            std::set<std::pair<int, int>> pairs;
            for (size_t e = 0; e < s.nbr_edges; ++e) {
                EXPECT_EQ(s.edge_left[e], 0.0);
                EXPECT_EQ(s.edge_right[e], length);
                pairs.emplace(s.edge_parent[e], s.edge_child[e]);
            }
            EXPECT_EQ(s.nbr_edges, pairs.size());
            EXPECT_EQ(pairs, expected.pairs) << c.name;
        }
    }
}

TEST(RecombiningGenerations, ScriptedCrossoversSplitAndMergeMaterial) {
    const double hazard_tenth = 1.0 - std::exp(-0.1); /* p whose hazard is 0.1 */
    const struct Case {
        const char *name;
        double length, rate, size;
        std::vector<double> uniforms;
        long draws;
        std::vector<double> times;
        std::vector<Edge> edges;
        std::vector<double> breaks;
    } cases[] = {
        {"generation 1: leaf 0 crosses over at 4 (E = 0.35 over hazards of 0.1; then E = 4.6 "
         "runs past site 9), parents 0 and 5, leaf 1 parent 2; generation 2: [0, 4) of leaf 0 "
         "and leaf 1 meet in parent 3 (node 2), [4, 10) of leaf 1 passes through; generation "
         "3: the two [4, 10) meet (node 3)",
         10,
         hazard_tenth,
         10,
         {1.0 - std::exp(-0.35), 0.99, 0.05, 0.55, 0.99, 0.25, /* generation 1 */
          0.99, 0.35, 0.99, 0.35, 0.99, 0.75,                  /* generation 2 */
          0.99, 0.15, 0.99, 0.15},                             /* generation 3 */
         16,
         {0, 0, 2, 3},
         {{0, 4, 2, 0}, {0, 4, 2, 1}, {4, 10, 3, 0}, {4, 10, 3, 1}},
         {0, 4, 10}},
        {"certain crossovers at gaps 1 and 2 draw nothing: generation 1 sends sites 0 and 2 "
         "of each leaf to one parent, site 1 to the other, and the parts that meet do not "
         "overlap; generation 2: equal parents split nothing, the other lineage splits, and "
         "sites 0 and 2 meet (node 2); generation 3: two single sites, no gap, one draw each",
         3,
         1.0,
         2,
         {0.25, 0.75, 0.75, 0.25, 0.25, 0.25, 0.25, 0.75, 0.25, 0.25},
         10,
         {0, 0, 2, 3},
         {{0, 1, 2, 0}, {2, 3, 2, 0}, {0, 1, 2, 1}, {2, 3, 2, 1}, {1, 2, 3, 0}, {1, 2, 3, 1}},
         {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        HistoryFor history({c.size}, {0});
        MapFor map({0, c.length}, {c.rate});
        SequenceFor out;
        scripted::Script(c.uniforms);
        ASSERT_EQ(BuildRecombiningGenerations(2, &history.history, &map.map, &out.sequence), 0)
            << c.name;
        const TreeSequence &s = out.sequence;
        EXPECT_EQ(scripted::Draws(), c.draws) << c.name;
        EXPECT_EQ(std::vector<double>(s.node_times, s.node_times + s.nbr_nodes), c.times) << c.name;
        EXPECT_EQ(EdgesOf(s), c.edges) << c.name;
        EXPECT_EQ(std::vector<double>(s.breaks, s.breaks + s.nbr_breaks), c.breaks) << c.name;
        EXPECT_EQ(LocalTreeFault(s), "") << c.name;
    }
}

TEST(RecombiningGenerations, EveryLocalTreeIsATreeOfAllTips) {
    /* Maps of a constant rate, of intervals with rates of 0 and of 1, and
     * of a crossover at every gap, over histories with and without
     * growth. */
    HistoryFor constant({40}, {0});
    HistoryFor growth({400, 20}, {0, 30}, {0.05, 0});
    MapFor constant_rate({0, 200}, {0.002});
    MapFor patchy({0, 50, 52, 120, 200}, {0.01, 1.0, 0.0, 0.003});
    MapFor certain({0, 6}, {1.0});
    const struct {
        int n;
        const PopulationHistory *history;
        const MapFor *map;
        bool every_gap;
    } cases[] = {{10, &constant.history, &constant_rate, false},
                 {25, &growth.history, &patchy, false},
                 {6, &constant.history, &certain, true},
                 {60, &growth.history, &constant_rate, false}};
    for (const auto &c : cases) {
        for (std::uint64_t stream = 1; stream <= 5; ++stream) {
            SequenceFor out;
            scripted::ScriptRandom(stream);
            ASSERT_EQ(BuildRecombiningGenerations(c.n, c.history, &c.map->map, &out.sequence), 0);
            const TreeSequence &s = out.sequence;
            EXPECT_EQ(LocalTreeFault(s), "") << "n " << c.n << " stream " << stream;
            if (c.every_gap) {
                /* each site its own tree: the first generation splits every
                 * lineage at every gap, unless its two parents are equal */
                EXPECT_GE(s.nbr_breaks, 3u);
            } else {
                EXPECT_GT(s.nbr_breaks, 2u) << "recombination seen";
            }
        }
    }
}

TEST(RecombiningGenerations, ReturnsStorageExhaustedAtEveryFailedRequest) {
    HistoryFor history({20}, {0});
    MapFor map({0, 50, 100}, {0.01, 0.02});
    const long held = scripted::BlocksHeld();
    long request = 1;
    for (;; ++request) {
        SequenceFor out;
        scripted::ScriptRandom(5);
        scripted::FailMemoryRequest(request);
        const int outcome =
            BuildRecombiningGenerations(6, &history.history, &map.map, &out.sequence);
        scripted::FailMemoryRequest(0);
        if (outcome == 0) {
            EXPECT_EQ(LocalTreeFault(out.sequence), "");
            EXPECT_GT(out.sequence.nbr_breaks, 2u);
            break;
        }
        ASSERT_EQ(outcome, TINDREL_STORAGE_EXHAUSTED) << "request " << request;
        ASSERT_LT(request, 10000);
    }
    EXPECT_GT(request, 20);
    EXPECT_EQ(scripted::BlocksHeld(), held);
}

TEST(RecombiningGenerations, StopsAtAnInterrupt) {
    /* A pair in a population of a billion needs about a billion
     * generations; the check comes at the start of a generation, once
     * 2^20 draws have been made since the last. */
    HistoryFor history({1e9}, {0});
    MapFor map({0, 10}, {1e-12});
    SequenceFor out;
    scripted::ScriptRandom(11);
    scripted::InterruptAtCheck(2);
    EXPECT_EQ(BuildRecombiningGenerations(2, &history.history, &map.map, &out.sequence),
              TINDREL_INTERRUPTED);
    EXPECT_EQ(scripted::InterruptChecks(), 2);
    EXPECT_GE(scripted::Draws(), 2L << 20);
    EXPECT_LE(scripted::Draws(), (2L << 20) + 4);
}

TEST(RecombiningGenerations, SmallSamplesAndEmptyHistories) {
    HistoryFor history({20}, {0});
    MapFor map({0, 100}, {0.1});
    SequenceFor out;
    scripted::Script({});
    EXPECT_EQ(BuildRecombiningGenerations(1, &history.history, &map.map, &out.sequence), 0);
    EXPECT_EQ(out.sequence.nbr_nodes, 1);
    EXPECT_EQ(out.sequence.nbr_edges, 0u);
    EXPECT_EQ(scripted::Draws(), 0);
    const PopulationHistory empty = {0, nullptr, nullptr, nullptr};
    EXPECT_EQ(BuildRecombiningGenerations(3, &empty, &map.map, &out.sequence),
              TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
}
