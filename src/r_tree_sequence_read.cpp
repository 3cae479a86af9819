/*
 * A tree sequence as R's code hands it over, read in place, and the names
 * of its tips (r_tree_sequence_read.h).
 */
#include "r_tree_sequence_read.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "r_lists.h"

// Checks each column's type and the lengths before writing to *view, so a false return leaves
// *view as it was. On success the view borrows pointers into R's vectors and owns nothing: the
// caller must keep `sequence` protected for as long as the view is used.
bool ReadTreeSequenceTables(SEXP sequence, int n, TreeSequence *view) {
    if (TYPEOF(sequence) != VECSXP) return false;
    SEXP nodes = ListElement(sequence, "nodes"), edges = ListElement(sequence, "edges");
    if (TYPEOF(nodes) != VECSXP || TYPEOF(edges) != VECSXP) return false;
    SEXP time = ListElement(nodes, "time");
    SEXP left = ListElement(edges, "left"), right = ListElement(edges, "right");
    SEXP parent = ListElement(edges, "parent"), child = ListElement(edges, "child");
    SEXP breaks = ListElement(sequence, "breaks");
    double length;
    // The type tests come first because the length tests are only meaningful on vectors. The node
    // count must fit the int it is cast to, and the edge columns must match because nbr_edges is
    // taken from `left` alone.
    if (TYPEOF(time) != REALSXP || TYPEOF(left) != REALSXP || TYPEOF(right) != REALSXP ||
        TYPEOF(parent) != INTSXP || TYPEOF(child) != INTSXP || TYPEOF(breaks) != REALSXP ||
        XLENGTH(time) > INT_MAX || XLENGTH(right) != XLENGTH(left) ||
        XLENGTH(parent) != XLENGTH(left) || XLENGTH(child) != XLENGTH(left) ||
        !ReadWholeNumber(ListElement(sequence, "sequence_length"), 1.0, INT_MAX, &length)) {
        return false;
    }
    // Clears the fields not set below, such as node_demes_kept, so no deme column is assumed.
    std::memset(view, 0, sizeof(*view));
    view->nbr_samples = n;
    view->sequence_length = length;
    view->nbr_nodes = static_cast<int>(XLENGTH(time));
    view->node_times = REAL(time);
    view->nbr_edges = static_cast<size_t>(XLENGTH(left));
    view->edge_left = REAL(left);
    view->edge_right = REAL(right);
    view->edge_parent = INTEGER(parent);
    view->edge_child = INTEGER(child);
    view->nbr_breaks = static_cast<size_t>(XLENGTH(breaks));
    view->breaks = REAL(breaks);
    return true;
}

SEXP TipNumberNames(int n) {
    // Protected because each Rf_mkChar may allocate and trigger a collection.
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    char text[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "%d", i);
        SET_STRING_ELT(names, i, Rf_mkChar(text));
    }
    // The result goes back unprotected, so the caller must protect it before allocating again.
    UNPROTECT(1);
    return names;
}
