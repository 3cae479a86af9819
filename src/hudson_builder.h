/* The continuous-time builder (hudson_builder.cpp); its routines are
 * tindrel.h's BuildTreeHudson and BuildTreeHudsonHistory. */
#ifndef TINDREL_HUDSON_BUILDER_H
#define TINDREL_HUDSON_BUILDER_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From this sample size on, the coalescent builder draws its merges a few
 * merges ahead of making them (below it the store stays in the caches and
 * drawing ahead would only cost). */
#define MERGES_AHEAD_FROM (1 << 14)

#ifdef __cplusplus
}
#endif

#endif
