/* The routines R calls through .Call, by their exported names (nothing is
 * registered with R): the batches (r_batches.cpp), the batches in a
 * demography (r_structured.cpp), the mutations
 * (r_mutations.cpp), the sequences (r_sequences.cpp), the tree statistics (r_tree_stats.cpp), the
 * tree sequences along a recombining sequence (r_tree_sequences.cpp) and
 * the contract between the library and R (r_contract.cpp). Each is described where it is defined.
 * They take R's objects and make R's, so this header is for the R layer only. */
#ifndef TINDREL_R_ENTRY_H
#define TINDREL_R_ENTRY_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "tindrel.h"

extern "C" {
TINDREL_EXPORT SEXP SimulateNewickBatch(SEXP model, SEXP n_samples, SEXP scenario, SEXP nsim,
                                        SEXP as_phylo);
TINDREL_EXPORT SEXP SimulateStructuredBatch(SEXP model, SEXP n_samples, SEXP sample_demes,
                                            SEXP demography, SEXP nsim, SEXP as_phylo);
TINDREL_EXPORT SEXP SimulateStatsBatch(SEXP model, SEXP n_samples, SEXP scenario, SEXP nsim,
                                       SEXP rate, SEXP sfs, SEXP into, SEXP offset);
TINDREL_EXPORT SEXP SimulateStructuredStatsBatch(SEXP model, SEXP n_samples, SEXP sample_demes,
                                                 SEXP demography, SEXP nsim, SEXP rate, SEXP sfs,
                                                 SEXP into, SEXP offset);
TINDREL_EXPORT SEXP SimulateMutations(SEXP trees, SEXP rate);
TINDREL_EXPORT SEXP MutateTreeSequences(SEXP sequences, SEXP tables, SEXP rate);
TINDREL_EXPORT SEXP SimulateSequences(SEXP trees, SEXP frequencies, SEXP exchangeabilities,
                                      SEXP rate, SEXP category_rates, SEXP invariant, SEXP sites);
TINDREL_EXPORT SEXP SimulateTreeSequenceSequences(SEXP sequences, SEXP tips, SEXP frequencies,
                                                  SEXP exchangeabilities, SEXP rate,
                                                  SEXP category_rates, SEXP invariant);
TINDREL_EXPORT SEXP GenealogyStatistics(SEXP trees);
TINDREL_EXPORT SEXP SampleLinkageStatistics(SEXP haplotypes);
TINDREL_EXPORT SEXP SimulateSequenceStatsBatch(SEXP model, SEXP n_samples, SEXP history, SEXP nsim,
                                               SEXP sequence_length, SEXP positions, SEXP rates,
                                               SEXP approximation, SEXP rate, SEXP sfs, SEXP into,
                                               SEXP offset);
TINDREL_EXPORT SEXP LibraryContract(void);
TINDREL_EXPORT SEXP SimulateTreeSequenceBatch(SEXP model, SEXP n_samples, SEXP history, SEXP nsim,
                                              SEXP sequence_length, SEXP positions, SEXP rates,
                                              SEXP approximation, SEXP output);
TINDREL_EXPORT SEXP SimulateStructuredTreeSequenceBatch(SEXP model, SEXP n_samples,
                                                        SEXP sample_demes, SEXP demography,
                                                        SEXP nsim, SEXP sequence_length,
                                                        SEXP positions, SEXP rates,
                                                        SEXP approximation, SEXP output);
TINDREL_EXPORT SEXP LocalTrees(SEXP sequence, SEXP n_samples, SEXP at);
TINDREL_EXPORT SEXP TreeSequenceLines(SEXP sequence, SEXP n_samples);
TINDREL_EXPORT SEXP TreeSequenceStatistics(SEXP sequences, SEXP tips);
}

#endif
