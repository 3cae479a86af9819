/*
 * Declarations the library's modules share with each other and with the
 * native tests; nothing here is exported to R.
 */
#ifndef TINDREL_INTERNAL_H
#define TINDREL_INTERNAL_H

#include <stddef.h>

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Memory (memory.cpp): the one place the library acquires storage, kept in
 * its own file so that a test can link a failing allocator in its place. */
void *AcquireMemory(size_t bytes);
void ReleaseMemory(void *memory);

/* Store (genealogy_core.cpp): acquires and releases the arrays designated
 * by `tree` and `list` for n lineages; AcquireStore returns 0 when the
 * storage cannot be had, and then holds nothing. */
int AcquireStore(int nbr_samples);
void ReleaseStore(void);

/* Why the last builder call abandoned its genealogy: 0 when it finished,
 * otherwise TINDREL_TOO_MANY_CHILDREN, TINDREL_INTERRUPTED or
 * TINDREL_CLOCK_OUT_OF_RANGE. An abandoned store is not a genealogy. */
extern int build_failure;

/* Host (host_interface.cpp): nonzero when the user asked R to interrupt.
 * Never long-jumps out of the caller and draws nothing. */
int HostInterruptPending(void);

#ifdef __cplusplus
}
#endif

#endif
