/*
 * Mutations: neutral mutations under the infinite-sites model, dropped on
 * genealogies that R hands over as ape's edge matrices, through .Call.
 *
 * For each tree in turn, every draw from R's generator: the number of
 * mutations M, Poisson with mean rate x the total branch length (R's own
 * rpois); then for each mutation in turn a uniform u that picks the branch
 * (the first, in edge order, whose running total of lengths exceeds
 * u x the total, so that a branch is picked in proportion to its length
 * and one of length 0 never), and a uniform for its position on the
 * locus. The sites are then sorted by position. So set.seed() reproduces a
 * sample, tree by tree.
 *
 * A tip carries the derived state at a site when the site's branch lies
 * above it: with the tips in depth-first order, the tips below a node are
 * one run of that order, found once per tree.
 *
 * Scratch comes from R_alloc, which R releases however the call ends.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "r_lists.h"

double TotalBranchLength(const double *lengths, int nbr_edges) {
    double total = 0.0;
    for (int e = 0; e < nbr_edges; ++e) total += lengths[e];
    return total;
}

int DrawMutationCount(double total, double rate) {
    const double mean = rate * total;
    return mean > 0.0 ? static_cast<int>(Rf_rpois(mean)) : 0;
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

namespace {

/* One tree as R gives it: edges (parent, child) of nodes numbered from 1,
 * tips first; the root is the one parent that is nobody's child. */
struct EdgeTree {
    int nbr_tips;
    int nbr_nodes;
    int nbr_edges;
    const int *parents;  /* edge matrix, first column */
    const int *children; /* second column */
    const double *lengths;
};

/* The run of depth-first tip order below each node: first[v] .. first[v]
 * + count[v] - 1, and order[] the tips (0-based rows) in that order.
 * Returns 0 when the edges are not a rooted tree of these nodes. */
int TipRuns(const EdgeTree &t, int *first, int *count, int *order) {
    const int nodes = t.nbr_nodes;
    int *const nbr_children = reinterpret_cast<int *>(R_alloc(nodes + 1, sizeof(int)));
    int *const start = reinterpret_cast<int *>(R_alloc(nodes + 2, sizeof(int)));
    int *const child_list = reinterpret_cast<int *>(R_alloc(t.nbr_edges + 1, sizeof(int)));
    int *const has_parent = reinterpret_cast<int *>(R_alloc(nodes + 1, sizeof(int)));
    std::memset(nbr_children, 0, (nodes + 1) * sizeof(int));
    std::memset(has_parent, 0, (nodes + 1) * sizeof(int));
    for (int e = 0; e < t.nbr_edges; ++e) {
        const int p = t.parents[e], c = t.children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes || has_parent[c]) return 0;
        has_parent[c] = 1;
        ++nbr_children[p];
    }
    int root = 0;
    for (int v = 1; v <= nodes; ++v) {
        if (!has_parent[v]) {
            if (root != 0) return 0;
            root = v;
        }
    }
    if (root == 0) return 0;
    start[1] = 0;
    for (int v = 1; v <= nodes; ++v) start[v + 1] = start[v] + nbr_children[v];
    int *const filled = reinterpret_cast<int *>(R_alloc(nodes + 1, sizeof(int)));
    std::memset(filled, 0, (nodes + 1) * sizeof(int));
    for (int e = 0; e < t.nbr_edges; ++e) {
        const int p = t.parents[e];
        child_list[start[p] + filled[p]++] = t.children[e];
    }
    /* Depth first without recursion: a node's run begins when it is
     * entered and is counted when it is left. */
    int *const stack = reinterpret_cast<int *>(R_alloc(nodes + 1, sizeof(int)));
    int *const next_child = reinterpret_cast<int *>(R_alloc(nodes + 1, sizeof(int)));
    std::memset(next_child, 0, (nodes + 1) * sizeof(int));
    int depth = 0, placed = 0, visited = 0;
    stack[depth++] = root;
    first[root] = 0;
    while (depth > 0) {
        const int v = stack[depth - 1];
        if (next_child[v] == 0) {
            ++visited;
            first[v] = placed;
            if (v <= t.nbr_tips) order[placed++] = v - 1;
        }
        if (next_child[v] < nbr_children[v]) {
            stack[depth++] = child_list[start[v] + next_child[v]++];
        } else {
            count[v] = placed - first[v];
            --depth;
        }
    }
    return visited == nodes && placed == t.nbr_tips;
}

/* Sorts `sites` (indices into positions) by position, ties by index. */
void SortSites(int *sites, int nbr_sites, const double *positions) {
    std::sort(sites, sites + nbr_sites, [positions](int a, int b) {
        return positions[a] < positions[b] || (positions[a] == positions[b] && a < b);
    });
}

/* The sample of one tree: list(haplotypes, positions, branches, derived
 * counts); null,
 * before any draw, when the edges are not a rooted tree. */
SEXP MutateTree(const EdgeTree &t, double rate) {
    int *const first = reinterpret_cast<int *>(R_alloc(t.nbr_nodes + 1, sizeof(int)));
    int *const count = reinterpret_cast<int *>(R_alloc(t.nbr_nodes + 1, sizeof(int)));
    int *const order = reinterpret_cast<int *>(R_alloc(t.nbr_tips + 1, sizeof(int)));
    if (!TipRuns(t, first, count, order)) return nullptr;
    const double total = TotalBranchLength(t.lengths, t.nbr_edges);
    const int nbr_sites = DrawMutationCount(total, rate);
    int *const branch = reinterpret_cast<int *>(R_alloc(nbr_sites + 1, sizeof(int)));
    double *const position = reinterpret_cast<double *>(R_alloc(nbr_sites + 1, sizeof(double)));
    for (int s = 0; s < nbr_sites; ++s) {
        DrawMutationSite(t.lengths, t.nbr_edges, total, &branch[s], &position[s]);
    }
    int *const sites = reinterpret_cast<int *>(R_alloc(nbr_sites + 1, sizeof(int)));
    for (int s = 0; s < nbr_sites; ++s) sites[s] = s;
    SortSites(sites, nbr_sites, position);

    SEXP haplotypes = PROTECT(Rf_allocMatrix(INTSXP, t.nbr_tips, nbr_sites));
    int *const cells = INTEGER(haplotypes);
    std::memset(cells, 0, sizeof(int) * static_cast<size_t>(t.nbr_tips) * nbr_sites);
    SEXP positions = PROTECT(Rf_allocVector(REALSXP, nbr_sites));
    SEXP branches = PROTECT(Rf_allocVector(INTSXP, nbr_sites));
    SEXP derived = PROTECT(Rf_allocVector(INTSXP, nbr_sites));
    for (int s = 0; s < nbr_sites; ++s) {
        const int site = sites[s];
        const int below = t.children[branch[site]];
        int *const column = cells + static_cast<size_t>(s) * t.nbr_tips;
        for (int i = first[below]; i < first[below] + count[below]; ++i) column[order[i]] = 1;
        REAL(positions)[s] = position[site];
        INTEGER(branches)[s] = branch[site] + 1;
        INTEGER(derived)[s] = count[below];
    }
    SEXP sample = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(sample, 0, haplotypes);
    SET_VECTOR_ELT(sample, 1, positions);
    SET_VECTOR_ELT(sample, 2, branches);
    SET_VECTOR_ELT(sample, 3, derived);
    UNPROTECT(5);
    return sample;
}

/* A tindrel_sample: the drawn sample, its rows named by the tips' labels,
 * and its genealogy. */
SEXP MakeSample(SEXP drawn, SEXP genealogy) {
    SEXP haplotypes = VECTOR_ELT(drawn, 0);
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 0, ListElement(genealogy, "tip.label"));
    Rf_setAttrib(haplotypes, R_DimNamesSymbol, dimnames);
    SEXP sample = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(sample, 0, haplotypes);
    SET_VECTOR_ELT(sample, 1, VECTOR_ELT(drawn, 1));
    SET_VECTOR_ELT(sample, 2, genealogy);
    SET_VECTOR_ELT(sample, 3, VECTOR_ELT(drawn, 2));
    SET_VECTOR_ELT(sample, 4, VECTOR_ELT(drawn, 3));
    static const char *const kNames[] = {"haplotypes", "positions", "genealogy", "branches",
                                         "derived_counts"};
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kNames[k]));
    Rf_setAttrib(sample, R_NamesSymbol, names);
    Rf_setAttrib(sample, R_ClassSymbol, Rf_mkString("tindrel_sample"));
    UNPROTECT(3);
    return sample;
}

}  // namespace

/*
 * R's entry, through .Call: `trees` a list of ape trees (each with an
 * integer edge matrix, edge.length, Nnode and tip.label, as R has
 * checked), `rate` the mutation rate per generation for the whole locus.
 * Returns a list of tindrel_sample records (see R/samples.R). R's random
 * state is loaded at the start and stored back at the end, also when an
 * interrupt stops the batch between trees (the interrupt then reaches R as
 * R's own).
 */
extern "C" TINDREL_EXPORT SEXP SimulateMutations(SEXP trees, SEXP rate) {
    const R_xlen_t nbr_trees = XLENGTH(trees);
    const double mutation_rate = REAL(rate)[0];
    if (HostCallInProgress()) Rf_error("another simulation of tindrel is in progress in this session");
    SEXP samples = PROTECT(Rf_allocVector(VECSXP, nbr_trees));
    GetRNGstate();
    BeginHostCall();
    long draws_since_check = 0;
    R_xlen_t malformed = 0;
    for (R_xlen_t i = 0; i < nbr_trees; ++i) {
        SEXP genealogy = VECTOR_ELT(trees, i);
        if (!ReadableTree(genealogy)) {
            malformed = i + 1;
            break;
        }
        SEXP edge = ListElement(genealogy, "edge");
        EdgeTree t;
        t.nbr_edges = Rf_nrows(edge);
        t.parents = INTEGER(edge);
        t.children = INTEGER(edge) + t.nbr_edges;
        t.lengths = REAL(ListElement(genealogy, "edge.length"));
        t.nbr_tips = static_cast<int>(XLENGTH(ListElement(genealogy, "tip.label")));
        t.nbr_nodes = t.nbr_tips + Rf_asInteger(ListElement(genealogy, "Nnode"));
        /* Each tree's scratch is released as soon as its sample is made. */
        const void *const scratch = vmaxget();
        SEXP drawn = MutateTree(t, mutation_rate);
        if (drawn == nullptr) {
            vmaxset(scratch);
            malformed = i + 1;
            break;
        }
        PROTECT(drawn);
        SET_VECTOR_ELT(samples, i, MakeSample(drawn, genealogy));
        UNPROTECT(1);
        vmaxset(scratch);
        draws_since_check += t.nbr_edges + 1;
        if (draws_since_check >= kDrawsBetweenInterruptChecks) {
            draws_since_check = 0;
            if (HostInterruptPending()) break;
        }
    }
    EndHostCall();
    PutRNGstate();
    RaiseHostEvent();
    UNPROTECT(1);
    if (malformed != 0) Rf_error("genealogy %ld is not a rooted tree with an integer edge matrix and lengths",
                 static_cast<long>(malformed));
    return samples;
}
