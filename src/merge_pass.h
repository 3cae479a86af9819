/* The Wright-Fisher merge pass by groups (merge_pass.cpp). */
#ifndef TINDREL_MERGE_PASS_H
#define TINDREL_MERGE_PASS_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The same generation from the labels in merge_scratch.labels: the labels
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

#ifdef __cplusplus
}
#endif

#endif
