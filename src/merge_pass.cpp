/*
 * The Wright-Fisher merge pass by groups: the same merges, node for node
 * and slot for slot, as the scan of generations_builder.cpp, found from
 * the labels alone. A hash table in the store's scratch finds the labels
 * that coincide; the scan's merges and last-slot moves are then replayed
 * from the positions of those lineages, so that a generation costs time in
 * proportion to its lineages instead of to their square. The draws are
 * the scan's, in the same order; for more than 16 lineages they are
 * counted as they are drawn.
 *
 * The views of the scratch (merge_scratch): labels, one per active slot,
 * which a group's members trade for their index in the group while a pass
 * lasts; links, one per slot; and the table, reused for the groups'
 * member lists. Where the scratch has room past the j labels and links of
 * a generation, the count also lists the groups there.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

/* How far ahead the merge pass prefetches table entries, and the children
 * of new nodes. */
constexpr int kHashAhead = 8;
constexpr int kLinkAhead = 4;
static_assert(PAIRWISE_LIMIT >= kHashAhead, "larger samples count their labels kHashAhead late");

/* Tables up to this many entries stay in the L1 cache; the labels of up to
 * this many lineages (with their links and table) in the L2 cache. */
constexpr uint32_t kTableInL1 = 4096;
constexpr int kLabelsInL2 = 16384;

/* The links, one per slot (merge_scratch.links). A lineage whose label is
 * its own has kOwnLabel. During the count a group's later members hold
 * their head's slot, and the head (its first member) the group's member
 * count; from the grouping on, each member holds where its group's list
 * starts in the table. Counts and offsets are stored below kOwnLabel. */
constexpr int kOwnLabel = -1;
inline int HeadLink(int nbr_members) { return -2 - nbr_members; }
inline int MembersOfHead(int link) { return -2 - link; }
inline int ListLink(int offset) { return -2 - offset; }
inline int ListOffset(int link) { return -2 - link; }

/* A group's list in the table: its member count, its label, then its
 * members' slots. */
constexpr int kListCount = 0;
constexpr int kListLabel = 1;
constexpr int kListMembers = 2;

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
 * gives it the node's label, as the lineages that merged into it drew, and
 * a leaf merging for the first time its id (LEAVES_AT_FIRST_MERGE). The
 * children of a node a few slots on are prefetched. */
void LinkChildren(int from, int to) {
    const Node *const leaves_pending_end = store_state.leaves_pending_end;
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

/* The count of one generation's labels: the table's size, and the first
 * slot whose label another slot shares (nbr_active when none is shared).
 * Where the scratch has room past the j labels and links
 * (j at most half the lineages it is for), the count also lists the
 * groups: their heads, in the order they gain a second member, and their
 * other members, in slot order; the grouping then visits only these
 * instead of every slot from the first member on. */
struct LabelCount {
    uint32_t size;
    int first_member;
    int *heads;   /* merge_scratch.links + j, or null when not listed */
    int *members; /* merge_scratch.labels + j */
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
    count.size = static_cast<uint32_t>(std::min(
        8 * static_cast<uint64_t>(j), 2 * static_cast<uint64_t>(store_state.scratch_lineages)));
    count.first_member = j;
    const bool listed = 2LL * j <= store_state.scratch_lineages;
    count.heads = listed ? merge_scratch.links + j : nullptr;
    count.members = listed ? merge_scratch.labels + j : nullptr;
    count.nbr_heads = 0;
    count.nbr_members = 0;
    std::memset(merge_scratch.table, 0xff, count.size * sizeof(int));
    return count;
}

/* Counts the label of slot s, whose table entry is `i`: the first slot
 * with each label enters the table; later slots with that label link to
 * it and take their index in its group (1 for the second member, and so
 * on) in place of their label, which the head keeps. The arrays are
 * merge_scratch's, passed in so that a caller that draws between counts
 * keeps them in registers. kListGroups says whether the count lists the
 * groups (count->heads is not null). */
template <bool kListGroups>
inline void CountLabel(int *labels, int *links, int *table, LabelCount *count, int s, uint32_t i) {
    const int label = labels[s];
    for (;;) {
        const int head = table[i];
        if (head < 0) {
            table[i] = s;
            links[s] = kOwnLabel;
            return;
        }
        if (labels[head] == label) {
            links[s] = head;
            int member_index = 1; /* the head's group had one member, and now two */
            if (links[head] == kOwnLabel) {
                links[head] = HeadLink(2);
                if (head < count->first_member) count->first_member = head;
                if (kListGroups) count->heads[count->nbr_heads++] = head;
            } else {
                member_index = MembersOfHead(links[head]);
                links[head] = HeadLink(member_index + 1);
            }
            labels[s] = member_index;
            if (kListGroups) count->members[count->nbr_members++] = s;
            return;
        }
        if (++i == count->size) i = 0;
    }
}

/* Draws the label of slot s into `labels` and prefetches its table entry,
 * which it returns. With kPrefetchHeads (a table beyond the L2 cache) it
 * also prefetches the label held by the entry of the label drawn
 * kHashAhead / 2 draws before, which has had time to arrive. */
template <bool kPrefetchHeads>
inline uint32_t DrawLabel(int s, double nbr_parents, int *labels, const int *table, uint32_t size,
                          const uint32_t *entries) {
    const int label = DrawIndex(nbr_parents);
    labels[s] = label;
    const uint32_t entry = HashSlot(label, size);
    __builtin_prefetch(&table[entry]);
    if (kPrefetchHeads && s >= kHashAhead / 2) {
        const int head = table[entries[(s - kHashAhead / 2) % kHashAhead]];
        if (head >= 0) __builtin_prefetch(&labels[head]);
    }
    return entry;
}

/* Draws the labels of j > kHashAhead lineages and counts each kHashAhead
 * draws late, its table entry prefetched meanwhile: the count of
 * MergeByGroups without a second pass over the labels. The first and the
 * last kHashAhead labels have loops of their own, and the count stays in
 * registers, so that the loop over all the others does little besides its
 * draw and its count. With kSetUp (the first generation, j = n) it also
 * does the leaf set-up, slot by slot beside the draws, whose stores then
 * go while the draws are made instead of in a pass of their own. */
template <bool kPrefetchHeads, bool kSetUp, bool kListGroups>
void DrawAndCountLabels(int j, double nbr_parents, LabelCount *count_out) {
    int *const labels = merge_scratch.labels;
    int *const links = merge_scratch.links;
    int *const table = merge_scratch.table;
    Node *const nodes = tree;
    Node **const slots = list;
    LabelCount count = *count_out;
    uint32_t entries[kHashAhead];
    int s = 0;
    for (; s < kHashAhead; ++s) {
        if (kSetUp) SetUpSlot(nodes, slots, j, s);
        entries[s] = DrawLabel<kPrefetchHeads>(s, nbr_parents, labels, table, count.size, entries);
    }
    for (; s < j; ++s) {
        if (kSetUp) SetUpSlot(nodes, slots, j, s);
        const uint32_t entry =
            DrawLabel<kPrefetchHeads>(s, nbr_parents, labels, table, count.size, entries);
        CountLabel<kListGroups>(labels, links, table, &count, s - kHashAhead,
                                entries[s % kHashAhead]);
        entries[s % kHashAhead] = entry;
    }
    for (s = j - kHashAhead; s < j; ++s) {
        CountLabel<kListGroups>(labels, links, table, &count, s, entries[s % kHashAhead]);
    }
    if (!kListGroups) count.heads = count.members = nullptr;
    *count_out = count;
}

/* DrawAndCountLabels for j labels: with the leaf set-up (the first
 * generation, never listed), listing the groups where the count has room
 * for it, or neither. */
void DrawAndCount(int j, double nbr_parents, bool set_up, LabelCount *count) {
    const bool listed = count->heads != nullptr;
    if (j > kLabelsInL2) {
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

int ReplayGroups(int nbr_active, double generation, const LabelCount &count);

}  // namespace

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
 * The links are described with kOwnLabel above.
 */
int MergeByGroups(int nbr_active, double generation) {
    const int j = nbr_active;
    const MergeScratch scratch = merge_scratch;
    if (j <= PAIRWISE_LIMIT && !SomeLabelShared(scratch.labels, j)) return j;
    LabelCount count = StartCount(j);
    /* The table entry of a label a few slots on is prefetched, as the table
     * may lie beyond the L1 cache. */
    const int prefetch_ahead = count.size > kTableInL1 ? kHashAhead : 0;
    for (int s = 0; s < j; ++s) {
        if (prefetch_ahead != 0 && s + prefetch_ahead < j) {
            __builtin_prefetch(
                &scratch.table[HashSlot(scratch.labels[s + prefetch_ahead], count.size)]);
        }
        const uint32_t entry = HashSlot(scratch.labels[s], count.size);
        if (count.heads != nullptr) {
            CountLabel<true>(scratch.labels, scratch.links, scratch.table, &count, s, entry);
        } else {
            CountLabel<false>(scratch.labels, scratch.links, scratch.table, &count, s, entry);
        }
    }
    return ReplayGroups(j, generation, count);
}

namespace {

/* Starts the list of the group whose head is in slot p at `offset` in
 * `groups` (see the grouping); returns where the next list starts. */
inline long long StartGroupList(int *groups, int p, int offset) {
    const int nbr_members = MembersOfHead(merge_scratch.links[p]);
    groups[offset + kListCount] = nbr_members;
    groups[offset + kListLabel] = merge_scratch.labels[p];
    groups[offset + kListMembers] = p;
    merge_scratch.labels[p] = 0; /* the head's index in its group */
    merge_scratch.links[p] = ListLink(offset);
    return offset + kListMembers + static_cast<long long>(nbr_members);
}

/* Places the member in slot p, not its group's head, in the group's list,
 * once the head's list has started. */
inline void PlaceInGroupList(int *groups, int p) {
    const int offset = ListOffset(merge_scratch.links[merge_scratch.links[p]]);
    groups[offset + kListMembers + merge_scratch.labels[p]] = p;
    merge_scratch.links[p] = ListLink(offset);
}

/* Groups the counted labels and replays the scan (see below MergeByGroups's
 * account); returns what MergeByGroups returns. It is one routine of some
 * 90 lines on purpose: its two passes share a dozen locals (the views of
 * the scratch, the slot counters, the prefetch distances) that the
 * compiler keeps in registers across both, and the merge pass's benchmark
 * is what that buys; split, they go through memory. */
int ReplayGroups(int nbr_active, double generation, const LabelCount &count) {
    int *const labels = merge_scratch.labels;
    int *const links = merge_scratch.links;
    int *const table = merge_scratch.table;
    Node **const slots = list;
    int j = nbr_active;
    const int first_member = count.first_member;
    if (first_member == j) return j;

    /* Group: each group gets a list in the table (at most two entries per
     * lineage): its member count, its label, and its members' slots, in
     * slot order, each at the index the count gave it. While the pass
     * lasts, a member's entry of `labels` holds that index instead of its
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
            if (link == kOwnLabel) continue;
            if (link < kOwnLabel) {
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
        if (links[m] == kOwnLabel) continue;
        int *const group = groups + ListOffset(links[m]);
        const int nbr_members = group[kListCount];
        const int label = group[kListLabel];
        int *const members = group + kListMembers;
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
                    nbr_nodes = c; /* the store is abandoned */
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
                const int moved_index = labels[j];
                const int moved_link = links[j];
                labels[d] = moved_index;
                links[d] = moved_link;
                if (moved_link != kOwnLabel) {
                    /* a member of a later group moved from slot j to d */
                    groups[ListOffset(moved_link) + kListMembers + moved_index] = d;
                }
                break;
            }
        }
        merged->nbr_children = nbr_children;
        links[m] = kOwnLabel;
        if (--groups_left == 0) break; /* the slots beyond hold no member */
    }
    LinkChildren(first_new, c);
    nbr_nodes = c;
    return j;
}

}  // namespace

int DrawAndMergeByGroups(int nbr_active, double nbr_parents, double generation, int set_up_leaves) {
    LabelCount count = StartCount(nbr_active);
    DrawAndCount(nbr_active, nbr_parents, set_up_leaves != 0, &count);
    return ReplayGroups(nbr_active, generation, count);
}
