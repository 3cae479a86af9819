/*
 * The native benchmarks: every target of the library's performance with
 * its measured ratio and PASS or FAIL. Run through bench/native/run.sh.
 */
#include "bench_benchmarks.h"
#include "bench_support.h"

#include <cstring>

int main(int argc, char **argv) {
    /* --skip_memory leaves out the memory measurements (a few seconds). */
    bool memory = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--skip_memory") == 0) {
            memory = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    bench::StartR();
    bench::EnterScratchDirectory();
    if (memory) MeasureMemory();
    RegisterBuilderBenchmarks();
    RegisterOutputBenchmarks();
    RegisterSmcPrimeBenchmarks();
    RegisterRecombinationBenchmarks();
    RegisterStructuredBenchmarks();
    RegisterStructuredGenerationsBenchmarks();
    const int failed = bench::RunAndReport(argc, argv);
    bench::LeaveScratchDirectory();
    return failed == 0 ? 0 : 1;
}
