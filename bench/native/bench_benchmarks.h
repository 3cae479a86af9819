/* The benchmark groups, each registering its benchmarks and targets. */
#ifndef TINDREL_BENCH_BENCHMARKS_H
#define TINDREL_BENCH_BENCHMARKS_H

void RegisterBuilderBenchmarks();
void RegisterOutputBenchmarks();
void RegisterSmcPrimeBenchmarks();
void RegisterRecombinationBenchmarks();
void RegisterStructuredBenchmarks();
void RegisterStructuredGenerationsBenchmarks();
void MeasureMemory();

#endif
