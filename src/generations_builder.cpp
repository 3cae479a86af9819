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

/* The number of parents of each generation: epochs that begin at
 * `starts` (the first at any generation), each of one size or growing.
 * The one-change builder's sizes are cut as they are (a direct caller's
 * 0 or below included); a history's are at least 1. */
struct ParentSchedule {
    int nbr_epochs;
    const double *sizes;
    const double *starts;
    const double *growth; /* or null: none grows */
    bool at_least_one;
    int epoch;      /* of the generation last asked for */
    double parents; /* the epoch's, when it does not grow */
};

double CutParents(const ParentSchedule &schedule, double size) {
    const int cut = TruncateSize(size);
    return static_cast<double>(schedule.at_least_one && cut < 1 ? 1 : cut);
}

void EnterEpoch(ParentSchedule *schedule, int epoch) {
    schedule->epoch = epoch;
    schedule->parents = CutParents(*schedule, schedule->sizes[epoch]);
}

/* The parents of generation g; generations are asked for in order. An
 * epoch begins at the first generation at or after its start (never, for
 * a start that is not a number). */
inline double ParentsOf(ParentSchedule *schedule, double g) {
    while (schedule->epoch + 1 < schedule->nbr_epochs &&
           schedule->starts[schedule->epoch + 1] <= g) {
        EnterEpoch(schedule, schedule->epoch + 1);
    }
    const int i = schedule->epoch;
    if (schedule->growth == nullptr || schedule->growth[i] == 0.0) return schedule->parents;
    return CutParents(
        *schedule, schedule->sizes[i] * std::exp(-schedule->growth[i] * (g - schedule->starts[i])));
}

/* The build of n lineages: returns 0 or why it abandoned the store. With
 * scratch the labels are drawn into merge_scratch.labels and written into
 * a node only when it merges (the only label of it that survives the
 * build). */
int BuildGenerations(int n, ParentSchedule *schedule) {
    build_failure_generation = std::nan("");
    if (n < 1) {
        nbr_nodes = 0;
        return 0;
    }
    const bool grouped = merge_scratch.labels != nullptr && store_state.scratch_lineages >= n;
    bool set_up_with_draws = StartLeafSetUp(n, 0, grouped) == LEAVES_WITH_FIRST_DRAWS;
    nbr_nodes = n;
    if (n == 1) return 0;

    EnterEpoch(schedule, 0);
    int j = n;
    double g = 0.0;
    /* The count towards an interrupt check goes on from the builds before. */
    long draws_since_check = draws_towards_interrupt_check;
    int failure = 0;
    while (j > 1) {
        g = g + 1.0;
        const double nbr_parents = ParentsOf(schedule, g);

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
            build_failure_generation = g;
            break;
        }
    }
    draws_towards_interrupt_check = draws_since_check;
    /* An abandoned store is left as it is: see build_failure in tindrel.h. */
    return failure;
}

}  // namespace

double build_failure_generation = 0.0;

void BuildTreeGenerations(const SimulationParameters *parameters) {
    if (!BeginBuild()) return;
    /* One change: the size before, then from generation change_time on
     * (never, where it is not a number) the size after. */
    const double sizes[2] = {parameters->size_before, parameters->size_after};
    const double starts[2] = {0.0, parameters->change_time};
    ParentSchedule schedule = {2, sizes, starts, nullptr, false, 0, 0.0};
    const int failure = BuildGenerations(parameters->nbr_samples, &schedule);
    FinishLeafSetUp();
    EndBuild(failure);
}

void BuildTreeGenerationsHistory(int nbr_samples, const PopulationHistory *history) {
    if (!BeginBuild()) return;
    int failure = TINDREL_EMPTY_HISTORY;
    if (history != nullptr && history->nbr_epochs >= 1) {
        ParentSchedule schedule = {
            history->nbr_epochs, history->sizes, history->starts, history->growth, true, 0, 0.0};
        failure = BuildGenerations(nbr_samples, &schedule);
    }
    FinishLeafSetUp();
    EndBuild(failure);
}
