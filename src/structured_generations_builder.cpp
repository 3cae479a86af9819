/*
 * Wright-Fisher with demes, one locus: the genealogy of lineages that live
 * in demes (demography.h), each deme with its own history of sizes, that
 * move between demes going back in time and meet only within one. It
 * fills the store as BuildTreeGenerationsHistory does (tree, list and
 * nbr_nodes, merges of many children at once, at most MAX_CHILDREN a
 * node, build_failure_generation where a group is larger), and with one
 * deme, no migration and no event it is that builder: the same draws and
 * the same genealogy, node for node.
 *
 * The draws, all through unif_rand, are made in this order. Generation
 * g = 1, 2, ... is drawn while more than one lineage is left:
 * 1. The events whose time t is below g and that have not applied yet
 *    apply, in record order (so an event at time t applies before
 *    generation t + 1 is drawn, one at time 0 before generation 1). A
 *    split moves every lineage of its source to its destination, without
 *    a draw; a mass migration draws one uniform u for each lineage of its
 *    source, in slot order, and moves that lineage to its destination
 *    when u < proportion.
 * 2. No draw: the migration matrix of generation g is that of the last
 *    migration epoch whose start is below g (for whole-number starts, at
 *    most g - 1), by the events' rule, so that a split and the epoch that
 *    closes its derived demes take effect in the same generation. The
 *    size N_j(g) of deme j is what BuildTreeGenerationsHistory takes from
 *    deme j's history for generation g (its last epoch whose start is at
 *    most g; max(1, trunc(size)) gene copies).
 * 3. Each lineage, in slot order, first moves: when the row of its deme
 *    i has an entry other than 0, one uniform u, and the lineage moves to
 *    the first deme c whose cumulative sum m[i][0] + ... + m[i][c] (the
 *    diagonal counted as 0) is above u, or stays where none is; a row of
 *    zeros draws nothing. Then it draws its parent among the N_c(g)
 *    copies of the deme c it is in: one uniform, trunc(u N_c(g)), as the
 *    one-deme builder draws a label.
 * 4. Lineages of one deme that drew the same parent merge, many at once,
 *    by the one-deme builder's rule on labels (deme, parent): its scan
 *    (MergeByScan, for a store without scratch) or the merge pass by
 *    groups (MergeByGroups), which make the same nodes in the same order
 *    and move the last active lineage into each slot a merge vacates. The
 *    label of a lineage of deme c is its parent plus the sizes of the
 *    demes before c; in a generation whose sizes add up beyond a 32-bit
 *    label, the pairs (deme, parent) are numbered apart first.
 *
 * Nothing else draws. Lineages that can never meet do not make the build
 * run for ever: once no event is left to apply and the last migration
 * epoch holds, the build looks, at the start of each generation (after
 * its events, before its draws) and without a draw, whether two of its
 * lineages are in demes from which no sequence of moves the matrix
 * allows can ever bring them into one deme in the same generation (the
 * chain of their pair of demes never reaches a pair of one deme), and
 * returns TINDREL_CLOCK_OUT_OF_RANGE when they are; it stops looking once
 * no pair of the demes its lineages can reach is so. R refuses such
 * scenarios before any draw.
 *
 * An interrupt is looked for through InterruptDue at the start of each
 * generation, counting, as the one-deme builder does, the lineages that
 * draw their parents in it, and besides the draws of its events and the
 * moves of the generation before. The build's own storage (the deme of
 * each node slot, the demes' sizes and rows) comes from AcquireMemory;
 * when it cannot be had the build returns TINDREL_STORAGE_EXHAUSTED with
 * all of it released. A demography without demes, with a deme without
 * epochs, naming a deme it does not have (a sample's or an event's) or
 * an event of no known kind ends the build with TINDREL_EMPTY_HISTORY
 * before any draw.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "history_clock.h"
#include "internal.h"

namespace {

/* The first generation after g whose parents may differ from g's. */
double NextSizeChange(const HistoryParents &deme, double g) {
    const PopulationHistory *const history = deme.history;
    const int i = deme.epoch;
    if (history->growth != nullptr && history->growth[i] != 0.0) return g + 1.0;
    if (i + 1 >= history->nbr_epochs) return HUGE_VAL;
    const double start = history->starts[i + 1];
    if (std::isnan(start)) return HUGE_VAL; /* never begins */
    return std::max(g + 1.0, std::ceil(start));
}

/* A label of a generation whose sizes overflow a 32-bit label: its deme
 * and parent, and its slot. */
struct LabelKey {
    uint64_t key;
    int slot;
};

/* One build's state; its arrays lie in one block (`block`) but for the
 * keys, acquired when first needed. */
struct Build {
    int n;
    int d;
    const Demography *demography;
    bool grouped; /* merges by groups, labels in merge_scratch.labels */
    void *block;
    int *demes; /* per node slot: the deme of the lineage it heads */
    HistoryParents *sizes;
    double *parents; /* N_j(g) */
    int *offsets;    /* a deme's first label */
    bool labels_overflow;
    double next_size_change;
    /* Migration: the epoch of the last generation, each row's cumulative
     * sums and the largest of them, and whether it draws. */
    int epoch;
    double *cumulative;
    double *reach;
    unsigned char *moves;
    int next_event;
    /* Lineages that can never meet: the final epoch's moves of positive
     * probability and the pairs of demes that can meet, as bit rows. */
    int words;
    uint64_t *successors;
    uint64_t *meets;
    uint64_t *unions;
    uint64_t *occupied;
    uint64_t *closure;
    bool final_seen;
    bool looking; /* for lineages that can never meet */
    LabelKey *keys;
};

/* Bytes of an array of `count` items of `size` bytes, rounded up to 8, or
 * false where they overflow. */
bool AddArray(size_t *total, size_t count, size_t size) {
    if (size != 0 && count > (SIZE_MAX / 4) / size) return false;
    const size_t bytes = (count * size + 7) & ~static_cast<size_t>(7);
    if (*total > SIZE_MAX / 4 - bytes) return false;
    *total += bytes;
    return true;
}

template <typename T>
T *TakeArray(char **cursor, size_t count) {
    T *const array = reinterpret_cast<T *>(*cursor);
    *cursor += (count * sizeof(T) + 7) & ~static_cast<size_t>(7);
    return array;
}

bool AcquireBuild(Build *b) {
    const size_t n = static_cast<size_t>(b->n);
    const size_t d = static_cast<size_t>(b->d);
    const size_t words = (d + 63) / 64;
    b->words = static_cast<int>(words);
    size_t total = 0;
    const bool fits = AddArray(&total, 2 * n - 1, sizeof(int)) &&
                      AddArray(&total, d, sizeof(HistoryParents)) &&
                      AddArray(&total, d, sizeof(double)) && AddArray(&total, d, sizeof(int)) &&
                      d <= SIZE_MAX / 4 / d && AddArray(&total, d * d, sizeof(double)) &&
                      AddArray(&total, d, sizeof(double)) && AddArray(&total, d, 1) &&
                      AddArray(&total, 3 * d * words + 2 * words, sizeof(uint64_t));
    if (!fits) return false;
    b->block = AcquireMemory(total, 0);
    if (b->block == nullptr) return false;
    char *cursor = static_cast<char *>(b->block);
    b->demes = TakeArray<int>(&cursor, 2 * n - 1);
    b->sizes = TakeArray<HistoryParents>(&cursor, d);
    b->parents = TakeArray<double>(&cursor, d);
    b->offsets = TakeArray<int>(&cursor, d);
    b->cumulative = TakeArray<double>(&cursor, d * d);
    b->reach = TakeArray<double>(&cursor, d);
    b->moves = TakeArray<unsigned char>(&cursor, d);
    b->successors = TakeArray<uint64_t>(&cursor, d * words);
    b->meets = TakeArray<uint64_t>(&cursor, d * words);
    b->unions = TakeArray<uint64_t>(&cursor, d * words);
    b->occupied = TakeArray<uint64_t>(&cursor, words);
    b->closure = TakeArray<uint64_t>(&cursor, words);
    return true;
}

inline int DemeOf(const Build &b, int slot) { return b.demes[list[slot] - tree]; }

/* The sizes of generation g, where they may have changed, and the first
 * label of each deme. */
void UpdateSizes(Build *b, double g) {
    if (g < b->next_size_change) return;
    double next = HUGE_VAL;
    long long offset = 0;
    for (int i = 0; i < b->d; ++i) {
        b->parents[i] = ParentsOf(&b->sizes[i], g);
        next = std::min(next, NextSizeChange(b->sizes[i], g));
        b->offsets[i] = offset <= INT_MAX ? static_cast<int>(offset) : 0;
        offset += static_cast<long long>(b->parents[i]);
    }
    b->labels_overflow = offset - 1 > INT_MAX;
    if (b->labels_overflow) {
        for (int i = 0; i < b->d; ++i) b->offsets[i] = 0;
    }
    b->next_size_change = next;
}

/* Enters migration epoch k (or none, without epochs): each row's
 * cumulative sums, the diagonal counted as 0, their largest (0 at the
 * least) and whether the row draws. */
void EnterMigration(Build *b, int k) {
    const int d = b->d;
    const Demography *const dem = b->demography;
    const bool any = k < dem->nbr_migration_epochs && dem->migration != nullptr;
    const double *const matrix =
        any ? dem->migration + static_cast<size_t>(k) * static_cast<size_t>(d) * d : nullptr;
    for (int i = 0; i < d; ++i) {
        double *const row = b->cumulative + static_cast<size_t>(i) * d;
        double sum = 0.0, largest = 0.0;
        bool draws = false;
        for (int c = 0; c < d; ++c) {
            if (c != i && matrix != nullptr) {
                const double rate = matrix[static_cast<size_t>(i) * d + c];
                draws |= rate != 0.0;
                sum += rate;
            }
            row[c] = sum;
            if (sum > largest) largest = sum;
        }
        b->reach[i] = largest;
        b->moves[i] = draws ? 1 : 0;
    }
    b->epoch = k;
}

/* The migration epoch of generation g: the last whose start is below g. */
void UpdateMigration(Build *b, double g) {
    const Demography *const dem = b->demography;
    int k = b->epoch;
    while (k + 1 < dem->nbr_migration_epochs && dem->migration_starts[k + 1] < g) ++k;
    if (k != b->epoch) EnterMigration(b, k);
}

/* Applies the events of generation g (times below g); returns the draws
 * made. */
long ApplyEvents(Build *b, int j, double g) {
    const Demography *const dem = b->demography;
    long draws = 0;
    while (b->next_event < dem->nbr_events && dem->event_times[b->next_event] < g) {
        const int e = b->next_event++;
        const int source = dem->event_sources[e];
        const int destination = dem->event_destinations[e];
        const bool split = dem->event_kinds[e] == DEMOGRAPHY_SPLIT;
        const double proportion = dem->event_proportions[e];
        for (int s = 0; s < j; ++s) {
            int *const deme = &b->demes[list[s] - tree];
            if (*deme != source) continue;
            if (split) {
                *deme = destination;
            } else {
                ++draws;
                if (unif_rand() < proportion) *deme = destination;
            }
        }
    }
    return draws;
}

/* Whether nothing can change the migration any more: no event left to
 * apply, and no epoch left to begin. */
bool FinalRegime(const Build &b) {
    const Demography *const dem = b.demography;
    const bool events_left =
        b.next_event < dem->nbr_events && dem->event_times[b.next_event] < HUGE_VAL;
    const bool epochs_left =
        b.epoch + 1 < dem->nbr_migration_epochs && dem->migration_starts[b.epoch + 1] < HUGE_VAL;
    return !events_left && !epochs_left;
}

inline void SetBit(uint64_t *row, int i) { row[i >> 6] |= uint64_t{1} << (i & 63); }
inline bool HasBit(const uint64_t *row, int i) { return (row[i >> 6] >> (i & 63)) & 1u; }

/* The pairs of demes whose lineages can meet under the current (final)
 * matrix: (a, b) can when, moving as the matrix allows (a move of
 * positive probability under step 3's draw), they can come to be in one
 * deme after the moves of some generation. The least solution of:
 * (a, b) meets when a may move to a' and b to b' with a' = b' or (a', b')
 * meeting, found as: b may move into U(a), the demes a' a may move to
 * with those meeting them. */
void FindMeetingPairs(Build *b) {
    const int d = b->d, w = b->words;
    std::memset(b->successors, 0, sizeof(uint64_t) * static_cast<size_t>(d) * w);
    std::memset(b->meets, 0, sizeof(uint64_t) * static_cast<size_t>(d) * w);
    for (int i = 0; i < d; ++i) {
        const double *const row = b->cumulative + static_cast<size_t>(i) * d;
        uint64_t *const successors = b->successors + static_cast<size_t>(i) * w;
        double below = 0.0; /* u at or above every earlier sum */
        for (int c = 0; c < d; ++c) {
            if (c == i || !(row[c] > below)) continue;
            if (below < 1.0) SetBit(successors, c);
            below = row[c];
        }
        if (below < 1.0) SetBit(successors, i);
    }
    bool changed = true;
    while (changed) {
        changed = false;
        for (int a = 0; a < d; ++a) {
            uint64_t *const u = b->unions + static_cast<size_t>(a) * w;
            std::memset(u, 0, sizeof(uint64_t) * static_cast<size_t>(w));
            const uint64_t *const successors = b->successors + static_cast<size_t>(a) * w;
            for (int c = 0; c < d; ++c) {
                if (!HasBit(successors, c)) continue;
                const uint64_t *const met = b->meets + static_cast<size_t>(c) * w;
                for (int k = 0; k < w; ++k) u[k] |= met[k];
                SetBit(u, c);
            }
        }
        for (int a = 0; a < d; ++a) {
            const uint64_t *const u = b->unions + static_cast<size_t>(a) * w;
            uint64_t *const met = b->meets + static_cast<size_t>(a) * w;
            for (int c = 0; c < d; ++c) {
                if (HasBit(met, c)) continue;
                const uint64_t *const successors = b->successors + static_cast<size_t>(c) * w;
                bool joins = false;
                for (int k = 0; k < w && !joins; ++k) joins = (successors[k] & u[k]) != 0;
                if (joins) {
                    SetBit(met, c);
                    changed = true;
                }
            }
        }
    }
}

/* Whether two demes of `demes` (a bit row) cannot meet. */
bool SomePairApart(const Build &b, const uint64_t *demes) {
    const int w = b.words;
    for (int a = 0; a < b.d; ++a) {
        if (!HasBit(demes, a)) continue;
        const uint64_t *const met = b.meets + static_cast<size_t>(a) * w;
        for (int k = 0; k < w; ++k) {
            if ((demes[k] & ~met[k]) != 0) return true;
        }
    }
    return false;
}

/* The look for lineages that can never meet, at the start of generation
 * g once the final regime holds; true when two of the j lineages can
 * never meet. The first look finds the pairs of demes that meet and the
 * demes the lineages can reach; where no two of these are apart, no look
 * after it can find any, and the build stops looking. */
bool LineagesApart(Build *b, int j) {
    if (!b->looking) return false;
    if (b->d < 2 || !FinalRegime(*b)) return false;
    const int w = b->words;
    std::memset(b->occupied, 0, sizeof(uint64_t) * static_cast<size_t>(w));
    for (int s = 0; s < j; ++s) SetBit(b->occupied, DemeOf(*b, s));
    if (!b->final_seen) {
        b->final_seen = true;
        FindMeetingPairs(b);
        std::memcpy(b->closure, b->occupied, sizeof(uint64_t) * static_cast<size_t>(w));
        bool grew = true;
        while (grew) {
            grew = false;
            for (int a = 0; a < b->d; ++a) {
                if (!HasBit(b->closure, a)) continue;
                const uint64_t *const successors = b->successors + static_cast<size_t>(a) * w;
                for (int k = 0; k < w; ++k) {
                    const uint64_t added = successors[k] & ~b->closure[k];
                    if (added != 0) {
                        b->closure[k] |= added;
                        grew = true;
                    }
                }
            }
        }
        if (!SomePairApart(*b, b->closure)) {
            b->looking = false;
            return false;
        }
    }
    return SomePairApart(*b, b->occupied);
}

/* Step 3 for the j lineages: moves, then parents' labels into
 * merge_scratch.labels (kGrouped) or parent_label. Returns the moves'
 * draws. */
template <bool kGrouped>
long DrawGeneration(Build *b, int j) {
    int *const demes = b->demes;
    const unsigned char *const moves = b->moves;
    const double *const reach = b->reach;
    const double *const cumulative = b->cumulative;
    const double *const parents = b->parents;
    const int *const offsets = b->offsets;
    int *const labels = merge_scratch.labels;
    const size_t d = static_cast<size_t>(b->d);
    long draws = 0;
    for (int s = 0; s < j; ++s) {
        Node *const node = list[s];
        int *const deme = &demes[node - tree];
        int a = *deme;
        if (moves[a]) {
            ++draws;
            const double u = unif_rand();
            if (u < reach[a]) {
                const double *const row = cumulative + static_cast<size_t>(a) * d;
                int c = 0;
                while (!(u < row[c])) ++c;
                a = c;
                *deme = c;
            }
        }
        const int label = DrawIndex(parents[a]) + offsets[a];
        if (kGrouped) {
            labels[s] = label;
        } else {
            node->parent_label = label;
        }
    }
    return draws;
}

bool KeyBefore(const LabelKey &x, const LabelKey &y) { return x.key < y.key; }

/* Numbers the pairs (deme, parent) of the j lineages 0, 1, ... in place of
 * their parents, where the sizes overflow a 32-bit label. */
bool NumberLabelsApart(Build *b, int j) {
    if (b->keys == nullptr) {
        b->keys =
            static_cast<LabelKey *>(AcquireMemory(static_cast<size_t>(b->n) * sizeof(LabelKey), 0));
        if (b->keys == nullptr) return false;
    }
    LabelKey *const keys = b->keys;
    for (int s = 0; s < j; ++s) {
        const int label = b->grouped ? merge_scratch.labels[s] : list[s]->parent_label;
        keys[s].key = (static_cast<uint64_t>(DemeOf(*b, s)) << 32) | static_cast<uint32_t>(label);
        keys[s].slot = s;
    }
    std::sort(keys, keys + j, KeyBefore);
    int number = -1;
    for (int i = 0; i < j; ++i) {
        if (i == 0 || keys[i].key != keys[i - 1].key) ++number;
        if (b->grouped) {
            merge_scratch.labels[keys[i].slot] = number;
        } else {
            list[keys[i].slot]->parent_label = number;
        }
    }
    return true;
}

/* Whether the demography can be read: demes with epochs, every deme it
 * names (the samples' and the events') one of them, and events of the
 * known kinds. */
bool Readable(int n, const int *sample_demes, const Demography *dem) {
    if (dem == nullptr || dem->nbr_demes < 1 || dem->histories == nullptr) return false;
    const int d = dem->nbr_demes;
    for (int i = 0; i < d; ++i) {
        const PopulationHistory &history = dem->histories[i];
        if (history.nbr_epochs < 1 || history.sizes == nullptr || history.starts == nullptr) {
            return false;
        }
    }
    if (dem->nbr_migration_epochs > 0 &&
        (dem->migration_starts == nullptr || dem->migration == nullptr)) {
        return false;
    }
    if (n > 0 && sample_demes == nullptr) return false;
    for (int i = 0; i < n; ++i) {
        if (sample_demes[i] < 0 || sample_demes[i] >= d) return false;
    }
    if (dem->nbr_events > 0 &&
        (dem->event_times == nullptr || dem->event_kinds == nullptr ||
         dem->event_sources == nullptr || dem->event_destinations == nullptr ||
         dem->event_proportions == nullptr)) {
        return false;
    }
    for (int e = 0; e < dem->nbr_events; ++e) {
        const int kind = dem->event_kinds[e];
        if (kind != DEMOGRAPHY_SPLIT && kind != DEMOGRAPHY_MASS_MIGRATION) return false;
        if (dem->event_sources[e] < 0 || dem->event_sources[e] >= d ||
            dem->event_destinations[e] < 0 || dem->event_destinations[e] >= d) {
            return false;
        }
    }
    return true;
}

/* The generations of a build whose storage is held; returns 0 or why it
 * abandoned the store. */
int RunGenerations(Build *b, const int *sample_demes) {
    const int n = b->n;
    const Demography *const dem = b->demography;
    for (int i = 0; i < n; ++i) b->demes[i] = sample_demes[i];
    for (int i = 0; i < b->d; ++i) {
        const PopulationHistory &history = dem->histories[i];
        b->sizes[i] = HistoryParents{&history, 0, 0.0};
        EnterParentsEpoch(&b->sizes[i], 0);
    }
    b->next_size_change = -HUGE_VAL;
    EnterMigration(b, 0);
    b->next_event = 0;
    b->looking = true;

    int j = n;
    double g = 0.0;
    long uncounted = 0; /* draws not yet counted towards an interrupt check */
    int failure = 0;
    while (j > 1) {
        g = g + 1.0;
        uncounted += ApplyEvents(b, j, g);
        UpdateMigration(b, g);
        UpdateSizes(b, g);
        if (LineagesApart(b, j)) {
            failure = TINDREL_CLOCK_OUT_OF_RANGE;
            break;
        }
        const bool interrupted =
            InterruptDue(static_cast<double>(j) + static_cast<double>(uncounted));
        uncounted = 0;
        if (interrupted) {
            failure = TINDREL_INTERRUPTED;
            break;
        }
        uncounted = b->grouped ? DrawGeneration<true>(b, j) : DrawGeneration<false>(b, j);
        if (b->labels_overflow && !NumberLabelsApart(b, j)) {
            failure = TINDREL_STORAGE_EXHAUSTED;
            break;
        }
        const int first_new = nbr_nodes;
        j = b->grouped ? MergeByGroups(j, g) : MergeByScan(j, g);
        if (j < 0) {
            failure = TINDREL_TOO_MANY_CHILDREN;
            build_failure_generation = g;
            break;
        }
        for (int k = first_new; k < nbr_nodes; ++k) {
            b->demes[k] = b->demes[tree[k].children[0] - tree];
        }
    }
    /* The last generation's moves count towards the next look. */
    draws_towards_interrupt_check += std::min(uncounted, kDrawsBetweenInterruptChecks);
    return failure;
}

/* The build of n lineages: returns 0 or why it abandoned the store. */
int BuildStructured(int n, const int *sample_demes, const Demography *demography) {
    build_failure_generation = std::nan("");
    if (n < 1) {
        nbr_nodes = 0;
        return 0;
    }
    Build b;
    std::memset(&b, 0, sizeof b);
    b.n = n;
    b.d = demography->nbr_demes;
    b.demography = demography;
    b.grouped = merge_scratch.labels != nullptr && store_state.scratch_lineages >= n;
    if (n == 1) {
        StartLeafSetUp(n, 0, b.grouped);
        nbr_nodes = n;
        return 0;
    }
    if (!AcquireBuild(&b)) return TINDREL_STORAGE_EXHAUSTED;
    /* The leaves are set up before the first draws, which the moves come
     * between. */
    if (StartLeafSetUp(n, 0, b.grouped) == LEAVES_WITH_FIRST_DRAWS) SetUpLeaves(n);
    nbr_nodes = n;
    const int failure = RunGenerations(&b, sample_demes);
    ReleaseMemory(b.keys);
    ReleaseMemory(b.block);
    return failure;
}

}  // namespace

void BuildTreeStructuredGenerations(int nbr_samples, const int *sample_demes,
                                    const Demography *demography) {
    if (!BeginBuild()) return;
    int failure = TINDREL_EMPTY_HISTORY;
    if (Readable(nbr_samples, sample_demes, demography)) {
        failure = BuildStructured(nbr_samples, sample_demes, demography);
    }
    FinishLeafSetUp();
    EndBuild(failure);
}
