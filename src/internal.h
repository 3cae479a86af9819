/*
 * What the library's modules share with each other and with the native
 * tests; nothing here is exported to R. One section per module, in the
 * order a simulation passes through them:
 *
 *   host_interface.cpp      the entry point R calls (tindrel.h)
 *   host_events.cpp         R's interrupts and time limits, seen from a build
 *   replicates.cpp          batches of genealogies written into memory (.Call)
 *   mutations.cpp           mutations on genealogies from R (.Call)
 *   tree_check.cpp          the structure of a tree from R, checked before it is read
 *   memory.cpp              the one place storage is acquired
 *   genealogy_store.cpp     the store: its storage, scratch and leaf set-up
 *   hudson_builder.cpp      the continuous-time builder
 *   generations_builder.cpp the Wright-Fisher builder and its scan
 *   merge_pass.cpp          the Wright-Fisher merge pass by groups
 *   newick_writer.cpp       the Newick writer
 *   number_format.cpp       the writer's two number formats
 */
#ifndef TINDREL_INTERNAL_H
#define TINDREL_INTERNAL_H

#include <R_ext/Random.h>
#include <stddef.h>

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- host_interface.cpp ----
 * The claim of a call from R on the library, shared by every entry point
 * (the tree file's, the batches', the mutations'). While HostCallInProgress
 * is nonzero a new call must leave everything alone, R's random state
 * included: it asks before GetRNGstate, and claims the library with
 * BeginHostCall only once GetRNGstate has returned (which long-jumps when
 * R's state is damaged); EndHostCall lets go. */
int HostCallInProgress(void);
void BeginHostCall(void);
void EndHostCall(void);

/* ---- host_events.cpp ----
 * HostInterruptPending is nonzero when the user interrupted R or a time
 * limit of R's was reached; it never long-jumps out of the caller, runs no
 * R code of the user's and draws nothing. The event is kept until
 * RaiseHostEvent delivers it to R as R's own (an interrupt, or the time
 * limit's error), which long-jumps: the entry point calls it last, once
 * everything is released. Nothing happens when no event is pending. */
int HostInterruptPending(void);
void RaiseHostEvent(void);

/* The draws made since HostInterruptPending was last asked, kept from
 * build to build, replicate to replicate and call to call, so that builds
 * and samples too small to reach kDrawsBetweenInterruptChecks on their own
 * still look for an interrupt about that often: a builder starts its count
 * from it and leaves its count in it, and the mutation loops add theirs
 * (InterruptDue below). Looking draws nothing, so when it happens changes
 * no draw. */
extern long draws_towards_interrupt_check;

/* RunReleasingOnJump runs body(data), during which R may long-jump out
 * (an allocation R refuses raises its error); release(data) then runs
 * before the jump goes on, so that a call that made R objects while it
 * held the library lets it go, and stores R's random state back, as it
 * would have on returning. */
void RunReleasingOnJump(void (*body)(void *), void (*release)(void *), void *data);

/* ---- memory.cpp ----
 * Kept in its own file so that a test can link a failing allocator in its
 * place. Storage comes zero-filled when `zero_filled` is nonzero,
 * otherwise as the system gives it. */
void *AcquireMemory(size_t bytes, int zero_filled);
void ReleaseMemory(void *memory);

/* ---- genealogy_store.cpp ----
 * AcquireStore acquires the arrays designated by `tree` and `list` for n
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

/* ---- hudson_builder.cpp ----
 * From this sample size on, the coalescent builder draws its merges a few
 * merges ahead of making them (below it the store stays in the caches and
 * drawing ahead would only cost). */
#define MERGES_AHEAD_FROM (1 << 14)

/* ---- generations_builder.cpp ----
 * One Wright-Fisher generation `generation` by the scan: merges the first
 * `nbr_active` lineages of `list` that share a parent_label, creates the
 * new nodes from slot `nbr_nodes` on and advances `nbr_nodes`; returns the
 * number of lineages left active, or -1 when a group exceeds MAX_CHILDREN
 * (the store is then abandoned). It compares every pair of slots: the
 * reference the merge pass reproduces. */
int MergeByScan(int nbr_active, double generation);

/* The generation in which the last Wright-Fisher build found a group too
 * large for a node, or NaN. */
extern double build_failure_generation;

/* ---- merge_pass.cpp ----
 * The same generation from the labels in merge_scratch.labels: the labels
 * that coincide are found with a hash table, and the scan's merges and
 * last-slot moves are replayed from the positions of those lineages
 * alone. It writes parent_label only into the lineages it merges, keeps
 * merge_scratch.labels in step with the slots it moves, and returns what
 * MergeByScan returns. */
int MergeByGroups(int nbr_active, double generation);

/* Draws the labels of a generation of `nbr_active` > 16 lineages from
 * `nbr_parents` into merge_scratch.labels, counting them as they are
 * drawn, and merges them as MergeByGroups does. With `set_up_leaves` it
 * also does the leaf set-up, beside the draws (LEAVES_WITH_FIRST_DRAWS). */
int DrawAndMergeByGroups(int nbr_active, double nbr_parents, double generation, int set_up_leaves);

/* Samples up to this size find coinciding labels by comparing every pair. */
#define PAIRWISE_LIMIT 16

/* ---- mutations.cpp ----
 * The draws of infinite-sites mutations on a tree whose branches have
 * `lengths`, in the order given (ape's edge order): the total length, as
 * summed in that order; the number of mutations, Poisson with mean rate x
 * total (R's rpois; no draw where the mean is 0); and each mutation's
 * branch (the first whose running total exceeds u x total) and position.
 * Every caller draws through these, so a sample's draws are the same
 * whether its genealogy came from R or straight from the store. */
double TotalBranchLength(const double *lengths, int nbr_edges);
/* DrawMutationCount returns -1, without drawing, for a mean above
 * MOST_MEAN_MUTATIONS or not a number (and for a draw beyond INT_MAX,
 * which such a mean makes as good as impossible): a count an int cannot
 * hold. */
int DrawMutationCount(double total, double rate);
void DrawMutationSite(const double *lengths, int nbr_edges, double total, int *branch,
                      double *position);
/* DrawMutationSite's draws and branch from the running totals of the
 * lengths (running[e] the sum of lengths 0 .. e in order, as summed there),
 * found by bisection when `increasing` (no length negative), so that a
 * sample's cost does not grow with branches x mutations. */
void DrawMutationSiteByTotals(const double *running, int nbr_edges, double total, int increasing,
                              int *branch, double *position);

/* The largest mean number of mutations on one genealogy: 2^31 - 1 less
 * 2^20, so that a Poisson draw around it (whose standard deviation is
 * below 2^16) stays within an int. */
#define MOST_MEAN_MUTATIONS 2146435071.0

/* ---- tree_check.cpp ----
 * An ape tree as the modules that take trees from R read it (tree_stats.cpp,
 * mutations.cpp): nodes numbered from 1, the tips 1 .. nbr_tips, the
 * internal nodes nbr_tips + 1 .. nbr_tips + nbr_internal; edge e runs from
 * node parents[e] to node children[e], with length lengths[e]. */
typedef struct TreeArrays {
    int nbr_tips;
    int nbr_internal;
    int nbr_edges;
    const int *parents;
    const int *children;
    const double *lengths;
} TreeArrays;

/* Why CheckTreeArrays refuses a tree: the first fault it finds (the
 * counts first, then edge by edge, then node by node). */
typedef enum TreeFault {
    TREE_READABLE = 0,
    TREE_NO_NODES,           /* no tip, no internal node, or no edge */
    TREE_TOO_MANY_NODES,     /* more than INT_MAX - 2 nodes */
    TREE_EDGE_COUNT,         /* not one edge into every node but the root */
    TREE_NODE_OUT_OF_RANGE,  /* an edge names a node outside 1 .. nodes */
    TREE_BAD_LENGTH,         /* a length not finite, or below 0 */
    TREE_TWO_PARENTS,        /* a node is the child of two edges */
    TREE_TIP_WITH_CHILDREN,  /* a node numbered as a tip has children */
    TREE_CHILDLESS_INTERNAL, /* a node numbered as internal has none */
    TREE_CYCLE               /* a node that does not reach the root: it
                                lies on a cycle, or below one */
} TreeFault;

/* CheckTreeCounts looks at the counts alone, so that a tree of absurd
 * counts is refused before scratch is sized for it; CheckTreeArrays at the
 * whole structure (the counts included), in O(edges) and without
 * recursion, with the TreeCheckBytes(nodes) bytes of `scratch` (nodes =
 * nbr_tips + nbr_internal). A tree that passes is a rooted tree whose
 * every node is reached from its root by one path: every array index a
 * reader derives from its node numbers is in range. */
int CheckTreeCounts(const TreeArrays *tree_arrays);
size_t TreeCheckBytes(int nbr_tree_nodes);
int CheckTreeArrays(const TreeArrays *tree_arrays, void *scratch);

/* ---- newick_writer.cpp ----
 * PrintStoredGenealogy writes exactly what PrintTree writes for the root
 * (slot 2n - 2) of a coalescent genealogy that BuildTreeHudson has just
 * made in the store: it reads the internal nodes once, in slot order, into
 * the store's scratch, writes from that copy, and takes each leaf's id to
 * be its slot, as the builder made it. Without scratch, or when the root
 * has a parent or an internal node is not one of such a genealogy (two
 * children in earlier slots, its id its slot), it is PrintTree on slot
 * 2n - 2. Leaves and parent links are not checked: the store must be as
 * the builder left it. */
void PrintStoredGenealogy(int nbr_samples, FILE *file);

/* ---- number_format.cpp ----
 * FormatBranchLength writes `length` as "%10.6f" (`text` must have room
 * for 330 characters: the widest finite double); FormatLeafLabel writes
 * `id` as "%d:" (room for 12). Both return the number of characters
 * written, without a terminating zero. */
size_t FormatBranchLength(double length, char *text);
size_t FormatLeafLabel(int id, char *text);

#ifdef __cplusplus
}

/* Both builders. */

/* Builders look for an interrupt after about this many draws. */
constexpr long kDrawsBetweenInterruptChecks = 1L << 20;

/* For the loops outside the builders (the mutations'): counts `draws`
 * towards the next look for an interrupt (draws_towards_interrupt_check)
 * and, when it is due, looks; returns whether an interrupt is pending. */
inline bool InterruptDue(long draws) {
    draws_towards_interrupt_check += draws;
    if (draws_towards_interrupt_check < kDrawsBetweenInterruptChecks) return false;
    draws_towards_interrupt_check = 0;
    return HostInterruptPending() != 0;
}

/* A uniform index below count, as u * count cut toward zero. */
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
