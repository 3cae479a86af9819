/*
 * Tree statistics: the TMRCA, total branch length, internal nodes and
 * widest node of ape trees that R hands over (.Call), in one pass each,
 * for genealogy_stats() on tindrel's own genealogies, each read through
 * the one reader of trees (r_lists.h), which checks its whole structure
 * first (R checks any other tree's structure, and measures it itself).
 */
#include <climits>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_lists.h"

/*
 * `trees`: a list of ape trees with integer edge matrices, as tindrel
 * makes them in cladewise order. A tree that the reader of trees refuses
 * (its structure changed since it was made), or whose edges are not in
 * that order, every parent reached before its children, is reported with
 * -1 tips, for R to check and measure. Returns a numeric matrix of one
 * row per tree: TMRCA (the largest root-to-tip distance), total length,
 * internal nodes, widest node, tips.
 */
SEXP GenealogyStatistics(SEXP trees) {
    if (TYPEOF(trees) != VECSXP || XLENGTH(trees) > INT_MAX) {
        RefuseCall("the trees to measure must be a list of at most %d ape trees", INT_MAX);
    }
    const R_xlen_t count = XLENGTH(trees);
    SEXP table = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(count), 5));
    double *const cells = REAL(table);
    Scratch check_scratch = {nullptr, 0};
    int capacity = 0;
    double *depth = nullptr;
    int *children = nullptr;
    char *reached = nullptr;
    for (R_xlen_t t = 0; t < count; ++t) {
        TreeArrays arrays;
        if (!ReadTree(VECTOR_ELT(trees, t), &arrays, &check_scratch)) {
            /* a tree changed since it was made: R checks and measures it */
            for (int column = 0; column < 4; ++column) cells[t + column * count] = 0.0;
            cells[t + 4 * count] = -1;
            continue;
        }
        const double *lengths = arrays.lengths;
        const int nbr_edges = arrays.nbr_edges;
        const int nbr_tips = arrays.nbr_tips;
        const int nbr_internal = arrays.nbr_internal;
        const int nbr_all_nodes = nbr_tips + nbr_internal;
        if (nbr_all_nodes + 1 > capacity) {
            capacity = nbr_all_nodes < INT_MAX / 2 ? 2 * (nbr_all_nodes + 1) : nbr_all_nodes + 1;
            depth =
                reinterpret_cast<double *>(R_alloc(static_cast<size_t>(capacity), sizeof(double)));
            children = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(capacity), sizeof(int)));
            reached = R_alloc(static_cast<size_t>(capacity), 1);
        }
        std::memset(depth, 0, sizeof(double) * static_cast<size_t>(nbr_all_nodes + 1));
        std::memset(children, 0, sizeof(int) * static_cast<size_t>(nbr_all_nodes + 1));
        const int *parents = arrays.parents, *kids = arrays.children;
        double total = 0.0, tmrca = 0.0;
        int widest = 0;
        bool ordered = true;
        /* children[] counts, and marks reached nodes: the root is the first
         * edge's parent, and every later parent must have been reached.
         * (ReadTree has checked every node number's range.) */
        std::memset(reached, 0, static_cast<size_t>(nbr_all_nodes + 1));
        reached[parents[0]] = 1;
        for (int e = 0; e < nbr_edges; ++e) {
            const int p = parents[e], c = kids[e];
            if (!reached[p] || reached[c]) {
                ordered = false;
                break;
            }
            reached[c] = 1;
            const double depth_of_child = depth[p] + lengths[e];
            depth[c] = depth_of_child;
            total += lengths[e];
            /* The maxima without a branch (whether a child is a tip is as
             * good as random); depths are at least 0, as lengths are. */
            const int nbr_children = ++children[p];
            widest = nbr_children > widest ? nbr_children : widest;
            const double tip_depth = c <= nbr_tips ? depth_of_child : 0.0;
            tmrca = tip_depth > tmrca ? tip_depth : tmrca;
        }
        cells[t] = tmrca;
        cells[t + count] = total;
        cells[t + 2 * count] = nbr_internal;
        cells[t + 3 * count] = widest;
        cells[t + 4 * count] = ordered ? nbr_tips : -1; /* -1: R measures it itself */
    }
    UNPROTECT(1);
    return table;
}
