#include "scripted_memory.h"

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {
long requests_until_failure = 0;
long blocks_held = 0;
}  // namespace

namespace scripted {
void FailMemoryRequest(long request) { requests_until_failure = request; }
long BlocksHeld() { return blocks_held; }
}  // namespace scripted

void *AcquireMemory(size_t bytes, int zero_filled) {
    if (requests_until_failure > 0 && --requests_until_failure == 0) return nullptr;
    /* as the library's own; storage not asked zero-filled is filled with
     * a pattern, so that a read before a write shows */
    void *memory = zero_filled ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (memory != nullptr && !zero_filled) std::memset(memory, 0xa5, bytes);
    if (memory != nullptr) ++blocks_held;
    return memory;
}

void ReleaseMemory(void *memory) {
    if (memory != nullptr) --blocks_held;
    std::free(memory);
}
