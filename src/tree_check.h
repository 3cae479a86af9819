/* The structure of an ape tree, checked before it is read (tree_check.cpp). */
#ifndef TINDREL_TREE_CHECK_H
#define TINDREL_TREE_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An ape tree as the modules that take trees from R read it (r_tree_stats.cpp,
 * r_mutations.cpp): nodes numbered from 1, the tips 1 .. nbr_tips, the
 * internal nodes nbr_tips + 1 .. nbr_tips + nbr_internal; edge e runs from
 * node parents[e] to node children[e], with length lengths[e]. */
typedef struct TreeArrays {
    int nbr_tips;
    int nbr_internal;
    int nbr_edges;
    const int *parents;
    const int *children;
    const double *lengths;
} TreeArrays;

/* Why CheckTreeArrays refuses a tree: the first fault it finds (the
 * counts first, then edge by edge, then node by node). */
typedef enum TreeFault {
    TREE_READABLE = 0,
    TREE_NO_NODES,           /* no tip, no internal node, or no edge */
    TREE_TOO_MANY_NODES,     /* more than INT_MAX - 2 nodes */
    TREE_EDGE_COUNT,         /* not one edge into every node but the root */
    TREE_NODE_OUT_OF_RANGE,  /* an edge names a node outside 1 .. nodes */
    TREE_BAD_LENGTH,         /* a length not finite, or below 0 */
    TREE_TWO_PARENTS,        /* a node is the child of two edges */
    TREE_TIP_WITH_CHILDREN,  /* a node numbered as a tip has children */
    TREE_CHILDLESS_INTERNAL, /* a node numbered as internal has none */
    TREE_CYCLE               /* a node that does not reach the root: it
                                lies on a cycle, or below one */
} TreeFault;

/* CheckTreeCounts looks at the counts alone, so that a tree of absurd
 * counts is refused before scratch is sized for it; CheckTreeArrays at the
 * whole structure (the counts included), in O(edges) and without
 * recursion, with the TreeCheckBytes(nodes) bytes of `scratch` (nodes =
 * nbr_tips + nbr_internal). A tree that passes is a rooted tree whose
 * every node is reached from its root by one path: every array index a
 * reader derives from its node numbers is in range. */
int CheckTreeCounts(const TreeArrays *tree_arrays);
size_t TreeCheckBytes(int nbr_tree_nodes);
int CheckTreeArrays(const TreeArrays *tree_arrays, void *scratch);

#ifdef __cplusplus
}
#endif

#endif
