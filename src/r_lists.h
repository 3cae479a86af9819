/* Reading R objects, for the modules that take them (.Call): lists by
 * name, scalars, and ape trees through the one reader that checks them. */
#ifndef TINDREL_R_LISTS_H
#define TINDREL_R_LISTS_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal.h"

/* The element `name` of an R list, or R_NilValue. */
inline SEXP ListElement(SEXP object, const char *name) {
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    if (TYPEOF(object) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
    const R_xlen_t count = std::min(XLENGTH(object), XLENGTH(names));
    for (R_xlen_t i = 0; i < count; ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(object, i);
    }
    return R_NilValue;
}

/* Whether `x` is one whole number from `low` to `high` (an integer that is
 * not NA, or a double), and if so the number in *value. */
inline bool ReadWholeNumber(SEXP x, double low, double high, double *value) {
    if (Rf_xlength(x) != 1) return false;
    double number;
    if (TYPEOF(x) == INTSXP) {
        if (INTEGER(x)[0] == NA_INTEGER) return false;
        number = INTEGER(x)[0];
    } else if (TYPEOF(x) == REALSXP) {
        number = REAL(x)[0];
    } else {
        return false;
    }
    if (!(number >= low && number <= high) || number != std::floor(number)) return false;
    *value = number;
    return true;
}

/* Scratch of R_alloc that the items of a call share, grown (never shrunk)
 * to the largest need: blocks of their own for each item would fill R's
 * heap and so bring on more of its collections. R releases it however the
 * call ends. */
struct Scratch {
    void *data;
    size_t capacity; /* bytes */
};

inline void *Reserve(Scratch *s, size_t bytes) {
    if (bytes > s->capacity) {
        const size_t capacity = std::max(bytes, 2 * s->capacity);
        s->data = R_alloc(capacity, 1);
        s->capacity = capacity;
    }
    return s->data;
}

/*
 * The one reader of ape trees: reads `genealogy` into *t, its arrays R's
 * own, when it is a list holding an integer edge matrix of two columns,
 * as many double lengths as edges, tip labels (a character vector) and a
 * node count (one whole number), whose whole structure CheckTreeArrays
 * accepts (with scratch from `scratch`). Returns false, having read
 * nothing beyond what it checked, for anything else: the caller leaves
 * such a tree to R's checks, never to memory.
 */
inline bool ReadTree(SEXP genealogy, TreeArrays *t, Scratch *scratch) {
    SEXP edge = ListElement(genealogy, "edge");
    SEXP lengths = ListElement(genealogy, "edge.length");
    SEXP labels = ListElement(genealogy, "tip.label");
    double nbr_internal;
    if (TYPEOF(edge) != INTSXP || TYPEOF(lengths) != REALSXP || TYPEOF(labels) != STRSXP ||
        !ReadWholeNumber(ListElement(genealogy, "Nnode"), 0.0, INT_MAX, &nbr_internal)) {
        return false;
    }
    SEXP dim = Rf_getAttrib(edge, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != 2) return false;
    const int nbr_edges = INTEGER(dim)[0];
    if (nbr_edges < 0 || XLENGTH(edge) != 2 * static_cast<R_xlen_t>(nbr_edges) ||
        XLENGTH(lengths) != nbr_edges || XLENGTH(labels) > INT_MAX) {
        return false;
    }
    t->nbr_tips = static_cast<int>(XLENGTH(labels));
    t->nbr_internal = static_cast<int>(nbr_internal);
    t->nbr_edges = nbr_edges;
    if (CheckTreeCounts(t) != TREE_READABLE) return false;
    t->parents = INTEGER(edge);
    t->children = t->parents + nbr_edges;
    t->lengths = REAL(lengths);
    void *work = Reserve(scratch, TreeCheckBytes(t->nbr_tips + t->nbr_internal));
    return CheckTreeArrays(t, work) == TREE_READABLE;
}

/* Every tree of the list `trees` read by ReadTree, before anything is
 * drawn on any of them: their arrays (from R_alloc), or null with
 * *malformed the first tree that could not be read, from 1. */
inline TreeArrays *ReadTrees(SEXP trees, R_xlen_t *malformed) {
    const R_xlen_t nbr_trees = XLENGTH(trees);
    TreeArrays *const arrays = reinterpret_cast<TreeArrays *>(
        R_alloc(static_cast<size_t>(nbr_trees) + 1, sizeof(TreeArrays)));
    Scratch check_scratch = {nullptr, 0};
    for (R_xlen_t i = 0; i < nbr_trees; ++i) {
        if (!ReadTree(VECTOR_ELT(trees, i), &arrays[i], &check_scratch)) {
            *malformed = i + 1;
            return nullptr;
        }
    }
    return arrays;
}

#endif
