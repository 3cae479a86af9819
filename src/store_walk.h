/* The one walk of a genealogy in the store (store_walk.cpp), which gives
 * both the ape tree of a replicate and the branches its statistics are
 * drawn on, in one order. */
#ifndef TINDREL_STORE_WALK_H
#define TINDREL_STORE_WALK_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every node below `root` (itself first), in the order ape's read.tree
 * numbers the nodes of the genealogy's Newick line: depth first, children
 * in their order. `stack` and `order` each hold a pointer for every slot
 * of the store; returns the number of nodes in `order`. */
int WalkStore(const Node *root, const Node **stack, const Node **order);

/* The edges of a walk as read.tree makes them: tips numbered 1, 2, ... in
 * walk order, the root n + 1 and the other internal nodes n + 2, ... in
 * walk order; edge e, into the walk's node e + 1, runs from parents[e] to
 * children[e] with lengths[e] its parent's time less its own (exactly,
 * where the Newick line rounds it to six decimals). tip_ids[k] is the id
 * of tip k + 1 (its label); `numbers` holds an int for every slot of the
 * store. Returns the number of internal nodes. */
int WalkEdges(const Node *const *order, int nbr_visited, int n, int *numbers, int *parents,
              int *children, double *lengths, int *tip_ids);

/* The branches of a walk in the same order, each with its length and the
 * number of tips below it; `tips_of_slot` holds an int for every slot.
 * Returns the number of branches (nbr_visited - 1). */
int WalkBranches(const Node *const *order, int nbr_visited, double *lengths, int *tips_below,
                 int *tips_of_slot);

#ifdef __cplusplus
}
#endif

#endif
