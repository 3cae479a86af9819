#include <cstdlib>

#include "internal.h"

void *AcquireMemory(size_t bytes) { return std::malloc(bytes); }

void ReleaseMemory(void *memory) { std::free(memory); }
