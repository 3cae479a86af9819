/* The genealogy store (genealogy_store.cpp): its storage, its scratch,
 * the claim of a build on it, and the leaf set-up every build begins
 * with. */
#ifndef TINDREL_GENEALOGY_STORE_H
#define TINDREL_GENEALOGY_STORE_H

#include <R_ext/Random.h>

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* AcquireStore acquires the arrays designated by `tree` and `list` for n
 * lineages and, when `with_scratch` is nonzero, the store's scratch. With
 * `blank_nodes` nonzero the node slots come zero-filled, which spares the
 * Wright-Fisher builder their reset; the coalescent builder writes every
 * field it or the writer reads, and takes them as they come. It returns 0
 * when any of it cannot be had, and then holds nothing; ReleaseStore
 * releases all of it. */
int AcquireStore(int nbr_samples, int with_scratch, int blank_nodes);
void ReleaseStore(void);

/* The store's scratch: SCRATCH_BYTES_PER_LINEAGE bytes a lineage. The
 * Wright-Fisher merge pass keeps its labels, links and hash table there,
 * the writer of a stored coalescent genealogy its copy of the internal
 * nodes. */
#define SCRATCH_BYTES_PER_LINEAGE 16

/* Everything the store holds beyond its exported names. */
typedef struct StoreState {
    void *scratch;                  /* or null */
    int scratch_lineages;           /* lineages the scratch is for; 0 without */
    const Node *blank_tree;         /* `tree` while its slots are zero as acquired
                                       (no build has run on them), else null */
    int blank_lineages;             /* lineages those slots are for */
    const Node *leaves_pending_end; /* in a build that writes a leaf's id
                                  when it first merges: tree + n; else null */
    int build_in_progress;          /* nonzero while a builder runs */
} StoreState;
extern StoreState store_state;

/* The merge pass's views of the scratch, each n ints: the label each
 * active slot drew, a link per slot, and a hash table (2n ints) reused for
 * the groups' member lists. All null without scratch. */
typedef struct MergeScratch {
    int *labels;
    int *links;
    int *table;
} MergeScratch;
extern MergeScratch merge_scratch;

/* A builder's claim on the store for one build: BeginBuild is zero, and
 * sets build_failure to TINDREL_BUSY, while another build holds it (a
 * builder called from R code run at an interrupt check); EndBuild
 * records the build's failure (0 when it finished) and lets go. */
int BeginBuild(void);
void EndBuild(int failure);

/* How a build does the leaf set-up: every node slot reset (no parent, no
 * children) and leaf i, with time 0 and id i, in slot i of `tree` and of
 * `list`, each leaf's slot written once. The strategies do the same at
 * different moments, to spare a pass over the store: */
typedef enum LeafSetUp {
    LEAVES_FIRST,            /* all of it before the first draw */
    LEAVES_WITH_FIRST_DRAWS, /* slot by slot beside the first generation's
                              draws (Wright-Fisher, a used store with
                              scratch, more than 16 lineages) */
    LEAVES_AT_FIRST_MERGE,   /* `list` first, a leaf's fields when it first
                                merges (the slots of a blank store are reset
                                already; a large coalescent store is not
                                read before its merges) */
    LEAVES_WITH_MERGES       /* `list` first, leaf q set up by merge q (the
                                coalescent below 2^14 lineages) */
} LeafSetUp;

/* Chooses the set-up of the build about to run on n lineages and does
 * what comes before the first draw. `model` is 0 (Wright-Fisher) or 1;
 * `grouped` says whether the Wright-Fisher build merges by groups. The
 * store is blank no more afterwards. FinishLeafSetUp ends it, on every
 * exit of a build. */
LeafSetUp StartLeafSetUp(int nbr_samples, int model, int grouped);
void FinishLeafSetUp(void);

/* All of the leaf set-up, at once. */
void SetUpLeaves(int nbr_samples);

#ifdef __cplusplus
}

/* A uniform index below count, as u * count cut toward zero (both
 * builders). */
inline int DrawIndex(double count) { return static_cast<int>(unif_rand() * count); }

/* The leaf set-up of slot s of n: leaf s in `nodes` and `slots`, and the
 * reset of internal slot n + s (of which there are n - 1). */
inline void SetUpSlot(Node *nodes, Node **slots, int n, int s) {
    Node *const leaf = &nodes[s];
    leaf->id = s;
    leaf->time = 0.0;
    leaf->nbr_children = 0;
    leaf->parent = nullptr;
    slots[s] = leaf;
    if (s < n - 1) {
        Node *const internal = &nodes[n + s];
        internal->parent = nullptr;
        internal->nbr_children = 0;
    }
}
#endif

#endif
