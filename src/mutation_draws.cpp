/*
 * Mutation draws: the draws of infinite-sites mutations on a genealogy,
 * the one place they are made, so that a sample's draws are the same
 * whether its genealogy came from R (r_mutations.cpp) or straight from the
 * store (r_batches.cpp). They are the draws that R makes by hand in the
 * tests (tests/testthat/test-mutations.R): M = rpois(1, rate x total),
 * then for each mutation its branch, the first in edge order whose running
 * total of lengths exceeds u x total, and a uniform position.
 */
#include <R_ext/Random.h>
#include <Rmath.h>

#include <climits>
#include <cstddef>

#include "mutation_draws.h"

double TotalBranchLength(const double *lengths, int nbr_edges) {
    double total = 0.0;
    for (int e = 0; e < nbr_edges; ++e) total += lengths[e];
    return total;
}

int DrawMutationCount(double total, double rate) {
    const double mean = rate * total;
    if (rate == 0.0 || mean <= 0.0) return 0;
    if (!(mean <= MOST_MEAN_MUTATIONS)) return -1;
    const double count = Rf_rpois(mean);
    return count <= INT_MAX ? static_cast<int>(count) : -1;
}

void DrawMutationSite(const double *lengths, int nbr_edges, double total, int *branch,
                      double *position) {
    const double target = unif_rand() * total;
    double running = 0.0;
    int e = 0;
    for (; e < nbr_edges - 1; ++e) {
        running += lengths[e];
        if (running > target) break;
    }
    *branch = e;
    *position = unif_rand();
}

void DrawMutationSiteByTotals(const double *running, int nbr_edges, double total, int increasing,
                              int *branch, double *position) {
    const double target = unif_rand() * total;
    /* The first of the edges but the last whose running total exceeds the
     * target, else the last: where DrawMutationSite's scan stops. */
    const double *e = running;
    size_t candidates = nbr_edges > 0 ? static_cast<size_t>(nbr_edges) : 1;
    if (increasing) {
        /* Bisection that keeps the last edge as the answer when no other
         * is; its halves are chosen by a conditional move rather than a
         * branch, which mispredicts half the time on random targets. */
        while (candidates > 1) {
            const size_t half = candidates / 2;
            e = e[half - 1] > target ? e : e + half;
            candidates -= half;
        }
    } else {
        while (candidates > 1 && !(*e > target)) {
            ++e;
            --candidates;
        }
    }
    *branch = static_cast<int>(e - running);
    *position = unif_rand();
}
