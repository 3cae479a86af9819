/*
 * Sequence draws: DNA sequences along a genealogy under a reversible model
 * of substitution (JC69, K80, F81, HKY and GTR are its cases), with a
 * discrete Gamma of rates among sites and invariant sites, every draw one
 * unif_rand. The transition probabilities of a branch, P(d) = exp(Q d),
 * come from one eigen-decomposition per model and four exponentials per
 * branch and category: never per site. The order of the draws is
 * documented in sequence_draws.h, and R's help (simulate_sequences())
 * repeats it.
 */
#include <R_ext/Random.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host_events.h"
#include "memory.h"
#include "sequence_draws.h"

namespace {

/* The eigen-decomposition of a symmetric 4 x 4 matrix a (row-major, which
 * it overwrites) by cyclic Jacobi rotations: the eigenvalues on a's
 * diagonal and the eigenvectors in the columns of v. Returns 0 when the
 * rotations do not converge. */
int SymmetricEigen4(double *a, double *v) {
    for (int i = 0; i < 16; ++i) v[i] = (i % 5 == 0) ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0, scale = 0.0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                if (i != j) off += a[4 * i + j] * a[4 * i + j];
                scale += a[4 * i + j] * a[4 * i + j];
            }
        }
        if (off <= 1e-30 * scale) return 1;
        for (int p = 0; p < 3; ++p) {
            for (int q = p + 1; q < 4; ++q) {
                const double apq = a[4 * p + q];
                if (apq == 0.0) continue;
                const double theta = (a[4 * q + q] - a[4 * p + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 4; ++k) { /* columns p and q */
                    const double akp = a[4 * k + p], akq = a[4 * k + q];
                    a[4 * k + p] = c * akp - s * akq;
                    a[4 * k + q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k) { /* rows p and q */
                    const double apk = a[4 * p + k], aqk = a[4 * q + k];
                    a[4 * p + k] = c * apk - s * aqk;
                    a[4 * q + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double vkp = v[4 * k + p], vkq = v[4 * k + q];
                    v[4 * k + p] = c * vkp - s * vkq;
                    v[4 * k + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    return 0;
}

/* One row of draws: below thresholds[0] outcome[0], below [1] outcome[1],
 * below [2] outcome[2], else outcome[3]. */
struct DrawRow {
    double thresholds[3];
    unsigned char outcome[4];
};

inline unsigned char Pick(const DrawRow &row, double u) {
    return u < row.thresholds[0]   ? row.outcome[0]
           : u < row.thresholds[1] ? row.outcome[1]
           : u < row.thresholds[2] ? row.outcome[2]
                                   : row.outcome[3];
}

/* The kinds of edges: nothing drawn, a draw at every site, or draws only
 * where a change is possible. */
enum { kKept = 0, kDense = 1, kThinned = 2 };

/* P per category for `distance` (rate x length, not 0), clamped at 0 and
 * its rows made to sum to 1, into p; returns the largest chance of a
 * change. */
double EdgeMatrices(const SubstitutionModel *model, const SiteRates *rates, double distance,
                    double (*p)[4]) {
    double change = 0.0;
    for (int c = 0; c < rates->nbr_categories; ++c) {
        double matrix[16];
        TransitionMatrix(model, distance * rates->category_rates[c], matrix);
        for (int i = 0; i < 4; ++i) {
            double sum = 0.0, off = 0.0;
            for (int j = 0; j < 4; ++j) {
                const double x = matrix[4 * i + j] > 0.0 ? matrix[4 * i + j] : 0.0;
                p[4 * c + i][j] = x;
                sum += x;
                if (j != i) off += x;
            }
            for (int j = 0; j < 4; ++j) p[4 * c + i][j] /= sum;
            off /= sum;
            if (off > change) change = off;
        }
    }
    return change;
}

/* An edge's kind and, for a kind that draws, the rows its draws pick
 * from (rows[4 c + i] for category c and the parent's base i); *change
 * the largest chance of a change. The invariant category's rows are not
 * touched. */
int EdgeRows(const SubstitutionModel *model, const SiteRates *rates, double distance, DrawRow *rows,
             double *change) {
    *change = 0.0;
    if (distance == 0.0) return kKept; /* no matrix to make, nothing to draw */
    double p[4 * SEQUENCE_MOST_CATEGORIES][4];
    const double q = EdgeMatrices(model, rates, distance, p);
    *change = q;
    if (!(q > 0.0)) return kKept;
    const int nbr_categories = rates->nbr_categories;
    if (q > SEQUENCE_DENSE_CHANCE) {
        for (int c = 0; c < nbr_categories; ++c) {
            for (int i = 0; i < 4; ++i) {
                DrawRow &row = rows[4 * c + i];
                const double *const x = p[4 * c + i];
                row.thresholds[0] = x[0];
                row.thresholds[1] = x[0] + x[1];
                row.thresholds[2] = x[0] + x[1] + x[2];
                for (int j = 0; j < 4; ++j) row.outcome[j] = static_cast<unsigned char>(j);
            }
        }
        return kDense;
    }
    /* Thinned: at a site where a change is possible (chance q), base
     * j != i with P[i][j] / q. */
    for (int c = 0; c < nbr_categories; ++c) {
        for (int i = 0; i < 4; ++i) {
            DrawRow &row = rows[4 * c + i];
            const double *const x = p[4 * c + i];
            double running = 0.0;
            int slot = 0;
            for (int j = 0; j < 4; ++j) {
                if (j == i) continue;
                running += x[j] / q;
                row.thresholds[slot] = running;
                row.outcome[slot++] = static_cast<unsigned char>(j);
            }
            row.outcome[3] = static_cast<unsigned char>(i);
        }
    }
    return kThinned;
}

/* The rows of the invariant category (number nbr_categories): every base
 * kept. */
void KeepInvariantRows(DrawRow *rows, int nbr_categories) {
    for (int i = 0; i < 4; ++i) {
        DrawRow &row = rows[4 * nbr_categories + i];
        for (int k = 0; k < 3; ++k) row.thresholds[k] = 0.0;
        for (int k = 0; k < 4; ++k) row.outcome[k] = static_cast<unsigned char>(i);
    }
}

/* Step 1 of the draws: each site's category and the root's base. */
void DrawRoot(const SubstitutionModel *model, const SiteRates *rates, size_t sites,
              unsigned char *root_states, unsigned char *categories) {
    const int nbr_categories = rates->nbr_categories;
    const double invariant = rates->invariant;
    const double *const pi = model->frequencies;
    const double root_thresholds[3] = {pi[0], pi[0] + pi[1], pi[0] + pi[1] + pi[2]};
    const DrawRow root_row = {{root_thresholds[0], root_thresholds[1], root_thresholds[2]},
                              {0, 1, 2, 3}};
    const bool draw_categories = nbr_categories > 1 || invariant > 0.0;
    const double variable = 1.0 - invariant;
    for (size_t s = 0; s < sites; ++s) {
        if (draw_categories) {
            const double u = unif_rand();
            int c;
            if (u < invariant) {
                c = nbr_categories;
            } else {
                c = static_cast<int>((u - invariant) / variable * nbr_categories);
                if (c >= nbr_categories) c = nbr_categories - 1;
            }
            categories[s] = static_cast<unsigned char>(c);
        } else {
            categories[s] = 0;
        }
        root_states[s] = Pick(root_row, unif_rand());
    }
}

}  // namespace

int BuildSubstitutionModel(const double *frequencies, const double *exchangeabilities,
                           SubstitutionModel *model) {
    double total = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (!(frequencies[i] > 0.0 && frequencies[i] <= 1.0)) return 0;
        total += frequencies[i];
    }
    double exchange[16] = {0.0};
    int pair = 0, any = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j, ++pair) {
            const double x = exchangeabilities[pair];
            if (!(x >= 0.0 && x <= 1e300)) return 0;
            exchange[4 * i + j] = exchange[4 * j + i] = x;
            any = any || x > 0.0;
        }
    }
    if (!any) return 0;
    double *const pi = model->frequencies;
    for (int i = 0; i < 4; ++i) pi[i] = frequencies[i] / total;
    /* Q and its mean rate at equilibrium. */
    double q[16];
    double mean_rate = 0.0;
    for (int i = 0; i < 4; ++i) {
        double out = 0.0;
        for (int j = 0; j < 4; ++j) {
            q[4 * i + j] = i == j ? 0.0 : exchange[4 * i + j] * pi[j];
            out += q[4 * i + j];
        }
        q[4 * i + i] = -out;
        mean_rate += pi[i] * out;
    }
    /* The symmetric D^1/2 Q D^-1/2, of the scaled Q. */
    double b[16], u[16], root[4];
    for (int i = 0; i < 4; ++i) root[i] = std::sqrt(pi[i]);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            b[4 * i + j] = i == j ? q[4 * i + i] / mean_rate
                                  : exchange[4 * i + j] * root[i] * root[j] / mean_rate;
        }
    }
    if (!SymmetricEigen4(b, u)) return 0;
    for (int k = 0; k < 4; ++k) model->eigenvalues[k] = b[4 * k + k] < 0.0 ? b[4 * k + k] : 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            model->left[4 * i + k] = u[4 * i + k] / root[i];
            model->right[4 * k + i] = u[4 * i + k] * root[i];
        }
    }
    return 1;
}

void TransitionMatrix(const SubstitutionModel *model, double distance, double *p) {
    if (distance == 0.0) {
        for (int i = 0; i < 16; ++i) p[i] = i % 5 == 0 ? 1.0 : 0.0;
        return;
    }
    double decay[4];
    for (int k = 0; k < 4; ++k) decay[k] = std::exp(model->eigenvalues[k] * distance);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                sum += model->left[4 * i + k] * decay[k] * model->right[4 * k + j];
            }
            p[4 * i + j] = sum;
        }
    }
}

size_t SequenceOrderInts(const SequenceTree *tree) {
    return 4 * (static_cast<size_t>(tree->nbr_nodes) + 2) + static_cast<size_t>(tree->nbr_edges);
}

int SequenceEdgeOrder(const SequenceTree *tree, int *order, int *work) {
    const int nodes = tree->nbr_nodes;
    int *const nbr_children = work;
    int *const start = nbr_children + (nodes + 2);
    int *const next = start + (nodes + 2); /* has a parent; then the next child */
    int *const stack = next + (nodes + 2);
    int *const child_edges = stack + (nodes + 2);
    std::memset(nbr_children, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const int p = tree->parents[e], c = tree->children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes || next[c]) return 0;
        next[c] = 1;
        ++nbr_children[p];
    }
    int root = 0;
    for (int v = 1; v <= nodes; ++v) {
        if (!next[v]) {
            if (root != 0) return 0;
            root = v;
        }
    }
    if (root == 0) return 0;
    start[1] = 0;
    for (int v = 1; v <= nodes; ++v) start[v + 1] = start[v] + nbr_children[v];
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const int p = tree->parents[e];
        child_edges[start[p] + next[p]++] = e;
    }
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    int depth = 0, placed = 0;
    stack[depth++] = root;
    while (depth > 0) {
        const int v = stack[depth - 1];
        if (next[v] < nbr_children[v]) {
            const int e = child_edges[start[v] + next[v]++];
            order[placed++] = e;
            stack[depth++] = tree->children[e];
        } else {
            --depth;
        }
    }
    return placed == tree->nbr_edges && placed == nodes - 1 ? root : 0;
}

size_t SequenceTableBytes(const SiteRates *rates) {
    return sizeof(DrawRow) * 4 * (static_cast<size_t>(rates->nbr_categories) + 1);
}

namespace {

/* Step 2 for one edge of a kind EdgeRows gave: the child's `sites` bases
 * from its parent's, with the edge's rows. */
void DrawEdgeStates(int kind, double change, const DrawRow *rows, const unsigned char *parent,
                    unsigned char *child, const unsigned char *categories, int nbr_sites) {
    const size_t sites = static_cast<size_t>(nbr_sites);
    if (kind == kKept) {
        std::memcpy(child, parent, sites);
    } else if (kind == kDense) {
        for (size_t s = 0; s < sites; ++s) {
            child[s] = Pick(rows[4 * categories[s] + parent[s]], unif_rand());
        }
    } else {
        std::memcpy(child, parent, sites);
        const double log_stay = std::log1p(-change);
        double s = -1.0; /* the last site where a change was possible */
        const double last = static_cast<double>(nbr_sites) - 1.0;
        for (;;) {
            const double gap = std::floor(std::log(unif_rand()) / log_stay);
            if (!(gap < last - s)) break;
            s += gap + 1.0;
            const size_t site = static_cast<size_t>(s);
            child[site] = Pick(rows[4 * categories[site] + parent[site]], unif_rand());
        }
    }
}

}  // namespace

int DrawSequences(const SubstitutionModel *model, const SiteRates *rates, double rate,
                  const SequenceTree *tree, const int *order, int root, int nbr_sites,
                  unsigned char *states, unsigned char *categories, void *tables) {
    const size_t sites = static_cast<size_t>(nbr_sites);
    DrawRow *const rows = static_cast<DrawRow *>(tables);
    /* 1. Each site's category and the root's base. */
    DrawRoot(model, rates, sites, states + static_cast<size_t>(root - 1) * sites, categories);
    if (InterruptDue(2.0 * nbr_sites)) return 0;
    KeepInvariantRows(rows, rates->nbr_categories);
    /* 2. Edge by edge, parents before children. */
    for (int k = 0; k < tree->nbr_edges; ++k) {
        const int e = order[k];
        const unsigned char *const parent =
            states + static_cast<size_t>(tree->parents[e] - 1) * sites;
        unsigned char *const child = states + static_cast<size_t>(tree->children[e] - 1) * sites;
        double change;
        const int kind = EdgeRows(model, rates, rate * tree->lengths[e], rows, &change);
        DrawEdgeStates(kind, change, rows, parent, child, categories, nbr_sites);
        if (InterruptDue(nbr_sites)) return 0;
    }
    return 1;
}

namespace {

/* ape's codes of the bases 0 .. 3. */
const unsigned char kApeCodes[4] = {0x88, 0x28, 0x48, 0x18};

/* Eight bases 0 .. 3 (A, C, G, T), one a byte, as ape's codes a byte at a
 * time without a table: each code is 0x08 with one bit of the high
 * nibble, A's the highest. */
inline uint64_t EightCodes(uint64_t bases) {
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t low = bases & ones, high = (bases >> 1) & ones;
    const uint64_t a = (low | high) ^ ones, c = low & ~high, g = high & ~low, t = low & high;
    return (ones * 0x08) | (t << 4) | (c << 5) | (g << 6) | (a << 7);
}

/* The 8 x 8 bytes of rows[0 .. 7] (row r the word rows[r], byte k its
 * k-th in memory order) transposed: byte r of column k to columns[k] + r. */
inline void Transpose8(const uint64_t *rows, unsigned char *const *columns) {
#if defined(__SSE2__)
    const __m128i a0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 0));
    const __m128i a1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 1));
    const __m128i a2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 2));
    const __m128i a3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 3));
    const __m128i a4 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 4));
    const __m128i a5 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 5));
    const __m128i a6 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 6));
    const __m128i a7 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + 7));
    /* pairs of rows byte by byte, then fours by pairs, then eights */
    const __m128i b0 = _mm_unpacklo_epi8(a0, a1), b1 = _mm_unpacklo_epi8(a2, a3);
    const __m128i b2 = _mm_unpacklo_epi8(a4, a5), b3 = _mm_unpacklo_epi8(a6, a7);
    const __m128i c0 = _mm_unpacklo_epi16(b0, b1), c1 = _mm_unpackhi_epi16(b0, b1);
    const __m128i c2 = _mm_unpacklo_epi16(b2, b3), c3 = _mm_unpackhi_epi16(b2, b3);
    const __m128i d[4] = {_mm_unpacklo_epi32(c0, c2), _mm_unpackhi_epi32(c0, c2),
                          _mm_unpacklo_epi32(c1, c3), _mm_unpackhi_epi32(c1, c3)};
    for (int k = 0; k < 4; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(columns[2 * k]), d[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(columns[2 * k + 1]),
                         _mm_unpackhi_epi64(d[k], d[k]));
    }
#else
    unsigned char in[8][8];
    std::memcpy(in, rows, 64);
    for (int k = 0; k < 8; ++k) {
        for (int r = 0; r < 8; ++r) columns[k][r] = in[r][k];
    }
#endif
}

/* `count` bytes all of the byte of `word` (eight copies). */
inline void FillBytes(unsigned char *bytes, size_t count, uint64_t word) {
    if (count < 8) {
        for (size_t t = 0; t < count; ++t) bytes[t] = static_cast<unsigned char>(word);
        return;
    }
    size_t t = 0;
    for (; t + 8 <= count; t += 8) std::memcpy(bytes + t, &word, 8);
    if (t < count) std::memcpy(bytes + count - 8, &word, 8);
}

/* Grows the array *array of `count` items of `size` bytes to hold at least
 * `needed`, at least doubling; false when the storage cannot be had (the
 * array is then as it was). */
bool GrowArray(void **array, size_t *capacity, size_t count, size_t needed, size_t size) {
    if (needed <= *capacity) return true;
    size_t grown = *capacity < 1024 ? 1024 : 2 * *capacity;
    if (grown < needed) grown = needed;
    void *const larger = AcquireMemory(grown * size, 0);
    if (larger == nullptr) return false;
    if (count > 0) std::memcpy(larger, *array, count * size);
    ReleaseMemory(*array);
    *array = larger;
    *capacity = grown;
    return true;
}

template <typename T>
bool Grow(T **array, size_t *capacity, size_t count, size_t needed) {
    void *data = *array;
    const bool grown = GrowArray(&data, capacity, count, needed, sizeof(T));
    *array = static_cast<T *>(data);
    return grown;
}

/* The child's base for each of the parent's four bases, two bits each
 * (the parent's base i at bits 2i), as a function of the draw u for the
 * four rows of one category: Pick gives row i's outcome[number of its
 * thresholds at most u] (they do not decrease), so the map is constant
 * between the rows' thresholds merged, and maps[number of bounds at most
 * u] is the map of Pick(rows[0], u) .. Pick(rows[3], u). */
struct MapTable {
    double bounds[12]; /* the rows' thresholds, sorted, each once */
    int nbr_bounds;
    unsigned char maps[13];
};

void BuildMapTable(const DrawRow *rows, MapTable *table) {
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double t = rows[i].thresholds[j];
            int at = 0;
            while (at < n && table->bounds[at] < t) ++at;
            if (at < n && table->bounds[at] == t) continue;
            for (int m = n; m > at; --m) table->bounds[m] = table->bounds[m - 1];
            table->bounds[at] = t;
            ++n;
        }
    }
    table->nbr_bounds = n;
    for (int m = 0; m <= n; ++m) {
        unsigned int map = 0;
        for (int i = 0; i < 4; ++i) {
            int count = 0;
            if (m > 0) {
                for (int j = 0; j < 3; ++j) count += rows[i].thresholds[j] <= table->bounds[m - 1];
            }
            map |= static_cast<unsigned int>(rows[i].outcome[count]) << (2 * i);
        }
        table->maps[m] = static_cast<unsigned char>(map);
    }
}

inline unsigned char BaseMap(const MapTable &table, double u) {
    int m = 0;
    for (int j = 0; j < table.nbr_bounds; ++j) m += u >= table.bounds[j];
    return table.maps[m];
}

/* Sites a block of the second pass holds: every array of a block's
 * changes in L1 or L2, and the block's columns of the alignment written
 * in one sweep. */
constexpr size_t kBlockSites = 4096;

/* The by-sites way admits a tree when the expected changes per site, over
 * its edges, are at most its nodes / kNodesPerChange (each change costs a
 * few times the copy of a base at every node), and its edges fit beside a
 * change's bases in 32 bits. */
constexpr double kNodesPerChange = 8.0;
constexpr int kMostEdgesBySites = 1 << 24;

/* The scratch of the by-sites way, carved from one block. */
struct SiteScratch {
    size_t *event_begin; /* per edge position: its first site in the store */
    size_t *event_end;
    size_t *base_begin; /* and its first map of bases */
    size_t *cursor;     /* the next site the second pass has not placed */
    size_t *block_end;
    unsigned int *subtree_end; /* the first position past the child's subtree */
    unsigned int *tip_begin;   /* the child's tips in tip_order */
    unsigned int *tip_count;
    unsigned int *tip_order;
    unsigned int *run_end; /* per place in tip_order: past its run of rows one after another */
    unsigned int *stack_end;
    unsigned int *node_tips; /* by node, from 1 */
    unsigned int *node_size;
    size_t *block_start; /* a block's changes by site, kBlockSites + 1 */
    size_t *block_fill;
    unsigned int *stack_base;
    MapTable *map_tables; /* per category, the invariant one last */
    unsigned char *kind;
    unsigned char *root_bases;
};

size_t Align8(size_t bytes) { return (bytes + 7) / 8 * 8; }

size_t CarveSiteScratch(const SequenceTree *tree, const SiteRates *rates, size_t sites,
                        unsigned char *base, SiteScratch *s) {
    const size_t edges = static_cast<size_t>(tree->nbr_edges) + 1;
    const size_t nodes = static_cast<size_t>(tree->nbr_nodes) + 1;
    const size_t tips = static_cast<size_t>(tree->nbr_tips) + 1;
    size_t at = 0;
    auto take = [&](size_t bytes) {
        unsigned char *const here = base == nullptr ? nullptr : base + at;
        at += Align8(bytes);
        return here;
    };
    SiteScratch c;
    c.event_begin = reinterpret_cast<size_t *>(take(edges * sizeof(size_t)));
    c.event_end = reinterpret_cast<size_t *>(take(edges * sizeof(size_t)));
    c.base_begin = reinterpret_cast<size_t *>(take(edges * sizeof(size_t)));
    c.cursor = reinterpret_cast<size_t *>(take(edges * sizeof(size_t)));
    c.block_end = reinterpret_cast<size_t *>(take(edges * sizeof(size_t)));
    c.subtree_end = reinterpret_cast<unsigned int *>(take(edges * sizeof(unsigned int)));
    c.tip_begin = reinterpret_cast<unsigned int *>(take(edges * sizeof(unsigned int)));
    c.tip_count = reinterpret_cast<unsigned int *>(take(edges * sizeof(unsigned int)));
    c.tip_order = reinterpret_cast<unsigned int *>(take(tips * sizeof(unsigned int)));
    c.run_end = reinterpret_cast<unsigned int *>(take(tips * sizeof(unsigned int)));
    c.stack_end = reinterpret_cast<unsigned int *>(take(edges * sizeof(unsigned int)));
    c.node_tips = reinterpret_cast<unsigned int *>(take(nodes * sizeof(unsigned int)));
    c.node_size = reinterpret_cast<unsigned int *>(take(nodes * sizeof(unsigned int)));
    c.block_start = reinterpret_cast<size_t *>(take((kBlockSites + 1) * sizeof(size_t)));
    c.block_fill = reinterpret_cast<size_t *>(take((kBlockSites + 1) * sizeof(size_t)));
    c.map_tables = reinterpret_cast<MapTable *>(
        take((static_cast<size_t>(rates->nbr_categories) + 1) * sizeof(MapTable)));
    c.kind = take(edges);
    c.stack_base = reinterpret_cast<unsigned int *>(take(edges * sizeof(unsigned int)));
    c.root_bases = take(sites);
    if (s != nullptr) *s = c;
    return at;
}

/* The first pass for one edge of a kind EdgeRows gave, at position k of
 * the order: its possible changes into the store, after those of the
 * edges before it (*nbr_events sites and *nbr_maps maps of bases so far).
 * Returns 1, or -1 when storage could not be acquired. */
int DrawEdgeChanges(int kind, double change, const MapTable *tables, int k, int nbr_sites,
                    SiteScratch *s, const unsigned char *categories, AlignmentStore *store,
                    size_t *events, size_t *maps_so_far) {
    const size_t sites = static_cast<size_t>(nbr_sites);
    size_t nbr_events = *events, nbr_maps = *maps_so_far;
    s->kind[k] = static_cast<unsigned char>(kind);
    s->event_begin[k] = nbr_events;
    s->base_begin[k] = nbr_maps;
    if (kind == kDense) {
        if (!Grow(&store->bases, &store->base_capacity, nbr_maps, nbr_maps + sites)) return -1;
        unsigned char *const maps = store->bases + nbr_maps;
        for (size_t site = 0; site < sites; ++site) {
            maps[site] = BaseMap(tables[categories[site]], unif_rand());
        }
        nbr_maps += sites;
    } else if (kind == kThinned) {
        /* room for the expected sites and more, grown if need be */
        const double expected = change * nbr_sites;
        const size_t room = static_cast<size_t>(expected + 8.0 * std::sqrt(expected)) + 64;
        if (!Grow(&store->sites, &store->site_capacity, nbr_events, nbr_events + room) ||
            !Grow(&store->bases, &store->base_capacity, nbr_maps, nbr_maps + room)) {
            return -1;
        }
        const double log_stay = std::log1p(-change);
        double at = -1.0; /* the last site where a change was possible */
        const double last = static_cast<double>(nbr_sites) - 1.0;
        for (;;) {
            const double gap = std::floor(std::log(unif_rand()) / log_stay);
            if (!(gap < last - at)) break;
            at += gap + 1.0;
            const size_t site = static_cast<size_t>(at);
            if (nbr_events == store->site_capacity || nbr_maps == store->base_capacity) {
                if (!Grow(&store->sites, &store->site_capacity, nbr_events, nbr_events + 1) ||
                    !Grow(&store->bases, &store->base_capacity, nbr_maps, nbr_maps + 1)) {
                    return -1;
                }
            }
            store->sites[nbr_events++] = static_cast<unsigned int>(site);
            store->bases[nbr_maps++] = BaseMap(tables[categories[site]], unif_rand());
        }
    }
    s->event_end[k] = nbr_events;
    *events = nbr_events;
    *maps_so_far = nbr_maps;
    return 1;
}

/* The first pass: every draw of DrawSequences in its order, the root's
 * bases into s->root_bases and each edge's possible changes into the
 * store. */
int DrawChanges(const SubstitutionModel *model, const SiteRates *rates, double rate,
                const SequenceTree *tree, const int *order, int nbr_sites, SiteScratch *s,
                unsigned char *categories, DrawRow *rows, AlignmentStore *store) {
    const size_t sites = static_cast<size_t>(nbr_sites);
    DrawRoot(model, rates, sites, s->root_bases, categories);
    if (InterruptDue(2.0 * nbr_sites)) return 0;
    const int nbr_categories = rates->nbr_categories;
    KeepInvariantRows(rows, nbr_categories);
    MapTable *const tables = s->map_tables;
    BuildMapTable(rows + 4 * nbr_categories, tables + nbr_categories);
    size_t nbr_events = 0, nbr_maps = 0;
    for (int k = 0; k < tree->nbr_edges; ++k) {
        const int e = order[k];
        double change;
        const int kind = EdgeRows(model, rates, rate * tree->lengths[e], rows, &change);
        if (kind != kKept) {
            for (int c = 0; c < nbr_categories; ++c) BuildMapTable(rows + 4 * c, tables + c);
        }
        if (DrawEdgeChanges(kind, change, tables, k, nbr_sites, s, categories, store, &nbr_events,
                            &nbr_maps) != 1) {
            return -1;
        }
        if (InterruptDue(nbr_sites)) return 0;
    }
    return 1;
}

/* The second pass: the alignment block by block of sites, each site's
 * column from the root's base and the site's changes, in the order of
 * the edges (ancestors first), each written into the tips below it. */
int WriteChanges(const SequenceTree *tree, const int *order, int nbr_sites, SiteScratch *s,
                 AlignmentStore *store, unsigned char *cells) {
    const int nbr_edges = tree->nbr_edges;
    const size_t sites = static_cast<size_t>(nbr_sites);
    const size_t tips = static_cast<size_t>(tree->nbr_tips);
    /* Each edge's subtree, as positions in `order` and as tips. */
    for (int v = 1; v <= tree->nbr_nodes; ++v) {
        s->node_size[v] = 1;
        s->node_tips[v] = v <= tree->nbr_tips ? 1 : 0;
    }
    for (int k = nbr_edges - 1; k >= 0; --k) {
        const int e = order[k];
        s->node_size[tree->parents[e]] += s->node_size[tree->children[e]];
        s->node_tips[tree->parents[e]] += s->node_tips[tree->children[e]];
    }
    unsigned int placed_tips = 0;
    for (int k = 0; k < nbr_edges; ++k) {
        const int c = tree->children[order[k]];
        s->subtree_end[k] = static_cast<unsigned int>(k) + s->node_size[c];
        s->tip_begin[k] = placed_tips;
        s->tip_count[k] = s->node_tips[c];
        if (c <= tree->nbr_tips) s->tip_order[placed_tips++] = static_cast<unsigned int>(c - 1);
        s->cursor[k] = s->event_begin[k];
    }
    /* The tips below an edge as runs of rows one after another (all of
     * them one run for tips numbered in the order of the walk, as
     * tindrel's trees number them). */
    for (unsigned int t = placed_tips; t-- > 0;) {
        s->run_end[t] = t + 1 < placed_tips && s->tip_order[t + 1] == s->tip_order[t] + 1
                            ? s->run_end[t + 1]
                            : t + 1;
    }
    const unsigned int *const subtree_end = s->subtree_end;
    const unsigned int *const tip_begin = s->tip_begin;
    const unsigned int *const tip_count = s->tip_count;
    const unsigned int *const tip_order = s->tip_order;
    const unsigned int *const run_end = s->run_end;
    const unsigned char *const root_bases = s->root_bases;
    unsigned int *const stack_end = s->stack_end;
    unsigned int *const stack_base = s->stack_base;
    uint64_t words[4];
    for (int b = 0; b < 4; ++b) words[b] = 0x0101010101010101ULL * kApeCodes[b];
    for (size_t from = 0; from < sites; from += kBlockSites) {
        const size_t to = sites - from < kBlockSites ? sites : from + kBlockSites;
        const size_t width = to - from;
        /* The block's changes by site, each site's in the edges' order. */
        size_t *const start = s->block_start;
        size_t *const fill = s->block_fill;
        std::memset(start, 0, (width + 1) * sizeof(size_t));
        size_t dense = 0;
        for (int k = 0; k < nbr_edges; ++k) {
            if (s->kind[k] == kDense) {
                ++dense;
            } else if (s->kind[k] == kThinned) {
                size_t c = s->cursor[k];
                const size_t end = s->event_end[k];
                for (; c < end && store->sites[c] < to; ++c) ++start[store->sites[c] - from + 1];
                s->block_end[k] = c;
            }
        }
        for (size_t i = 0; i < width; ++i) start[i + 1] += start[i] + dense;
        const size_t nbr_changes = start[width];
        if (!Grow(&store->changes, &store->change_capacity, 0, nbr_changes)) return -1;
        std::memcpy(fill, start, width * sizeof(size_t));
        unsigned int *const changes = store->changes;
        for (int k = 0; k < nbr_edges; ++k) {
            const unsigned int position = static_cast<unsigned int>(k) << 8;
            if (s->kind[k] == kDense) {
                const unsigned char *const maps = store->bases + s->base_begin[k] + from;
                for (size_t i = 0; i < width; ++i) changes[fill[i]++] = position | maps[i];
            } else if (s->kind[k] == kThinned) {
                const size_t first = s->event_begin[k], end = s->block_end[k];
                const unsigned char *const maps = store->bases + s->base_begin[k];
                for (size_t c = s->cursor[k]; c < end; ++c) {
                    changes[fill[store->sites[c] - from]++] = position | maps[c - first];
                }
                s->cursor[k] = end;
            }
        }
        /* Site by site: the root's base everywhere, then each change with
         * the nearest change above it (a stack of the changes whose
         * subtrees hold it) giving its parent's base. */
        for (size_t i = 0; i < width; ++i) {
            const unsigned int root_base = root_bases[from + i];
            unsigned char *const column = cells + (from + i) * tips;
            FillBytes(column, tips, words[root_base]);
            int depth = 0;
            const size_t last = start[i + 1];
            for (size_t c = start[i]; c < last; ++c) {
                const unsigned int change = changes[c];
                const unsigned int k = change >> 8;
                while (depth > 0 && k >= stack_end[depth - 1]) --depth;
                const unsigned int parent = depth > 0 ? stack_base[depth - 1] : root_base;
                const unsigned int child = (change >> (2 * parent)) & 3;
                if (child == parent) continue;
                const uint64_t word = words[child];
                const unsigned int end = tip_begin[k] + tip_count[k];
                for (unsigned int t = tip_begin[k]; t < end;) {
                    const unsigned int past = run_end[t] < end ? run_end[t] : end;
                    FillBytes(column + tip_order[t], past - t, word);
                    t = past;
                }
                stack_end[depth] = subtree_end[k];
                stack_base[depth++] = child;
            }
        }
        if (InterruptDue(static_cast<double>(width) * tree->nbr_tips / 16)) return 0;
    }
    return 1;
}

}  // namespace

void WriteSequenceAlignment(const unsigned char *states, int nbr_tips, int nbr_sites,
                            unsigned char *cells) {
    const size_t sites = static_cast<size_t>(nbr_sites), tips = static_cast<size_t>(nbr_tips);
    const size_t tile_tips = tips - tips % 8, tile_sites = sites - sites % 8;
    for (size_t s = 0; s < tile_sites; s += 8) {
        for (size_t tip = 0; tip < tile_tips; tip += 8) {
            uint64_t rows[8];
            unsigned char *columns[8];
            for (int r = 0; r < 8; ++r) {
                std::memcpy(&rows[r], states + (tip + static_cast<size_t>(r)) * sites + s, 8);
                rows[r] = EightCodes(rows[r]);
                columns[r] = cells + (s + static_cast<size_t>(r)) * tips + tip;
            }
            Transpose8(rows, columns);
        }
    }
    for (size_t s = 0; s < sites; ++s) {
        const size_t from = s < tile_sites ? tile_tips : 0;
        unsigned char *const column = cells + s * tips;
        for (size_t tip = from; tip < tips; ++tip) column[tip] = kApeCodes[states[tip * sites + s]];
    }
}

void PlanAlignment(const SubstitutionModel *model, const SiteRates *rates, double rate,
                   const SequenceTree *tree, int nbr_sites, AlignmentPlan *plan) {
    double changes = 0.0;
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const double distance = rate * tree->lengths[e];
        if (distance == 0.0) continue;
        double p[4 * SEQUENCE_MOST_CATEGORIES][4];
        const double q = EdgeMatrices(model, rates, distance, p);
        if (q > SEQUENCE_DENSE_CHANCE) {
            changes += 1.0;
        } else if (q > 0.0) {
            changes += q;
        }
    }
    const size_t sites = static_cast<size_t>(nbr_sites);
    plan->changes_per_site = changes;
    plan->by_sites = tree->nbr_edges < kMostEdgesBySites &&
                     changes * kNodesPerChange <= static_cast<double>(tree->nbr_nodes);
    plan->scratch_bytes = plan->by_sites ? CarveSiteScratch(tree, rates, sites, nullptr, nullptr)
                                         : static_cast<size_t>(tree->nbr_nodes) * sites;
}

int DrawAlignment(const SubstitutionModel *model, const SiteRates *rates, double rate,
                  const SequenceTree *tree, const int *order, int root, int nbr_sites,
                  const AlignmentPlan *plan, void *scratch, unsigned char *categories, void *tables,
                  AlignmentStore *store, unsigned char *cells) {
    unsigned char *const bytes = static_cast<unsigned char *>(scratch);
    if (!plan->by_sites) {
        if (!DrawSequences(model, rates, rate, tree, order, root, nbr_sites, bytes, categories,
                           tables)) {
            return 0;
        }
        WriteSequenceAlignment(bytes, tree->nbr_tips, nbr_sites, cells);
        return InterruptDue(static_cast<double>(tree->nbr_tips) * nbr_sites / 16) ? 0 : 1;
    }
    SiteScratch s;
    CarveSiteScratch(tree, rates, static_cast<size_t>(nbr_sites), bytes, &s);
    const int drawn = DrawChanges(model, rates, rate, tree, order, nbr_sites, &s, categories,
                                  static_cast<DrawRow *>(tables), store);
    if (drawn != 1) return drawn;
    return WriteChanges(tree, order, nbr_sites, &s, store, cells);
}

void ReleaseAlignmentStore(AlignmentStore *store) {
    ReleaseMemory(store->sites);
    ReleaseMemory(store->bases);
    ReleaseMemory(store->changes);
    store->sites = nullptr;
    store->bases = nullptr;
    store->changes = nullptr;
    store->site_capacity = store->base_capacity = store->change_capacity = 0;
}

namespace {

/* A prepared edge (SequenceEdgeBytes bytes): this header, then its rows
 * (4 per category, the invariant category's last), then its maps of
 * bases (one per category, the invariant one last). */
struct PreparedEdge {
    double change;
    int kind;
};

size_t PreparedRowsAt() { return Align8(sizeof(PreparedEdge)); }

size_t PreparedMapsAt(const SiteRates *rates) {
    return PreparedRowsAt() + Align8(SequenceTableBytes(rates));
}

const PreparedEdge *EdgeHeader(const void *edge) { return static_cast<const PreparedEdge *>(edge); }

const DrawRow *EdgeDrawRows(const void *edge) {
    return reinterpret_cast<const DrawRow *>(static_cast<const unsigned char *>(edge) +
                                             PreparedRowsAt());
}

const MapTable *EdgeMaps(const void *edge, const SiteRates *rates) {
    return reinterpret_cast<const MapTable *>(static_cast<const unsigned char *>(edge) +
                                              PreparedMapsAt(rates));
}

}  // namespace

size_t SequenceEdgeBytes(const SiteRates *rates) {
    return PreparedMapsAt(rates) +
           Align8((static_cast<size_t>(rates->nbr_categories) + 1) * sizeof(MapTable));
}

double PrepareSequenceEdge(const SubstitutionModel *model, const SiteRates *rates, double distance,
                           void *edge) {
    unsigned char *const bytes = static_cast<unsigned char *>(edge);
    PreparedEdge *const header = reinterpret_cast<PreparedEdge *>(bytes);
    DrawRow *const rows = reinterpret_cast<DrawRow *>(bytes + PreparedRowsAt());
    MapTable *const maps = reinterpret_cast<MapTable *>(bytes + PreparedMapsAt(rates));
    const int nbr_categories = rates->nbr_categories;
    double change;
    header->kind = EdgeRows(model, rates, distance, rows, &change);
    header->change = change;
    if (header->kind != kKept) {
        KeepInvariantRows(rows, nbr_categories);
        for (int c = 0; c <= nbr_categories; ++c) BuildMapTable(rows + 4 * c, maps + c);
    }
    return header->kind == kKept ? 0.0 : change;
}

void DrawSequenceRoots(const SubstitutionModel *model, const SiteRates *rates, int nbr_sites,
                       unsigned char *root_bases, unsigned char *categories) {
    DrawRoot(model, rates, static_cast<size_t>(nbr_sites), root_bases, categories);
}

void PlanAlignmentSpan(const SiteRates *rates, const SequenceTree *tree, const void *const *edges,
                       int nbr_sites, AlignmentPlan *plan) {
    double changes = 0.0;
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const PreparedEdge *const header = EdgeHeader(edges[e]);
        if (header->kind == kDense) {
            changes += 1.0;
        } else if (header->kind == kThinned) {
            changes += header->change;
        }
    }
    plan->changes_per_site = changes;
    plan->by_sites = tree->nbr_edges < kMostEdgesBySites &&
                     changes * kNodesPerChange <= static_cast<double>(tree->nbr_nodes);
    plan->scratch_bytes =
        plan->by_sites ? CarveSiteScratch(tree, rates, 0, nullptr, nullptr)
                       : static_cast<size_t>(tree->nbr_nodes) * static_cast<size_t>(nbr_sites);
}

int DrawAlignmentSpan(const SiteRates *rates, const SequenceTree *tree, const int *order, int root,
                      int nbr_sites, const unsigned char *root_bases,
                      const unsigned char *categories, const void *const *edges,
                      const AlignmentPlan *plan, void *scratch, AlignmentStore *store,
                      unsigned char *cells) {
    const size_t sites = static_cast<size_t>(nbr_sites);
    unsigned char *const bytes = static_cast<unsigned char *>(scratch);
    if (!plan->by_sites) {
        std::memcpy(bytes + static_cast<size_t>(root - 1) * sites, root_bases, sites);
        for (int k = 0; k < tree->nbr_edges; ++k) {
            const int e = order[k];
            const PreparedEdge *const header = EdgeHeader(edges[e]);
            DrawEdgeStates(header->kind, header->change, EdgeDrawRows(edges[e]),
                           bytes + static_cast<size_t>(tree->parents[e] - 1) * sites,
                           bytes + static_cast<size_t>(tree->children[e] - 1) * sites, categories,
                           nbr_sites);
            if (InterruptDue(nbr_sites)) return 0;
        }
        WriteSequenceAlignment(bytes, tree->nbr_tips, nbr_sites, cells);
        return InterruptDue(static_cast<double>(tree->nbr_tips) * nbr_sites / 16) ? 0 : 1;
    }
    SiteScratch s;
    CarveSiteScratch(tree, rates, 0, bytes, &s);
    s.root_bases = const_cast<unsigned char *>(root_bases); /* only read */
    size_t nbr_events = 0, nbr_maps = 0;
    for (int k = 0; k < tree->nbr_edges; ++k) {
        const int e = order[k];
        const PreparedEdge *const header = EdgeHeader(edges[e]);
        if (DrawEdgeChanges(header->kind, header->change, EdgeMaps(edges[e], rates), k, nbr_sites,
                            &s, categories, store, &nbr_events, &nbr_maps) != 1) {
            return -1;
        }
        if (InterruptDue(nbr_sites)) return 0;
    }
    return WriteChanges(tree, order, nbr_sites, &s, store, cells);
}
