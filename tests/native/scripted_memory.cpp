#include "scripted_memory.h"

#include <cstdlib>

#include "internal.h"

namespace {
long requests_until_failure = 0;
long blocks_held = 0;
}  // namespace

namespace scripted {
void FailMemoryRequest(long request) { requests_until_failure = request; }
long BlocksHeld() { return blocks_held; }
}  // namespace scripted

void *AcquireMemory(size_t bytes) {
    if (requests_until_failure > 0 && --requests_until_failure == 0) return nullptr;
    void *memory = std::calloc(bytes, 1); /* zero-filled, as the library's own */
    if (memory != nullptr) ++blocks_held;
    return memory;
}

void ReleaseMemory(void *memory) {
    if (memory != nullptr) --blocks_held;
    std::free(memory);
}
