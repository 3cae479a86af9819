/*
 * The index of the library's modules: what they share with each other and
 * with the native tests; nothing here is exported to R. R builds only the
 * top level of src/, so the file names show the layers (as CMakeLists.txt
 * groups them), each module with its own header:
 *
 * the core: genealogies and samples, without R's objects (R's random
 * stream and Rmath only)
 *   memory.cpp              the one place storage is acquired
 *   genealogy_store.cpp     the store: its storage, scratch and leaf set-up
 *   hudson_builder.cpp      the continuous-time builder
 *   generations_builder.cpp the Wright-Fisher builder and its scan
 *   merge_pass.cpp          the Wright-Fisher merge pass by groups
 *   newick_writer.cpp       the Newick writer
 *   number_format.cpp       the writer's two number formats
 *   store_walk.cpp          one walk of the store: ape's edges, the branches
 *   mutation_draws.cpp      the draws of infinite-sites mutations
 *   sequence_draws.cpp      the draws of DNA sequences along a genealogy
 *   sample_stats.cpp        a sample's statistics from its spectrum
 *   tree_check.cpp          the structure of a tree from R, checked first
 *   tree_sequence.cpp       tree sequences and recombination maps
 *   recombining_hudson_builder.cpp  the coalescent along a sequence, exactly
 *   smc_prime_builder.cpp   the coalescent along a sequence under SMC'
 *   recombining_generations_builder.cpp  Wright-Fisher along a sequence
 *   tree_sequence_walk.cpp  the local trees of a tree sequence, left to right
 *   tree_sequence_mutations.cpp  mutations along a tree sequence
 *   haplotype_stats.cpp     a sample's haplotypes and linkage (ZnS)
 *   structured_hudson_builder.cpp  the structured coalescent, one locus
 *   structured_generations_builder.cpp  Wright-Fisher with demes, one locus
 *   history_clock.h         the newer builders' history clock and parents schedule
 *   host_events.h           what the core asks of its host: interrupts
 * the host layer: the original library's entry points (tindrel.h, .C)
 *   host_interface.cpp      SimulateCoalescentTree and its kin
 * the R layer: R's objects in and out (.Call, r_entry.h)
 *   r_batches.cpp           batches of genealogies, lines, trees or rows
 *   r_store_output.cpp      what the batches of genealogies share: lines, trees
 *   r_structured.cpp        batches of genealogies in a demography
 *   r_structured_stats.cpp  rows of statistics in a demography, by deme
 *   r_stats_table.cpp       the statistics table that R holds, read for the batches
 *   r_mutations.cpp         mutations on genealogies from R
 *   r_sequences.cpp         DNA sequences along genealogies from R
 *   r_tree_stats.cpp        statistics of genealogies from R
 *   r_tree_sequences.cpp    tree sequences: batches, local trees, lines
 *   r_tree_sequence_read.cpp  tree sequences from R read in place, their tips' names
 *   r_tree_sequence_mutations.cpp  mutations on tree sequences from R
 *   r_sequence_stats.cpp    statistics along sequences, straight from the builders
 *   r_haplotype_stats.cpp   the linkage columns of samples from R
 *   r_contract.cpp          the codes and sizes R reads, refusals
 *   r_events.cpp            R's interrupts and time limits (host_events.h)
 *   r_lists.h               reading R's lists, scalars and trees
 *
 * tindrel.h is the public header; the R layer's headers (r_*.h) are
 * included by the R layer alone.
 */
#ifndef TINDREL_INTERNAL_H
#define TINDREL_INTERNAL_H

#include "tindrel.h"

#include "demography.h"
#include "genealogy_store.h"
#include "generations_builder.h"
#include "haplotype_stats.h"
#include "host_events.h"
#include "host_interface.h"
#include "hudson_builder.h"
#include "memory.h"
#include "merge_pass.h"
#include "mutation_draws.h"
#include "newick_writer.h"
#include "number_format.h"
#include "recombining_generations_builder.h"
#include "recombining_hudson_builder.h"
#include "sample_stats.h"
#include "sequence_draws.h"
#include "smc_prime_builder.h"
#include "store_walk.h"
#include "tree_check.h"
#include "tree_sequence.h"
#include "tree_sequence_mutations.h"
#include "tree_sequence_walk.h"

#endif
