/* Linkage statistics of a sample of sequences from its sites as rows of
 * bits (haplotype_stats.cpp): the number of distinct haplotypes, the
 * haplotype diversity and Kelly's ZnS, as R's sample_stats() gives them
 * (R/sample_stats.R). */
#ifndef TINDREL_HAPLOTYPE_STATS_H
#define TINDREL_HAPLOTYPE_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "tree_sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The words of one site's row: bit i % 64 of word i / 64 is set when
 * sequence i carries the derived state; the bits past n are 0. */
int HaplotypeRowWords(int n);

/* The scratch HaplotypeStatistics needs for n sequences and `nbr_sites`
 * sites, in words of 64 bits. */
size_t HaplotypeScratchWords(int n, int nbr_sites);

/* One sample's linkage statistics, named as the columns of sample_stats(). */
typedef struct HaplotypeStats {
    int haplotypes;             /* distinct haplotypes: 0 without a sequence, else at least 1 */
    double haplotype_diversity; /* n / (n - 1) (1 - sum p^2), meaningful where defined */
    int diversity_defined;      /* n >= 2 (R gives NA otherwise) */
    double zns;                 /* the mean r^2 over pairs of segregating sites */
    int zns_defined;            /* at least two segregating sites */
    int segregating_sites;      /* the sites with 0 < c < n */
} HaplotypeStats;

/* The statistics of n sequences whose `nbr_sites` sites are the rows of
 * `rows` (HaplotypeRowWords(n) words each, read only). A site whose
 * derived state no sequence or every sequence carries splits no
 * haplotypes and has no r^2: it counts nowhere. `scratch` holds
 * HaplotypeScratchWords(n, nbr_sites) words. */
HaplotypeStats HaplotypeStatistics(int n, int nbr_sites, const uint64_t *rows, uint64_t *scratch);

/* The scratch TreeSequenceSiteRows needs for a tree sequence, in ints. */
size_t SiteRowsScratchInts(const TreeSequence *sequence);

/* The rows of bits of `nbr_sites` sites of a tree sequence as a builder
 * finished it (FinishTreeSequence: its edges in order of parent): site s,
 * at positions[s] on the edge edges[s] (its row, 0-based), has the bits
 * of the tips that descend from that edge's child in the local tree at
 * that position, found down the edges that cover it from the child; rows
 * as HaplotypeStatistics reads them. `scratch` holds
 * SiteRowsScratchInts(sequence) ints. Draws nothing. */
void TreeSequenceSiteRows(const TreeSequence *sequence, size_t nbr_sites, const double *positions,
                          const size_t *edges, uint64_t *rows, int *scratch);

#ifdef __cplusplus
}
#endif

#endif
