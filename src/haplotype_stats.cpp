/*
 * Linkage statistics: a sample's distinct haplotypes, its haplotype
 * diversity and Kelly's ZnS, from its sites as rows of bits (one bit per
 * sequence), for sample_stats() (r_haplotype_stats.cpp) and the statistics
 * of samples along a sequence (r_sequence_stats.cpp). They are R's
 * definitions (R/sample_stats.R) computed another way, and agree with them
 * to rounding:
 *
 * - the segregating sites (0 < c < n) are sorted by their rows and the
 *   equal ones counted once, with their number w as a weight: one tree's
 *   sites fall on its at most 2n - 2 branches, so a sample has few
 *   distinct rows whatever its number of sites;
 * - ZnS is the mean r^2 over the pairs of segregating sites, pairs of one
 *   row counting r^2 = 1 (w (w - 1) / 2 of them), pairs of distinct rows k
 *   and l with r^2 = (n c_kl - c_k c_l)^2 / (c_k (n - c_k) c_l (n - c_l)),
 *   c_kl the popcount of the two rows' AND, n c_kl - c_k c_l formed exactly
 *   in integers;
 * - a sequence's haplotype is its column of bits across the distinct rows
 *   (sites of equal rows split the sequences alike, and the others split
 *   none); the columns are sorted and the runs of equal ones counted.
 *
 * Along a tree sequence, a site's row is found from its edge's child
 * down: a builder's edges come in order of parent, so each node's edges
 * to its children are one block of the table, and the tips below the
 * child at the site's position are reached through the edges of those
 * blocks that cover it, each node once (at one position every node has
 * one parent).
 */
#include "haplotype_stats.h"

#include <algorithm>
#include <cstring>

namespace {

size_t WordsOfInts(size_t count) { return (count + 1) / 2; }

int PopCount(uint64_t word) { return __builtin_popcountll(word); }

/* Whether row a comes before row b, `words` words each, compared from the
 * first word. */
bool RowBefore(const uint64_t *a, const uint64_t *b, int words) {
    for (int w = 0; w < words; ++w) {
        if (a[w] != b[w]) return a[w] < b[w];
    }
    return false;
}

bool RowsEqual(const uint64_t *a, const uint64_t *b, int words) {
    for (int w = 0; w < words; ++w) {
        if (a[w] != b[w]) return false;
    }
    return true;
}

}  // namespace

int HaplotypeRowWords(int n) { return n > 0 ? (n - 1) / 64 + 1 : 0; }

size_t HaplotypeScratchWords(int n, int nbr_sites) {
    const size_t sites = nbr_sites > 0 ? static_cast<size_t>(nbr_sites) : 0;
    const size_t tips = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t tip_words = sites / 64 + 1;
    /* the sites' order and their weights (ints), the distinct rows' counts
     * and weights over c (n - c) (doubles), the sequences' columns and
     * their order (ints) */
    return 2 * WordsOfInts(sites) + 2 * sites + tips * tip_words + WordsOfInts(tips) + 1;
}

HaplotypeStats HaplotypeStatistics(int n, int nbr_sites, const uint64_t *rows, uint64_t *scratch) {
    HaplotypeStats stats;
    stats.haplotypes = n > 0 ? 1 : 0;
    stats.haplotype_diversity = 0.0;
    stats.diversity_defined = n >= 2;
    stats.zns = 0.0;
    stats.zns_defined = 0;
    stats.segregating_sites = 0;
    if (n <= 0) return stats;
    const int words = HaplotypeRowWords(n);
    const size_t sites = nbr_sites > 0 ? static_cast<size_t>(nbr_sites) : 0;
    int *const order = reinterpret_cast<int *>(scratch);
    int *const weights = reinterpret_cast<int *>(scratch + WordsOfInts(sites));
    double *const derived = reinterpret_cast<double *>(scratch + 2 * WordsOfInts(sites));
    double *const scaled = derived + sites;

    /* The segregating sites, in the order of their rows. */
    int segregating = 0;
    for (int s = 0; s < nbr_sites; ++s) {
        const uint64_t *row = rows + static_cast<size_t>(s) * words;
        int c = 0;
        for (int w = 0; w < words; ++w) c += PopCount(row[w]);
        if (c > 0 && c < n) order[segregating++] = s;
    }
    stats.segregating_sites = segregating;
    if (words == 1) {
        std::sort(order, order + segregating, [rows](int a, int b) { return rows[a] < rows[b]; });
    } else {
        std::sort(order, order + segregating, [rows, words](int a, int b) {
            return RowBefore(rows + static_cast<size_t>(a) * words,
                             rows + static_cast<size_t>(b) * words, words);
        });
    }
    /* The distinct rows: order[k] the first site of row k, weights[k] its
     * sites. */
    int distinct = 0;
    for (int i = 0; i < segregating; ++i) {
        const uint64_t *row = rows + static_cast<size_t>(order[i]) * words;
        if (distinct > 0 &&
            RowsEqual(row, rows + static_cast<size_t>(order[distinct - 1]) * words, words)) {
            ++weights[distinct - 1];
            continue;
        }
        order[distinct] = order[i];
        weights[distinct] = 1;
        ++distinct;
    }

    /* ZnS: the pairs of one row, then the pairs of distinct rows. */
    const double nd = n;
    if (segregating >= 2) {
        double total = 0.0;
        for (int k = 0; k < distinct; ++k) {
            const uint64_t *row = rows + static_cast<size_t>(order[k]) * words;
            int c = 0;
            for (int w = 0; w < words; ++w) c += PopCount(row[w]);
            derived[k] = c;
            scaled[k] = weights[k] / (static_cast<double>(c) * (n - c));
            total += 0.5 * weights[k] * (weights[k] - 1.0);
        }
        for (int k = 0; k + 1 < distinct; ++k) {
            const uint64_t *row_k = rows + static_cast<size_t>(order[k]) * words;
            const long long c_k = static_cast<long long>(derived[k]);
            double sum = 0.0;
            for (int l = k + 1; l < distinct; ++l) {
                const uint64_t *row_l = rows + static_cast<size_t>(order[l]) * words;
                int both = 0;
                for (int w = 0; w < words; ++w) both += PopCount(row_k[w] & row_l[w]);
                const double d = static_cast<double>(static_cast<long long>(n) * both -
                                                     c_k * static_cast<long long>(derived[l]));
                sum += d * d * scaled[l];
            }
            total += sum * scaled[k];
        }
        stats.zns = total / (0.5 * segregating * (segregating - 1.0));
        stats.zns_defined = 1;
    }

    /* The haplotypes: each sequence's column across the distinct rows. */
    const int tip_words = distinct / 64 + 1;
    uint64_t *const columns = scratch + 2 * WordsOfInts(sites) + 2 * sites;
    int *const tips = reinterpret_cast<int *>(columns + static_cast<size_t>(n) * tip_words);
    std::memset(columns, 0, static_cast<size_t>(n) * tip_words * sizeof(uint64_t));
    for (int k = 0; k < distinct; ++k) {
        const uint64_t *row = rows + static_cast<size_t>(order[k]) * words;
        const uint64_t bit = uint64_t{1} << (k % 64);
        const int column_word = k / 64;
        for (int w = 0; w < words; ++w) {
            uint64_t word = row[w];
            while (word != 0) {
                const int tip = 64 * w + __builtin_ctzll(word);
                columns[static_cast<size_t>(tip) * tip_words + column_word] |= bit;
                word &= word - 1;
            }
        }
    }
    for (int i = 0; i < n; ++i) tips[i] = i;
    if (tip_words == 1) {
        std::sort(tips, tips + n, [columns](int a, int b) { return columns[a] < columns[b]; });
    } else {
        std::sort(tips, tips + n, [columns, tip_words](int a, int b) {
            return RowBefore(columns + static_cast<size_t>(a) * tip_words,
                             columns + static_cast<size_t>(b) * tip_words, tip_words);
        });
    }
    int haplotypes = 0;
    double squares = 0.0;
    int run = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && RowsEqual(columns + static_cast<size_t>(tips[i]) * tip_words,
                               columns + static_cast<size_t>(tips[i - 1]) * tip_words, tip_words)) {
            ++run;
            continue;
        }
        if (run > 0) squares += static_cast<double>(run) * run;
        ++haplotypes;
        run = 1;
    }
    squares += static_cast<double>(run) * run;
    stats.haplotypes = haplotypes;
    if (n >= 2) stats.haplotype_diversity = nd / (nd - 1.0) * (1.0 - squares / (nd * nd));
    return stats;
}

size_t SiteRowsScratchInts(const TreeSequence *sequence) {
    return 2 * (static_cast<size_t>(sequence->nbr_nodes) + 1);
}

void TreeSequenceSiteRows(const TreeSequence *sequence, size_t nbr_sites, const double *positions,
                          const size_t *edges, uint64_t *rows, int *scratch) {
    const int n = sequence->nbr_samples;
    const int nbr_nodes = sequence->nbr_nodes;
    const int words = HaplotypeRowWords(n);
    /* first[v] .. first[v + 1] - 1: the edges whose parent is v */
    int *const first = scratch;
    int *const stack = scratch + nbr_nodes + 1;
    const int *const parent = sequence->edge_parent;
    const int *const child = sequence->edge_child;
    const double *const left = sequence->edge_left;
    const double *const right = sequence->edge_right;
    const int nbr_edges = static_cast<int>(sequence->nbr_edges);
    int e = 0;
    for (int v = 0; v <= nbr_nodes; ++v) {
        first[v] = e;
        while (e < nbr_edges && parent[e] == v) ++e;
    }
    for (size_t s = 0; s < nbr_sites; ++s) {
        uint64_t *row = rows + s * static_cast<size_t>(words);
        for (int w = 0; w < words; ++w) row[w] = 0;
        const double x = positions[s];
        int top = 0;
        stack[top++] = child[edges[s]];
        while (top > 0) {
            const int v = stack[--top];
            if (v < n) row[v / 64] |= uint64_t{1} << (v % 64);
            /* (each child written, and kept when its edge covers x) */
            for (int k = first[v]; k < first[v + 1]; ++k) {
                stack[top] = child[k];
                top += static_cast<int>(left[k] <= x) & static_cast<int>(x < right[k]);
            }
        }
    }
}
