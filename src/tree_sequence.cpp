/*
 * Tree sequences: the record that holds the genealogies of a recombining
 * sequence, grown as a builder adds to it, and the recombination map the
 * builders draw their breakpoints from. Nothing here draws.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

/* Grows `*array` of `count` items of `size` bytes to hold at least
 * `needed`, doubling; false when the storage cannot be had (the array is
 * then as it was). */
bool Grow(void **array, size_t *capacity, size_t count, size_t needed, size_t size) {
    if (needed <= *capacity) return true;
    // Capacity starts at 16 and doubles until the request fits: 16 full slots and a `needed` of 17
    // give 32.
    size_t grown = *capacity < 16 ? 16 : *capacity;
    while (grown < needed) grown *= 2;
    void *const larger = AcquireMemory(grown * size, 0);
    if (larger == nullptr) return false;
    // Only `count` items are carried over, so a caller that passes 0 discards the old contents.
    // The old block is released after the copy, and the caller must store the new pointer back in
    // its record.
    if (count > 0) std::memcpy(larger, *array, count * size);
    ReleaseMemory(*array);
    *array = larger;
    *capacity = grown;
    return true;
}

// The four edge arrays share edge_capacity, which is written only once all four have grown. If a
// later one fails, those already moved are larger than edge_capacity says, and the next call
// simply grows all four again from the old figure.
bool GrowEdges(TreeSequence *sequence, size_t needed) {
    if (needed <= sequence->edge_capacity) return true;
    size_t capacity = sequence->edge_capacity;
    const size_t count = sequence->nbr_edges;
    void *left = sequence->edge_left, *right = sequence->edge_right;
    void *parent = sequence->edge_parent, *child = sequence->edge_child;
    /* Each array grows from the same capacity to the same new one. */
    size_t grown = capacity;
    if (!Grow(&left, &grown, count, needed, sizeof(double))) return false;
    // Stored before the next array is tried: Grow has already released the old block, so a failure
    // further down would otherwise leave the record pointing at freed memory.
    sequence->edge_left = static_cast<double *>(left);
    grown = capacity;
    if (!Grow(&right, &grown, count, needed, sizeof(double))) return false;
    sequence->edge_right = static_cast<double *>(right);
    grown = capacity;
    if (!Grow(&parent, &grown, count, needed, sizeof(int))) return false;
    sequence->edge_parent = static_cast<int *>(parent);
    grown = capacity;
    if (!Grow(&child, &grown, count, needed, sizeof(int))) return false;
    sequence->edge_child = static_cast<int *>(child);
    sequence->edge_capacity = grown;
    return true;
}

// One edge gathered from the four parallel arrays, so that std::sort moves its fields together.
struct EdgeRow {
    double left;
    double right;
    int parent;
    int child;
};

}  // namespace

void InitTreeSequence(TreeSequence *sequence) { std::memset(sequence, 0, sizeof(*sequence)); }

void ReleaseTreeSequence(TreeSequence *sequence) {
    ReleaseMemory(sequence->node_times);
    ReleaseMemory(sequence->node_demes);
    ReleaseMemory(sequence->edge_left);
    ReleaseMemory(sequence->edge_right);
    ReleaseMemory(sequence->edge_parent);
    ReleaseMemory(sequence->edge_child);
    ReleaseMemory(sequence->breaks);
    // Clears the pointers along with the counts and capacities, so the record can be filled again
    // or released twice.
    InitTreeSequence(sequence);
}

int ResetTreeSequence(TreeSequence *sequence, int nbr_samples, double sequence_length) {
    size_t capacity = static_cast<size_t>(sequence->node_capacity);
    void *times = sequence->node_times;
    const size_t needed = static_cast<size_t>(nbr_samples < 1 ? 1 : nbr_samples);
    // Room for twice the tips, so that the first nodes added above them need no growth: 10 tips
    // ask for 20 slots and a new record gets 32. The count of 0 skips copying the previous
    // replicate's times.
    if (!Grow(&times, &capacity, 0, 2 * needed, sizeof(double))) return TINDREL_STORAGE_EXHAUSTED;
    sequence->node_times = static_cast<double *>(times);
    sequence->node_capacity = static_cast<int>(capacity);
    sequence->nbr_samples = nbr_samples;
    sequence->sequence_length = sequence_length;
    for (int i = 0; i < nbr_samples; ++i) sequence->node_times[i] = 0.0;
    sequence->nbr_nodes = nbr_samples;
    // Demes are switched off but their storage stays, so RecordTreeSequenceDemes has to be called
    // again after each reset that needs them.
    sequence->node_demes_kept = 0;
    sequence->nbr_edges = 0;
    sequence->nbr_breaks = 0;
    return 0;
}

int AddTreeSequenceNode(TreeSequence *sequence, double time, int *id) {
    const size_t count = static_cast<size_t>(sequence->nbr_nodes);
    // Node ids are ints, so the count may not pass INT32_MAX.
    if (count >= static_cast<size_t>(INT32_MAX)) return TINDREL_STORAGE_EXHAUSTED;
    size_t capacity = static_cast<size_t>(sequence->node_capacity);
    void *times = sequence->node_times;
    if (!Grow(&times, &capacity, count, count + 1, sizeof(double))) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    sequence->node_times = static_cast<double *>(times);
    // Doubling from 16 reaches 2^31, one more than an int holds, so the recorded capacity is
    // capped; the block itself is larger.
    sequence->node_capacity =
        capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(capacity);
    // The deme array has a capacity of its own and is grown before nbr_nodes changes, so a failure
    // here adds no node.
    if (sequence->node_demes_kept) {
        size_t deme_capacity = static_cast<size_t>(sequence->node_deme_capacity);
        void *demes = sequence->node_demes;
        if (!Grow(&demes, &deme_capacity, count, count + 1, sizeof(int))) {
            return TINDREL_STORAGE_EXHAUSTED;
        }
        sequence->node_demes = static_cast<int *>(demes);
        sequence->node_deme_capacity = deme_capacity > static_cast<size_t>(INT32_MAX)
                                           ? INT32_MAX
                                           : static_cast<int>(deme_capacity);
        sequence->node_demes[count] = -1;
    }
    sequence->node_times[count] = time;
    *id = sequence->nbr_nodes++;
    return 0;
}

int RecordTreeSequenceDemes(TreeSequence *sequence, const int *sample_demes) {
    const size_t count = static_cast<size_t>(sequence->nbr_nodes);
    size_t capacity = static_cast<size_t>(sequence->node_deme_capacity);
    void *demes = sequence->node_demes;
    // Every deme is written below, hence the count of 0: nothing old is worth copying. Asking for
    // twice the present nodes leaves space for those still to come.
    if (!Grow(&demes, &capacity, 0, count < 16 ? 16 : 2 * count, sizeof(int))) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    sequence->node_demes = static_cast<int *>(demes);
    sequence->node_deme_capacity =
        capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(capacity);
    // Nodes already added above the tips get -1, as later ones do in AddTreeSequenceNode, until
    // SetTreeSequenceNodeDeme gives them a deme.
    for (size_t i = 0; i < count; ++i) {
        sequence->node_demes[i] =
            static_cast<int>(i) < sequence->nbr_samples ? sample_demes[i] : -1;
    }
    sequence->node_demes_kept = 1;
    return 0;
}

// Needs a record with node_demes_kept set and an `id` from 0 to nbr_nodes - 1; neither is checked
// here.
void SetTreeSequenceNodeDeme(TreeSequence *sequence, int id, int deme) {
    sequence->node_demes[id] = deme;
}

int AddTreeSequenceEdge(TreeSequence *sequence, double left, double right, int parent, int child) {
    const size_t count = sequence->nbr_edges;
    if (!GrowEdges(sequence, count + 1)) return TINDREL_STORAGE_EXHAUSTED;
    sequence->edge_left[count] = left;
    sequence->edge_right[count] = right;
    sequence->edge_parent[count] = parent;
    sequence->edge_child[count] = child;
    sequence->nbr_edges = count + 1;
    return 0;
}

int AddTreeSequenceBreak(TreeSequence *sequence, double position) {
    const size_t count = sequence->nbr_breaks;
    void *breaks = sequence->breaks;
    if (!Grow(&breaks, &sequence->break_capacity, count, count + 1, sizeof(double))) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    sequence->breaks = static_cast<double *>(breaks);
    sequence->breaks[count] = position;
    sequence->nbr_breaks = count + 1;
    return 0;
}

int FinishTreeSequence(TreeSequence *sequence) {
    // The two ends may already be among the breaks, since repeats are dropped below: with L = 10,
    // breaks 5, 3, 5 become 0, 3, 5, 10.
    if (AddTreeSequenceBreak(sequence, 0.0) != 0 ||
        AddTreeSequenceBreak(sequence, sequence->sequence_length) != 0) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    double *const breaks = sequence->breaks;
    std::sort(breaks, breaks + sequence->nbr_breaks);
    sequence->nbr_breaks =
        static_cast<size_t>(std::unique(breaks, breaks + sequence->nbr_breaks) - breaks);

    const size_t count = sequence->nbr_edges;
    if (count == 0) return 0;
    double *const left = sequence->edge_left;
    double *const right = sequence->edge_right;
    int *const parent = sequence->edge_parent;
    int *const child = sequence->edge_child;
    /* Edges a builder wrote in their final order already (by parent, child
     * and left, each after the one before) are squashed where they are;
     * the others are sorted first. */
    size_t at = 1;
    // The comparison is strict, so two edges equal in parent, child and left also stop the scan
    // and send the table to the sort.
    while (at < count && (parent[at - 1] < parent[at] ||
                          (parent[at - 1] == parent[at] &&
                           (child[at - 1] < child[at] ||
                            (child[at - 1] == child[at] && left[at - 1] < left[at]))))) {
        ++at;
    }
    if (at == count) {
        // `kept` never exceeds `at`, so writing to the front overwrites no edge still to be read.
        size_t kept = 1;
        for (at = 1; at < count; ++at) {
            const size_t last = kept - 1;
            if (parent[last] == parent[at] && child[last] == child[at] && right[last] == left[at]) {
                // The kept edge is lengthened and then compared with the next one, so a whole run
                // collapses: [0, 4), [4, 7) and [7, 9) become [0, 9). Ends must be exactly equal
                // to meet.
                right[last] = right[at];
                continue;
            }
            left[kept] = left[at];
            right[kept] = right[at];
            parent[kept] = parent[at];
            child[kept] = child[at];
            ++kept;
        }
        sequence->nbr_edges = kept;
        return 0;
    }
    EdgeRow *const rows = static_cast<EdgeRow *>(AcquireMemory(count * sizeof(EdgeRow), 0));
    if (rows == nullptr) return TINDREL_STORAGE_EXHAUSTED;
    for (size_t e = 0; e < count; ++e) {
        rows[e] = {sequence->edge_left[e], sequence->edge_right[e], sequence->edge_parent[e],
                   sequence->edge_child[e]};
    }
    std::sort(rows, rows + count, [](const EdgeRow &a, const EdgeRow &b) {
        if (a.parent != b.parent) return a.parent < b.parent;
        if (a.child != b.child) return a.child < b.child;
        return a.left < b.left;
    });
    // The same squashing as above, on the sorted rows; the result is no longer than the table, so
    // it is copied back without growing anything.
    size_t kept = 0;
    for (size_t e = 0; e < count; ++e) {
        if (kept > 0) {
            EdgeRow &last = rows[kept - 1];
            if (last.parent == rows[e].parent && last.child == rows[e].child &&
                last.right == rows[e].left) {
                last.right = rows[e].right;
                continue;
            }
        }
        rows[kept++] = rows[e];
    }
    for (size_t e = 0; e < kept; ++e) {
        sequence->edge_left[e] = rows[e].left;
        sequence->edge_right[e] = rows[e].right;
        sequence->edge_parent[e] = rows[e].parent;
        sequence->edge_child[e] = rows[e].child;
    }
    sequence->nbr_edges = kept;
    ReleaseMemory(rows);
    return 0;
}

// A running sum of rate times width. Positions 0, 10, 30 with rates 0.5 and 0.1 give masses 0, 5,
// 7. It must run before RateMapMass, and again if the rates or positions change.
void PrepareRateMap(RateMap *map) {
    map->mass[0] = 0.0;
    for (int i = 0; i < map->nbr_intervals; ++i) {
        map->mass[i + 1] =
            map->mass[i] + map->rates[i] * (map->positions[i + 1] - map->positions[i]);
    }
}

double RateMapMass(const RateMap *map, double x) {
    const double *const positions = map->positions;
    const int n = map->nbr_intervals;
    /* The interval holding x: the last whose start is at most x. */
    int i = static_cast<int>(std::upper_bound(positions, positions + n, x) - positions) - 1;
    if (i < 0) i = 0;
    return map->mass[i] + map->rates[i] * (x - positions[i]);
}

double RateMapSpanMass(const RateMap *map, int first, int last) {
    // A single interval needs only its rate, so `mass` is not read.
    if (map->nbr_intervals == 1) return map->rates[0] * static_cast<double>(last - first);
    // On that same map, sites 4 and 12 give G(13) - G(5) = 5.3 - 2.5 = 2.8: five breakpoints at
    // 0.5 and three at 0.1.
    return RateMapMass(map, last + 1.0) - RateMapMass(map, first + 1.0);
}

// Inverts the mass: finds the interval in which the target falls, then goes linearly into it. On
// the map above, sites 4 and 12 with u = 0.95 give the target 5.16, which lies in the second
// interval at y = 10 + 0.16 / 0.1 = 11.6, so breakpoint 11.
int RateMapBreakpoint(const RateMap *map, int first, int last, double u) {
    int j;
    if (map->nbr_intervals == 1) {
        j = first + 1 + static_cast<int>(u * static_cast<double>(last - first));
    } else {
        const double low = RateMapMass(map, first + 1.0);
        const double target = low + u * (RateMapMass(map, last + 1.0) - low);
        /* The first interval whose mass at its end passes the target: one
         * of positive rate. */
        const double *const mass = map->mass;
        int i = static_cast<int>(std::upper_bound(mass + 1, mass + map->nbr_intervals + 1, target) -
                                 mass) -
                1;
        // A target equal to the total mass passes no interval's end, so the index is brought back
        // to the last interval and then down past those of zero rate, which would otherwise be
        // divided by.
        if (i >= map->nbr_intervals) i = map->nbr_intervals - 1;
        while (i > 0 && map->rates[i] == 0.0) --i;
        const double y = map->rates[i] > 0.0
                             ? map->positions[i] + (target - mass[i]) / map->rates[i]
                             : map->positions[i];
        j = static_cast<int>(std::floor(y));
    }
    // Rounding in the products and the division can carry j just outside the span, for instance
    // when u is close to 1, so it is held between first + 1 and last.
    if (j < first + 1) j = first + 1;
    if (j > last) j = last;
    return j;
}
