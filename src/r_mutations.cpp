/*
 * Mutations, the R layer's bridge: neutral mutations under the
 * infinite-sites model, dropped on genealogies that R hands over as ape's
 * edge matrices, through .Call, with the draws of mutation_draws.cpp.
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
 * Every tree is read through the one reader of trees (r_lists.h), which
 * checks its whole structure, and its expected number of mutations is
 * checked against what a count holds, before the batch's first draw.
 * Interrupt checks are counted per block of sites, while they are drawn,
 * sorted and written out, as well as per tree.
 *
 * Scratch comes from R_alloc, which R releases however the call ends.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"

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
 * `work` holds 4 * (nodes + 2) + edges ints. Returns 0 when the edges are
 * not a rooted tree of these nodes. */
int TipRuns(const EdgeTree &t, int *first, int *count, int *order, int *work) {
    const int nodes = t.nbr_nodes;
    int *const nbr_children = work;
    int *const start = nbr_children + (nodes + 2);
    int *const marks = start + (nodes + 2); /* has a parent; then filled; then next child */
    int *const stack = marks + (nodes + 2);
    int *const child_list = stack + (nodes + 2);
    std::memset(nbr_children, 0, (nodes + 1) * sizeof(int));
    std::memset(marks, 0, (nodes + 1) * sizeof(int));
    for (int e = 0; e < t.nbr_edges; ++e) {
        const int p = t.parents[e], c = t.children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes || marks[c]) return 0;
        marks[c] = 1;
        ++nbr_children[p];
    }
    int root = 0;
    for (int v = 1; v <= nodes; ++v) {
        if (!marks[v]) {
            if (root != 0) return 0;
            root = v;
        }
    }
    if (root == 0) return 0;
    start[1] = 0;
    for (int v = 1; v <= nodes; ++v) start[v + 1] = start[v] + nbr_children[v];
    std::memset(marks, 0, (nodes + 1) * sizeof(int));
    for (int e = 0; e < t.nbr_edges; ++e) {
        const int p = t.parents[e];
        child_list[start[p] + marks[p]++] = t.children[e];
    }
    /* Depth first without recursion: a node's run begins when it is
     * entered and is counted when it is left. */
    int *const next_child = marks;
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

/* TipRuns in one pass, for edges that list a depth-first walk from the
 * root (ape's cladewise order, which tindrel's trees have): each edge's
 * parent is then the root or a node still open on the path walked, and
 * the walk is the one TipRuns makes. Returns 0, leaving the work to
 * TipRuns, for edges in any other order or not a rooted tree of these
 * nodes. `work` as for TipRuns. */
int TipRunsInEdgeOrder(const EdgeTree &t, int *first, int *count, int *order, int *work) {
    const int nodes = t.nbr_nodes;
    if (t.nbr_edges == 0 || t.nbr_edges != nodes - 1) return 0;
    int *const entered = work;
    int *const path = entered + (nodes + 2);
    std::memset(entered, 0, (nodes + 1) * sizeof(int));
    const int root = t.parents[0];
    if (root < 1 || root > nodes) return 0;
    entered[root] = 1;
    first[root] = 0;
    int depth = 0, placed = 0;
    path[depth++] = root;
    for (int e = 0; e < t.nbr_edges; ++e) {
        const int p = t.parents[e], c = t.children[e];
        if (c < 1 || c > nodes || entered[c]) return 0;
        while (path[depth - 1] != p) {
            const int v = path[--depth];
            count[v] = placed - first[v];
            if (depth == 0) return 0;
        }
        entered[c] = 1;
        first[c] = placed;
        if (c <= t.nbr_tips) order[placed++] = c - 1;
        path[depth++] = c;
    }
    while (depth > 0) {
        const int v = path[--depth];
        count[v] = placed - first[v];
    }
    return placed == t.nbr_tips;
}

/* The slot of a position in (0, 1) among `nbr_slots` equal ones; never
 * smaller for a larger position. */
int PositionSlot(double position, int nbr_slots) {
    const double x = position * nbr_slots;
    return x > 0.0 ? (x < nbr_slots - 1 ? static_cast<int>(x) : nbr_slots - 1) : 0;
}

/* Sorts `sites` (indices into positions) by position, ties by index.
 * Positions are uniform on (0, 1): dealt by slot (a slot per site, in
 * index order) they are nearly sorted, and the insertion sort, exact
 * whatever its input, then has few moves left. `slots` holds nbr_sites +
 * 1 ints. Each pass over the sites counts towards an interrupt check;
 * returns false, unsorted, when one finds an interrupt. */
bool SortSites(int *sites, int nbr_sites, const double *positions, int *slots) {
    std::memset(slots, 0, (static_cast<size_t>(nbr_sites) + 1) * sizeof(int));
    for (int s = 0; s < nbr_sites; ++s) ++slots[PositionSlot(positions[s], nbr_sites) + 1];
    if (InterruptDue(nbr_sites)) return false;
    for (int k = 1; k < nbr_sites; ++k) slots[k] += slots[k - 1];
    for (int s = 0; s < nbr_sites; ++s) sites[slots[PositionSlot(positions[s], nbr_sites)]++] = s;
    if (InterruptDue(nbr_sites)) return false;
    for (int i = 1; i < nbr_sites; ++i) {
        const int site = sites[i];
        const double p = positions[site];
        int j = i;
        for (; j > 0; --j) {
            const int before = sites[j - 1];
            if (positions[before] < p || (positions[before] == p && before < site)) break;
            sites[j] = before;
        }
        sites[j] = site;
    }
    return !InterruptDue(nbr_sites);
}

/* The names and class of every sample, made once per batch: they never
 * change, and a pair of vectors less per sample is less for R's collector. */
struct SampleAttributes {
    SEXP names;
    SEXP class_name;
};

/* Sites are drawn, and written out, in blocks of this many between two
 * counts towards an interrupt check. */
constexpr int kSitesPerCount = 1 << 12;
constexpr size_t kCellsAtOnce = size_t{1} << 20;

/* How MutateTree ended. */
enum TreeOutcome { kTreeMutated, kTreeNotRooted, kTreeInterrupted, kTreeTooManySites };

/* The tips below each node of a tree, as TipRuns finds them. */
struct TipLayout {
    const int *first;
    const int *count;
    const int *order;
};

/* A tree's sites as drawn: site s on branch[s] (0-based) at position[s];
 * sites[] the sites in order of position. */
struct DrawnSites {
    int nbr_sites;
    const double *position;
    const int *branch;
    const int *sites;
};

/* The tindrel_sample of a tree's drawn sites, into *sample (see
 * MutateTree); kTreeInterrupted where an interrupt check, made as the
 * haplotypes are written, finds one. */
TreeOutcome WriteSample(const EdgeTree &t, SEXP genealogy, const SampleAttributes &a,
                        const TipLayout &tips, const DrawnSites &d, SEXP *sample) {
    SEXP haplotypes = PROTECT(Rf_allocMatrix(INTSXP, t.nbr_tips, d.nbr_sites));
    int *const cells = INTEGER(haplotypes);
    SEXP positions = PROTECT(Rf_allocVector(REALSXP, d.nbr_sites));
    SEXP branches = PROTECT(Rf_allocVector(INTSXP, d.nbr_sites));
    SEXP derived = PROTECT(Rf_allocVector(INTSXP, d.nbr_sites));
    double *const out_positions = REAL(positions);
    int *const out_branches = INTEGER(branches);
    int *const out_derived = INTEGER(derived);
    /* A column's cells cost about a sixteenth of a draw each. A matrix of
     * up to kCellsAtOnce cells is cleared at once, a larger one column by
     * column, between interrupt checks. */
    const double count_per_block = kSitesPerCount * (1.0 + t.nbr_tips / 16);
    const size_t nbr_cells = static_cast<size_t>(t.nbr_tips) * static_cast<size_t>(d.nbr_sites);
    const bool cleared = nbr_cells <= kCellsAtOnce;
    if (cleared) std::memset(cells, 0, sizeof(int) * nbr_cells);
    for (int s = 0; s < d.nbr_sites; ++s) {
        if (s % kSitesPerCount == 0 && InterruptDue(count_per_block)) {
            UNPROTECT(4);
            return kTreeInterrupted;
        }
        const int site = d.sites[s];
        const int below = t.children[d.branch[site]];
        int *const column = cells + static_cast<size_t>(s) * t.nbr_tips;
        if (!cleared) std::memset(column, 0, sizeof(int) * static_cast<size_t>(t.nbr_tips));
        for (int i = tips.first[below]; i < tips.first[below] + tips.count[below]; ++i)
            column[tips.order[i]] = 1;
        out_positions[s] = d.position[site];
        out_branches[s] = d.branch[site] + 1;
        out_derived[s] = tips.count[below];
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 0, ListElement(genealogy, "tip.label"));
    Rf_setAttrib(haplotypes, R_DimNamesSymbol, dimnames);
    *sample = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(*sample, 0, haplotypes);
    SET_VECTOR_ELT(*sample, 1, positions);
    SET_VECTOR_ELT(*sample, 2, genealogy);
    SET_VECTOR_ELT(*sample, 3, branches);
    SET_VECTOR_ELT(*sample, 4, derived);
    Rf_setAttrib(*sample, R_NamesSymbol, a.names);
    Rf_setAttrib(*sample, R_ClassSymbol, a.class_name);
    UNPROTECT(6);
    return kTreeMutated;
}

/* The tindrel_sample of one tree, its rows named by the tips' labels,
 * into *sample: list(haplotypes, positions, genealogy, branches, derived
 * counts). Before any draw it finds the tips below each node (which fails,
 * kTreeNotRooted, for edges that are not a rooted tree), and it stops
 * where an interrupt check finds one (the draws made stay consumed). */
TreeOutcome MutateTree(const EdgeTree &t, SEXP genealogy, double rate, const SampleAttributes &a,
                       Scratch *tree_scratch, Scratch *site_scratch, SEXP *sample) {
    const size_t nodes = static_cast<size_t>(t.nbr_nodes) + 2;
    double *const running = reinterpret_cast<double *>(
        Reserve(tree_scratch, sizeof(double) * (static_cast<size_t>(t.nbr_edges) + 1) +
                                  sizeof(int) * (6 * nodes + static_cast<size_t>(t.nbr_edges) +
                                                 static_cast<size_t>(t.nbr_tips))));
    int *const first = reinterpret_cast<int *>(running + t.nbr_edges + 1);
    int *const count = first + nodes;
    int *const order = count + nodes;
    int *const work = order + t.nbr_tips;
    if (!TipRunsInEdgeOrder(t, first, count, order, work) &&
        !TipRuns(t, first, count, order, work)) {
        return kTreeNotRooted;
    }
    /* DrawMutationSite's running totals (their last the total, as
     * TotalBranchLength sums it), summed once per tree rather than once per
     * mutation. */
    int increasing = 1;
    double total = 0.0;
    for (int e = 0; e < t.nbr_edges; ++e) {
        total += t.lengths[e];
        running[e] = total;
        increasing = increasing && t.lengths[e] >= 0.0;
    }
    const int nbr_sites = DrawMutationCount(total, rate);
    if (nbr_sites < 0) return kTreeTooManySites;
    const size_t site_slots = static_cast<size_t>(nbr_sites) + 1;
    double *const position = reinterpret_cast<double *>(
        Reserve(site_scratch, (sizeof(double) + 3 * sizeof(int)) * site_slots));
    int *const branch = reinterpret_cast<int *>(position + site_slots);
    int *const sites = branch + site_slots;
    int *const slots = sites + site_slots;
    for (int from = 0; from < nbr_sites; from += kSitesPerCount) {
        const int to = nbr_sites - from > kSitesPerCount ? from + kSitesPerCount : nbr_sites;
        if (InterruptDue(2.0 * (to - from))) return kTreeInterrupted;
        for (int s = from; s < to; ++s) {
            DrawMutationSiteByTotals(running, t.nbr_edges, total, increasing, &branch[s],
                                     &position[s]);
        }
    }
    if (!SortSites(sites, nbr_sites, position, slots)) return kTreeInterrupted;

    const TipLayout tips = {first, count, order};
    const DrawnSites drawn = {nbr_sites, position, branch, sites};
    return WriteSample(t, genealogy, a, tips, drawn, sample);
}

}  // namespace

namespace {

/* A batch of trees to mutate, and where it stands. */
struct MutationBatch {
    SEXP trees;
    SEXP samples;
    double rate;
    const SampleAttributes *attributes;
    Scratch tree_scratch;
    Scratch site_scratch;
    int outcome;       /* TINDREL_TREE_WRITTEN when every tree has its sample */
    R_xlen_t item;     /* the tree the outcome concerns, from 1; or 0 */
    double mean_sites; /* its expected mutations, for TINDREL_TOO_MANY_SITES */
};

/* The total of `lengths` (at least 0 each), in four running sums rather
 * than one: not TotalBranchLength's total to the last bit, but as good a
 * measure of a tree's expected mutations, in a quarter of its time. (A
 * tree whose total in edge order falls the other side of the limit is
 * refused when its count is drawn.) */
double QuickTotal(const double *lengths, int nbr_edges) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int e = 0;
    for (; e + 4 <= nbr_edges; e += 4) {
        for (int k = 0; k < 4; ++k) sums[k] += lengths[e + k];
    }
    for (; e < nbr_edges; ++e) sums[0] += lengths[e];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

/* Every tree read and checked, and its expected number of mutations found
 * holdable, before the first draw; then each tree in turn, until an
 * interrupt is pending. */
void MutateTrees(void *data) {
    MutationBatch *batch = static_cast<MutationBatch *>(data);
    const R_xlen_t nbr_trees = XLENGTH(batch->trees);
    const TreeArrays *const arrays = ReadTrees(batch->trees, &batch->item);
    if (arrays == nullptr) {
        batch->outcome = TINDREL_MALFORMED_TREE;
        return;
    }
    for (R_xlen_t i = 0; i < nbr_trees; ++i) {
        const double mean = batch->rate * QuickTotal(arrays[i].lengths, arrays[i].nbr_edges);
        if (batch->rate != 0.0 && !(mean <= MOST_MEAN_MUTATIONS)) {
            batch->outcome = TINDREL_TOO_MANY_SITES;
            batch->item = i + 1;
            batch->mean_sites = mean;
            return;
        }
    }
    for (R_xlen_t i = 0; i < nbr_trees; ++i) {
        SEXP genealogy = VECTOR_ELT(batch->trees, i);
        EdgeTree t;
        t.nbr_edges = arrays[i].nbr_edges;
        t.parents = arrays[i].parents;
        t.children = arrays[i].children;
        t.lengths = arrays[i].lengths;
        t.nbr_tips = arrays[i].nbr_tips;
        t.nbr_nodes = arrays[i].nbr_tips + arrays[i].nbr_internal;
        SEXP sample = R_NilValue;
        const TreeOutcome outcome = MutateTree(t, genealogy, batch->rate, *batch->attributes,
                                               &batch->tree_scratch, &batch->site_scratch, &sample);
        if (outcome != kTreeMutated) {
            batch->item = i + 1;
            batch->outcome = outcome == kTreeInterrupted ? TINDREL_INTERRUPTED
                             : outcome == kTreeNotRooted ? TINDREL_MALFORMED_TREE
                                                         : TINDREL_TOO_MANY_SITES;
            batch->mean_sites = NA_REAL;
            return;
        }
        SET_VECTOR_ELT(batch->samples, i, sample);
        if (InterruptDue(t.nbr_edges + 1)) {
            batch->outcome = TINDREL_INTERRUPTED;
            return;
        }
    }
}

/* The library let go and R's random state stored back. */
void EndMutationBatch(void *data) {
    (void)data;
    EndHostCall();
    PutRNGstate();
}

/* A batch's result: list(samples, outcome, tree, mean). */
SEXP MutationResult(SEXP samples, int outcome, R_xlen_t item, double mean_sites) {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, samples);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(item)));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(mean_sites));
    UNPROTECT(1);
    return result;
}

}  // namespace

/*
 * R's entry, through .Call: `trees` a list of ape trees, `rate` the
 * mutation rate per generation for the whole locus (one double, finite and
 * at least 0). Returns list(samples, outcome, tree, mean): the list of
 * tindrel_sample records (see R/samples.R) when outcome is
 * TINDREL_TREE_WRITTEN; otherwise the outcome and the tree (from 1) it
 * concerns. Before any draw, every tree goes through the reader of trees
 * (TINDREL_MALFORMED_TREE for one it refuses, for R to check) and has its
 * expected number of mutations compared with MOST_MEAN_MUTATIONS
 * (TINDREL_TOO_MANY_SITES, with that number as `mean`); then the trees
 * are mutated in turn. TINDREL_BUSY: another call is in progress, and
 * nothing was done. R's random state is loaded at the start and stored
 * back at the end, also when an interrupt stops the batch (it then
 * reaches R as R's own, once everything is released).
 */
SEXP SimulateMutations(SEXP trees, SEXP rate) {
    if (TYPEOF(trees) != VECSXP) RefuseCall("the trees to mutate must be a list of ape trees");
    if (TYPEOF(rate) != REALSXP || XLENGTH(rate) != 1 ||
        !(REAL(rate)[0] >= 0.0 && REAL(rate)[0] <= DBL_MAX)) {
        RefuseCall("the mutation rate must be one finite double of at least 0");
    }
    const R_xlen_t nbr_trees = XLENGTH(trees);
    const double mutation_rate = REAL(rate)[0];
    if (HostCallInProgress()) return MutationResult(R_NilValue, TINDREL_BUSY, 0, NA_REAL);
    SEXP samples = PROTECT(Rf_allocVector(VECSXP, nbr_trees));
    static const char *const kNames[] = {"haplotypes", "positions", "genealogy", "branches",
                                         "derived_counts"};
    SampleAttributes attributes;
    attributes.names = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(attributes.names, k, Rf_mkChar(kNames[k]));
    attributes.class_name = PROTECT(Rf_mkString("tindrel_sample"));
    /* Shared by every sample: R copies them before any change. */
    MARK_NOT_MUTABLE(attributes.names);
    MARK_NOT_MUTABLE(attributes.class_name);
    MutationBatch batch = {trees,        samples,      mutation_rate,        &attributes,
                           {nullptr, 0}, {nullptr, 0}, TINDREL_TREE_WRITTEN, 0,
                           NA_REAL};
    GetRNGstate();
    BeginHostCall();
    RunReleasingOnJump(MutateTrees, EndMutationBatch, &batch);
    EndMutationBatch(&batch);
    SEXP result = PROTECT(MutationResult(samples, batch.outcome, batch.item, batch.mean_sites));
    RaiseHostEvent();
    UNPROTECT(4);
    return result;
}
