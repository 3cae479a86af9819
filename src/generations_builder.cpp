/*
 * Discrete-generation builder: the Wright-Fisher model. Going back one
 * generation at a time, every active lineage draws its parent uniformly
 * from the N gene copies of the population, and the lineages that drew the
 * same parent merge into one new node (so a node may have many children,
 * and several nodes may be made in one generation). Generation g uses the
 * size before the change while g is below the change time.
 *
 * The draws, a parent for every active slot in slot order, go through
 * unif_rand. Which lineages merge, and in which order the new nodes take
 * their children, is what the scan below gives: it compares every pair of
 * slots, and moves the last active lineage into a slot that a merge
 * vacates. The merge pass by groups (merge_pass.cpp) gives the same
 * genealogy, node for node, from the labels alone; the scan stays as the
 * reference, and for stores without scratch.
 */
#include <climits>
#include <cmath>

#include "internal.h"

namespace {

/* A population size as a whole number of gene copies: cut toward zero,
 * with values beyond the 32-bit range held at its ends and a size that is
 * not a number taken as 0 (every lineage then draws the same parent). */
int TruncateSize(double size) {
    if (std::isnan(size)) return 0;
    if (size >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (size <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(size);
}

}  // namespace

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

namespace {

/* The build: returns 0 or why it abandoned the store. With scratch the
 * labels are drawn into merge_scratch.labels and written into a node only
 * when it merges (the only label of it that survives the build). */
int BuildGenerations(const SimulationParameters *parameters) {
    const int n = parameters->nbr_samples;
    if (n < 1) {
        nbr_nodes = 0;
        return 0;
    }
    const bool grouped = merge_scratch.labels != nullptr && store_state.scratch_lineages >= n;
    bool set_up_with_draws = StartLeafSetUp(n, 0, grouped) == LEAVES_WITH_FIRST_DRAWS;
    nbr_nodes = n;
    if (n == 1) return 0;

    const double change_time = parameters->change_time;
    const bool no_change = std::isnan(change_time);
    const double parents_before = static_cast<double>(TruncateSize(parameters->size_before));
    const double parents_after = static_cast<double>(TruncateSize(parameters->size_after));
    int j = n;
    double g = 0.0;
    long draws_since_check = 0;
    int failure = 0;
    while (j > 1) {
        g = g + 1.0;
        const double nbr_parents = (g < change_time || no_change) ? parents_before : parents_after;

        draws_since_check += j;
        if (draws_since_check >= kDrawsBetweenInterruptChecks) {
            draws_since_check = 0;
            if (HostInterruptPending()) {
                failure = TINDREL_INTERRUPTED;
                break;
            }
        }
        if (!grouped) {
            for (int s = 0; s < j; ++s) list[s]->parent_label = DrawIndex(nbr_parents);
            j = MergeByScan(j, g);
        } else if (j <= PAIRWISE_LIMIT) {
            /* The common case of a few lineages that all drew apart. Each
             * label is compared with the earlier ones as it is drawn,
             * without a branch, so that the comparisons run while the next
             * draw is made rather than after them all. */
            int *const labels = merge_scratch.labels;
            bool shared = false;
            for (int s = 0; s < j; ++s) {
                const int label = DrawIndex(nbr_parents);
                for (int t = 0; t < s; ++t) shared |= labels[t] == label;
                labels[s] = label;
            }
            if (shared) j = MergeByGroups(j, g);
        } else {
            j = DrawAndMergeByGroups(j, nbr_parents, g, set_up_with_draws);
            set_up_with_draws = false;
        }
        if (j < 0) {
            failure = TINDREL_TOO_MANY_CHILDREN;
            break;
        }
    }
    /* An abandoned store is left as it is: see build_failure in tindrel.h. */
    return failure;
}

}  // namespace

void BuildTreeGenerations(const SimulationParameters *parameters) {
    if (!BeginBuild()) return;
    const int failure = BuildGenerations(parameters);
    FinishLeafSetUp();
    EndBuild(failure);
}
