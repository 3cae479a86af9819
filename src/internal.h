/*
 * Declarations the library's modules share with each other and with the
 * native tests; nothing here is exported to R.
 */
#ifndef TINDREL_INTERNAL_H
#define TINDREL_INTERNAL_H

#include <stddef.h>

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Memory (memory.cpp): the one place the library acquires storage, kept in
 * its own file so that a test can link a failing allocator in its place.
 * Storage comes zero-filled when `zero_filled` is nonzero, otherwise as the
 * system gives it. */
void *AcquireMemory(size_t bytes, int zero_filled);
void ReleaseMemory(void *memory);

/* Store (genealogy_core.cpp): acquires and releases the arrays designated
 * by `tree` and `list` for n lineages and, when `with_scratch` is nonzero,
 * the store's scratch (below). With `blank_nodes` nonzero the node slots
 * come zero-filled, which spares the Wright-Fisher builder their reset;
 * the coalescent builder writes every field it or the writer reads, and
 * takes them as they come. AcquireStore returns 0 when any of it cannot be
 * had, and then holds nothing; ReleaseStore releases all of it. */
int AcquireStore(int nbr_samples, int with_scratch, int blank_nodes);
void ReleaseStore(void);

/* The leaf set-up: resets all 2n - 1 node slots (no parent, no children)
 * and places leaf i, with time 0 and id i, in slot i of `tree` and of
 * `list`, each leaf's slot written once. Nothing is drawn. The
 * Wright-Fisher builder begins with it when the store has no scratch for
 * the sample. With scratch, a blank store gets only `list` (its slots are
 * zero already, and a leaf's id is written when it first merges); a used
 * store of more than 16 lineages gets the set-up beside the first
 * generation's draws (an interrupt before them leaves it undone); a used
 * store of at most 16 begins with it. The coalescent builder writes the
 * same fields in its own order. */
void SetUpLeaves(int nbr_samples);

/* The store's scratch: SCRATCH_BYTES_PER_LINEAGE bytes for each of
 * store_scratch_lineages lineages, or null. The Wright-Fisher builder keeps
 * its merge pass's labels, links and hash table there; the writer of a
 * stored coalescent genealogy its copy of the internal nodes. */
#define SCRATCH_BYTES_PER_LINEAGE 16
extern void *store_scratch;
extern int store_scratch_lineages;

/* The Wright-Fisher merge pass, in two exact versions. Both merge, in one
 * generation `generation`, the first `nbr_active` lineages of `list` that
 * share a parent label, create the new nodes from slot `nbr_nodes` on and
 * advance `nbr_nodes`; both return the number of lineages left active, or
 * -1 when a group exceeds MAX_CHILDREN (the store is then left exactly as
 * the scan leaves it).
 *
 * MergeByScan is the pass as first written: it compares every pair of
 * slots, taking the labels from the nodes' parent_label. BuildTreeGenerations
 * uses it whenever the store was acquired without scratch.
 *
 * MergeByGroups takes the labels from merge_labels[slot], finds the labels
 * that coincide with a hash table in the store's scratch, and replays the
 * scan's merges and last-slot moves from the positions of those lineages
 * alone; it writes parent_label only into the lineages it merges (and into
 * every active lineage when a group is too large, as the scan would have).
 * It keeps merge_labels in step with the slots it moves, except when it
 * returns -1: a group member's entry then holds its place in its group
 * instead of its label. BuildTreeGenerations uses it, with the counting of
 * the labels folded into their draws, when the store has its scratch. */
int MergeByScan(int nbr_active, double generation);
int MergeByGroups(int nbr_active, double generation);

/* The label drawn by the lineage in each active slot, the first n ints of
 * the store's scratch; null without scratch. */
extern int *merge_labels;

/* Tree output (tree_output.cpp). PrintStoredGenealogy writes exactly what
 * PrintTree writes for the root (slot 2n - 2) of a coalescent genealogy
 * that BuildTreeHudson has just made in the store: it reads the internal
 * nodes once, in slot order, into the store's scratch, writes from that
 * copy, and takes each leaf's id to be its slot, as the builder made it.
 * Without scratch, or when the root has a parent or an internal node is
 * not one of such a genealogy (two children in earlier slots, its id its
 * slot), it is PrintTree on slot 2n - 2. Leaves and parent links are not
 * checked: the store must be as the builder left it. */
void PrintStoredGenealogy(int nbr_samples, FILE *file);

/* The writer's two number formats, as fprintf writes them.
 * FormatBranchLength writes `length` as "%10.6f"
 * (`text` must have room for 330 characters: the widest finite double);
 * FormatLeafLabel writes `id` as "%d:" (room for 12). Both return the
 * number of characters written, without a terminating zero. */
size_t FormatBranchLength(double length, char *text);
size_t FormatLeafLabel(int id, char *text);

/* Host events (host_events.cpp). HostInterruptPending is nonzero when the
 * user interrupted R or a time limit of R's was reached; it never
 * long-jumps out of the caller, runs no R code of the user's and draws
 * nothing. The event is kept until RaiseHostEvent delivers it to R as R's
 * own (an interrupt, or the time limit's error), which long-jumps: the
 * entry point calls it last, once everything is released. Nothing happens
 * when no event is pending. */
int HostInterruptPending(void);
void RaiseHostEvent(void);

#ifdef __cplusplus
}
#endif

#endif
