/* The coalescent along a recombining sequence under SMC' (smc_prime_builder.cpp). */
#ifndef TINDREL_SMC_PRIME_BUILDER_H
#define TINDREL_SMC_PRIME_BUILDER_H

#include "tindrel.h"
#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As BuildRecombiningHudson, under the sequentially Markov approximation SMC'. */
int BuildSmcPrime(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                  TreeSequence *out);

#ifdef __cplusplus
}
#endif

#endif
