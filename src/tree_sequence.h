/* Tree sequences (tree_sequence.cpp): the genealogies of a recombining
 * sequence as one compact record, and the recombination map along it.
 *
 * A sequence has L sites, 0 to L - 1, at positions 0 to L; a crossover
 * between sites j - 1 and j is a breakpoint at position j (1 <= j <= L - 1).
 * The record holds the nodes (their times; the n sampled tips first, nodes
 * 0 to n - 1 at time 0), the edges (left, right, parent, child: the child
 * descends from the parent for the sites in [left, right)) and the breaks
 * (0, the breakpoints at which a local tree begins, L), so that local tree
 * i covers [breaks[i], breaks[i + 1]). Its memory grows with the edges, not
 * with trees times tips. Builders add nodes, edges and breaks in any order;
 * FinishTreeSequence puts them in their final order. */
#ifndef TINDREL_TREE_SEQUENCE_H
#define TINDREL_TREE_SEQUENCE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TreeSequence {
    int nbr_samples;
    double sequence_length;
    int nbr_nodes;
    int node_capacity;
    double *node_times;
    /* Each node's deme (0-based), for nodes 0 to nbr_nodes - 1, where a
     * builder in a demography keeps them (RecordTreeSequenceDemes after
     * ResetTreeSequence): node_demes_kept is then 1. Elsewhere (every
     * builder without a demography, and after ResetTreeSequence)
     * node_demes_kept is 0 and node_demes is unused: null, or storage kept
     * for a later build. */
    int node_demes_kept;
    int node_deme_capacity;
    int *node_demes;
    size_t nbr_edges;
    size_t edge_capacity;
    double *edge_left;
    double *edge_right;
    int *edge_parent;
    int *edge_child;
    size_t nbr_breaks;
    size_t break_capacity;
    double *breaks;
} TreeSequence;

/* An empty record that holds nothing (all zero), safe to release. */
void InitTreeSequence(TreeSequence *sequence);
void ReleaseTreeSequence(TreeSequence *sequence);

/* Empties the record for a new replicate of n tips along L sites, keeping
 * its storage: nodes 0 to n - 1 at time 0, no edges, no breaks. These and
 * the adders return 0, or TINDREL_STORAGE_EXHAUSTED when the record cannot
 * grow (it then holds what it held before the call). */
int ResetTreeSequence(TreeSequence *sequence, int nbr_samples, double sequence_length);
/* The new node's id in *id (its deme -1 where the record keeps demes). */
int AddTreeSequenceNode(TreeSequence *sequence, double time, int *id);
/* Makes the record keep its nodes' demes, the tips' from sample_demes (n
 * of them), until the next ResetTreeSequence. */
int RecordTreeSequenceDemes(TreeSequence *sequence, const int *sample_demes);
/* Node `id`'s deme, in a record that keeps them. */
void SetTreeSequenceNodeDeme(TreeSequence *sequence, int id, int deme);
int AddTreeSequenceEdge(TreeSequence *sequence, double left, double right, int parent, int child);
/* A breakpoint at which a new local tree begins; the same one may be added
 * more than once. */
int AddTreeSequenceBreak(TreeSequence *sequence, double position);

/* Puts the record in its final order: the breaks sorted, each once, with 0
 * first and L last; the edges sorted by parent, child and left, and the
 * edges of one parent and child that meet ([a, b) and [b, c)) squashed
 * into one, so that no two edges of the final record could be one. Node
 * ids are in order of time in every builder, so this is the order of the
 * parents' times. Returns as the adders do. */
int FinishTreeSequence(TreeSequence *sequence);

/*
 * A recombination map: the rate of each breakpoint, per generation and
 * gene copy, by intervals of the sequence. Breakpoint j has the rate
 * rates[i] of the interval with positions[i] <= j < positions[i + 1];
 * positions run from 0 (positions[0]) to L (positions[nbr_intervals]),
 * whole numbers, increasing. A constant rate is one interval.
 *
 * The map's mass is G(x) = the integral from 0 to x of the rate of the
 * breakpoint floor(y), piecewise linear in x, so the breakpoints a + 1 to b
 * (those between sites a and b) have mass G(b + 1) - G(a + 1).
 */
typedef struct RateMap {
    int nbr_intervals;
    const double *positions; /* nbr_intervals + 1 */
    const double *rates;     /* nbr_intervals */
    double *mass;            /* nbr_intervals + 1: G(positions[i]), by PrepareRateMap */
} RateMap;

/* Fills map->mass (storage of nbr_intervals + 1 doubles the caller owns). */
void PrepareRateMap(RateMap *map);
/* G(x), for 0 <= x <= L. */
double RateMapMass(const RateMap *map, double x);
/* The mass of the breakpoints between sites `first` and `last` (first <=
 * last): r (last - first) for a constant rate r. */
double RateMapSpanMass(const RateMap *map, int first, int last);
/* The breakpoint between sites `first` and `last` (first < last) at the
 * fraction u in [0, 1) of their mass: for one interval first + 1 +
 * floor(u (last - first)); otherwise floor(y) where G(y) = G(first + 1) +
 * u (G(last + 1) - G(first + 1)), in a breakpoint of positive rate. Always
 * between first + 1 and last. */
int RateMapBreakpoint(const RateMap *map, int first, int last, double u);

#ifdef __cplusplus
}
#endif

#endif
