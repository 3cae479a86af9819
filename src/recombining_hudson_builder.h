/* The coalescent along a recombining sequence, exactly: Hudson's ancestral recombination graph
 * (recombining_hudson_builder.cpp). */
#ifndef TINDREL_RECOMBINING_HUDSON_BUILDER_H
#define TINDREL_RECOMBINING_HUDSON_BUILDER_H

#include "demography.h"
#include "tindrel.h"
#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *out (reset first) with the tree sequence of n tips under the history and the map (rates
 * per generation and gene copy; the sequence is the map's length, below 2^31 sites). Returns 0, or
 * TINDREL_INTERRUPTED, TINDREL_STORAGE_EXHAUSTED, TINDREL_CLOCK_OUT_OF_RANGE or
 * TINDREL_EMPTY_HISTORY. The draws and their order are told at the top of the .cpp file; where the
 * map's rate is 0 (or the sequence has one site) they are BuildTreeHudsonHistory's, and so is the
 * one tree. */
int BuildRecombiningHudson(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                           TreeSequence *out);

/* The builder's storage, kept from build to build of a batch: Acquire gives an empty one (nullptr
 * when it cannot be had), Release frees it (and accepts nullptr). */
typedef struct RecombiningHudsonScratch RecombiningHudsonScratch;
RecombiningHudsonScratch *AcquireRecombiningHudsonScratch(void);
void ReleaseRecombiningHudsonScratch(RecombiningHudsonScratch *scratch);

/* BuildRecombiningHudson in the storage of `scratch`, grown as need be and kept for the next
 * build: the same draws and the same record as BuildRecombiningHudson, whatever the scratch held
 * before (a build that failed included). */
int BuildRecombiningHudsonWith(RecombiningHudsonScratch *scratch, int nbr_samples,
                               const PopulationHistory *history, const RateMap *map,
                               TreeSequence *out);

/* The same along a sequence in a demography (demography.h): tip i in deme sample_demes[i],
 * migration moving a lineage with all its material. The record keeps each node's deme
 * (node_demes). With one deme, no migration and no event it draws and builds exactly as
 * BuildRecombiningHudson of the deme's history; where the map's rate is 0 (or the sequence has
 * one site) its draws and its one tree are BuildTreeStructuredHudson's. Returns as
 * BuildRecombiningHudson does; lineages that can never meet end it with
 * TINDREL_CLOCK_OUT_OF_RANGE. */
int BuildRecombiningStructuredHudson(int nbr_samples, const int *sample_demes,
                                     const Demography *demography, const RateMap *map,
                                     TreeSequence *out);
int BuildRecombiningStructuredHudsonWith(RecombiningHudsonScratch *scratch, int nbr_samples,
                                         const int *sample_demes, const Demography *demography,
                                         const RateMap *map, TreeSequence *out);

#ifdef __cplusplus
}
#endif

#endif
