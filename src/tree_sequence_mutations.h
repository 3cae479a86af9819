/* Mutations on tree sequences (tree_sequence_mutations.cpp): neutral
 * mutations under infinite sites dropped on the edges of a TreeSequence,
 * and the haplotypes of its tips at the sites they make, found from the
 * edge table alone, walking the local trees left to right. */
#ifndef TINDREL_TREE_SEQUENCE_MUTATIONS_H
#define TINDREL_TREE_SEQUENCE_MUTATIONS_H

#include <stddef.h>

#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What CheckTreeSequence finds wrong with a record that did not come from
 * a builder (one from R): the first problem met, in this order, and in
 * *where the node or edge concerned (0-based). */
enum TreeSequenceProblem {
    TREE_SEQUENCE_READABLE = 0,
    /* the sequence length is not a finite number above 0, or there are no
     * tips, or more tips than nodes */
    TREE_SEQUENCE_BAD_COUNTS = 1,
    /* a node's time is not a finite number of at least 0 (a tip's not 0) */
    TREE_SEQUENCE_BAD_TIME = 2,
    /* an edge's parent or child is not a node */
    TREE_SEQUENCE_BAD_NODE = 3,
    /* an edge's interval is not 0 <= left < right <= L */
    TREE_SEQUENCE_BAD_INTERVAL = 4,
    /* an edge's parent is not above its child: older, or as old with a
     * larger id (which rules out cycles) */
    TREE_SEQUENCE_BAD_ORDER = 5,
    /* a child with two parents at some position (the edge that gives the
     * second) */
    TREE_SEQUENCE_TWO_PARENTS = 6,
    /* the walk's storage could not be had: nothing was checked beyond the
     * tables' values */
    TREE_SEQUENCE_UNCHECKED = 7
};

/* Checks every node and edge, then walks the local trees (without
 * drawing) to see that each child has one parent at each position.
 * Returns a TreeSequenceProblem. The walk counts towards an interrupt
 * check but never stops for one. */
int CheckTreeSequence(const TreeSequence *sequence, size_t *where);

/* The expected number of mutations: rate x the sum over the edges, in
 * table order, of (right - left) x (parent's time - child's time). */
double TreeSequenceMutationMean(const TreeSequence *sequence, double rate);

/* The sites of a tree sequence's mutations: site s at positions[s] on the
 * edge edges[s] (its row in the edge table, 0-based), in order of
 * position once DrawTreeSequenceMutations returns. */
typedef struct TreeSequenceSites {
    size_t nbr_sites;
    size_t capacity;
    double *positions;
    size_t *edges;
} TreeSequenceSites;

void InitTreeSequenceSites(TreeSequenceSites *sites);
void ReleaseTreeSequenceSites(TreeSequenceSites *sites);

/*
 * Draws the mutations of a checked tree sequence into *sites (emptied
 * first, its storage kept), through R's generator, in this order: for
 * each edge in table order, its number of mutations, Poisson with mean
 * rate x ((right - left) x (parent's time - child's time)) (R's rpois, as
 * DrawMutationCount draws it: no draw where that mean is 0), then for
 * each of its mutations in turn one uniform u, its position left + u x
 * (right - left) (continuous: infinite sites; one that rounds to `right`
 * is moved to the double below it, so that it stays on its edge). The
 * sites are then sorted by position (ties in order of drawing). Returns 0;
 * TINDREL_TOO_MANY_SITES for an edge whose mean, or a total number of
 * sites, an int cannot hold (a mean above MOST_MEAN_MUTATIONS is refused
 * without drawing); TINDREL_STORAGE_EXHAUSTED; TINDREL_INTERRUPTED when
 * an interrupt check (InterruptDue, counted per edge and per site) finds
 * one, the draws made staying consumed.
 */
int DrawTreeSequenceMutations(const TreeSequence *sequence, double rate, TreeSequenceSites *sites);

/*
 * The haplotypes of the tips (nodes 0 to nbr_samples - 1) at the sorted
 * sites: cells, column-major, nbr_samples rows and a column per site
 * (written whole, 0 or 1), has 1 where the tip descends from the site's
 * edge's child in the local tree at the site's position; derived[s] the
 * column's count of 1. Walks the local trees once, left to right, each
 * site's tips found below its edge's child. Draws nothing. Returns 0,
 * TINDREL_STORAGE_EXHAUSTED or TINDREL_INTERRUPTED.
 */
int TreeSequenceHaplotypes(const TreeSequence *sequence, const TreeSequenceSites *sites, int *cells,
                           int *derived);

#ifdef __cplusplus
}
#endif

#endif
