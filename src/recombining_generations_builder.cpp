/*
 * The Wright-Fisher model along a recombining sequence. Going back one
 * generation at a time, every active lineage carries segments of material
 * ancestral to the sample, each segment with the node it descends from.
 * In generation g (from 1) the population has the N parents of
 * BuildTreeGenerationsHistory (the last epoch whose start is at most g,
 * N = max(1, trunc(sizes[i] exp(-growth[i] (g - starts[i]))))), and each
 * gap j (between sites j - 1 and j) of a lineage whose material runs from
 * site `first` to site `last` carries a crossover with probability p_j,
 * the map's rate there, independently for first + 1 <= j <= last.
 *
 * The draws of generation g, lineage by lineage in slot order, all through
 * unif_rand:
 * 1. The crossovers, only where first < last and some gap from first + 1
 *    to last has p_j > 0 (none otherwise, so a map of rate 0, or L = 1,
 *    draws none). They are found by skipping on the hazard h_j =
 *    -log1p(-p_j): from gap f on (f = first + 1 at the start), the next
 *    crossover is the first gap j >= f whose cumulative hazard from f,
 *    h_f + ... + h_j, exceeds E = -log1p(-u), an Exp(1) from one uniform
 *    u; the search goes on from j + 1 with a new E, until it passes `last`.
 *    A gap of p_j >= 1 is a certain crossover and takes no draw: the
 *    search takes it and goes on with what is left of the current E (by
 *    memorylessness again an Exp(1)); a stretch without any gap of p_j > 0
 *    before the next certain gap or `last` takes no draw either. So a
 *    lineage draws one uniform for each crossover found by hazard, and
 *    one for a search that runs out past `last` (none if nothing of
 *    positive rate is left to search).
 * 2. Its parents, each DrawIndex(N) (trunc(u N)): without a crossover one,
 *    the lineage's label; with one or more two, p1 then p2. The material
 *    left of the first crossover goes to p1, and the parent alternates at
 *    each crossover. With p1 = p2, or where one of the two would get no
 *    material, nothing splits: the lineage goes whole to the parent that
 *    gets its material. Otherwise the part for p2 becomes a new lineage,
 *    placed after all lineages of the generation, in the order of the
 *    lineages that split; and a crossover at j on a lineage that carries
 *    site j - 1 starts a local tree at j (a break).
 * Then the lineages that drew one parent merge. Which ones merge, and the
 * slots they leave, are those of the single-locus builder's scan
 * (generations_builder.cpp): slot m, in increasing order, takes every
 * later lineage of its label, and the last lineage moves into each slot
 * such a merge vacates; found here with a hash table of the labels and a
 * replay of the scan, as the merge pass does (merge_pass.cpp). Where the
 * material of two or more of a group overlaps, the group makes one new
 * node at time g (one per group, in the order of the slots the scan
 * reaches), with an edge from each overlapping segment; material carried
 * by only one of them passes through with its node. Material that no
 * other lineage of the population carries any more has reached its MRCA
 * there and leaves (a count of the lineages carrying each stretch of the
 * sequence says so); lineages left without material leave, the others
 * keeping their order. The build stops when no material is left.
 *
 * So with a map of rate 0, or one site, every lineage draws one label a
 * generation in the scan's slot order, and the one local tree is the
 * genealogy of BuildTreeGenerationsHistory from the same stream, node for
 * node: node n + k is the store's node n + k. Node ids increase with the
 * generation. Every group merges at once, without a limit of children.
 *
 * An interrupt is looked for through InterruptDue at the start of each
 * generation, counting the draws of the generation before, its certain
 * crossovers, and the lineages, segments and counts its merges went
 * through. Storage comes from AcquireMemory; when it cannot be had the
 * build returns TINDREL_STORAGE_EXHAUSTED, with all of its own storage
 * released. Positions are whole numbers below 2^31.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "history_clock.h"
#include "internal.h"

namespace {

/* A stretch [left, right) of ancestral material and the node it descends
 * from. */
struct Segment {
    int left;
    int right;
    int node;
};

/* A lineage: its segments in order of position, disjoint. `owned` says
 * whether the segments' storage was acquired for it alone (the first
 * lineages share one block). */
struct Lineage {
    Segment *segments;
    int count;
    int capacity;
    int owned;
};

/* Grows `*array`, holding `count` items, to hold at least `needed`,
 * doubling; false when the storage cannot be had (the array is then as it
 * was). */
template <typename T>
bool Reserve(T **array, size_t *capacity, size_t count, size_t needed) {
    if (needed <= *capacity) return true;
    size_t grown = *capacity < 16 ? 16 : *capacity;
    while (grown < needed) grown *= 2;
    T *const larger = static_cast<T *>(AcquireMemory(grown * sizeof(T), 0));
    if (larger == nullptr) return false;
    if (count > 0) std::memcpy(larger, *array, count * sizeof(T));
    ReleaseMemory(*array);
    *array = larger;
    *capacity = grown;
    return true;
}

bool ReserveSegments(Lineage *lineage, size_t needed) {
    if (needed <= static_cast<size_t>(lineage->capacity)) return true;
    if (needed > static_cast<size_t>(INT_MAX / 2)) return false;
    int grown = lineage->capacity < 4 ? 4 : lineage->capacity;
    while (static_cast<size_t>(grown) < needed) grown *= 2;
    Segment *const larger =
        static_cast<Segment *>(AcquireMemory(static_cast<size_t>(grown) * sizeof(Segment), 0));
    if (larger == nullptr) return false;
    if (lineage->count > 0) {
        std::memcpy(larger, lineage->segments,
                    static_cast<size_t>(lineage->count) * sizeof(Segment));
    }
    if (lineage->owned) ReleaseMemory(lineage->segments);
    lineage->segments = larger;
    lineage->capacity = grown;
    lineage->owned = 1;
    return true;
}

/* Appends [left, right) of `node`, joining it to the last segment where
 * they meet with one node. Room must have been reserved. */
inline void AppendSegment(Lineage *lineage, int left, int right, int node) {
    if (lineage->count > 0) {
        Segment &last = lineage->segments[lineage->count - 1];
        if (last.right == left && last.node == node) {
            last.right = right;
            return;
        }
    }
    lineage->segments[lineage->count++] = {left, right, node};
}

/* The map as hazards: interval i holds the gaps starts[i] to
 * starts[i + 1] - 1, each of hazard hazard[i] (kCertain for p >= 1);
 * cumulative[i] is the hazard of the gaps before starts[i], certain ones
 * counting 0; next_certain[i] and next_positive[i] are the first interval
 * from i on of p >= 1, and of p > 0 (nbr_intervals when none). */
constexpr double kCertain = -1.0;

struct Hazards {
    int nbr_intervals;
    int *starts;        /* nbr_intervals + 1 */
    double *hazard;     /* nbr_intervals */
    double *cumulative; /* nbr_intervals + 1 */
    int *next_certain;  /* nbr_intervals + 1 */
    int *next_positive; /* nbr_intervals + 1 */
};

/* The interval holding gap (or position) x, 0 <= x < L. */
inline int IntervalOf(const Hazards &hazards, int x) {
    const int m = hazards.nbr_intervals;
    if (m == 1) return 0;
    int i = static_cast<int>(std::upper_bound(hazards.starts, hazards.starts + m + 1, x) -
                             hazards.starts) -
            1;
    if (i < 0) i = 0;
    if (i >= m) i = m - 1;
    return i;
}

/* Everything one build holds. */
struct Build {
    TreeSequence *out;
    int length;
    Hazards hazards;
    /* lineages: slots[0, active) are active, the rest spare records whose
     * storage later lineages reuse */
    Lineage *slots;
    size_t slot_capacity;
    size_t nbr_records;
    Segment *first_segments; /* the first lineages' shared block */
    Lineage split;           /* the part for p1 while a lineage splits */
    Lineage merged;          /* a group's material while it merges */
    /* the count of lineages carrying [count_at[k], count_at[k + 1]) */
    int *count_at; /* nbr_counts + 1 */
    int *count_of; /* nbr_counts */
    size_t nbr_counts;
    size_t count_at_capacity;
    size_t count_of_capacity;
    /* a generation's scratch, one per item (lineages and new parts) */
    int *labels;
    int *heads;
    int *group_of;
    int *member_index;
    int *members;
    int *group_start;
    int *group_size;
    int *group_fill;
    size_t label_capacity;
    size_t head_capacity;
    size_t group_of_capacity;
    size_t member_index_capacity;
    size_t members_capacity;
    size_t group_start_capacity;
    size_t group_size_capacity;
    size_t group_fill_capacity;
    int *table;
    size_t table_capacity;
    int *crossovers;
    size_t crossover_capacity;
    Segment *collected;
    size_t collected_capacity;
    int *active;
    size_t active_capacity;
    double work; /* towards the next interrupt check, beyond the lineages */
};

void ReleaseBuild(Build *build) {
    for (size_t s = 0; s < build->nbr_records; ++s) {
        if (build->slots[s].owned) ReleaseMemory(build->slots[s].segments);
    }
    if (build->split.owned) ReleaseMemory(build->split.segments);
    if (build->merged.owned) ReleaseMemory(build->merged.segments);
    void *const arrays[] = {build->hazards.starts,
                            build->hazards.hazard,
                            build->hazards.cumulative,
                            build->hazards.next_certain,
                            build->hazards.next_positive,
                            build->slots,
                            build->first_segments,
                            build->count_at,
                            build->count_of,
                            build->labels,
                            build->heads,
                            build->group_of,
                            build->member_index,
                            build->members,
                            build->group_start,
                            build->group_size,
                            build->group_fill,
                            build->table,
                            build->crossovers,
                            build->collected,
                            build->active};
    for (void *array : arrays) ReleaseMemory(array);
}

/* The hazards of `map` (a rate of 0 where it is not a number or below 0),
 * or of one interval of rate 0 without a map. */
bool PrepareHazards(Build *build, const RateMap *map) {
    Hazards &h = build->hazards;
    const int m = map != nullptr && map->nbr_intervals >= 1 ? map->nbr_intervals : 1;
    const size_t count = static_cast<size_t>(m) + 1;
    h.nbr_intervals = m;
    h.starts = static_cast<int *>(AcquireMemory(count * sizeof(int), 0));
    h.hazard = static_cast<double *>(AcquireMemory(count * sizeof(double), 0));
    h.cumulative = static_cast<double *>(AcquireMemory(count * sizeof(double), 0));
    h.next_certain = static_cast<int *>(AcquireMemory(count * sizeof(int), 0));
    h.next_positive = static_cast<int *>(AcquireMemory(count * sizeof(int), 0));
    if (h.starts == nullptr || h.hazard == nullptr || h.cumulative == nullptr ||
        h.next_certain == nullptr || h.next_positive == nullptr) {
        return false;
    }
    for (int i = 0; i <= m; ++i) {
        h.starts[i] = map != nullptr && map->nbr_intervals >= 1
                          ? static_cast<int>(map->positions[i])
                          : (i == 0 ? 0 : build->length);
    }
    h.cumulative[0] = 0.0;
    for (int i = 0; i < m; ++i) {
        const double p = map != nullptr && map->nbr_intervals >= 1 ? map->rates[i] : 0.0;
        double hazard = 0.0;
        if (p >= 1.0) {
            hazard = kCertain;
        } else if (p > 0.0) {
            hazard = -std::log1p(-p);
        }
        h.hazard[i] = hazard;
        h.cumulative[i + 1] =
            h.cumulative[i] + (hazard > 0.0 ? hazard * (h.starts[i + 1] - h.starts[i]) : 0.0);
    }
    h.hazard[m] = 0.0;
    h.next_certain[m] = m;
    h.next_positive[m] = m;
    for (int i = m - 1; i >= 0; --i) {
        h.next_certain[i] = h.hazard[i] == kCertain ? i : h.next_certain[i + 1];
        h.next_positive[i] = h.hazard[i] != 0.0 ? i : h.next_positive[i + 1];
    }
    return true;
}

/* Draws the crossovers of a lineage at gaps first_gap to last_gap into
 * build->crossovers, in increasing order (see the top of the file); their
 * number, or -1 when the storage cannot be had. */
int DrawCrossovers(Build *build, int first_gap, int last_gap) {
    const Hazards &h = build->hazards;
    int found = 0;
    double e = 0.0;
    bool have_e = false;
    int f = first_gap;
    int i = IntervalOf(h, f);
    while (f <= last_gap) {
        while (h.starts[i + 1] <= f) ++i;
        if (h.hazard[i] == kCertain) {
            if (!Reserve(&build->crossovers, &build->crossover_capacity, static_cast<size_t>(found),
                         static_cast<size_t>(found) + 1)) {
                return -1;
            }
            build->crossovers[found++] = f++;
            continue;
        }
        const int c = h.next_certain[i];
        const int stop = std::min(h.starts[c], last_gap + 1); /* gaps [f, stop) are uncertain */
        if (h.starts[h.next_positive[i]] >= stop) {
            /* nothing of positive rate before the certain gap or the end */
            if (stop > last_gap) break;
            f = stop;
            i = c;
            continue;
        }
        if (!have_e) {
            e = -std::log1p(-unif_rand());
            have_e = true;
            build->work += 1.0;
        }
        const double at_f = h.cumulative[i] + h.hazard[i] * (f - h.starts[i]);
        const double target = at_f + e;
        /* the first interval end, up to the certain interval, whose
         * cumulative hazard passes the target */
        const int b = static_cast<int>(
            std::upper_bound(h.cumulative + i + 1, h.cumulative + c + 1, target) - h.cumulative);
        if (b <= c) {
            const int k = b - 1;
            const int low = std::max(f, h.starts[k]);
            const int high = h.starts[k + 1] - 1;
            const double offset =
                h.hazard[k] > 0.0 ? std::floor((target - h.cumulative[k]) / h.hazard[k]) : 0.0;
            double position = h.starts[k] + offset;
            if (!(position >= low)) position = low;
            if (position > high) position = high;
            const int j = static_cast<int>(position);
            if (j < stop) {
                if (!Reserve(&build->crossovers, &build->crossover_capacity,
                             static_cast<size_t>(found), static_cast<size_t>(found) + 1)) {
                    return -1;
                }
                build->crossovers[found++] = j;
                have_e = false;
                f = j + 1;
                i = k;
                continue;
            }
        }
        if (stop > last_gap) break;
        /* past every uncertain gap to the certain one: the rest of E goes on */
        e -= h.cumulative[c] - at_f;
        if (e < 0.0) e = 0.0;
        f = stop;
        i = c;
    }
    return found;
}

/* Makes sure slots[index] is a record (spare or active). */
bool ReserveRecord(Build *build, size_t index) {
    if (!Reserve(&build->slots, &build->slot_capacity, build->nbr_records, index + 1)) return false;
    while (build->nbr_records <= index) build->slots[build->nbr_records++] = {nullptr, 0, 0, 0};
    return true;
}

/* Splits the lineage in slot s at its `nbr_crossovers` crossovers between
 * parents p1 and p2 (different): the part for p2 goes to slot `spare`
 * (a record). Returns 1 when it split, 0 when one parent would get
 * nothing (*to_second then says whether all of it goes to p2), -1 when
 * the storage cannot be had. */
int SplitLineage(Build *build, int s, int nbr_crossovers, size_t spare, bool *to_second) {
    Lineage *const lineage = &build->slots[s];
    Lineage *const first = &build->split;
    Lineage *const second = &build->slots[spare];
    const size_t room = static_cast<size_t>(lineage->count) + static_cast<size_t>(nbr_crossovers);
    first->count = 0;
    second->count = 0;
    if (!ReserveSegments(first, room) || !ReserveSegments(second, room)) return -1;
    int *const crossovers = build->crossovers;
    int ci = 0;
    int parity = 0;
    int previous_right = INT_MIN;
    for (int q = 0; q < lineage->count; ++q) {
        const Segment segment = lineage->segments[q];
        while (ci < nbr_crossovers && crossovers[ci] <= segment.left) {
            /* a crossover in a stretch without material: it cuts material
             * on its left only where it falls at that stretch's start */
            if (crossovers[ci] == previous_right) crossovers[ci] = -crossovers[ci] - 1;
            parity ^= 1;
            ++ci;
        }
        int left = segment.left;
        while (ci < nbr_crossovers && crossovers[ci] < segment.right) {
            const int at = crossovers[ci];
            AppendSegment(parity == 0 ? first : second, left, at, segment.node);
            crossovers[ci] = -at - 1; /* site at - 1 is carried */
            left = at;
            parity ^= 1;
            ++ci;
        }
        AppendSegment(parity == 0 ? first : second, left, segment.right, segment.node);
        previous_right = segment.right;
    }
    while (ci < nbr_crossovers) {
        if (crossovers[ci] == previous_right) crossovers[ci] = -crossovers[ci] - 1;
        ++ci;
    }
    if (first->count == 0 || second->count == 0) {
        *to_second = first->count == 0;
        second->count = 0;
        return 0;
    }
    for (int c = 0; c < nbr_crossovers; ++c) {
        if (crossovers[c] < 0 &&
            AddTreeSequenceBreak(build->out, static_cast<double>(-crossovers[c] - 1)) != 0) {
            return -1;
        }
    }
    std::swap(*lineage, *first);
    return 1;
}

/* The count of lineages carrying the stretch holding x. */
inline size_t CountIndexOf(const Build &build, int x) {
    return static_cast<size_t>(
               std::upper_bound(build.count_at, build.count_at + build.nbr_counts + 1, x) -
               build.count_at) -
           1;
}

/* Cuts the counts at x (0 < x < L) unless they are cut there already;
 * returns the index of the stretch that starts at x. Room for one more
 * stretch must have been reserved. */
size_t CutCounts(Build *build, int x) {
    const size_t k = CountIndexOf(*build, x);
    if (build->count_at[k] == x) return k;
    const size_t n = build->nbr_counts;
    std::memmove(build->count_at + k + 2, build->count_at + k + 1, (n - k) * sizeof(int));
    std::memmove(build->count_of + k + 1, build->count_of + k, (n - k) * sizeof(int));
    build->count_at[k + 1] = x;
    build->nbr_counts = n + 1;
    build->work += static_cast<double>(n - k) / 16.0;
    return k + 1;
}

/* Joins the stretch k with stretch k - 1 where their counts are equal. */
void JoinCounts(Build *build, size_t k) {
    if (k == 0 || k >= build->nbr_counts || build->count_of[k] != build->count_of[k - 1]) return;
    const size_t n = build->nbr_counts;
    std::memmove(build->count_at + k, build->count_at + k + 1, (n - k) * sizeof(int));
    std::memmove(build->count_of + k, build->count_of + k + 1, (n - k - 1) * sizeof(int));
    build->nbr_counts = n - 1;
    build->work += static_cast<double>(n - k) / 16.0;
}

/* Takes `joined` - 1 from the count of [left, right), where `joined`
 * lineages met in `node`, and gives the merged lineage the parts that
 * some other lineage still carries. False when the storage cannot be had. */
bool CoalesceStretch(Build *build, int left, int right, int joined, int node) {
    /* room for two more stretches */
    if (!Reserve(&build->count_at, &build->count_at_capacity, build->nbr_counts + 1,
                 build->nbr_counts + 3) ||
        !Reserve(&build->count_of, &build->count_of_capacity, build->nbr_counts,
                 build->nbr_counts + 2)) {
        return false;
    }
    const size_t start = CutCounts(build, left);
    size_t end = right < build->length ? CutCounts(build, right) : build->nbr_counts;
    if (!ReserveSegments(&build->merged,
                         static_cast<size_t>(build->merged.count) + (end - start))) {
        return false;
    }
    for (size_t k = start; k < end; ++k) {
        build->count_of[k] -= joined - 1;
        if (build->count_of[k] > 1) {
            AppendSegment(&build->merged, build->count_at[k], build->count_at[k + 1], node);
        }
    }
    JoinCounts(build, end);
    JoinCounts(build, start);
    return true;
}

/* Moves the segments of the lineage in slot s to build->collected. */
bool Collect(Build *build, int s, size_t *nbr_collected) {
    Lineage *const lineage = &build->slots[s];
    const size_t count = static_cast<size_t>(lineage->count);
    if (!Reserve(&build->collected, &build->collected_capacity, *nbr_collected,
                 *nbr_collected + count)) {
        return false;
    }
    std::memcpy(build->collected + *nbr_collected, lineage->segments, count * sizeof(Segment));
    *nbr_collected += count;
    lineage->count = 0;
    build->work += static_cast<double>(count);
    return true;
}

/* Merges the `nbr_collected` segments of a group of `nbr_members`
 * lineages, met in generation g, into the lineage in slot m. Returns 0 or
 * an outcome code. */
int MergeCollected(Build *build, int m, size_t nbr_collected, int nbr_members, double g) {
    Segment *const segments = build->collected;
    std::sort(segments, segments + nbr_collected,
              [](const Segment &a, const Segment &b) { return a.left < b.left; });
    if (!Reserve(&build->active, &build->active_capacity, 0, static_cast<size_t>(nbr_members))) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    int *const active = build->active;
    Lineage *const merged = &build->merged;
    merged->count = 0;
    int node = -1;
    size_t next = 0;
    int nbr_active = 0;
    int x = 0;
    while (next < nbr_collected || nbr_active > 0) {
        if (nbr_active == 0) x = segments[next].left;
        while (next < nbr_collected && segments[next].left == x) {
            active[nbr_active++] = static_cast<int>(next++);
        }
        int y = INT_MAX;
        for (int a = 0; a < nbr_active; ++a) y = std::min(y, segments[active[a]].right);
        if (next < nbr_collected) y = std::min(y, segments[next].left);
        if (nbr_active == 1) {
            if (!ReserveSegments(merged, static_cast<size_t>(merged->count) + 1)) {
                return TINDREL_STORAGE_EXHAUSTED;
            }
            AppendSegment(merged, x, y, segments[active[0]].node);
        } else {
            if (node < 0 && AddTreeSequenceNode(build->out, g, &node) != 0) {
                return TINDREL_STORAGE_EXHAUSTED;
            }
            for (int a = 0; a < nbr_active; ++a) {
                if (AddTreeSequenceEdge(build->out, x, y, node, segments[active[a]].node) != 0) {
                    return TINDREL_STORAGE_EXHAUSTED;
                }
            }
            if (!CoalesceStretch(build, x, y, nbr_active, node)) return TINDREL_STORAGE_EXHAUSTED;
        }
        int kept = 0;
        for (int a = 0; a < nbr_active; ++a) {
            if (segments[active[a]].right != y) active[kept++] = active[a];
        }
        nbr_active = kept;
        x = y;
    }
    std::swap(build->slots[m], *merged);
    return 0;
}

/* Slot of `label` in a hash table of `size` entries: a multiplicative
 * hash, mapped onto the size by a multiply and shift. */
inline uint32_t HashSlot(int label, uint32_t size) {
    const uint32_t mixed = static_cast<uint32_t>(label) * 0x9E3779B1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(mixed) * size) >> 32);
}

bool ReserveItems(Build *build, size_t items) {
    return Reserve(&build->labels, &build->label_capacity, 0, items) &&
           Reserve(&build->heads, &build->head_capacity, 0, items) &&
           Reserve(&build->group_of, &build->group_of_capacity, 0, items) &&
           Reserve(&build->member_index, &build->member_index_capacity, 0, items) &&
           Reserve(&build->members, &build->members_capacity, 0, items) &&
           Reserve(&build->group_start, &build->group_start_capacity, 0, items) &&
           Reserve(&build->group_size, &build->group_size_capacity, 0, items) &&
           Reserve(&build->group_fill, &build->group_fill_capacity, 0, items);
}

/* Merges the `nbr_items` lineages of generation g that share labels, as
 * the scan would; the number of slots left in *nbr_left. Returns 0 or an
 * outcome code. */
int MergeGeneration(Build *build, int nbr_items, double g, int *nbr_left) {
    const int j = nbr_items;
    int *const labels = build->labels;
    *nbr_left = j;
    /* few lineages: compare every pair for a shared label first */
    if (j <= 16) {
        bool shared = false;
        for (int s = 1; s < j && !shared; ++s) {
            for (int t = 0; t < s; ++t) shared |= labels[t] == labels[s];
        }
        if (!shared) return 0;
    }
    uint32_t size = 16;
    while (size < 2 * static_cast<uint64_t>(j) && size < (1u << 31)) size *= 2;
    if (!Reserve(&build->table, &build->table_capacity, 0, size)) return TINDREL_STORAGE_EXHAUSTED;
    int *const table = build->table;
    std::memset(table, 0xff, size * sizeof(int));
    int *const heads = build->heads;
    int *const group_of = build->group_of;
    int *const group_size = build->group_size;
    int nbr_groups = 0;
    for (int s = 0; s < j; ++s) {
        group_of[s] = -1;
        uint32_t e = HashSlot(labels[s], size);
        for (;;) {
            const int head = table[e];
            if (head < 0) {
                table[e] = s;
                heads[s] = s;
                break;
            }
            if (labels[head] == labels[s]) {
                heads[s] = head;
                if (group_of[head] < 0) {
                    group_of[head] = nbr_groups;
                    group_size[nbr_groups++] = 1;
                }
                ++group_size[group_of[head]];
                break;
            }
            if (++e == size) e = 0;
        }
    }
    build->work += static_cast<double>(j);
    if (nbr_groups == 0) return 0;
    int *const group_start = build->group_start;
    int *const group_fill = build->group_fill;
    int *const members = build->members;
    int *const member_index = build->member_index;
    int offset = 0;
    for (int q = 0; q < nbr_groups; ++q) {
        group_start[q] = offset;
        group_fill[q] = 0;
        offset += group_size[q];
    }
    for (int s = 0; s < j; ++s) {
        const int q = group_of[heads[s]];
        group_of[s] = q;
        if (q < 0) continue;
        member_index[s] = group_fill[q]++;
        members[group_start[q] + member_index[s]] = s;
    }

    /* The replay of the scan: slot m takes the members of its group in
     * slot order, each removal moving the last lineage into the vacated
     * slot, where it is compared next; members of later groups that move
     * keep their place in their group's list. A group is done once its
     * leader is passed (group_fill marks it). */
    int left = j;
    int groups_left = nbr_groups;
    for (int m = 0; m < left - 1 && groups_left > 0; ++m) {
        const int q = group_of[m];
        if (q < 0 || group_fill[q] < 0) continue;
        int *const list = members + group_start[q];
        const int count = group_size[q];
        std::sort(list, list + count);
        size_t nbr_collected = 0;
        if (!Collect(build, m, &nbr_collected)) return TINDREL_STORAGE_EXHAUSTED;
        int low = 1, high = count - 1;
        while (low <= high) {
            const int d = list[low++];
            for (;;) {
                if (!Collect(build, d, &nbr_collected)) return TINDREL_STORAGE_EXHAUSTED;
                --left;
                if (left == d) break;
                std::swap(build->slots[d], build->slots[left]);
                labels[d] = labels[left];
                group_of[d] = group_of[left];
                member_index[d] = member_index[left];
                if (low <= high && list[high] == left) {
                    --high; /* a member arrived from the last slot */
                    continue;
                }
                if (group_of[d] >= 0) members[group_start[group_of[d]] + member_index[d]] = d;
                break;
            }
        }
        group_fill[q] = -1;
        --groups_left;
        const int outcome = MergeCollected(build, m, nbr_collected, count, g);
        if (outcome != 0) return outcome;
    }
    *nbr_left = left;
    return 0;
}

/* The build itself; returns 0 or an outcome code. */
int Run(Build *build, int n, const PopulationHistory *history) {
    const int length = build->length;
    /* the first lineages: leaf i carries [0, L) */
    build->first_segments =
        static_cast<Segment *>(AcquireMemory(static_cast<size_t>(n) * sizeof(Segment), 0));
    if (build->first_segments == nullptr || !ReserveRecord(build, static_cast<size_t>(n) - 1)) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    for (int i = 0; i < n; ++i) {
        build->first_segments[i] = {0, length, i};
        build->slots[i] = {build->first_segments + i, 1, 1, 0};
    }
    if (!Reserve(&build->count_at, &build->count_at_capacity, 0, 4) ||
        !Reserve(&build->count_of, &build->count_of_capacity, 0, 4)) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    build->count_at[0] = 0;
    build->count_at[1] = length;
    build->count_of[0] = n;
    build->nbr_counts = 1;

    HistoryParents schedule = {history, 0, CutParents(history->sizes[0])};
    int j = n;
    double g = 0.0;
    while (j > 1) {
        g = g + 1.0;
        const double nbr_parents = ParentsOf(&schedule, g);
        /* the draws and the merges' work of the generation before */
        if (InterruptDue(build->work)) return TINDREL_INTERRUPTED;
        build->work = 0.0;
        const size_t most = 2 * static_cast<size_t>(j);
        if (!ReserveItems(build, most)) return TINDREL_STORAGE_EXHAUSTED;
        if (!ReserveRecord(build, most - 1)) return TINDREL_STORAGE_EXHAUSTED;
        int *const labels = build->labels;
        int items = j;
        for (int s = 0; s < j; ++s) {
            const Lineage &lineage = build->slots[s];
            const int first = lineage.segments[0].left;
            const int last = lineage.segments[lineage.count - 1].right - 1;
            int nbr_crossovers = 0;
            if (first < last) {
                nbr_crossovers = DrawCrossovers(build, first + 1, last);
                if (nbr_crossovers < 0) return TINDREL_STORAGE_EXHAUSTED;
            }
            if (nbr_crossovers == 0) {
                labels[s] = DrawIndex(nbr_parents);
                build->work += 1.0;
                continue;
            }
            const int p1 = DrawIndex(nbr_parents);
            const int p2 = DrawIndex(nbr_parents);
            labels[s] = p1;
            build->work += 2.0 + nbr_crossovers;
            if (p1 == p2) continue;
            bool to_second = false;
            const int split =
                SplitLineage(build, s, nbr_crossovers, static_cast<size_t>(items), &to_second);
            if (split < 0) return TINDREL_STORAGE_EXHAUSTED;
            if (split == 0) {
                if (to_second) labels[s] = p2;
                continue;
            }
            labels[items++] = p2;
        }
        int left = items;
        const int outcome = MergeGeneration(build, items, g, &left);
        if (outcome != 0) return outcome;
        /* lineages without material leave; the others keep their order */
        int kept = 0;
        for (int s = 0; s < left; ++s) {
            if (build->slots[s].count == 0) continue;
            if (kept != s) std::swap(build->slots[kept], build->slots[s]);
            ++kept;
        }
        j = kept;
    }
    return 0;
}

}  // namespace

int BuildRecombiningGenerations(int nbr_samples, const PopulationHistory *history,
                                const RateMap *map, TreeSequence *out) {
    const double length =
        map != nullptr && map->nbr_intervals >= 1 ? map->positions[map->nbr_intervals] : 1.0;
    if (ResetTreeSequence(out, nbr_samples, length) != 0) return TINDREL_STORAGE_EXHAUSTED;
    if (history == nullptr || history->nbr_epochs < 1) return TINDREL_EMPTY_HISTORY;
    if (!(length >= 1.0 && length < 2147483647.0)) return TINDREL_STORAGE_EXHAUSTED;
    int outcome = 0;
    if (nbr_samples >= 2) {
        Build build;
        std::memset(&build, 0, sizeof build);
        build.out = out;
        build.length = static_cast<int>(length);
        outcome = PrepareHazards(&build, map) ? Run(&build, nbr_samples, history)
                                              : TINDREL_STORAGE_EXHAUSTED;
        ReleaseBuild(&build);
    }
    if (outcome == 0 && FinishTreeSequence(out) != 0) outcome = TINDREL_STORAGE_EXHAUSTED;
    return outcome;
}
