/* The draws of infinite-sites mutations (mutation_draws.cpp). */
#ifndef TINDREL_MUTATION_DRAWS_H
#define TINDREL_MUTATION_DRAWS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The draws of infinite-sites mutations on a tree whose branches have
 * `lengths`, in the order given (ape's edge order): the total length, as
 * summed in that order; the number of mutations, Poisson with mean rate x
 * total (R's rpois; no draw where the mean is 0); and each mutation's
 * branch (the first whose running total exceeds u x total) and position.
 * Every caller draws through these, so a sample's draws are the same
 * whether its genealogy came from R or straight from the store. */
double TotalBranchLength(const double *lengths, int nbr_edges);
/* DrawMutationCount returns -1, without drawing, for a mean above
 * MOST_MEAN_MUTATIONS or not a number (and for a draw beyond INT_MAX,
 * which such a mean makes as good as impossible): a count an int cannot
 * hold. */
int DrawMutationCount(double total, double rate);
void DrawMutationSite(const double *lengths, int nbr_edges, double total, int *branch,
                      double *position);
/* DrawMutationSite's draws and branch from the running totals of the
 * lengths (running[e] the sum of lengths 0 .. e in order, as summed there),
 * found by bisection when `increasing` (no length negative), so that a
 * sample's cost does not grow with branches x mutations. */
void DrawMutationSiteByTotals(const double *running, int nbr_edges, double total, int increasing,
                              int *branch, double *position);

/* The largest mean number of mutations on one genealogy: 2^31 - 1 less
 * 2^20, so that a Poisson draw around it (whose standard deviation is
 * below 2^16) stays within an int. */
#define MOST_MEAN_MUTATIONS 2146435071.0

#ifdef __cplusplus
}
#endif

#endif
