/* The draws of DNA sequences along a genealogy under a reversible
 * substitution model (sequence_draws.cpp). Bases are numbered 0 .. 3 for
 * A, C, G, T throughout. */
#ifndef TINDREL_SEQUENCE_DRAWS_H
#define TINDREL_SEQUENCE_DRAWS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A reversible model of substitution: the base frequencies and the rate
 * matrix Q, Q[i][j] = exchangeability(i, j) x frequency[j] off the
 * diagonal, scaled so that the mean rate at equilibrium,
 * -sum_i frequency[i] Q[i][i], is one substitution per unit of distance.
 * P(d) = exp(Q d) = left diag(exp(eigenvalue d)) right, from the
 * eigen-decomposition of the symmetric D^1/2 Q D^-1/2 (D the diagonal of
 * the frequencies), made once per model. */
typedef struct SubstitutionModel {
    double frequencies[4];
    double eigenvalues[4];
    double left[16];  /* row-major: U[i][k] / sqrt(frequency[i]) */
    double right[16]; /* row-major: U[j][k] x sqrt(frequency[j]), at [k][j] */
} SubstitutionModel;

/* Builds *model from four base frequencies (positive, summing to one:
 * they are used divided by their sum) and six exchangeabilities in the
 * order AC, AG, AT, CG, CT, GT (at least 0, not all 0). Returns 0 for
 * anything else, or a decomposition that does not converge. */
int BuildSubstitutionModel(const double *frequencies, const double *exchangeabilities,
                           SubstitutionModel *model);

/* P(distance), row-major into p[16] (the identity, exactly, at 0): p[4 i + j] the probability that
 * base i is base j `distance` substitutions per site later (distance at least 0). Rounding may
 * leave an entry a few ulps below 0 or a row a few ulps off one: the draws clamp and renormalise.
 */
void TransitionMatrix(const SubstitutionModel *model, double distance, double *p);

/* A tree for the draws: nodes numbered from 1, tips 1 .. nbr_tips, edge e
 * from parents[e] to children[e] with length lengths[e] in generations. */
typedef struct SequenceTree {
    int nbr_tips;
    int nbr_nodes;
    int nbr_edges;
    const int *parents;
    const int *children;
    const double *lengths;
} SequenceTree;

/* How rates vary among sites: `nbr_categories` categories of equal share
 * of the variable sites, with relative rates category_rates[0 ..], and a
 * share `invariant` (from 0, below 1) of sites that never change. */
typedef struct SiteRates {
    int nbr_categories; /* 1 .. SEQUENCE_MOST_CATEGORIES */
    const double *category_rates;
    double invariant;
} SiteRates;

#define SEQUENCE_MOST_CATEGORIES 254

/* The edges in the order their children's sequences are drawn: depth
 * first from the root, each node's children in the order of their edges
 * in the edge matrix, so that for ape's cladewise order (parents before
 * children, as tindrel's trees list them) it is the edge matrix's own
 * order. `work` holds SequenceOrderInts(tree) ints. Returns the root (a
 * node number), or 0 when the edges are not a rooted tree of the nodes. */
size_t SequenceOrderInts(const SequenceTree *tree);
int SequenceEdgeOrder(const SequenceTree *tree, int *order, int *work);

/*
 * Draws the sequences of `nbr_sites` sites at every node of `tree` into
 * states (node v's bases at states + (v - 1) x nbr_sites), a branch of t
 * generations carrying rate x t x (its site's category rate) expected
 * substitutions. The draws, all unif_rand, in this order:
 * 1. for each site in turn: its category, one uniform u, where there are
 *    several categories or invariant sites (invariant when u < invariant,
 *    else category floor((u - invariant) / (1 - invariant) x K)), and then
 *    the root's base, one uniform against the cumulative frequencies;
 * 2. for each edge in `order`: where the largest chance that a site
 *    changes on the edge (over its parent's bases and the categories),
 *    q, is 0 (or the rate or the edge's length is 0), nothing; where q is
 *    above SEQUENCE_DENSE_CHANCE, one uniform per site in turn against
 *    the cumulative row of P for the parent's base; otherwise the sites
 *    where a change is possible, a Bernoulli(q) subset found by geometric
 *    gaps (one uniform per gap, floor(log u / log(1 - q)) sites skipped,
 *    the last gap the one that passes the end), each followed by one
 *    uniform that picks the child's base from P's row divided by q (the
 *    parent's base kept with what is left).
 * `categories` holds nbr_sites bytes (each site's category, the invariant
 * one numbered nbr_categories), `tables` SequenceTableBytes(rates) bytes.
 * An interrupt check counts each edge's sites; returns 0 when one finds an
 * interrupt (the draws made stay made), 1 otherwise.
 */
size_t SequenceTableBytes(const SiteRates *rates);
int DrawSequences(const SubstitutionModel *model, const SiteRates *rates, double rate,
                  const SequenceTree *tree, const int *order, int root, int nbr_sites,
                  unsigned char *states, unsigned char *categories, void *tables);

/* Above this chance of a change on an edge, every site draws. */
#define SEQUENCE_DENSE_CHANCE 0.25

#ifdef __cplusplus
}
#endif

#endif
