/* The local trees of a tree sequence, left to right (tree_sequence_walk.cpp),
 * and what is made of each: its ms "-T" line, ape's edges, its statistics. */
#ifndef TINDREL_TREE_SEQUENCE_WALK_H
#define TINDREL_TREE_SEQUENCE_WALK_H

#include <stddef.h>

#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the walk found wrong with a record that is not a sequence of trees
 * (a record from R, checked as it is walked); TREE_WALK_FINE for none. */
enum TreeWalkProblem {
    TREE_WALK_FINE = 0,
    TREE_WALK_BAD_COUNTS,     /* fewer than 2 tips, or more tips than nodes */
    TREE_WALK_BAD_BREAKS,     /* breaks not 0 < ... < L, increasing */
    TREE_WALK_BAD_EDGE,       /* an edge's nodes out of range, left >= right, or outside [0, L] */
    TREE_WALK_EDGE_OFF_BREAK, /* an edge that starts or ends between two breaks */
    TREE_WALK_BAD_TIMES,      /* a parent younger than its child, or a time not finite */
    TREE_WALK_TWO_PARENTS,    /* a node with two parents in one local tree */
    TREE_WALK_NOT_A_TREE      /* a local tree that is not one rooted tree over the n tips */
};

/*
 * A walk along a tree sequence: the local trees one after the other, as
 * tskit iterates them. The edges are inserted in order of their left end
 * (then of their parent's time) and removed in order of their right end
 * (then against their parent's time); between two breaks the current tree
 * is held as parent and child links, each node's children in the order
 * their edges came in. The storage is kept from one start to the next, so
 * that one walk serves many replicates.
 */
typedef struct TreeWalk {
    const TreeSequence *sequence;
    size_t tree; /* the current tree's index: it covers [left, right) */
    double left, right;
    int changed; /* whether some edge starts or ends at `left` (always, for tree 0) */
    int root;    /* the current tree's root, once NextLocalTree has checked it */
    size_t nbr_tree_edges;
    int problem;       /* TreeWalkProblem */
    double problem_at; /* the left end of the tree (or the edge) found wrong */

    /* Storage, of `node_capacity` and `edge_capacity` items. */
    int node_capacity;
    size_t edge_capacity;
    int *parent, *first_child, *last_child, *next_sibling, *previous_sibling;
    int *old_parent; /* for the comparison of two neighbours: the parent in the tree before */
    int *touched;    /* nodes whose parent changed at `left`, nbr_touched of them */
    int nbr_touched;
    int *mapped, *mapped_back; /* the comparison's matching of nodes */
    int *order;                /* the current tree's nodes in preorder */
    int nbr_ordered;
    size_t *insertion, *removal;
    size_t next_insertion, next_removal;
} TreeWalk;

/* An empty walk, safe to release. */
void InitTreeWalk(TreeWalk *walk);
void ReleaseTreeWalk(TreeWalk *walk);

/* Begins a walk of `sequence` (a finished record: breaks 0 to L, edges in
 * any order) before its first tree, checking the record's counts, breaks,
 * edges and times. Returns 0, TINDREL_STORAGE_EXHAUSTED, or -1 with the
 * problem in walk->problem. */
int StartTreeWalk(TreeWalk *walk, const TreeSequence *sequence);

/* Moves to the next local tree and checks it: 1 when there is one, 0 past
 * the last, -1 for a record whose tree there is not one rooted tree over
 * the n tips (walk->problem says why, walk->problem_at where). */
int NextLocalTree(TreeWalk *walk);

/* Whether the current tree differs from the one to its left, in topology
 * or in a node's time (node ids aside): 1 for the first tree. */
int LocalTreeDiffers(TreeWalk *walk);

/* The current tree's TMRCA (its root's time) and total branch length. */
double LocalTreeTmrca(const TreeWalk *walk);
double LocalTreeTotalLength(const TreeWalk *walk);

/* The current tree's number of internal nodes: nbr_ordered - n. */
int LocalTreeInternalNodes(const TreeWalk *walk);

/* The current tree as ape's edges (nbr_tree_edges of them), in ape's
 * cladewise order: tips 1 to n for nodes 0 to n - 1, the root n + 1 and
 * the other internal nodes n + 2, ... in preorder; lengths[e] is the
 * parent's time less the child's, in full precision. */
void LocalTreeEdges(const TreeWalk *walk, int *parents, int *children, double *lengths);

/* A line of text the walk writes into, grown as needed (AcquireMemory). */
typedef struct TextLine {
    char *text;
    size_t used;
    size_t capacity;
} TextLine;

void ReleaseTextLine(TextLine *line);

/* The current tree's ms "-T" line into *line (emptied first, no line end):
 * "[span]" with span = right - left as a whole number, then its Newick text
 * as the single-locus writer makes it (leaves by node id, "%10.6f" lengths,
 * none on the root), then ";". Returns 0 or TINDREL_STORAGE_EXHAUSTED. */
int LocalTreeLine(const TreeWalk *walk, TextLine *line);

#ifdef __cplusplus
}
#endif

#endif
