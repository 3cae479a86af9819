/* The Wright-Fisher builder and its scan (generations_builder.cpp); its
 * routines are tindrel.h's BuildTreeGenerations and
 * BuildTreeGenerationsHistory. */
#ifndef TINDREL_GENERATIONS_BUILDER_H
#define TINDREL_GENERATIONS_BUILDER_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One Wright-Fisher generation `generation` by the scan: merges the first
 * `nbr_active` lineages of `list` that share a parent_label, creates the
 * new nodes from slot `nbr_nodes` on and advances `nbr_nodes`; returns the
 * number of lineages left active, or -1 when a group exceeds MAX_CHILDREN
 * (the store is then abandoned). It compares every pair of slots: the
 * reference the merge pass reproduces. */
int MergeByScan(int nbr_active, double generation);

/* The generation in which the last Wright-Fisher build found a group too
 * large for a node, or NaN. */
extern double build_failure_generation;

#ifdef __cplusplus
}
#endif

#endif
