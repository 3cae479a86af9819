/* The coalescent along a recombining sequence under SMC' (smc_prime_builder.cpp). */
#ifndef TINDREL_SMC_PRIME_BUILDER_H
#define TINDREL_SMC_PRIME_BUILDER_H

#include "tindrel.h"
#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *out (reset first) with the tree sequence of n tips along the map's
 * L sites (the map prepared by PrepareRateMap; none is one site) under the
 * history, in the sequentially Markov approximation SMC': the tree of site
 * 0 is BuildTreeHudsonHistory's genealogy of the same stream, and each
 * recombination on a local tree makes the next. Returns 0, or
 * TINDREL_INTERRUPTED, TINDREL_STORAGE_EXHAUSTED, TINDREL_CLOCK_OUT_OF_RANGE
 * or TINDREL_EMPTY_HISTORY; *out then holds no tree sequence (it is safe to
 * release or to build in again). The draws are listed at the top of
 * smc_prime_builder.cpp. */
int BuildSmcPrime(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                  TreeSequence *out);

#ifdef __cplusplus
}
#endif

#endif
