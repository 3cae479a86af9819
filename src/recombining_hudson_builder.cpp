/*
 * The coalescent along a recombining sequence, exactly: Hudson's ancestral
 * recombination graph, kept to the material ancestral to the sample.
 *
 * Each lineage carries segments of ancestral material, [left, right) in
 * positions (the sites left to right - 1), in order along the sequence,
 * each with the node it descends from. Going back in time, the k lineages
 * merge in pairs at rate k (k - 1) / (2 S(t)), exactly as the single-locus
 * builder (BuildTreeHudsonHistory) has them merge, and each lineage
 * recombines at the rate of the map's mass M between its first and last
 * ancestral sites (RateMapSpanMass), in total R = the sum of the masses.
 * A merge makes, where the two lineages' segments overlap, one new node (for
 * the event) with an edge to each; material that only one of them carries
 * passes through as it was. For every interval of the sequence the build
 * counts the lineages that carry it; once a merge leaves it on one lineage
 * only, that material has reached its most recent common ancestor and
 * leaves the process, and a lineage left with no material is removed. The
 * build ends when no lineage carries material. A recombination at
 * breakpoint j starts a local tree at j when the lineage carries site
 * j - 1 then.
 *
 * The draws, in this order, all through unif_rand, for each round of the
 * clock at time t in epoch i with k lineages:
 *   1. u: the coalescence proposal t + w of BuildTreeHudsonHistory:
 *      e = (-2 ln(1 - u)) / ((k - 1) k), formed as it forms it; without
 *      growth w = e sizes[i]; with growth g, x = g (sizes[i] exp(-g (t -
 *      starts[i]))) e and w = log1p(x) / g, or w infinite where x <= -1.
 *   2. only where some lineage has a mass above 0 (R > 0), u: the
 *      recombination proposal t + (-ln(1 - u)) / R.
 *   Then, whichever comes first of the two and of the next epoch's start:
 *   - the coalescence (also on a tie with the recombination): the first
 *     slot i1 = floor(u k), then the second i2 = floor(u k) until it
 *     differs from i1; the merged lineage takes slot i1, and slot k - 1
 *     moves to i2 (then, if the merged lineage carries nothing, the last
 *     slot moves into its slot too);
 *   - the recombination: u picks the lineage, the slot s whose cumulative
 *     mass (slots in order) first passes u R; u gives its breakpoint,
 *     RateMapBreakpoint(map, first, last, u); the material left of the
 *     breakpoint stays in slot s, the rest goes to slot k;
 *   - the next epoch's start: both proposals are discarded, the clock
 *     moves to that start and the round is drawn afresh there.
 *   A coalescence proposal that is not below the last epoch's end (which
 *   never comes: a clock that is not a number, or overflows) ends the
 *   build with TINDREL_CLOCK_OUT_OF_RANGE at once, before draw 2.
 * The process is Markov, so after every event both proposals are drawn
 * afresh.
 *
 * In a demography (BuildRecombiningStructuredHudson) migration moves a
 * lineage with all its material. Each lineage is in a deme, and each deme
 * keeps the list of its lineages (their slots), the sampled ones first in
 * sample order, as BuildTreeStructuredHudson keeps its lists. A round at
 * time t draws, in this order:
 *   1. for each deme i with k_i >= 2 lineages, in deme order, u: its
 *      coalescence proposal, formed as in 1. above with k_i and deme i's
 *      epoch;
 *   2. where R > 0, u: the recombination proposal t + (-ln(1 - u)) / R, R
 *      the masses of all lineages, whatever their demes;
 *   3. where the total migration rate M = sum_i k_i r_i is above 0 (r_i
 *      the sum of deme i's row in the migration epoch holding at t), u:
 *      the migration proposal t + (-ln(1 - u)) / M.
 *   The earliest wins, on a tie the one drawn first. A winner that is not
 *   below the next boundary (the next epoch start of any deme, the next
 *   migration epoch, the next event) is discarded with the others: the
 *   clock moves there, the demes whose epochs start there enter them, so
 *   does migration, the events at that time apply in their order (a split
 *   draws nothing and moves every lineage of its source to the end of its
 *   destination's list, in list order; a mass migration draws one uniform
 *   per lineage of its source, in list order, and moves it when u <
 *   proportion), and the round is drawn afresh.
 *   - a coalescence in deme i: i1 = floor(u k_i), then i2 = floor(u k_i)
 *     until it differs, positions in deme i's list; the slots they hold
 *     merge as above (the merged lineage in the first's slot, in deme i),
 *     the list keeping the merged lineage in place i1 and moving its last
 *     into place i2 (and, if the merged lineage carries nothing, its last
 *     into the merged lineage's place); the node made is of deme i;
 *   - a recombination: the lineage and the breakpoint as above, by mass
 *     over all slots; the part right of the breakpoint joins the end of
 *     the recombining lineage's deme's list;
 *   - a migration, three uniforms as BuildTreeStructuredHudson draws them:
 *     the deme by x = u M against the running sum of the k_i r_i, the
 *     lineage j = floor(u k_i) in its list, the destination by y = u r_i
 *     against the running sum of its row; the lineage leaves its list (the
 *     last taking its place) and joins the end of its destination's.
 *   With one deme, no migration and no event these are exactly the draws
 *   of BuildRecombiningHudson and its record; where R = 0 they are those
 *   of BuildTreeStructuredHudson, node for node. Past the last boundary,
 *   a round with no coalescence proposal below infinity and M = 0 ends the
 *   build with TINDREL_CLOCK_OUT_OF_RANGE before draw 2, and so do
 *   lineages left in two or more closed classes of the last migration
 *   graph (they can never meet); a demography the builder cannot read
 *   ends it with TINDREL_EMPTY_HISTORY. The record keeps each node's deme
 *   (node_demes). A mass migration's uniforms count towards the interrupt
 *   check. Where R = 0 (rate 0, or L = 1) no recombination draw is made and
 * the draws, the node times and the topology are those of
 * BuildTreeHudsonHistory on the same stream; node n + q is made by the
 * (q + 1)-th merge that finds overlapping material, at its time.
 *
 * An interrupt is looked for (InterruptDue) before each round, counting
 * the round as three draws plus the segments and intervals its last event
 * walked, so that a check comes about every 2^20 steps of work.
 * Everything the build holds is acquired through AcquireMemory, in a
 * scratch record that a batch keeps from build to build (its storage
 * reset, not acquired again: BuildRecombiningHudsonWith) or that is
 * released before the build returns (BuildRecombiningHudson); a request
 * refused returns TINDREL_STORAGE_EXHAUSTED. Nothing a build draws or
 * makes depends on what the scratch held before.
 *
 * The edges are written as the record keeps them: a merge's node is the
 * newest, and its edges are written when it is done, in order of child
 * and left, those of one child that meet squashed, so that the record's
 * edges are in FinishTreeSequence's order already. Positions are whole numbers below 2^31.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "history_clock.h"
#include "internal.h"

namespace {

constexpr int kNone = -1;

/* Grows `*array` of `count` items to hold at least `needed`, doubling;
 * false (the array as it was) when the storage cannot be had. */
template <typename T>
bool GrowArray(T **array, int *capacity, int count, int needed) {
    if (needed <= *capacity) return true;
    long grown = *capacity < 16 ? 16 : *capacity;
    while (grown < needed) grown *= 2;
    if (grown > INT32_MAX) return false;
    T *const larger = static_cast<T *>(AcquireMemory(static_cast<size_t>(grown) * sizeof(T), 0));
    if (larger == nullptr) return false;
    if (count > 0) std::memcpy(larger, *array, static_cast<size_t>(count) * sizeof(T));
    ReleaseMemory(*array);
    *array = larger;
    *capacity = static_cast<int>(grown);
    return true;
}

/* A segment of ancestral material: the sites left to right - 1 descend
 * from `node`; `next` is the lineage's next segment along the sequence. */
struct Segment {
    int left;
    int right;
    int node;
    int next;
};

/* The segments of every lineage, in one pool with a free list. */
struct SegmentPool {
    Segment *items;
    int capacity;
    int used;
    int free_head;
};

/* A new segment's index, or kNone when the pool cannot grow. */
inline int NewSegment(SegmentPool *pool, int left, int right, int node, int next) {
    int index = pool->free_head;
    if (index != kNone) {
        pool->free_head = pool->items[index].next;
    } else {
        if (!GrowArray(&pool->items, &pool->capacity, pool->used, pool->used + 1)) return kNone;
        index = pool->used++;
    }
    pool->items[index] = Segment{left, right, node, next};
    return index;
}

inline void FreeSegment(SegmentPool *pool, int index) {
    pool->items[index].next = pool->free_head;
    pool->free_head = index;
}

/*
 * How many lineages carry each interval of the sequence: a map from
 * positions to counts, the count of key a holding from a to the next key
 * (0 once the interval's material has left; key L, the end, holds -1).
 * While it has few keys it is a sorted array (a handle is a key's index);
 * past kArrayKeys it moves, for the rest of the build, to a treap on the
 * keys (a handle is a node), its priorities from a fixed generator of its
 * own (it draws nothing from R's stream). Either holds the same counts.
 */
constexpr int kArrayKeys = 256;

struct KeyCount {
    int key;
    int count;
};

struct CountNode {
    int key;
    int count;
    int low;
    int high;
    std::uint32_t priority;
};

struct CountMap {
    bool in_tree;
    /* the sorted array */
    KeyCount *slots;
    int size;
    int slot_capacity;
    /* the treap */
    CountNode *items;
    int capacity;
    int used;
    int free_head;
    int root;
    std::uint32_t state;
};

inline int FloorNode(const CountMap *map, int key) {
    const CountNode *const items = map->items;
    int best = kNone;
    for (int at = map->root; at != kNone;) {
        if (items[at].key <= key) {
            best = at;
            at = items[at].high;
        } else {
            at = items[at].low;
        }
    }
    return best;
}

/* The node of the smallest key above `key` (there is one below L). */
inline int SuccessorNode(const CountMap *map, int key) {
    const CountNode *const items = map->items;
    int best = kNone;
    for (int at = map->root; at != kNone;) {
        if (items[at].key > key) {
            best = at;
            at = items[at].low;
        } else {
            at = items[at].high;
        }
    }
    return best;
}

/* Splits the treap `at` into the keys below `key` (*below) and the rest. */
void SplitCounts(CountNode *items, int at, int key, int *below, int *rest) {
    while (at != kNone) {
        if (items[at].key < key) {
            *below = at;
            below = &items[at].high;
            at = items[at].high;
        } else {
            *rest = at;
            rest = &items[at].low;
            at = items[at].low;
        }
    }
    *below = kNone;
    *rest = kNone;
}

/* Joins two treaps, every key of `a` below every key of `b`. */
int JoinCounts(CountNode *items, int a, int b) {
    int root = kNone;
    int *link = &root;
    while (a != kNone && b != kNone) {
        if (items[a].priority > items[b].priority) {
            *link = a;
            link = &items[a].high;
            a = items[a].high;
        } else {
            *link = b;
            link = &items[b].low;
            b = items[b].low;
        }
    }
    *link = a != kNone ? a : b;
    return root;
}

/* Adds a key that is not in the treap; its node, or kNone when the treap
 * cannot grow. */
int InsertNode(CountMap *map, int key, int count) {
    int index = map->free_head;
    if (index != kNone) {
        map->free_head = map->items[index].high;
    } else {
        if (!GrowArray(&map->items, &map->capacity, map->used, map->used + 1)) return kNone;
        index = map->used++;
    }
    /* xorshift32 */
    std::uint32_t s = map->state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    map->state = s;
    CountNode *const items = map->items;
    items[index] = CountNode{key, count, kNone, kNone, s};
    /* Down to where the new node's priority belongs, then split there. */
    int *link = &map->root;
    while (*link != kNone && items[*link].priority > s) {
        link = items[*link].key < key ? &items[*link].high : &items[*link].low;
    }
    SplitCounts(items, *link, key, &items[index].low, &items[index].high);
    *link = index;
    return index;
}

/* Removes the key (which is in the treap). */
void EraseNode(CountMap *map, int key) {
    CountNode *const items = map->items;
    int *link = &map->root;
    while (items[*link].key != key) {
        link = items[*link].key < key ? &items[*link].high : &items[*link].low;
    }
    const int index = *link;
    *link = JoinCounts(items, items[index].low, items[index].high);
    items[index].high = map->free_head;
    map->free_head = index;
}

/* An empty map, in its array, keeping its storage. */
inline void ClearCounts(CountMap *map) {
    map->in_tree = false;
    map->size = 0;
    map->used = 0;
    map->free_head = kNone;
    map->root = kNone;
    map->state = 2463534242u;
}

/* The array's index of the last key at most `key` (there is one). */
inline int FloorSlot(const CountMap *map, int key) {
    const KeyCount *base = map->slots;
    for (int length = map->size; length > 1;) {
        const int half = length >> 1;
        base = base[half].key <= key ? base + half : base;
        length -= half;
    }
    return static_cast<int>(base - map->slots);
}

inline int FloorOf(const CountMap *map, int key) {
    return map->in_tree ? FloorNode(map, key) : FloorSlot(map, key);
}
inline int KeyOf(const CountMap *map, int at) {
    return map->in_tree ? map->items[at].key : map->slots[at].key;
}
inline int *CountOf(CountMap *map, int at) {
    return map->in_tree ? &map->items[at].count : &map->slots[at].count;
}
/* The handle of the next key. */
inline int NextOf(const CountMap *map, int at) {
    return map->in_tree ? SuccessorNode(map, map->items[at].key) : at + 1;
}

/* Moves the array's keys into the treap. */
bool MoveCountsToTree(CountMap *map) {
    map->in_tree = true;
    for (int i = 0; i < map->size; ++i) {
        if (InsertNode(map, map->slots[i].key, map->slots[i].count) == kNone) return false;
    }
    return true;
}

/* Adds a key that is not in the map, after the handle `floor` of the key
 * below it (kNone for none); its handle, or kNone when the map cannot
 * grow. */
int InsertCount(CountMap *map, int floor, int key, int count) {
    if (!map->in_tree && map->size >= kArrayKeys && !MoveCountsToTree(map)) return kNone;
    if (map->in_tree) return InsertNode(map, key, count);
    if (!GrowArray(&map->slots, &map->slot_capacity, map->size, map->size + 1)) return kNone;
    const int at = floor + 1;
    KeyCount *const slots = map->slots;
    if (at < map->size) {
        std::memmove(slots + at + 1, slots + at,
                     static_cast<size_t>(map->size - at) * sizeof(KeyCount));
    }
    slots[at] = KeyCount{key, count};
    ++map->size;
    return at;
}

/* Removes the key of handle `at`. */
inline void EraseCount(CountMap *map, int at, int key) {
    if (map->in_tree) {
        EraseNode(map, key);
        return;
    }
    KeyCount *const slots = map->slots;
    std::memmove(slots + at, slots + at + 1,
                 static_cast<size_t>(map->size - at - 1) * sizeof(KeyCount));
    --map->size;
}

/* The handle of `key`, added with the count of the interval holding it if
 * need be; kNone when the map cannot grow. */
inline int EnsureKey(CountMap *map, int key) {
    const int floor = FloorOf(map, key);
    if (KeyOf(map, floor) == key) return floor;
    return InsertCount(map, floor, key, *CountOf(map, floor));
}

/* Removes `key`, of handle `at`, when the interval before it has its
 * count. */
inline void SquashAt(CountMap *map, int at, int key) {
    if (key == 0) return;
    const int before = map->in_tree ? FloorNode(map, key - 1) : at - 1;
    if (*CountOf(map, before) == *CountOf(map, at)) EraseCount(map, at, key);
}

/*
 * The lineages' masses by slot, in a Fenwick tree, with the count of
 * those above 0 kept exactly (rounding never makes a total of masses that
 * are all 0 look positive). The tree is rebuilt from the masses from time
 * to time, so that its sums do not drift.
 */
struct MassTree {
    double *sums; /* room + 1, 1-based */
    double *mass; /* room */
    int capacity; /* a power of 2: the slots the tree sums */
    int room;     /* the slots its storage holds, kept from build to build */
    int positive; /* slots of mass above 0 */
    long updates;
};

void RebuildMasses(MassTree *tree) {
    double *const sums = tree->sums;
    const int capacity = tree->capacity;
    sums[0] = 0.0;
    for (int i = 1; i <= capacity; ++i) sums[i] = tree->mass[i - 1];
    for (int i = 1; i <= capacity; ++i) {
        const int j = i + (i & -i);
        if (j <= capacity) sums[j] += sums[i];
    }
    tree->updates = 0;
}

/* Room for `slots` slots, the tree grown (by doubling, from 16) and
 * rebuilt as a fresh one grows; false when the storage cannot be had. */
bool ReserveMasses(MassTree *tree, int slots) {
    if (slots <= tree->capacity) return true;
    int capacity = tree->capacity < 16 ? 16 : tree->capacity;
    while (capacity < slots) {
        if (capacity > INT32_MAX / 2) return false;
        capacity *= 2;
    }
    if (capacity > tree->room) {
        double *const mass =
            static_cast<double *>(AcquireMemory(static_cast<size_t>(capacity) * sizeof(double), 0));
        if (mass == nullptr) return false;
        double *const sums = static_cast<double *>(
            AcquireMemory((static_cast<size_t>(capacity) + 1) * sizeof(double), 0));
        if (sums == nullptr) {
            ReleaseMemory(mass);
            return false;
        }
        if (tree->capacity > 0) {
            std::memcpy(mass, tree->mass, static_cast<size_t>(tree->capacity) * sizeof(double));
        }
        ReleaseMemory(tree->mass);
        ReleaseMemory(tree->sums);
        tree->mass = mass;
        tree->sums = sums;
        tree->room = capacity;
    }
    for (int i = tree->capacity; i < capacity; ++i) tree->mass[i] = 0.0;
    tree->capacity = capacity;
    RebuildMasses(tree);
    return true;
}

/* An empty tree, as a fresh one, keeping its storage. */
inline void ClearMasses(MassTree *tree) {
    tree->capacity = 0;
    tree->positive = 0;
    tree->updates = 0;
}

inline void SetMass(MassTree *tree, int slot, double value) {
    const double old = tree->mass[slot];
    if (old == value) return;
    tree->positive += (value > 0.0 ? 1 : 0) - (old > 0.0 ? 1 : 0);
    tree->mass[slot] = value;
    if (++tree->updates >= (1L << 16)) {
        RebuildMasses(tree);
        return;
    }
    const double delta = value - old;
    for (int i = slot + 1; i <= tree->capacity; i += i & -i) tree->sums[i] += delta;
}

inline double TotalMass(const MassTree *tree) { return tree->sums[tree->capacity]; }

/* The slot whose cumulative mass first passes `target` (0 <= target <
 * total), one of mass above 0 among the k in use. */
int FindMass(const MassTree *tree, int k, double target) {
    int at = 0;
    for (int step = tree->capacity; step > 0; step >>= 1) {
        const int next = at + step;
        if (next <= tree->capacity && tree->sums[next] <= target) {
            at = next;
            target -= tree->sums[next];
        }
    }
    if (at >= k) at = k - 1;
    /* Rounding can only land next to the slot meant: the nearest one of
     * positive mass, to the left first. */
    for (int s = at; s >= 0; --s) {
        if (tree->mass[s] > 0.0) return s;
    }
    for (int s = at + 1; s < k; ++s) {
        if (tree->mass[s] > 0.0) return s;
    }
    return at;
}

/* The coalescence proposal's waiting time from time `t` on the clock, for
 * k lineages: one draw, formed as BuildTreeHudsonHistory forms it. */
inline double CoalescenceWait(const HistoryEpoch *clock, double t, int k) {
    const double e = StandardWaitingTime(static_cast<double>(k));
    return HistoryWaitingTime(*clock, t, e);
}

/* An edge of the node being made, to `child` over [left, right); `order`
 * is child and left in one number, their order. */
struct PendingEdge {
    std::int64_t order;
    int child;
    int left;
    int right;
};

inline PendingEdge MakePending(int child, int left, int right) {
    return PendingEdge{(static_cast<std::int64_t>(child) << 32) | left, child, left, right};
}

/* One deme of the build: its clock, its lineages (their slots, in the
 * order of the pair draws and of the migration's draw), the sum of its
 * migration row and its closed class in the migration graph that holds
 * from the last boundary on (or -1). */
struct DemeState {
    HistoryEpoch clock;
    int *members;
    int count;
    int capacity;
    double row_rate;
    int closed_class;
};

/* The demes of a build. Without a demography (BuildRecombiningHudson) there
 * is one, `single`, whose lineages are the slots themselves (members is
 * unused), with no migration and no event. In a demography, slot s's
 * lineage is in deme slot_deme[s], at position slot_position[s] of its
 * list. */
struct Demes {
    const Demography *demography; /* null without one */
    int nbr;
    DemeState *items;
    int room; /* the items held, kept from build to build */
    DemeState single;
    int *slot_deme;
    int *slot_position;
    int slot_room;
    int migration_epoch; /* -1 without migration */
    double migration_next_start;
    const double *migration; /* the epoch's matrix, or null */
    int next_event;
    double boundary;
    double t;
    unsigned char *reach; /* nbr^2 */
    int reach_room;
    bool classes_known;
    bool moved; /* a lineage changed demes since NeverMeet last looked */
};

/* Everything a build holds, kept from build to build of a batch (its
 * storage reset, not acquired again). Lineage s (a slot, 0 <= s < k) has
 * its segments from head[s] to tail[s]. */
struct Arg {
    Demes demes;
    const RateMap *map;
    TreeSequence *out;
    SegmentPool segments;
    CountMap counts;
    MassTree masses;
    int *head;
    int *tail;
    int slot_capacity; /* as a fresh build grows it */
    int slot_room;     /* what head and tail hold */
    int k;
    long work; /* steps walked since the last interrupt check */
    PendingEdge *pending;
    int pending_count;
    int pending_capacity;
};

void ReleaseArg(Arg *arg) {
    ReleaseMemory(arg->segments.items);
    ReleaseMemory(arg->counts.items);
    ReleaseMemory(arg->counts.slots);
    ReleaseMemory(arg->masses.sums);
    ReleaseMemory(arg->masses.mass);
    ReleaseMemory(arg->head);
    ReleaseMemory(arg->tail);
    ReleaseMemory(arg->pending);
    for (int i = 0; i < arg->demes.room; ++i) ReleaseMemory(arg->demes.items[i].members);
    ReleaseMemory(arg->demes.items);
    ReleaseMemory(arg->demes.slot_deme);
    ReleaseMemory(arg->demes.slot_position);
    ReleaseMemory(arg->demes.reach);
    std::memset(arg, 0, sizeof *arg);
}

/* Room for `slots` lineages (the masses' tree grown as a fresh build
 * grows it: by doubling from 16). */
bool ReserveSlots(Arg *arg, int slots) {
    if (slots <= arg->slot_capacity) return true;
    long grown = arg->slot_capacity < 16 ? 16 : arg->slot_capacity;
    while (grown < slots) grown *= 2;
    if (grown > INT32_MAX) return false;
    if (grown > arg->slot_room) {
        int room = arg->slot_room;
        if (!GrowArray(&arg->head, &room, arg->k, static_cast<int>(grown))) return false;
        room = arg->slot_room;
        if (!GrowArray(&arg->tail, &room, arg->k, static_cast<int>(grown))) return false;
        arg->slot_room = room;
    }
    Demes *const demes = &arg->demes;
    if (demes->demography != nullptr && grown > demes->slot_room) {
        int room = demes->slot_room;
        if (!GrowArray(&demes->slot_deme, &room, arg->k, static_cast<int>(grown))) return false;
        room = demes->slot_room;
        if (!GrowArray(&demes->slot_position, &room, arg->k, static_cast<int>(grown))) return false;
        demes->slot_room = room;
    }
    arg->slot_capacity = static_cast<int>(grown);
    return ReserveMasses(&arg->masses, arg->slot_capacity);
}

/* The recombination mass of the lineage from head to tail. */
inline double LineageMass(const Arg *arg, int head, int tail) {
    if (arg->map == nullptr) return 0.0;
    const int first = arg->segments.items[head].left;
    const int last = arg->segments.items[tail].right - 1;
    if (!(first < last)) return 0.0;
    /* (RateMapSpanMass's product, for one interval, without the call) */
    if (arg->map->nbr_intervals == 1) return arg->map->rates[0] * static_cast<double>(last - first);
    return RateMapSpanMass(arg->map, first, last);
}

/* Adds slot `slot`'s lineage at the end of deme i's list; false when the
 * list cannot grow. */
inline bool JoinDeme(Demes *demes, int slot, int i) {
    DemeState *const deme = &demes->items[i];
    if (!GrowArray(&deme->members, &deme->capacity, deme->count, deme->count + 1)) return false;
    demes->slot_deme[slot] = i;
    demes->slot_position[slot] = deme->count;
    deme->members[deme->count++] = slot;
    return true;
}

/* Takes slot `slot`'s lineage out of its deme's list, the list's last
 * lineage taking its place. */
inline void LeaveDeme(Demes *demes, int slot) {
    DemeState *const deme = &demes->items[demes->slot_deme[slot]];
    const int position = demes->slot_position[slot];
    const int last = deme->members[--deme->count];
    deme->members[position] = last;
    demes->slot_position[last] = position;
}

/* Moves the lineage of slot `from` into slot `to`, vacating `from` (or
 * only vacates it, when they are one). In a demography the lineage keeps
 * its deme and its place in the deme's list; `to` holds none (it left its
 * list). */
inline void MoveSlot(Arg *arg, int from, int to) {
    if (from == to) {
        SetMass(&arg->masses, from, 0.0);
        return;
    }
    Demes *const demes = &arg->demes;
    if (demes->demography != nullptr) {
        const int i = demes->slot_deme[from], position = demes->slot_position[from];
        demes->items[i].members[position] = to;
        demes->slot_deme[to] = i;
        demes->slot_position[to] = position;
    }
    arg->head[to] = arg->head[from];
    arg->tail[to] = arg->tail[from];
    SetMass(&arg->masses, to, arg->masses.mass[from]);
    SetMass(&arg->masses, from, 0.0);
}

/* Recombination in slot s at the breakpoint drawn: returns 0 or
 * TINDREL_STORAGE_EXHAUSTED. */
int Recombine(Arg *arg, int s) {
    Segment *items = arg->segments.items;
    const int first = items[arg->head[s]].left;
    const int last = items[arg->tail[s]].right - 1;
    const int j = RateMapBreakpoint(arg->map, first, last, unif_rand());
    /* y: the first segment that ends past j (it holds site j, or follows
     * the gap holding breakpoint j); x before it. */
    int x = kNone, y = arg->head[s];
    while (items[y].right <= j) {
        x = y;
        y = items[y].next;
        ++arg->work;
    }
    if (!ReserveSlots(arg, arg->k + 1)) return TINDREL_STORAGE_EXHAUSTED;
    int left_tail, right_head, right_tail = arg->tail[s];
    bool carries_left_site;
    if (items[y].left < j) {
        const int z = NewSegment(&arg->segments, j, items[y].right, items[y].node, items[y].next);
        if (z == kNone) return TINDREL_STORAGE_EXHAUSTED;
        items = arg->segments.items;
        items[y].right = j;
        items[y].next = kNone;
        if (right_tail == y) right_tail = z;
        left_tail = y;
        right_head = z;
        carries_left_site = true;
    } else {
        /* a gap: y is not the first segment, as first < j */
        carries_left_site = items[x].right == j;
        items[x].next = kNone;
        left_tail = x;
        right_head = y;
    }
    if (carries_left_site && AddTreeSequenceBreak(arg->out, static_cast<double>(j)) != 0) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    const int r = arg->k++;
    if (arg->demes.demography != nullptr && !JoinDeme(&arg->demes, r, arg->demes.slot_deme[s])) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    arg->tail[s] = left_tail;
    arg->head[r] = right_head;
    arg->tail[r] = right_tail;
    SetMass(&arg->masses, s, LineageMass(arg, arg->head[s], left_tail));
    SetMass(&arg->masses, r, LineageMass(arg, right_head, right_tail));
    return 0;
}

/* The merged lineage being built: its first and last segments. */
struct Chain {
    int head;
    int tail;
};

/* Appends the segments from `first` to `last` (linked) to the chain,
 * joining the first to the chain's last when they meet with one node. */
inline void Append(SegmentPool *pool, Chain *chain, int first, int last) {
    Segment *const items = pool->items;
    if (chain->tail != kNone && items[chain->tail].right == items[first].left &&
        items[chain->tail].node == items[first].node) {
        const int next = items[first].next;
        items[chain->tail].right = items[first].right;
        items[chain->tail].next = next;
        FreeSegment(pool, first);
        if (next != kNone) chain->tail = last;
        return;
    }
    if (chain->tail == kNone) {
        chain->head = first;
    } else {
        items[chain->tail].next = first;
    }
    chain->tail = last;
}

/* Writes the edges of node v, the newest (so that the record's edges come
 * in order of parent), in order of child and left, those of one child
 * that meet squashed into one: the order and the edges FinishTreeSequence
 * would give them. Returns 0 or TINDREL_STORAGE_EXHAUSTED. */
int EmitPending(Arg *arg, int v) {
    PendingEdge *const edges = arg->pending;
    const int count = arg->pending_count;
    arg->pending_count = 0;
    const auto before = [](const PendingEdge &a, const PendingEdge &b) {
        return a.order < b.order;
    };
    if (count > 32) {
        std::sort(edges, edges + count, before);
    } else {
        for (int i = 1; i < count; ++i) {
            const PendingEdge item = edges[i];
            int j = i;
            for (; j > 0 && before(item, edges[j - 1]); --j) edges[j] = edges[j - 1];
            edges[j] = item;
        }
    }
    for (int i = 0; i < count;) {
        const int child = edges[i].child, left = edges[i].left;
        int right = edges[i].right;
        for (++i; i < count && edges[i].child == child && edges[i].left == right; ++i) {
            right = edges[i].right;
        }
        if (AddTreeSequenceEdge(arg->out, left, right, v, child) != 0) {
            return TINDREL_STORAGE_EXHAUSTED;
        }
    }
    return 0;
}

/* The merge of slots i1 and i2 at time t (see the draw order above), in
 * deme `deme` (its node's): returns 0 or TINDREL_STORAGE_EXHAUSTED. */
int Coalesce(Arg *arg, int i1, int i2, double t, int deme) {
    SegmentPool *const pool = &arg->segments;
    CountMap *const counts = &arg->counts;
    int x = arg->head[i1], x_tail = arg->tail[i1];
    int y = arg->head[i2], y_tail = arg->tail[i2];
    Chain merged = {kNone, kNone};
    int v = kNone;
    while (x != kNone || y != kNone) {
        ++arg->work;
        if (x == kNone || y == kNone) {
            if (x != kNone) {
                Append(pool, &merged, x, x_tail);
            } else {
                Append(pool, &merged, y, y_tail);
            }
            break;
        }
        Segment *items = pool->items;
        if (items[y].left < items[x].left) {
            const int swap = x, swap_tail = x_tail;
            x = y;
            x_tail = y_tail;
            y = swap;
            y_tail = swap_tail;
        }
        if (items[x].right <= items[y].left) {
            const int alpha = x;
            x = items[x].next;
            items[alpha].next = kNone;
            Append(pool, &merged, alpha, alpha);
        } else if (items[x].left != items[y].left) {
            const int alpha = NewSegment(pool, items[x].left, items[y].left, items[x].node, kNone);
            if (alpha == kNone) return TINDREL_STORAGE_EXHAUSTED;
            items = pool->items;
            items[x].left = items[y].left;
            Append(pool, &merged, alpha, alpha);
        } else {
            /* Both carry [l, r_max): a node for the event, once. */
            if (v == kNone) {
                if (AddTreeSequenceNode(arg->out, t, &v) != 0) return TINDREL_STORAGE_EXHAUSTED;
                if (arg->out->node_demes_kept) SetTreeSequenceNodeDeme(arg->out, v, deme);
            }
            const int l = items[x].left;
            const int r_max = items[x].right < items[y].right ? items[x].right : items[y].right;
            /* (r_max first: adding l cannot move r_max's count, and the
             * handle kept is l's, taken last) */
            if (EnsureKey(counts, r_max) == kNone) return TINDREL_STORAGE_EXHAUSTED;
            const int at_l = EnsureKey(counts, l);
            if (at_l == kNone) return TINDREL_STORAGE_EXHAUSTED;
            int r, at_r;
            bool kept;
            if (*CountOf(counts, at_l) == 2) {
                /* its last two lineages meet: the material leaves */
                *CountOf(counts, at_l) = 0;
                at_r = NextOf(counts, at_l);
                r = KeyOf(counts, at_r);
                kept = false;
            } else {
                at_r = at_l;
                r = l;
                while (*CountOf(counts, at_r) != 2 && r < r_max) {
                    *CountOf(counts, at_r) -= 1;
                    at_r = NextOf(counts, at_r);
                    r = KeyOf(counts, at_r);
                    ++arg->work;
                }
                kept = true;
            }
            /* (r first, so that l's handle still holds; which goes first
             * changes nothing: l leaves only with the count before it) */
            if (r != l) SquashAt(counts, at_r, r);
            SquashAt(counts, at_l, l);
            if (!GrowArray(&arg->pending, &arg->pending_capacity, arg->pending_count,
                           arg->pending_count + 2)) {
                return TINDREL_STORAGE_EXHAUSTED;
            }
            arg->pending[arg->pending_count++] = MakePending(items[x].node, l, r);
            arg->pending[arg->pending_count++] = MakePending(items[y].node, l, r);
            if (kept) {
                const int alpha = NewSegment(pool, l, r, v, kNone);
                if (alpha == kNone) return TINDREL_STORAGE_EXHAUSTED;
                Append(pool, &merged, alpha, alpha);
            }
            items = pool->items;
            if (items[x].right == r) {
                const int next = items[x].next;
                FreeSegment(pool, x);
                x = next;
            } else {
                items[x].left = r;
            }
            if (items[y].right == r) {
                const int next = items[y].next;
                FreeSegment(pool, y);
                y = next;
            } else {
                items[y].left = r;
            }
        }
    }

    if (v != kNone && EmitPending(arg, v) != 0) return TINDREL_STORAGE_EXHAUSTED;

    /* The slots as BuildTreeHudsonHistory keeps them: the merged lineage
     * in i1, the last slot moved into i2 (and in a demography the deme's
     * list as BuildTreeStructuredHudson keeps it: the merged lineage in the
     * first's place, the list's last in the second's). */
    const int k = arg->k;
    const bool in_demes = arg->demes.demography != nullptr;
    arg->head[i1] = merged.head;
    arg->tail[i1] = merged.tail;
    SetMass(&arg->masses, i1,
            merged.head == kNone ? 0.0 : LineageMass(arg, merged.head, merged.tail));
    if (in_demes) LeaveDeme(&arg->demes, i2);
    MoveSlot(arg, k - 1, i2);
    arg->k = k - 1;
    if (merged.head == kNone) {
        const int slot = i1 == k - 1 ? i2 : i1;
        if (in_demes) LeaveDeme(&arg->demes, slot);
        MoveSlot(arg, arg->k - 1, slot);
        --arg->k;
    }
    return 0;
}

/* Sets up the n tips, each carrying the whole sequence, in the demes
 * `sample_demes` (in a demography; the lists in sample order). */
int StartArg(Arg *arg, int n, int length, const int *sample_demes) {
    /* What the last build left, emptied as a fresh build starts. */
    arg->k = 0;
    arg->work = 0;
    arg->slot_capacity = 0;
    arg->pending_count = 0;
    ClearMasses(&arg->masses);
    if (!ReserveSlots(arg, n)) return TINDREL_STORAGE_EXHAUSTED;
    arg->segments.used = 0;
    if (!GrowArray(&arg->segments.items, &arg->segments.capacity, 0, 4 * n)) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    arg->segments.free_head = kNone;
    for (int i = 0; i < n; ++i) {
        const int s = NewSegment(&arg->segments, 0, length, i, kNone);
        arg->head[i] = s;
        arg->tail[i] = s;
        SetMass(&arg->masses, i, LineageMass(arg, s, s));
    }
    arg->k = n;
    if (arg->demes.demography != nullptr) {
        for (int i = 0; i < n; ++i) {
            if (!JoinDeme(&arg->demes, i, sample_demes[i])) return TINDREL_STORAGE_EXHAUSTED;
        }
    }
    CountMap *const counts = &arg->counts;
    ClearCounts(counts);
    if (InsertCount(counts, kNone, 0, n) == kNone || InsertCount(counts, 0, length, -1) == kNone) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    return 0;
}

/* The demes' records, migration and events, as a build starts: one deme
 * of `history` without a demography, or the demography's (lists emptied,
 * storage kept); false when the storage cannot be had. */
bool StartDemes(Demes *demes, const PopulationHistory *history, const Demography *demography) {
    demes->demography = demography;
    demes->migration_epoch = -1;
    demes->migration_next_start = HUGE_VAL;
    demes->migration = nullptr;
    demes->next_event = 0;
    demes->t = 0.0;
    demes->classes_known = false;
    demes->moved = true;
    if (demography == nullptr) {
        demes->nbr = 1;
        DemeState *const deme = &demes->single;
        deme->clock.history = history;
        EnterHistoryEpoch(&deme->clock, 0);
        deme->row_rate = 0.0;
        deme->closed_class = -1;
        demes->boundary = deme->clock.next_start;
        return true;
    }
    const int d = demography->nbr_demes;
    if (d > demes->room) {
        DemeState *const larger =
            static_cast<DemeState *>(AcquireMemory(static_cast<size_t>(d) * sizeof(DemeState), 1));
        if (larger == nullptr) return false;
        if (demes->room > 0) {
            std::memcpy(larger, demes->items, static_cast<size_t>(demes->room) * sizeof(DemeState));
        }
        ReleaseMemory(demes->items);
        demes->items = larger;
        demes->room = d;
    }
    const long cells = static_cast<long>(d) * d;
    if (cells > demes->reach_room) {
        if (cells > INT32_MAX) return false;
        unsigned char *const reach =
            static_cast<unsigned char *>(AcquireMemory(static_cast<size_t>(cells), 0));
        if (reach == nullptr) return false;
        ReleaseMemory(demes->reach);
        demes->reach = reach;
        demes->reach_room = static_cast<int>(cells);
    }
    demes->nbr = d;
    for (int i = 0; i < d; ++i) {
        DemeState *const deme = &demes->items[i];
        deme->clock.history = &demography->histories[i];
        EnterHistoryEpoch(&deme->clock, 0);
        deme->count = 0;
        deme->row_rate = 0.0;
        deme->closed_class = -1;
    }
    return true;
}

/* Migration epoch `epoch`: its matrix and each deme's row sum. */
void EnterMigrationEpoch(Demes *demes, int epoch) {
    const Demography *demography = demes->demography;
    const int d = demes->nbr;
    demes->migration_epoch = epoch;
    demes->migration = demography->migration + static_cast<size_t>(epoch) * d * d;
    demes->migration_next_start = epoch + 1 < demography->nbr_migration_epochs
                                      ? demography->migration_starts[epoch + 1]
                                      : HUGE_VAL;
    for (int i = 0; i < d; ++i) {
        double sum = 0.0;
        const double *row = demes->migration + static_cast<size_t>(i) * d;
        for (int j = 0; j < d; ++j) {
            if (j != i) sum += row[j];
        }
        demes->items[i].row_rate = sum;
    }
}

/* The next boundary: any deme's next epoch, the next migration epoch, the
 * next event. */
void FindBoundary(Demes *demes) {
    double boundary = demes->migration_next_start;
    for (int i = 0; i < demes->nbr; ++i) {
        if (demes->items[i].clock.next_start < boundary)
            boundary = demes->items[i].clock.next_start;
    }
    const Demography *demography = demes->demography;
    if (demes->next_event < demography->nbr_events &&
        demography->event_times[demes->next_event] < boundary) {
        boundary = demography->event_times[demes->next_event];
    }
    demes->boundary = boundary;
}

/* The event `e`, at the clock's time: returns 0 or
 * TINDREL_STORAGE_EXHAUSTED. A split moves every lineage of its source to
 * the end of its destination's list, in list order; a mass migration draws
 * one uniform per lineage of its source, in list order, and moves it when
 * u < proportion, those that stay keeping their order. */
int ApplyEvent(Arg *arg, int e) {
    Demes *const demes = &arg->demes;
    const Demography *demography = demes->demography;
    const int from = demography->event_sources[e], to = demography->event_destinations[e];
    DemeState *const source = &demes->items[from];
    if (demography->event_kinds[e] == DEMOGRAPHY_SPLIT) {
        if (from == to) return 0;
        for (int j = 0; j < source->count; ++j) {
            if (!JoinDeme(demes, source->members[j], to)) return TINDREL_STORAGE_EXHAUSTED;
        }
        source->count = 0;
        return 0;
    }
    const double proportion = demography->event_proportions[e];
    const int count = source->count;
    arg->work += count;
    int kept = 0;
    for (int j = 0; j < count; ++j) {
        const int slot = source->members[j];
        if (unif_rand() < proportion && from != to) {
            if (!JoinDeme(demes, slot, to)) return TINDREL_STORAGE_EXHAUSTED;
        } else {
            demes->slot_position[slot] = kept;
            source->members[kept++] = slot;
        }
    }
    source->count = kept;
    return 0;
}

/* Moves the clock to the boundary and applies what happens there: returns
 * 0 or TINDREL_STORAGE_EXHAUSTED. */
int CrossBoundary(Arg *arg) {
    Demes *const demes = &arg->demes;
    const double b = demes->boundary;
    demes->t = b;
    if (demes->demography == nullptr) {
        EnterHistoryEpoch(&demes->single.clock, demes->single.clock.epoch + 1);
        demes->boundary = demes->single.clock.next_start;
        return 0;
    }
    for (int i = 0; i < demes->nbr; ++i) {
        HistoryEpoch *const clock = &demes->items[i].clock;
        if (clock->next_start == b) EnterHistoryEpoch(clock, clock->epoch + 1);
    }
    if (demes->migration_next_start == b) EnterMigrationEpoch(demes, demes->migration_epoch + 1);
    const Demography *demography = demes->demography;
    while (demes->next_event < demography->nbr_events &&
           demography->event_times[demes->next_event] <= b) {
        const int failure = ApplyEvent(arg, demes->next_event);
        if (failure != 0) return failure;
        ++demes->next_event;
    }
    FindBoundary(demes);
    demes->moved = true;
    return 0;
}

/* The closed classes of the migration graph that holds from here on, as
 * BuildTreeStructuredHudson finds them: a deme is in one when every deme it
 * reaches reaches it back; the class is named by its lowest deme. */
void FindClosedClasses(Demes *demes) {
    const int d = demes->nbr;
    MigrationReach(d, demes->migration, demes->reach);
    for (int i = 0; i < d; ++i) demes->items[i].closed_class = ClosedClassOf(d, demes->reach, i);
    demes->classes_known = true;
}

/* With no boundary ahead: whether every lineage sits in a closed class and
 * they fill two or more, so that they can never all meet. */
bool NeverMeet(const Demes *demes) {
    int seen = -1;
    for (int i = 0; i < demes->nbr; ++i) {
        const DemeState &deme = demes->items[i];
        if (deme.count == 0) continue;
        if (deme.closed_class < 0) return false;
        if (seen < 0) {
            seen = deme.closed_class;
        } else if (deme.closed_class != seen) {
            return true;
        }
    }
    return false;
}

/* The migration of one lineage, out of the total rate `total`, with its
 * three draws as BuildTreeStructuredHudson makes them: returns 0 or
 * TINDREL_STORAGE_EXHAUSTED. */
int Migrate(Arg *arg, double total) {
    Demes *const demes = &arg->demes;
    const int d = demes->nbr;
    const double x = unif_rand() * total;
    int from = -1;
    double sum = 0.0;
    for (int i = 0; i < d; ++i) {
        const DemeState &deme = demes->items[i];
        const double share = static_cast<double>(deme.count) * deme.row_rate;
        if (!(share > 0.0)) continue;
        from = i;
        sum += share;
        if (x < sum) break;
    }
    DemeState *const source = &demes->items[from];
    const int j = DrawIndex(static_cast<double>(source->count));
    const double y = unif_rand() * source->row_rate;
    const double *row = demes->migration + static_cast<size_t>(from) * d;
    int to = -1;
    sum = 0.0;
    for (int l = 0; l < d; ++l) {
        if (l == from || !(row[l] > 0.0)) continue;
        to = l;
        sum += row[l];
        if (y < sum) break;
    }
    const int slot = source->members[j];
    LeaveDeme(demes, slot);
    return JoinDeme(demes, slot, to) ? 0 : TINDREL_STORAGE_EXHAUSTED;
}

/* The rounds of the clock until no lineage carries material (the draw
 * order above). */
template <bool in_demes>
int RunRounds(Arg *arg) {
    Demes *const demes = &arg->demes;
    const int d = in_demes ? demes->nbr : 1;
    DemeState *const items = in_demes ? demes->items : &demes->single;
    while (arg->k > 1) {
        if (InterruptDue(3.0 + static_cast<double>(arg->work))) return TINDREL_INTERRUPTED;
        arg->work = 0;
        if (in_demes && d > 1 && demes->boundary == HUGE_VAL && demes->moved) {
            if (!demes->classes_known) FindClosedClasses(demes);
            if (NeverMeet(demes)) return TINDREL_CLOCK_OUT_OF_RANGE;
            demes->moved = false;
        }
        const int k = arg->k;
        const double t = demes->t;
        double best = HUGE_VAL;
        int winner = -1; /* a deme, d for a recombination, d + 1 for a migration */
        for (int i = 0; i < d; ++i) {
            DemeState *const deme = &items[i];
            const int count = in_demes ? deme->count : k;
            if (count < 2) continue;
            const double proposed = t + CoalescenceWait(&deme->clock, t, count);
            if (proposed < best) {
                best = proposed;
                winner = i;
            }
        }
        double migration = 0.0;
        if (in_demes && demes->migration != nullptr) {
            for (int i = 0; i < d; ++i) {
                migration += static_cast<double>(items[i].count) * items[i].row_rate;
            }
        }
        /* Past the last boundary with no coalescence ahead and nothing to
         * move a lineage: nothing will ever meet (a clock that is not a
         * number, or overflows, or lineages in demes without migration). */
        if (!(best < demes->boundary) && demes->boundary == HUGE_VAL && !(migration > 0.0)) {
            return TINDREL_CLOCK_OUT_OF_RANGE;
        }
        double total = 0.0;
        if (arg->masses.positive > 0) {
            total = TotalMass(&arg->masses);
            if (!(total > 0.0)) {
                RebuildMasses(&arg->masses);
                total = TotalMass(&arg->masses);
            }
        }
        if (total > 0.0) {
            const double proposed = t + -std::log(1.0 - unif_rand()) / total;
            if (proposed < best) {
                best = proposed;
                winner = d;
            }
        }
        if (migration > 0.0) {
            const double proposed = t + -std::log(1.0 - unif_rand()) / migration;
            if (proposed < best) {
                best = proposed;
                winner = d + 1;
            }
        }
        if (!(best < demes->boundary)) {
            if (demes->boundary == HUGE_VAL) return TINDREL_CLOCK_OUT_OF_RANGE;
            const int failure = CrossBoundary(arg);
            if (failure != 0) return failure;
            continue;
        }
        demes->t = best;
        int failure;
        if (winner == d) {
            failure = Recombine(arg, FindMass(&arg->masses, k, unif_rand() * total));
        } else if (winner == d + 1) {
            failure = Migrate(arg, migration);
            demes->moved = true;
        } else {
            const int count = in_demes ? items[winner].count : k;
            const int i1 = DrawIndex(static_cast<double>(count));
            int i2;
            do {
                i2 = DrawIndex(static_cast<double>(count));
            } while (i2 == i1);
            if (in_demes) {
                failure = Coalesce(arg, items[winner].members[i1], items[winner].members[i2], best,
                                   winner);
            } else {
                failure = Coalesce(arg, i1, i2, best, 0);
            }
        }
        if (failure != 0) return failure;
    }
    return 0;
}

int RunArg(Arg *arg) {
    return arg->demes.demography != nullptr ? RunRounds<true>(arg) : RunRounds<false>(arg);
}

/* Whether the demography is one the builder can read for these samples. */
bool Readable(int n, const int *sample_demes, const Demography *demography) {
    if (demography == nullptr || demography->nbr_demes < 1) return false;
    const int d = demography->nbr_demes;
    if (d > 46340) return false; /* d^2 within an int */
    for (int i = 0; i < d; ++i) {
        if (demography->histories[i].nbr_epochs < 1) return false;
    }
    for (int i = 0; i < n; ++i) {
        if (sample_demes[i] < 0 || sample_demes[i] >= d) return false;
    }
    for (int e = 0; e < demography->nbr_events; ++e) {
        if (demography->event_sources[e] < 0 || demography->event_sources[e] >= d) return false;
        if (demography->event_destinations[e] < 0 || demography->event_destinations[e] >= d)
            return false;
    }
    return true;
}

/* The one build: of one history (demography null) or of a demography. */
int BuildArg(Arg *arg, int nbr_samples, const PopulationHistory *history, const int *sample_demes,
             const Demography *demography, const RateMap *map, TreeSequence *out) {
    const double length =
        map != nullptr && map->nbr_intervals > 0 ? map->positions[map->nbr_intervals] : 1.0;
    if (ResetTreeSequence(out, nbr_samples, length) != 0) return TINDREL_STORAGE_EXHAUSTED;
    if (nbr_samples < 1) return FinishTreeSequence(out);
    if (demography != nullptr) {
        if (!Readable(nbr_samples, sample_demes, demography)) return TINDREL_EMPTY_HISTORY;
        if (RecordTreeSequenceDemes(out, sample_demes) != 0) return TINDREL_STORAGE_EXHAUSTED;
    } else if (history == nullptr || history->nbr_epochs < 1) {
        return TINDREL_EMPTY_HISTORY;
    }
    if (nbr_samples == 1) return FinishTreeSequence(out);
    if (!(length >= 1.0 && length <= static_cast<double>(INT32_MAX)) ||
        nbr_samples > INT32_MAX / 4) {
        return TINDREL_STORAGE_EXHAUSTED;
    }

    arg->map = map != nullptr && map->nbr_intervals > 0 ? map : nullptr;
    arg->out = out;
    if (!StartDemes(&arg->demes, history, demography)) return TINDREL_STORAGE_EXHAUSTED;
    int failure = StartArg(arg, nbr_samples, static_cast<int>(length), sample_demes);
    if (failure == 0 && demography != nullptr) {
        if (demography->nbr_migration_epochs > 0 && demography->migration != nullptr)
            EnterMigrationEpoch(&arg->demes, 0);
        FindBoundary(&arg->demes);
    }
    if (failure == 0) failure = RunArg(arg);
    if (failure != 0) return failure;
    return FinishTreeSequence(out);
}

}  // namespace

struct RecombiningHudsonScratch {
    Arg arg;
};

RecombiningHudsonScratch *AcquireRecombiningHudsonScratch(void) {
    RecombiningHudsonScratch *const scratch =
        static_cast<RecombiningHudsonScratch *>(AcquireMemory(sizeof(RecombiningHudsonScratch), 1));
    return scratch;
}

void ReleaseRecombiningHudsonScratch(RecombiningHudsonScratch *scratch) {
    if (scratch == nullptr) return;
    ReleaseArg(&scratch->arg);
    ReleaseMemory(scratch);
}

int BuildRecombiningHudsonWith(RecombiningHudsonScratch *scratch, int nbr_samples,
                               const PopulationHistory *history, const RateMap *map,
                               TreeSequence *out) {
    return BuildArg(&scratch->arg, nbr_samples, history, nullptr, nullptr, map, out);
}

int BuildRecombiningHudson(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                           TreeSequence *out) {
    RecombiningHudsonScratch scratch;
    std::memset(&scratch, 0, sizeof scratch);
    const int outcome = BuildRecombiningHudsonWith(&scratch, nbr_samples, history, map, out);
    ReleaseArg(&scratch.arg);
    return outcome;
}

int BuildRecombiningStructuredHudsonWith(RecombiningHudsonScratch *scratch, int nbr_samples,
                                         const int *sample_demes, const Demography *demography,
                                         const RateMap *map, TreeSequence *out) {
    return BuildArg(&scratch->arg, nbr_samples, nullptr, sample_demes, demography, map, out);
}

int BuildRecombiningStructuredHudson(int nbr_samples, const int *sample_demes,
                                     const Demography *demography, const RateMap *map,
                                     TreeSequence *out) {
    RecombiningHudsonScratch scratch;
    std::memset(&scratch, 0, sizeof scratch);
    const int outcome = BuildRecombiningStructuredHudsonWith(&scratch, nbr_samples, sample_demes,
                                                             demography, map, out);
    ReleaseArg(&scratch.arg);
    return outcome;
}
