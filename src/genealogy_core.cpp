/*
 * Genealogy core: the store that holds one genealogy and the two builders
 * that fill it. Both builders draw every random number through unif_rand
 * in an order fixed exactly, so that a seed set in R reproduces the tree.
 */
#include <R_ext/Random.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "internal.h"

Node *tree = nullptr;
Node **list = nullptr;
int nbr_nodes = 0;
int seed = 0;

int build_failure = 0;

namespace {

/* Builders look for a user interrupt after about this many draws. */
constexpr long kDrawsBetweenInterruptChecks = 1L << 20;

/* Resets all 2n - 1 node slots and places leaf i in slot i of `tree` and
 * of `list`. Nothing is drawn. */
void SetUpLeaves(int nbr_samples) {
    const long nbr_slots = 2L * nbr_samples - 1;
    for (long slot = 0; slot < nbr_slots; ++slot) {
        tree[slot].parent = nullptr;
        tree[slot].nbr_children = 0;
    }
    for (int i = 0; i < nbr_samples; ++i) {
        tree[i].time = 0.0;
        tree[i].id = i;
        list[i] = &tree[i];
    }
}

/* A population size as a whole number of individuals: cut toward zero,
 * with values beyond the 32-bit range held at its ends and a size that is
 * not a number taken as 0 (every lineage then draws the same parent). */
int TruncateSize(double size) {
    if (std::isnan(size)) return 0;
    if (size >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (size <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(size);
}

/* A uniform index below count, as u * count cut toward zero. */
int DrawIndex(double count) { return static_cast<int>(unif_rand() * count); }

}  // namespace

int AcquireStore(int nbr_samples) {
    /* A node's id is its slot and a 32-bit integer, so no store can hold
     * more slots than that integer counts. */
    if (nbr_samples < 1 || 2L * nbr_samples - 1 > INT_MAX) return 0;
    const size_t nbr_lineages = static_cast<size_t>(nbr_samples);
    const size_t nbr_slots = 2 * nbr_lineages - 1;
    list = static_cast<Node **>(AcquireMemory(nbr_lineages * sizeof(Node *)));
    tree = static_cast<Node *>(AcquireMemory(nbr_slots * sizeof(Node)));
    if (list == nullptr || tree == nullptr) {
        ReleaseStore();
        return 0;
    }
    return 1;
}

void ReleaseStore(void) {
    ReleaseMemory(tree);
    ReleaseMemory(list);
    tree = nullptr;
    list = nullptr;
}

void BuildTreeHudson(const SimulationParameters *parameters) {
    build_failure = 0;
    const int n = parameters->nbr_samples;
    if (n < 1) return;
    SetUpLeaves(n);
    if (n == 1) return;

    int k = n;
    double t = 0.0;
    double boundary = parameters->change_time;
    double scale = parameters->size_before;
    bool crossed = false;
    long draws_since_check = 0;
    while (k > 1) {
        draws_since_check += 3;
        if (draws_since_check >= kDrawsBetweenInterruptChecks) {
            draws_since_check = 0;
            if (HostInterruptPending()) {
                build_failure = TINDREL_INTERRUPTED;
                return;
            }
        }
        /* Each operation rounded on its own, in this order: the library is
         * built without contraction, so no platform fuses them. */
        double a = std::log(1.0 - unif_rand());
        a = a * -2.0;
        const double b = static_cast<double>(k - 1) * static_cast<double>(k);
        double w = a / b;
        w = w * scale;
        t = t + w;
        if (!(t < boundary)) {
            /* Only a clock that is not a number or overflows reaches the
             * boundary twice; it would never merge again. */
            if (crossed) {
                build_failure = TINDREL_CLOCK_OUT_OF_RANGE;
                return;
            }
            crossed = true;
            t = boundary;
            scale = parameters->size_after;
            boundary = DBL_MAX;
            continue;
        }
        const int i1 = DrawIndex(k);
        int i2;
        do {
            i2 = DrawIndex(k);
        } while (i2 == i1);

        const int slot = static_cast<int>(2L * n - k);
        Node *merged = &tree[slot];
        merged->time = t;
        merged->nbr_children = 2;
        merged->children[0] = list[i1];
        merged->children[1] = list[i2];
        merged->id = slot;
        list[i1]->parent = merged;
        list[i2]->parent = merged;
        list[i1] = merged;
        list[i2] = list[k - 1];
        --k;
    }
}

void BuildTreeGenerations(const SimulationParameters *parameters) {
    build_failure = 0;
    const int n = parameters->nbr_samples;
    if (n < 1) {
        nbr_nodes = 0;
        return;
    }
    SetUpLeaves(n);
    nbr_nodes = n;
    if (n == 1) return;

    int j = n;
    double g = 0.0;
    long draws_since_check = 0;
    while (j > 1) {
        g = g + 1.0;
        const double size = (g < parameters->change_time || std::isnan(parameters->change_time))
                                ? parameters->size_before
                                : parameters->size_after;
        const double nbr_parents = static_cast<double>(TruncateSize(size));

        draws_since_check += j;
        if (draws_since_check >= kDrawsBetweenInterruptChecks) {
            draws_since_check = 0;
            if (HostInterruptPending()) {
                build_failure = TINDREL_INTERRUPTED;
                return;
            }
        }
        for (int s = 0; s < j; ++s) list[s]->parent_label = DrawIndex(nbr_parents);

        /* Merge pass: every group sharing a label becomes one new node. A
         * removal moves the last active lineage into the vacated slot, which
         * is compared next. */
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
                if (first->time == g) {
                    if (first->nbr_children == MAX_CHILDREN) {
                        nbr_nodes = c;
                        build_failure = TINDREL_TOO_MANY_CHILDREN;
                        return;
                    }
                    first->children[first->nbr_children++] = other;
                    other->parent = first;
                } else {
                    Node *merged = &tree[c];
                    merged->parent_label = first->parent_label;
                    merged->nbr_children = 2;
                    merged->time = g;
                    merged->children[0] = first;
                    merged->children[1] = other;
                    merged->id = c;
                    first->parent = merged;
                    other->parent = merged;
                    list[m] = merged;
                    ++c;
                }
                --j;
                list[d] = list[j];
            }
        }
        nbr_nodes = c;
    }
}
