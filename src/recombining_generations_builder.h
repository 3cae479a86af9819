/* The Wright-Fisher model along a recombining sequence (recombining_generations_builder.cpp). */
#ifndef TINDREL_RECOMBINING_GENERATIONS_BUILDER_H
#define TINDREL_RECOMBINING_GENERATIONS_BUILDER_H

#include "tindrel.h"
#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As BuildRecombiningHudson, in discrete generations; the map's rates are probabilities of a
 * crossover per breakpoint, generation and gene copy. */
int BuildRecombiningGenerations(int nbr_samples, const PopulationHistory *history,
                                const RateMap *map, TreeSequence *out);

#ifdef __cplusplus
}
#endif

#endif
