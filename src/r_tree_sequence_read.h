/* A tree sequence as R's code hands it over, read in place (r_tree_sequence_read.cpp) for the
 * routines that walk it (r_tree_sequences.cpp) and draw sequences along it (r_sequences.cpp),
 * and the names of its tips. For the R layer only. */
#ifndef TINDREL_R_TREE_SEQUENCE_READ_H
#define TINDREL_R_TREE_SEQUENCE_READ_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "internal.h"

/* A tree sequence from R read in place into *view, its columns the
 * record's arrays: list(nodes = list(time = double), edges = list(left,
 * right = double, parent, child = integer), breaks = double,
 * sequence_length = double) with `n` tips; false for anything else. What
 * they hold is the walk's to check. */
bool ReadTreeSequenceTables(SEXP sequence, int n, TreeSequence *view);

/* The tips' names "0" to "n - 1". */
SEXP TipNumberNames(int n);

#endif
