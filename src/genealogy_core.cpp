/*
 * Genealogy core: the store that holds one genealogy and the two builders
 * that fill it. Both builders draw every random number through unif_rand
 * in an order fixed exactly, so that a seed set in R reproduces the tree.
 */
#include <R_ext/Random.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal.h"

Node *tree = nullptr;
Node **list = nullptr;
int nbr_nodes = 0;
int seed = 0;

int build_failure = 0;

void *store_scratch = nullptr;
int store_scratch_lineages = 0;
int *merge_labels = nullptr;

namespace {

/* The leaf set-up of slot s of n: leaf s in `store` and `slots`, and the
 * reset of internal slot n + s (of which there are n - 1). */
inline void SetUpSlot(Node *store, Node **slots, int n, int s) {
    Node *const leaf = &store[s];
    leaf->id = s;
    leaf->time = 0.0;
    leaf->nbr_children = 0;
    leaf->parent = nullptr;
    slots[s] = leaf;
    if (s < n - 1) {
        Node *const internal = &store[n + s];
        internal->parent = nullptr;
        internal->nbr_children = 0;
    }
}

}  // namespace

void SetUpLeaves(int nbr_samples) {
    for (int s = 0; s < nbr_samples; ++s) SetUpSlot(tree, list, nbr_samples, s);
}

namespace {

/* Builders look for a user interrupt after about this many draws. */
constexpr long kDrawsBetweenInterruptChecks = 1L << 20;

/* A population size as a whole number of individuals: cut toward zero,
 * with values beyond the 32-bit range held at its ends and a size that is
 * not a number taken as 0 (every lineage then draws the same parent). */
int TruncateSize(double size) {
    if (std::isnan(size)) return 0;
    if (size >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (size <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(size);
}

/* A uniform index below count, as u * count cut toward zero. */
int DrawIndex(double count) { return static_cast<int>(unif_rand() * count); }

/* The node slots of a store just acquired, all zero (parent none, no
 * children) until a builder first runs on them; null afterwards. */
Node *blank_tree = nullptr;
int blank_lineages = 0;

/* Whether the builder about to run on n lineages finds the store blank;
 * afterwards it is not. */
bool TakeBlankStore(int n) {
    const bool blank = tree != nullptr && tree == blank_tree && n <= blank_lineages;
    blank_tree = nullptr;
    return blank;
}

/* Leaves whose id the Wright-Fisher builder writes when they first merge
 * (those below leaves_pending_end, in a blank store), or none. */
const Node *leaves_pending_end = nullptr;

/* The merge pass's use of the store's scratch, after merge_labels: per
 * slot a link (n entries), then a hash table that is reused for the
 * groups' member lists (2n entries). With j lineages left, the entries of
 * merge_labels and merge_links past the j-th can list the groups. */
int *merge_links = nullptr;
int *merge_table = nullptr;

/* Samples up to this size find coinciding labels by comparing every pair. */
constexpr int kPairwiseLimit = 16;

/* How far ahead the merge pass asks for table entries, and for the
 * children of new nodes. */
constexpr int kHashAhead = 8;
constexpr int kLinkAhead = 4;
static_assert(kPairwiseLimit >= kHashAhead, "larger samples count their labels kHashAhead late");

/* Tables up to this many entries stay in the first-level cache; labels of
 * up to this many lineages (with their links and table) in the second. */
constexpr uint32_t kTableInFirstCache = 4096;
constexpr int kLabelsInSecondCache = 16384;

/* Whether two of the first `count` labels are equal, pair by pair. */
inline bool SomeLabelShared(const int *labels, int count) {
    for (int s = 1; s < count; ++s) {
        for (int t = 0; t < s; ++t) {
            if (labels[t] == labels[s]) return true;
        }
    }
    return false;
}

/* Slot of `label` in a hash table of `size` entries: a multiplicative hash,
 * mapped onto the size by a multiply and shift. */
inline uint32_t HashSlot(int label, uint32_t size) {
    const uint32_t mixed = static_cast<uint32_t>(label) * 0x9E3779B1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(mixed) * size) >> 32);
}

/* Sorts the slots of a group's members (few, and mostly in order). */
void SortSlots(int *slots, int count) {
    if (count > 32) {
        std::sort(slots, slots + count);
        return;
    }
    for (int i = 1; i < count; ++i) {
        const int value = slots[i];
        int k = i;
        for (; k > 0 && slots[k - 1] > value; --k) slots[k] = slots[k - 1];
        slots[k] = value;
    }
}

/* Points every child of the nodes in slots [from, to) at its node and
 * gives it the node's label, as the lineages that merged into it drew. The
 * children of a node a few slots on are asked for first. */
void LinkChildren(int from, int to) {
    for (int slot = from; slot < to; ++slot) {
        if (slot + kLinkAhead < to) {
            const Node &later = tree[slot + kLinkAhead];
            for (int i = 0; i < later.nbr_children; ++i) __builtin_prefetch(later.children[i], 1);
        }
        Node *const node = &tree[slot];
        for (int i = 0; i < node->nbr_children; ++i) {
            Node *const child = node->children[i];
            child->parent = node;
            child->parent_label = node->parent_label;
            if (leaves_pending_end != nullptr && child < leaves_pending_end) {
                child->id = static_cast<int>(child - tree);
            }
        }
    }
}

/* Writes the ids of the leaves that have not merged yet (those without a
 * parent), when the build ends before they all have; nothing pends after. */
void PlacePendingLeaves(int n) {
    if (leaves_pending_end == nullptr) return;
    for (int i = 0; i < n; ++i) {
        if (tree[i].parent == nullptr) tree[i].id = i;
    }
    leaves_pending_end = nullptr;
}

/* Writes the labels of the active lineages into their nodes while the
 * labels are counted, when a member's entry of merge_labels holds its
 * place in its group and its head's holds the label. */
void FlushCountedLabels(int nbr_active) {
    for (int s = 0; s < nbr_active; ++s) {
        const int head = merge_links[s];
        list[s]->parent_label = merge_labels[head >= 0 ? head : s];
    }
}

/* The continuous-time builder's clock, between merges. */
struct HudsonClock {
    double t;
    double boundary;
    double scale;
    double size_after;
    bool crossed;
    long draws_since_check;
};

/* The draws of one merge: its time and the two slots. */
struct PlannedMerge {
    double t;
    int i1;
    int i2;
};

/*
 * Draws the next merge of k lineages into *merge, crossing the boundary
 * first when the waiting time reaches it. Returns 0, or why the build
 * stops: TINDREL_INTERRUPTED (checked before a waiting time, about every
 * 2^20 draws) or TINDREL_CLOCK_OUT_OF_RANGE.
 */
inline int DrawMerge(HudsonClock *clock, int k, PlannedMerge *merge) {
    const double count = static_cast<double>(k);
    for (;;) {
        clock->draws_since_check += 3;
        if (clock->draws_since_check >= kDrawsBetweenInterruptChecks) {
            clock->draws_since_check = 0;
            if (HostInterruptPending()) return TINDREL_INTERRUPTED;
        }
        /* Each operation rounded on its own, in this order: the library is
         * built without contraction, so no platform fuses them. */
        double a = std::log(1.0 - unif_rand());
        a = a * -2.0;
        const double b = (count - 1.0) * count;
        double w = a / b;
        w = w * clock->scale;
        clock->t = clock->t + w;
        if (clock->t < clock->boundary) break;
        /* Only a clock that is not a number or overflows reaches the
         * boundary twice; it would never merge again. */
        if (clock->crossed) return TINDREL_CLOCK_OUT_OF_RANGE;
        clock->crossed = true;
        clock->t = clock->boundary;
        clock->scale = clock->size_after;
        clock->boundary = DBL_MAX;
    }
    merge->t = clock->t;
    merge->i1 = DrawIndex(count);
    do {
        merge->i2 = DrawIndex(count);
    } while (merge->i2 == merge->i1);
    return 0;
}

/* Gives a leaf the fields of the leaf set-up (its parent comes next). */
inline void PlaceLeaf(Node *leaf, int slot) {
    leaf->nbr_children = 0;
    leaf->time = 0.0;
    leaf->id = slot;
}

/* Makes the merge that leaves k - 1 of k lineages: node 2n - k. With
 * `place_leaves`, a leaf is set up when it first merges, the only time the
 * build then touches it. */
inline void MakeMerge(int n, int k, const PlannedMerge &merge, bool place_leaves) {
    const int slot = static_cast<int>(2LL * n - k);
    Node *const merged = &tree[slot];
    Node *const first = list[merge.i1];
    Node *const second = list[merge.i2];
    if (place_leaves) {
        const Node *const leaves_end = tree + n;
        if (first < leaves_end) PlaceLeaf(first, static_cast<int>(first - tree));
        if (second < leaves_end) PlaceLeaf(second, static_cast<int>(second - tree));
    }
    merged->time = merge.t;
    merged->nbr_children = 2;
    merged->parent = nullptr;
    merged->children[0] = first;
    merged->children[1] = second;
    merged->id = slot;
    first->parent = merged;
    second->parent = merged;
    list[merge.i1] = merged;
    list[merge.i2] = list[k - 1];
}

/* Samples from this size on draw their merges ahead (below it the store
 * stays in the caches and drawing ahead would only cost). */
constexpr int kMergeAheadFrom = 1 << 14;
constexpr int kMergesAhead = 8;

/* Draw, merge, draw, merge: returns 0 or why the build stopped, with *k
 * the lineages left. Merge q also sets up leaf q, whichever leaves it
 * merges: the set-up writes no field a merge writes, so its stores can go
 * in step with the draws instead of in a pass of their own before them.
 * A leaf's parent is written by its merge. */
int MergeInTurn(HudsonClock *clock, int n, int *k) {
    PlannedMerge merge;
    while (*k > 1) {
        const int failure = DrawMerge(clock, *k, &merge);
        if (failure != 0) return failure;
        PlaceLeaf(&tree[n - *k], n - *k);
        MakeMerge(n, *k, merge, false);
        --*k;
    }
    PlaceLeaf(&tree[n - 1], n - 1);
    return 0;
}

/*
 * The same merges for a large store, whose nodes lie mostly outside the
 * caches, each leaf set up when it first merges: the draws of a merge
 * depend on the clock and the number of lineages only, never on the store,
 * so they are made kMergesAhead merges before the merge, in their fixed
 * order; the slots of `list` a merge will read are asked for when it is
 * drawn, and its nodes half-way (a slot may change hands in between, which
 * costs a wait and changes nothing else).
 * Whatever ends the build early does so after every merge drawn before it,
 * as drawing and merging in turn would.
 */
int MergeAhead(HudsonClock *clock, int n, int *k) {
    PlannedMerge planned[kMergesAhead];
    int nbr_planned = 0, first = 0;
    int k_drawn = *k; /* lineages left once every planned merge is made */
    int failure = 0;
    while (*k > 1) {
        while (failure == 0 && nbr_planned < kMergesAhead && k_drawn > 1) {
            PlannedMerge *next = &planned[(first + nbr_planned) % kMergesAhead];
            failure = DrawMerge(clock, k_drawn, next);
            if (failure != 0) break;
            __builtin_prefetch(&list[next->i1]);
            __builtin_prefetch(&list[next->i2]);
            ++nbr_planned;
            --k_drawn;
        }
        if (nbr_planned == 0) break; /* only after a failure */
        if (nbr_planned > kMergesAhead / 2) {
            const PlannedMerge &later = planned[(first + kMergesAhead / 2) % kMergesAhead];
            __builtin_prefetch(list[later.i1], 1);
            __builtin_prefetch(list[later.i2], 1);
            __builtin_prefetch(&tree[2LL * n - (*k - kMergesAhead / 2)], 1);
        }
        MakeMerge(n, *k, planned[first], true);
        first = (first + 1) % kMergesAhead;
        --nbr_planned;
        --*k;
    }
    return failure;
}

/* The count of one generation's labels: the table's size, the first slot
 * whose label another slot shares (nbr_active when none is shared), and the
 * largest group. Where the scratch has room past the j labels and links
 * (j at most half the lineages it is for), the count also lists the
 * groups: their heads, in the order they gain a second member, and their
 * other members, in slot order; the grouping then visits only these
 * instead of every slot from the first member on. */
struct LabelCount {
    uint32_t size;
    int first_member;
    int largest_group;
    int *heads;   /* merge_links + j, or null when not listed */
    int *members; /* merge_labels + j */
    int nbr_heads;
    int nbr_members;
};

/* Empties the table for j labels: eight entries a label where the scratch
 * has room for them (once j is at most a quarter of the lineages it is
 * for), and as many as it has room for otherwise, two at the least. A
 * table at most an eighth full sends few labels on to a second entry, and
 * whether it does is the one branch of the count that the processor
 * cannot guess. */
inline LabelCount StartCount(int j) {
    LabelCount count;
    count.size = static_cast<uint32_t>(
        std::min(8 * static_cast<uint64_t>(j), 2 * static_cast<uint64_t>(store_scratch_lineages)));
    count.first_member = j;
    count.largest_group = 0;
    const bool listed = 2LL * j <= store_scratch_lineages;
    count.heads = listed ? merge_links + j : nullptr;
    count.members = listed ? merge_labels + j : nullptr;
    count.nbr_heads = 0;
    count.nbr_members = 0;
    std::memset(merge_table, 0xff, count.size * sizeof(int));
    return count;
}

/* Counts the label of slot s, whose table entry is `i`: the first slot
 * with each label enters the table; later slots with that label link to
 * it and take their place in its group (1 for the second member, and so
 * on) in place of their label, which the head keeps. The arrays are
 * merge_labels, merge_links and merge_table, passed in so that a caller
 * that draws between counts keeps them in registers. kListed says whether
 * the count lists the groups (count->heads is not null). */
template <bool kListed>
inline void CountLabel(int *labels, int *links, int *table, LabelCount *count, int s,
                       uint32_t i) {
    const int label = labels[s];
    for (;;) {
        const int head = table[i];
        if (head < 0) {
            table[i] = s;
            links[s] = -1;
            return;
        }
        if (labels[head] == label) {
            links[s] = head;
            int place = 1; /* the head's group had one member, and now two */
            if (links[head] == -1) {
                links[head] = -2 - 2;
                if (head < count->first_member) count->first_member = head;
                if (kListed) count->heads[count->nbr_heads++] = head;
            } else {
                place = -2 - links[head];
                --links[head];
            }
            labels[s] = place;
            if (kListed) count->members[count->nbr_members++] = s;
            if (place + 1 > count->largest_group) count->largest_group = place + 1;
            return;
        }
        if (++i == count->size) i = 0;
    }
}

/* Draws the label of slot s into `labels` and asks for its table entry,
 * which it returns. With kPeek, the table beyond the second cache, it also
 * asks for the label held by the entry of the label drawn kHashAhead / 2
 * draws before, which has had time to arrive. */
template <bool kPeek>
inline uint32_t DrawLabel(int s, double nbr_parents, int *labels, const int *table,
                          uint32_t size, const uint32_t *entries) {
    const int label = DrawIndex(nbr_parents);
    labels[s] = label;
    const uint32_t entry = HashSlot(label, size);
    __builtin_prefetch(&table[entry]);
    if (kPeek && s >= kHashAhead / 2) {
        const int head = table[entries[(s - kHashAhead / 2) % kHashAhead]];
        if (head >= 0) __builtin_prefetch(&labels[head]);
    }
    return entry;
}

/* Draws the labels of j > kHashAhead lineages and counts each kHashAhead
 * draws late, its table entry asked for meanwhile: the count of
 * MergeByGroups without a second pass over the labels. The first and the
 * last kHashAhead labels have loops of their own, and the count stays in
 * registers, so that the loop over all the others does little besides its
 * draw and its count. With kSetUp (the first generation, j = n) it also
 * does the leaf set-up, slot by slot beside the draws, whose stores then
 * go while the draws are made instead of in a pass of their own. */
template <bool kPeek, bool kSetUp, bool kListed>
void DrawAndCountLabels(int j, double nbr_parents, LabelCount *count_out) {
    int *const labels = merge_labels;
    int *const links = merge_links;
    int *const table = merge_table;
    Node *const store = tree;
    Node **const slots = list;
    LabelCount count = *count_out;
    uint32_t entries[kHashAhead];
    int s = 0;
    for (; s < kHashAhead; ++s) {
        if (kSetUp) SetUpSlot(store, slots, j, s);
        entries[s] = DrawLabel<kPeek>(s, nbr_parents, labels, table, count.size, entries);
    }
    for (; s < j; ++s) {
        if (kSetUp) SetUpSlot(store, slots, j, s);
        const uint32_t entry = DrawLabel<kPeek>(s, nbr_parents, labels, table, count.size, entries);
        CountLabel<kListed>(labels, links, table, &count, s - kHashAhead, entries[s % kHashAhead]);
        entries[s % kHashAhead] = entry;
    }
    for (s = j - kHashAhead; s < j; ++s) {
        CountLabel<kListed>(labels, links, table, &count, s, entries[s % kHashAhead]);
    }
    if (!kListed) count.heads = count.members = nullptr;
    *count_out = count;
}

/* DrawAndCountLabels for j labels: with the leaf set-up (the first
 * generation, never listed), listing the groups where the count has room
 * for it, or neither. */
void DrawAndCount(int j, double nbr_parents, bool set_up, LabelCount *count) {
    const bool listed = count->heads != nullptr;
    if (j > kLabelsInSecondCache) {
        if (set_up) {
            DrawAndCountLabels<true, true, false>(j, nbr_parents, count);
        } else if (listed) {
            DrawAndCountLabels<true, false, true>(j, nbr_parents, count);
        } else {
            DrawAndCountLabels<true, false, false>(j, nbr_parents, count);
        }
    } else if (set_up) {
        DrawAndCountLabels<false, true, false>(j, nbr_parents, count);
    } else if (listed) {
        DrawAndCountLabels<false, false, true>(j, nbr_parents, count);
    } else {
        DrawAndCountLabels<false, false, false>(j, nbr_parents, count);
    }
}

int ReplayGroups(int nbr_active, double generation, const LabelCount &count);

}  // namespace

int AcquireStore(int nbr_samples, int with_scratch, int blank_nodes) {
    /* A node's id is its slot and a 32-bit integer, so no store can hold
     * more slots than that integer counts. */
    if (nbr_samples < 1 || 2LL * nbr_samples - 1 > INT_MAX) return 0;
    const size_t nbr_lineages = static_cast<size_t>(nbr_samples);
    const size_t nbr_slots = 2 * nbr_lineages - 1;
    list = static_cast<Node **>(AcquireMemory(nbr_lineages * sizeof(Node *), 1));
    tree = static_cast<Node *>(AcquireMemory(nbr_slots * sizeof(Node), blank_nodes));
    if (list == nullptr || tree == nullptr) {
        ReleaseStore();
        return 0;
    }
    blank_tree = blank_nodes ? tree : nullptr;
    blank_lineages = nbr_samples;
    if (with_scratch) {
        store_scratch = AcquireMemory(nbr_lineages * SCRATCH_BYTES_PER_LINEAGE, 1);
        if (store_scratch == nullptr) {
            ReleaseStore();
            return 0;
        }
        store_scratch_lineages = nbr_samples;
        merge_labels = static_cast<int *>(store_scratch);
        merge_links = merge_labels + nbr_lineages;
        merge_table = merge_links + nbr_lineages;
    }
    return 1;
}

void ReleaseStore(void) {
    ReleaseMemory(store_scratch);
    ReleaseMemory(tree);
    ReleaseMemory(list);
    store_scratch = nullptr;
    store_scratch_lineages = 0;
    blank_tree = nullptr;
    merge_labels = merge_links = merge_table = nullptr;
    tree = nullptr;
    list = nullptr;
}

namespace {

/* Whether a builder is running: one called meanwhile, from R code run
 * while the build is suspended at an interrupt check, must leave the store
 * alone. */
bool build_in_progress = false;

/* BuildTreeHudson's build: returns 0 or why it abandoned the store. */
int BuildHudson(const SimulationParameters *parameters) {
    const int n = parameters->nbr_samples;
    if (n < 1) return 0;
    (void)TakeBlankStore(n); /* every slot is written as the build goes */
    if (n == 1) {
        SetUpLeaves(n);
        return 0;
    }
    /* The leaf set-up: every slot of `list`, and each leaf's and internal
     * slot's fields where the merges say (an internal slot's when it is
     * created). */
    for (int i = 0; i < n; ++i) list[i] = &tree[i];

    HudsonClock clock;
    clock.t = 0.0;
    clock.boundary = parameters->change_time;
    clock.scale = parameters->size_before;
    clock.size_after = parameters->size_after;
    clock.crossed = false;
    clock.draws_since_check = 0;
    int k = n;
    /* An abandoned store is left as it is: see build_failure in tindrel.h. */
    return n < kMergeAheadFrom ? MergeInTurn(&clock, n, &k) : MergeAhead(&clock, n, &k);
}

}  // namespace

void BuildTreeHudson(const SimulationParameters *parameters) {
    if (build_in_progress) {
        build_failure = TINDREL_BUSY;
        return;
    }
    build_in_progress = true;
    const int failure = BuildHudson(parameters);
    build_in_progress = false;
    build_failure = failure;
}

int MergeByScan(int nbr_active, double generation) {
    int j = nbr_active;
    int c = nbr_nodes;
    for (int m = 0; m < j - 1; ++m) {
        int d = m + 1;
        while (d < j) {
            Node *first = list[m];
            Node *other = list[d];
            if (first->parent_label != other->parent_label) {
                ++d;
                continue;
            }
            if (first->time == generation) {
                if (first->nbr_children == MAX_CHILDREN) {
                    nbr_nodes = c;
                    return -1;
                }
                first->children[first->nbr_children++] = other;
                other->parent = first;
            } else {
                Node *merged = &tree[c];
                merged->parent_label = first->parent_label;
                merged->nbr_children = 2;
                merged->time = generation;
                merged->children[0] = first;
                merged->children[1] = other;
                merged->id = c;
                first->parent = merged;
                other->parent = merged;
                list[m] = merged;
                ++c;
            }
            /* The last active lineage moves into the vacated slot and is
             * compared next. */
            --j;
            list[d] = list[j];
        }
    }
    nbr_nodes = c;
    return j;
}

/*
 * Why replaying is exact. When the scan reaches slot m, the lineages in
 * slots below m have distinct labels and none is shared with a later slot;
 * the scan for m then takes, in slot order, the members of m's label found
 * ahead of it, and after each removal the lineages that arrive from the
 * last slot: a member arriving there is taken at once, the first other
 * lineage stays in the vacated slot. So a group's members leave from the
 * low end of its sorted slots (found ahead) and from the high end (arriving
 * from the last slot), and only members of groups and the lineages moved
 * by their removals ever change slot. A lineage that moves goes from the
 * last slot to a vacated one, always into a slot some group member held,
 * and is the highest-slotted member of its own group, if any.
 *
 * The links, per slot: -1 for a lineage whose label is its own; for a group
 * member during the count, the head's slot (for members after the first)
 * or -2 - count (for the first, the head); from the grouping on, -2 - the
 * group's offset in the table, where its list starts (see the grouping).
 */
int MergeByGroups(int nbr_active, double generation) {
    const int j = nbr_active;
    if (j <= kPairwiseLimit && !SomeLabelShared(merge_labels, j)) return j;
    LabelCount count = StartCount(j);
    /* The table entry of a label a few slots on is asked for early, as the
     * table may lie beyond the first cache. */
    const int ask_ahead = count.size > kTableInFirstCache ? kHashAhead : 0;
    for (int s = 0; s < j; ++s) {
        if (ask_ahead != 0 && s + ask_ahead < j) {
            __builtin_prefetch(&merge_table[HashSlot(merge_labels[s + ask_ahead], count.size)]);
        }
        const uint32_t entry = HashSlot(merge_labels[s], count.size);
        if (count.heads != nullptr) {
            CountLabel<true>(merge_labels, merge_links, merge_table, &count, s, entry);
        } else {
            CountLabel<false>(merge_labels, merge_links, merge_table, &count, s, entry);
        }
    }
    return ReplayGroups(j, generation, count);
}

namespace {

/* Starts the list of the group whose head is in slot p at `offset` in
 * `groups` (see the grouping); returns where the next list starts. */
inline long long StartGroupList(int *groups, int p, int offset) {
    const int nbr_members = -2 - merge_links[p];
    groups[offset] = nbr_members;
    groups[offset + 1] = merge_labels[p];
    groups[offset + 2] = p;
    merge_labels[p] = 0;
    merge_links[p] = -2 - offset;
    return offset + 2LL + nbr_members;
}

/* Places the member in slot p, not its group's head, in the group's list,
 * once the head's list has started. */
inline void PlaceInGroupList(int *groups, int p) {
    const int offset = -2 - merge_links[merge_links[p]];
    groups[offset + 2 + merge_labels[p]] = p;
    merge_links[p] = -2 - offset;
}

/* Groups the counted labels and replays the scan (see below MergeByGroups's
 * account); returns what MergeByGroups returns. */
int ReplayGroups(int nbr_active, double generation, const LabelCount &count) {
    int *const labels = merge_labels;
    int *const links = merge_links;
    int *const table = merge_table;
    Node **const slots = list;
    int j = nbr_active;
    const int first_member = count.first_member;
    const int largest_group = count.largest_group;
    if (first_member == j) return j;
    /* The scan would stop at a group that does not fit into one node,
     * having written every label: write them now, so that the store ends
     * the same. */
    if (largest_group > MAX_CHILDREN) FlushCountedLabels(j);

    /* Group: each group gets a list in the table (at most two entries per
     * lineage): its member count, its label, and its members' slots, in
     * slot order, each at the place the count gave it. While the pass
     * lasts, a member's entry of `labels` holds that place instead of its
     * label (the head's too from here on), so that a move can find it at
     * once. */
    int *const groups = table;
    long long next_offset = 0; /* at most 2j after the last group */
    int groups_left = 0;
    if (count.heads != nullptr) {
        for (int h = 0; h < count.nbr_heads; ++h) {
            next_offset = StartGroupList(groups, count.heads[h], static_cast<int>(next_offset));
        }
        for (int i = 0; i < count.nbr_members; ++i) PlaceInGroupList(groups, count.members[i]);
        groups_left = count.nbr_heads;
    } else {
        for (int p = first_member; p < j; ++p) {
            const int link = links[p];
            if (link == -1) continue;
            if (link < -1) {
                next_offset = StartGroupList(groups, p, static_cast<int>(next_offset));
                ++groups_left;
            } else {
                PlaceInGroupList(groups, p);
            }
        }
    }

    /* Replay the scan, group by group in the order it reaches them. The
     * new nodes get their children here; the children, scattered over the
     * store, are pointed at their node afterwards, node by node. */
    const int first_new = nbr_nodes;
    int c = nbr_nodes;
    for (int m = first_member; m < j - 1; ++m) {
        if (links[m] == -1) continue;
        int *const group = groups + (-2 - links[m]);
        const int nbr_members = group[0];
        const int label = group[1];
        int *const members = group + 2;
        SortSlots(members, nbr_members);
        labels[m] = label; /* the new node's, in the leader's slot */
        Node *const merged = &tree[c];
        Node **const children = merged->children;
        merged->parent_label = label;
        merged->parent = nullptr;
        merged->time = generation;
        children[0] = slots[m];
        merged->id = c;
        slots[m] = merged;
        ++c;
        int nbr_children = 1;
        int low = 1, high = nbr_members - 1;
        while (low <= high) {
            const int d = members[low++];
            for (;;) {
                /* slots[d] joins the group's node */
                if (nbr_children == MAX_CHILDREN) {
                    merged->nbr_children = nbr_children;
                    LinkChildren(first_new, c);
                    nbr_nodes = c;
                    return -1;
                }
                children[nbr_children++] = slots[d];
                --j;
                if (j == d) break;
                slots[d] = slots[j];
                if (low <= high && members[high] == j) {
                    --high; /* a member arrived from the last slot */
                    continue;
                }
                const int moved_place = labels[j];
                const int moved_link = links[j];
                labels[d] = moved_place;
                links[d] = moved_link;
                if (moved_link != -1) {
                    /* a member of a later group moved from slot j to d */
                    groups[-2 - moved_link + 2 + moved_place] = d;
                }
                break;
            }
        }
        merged->nbr_children = nbr_children;
        links[m] = -1;
        if (--groups_left == 0) break; /* the slots beyond hold no member */
    }
    LinkChildren(first_new, c);
    nbr_nodes = c;
    return j;
}

}  // namespace

namespace {

/* BuildTreeGenerations' build: returns 0 or why it abandoned the store. */
int BuildGenerations(const SimulationParameters *parameters) {
    const int n = parameters->nbr_samples;
    if (n < 1) {
        nbr_nodes = 0;
        return 0;
    }
    /* With scratch the labels are drawn into merge_labels and written into
     * a node only when it merges (the only label of it that survives the
     * build), or into every active node when the build is abandoned. In a
     * blank store the leaf set-up is then only `list`: the slots are reset
     * already, and a leaf's id is written when it first merges. */
    const bool grouped = merge_labels != nullptr && store_scratch_lineages >= n;
    const bool blank = TakeBlankStore(n);
    /* Otherwise, with scratch, the leaf set-up goes with the first
     * generation's draws, when that generation counts as it draws. */
    bool set_up_pending = false;
    if (grouped && blank && n > 1) {
        for (int i = 0; i < n; ++i) list[i] = &tree[i];
        leaves_pending_end = tree + n;
    } else if (grouped && n > kPairwiseLimit) {
        set_up_pending = true;
    } else {
        SetUpLeaves(n);
    }
    nbr_nodes = n;
    if (n == 1) return 0;

    const double change_time = parameters->change_time;
    const bool no_change = std::isnan(change_time);
    const double parents_before = static_cast<double>(TruncateSize(parameters->size_before));
    const double parents_after = static_cast<double>(TruncateSize(parameters->size_after));
    int j = n;
    double g = 0.0;
    long draws_since_check = 0;
    while (j > 1) {
        g = g + 1.0;
        const double nbr_parents = (g < change_time || no_change) ? parents_before : parents_after;

        draws_since_check += j;
        if (draws_since_check >= kDrawsBetweenInterruptChecks) {
            draws_since_check = 0;
            /* An abandoned store is left as it is: see build_failure. */
            if (HostInterruptPending()) return TINDREL_INTERRUPTED;
        }
        if (grouped) {
            int *const labels = merge_labels;
            if (j <= kPairwiseLimit) {
                /* The common case of a few lineages that all drew apart.
                 * Each label is compared with the earlier ones as it is
                 * drawn, without a branch, so that the comparisons run
                 * while the next draw is made rather than after them all. */
                bool shared = false;
                for (int s = 0; s < j; ++s) {
                    const int label = DrawIndex(nbr_parents);
                    for (int t = 0; t < s; ++t) shared |= labels[t] == label;
                    labels[s] = label;
                }
                if (shared) j = MergeByGroups(j, g);
            } else {
                LabelCount count = StartCount(j);
                DrawAndCount(j, nbr_parents, set_up_pending, &count);
                set_up_pending = false;
                j = ReplayGroups(j, g, count);
            }
        } else {
            for (int s = 0; s < j; ++s) list[s]->parent_label = DrawIndex(nbr_parents);
            j = MergeByScan(j, g);
        }
        if (j < 0) {
            PlacePendingLeaves(n);
            return TINDREL_TOO_MANY_CHILDREN;
        }
    }
    return 0;
}

}  // namespace

void BuildTreeGenerations(const SimulationParameters *parameters) {
    if (build_in_progress) {
        build_failure = TINDREL_BUSY;
        return;
    }
    build_in_progress = true;
    const int failure = BuildGenerations(parameters);
    leaves_pending_end = nullptr;
    build_in_progress = false;
    build_failure = failure;
}
