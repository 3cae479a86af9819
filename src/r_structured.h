/* The scenario of a batch in a demography as R gives it (r_structured.cpp), read for the batches
 * of one locus there, for those along a sequence (r_tree_sequences.cpp) and for their statistics
 * (r_structured_stats.cpp). For the R layer only.
 */
#ifndef TINDREL_R_STRUCTURED_H
#define TINDREL_R_STRUCTURED_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "internal.h"

struct StructuredScenario {
    bool generations;
    int n;
    const int *sample_demes;
    Demography demography;
    int outcome; /* TINDREL_TREE_WRITTEN, or why nothing can be built */
};

/* The scenario, or an R error before anything is drawn or acquired (see r_structured.cpp). */
StructuredScenario ReadStructuredScenario(SEXP model, SEXP n_samples, SEXP sample_demes,
                                          SEXP demography);

#endif
