/* Memory (memory.cpp): the one place storage is acquired. */
#ifndef TINDREL_MEMORY_H
#define TINDREL_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kept in its own file so that a test can link a failing allocator in its
 * place. Storage comes zero-filled when `zero_filled` is nonzero,
 * otherwise as the system gives it. */
void *AcquireMemory(size_t bytes, int zero_filled);
void ReleaseMemory(void *memory);

#ifdef __cplusplus
}
#endif

#endif
