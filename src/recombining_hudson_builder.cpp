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
 * afresh. Where R = 0 (rate 0, or L = 1) no recombination draw is made and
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

/* The clock of a population history, as BuildTreeHudsonHistory keeps it. */
struct Clock {
    double t;
    int epoch;
    double start;
    double size;
    double growth;
    double next_start;
    const PopulationHistory *history;
};

inline void EnterEpoch(Clock *clock, int epoch) {
    const PopulationHistory *history = clock->history;
    clock->epoch = epoch;
    clock->start = history->starts[epoch];
    clock->size = history->sizes[epoch];
    clock->growth = history->growth[epoch];
    clock->next_start = epoch + 1 < history->nbr_epochs ? history->starts[epoch + 1] : HUGE_VAL;
}

/* The coalescence proposal's waiting time from the clock, for k
 * lineages: one draw, formed as BuildTreeHudsonHistory forms it. */
inline double CoalescenceWait(const Clock *clock, int k) {
    const double count = static_cast<double>(k);
    double a = std::log(1.0 - unif_rand());
    a = a * -2.0;
    const double b = (count - 1.0) * count;
    const double e = a / b;
    if (clock->growth == 0.0) return e * clock->size;
    const double size_now = clock->size * std::exp(-clock->growth * (clock->t - clock->start));
    const double x = clock->growth * size_now * e;
    return x <= -1.0 ? HUGE_VAL : std::log1p(x) / clock->growth;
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

/* Everything a build holds, kept from build to build of a batch (its
 * storage reset, not acquired again). Lineage s (a slot, 0 <= s < k) has
 * its segments from head[s] to tail[s]. */
struct Arg {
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

/* Moves the lineage of slot `from` into slot `to`, vacating `from` (or
 * only vacates it, when they are one). */
inline void MoveSlot(Arg *arg, int from, int to) {
    if (from == to) {
        SetMass(&arg->masses, from, 0.0);
        return;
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

/* The merge of slots i1 and i2 at time t (see the draw order above):
 * returns 0 or TINDREL_STORAGE_EXHAUSTED. */
int Coalesce(Arg *arg, int i1, int i2, double t) {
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
            if (v == kNone && AddTreeSequenceNode(arg->out, t, &v) != 0) {
                return TINDREL_STORAGE_EXHAUSTED;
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
     * in i1, the last slot moved into i2. */
    const int k = arg->k;
    arg->head[i1] = merged.head;
    arg->tail[i1] = merged.tail;
    SetMass(&arg->masses, i1,
            merged.head == kNone ? 0.0 : LineageMass(arg, merged.head, merged.tail));
    MoveSlot(arg, k - 1, i2);
    arg->k = k - 1;
    if (merged.head == kNone) {
        const int slot = i1 == k - 1 ? i2 : i1;
        MoveSlot(arg, arg->k - 1, slot);
        --arg->k;
    }
    return 0;
}

/* Sets up the n tips, each carrying the whole sequence. */
int StartArg(Arg *arg, int n, int length) {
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
    CountMap *const counts = &arg->counts;
    ClearCounts(counts);
    if (InsertCount(counts, kNone, 0, n) == kNone || InsertCount(counts, 0, length, -1) == kNone) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    return 0;
}

/* The rounds of the clock until no lineage carries material. */
int RunArg(Arg *arg, const PopulationHistory *history) {
    Clock clock;
    clock.t = 0.0;
    clock.history = history;
    EnterEpoch(&clock, 0);
    while (arg->k > 1) {
        if (InterruptDue(3.0 + static_cast<double>(arg->work))) return TINDREL_INTERRUPTED;
        arg->work = 0;
        const int k = arg->k;
        const double coalescence = clock.t + CoalescenceWait(&clock, k);
        const bool coalescence_in_epoch = coalescence < clock.next_start;
        if (!coalescence_in_epoch && clock.epoch + 1 >= history->nbr_epochs) {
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
            const double recombination = clock.t + -std::log(1.0 - unif_rand()) / total;
            if (recombination < clock.next_start &&
                (!coalescence_in_epoch || recombination < coalescence)) {
                clock.t = recombination;
                const int s = FindMass(&arg->masses, k, unif_rand() * total);
                const int failure = Recombine(arg, s);
                if (failure != 0) return failure;
                continue;
            }
        }
        if (!coalescence_in_epoch) {
            clock.t = clock.next_start;
            EnterEpoch(&clock, clock.epoch + 1);
            continue;
        }
        clock.t = coalescence;
        const double count = static_cast<double>(k);
        const int i1 = DrawIndex(count);
        int i2;
        do {
            i2 = DrawIndex(count);
        } while (i2 == i1);
        const int failure = Coalesce(arg, i1, i2, clock.t);
        if (failure != 0) return failure;
    }
    return 0;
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
    const double length =
        map != nullptr && map->nbr_intervals > 0 ? map->positions[map->nbr_intervals] : 1.0;
    if (ResetTreeSequence(out, nbr_samples, length) != 0) return TINDREL_STORAGE_EXHAUSTED;
    if (nbr_samples < 1) return FinishTreeSequence(out);
    if (history == nullptr || history->nbr_epochs < 1) return TINDREL_EMPTY_HISTORY;
    if (nbr_samples == 1) return FinishTreeSequence(out);
    if (!(length >= 1.0 && length <= static_cast<double>(INT32_MAX)) ||
        nbr_samples > INT32_MAX / 4) {
        return TINDREL_STORAGE_EXHAUSTED;
    }

    Arg *const arg = &scratch->arg;
    arg->map = map != nullptr && map->nbr_intervals > 0 ? map : nullptr;
    arg->out = out;
    int failure = StartArg(arg, nbr_samples, static_cast<int>(length));
    if (failure == 0) failure = RunArg(arg, history);
    if (failure != 0) return failure;
    return FinishTreeSequence(out);
}

int BuildRecombiningHudson(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                           TreeSequence *out) {
    RecombiningHudsonScratch scratch;
    std::memset(&scratch, 0, sizeof scratch);
    const int outcome = BuildRecombiningHudsonWith(&scratch, nbr_samples, history, map, out);
    ReleaseArg(&scratch.arg);
    return outcome;
}
