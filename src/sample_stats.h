/* The statistics of a sample of sequences from its site frequency
 * spectrum (sample_stats.cpp), as R's sample_stats() computes them from
 * the haplotypes (R/sample_stats.R). */
#ifndef TINDREL_SAMPLE_STATS_H
#define TINDREL_SAMPLE_STATS_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the statistics of samples of n sequences share: n, the harmonic
 * sums a1 = 1 + 1/2 + ... + 1/(n - 1) and a2 (of the squares), and the
 * pairs of sequences, choose(n, 2). */
typedef struct SampleConstants {
    int n;
    double a1;
    double a2;
    double pairs;
} SampleConstants;

SampleConstants SampleConstantsOf(int n);

/* One sample's statistics, named as the columns of sample_stats(). */
typedef struct SampleStats {
    double segregating_sites;
    double pi;              /* sum of c (n - c) over the sites / pairs */
    double theta_watterson; /* S / a1 */
    double tajima_d;        /* meaningful only where tajima_defined */
    int tajima_defined;     /* S > 0 and n >= 4 (R gives NA otherwise) */
    double theta_h;         /* sum of c^2 / pairs */
    double fay_wu_h;        /* pi - theta_h */
    double singletons;
} SampleStats;

/* The statistics of a sample whose `nbr_sites` sites split its sequences
 * as `spectrum` says: spectrum[c] sites with c derived copies, for c = 1
 * .. n - 1 (spectrum[0] is not read). */
SampleStats SpectrumStatistics(const int *spectrum, int nbr_sites,
                               const SampleConstants *constants);

#ifdef __cplusplus
}
#endif

#endif
