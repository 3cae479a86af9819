/*
 * Tree check: whether the arrays of an ape tree that R hands over are a
 * rooted tree, checked whole before any module reads them. A tree that R
 * code has changed since it was made may hold any numbers (a node count
 * that is negative or huge, node numbers far outside the tree, a node
 * that is its own parent, a length that is not a number); each module
 * that takes trees reads them through this check, and leaves a tree it
 * refuses to R's own checks (which say what is wrong) rather than read it.
 *
 * It is the structure R's genealogy_stats() checks for trees from
 * elsewhere: tips 1 .. Ntip and internal nodes after them, one edge into
 * every node but the root, no node the child of two edges, children under
 * internal nodes only, every node reached from the root, finite lengths
 * of at least 0.
 */
#include <cfloat>
#include <climits>
#include <cstring>

#include "internal.h"

namespace {

/* A node's marks in the check's scratch. */
constexpr unsigned char kHasChild = 1;
constexpr unsigned char kOnPath = 2;
constexpr unsigned char kReachesRoot = 4;
constexpr unsigned char kReached = 8;

/* What CheckInWalkOrder returns for edges in another order. */
constexpr int kOtherOrder = -1;

/* The check in one pass for edges that name every parent before it is a
 * child's, from the root on (ape's cladewise order, which tindrel's trees
 * have): the first edge's parent is the root, and each edge's parent must
 * have been reached, its child not. With nodes - 1 edges into as many
 * distinct nodes other than the root, every node is then reached once,
 * from the root. An edge whose child is not the next edge's parent ends
 * at a node without children, in depth-first order, and at no more than
 * such nodes in any order; as no tip has children, when there are as
 * many such edges as tips, no internal node is without children. Returns
 * a fault, TREE_READABLE, or kOtherOrder for a tree in another order (or
 * one the general check must judge), with `marks` as scratch. */
int CheckInWalkOrder(const TreeArrays *t, int nodes, unsigned char *marks) {
    /* The arrays and counts held apart from *t: stores into `marks` could
     * alias it, and would otherwise reload them every edge. */
    const int *const parents = t->parents;
    const int *const children = t->children;
    const double *const lengths = t->lengths;
    const int nbr_edges = t->nbr_edges, nbr_tips = t->nbr_tips;
    std::memset(marks, 0, static_cast<size_t>(nodes) + 1);
    const int root = parents[0];
    if (root < 1 || root > nodes) return TREE_NODE_OUT_OF_RANGE;
    marks[root] = kReached;
    /* Counted without a branch: whether a child is a tip is as good as
     * random. */
    int nbr_ends = 0;
    bool tip_parent = false;
    for (int e = 0; e < nbr_edges; ++e) {
        const int p = parents[e], c = children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes) return TREE_NODE_OUT_OF_RANGE;
        const double length = lengths[e];
        if (!(length >= 0.0 && length <= DBL_MAX)) return TREE_BAD_LENGTH;
        if (!marks[p] || marks[c]) return kOtherOrder;
        marks[c] = kReached;
        tip_parent |= p <= nbr_tips;
        nbr_ends += e + 1 == nbr_edges || parents[e + 1] != c;
    }
    if (tip_parent) return TREE_TIP_WITH_CHILDREN;
    return nbr_ends == nbr_tips ? TREE_READABLE : kOtherOrder;
}

}  // namespace

int CheckTreeCounts(const TreeArrays *t) {
    if (t->nbr_tips < 1 || t->nbr_internal < 1 || t->nbr_edges < 1) return TREE_NO_NODES;
    const long long nodes = static_cast<long long>(t->nbr_tips) + t->nbr_internal;
    if (nodes > INT_MAX - 2) return TREE_TOO_MANY_NODES;
    if (t->nbr_edges != nodes - 1) return TREE_EDGE_COUNT;
    return TREE_READABLE;
}

size_t TreeCheckBytes(int nbr_tree_nodes) {
    return (static_cast<size_t>(nbr_tree_nodes) + 1) * (sizeof(int) + 1);
}

int CheckTreeArrays(const TreeArrays *t, void *scratch) {
    const int counts = CheckTreeCounts(t);
    if (counts != TREE_READABLE) return counts;
    const int nodes = t->nbr_tips + t->nbr_internal;
    const int edges = t->nbr_edges;
    /* parent_of[v]: the parent of node v, 0 for none; marks[v] its marks. */
    int *const parent_of = static_cast<int *>(scratch);
    unsigned char *const marks = reinterpret_cast<unsigned char *>(parent_of + nodes + 1);
    const int in_walk_order = CheckInWalkOrder(t, nodes, marks);
    if (in_walk_order != kOtherOrder) return in_walk_order;
    std::memset(parent_of, 0, (static_cast<size_t>(nodes) + 1) * sizeof(int));
    std::memset(marks, 0, static_cast<size_t>(nodes) + 1);

    for (int e = 0; e < edges; ++e) {
        const int p = t->parents[e], c = t->children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes) return TREE_NODE_OUT_OF_RANGE;
        const double length = t->lengths[e];
        if (!(length >= 0.0 && length <= DBL_MAX)) return TREE_BAD_LENGTH;
        if (parent_of[c] != 0) return TREE_TWO_PARENTS;
        parent_of[c] = p;
        marks[p] |= kHasChild;
    }
    for (int v = 1; v <= t->nbr_tips; ++v) {
        if (marks[v] & kHasChild) return TREE_TIP_WITH_CHILDREN;
    }
    for (int v = t->nbr_tips + 1; v <= nodes; ++v) {
        if (!(marks[v] & kHasChild)) return TREE_CHILDLESS_INTERNAL;
    }
    /* With nodes - 1 edges into as many distinct nodes, one node has no
     * parent: the root. Every node must reach it going up. Each walk stops
     * at a node known to reach it, and marks the nodes it passed; so every
     * node is passed about twice in all. A node met twice on one walk lies
     * on a cycle (a parent equal to its child among them). */
    for (int v = 1; v <= nodes; ++v) {
        int u = v;
        while (!(marks[u] & kReachesRoot)) {
            if (parent_of[u] == 0) {
                marks[u] |= kReachesRoot;
                break;
            }
            if (marks[u] & kOnPath) return TREE_CYCLE;
            marks[u] |= kOnPath;
            u = parent_of[u];
        }
        for (u = v; !(marks[u] & kReachesRoot); u = parent_of[u]) {
            marks[u] = static_cast<unsigned char>((marks[u] & ~kOnPath) | kReachesRoot);
        }
    }
    return TREE_READABLE;
}
