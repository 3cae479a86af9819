/*
 * Memory: the one place the library acquires storage. Storage asked for
 * zero-filled comes so: a large block straight from the system, which fills
 * it with zeros only as its pages are first touched (so a store whose slots
 * need no other start costs nothing until used); a smaller one reused from
 * the heap is cleared here. Storage that its user writes before it reads
 * skips that clearing.
 *
 * A large store is read all over, one node here and one there: with pages
 * of 4 KiB every such read can cost a page-table walk, and every page a
 * fault when first touched. So the whole 2 MiB pages inside blocks of
 * 4 MiB and more are marked for huge pages where the system offers them
 * (only advice; the ends stay in small pages, so no more is resident than
 * is used).
 */
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "internal.h"

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBlock = 2 * kHugePage;
}  // namespace

void *AcquireMemory(size_t bytes, int zero_filled) {
    void *const memory = zero_filled ? std::calloc(bytes, 1) : std::malloc(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (memory != nullptr && bytes >= kLargeBlock) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
        const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
        const uintptr_t last = (start + bytes) / kHugePage * kHugePage;
        if (last > first)
            (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return memory;
}

void ReleaseMemory(void *memory) { std::free(memory); }
