/*
 * The SMC' builder: at rate 0 the single-locus builder's genealogy of the
 * same stream; scripted recombinations on three tips, edge by edge; every
 * local tree a tree of all the tips; the laws of the number of trees and
 * of a local tree's TMRCA; storage refused at each request; an interrupt.
 */
#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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

std::vector<Edge> EdgesOf(const TreeSequence &s) {
    std::vector<Edge> edges;
    for (size_t e = 0; e < s.nbr_edges; ++e)
        edges.emplace_back(s.edge_left[e], s.edge_right[e], s.edge_parent[e], s.edge_child[e]);
    std::sort(edges.begin(), edges.end());
    return edges;
}

std::vector<double> BreaksOf(const TreeSequence &s) {
    return std::vector<double>(s.breaks, s.breaks + s.nbr_breaks);
}

/* The parent of each node in the local tree at `position` (-1 for none). */
std::vector<int> ParentsAt(const TreeSequence &s, double position) {
    std::vector<int> parents(static_cast<size_t>(s.nbr_nodes), -1);
    for (size_t e = 0; e < s.nbr_edges; ++e) {
        if (s.edge_left[e] <= position && position < s.edge_right[e]) {
            if (parents[s.edge_child[e]] != -1) return {}; /* two parents */
            parents[s.edge_child[e]] = s.edge_parent[e];
        }
    }
    return parents;
}

/* Checks every local tree, between consecutive breaks: a binary tree of
 * all n tips, one root, parents older than (and with larger ids than)
 * their children; edges begin and end at breaks; every node is in some
 * tree. Returns the number of local trees, or 0 after a failure. */
size_t CheckLocalTrees(const TreeSequence &s, const std::string &name) {
    const int n = s.nbr_samples;
    const std::vector<double> breaks = BreaksOf(s);
    EXPECT_GE(breaks.size(), 2u) << name;
    if (breaks.size() < 2) return 0;
    EXPECT_EQ(breaks.front(), 0.0) << name;
    EXPECT_EQ(breaks.back(), s.sequence_length) << name;
    const std::set<double> at(breaks.begin(), breaks.end());
    for (size_t e = 0; e < s.nbr_edges; ++e) {
        EXPECT_TRUE(at.count(s.edge_left[e]) && at.count(s.edge_right[e]))
            << name << ": edge " << e << " does not run between breaks";
        EXPECT_LT(s.edge_left[e], s.edge_right[e]) << name;
        EXPECT_GT(s.edge_parent[e], s.edge_child[e]) << name << ": ids not in order of time";
        EXPECT_GT(s.node_times[s.edge_parent[e]], s.node_times[s.edge_child[e]]) << name;
    }
    for (int v = 0; v < n; ++v) EXPECT_EQ(s.node_times[v], 0.0) << name;
    std::vector<bool> used(static_cast<size_t>(s.nbr_nodes), false);
    for (size_t i = 0; i + 1 < breaks.size(); ++i) {
        EXPECT_EQ(breaks[i], std::floor(breaks[i])) << name << ": a break off a site";
        const std::vector<int> parents = ParentsAt(s, breaks[i]);
        if (parents.empty()) {
            ADD_FAILURE() << name << ": a node with two parents at " << breaks[i];
            return 0;
        }
        std::vector<int> children(parents.size(), 0);
        std::vector<bool> in_tree(parents.size(), false);
        int root = -1;
        for (int v = 0; v < n; ++v) {
            /* up from tip v to the root */
            int u = v, steps = 0;
            in_tree[u] = true;
            while (parents[u] >= 0 && steps++ < s.nbr_nodes) {
                u = parents[u];
                in_tree[u] = true;
            }
            if (root == -1) root = u;
            if (u != root) {
                ADD_FAILURE() << name << ": two roots at " << breaks[i];
                return 0;
            }
        }
        for (size_t v = 0; v < parents.size(); ++v) {
            if (parents[v] >= 0) {
                ++children[parents[v]];
                EXPECT_TRUE(in_tree[v]) << name << ": an edge off the tree at " << breaks[i];
            }
            if (in_tree[v]) used[v] = true;
        }
        for (size_t v = static_cast<size_t>(n); v < parents.size(); ++v) {
            if (in_tree[v]) {
                EXPECT_EQ(children[v], 2) << name << ": node " << v;
            }
        }
    }
    for (size_t v = 0; v < used.size(); ++v) EXPECT_TRUE(used[v]) << name << ": node " << v;
    return breaks.size() - 1;
}

double TmrcaAt(const TreeSequence &s, double position) {
    const std::vector<int> parents = ParentsAt(s, position);
    int u = 0;
    while (parents[u] >= 0) u = parents[u];
    return s.node_times[u];
}

}  // namespace

TEST(SmcPrime, AtRateZeroTheRecordIsTheSingleLocusGenealogy) {
    /* The same stream gives BuildTreeHudsonHistory's genealogy, node for
     * node (times to the last bit, children), as one tree over the whole
     * sequence, and no draw beyond its own: for L = 1, a map of rate 0,
     * and a map of several intervals of rate 0. */
    HistoryFor constant({1000}, {0});
    HistoryFor change({1000, 100}, {0, 500});
    HistoryFor growth({1000, 300, 5000}, {0, 200, 900}, {0.004, -0.001, 0});
    const PopulationHistory *histories[] = {&constant.history, &change.history, &growth.history};
    MapFor one_site({0, 1}, {0.01});
    MapFor rate_zero({0, 1000}, {0});
    MapFor zero_intervals({0, 10, 400, 1000}, {0, 0, 0});
    const RateMap *maps[] = {&one_site.map, &rate_zero.map, &zero_intervals.map};
    for (int n : {2, 3, 17, 300}) {
        for (int h = 0; h < 3; ++h) {
            for (int m = 0; m < 3; ++m) {
                const std::string name = "n " + std::to_string(n) + ", history " +
                                         std::to_string(h) + ", map " + std::to_string(m);
                const std::uint64_t stream = static_cast<std::uint64_t>(11 * n + h);
                StoreFor store(n);
                scripted::ScriptRandom(stream);
                BuildTreeHudsonHistory(n, histories[h]);
                ASSERT_EQ(build_failure, 0) << name;
                const long draws = scripted::Draws();

                SequenceFor record;
                scripted::ScriptRandom(stream);
                ASSERT_EQ(BuildSmcPrime(n, histories[h], maps[m], &record.sequence), 0) << name;
                const TreeSequence &s = record.sequence;
                EXPECT_EQ(scripted::Draws(), draws) << name;
                const double L = maps[m]->positions[maps[m]->nbr_intervals];
                EXPECT_EQ(BreaksOf(s), (std::vector<double>{0.0, L})) << name;
                ASSERT_EQ(s.nbr_nodes, 2 * n - 1) << name;
                std::vector<Edge> expected;
                for (int slot = n; slot < 2 * n - 1; ++slot) {
                    EXPECT_EQ(s.node_times[slot], tree[slot].time) << name << ": node " << slot;
                    for (int c = 0; c < 2; ++c) {
                        expected.emplace_back(0.0, L, slot,
                                              static_cast<int>(tree[slot].children[c] - tree));
                    }
                }
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(EdgesOf(s), expected) << name;
            }
        }
    }
}

TEST(SmcPrime, ScriptedRecombinationsOnThreeTips) {
    /* Size 1, ten sites at rate 0.1 (G(x) = x / 10). The first tree: t1 =
     * ln 2 / 3 merges tips 0 and 1 into node 3, t2 = t1 + ln 2 merges node
     * 3 and tip 2 into node 4 (T = 3 ln 2). A distance 1/3 in mass from
     * G(1) = 0.1 is breakpoint 4; u = 0.5 of T cuts tip 2's branch, at
     * t2 / 8; the float passes t1 (e = ln 2 / 3 of three branches) and
     * then, of two, waits ln 2 / 2: it joins at tj = 5 ln 2 / 6, on tip
     * 2's own branch (u = 0.25, the first present in slot order) or on
     * node 3's (u = 0.75). */
    const double ln2 = std::log(2.0);
    const double t1 = (std::log(1.0 - 0.5) * -2.0) / 6.0;
    const double t2 = t1 + (std::log(1.0 - 0.5) * -2.0) / 2.0;
    const double tj = t1 + -std::log(1.0 - 0.5) / 2.0;
    ASSERT_NEAR(tj, 5 * ln2 / 6, 1e-15);
    const std::vector<double> first_tree = {0.5, 0.1, 0.5, 0.5, 0.1, 0.7};
    const std::vector<double> first_recombination = {0.5, 0.5, 0.125, 0.5, 0.5};
    /* A second recombination at the same breakpoint (distance ~1e-6 / T)
     * cuts tip 2's branch again, at tj / 2; the float passes tj (of two
     * branches: e = ln 10 / 2) and, alone above the root, waits ln 2: the
     * node made at tj is undone at once and leaves the record. */
    const double ty = tj + -std::log(1.0 - 0.5) / 1.0;
    const struct {
        std::string name;
        std::vector<double> after; /* draws after the first recombination's float */
        std::vector<double> times; /* of nodes 3 on */
        std::vector<Edge> edges;
    } cases[] = {
        {"joins its own branch: an equal tree, the break kept",
         {0.25, 0.999},
         {t1, t2},
         {{0, 10, 3, 0}, {0, 10, 3, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}}},
        {"joins node 3's branch: the root moves down to tj, renumbered before the old one",
         {0.75, 0.999},
         {t1, tj, t2},
         {{0, 4, 5, 2}, {0, 4, 5, 3}, {0, 10, 3, 0}, {0, 10, 3, 1}, {4, 10, 4, 2}, {4, 10, 4, 3}}},
        {"and again at breakpoint 4, joining above the root: one tree starts there",
         {0.75, 1e-6, 0.5, 0.5, 0.9, 0.5, 0.999},
         {t1, t2, ty},
         {{0, 4, 4, 2}, {0, 4, 4, 3}, {0, 10, 3, 0}, {0, 10, 3, 1}, {4, 10, 5, 2}, {4, 10, 5, 3}}},
    };
    HistoryFor size_one({1}, {0});
    MapFor map({0, 10}, {0.1});
    for (const auto &c : cases) {
        std::vector<double> script = first_tree;
        script.insert(script.end(), first_recombination.begin(), first_recombination.end());
        script.insert(script.end(), c.after.begin(), c.after.end());
        SequenceFor record;
        scripted::Script(script, 0.0);
        ASSERT_EQ(BuildSmcPrime(3, &size_one.history, &map.map, &record.sequence), 0) << c.name;
        const TreeSequence &s = record.sequence;
        EXPECT_EQ(scripted::Draws(), static_cast<long>(script.size())) << c.name;
        EXPECT_EQ(BreaksOf(s), (std::vector<double>{0, 4, 10})) << c.name;
        ASSERT_EQ(s.nbr_nodes, 3 + static_cast<int>(c.times.size())) << c.name;
        for (size_t i = 0; i < c.times.size(); ++i)
            EXPECT_DOUBLE_EQ(s.node_times[3 + i], c.times[i]) << c.name << ": node " << 3 + i;
        EXPECT_EQ(EdgesOf(s), c.edges) << c.name;
        EXPECT_EQ(CheckLocalTrees(s, c.name), 2u);
    }
}

TEST(SmcPrime, EveryLocalTreeIsATreeOfAllTheTips) {
    /* Random streams over histories with epochs and growth, and a map with
     * a stretch of rate 0, where no tree may begin. */
    HistoryFor constant({1000}, {0});
    HistoryFor bottleneck({1000, 20, 2000}, {0, 100, 130});
    HistoryFor growth({1000, 4000}, {0, 300}, {0.01, 0});
    const PopulationHistory *histories[] = {&constant.history, &bottleneck.history,
                                            &growth.history};
    MapFor flat({0, 5000}, {2e-6});
    MapFor hole({0, 100, 3000, 5000}, {5e-6, 0, 1e-5});
    for (int n : {2, 5, 40}) {
        for (int h = 0; h < 3; ++h) {
            for (const MapFor *m : {&flat, &hole}) {
                for (std::uint64_t stream = 1; stream <= 3; ++stream) {
                    const std::string name = "n " + std::to_string(n) + ", history " +
                                             std::to_string(h) + ", stream " +
                                             std::to_string(stream);
                    SequenceFor record;
                    scripted::ScriptRandom(stream);
                    ASSERT_EQ(BuildSmcPrime(n, histories[h], &m->map, &record.sequence), 0) << name;
                    const size_t trees = CheckLocalTrees(record.sequence, name);
                    EXPECT_GT(trees, 3u) << name;
                    for (double b : BreaksOf(record.sequence)) {
                        if (m == &hole) {
                            EXPECT_FALSE(b > 100 && b < 3000) << name << ": " << b;
                        }
                    }
                }
            }
        }
    }
}

TEST(SmcPrime, TreeCountAndLastTmrcaFollowTheirLaws) {
    /* n = 10, size S = 100, 10001 sites at r = 5e-6 (rho = 2 S r (L - 1)
     * = 10; two recombinations at one breakpoint are rare), 3000
     * replicates: the trees less one average rho sum_{i<n} 1/i (28.29, with
     * a standard error of about 0.16) and the last tree's TMRCA, of the
     * single-locus law, 2 S (1 - 1/n) = 180 (about 2). Bounds of about six
     * and five standard errors. */
    HistoryFor size({100}, {0});
    MapFor map({0, 10001}, {5e-6});
    const int n = 10, replicates = 3000;
    double trees = 0.0, tmrca = 0.0;
    scripted::ScriptRandom(99);
    SequenceFor record;
    for (int r = 0; r < replicates; ++r) {
        ASSERT_EQ(BuildSmcPrime(n, &size.history, &map.map, &record.sequence), 0);
        trees += static_cast<double>(record.sequence.nbr_breaks - 2);
        tmrca += TmrcaAt(record.sequence, 10000.0);
    }
    double harmonic = 0.0;
    for (int i = 1; i < n; ++i) harmonic += 1.0 / i;
    EXPECT_NEAR(trees / replicates, 10 * harmonic, 1.0);
    EXPECT_NEAR(tmrca / replicates, 2 * 100 * (1 - 1.0 / n), 10.0);
}

TEST(SmcPrime, RefusedStorageAtEachRequestReturnsTheCode) {
    /* Every request of a build that recombines (the record's growth, the
     * builder's scratch, the last pass's) refused in turn: the code, and
     * nothing held once the record is released. */
    HistoryFor constant({1000}, {0});
    MapFor map({0, 2000}, {1e-5});
    const long held = scripted::BlocksHeld();
    bool finished = false;
    for (long request = 1; request < 200 && !finished; ++request) {
        TreeSequence s;
        InitTreeSequence(&s);
        scripted::ScriptRandom(5);
        scripted::FailMemoryRequest(request);
        const int outcome = BuildSmcPrime(30, &constant.history, &map.map, &s);
        scripted::FailMemoryRequest(0);
        if (outcome == 0) {
            finished = true;
            EXPECT_GT(request, 10) << "a build that recombines asks more than this";
            EXPECT_GT(CheckLocalTrees(s, "after the refusals"), 10u);
        } else {
            EXPECT_EQ(outcome, TINDREL_STORAGE_EXHAUSTED) << "request " << request;
        }
        ReleaseTreeSequence(&s);
        EXPECT_EQ(scripted::BlocksHeld(), held) << "request " << request;
    }
    EXPECT_TRUE(finished);
}

TEST(SmcPrime, AnInterruptStopsTheBuild) {
    /* Many recombinations of a few hundred tips reach a check (each counts
     * its draws and a quarter of a draw per slot for each scan of the
     * tree); a history without epochs draws nothing. */
    HistoryFor constant({10000}, {0});
    MapFor map({0, 100000}, {2.5e-6});
    SequenceFor record;
    scripted::ScriptRandom(8);
    scripted::InterruptAtCheck(1);
    EXPECT_EQ(BuildSmcPrime(200, &constant.history, &map.map, &record.sequence),
              TINDREL_INTERRUPTED);
    EXPECT_TRUE(scripted::InterruptReported());

    const PopulationHistory empty = {0, nullptr, nullptr, nullptr};
    scripted::Script({});
    EXPECT_EQ(BuildSmcPrime(5, &empty, &map.map, &record.sequence), TINDREL_EMPTY_HISTORY);
    EXPECT_EQ(scripted::Draws(), 0);
}
