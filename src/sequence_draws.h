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

/* The tips' bases of `states` (as DrawSequences leaves them: node-major,
 * tips first) into `cells`, ape's column-major matrix of nbr_tips x
 * nbr_sites bytes in ape's codes of bases (A 0x88, C 0x28, G 0x48,
 * T 0x18). */
void WriteSequenceAlignment(const unsigned char *states, int nbr_tips, int nbr_sites,
                            unsigned char *cells);

/*
 * The alignment of the tips straight into `cells` (as WriteSequenceAlignment
 * writes it), with the draws of DrawSequences in their order, so the same
 * alignment for the same stream, without the nodes x sites bytes of
 * DrawSequences where the tree's sites change little: a first pass makes
 * every draw and keeps of each edge only the sites where a change is
 * possible, each with the base its draw gives for each base of the parent
 * (every site for an edge where every site draws); a second pass goes
 * through the sites in blocks, each site's column of tips from the root's
 * base and the changes at the site, ancestors' first.
 *
 * PlanAlignment chooses, from the tree, the model and the rates (never
 * from a draw), between that and DrawSequences followed by
 * WriteSequenceAlignment, the choice where the expected changes per site
 * are many (many edges where every site draws): by_sites is 1 for the
 * first. DrawAlignment needs plan->scratch_bytes of `scratch` (aligned
 * for a double), `categories` and `tables` as DrawSequences does, and
 * grows the storage of *store, which the caller starts as {0} and
 * releases with ReleaseAlignmentStore (it can serve tree after tree).
 * Returns 1 with the alignment written; 0 when an interrupt check found
 * an interrupt (the draws made stay made); -1 when storage could not be
 * acquired. Its interrupt checks count the draws as DrawSequences does,
 * and a sixteenth of each block's bases.
 */
typedef struct AlignmentPlan {
    int by_sites;
    double changes_per_site; /* expected, over the edges */
    size_t scratch_bytes;
} AlignmentPlan;

typedef struct AlignmentStore {
    unsigned int *sites; /* of the edges where a change is possible */
    size_t site_capacity;
    unsigned char *bases; /* per such site: the child's base for each parent's, 2 bits each */
    size_t base_capacity;
    unsigned int *changes; /* a block's changes, site by site */
    size_t change_capacity;
} AlignmentStore;

void PlanAlignment(const SubstitutionModel *model, const SiteRates *rates, double rate,
                   const SequenceTree *tree, int nbr_sites, AlignmentPlan *plan);
int DrawAlignment(const SubstitutionModel *model, const SiteRates *rates, double rate,
                  const SequenceTree *tree, const int *order, int root, int nbr_sites,
                  const AlignmentPlan *plan, void *scratch, unsigned char *categories, void *tables,
                  AlignmentStore *store, unsigned char *cells);
void ReleaseAlignmentStore(AlignmentStore *store);

/*
 * Sequences along a tree sequence (sites 0 .. L - 1, each along its local
 * tree) through the pieces of the draws above, in this order:
 * 1. DrawSequenceRoots: for each of the L sites in turn, its category and
 *    the root's base, as step 1 of DrawSequences draws them (the root
 *    being, for each site, the root of its local tree);
 * 2. for each local tree, left to right, DrawAlignmentSpan: its edges in
 *    SequenceEdgeOrder's order, each drawn for the sites of its interval
 *    alone (nbr_sites of them, their categories and root's bases at
 *    categories + first and root_bases + first) as step 2 of
 *    DrawSequences draws an edge for its sites, into the columns of those
 *    sites (cells + first x nbr_tips).
 * For a tree sequence of one tree that is DrawSequences's order for the
 * tree, so the same alignment for the same stream.
 *
 * An edge's matrices, rows and maps of bases are made once, by
 * PrepareSequenceEdge for its distance (rate x length), into
 * SequenceEdgeBytes(rates) bytes (aligned for a double) that serve every
 * local tree the edge is in; it returns the edge's largest chance of a
 * change (0 where nothing is drawn). DrawAlignmentSpan reads edge e's from
 * edges[e]. PlanAlignmentSpan chooses between the two ways of
 * DrawAlignment from the prepared edges, as PlanAlignment does from the
 * tree; DrawAlignmentSpan needs plan->scratch_bytes of `scratch` (aligned
 * for a double) and returns as DrawAlignment does, counting its interrupt
 * checks as it does (less step 1).
 */
size_t SequenceEdgeBytes(const SiteRates *rates);
double PrepareSequenceEdge(const SubstitutionModel *model, const SiteRates *rates, double distance,
                           void *edge);
void DrawSequenceRoots(const SubstitutionModel *model, const SiteRates *rates, int nbr_sites,
                       unsigned char *root_bases, unsigned char *categories);
void PlanAlignmentSpan(const SiteRates *rates, const SequenceTree *tree, const void *const *edges,
                       int nbr_sites, AlignmentPlan *plan);
int DrawAlignmentSpan(const SiteRates *rates, const SequenceTree *tree, const int *order, int root,
                      int nbr_sites, const unsigned char *root_bases,
                      const unsigned char *categories, const void *const *edges,
                      const AlignmentPlan *plan, void *scratch, AlignmentStore *store,
                      unsigned char *cells);

#ifdef __cplusplus
}
#endif

#endif
