/* The check of a tree's structure that every module taking trees from R
 * runs before it reads them: a table of edits of one rooted tree, each
 * refused for what it breaks, a tree too deep for recursion, and random
 * edits judged against a plain reference check. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

/* A tree held by value: its counts and edge arrays as R would hold them. */
struct Tree {
    int nbr_tips;
    int nbr_internal;
    std::vector<int> parents, children;
    std::vector<double> lengths;

    TreeArrays Arrays() const {
        return TreeArrays{nbr_tips,       nbr_internal,    static_cast<int>(parents.size()),
                          parents.data(), children.data(), lengths.data()};
    }
};

/* ((1,2),(3,4)) in cladewise order, as tindrel's trees come: root 5. */
Tree FourTips() {
    return Tree{4, 3, {5, 6, 6, 5, 7, 7}, {6, 1, 2, 7, 3, 4}, {1.0, 2.0, 2.0, 0.5, 2.5, 2.5}};
}

int Check(const Tree &t) {
    const TreeArrays arrays = t.Arrays();
    const int counts = CheckTreeCounts(&arrays);
    if (counts != TREE_READABLE) return counts;
    std::vector<unsigned char> scratch(TreeCheckBytes(t.nbr_tips + t.nbr_internal));
    return CheckTreeArrays(&arrays, scratch.data());
}

/* The structure checked plainly: counts, ranges, lengths, one parent for
 * every node but one, tips childless and internal nodes not, and every
 * node reaching that root within `nodes` steps up. */
bool ReferenceReadable(const Tree &t) {
    const long long nodes = static_cast<long long>(t.nbr_tips) + t.nbr_internal;
    const long long edges = static_cast<long long>(t.parents.size());
    if (t.nbr_tips < 1 || t.nbr_internal < 1 || edges < 1 || nodes > INT_MAX - 2) return false;
    if (edges != nodes - 1) return false;
    std::vector<int> parent(static_cast<size_t>(nodes) + 1, 0),
        kids(static_cast<size_t>(nodes) + 1, 0);
    for (size_t e = 0; e < t.parents.size(); ++e) {
        const int p = t.parents[e], c = t.children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes) return false;
        if (!std::isfinite(t.lengths[e]) || t.lengths[e] < 0) return false;
        if (parent[c] != 0) return false;
        parent[c] = p;
        ++kids[p];
    }
    for (int v = 1; v <= nodes; ++v) {
        if ((v <= t.nbr_tips) != (kids[v] == 0)) return false;
        int u = v;
        for (long long steps = 0; parent[u] != 0; ++steps) {
            if (steps > nodes) return false;
            u = parent[u];
        }
    }
    return true;
}

}  // namespace

TEST(TreeCheck, AcceptsRootedTreesInAnyEdgeOrder) {
    Tree t = FourTips();
    EXPECT_EQ(Check(t), TREE_READABLE);
    /* the same edges backwards, and a root that is not node Ntip + 1 */
    std::reverse(t.parents.begin(), t.parents.end());
    std::reverse(t.children.begin(), t.children.end());
    EXPECT_EQ(Check(t), TREE_READABLE);
    const Tree star{3, 1, {4, 4, 4}, {1, 2, 3}, {0.0, 0.0, -0.0}};
    EXPECT_EQ(Check(star), TREE_READABLE);
    const Tree other_root{2, 2, {4, 3, 3}, {3, 1, 2}, {1.0, 1.0, 1.0}};
    EXPECT_EQ(Check(other_root), TREE_READABLE);
}

TEST(TreeCheck, RefusesEveryEditThatBreaksTheStructure) {
    const struct {
        const char *edit;
        void (*apply)(Tree *);
        int fault;
    } cases[] = {
        {"no internal node", [](Tree *t) { t->nbr_internal = 0; }, TREE_NO_NODES},
        {"a negative node count", [](Tree *t) { t->nbr_internal = -100; }, TREE_NO_NODES},
        {"NA as the node count", [](Tree *t) { t->nbr_internal = INT_MIN; }, TREE_NO_NODES},
        {"no tips", [](Tree *t) { t->nbr_tips = 0; }, TREE_NO_NODES},
        {"no edges",
         [](Tree *t) {
             t->parents.clear();
             t->children.clear();
             t->lengths.clear();
         },
         TREE_NO_NODES},
        {"a node count of 10^9", [](Tree *t) { t->nbr_internal = 1000000000; }, TREE_EDGE_COUNT},
        {"the largest node count", [](Tree *t) { t->nbr_internal = INT_MAX; }, TREE_TOO_MANY_NODES},
        {"a dropped edge row",
         [](Tree *t) {
             t->parents.pop_back();
             t->children.pop_back();
             t->lengths.pop_back();
         },
         TREE_EDGE_COUNT},
        {"a parent of 10^8", [](Tree *t) { t->parents[0] = 100000000; }, TREE_NODE_OUT_OF_RANGE},
        {"a child of 0", [](Tree *t) { t->children[1] = 0; }, TREE_NODE_OUT_OF_RANGE},
        {"a negative parent", [](Tree *t) { t->parents[5] = -7; }, TREE_NODE_OUT_OF_RANGE},
        {"NA as a child", [](Tree *t) { t->children[2] = INT_MIN; }, TREE_NODE_OUT_OF_RANGE},
        {"every node number shifted by 10^6",
         [](Tree *t) {
             for (int &p : t->parents) p += 1000000;
             for (int &c : t->children) c += 1000000;
         },
         TREE_NODE_OUT_OF_RANGE},
        {"a NaN length", [](Tree *t) { t->lengths[3] = std::numeric_limits<double>::quiet_NaN(); },
         TREE_BAD_LENGTH},
        {"an infinite length",
         [](Tree *t) { t->lengths[0] = std::numeric_limits<double>::infinity(); }, TREE_BAD_LENGTH},
        {"a negative length", [](Tree *t) { t->lengths[4] = -1e-300; }, TREE_BAD_LENGTH},
        /* 6 -> 6 in place of 6 -> 1: node 6 has two parents */
        {"a parent equal to its child in place of a tip's edge",
         [](Tree *t) { t->children[1] = 6; }, TREE_TWO_PARENTS},
        {"a tip with two parents", [](Tree *t) { t->children[4] = 1; }, TREE_TWO_PARENTS},
        /* 6 -> 6 in place of 5 -> 6: node 6 is its own parent */
        {"a parent equal to its child in place of its own edge", [](Tree *t) { t->parents[0] = 6; },
         TREE_CYCLE},
        {"a tip with children", [](Tree *t) { t->parents[4] = 1; }, TREE_TIP_WITH_CHILDREN},
        {"an internal node without children",
         [](Tree *t) {
             t->parents[4] = 6;
             t->parents[5] = 6;
         },
         TREE_CHILDLESS_INTERNAL},
    };
    for (const auto &c : cases) {
        Tree t = FourTips();
        c.apply(&t);
        EXPECT_EQ(Check(t), c.fault) << c.edit;
        EXPECT_FALSE(ReferenceReadable(t)) << c.edit;
    }
    /* two internal nodes that are each other's parent, apart from the root */
    const Tree loop{3, 3, {4, 5, 5, 6, 6}, {1, 2, 6, 5, 3}, {1, 1, 1, 1, 1}};
    EXPECT_EQ(Check(loop), TREE_CYCLE);
}

TEST(TreeCheck, ChecksATreeTooDeepForRecursionInLinearTime) {
    /* A caterpillar of 10^6 tips, its edges from the deepest up. */
    const int tips = 1000000;
    Tree t{tips, tips - 1, {}, {}, {}};
    for (int k = tips - 1; k >= 1; --k) {
        /* internal node tips + k has the children tip k and the node below */
        const int node = tips + k;
        const int below = k == tips - 1 ? tips : node + 1;
        t.parents.insert(t.parents.end(), {node, node});
        t.children.insert(t.children.end(), {k, below});
        t.lengths.insert(t.lengths.end(), {1.0, 1.0});
    }
    EXPECT_EQ(Check(t), TREE_READABLE);
    t.parents[0] = t.children[0] = tips + tips - 1; /* the deepest node, its own parent */
    EXPECT_NE(Check(t), TREE_READABLE);
}

TEST(TreeCheck, AgreesWithAPlainCheckOnRandomEdits) {
    /* Random rooted trees, shuffled, then one to three entries set to a
     * value near the tree's node numbers (or a length to an odd one): the
     * check accepts exactly what the reference accepts. */
    std::uint64_t state = 12345;
    auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % bound);
    };
    const double odd_lengths[] = {-1.0, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(), 0.0, 7.0};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const int tips = 2 + next(8);
        /* Random merges of lineages, as a coalescent does. */
        std::vector<int> active;
        for (int v = 1; v <= tips; ++v) active.push_back(v);
        Tree t{tips, 0, {}, {}, {}};
        int node = tips;
        while (active.size() > 1) {
            ++node;
            ++t.nbr_internal;
            const int width = 2 + next(std::min<std::uint64_t>(active.size() - 1, 2));
            for (int k = 0; k < width && !active.empty(); ++k) {
                const size_t pick = static_cast<size_t>(next(active.size()));
                t.parents.push_back(node);
                t.children.push_back(active[pick]);
                t.lengths.push_back(1.0);
                active.erase(active.begin() + static_cast<long>(pick));
            }
            active.push_back(node);
        }
        /* The edges shuffled, in depth-first order from the root (as
         * tindrel's trees come), or parents first but not depth first. */
        switch (round % 3) {
            case 0:
                for (size_t e = t.parents.size(); e > 1; --e) {
                    const size_t other = static_cast<size_t>(next(e));
                    std::swap(t.parents[e - 1], t.parents[other]);
                    std::swap(t.children[e - 1], t.children[other]);
                }
                break;
            case 1: {
                std::vector<std::vector<int>> below(static_cast<size_t>(node) + 1);
                for (size_t e = 0; e < t.parents.size(); ++e) {
                    below[static_cast<size_t>(t.parents[e])].push_back(t.children[e]);
                }
                t.parents.clear();
                t.children.clear();
                /* each edge as its child is entered */
                std::vector<std::pair<int, int>> stack;
                for (auto kid = below.back().rbegin(); kid != below.back().rend(); ++kid) {
                    stack.emplace_back(node, *kid);
                }
                while (!stack.empty()) {
                    const auto edge = stack.back();
                    stack.pop_back();
                    t.parents.push_back(edge.first);
                    t.children.push_back(edge.second);
                    const std::vector<int> &kids = below[static_cast<size_t>(edge.second)];
                    for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
                        stack.emplace_back(edge.second, *kid);
                    }
                }
                break;
            }
            default:
                std::reverse(t.parents.begin(), t.parents.end());
                std::reverse(t.children.begin(), t.children.end());
                break;
        }
        const int edits = next(4);
        for (int k = 0; k < edits; ++k) {
            const size_t e = static_cast<size_t>(next(t.parents.size()));
            switch (next(4)) {
                case 0:
                    t.parents[e] = next(static_cast<std::uint64_t>(node) + 2);
                    break;
                case 1:
                    t.children[e] = next(static_cast<std::uint64_t>(node) + 2);
                    break;
                case 2:
                    t.lengths[e] = odd_lengths[next(5)];
                    break;
                default:
                    t.nbr_internal += next(3) - 1;
                    break;
            }
        }
        const bool readable = Check(t) == TREE_READABLE;
        ASSERT_EQ(readable, ReferenceReadable(t)) << "round " << round;
        accepted += readable;
    }
    /* Both outcomes are common. */
    EXPECT_GT(accepted, 2000);
    EXPECT_LT(accepted, 18000);
}
