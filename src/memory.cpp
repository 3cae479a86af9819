/*
 * Memory: the one place the library acquires storage.
 *
 * A large store is read all over, one node here and one there: with pages
 * of 4 KiB every such read can cost a page-table walk, and every page a
 * fault when the store is first touched. So blocks of 4 MiB and more are
 * aligned to 2 MiB and, where the system offers it, marked for huge pages
 * over the whole 2 MiB pages they contain (the tail stays in small pages,
 * so no more is resident than is used).
 */
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "internal.h"

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBlock = 2 * kHugePage;
}  // namespace

void *AcquireMemory(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kLargeBlock) {
        void *memory = nullptr;
        if (posix_memalign(&memory, kHugePage, bytes) != 0) return nullptr;
        /* Only advice: the block is usable whatever the answer. */
        (void)madvise(memory, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
        return memory;
    }
#endif
    return std::malloc(bytes);
}

void ReleaseMemory(void *memory) { std::free(memory); }
