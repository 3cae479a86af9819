/*
 * Genealogy store: the node and lineage arrays that hold one genealogy
 * (designated by the exported `tree` and `list`), the store's scratch, and
 * the leaf set-up that every build begins with, in one of its strategies.
 * Storage is acquired only through memory.cpp.
 *
 * What a store abandoned by a failed build holds: nothing a caller may
 * read or print (see build_failure in tindrel.h). No build spends anything
 * on an abandoned store, and none needs it in any state: the next build
 * sets up every slot it reads.
 */
#include <climits>

#include "internal.h"

Node *tree = nullptr;
Node **list = nullptr;
int nbr_nodes = 0;
int seed = 0;

int build_failure = 0;

StoreState store_state = {nullptr, 0, nullptr, 0, nullptr, 0};
MergeScratch merge_scratch = {nullptr, nullptr, nullptr};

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
    store_state.blank_tree = blank_nodes ? tree : nullptr;
    store_state.blank_lineages = nbr_samples;
    if (with_scratch) {
        store_state.scratch = AcquireMemory(nbr_lineages * SCRATCH_BYTES_PER_LINEAGE, 1);
        if (store_state.scratch == nullptr) {
            ReleaseStore();
            return 0;
        }
        store_state.scratch_lineages = nbr_samples;
        merge_scratch.labels = static_cast<int *>(store_state.scratch);
        merge_scratch.links = merge_scratch.labels + nbr_lineages;
        merge_scratch.table = merge_scratch.links + nbr_lineages;
    }
    return 1;
}

void ReleaseStore(void) {
    ReleaseMemory(store_state.scratch);
    ReleaseMemory(tree);
    ReleaseMemory(list);
    store_state.scratch = nullptr;
    store_state.scratch_lineages = 0;
    store_state.blank_tree = nullptr;
    merge_scratch = MergeScratch{nullptr, nullptr, nullptr};
    tree = nullptr;
    list = nullptr;
}

int BeginBuild(void) {
    if (store_state.build_in_progress) {
        build_failure = TINDREL_BUSY;
        return 0;
    }
    store_state.build_in_progress = 1;
    return 1;
}

void EndBuild(int failure) {
    store_state.build_in_progress = 0;
    build_failure = failure;
}

void SetUpLeaves(int nbr_samples) {
    for (int s = 0; s < nbr_samples; ++s) SetUpSlot(tree, list, nbr_samples, s);
}

namespace {

/* Whether the build about to run on n lineages finds the node slots blank,
 * as acquired; afterwards they are not. */
bool TakeBlankSlots(int n) {
    const bool blank =
        tree != nullptr && tree == store_state.blank_tree && n <= store_state.blank_lineages;
    store_state.blank_tree = nullptr;
    return blank;
}

}  // namespace

LeafSetUp StartLeafSetUp(int nbr_samples, int model, int grouped) {
    const int n = nbr_samples;
    const bool blank = TakeBlankSlots(n);
    LeafSetUp set_up;
    if (model != 0) {
        /* The coalescent writes every field of a slot it creates. */
        set_up = n < MERGES_AHEAD_FROM ? LEAVES_WITH_MERGES : LEAVES_AT_FIRST_MERGE;
    } else if (grouped && blank) {
        set_up = LEAVES_AT_FIRST_MERGE;
    } else if (grouped && n > PAIRWISE_LIMIT) {
        set_up = LEAVES_WITH_FIRST_DRAWS;
    } else {
        set_up = LEAVES_FIRST;
    }
    if (n < 2) set_up = LEAVES_FIRST; /* no draw, no merge */
    if (set_up == LEAVES_FIRST) {
        SetUpLeaves(n);
    } else if (set_up != LEAVES_WITH_FIRST_DRAWS) {
        for (int i = 0; i < n; ++i) list[i] = &tree[i];
        /* A Wright-Fisher leaf gets its id from the merge pass. */
        if (model == 0) store_state.leaves_pending_end = tree + n;
    }
    return set_up;
}

void FinishLeafSetUp(void) { store_state.leaves_pending_end = nullptr; }
