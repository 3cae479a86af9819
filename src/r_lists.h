/* Reading R lists by name, for the modules that take R objects (.Call). */
#ifndef TINDREL_R_LISTS_H
#define TINDREL_R_LISTS_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstring>

/* The element `name` of an R list, or R_NilValue. */
inline SEXP ListElement(SEXP object, const char *name) {
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    if (TYPEOF(object) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(object); ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(object, i);
    }
    return R_NilValue;
}

/* Whether `genealogy` holds what the native code reads of an ape tree: an
 * integer edge matrix of two columns, as many double lengths as edges,
 * tip labels and a node count. */
inline bool ReadableTree(SEXP genealogy) {
    SEXP edge = ListElement(genealogy, "edge");
    SEXP lengths = ListElement(genealogy, "edge.length");
    return TYPEOF(edge) == INTSXP && Rf_isMatrix(edge) && Rf_ncols(edge) == 2 &&
           TYPEOF(lengths) == REALSXP && XLENGTH(lengths) == Rf_nrows(edge) &&
           TYPEOF(ListElement(genealogy, "tip.label")) == STRSXP &&
           Rf_length(ListElement(genealogy, "Nnode")) == 1;
}

#endif
