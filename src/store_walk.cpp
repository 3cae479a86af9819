/*
 * Store walk: one walk of a genealogy in the store, depth first from its
 * root with the children in their order, which is the order in which its
 * Newick line names the nodes and so the order of the ape tree that
 * read.tree makes of that line (cladewise). The R layer makes its ape
 * trees from it (r_batches.cpp: StoreToPhylo) and the statistics batches
 * their branches, so that a replicate's branches come in the edge order of
 * its tree, and its mutations are drawn on the same branches whichever of
 * the two carries it.
 */
#include "store_walk.h"

int WalkStore(const Node *root, const Node **stack, const Node **order) {
    int depth = 0, nbr_visited = 0;
    stack[depth++] = root;
    while (depth > 0) {
        const Node *node = stack[--depth];
        order[nbr_visited++] = node;
        for (int i = node->nbr_children - 1; i >= 0; --i) stack[depth++] = node->children[i];
    }
    return nbr_visited;
}

int WalkEdges(const Node *const *order, int nbr_visited, int n, int *numbers, int *parents,
              int *children, double *lengths, int *tip_ids) {
    int tips_seen = 0, internal_seen = 0;
    for (int v = 0; v < nbr_visited; ++v) {
        const Node *node = order[v];
        int number;
        if (node->nbr_children == 0) {
            tip_ids[tips_seen] = node->id;
            number = ++tips_seen;
        } else {
            number = n + (++internal_seen);
        }
        numbers[node - tree] = number;
        if (v > 0) {
            parents[v - 1] = numbers[node->parent - tree];
            children[v - 1] = number;
            lengths[v - 1] = node->parent->time - node->time;
        }
    }
    return internal_seen;
}

int WalkBranches(const Node *const *order, int nbr_visited, double *lengths, int *tips_below,
                 int *tips_of_slot) {
    /* Tips below each node: children come after their parent in `order`. */
    for (int v = nbr_visited - 1; v >= 0; --v) {
        const Node *node = order[v];
        int tips = node->nbr_children == 0 ? 1 : 0;
        for (int i = 0; i < node->nbr_children; ++i) tips += tips_of_slot[node->children[i] - tree];
        tips_of_slot[node - tree] = tips;
    }
    int nbr_edges = 0;
    for (int v = 1; v < nbr_visited; ++v) {
        const Node *node = order[v];
        lengths[nbr_edges] = node->parent->time - node->time;
        tips_below[nbr_edges] = tips_of_slot[node - tree];
        ++nbr_edges;
    }
    return nbr_edges;
}
