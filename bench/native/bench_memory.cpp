/*
 * Target 6, native part: the peak resident memory of one call against the
 * store it must hold (2n - 1 nodes of 432 bytes and n lineage pointers),
 * and the resident memory over many consecutive calls.
 */
#include <malloc.h>

#include <R_ext/Memory.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"

namespace {

/* A field of /proc/self/status, in bytes (VmRSS now, VmHWM the peak). */
long StatusBytes(const char *field) {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kilobytes = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            std::sscanf(line + length + 1, "%ld", &kilobytes);
            break;
        }
    }
    std::fclose(status);
    return kilobytes * 1024;
}

/* Sets the peak to the memory resident now. */
bool ResetPeak() {
    FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) return false;
    const bool written = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && written;
}

void Call(int model, int n, int size_before, int size_after, int change_time) {
    SimulateCoalescentTree(&model, &n, &size_before, &size_after, &change_time);
}

void MeasureOneCall(int model, int n, int size) {
    bench::Seed(1);
    if (!ResetPeak()) {
        bench::AddMeasuredTarget("6", "peak memory of one call", 0.0, 1.1, false,
                                 "cannot reset the peak (/proc/self/clear_refs)");
        return;
    }
    const long before = StatusBytes("VmRSS");
    Call(model, n, size, size, 0);
    const long peak = StatusBytes("VmHWM");
    int outcome = -1;
    GetSimulationOutcome(&outcome);
    const double store = (2.0 * n - 1) * static_cast<double>(sizeof(Node)) +
                         static_cast<double>(n) * static_cast<double>(sizeof(Node *));
    const double ratio = static_cast<double>(peak - before) / store;
    char what[120], note[120];
    std::snprintf(what, sizeof what, "%s n=%d: peak resident growth of one call / store",
                  model == 0 ? "Wright-Fisher" : "coalescent", n);
    std::snprintf(note, sizeof note, "%.1f MB for a store of %.1f MB%s",
                  static_cast<double>(peak - before) / 1e6, store / 1e6,
                  outcome == TINDREL_TREE_WRITTEN ? "" : " (no tree written!)");
    bench::AddMeasuredTarget("6", what, ratio, 1.1, ratio <= 1.1 && outcome == TINDREL_TREE_WRITTEN,
                             note);
}

void MeasureManyCalls(int model, int n, long calls) {
    /* R's own heap grows with the random states each call stores back,
     * until its collector settles; so many calls first, then a collection
     * before each reading. The C heap's bytes in use are read too. */
    bench::Seed(2);
    for (long i = 0; i < calls; ++i) Call(model, n, 1000, 1000, 0);
    R_gc();
    const long before = StatusBytes("VmRSS");
    const size_t heap_before = mallinfo2().uordblks;
    for (long i = 0; i < calls; ++i) Call(model, n, 1000, 1000, 0);
    R_gc();
    const long after = StatusBytes("VmRSS");
    const size_t heap_after = mallinfo2().uordblks;
    char what[120], note[160];
    std::snprintf(what, sizeof what, "%s n=%d: resident growth over %ld calls / store",
                  model == 0 ? "Wright-Fisher" : "coalescent", n, calls);
    const double store = (2.0 * n - 1) * static_cast<double>(sizeof(Node)) +
                         static_cast<double>(n) * static_cast<double>(sizeof(Node *));
    std::snprintf(
        note, sizeof note, "%+ld kB resident, %+ld bytes of C heap in use after the calls",
        (after - before) / 1024, static_cast<long>(heap_after) - static_cast<long>(heap_before));
    /* A call holds nothing afterwards: growth beyond a store's worth is a
     * leak. */
    const double ratio = static_cast<double>(after - before) / store;
    bench::AddMeasuredTarget("6", what, ratio, 1.0, ratio <= 1.0, note);
}

}  // namespace

void MeasureMemory() {
    MeasureOneCall(1, 100000, 10000);
    MeasureOneCall(1, 1000000, 100000);
    MeasureOneCall(0, 100000, 100000);
    MeasureManyCalls(1, 100, 100000);
    MeasureManyCalls(0, 100, 100000);
}
