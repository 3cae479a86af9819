/*
 * Continuous-time builder: Hudson's algorithm for the coalescent. Going
 * back in time, k lineages wait an exponential time of rate k(k - 1)/(2S)
 * for their next merge, S being the population size then, and a pair
 * drawn uniformly merges into a new node. The size changes once, at the
 * change time (BuildTreeHudson), or at the start of each epoch of a
 * population history, which may also grow (BuildTreeHudsonHistory): a
 * waiting time that reaches the next change is discarded, and a fresh one
 * is drawn from there at the new size.
 *
 * Every draw goes through unif_rand in a fixed order (a waiting time, the
 * first slot, the second slot until it differs), so a seed set in R
 * reproduces the genealogy. Merge q creates node n + q; the root is slot
 * 2n - 2.
 */
#include <cfloat>
#include <cmath>

#include "internal.h"

namespace {

/* The continuous-time builder's clock, between merges. */
struct HudsonClock {
    double t;
    double boundary;
    double scale;
    double size_after;
    bool crossed;
    long draws_since_check;
};

/* The draws of one merge: its time and the two slots. */
struct PlannedMerge {
    double t;
    int i1;
    int i2;
};

/* The pair of a merge of `count` lineages: the first slot, then the second
 * until it differs. */
inline void DrawPair(double count, PlannedMerge *merge) {
    merge->i1 = DrawIndex(count);
    do {
        merge->i2 = DrawIndex(count);
    } while (merge->i2 == merge->i1);
}

/* Whether an interrupt check, due about every 2^20 draws (a waiting time
 * counts three; the count goes on from the builds before, see
 * draws_towards_interrupt_check), finds an interrupt. */
inline bool InterruptedAt(long *draws_since_check) {
    *draws_since_check += 3;
    if (*draws_since_check < kDrawsBetweenInterruptChecks) return false;
    *draws_since_check = 0;
    return HostInterruptPending() != 0;
}

/* A waiting time of the standard coalescent for `count` lineages,
 * -2 ln(1 - u) / ((count - 1) count), each operation rounded on its own,
 * in this order: the library is built without contraction, so no platform
 * fuses them. */
inline double StandardWaitingTime(double count) {
    double a = std::log(1.0 - unif_rand());
    a = a * -2.0;
    const double b = (count - 1.0) * count;
    return a / b;
}

/*
 * Draws the next merge of k lineages into *merge, crossing the boundary
 * first when the waiting time reaches it. Returns 0, or why the build
 * stops: TINDREL_INTERRUPTED (checked before a waiting time, about every
 * 2^20 draws) or TINDREL_CLOCK_OUT_OF_RANGE.
 */
inline int DrawMerge(HudsonClock *clock, int k, PlannedMerge *merge) {
    const double count = static_cast<double>(k);
    for (;;) {
        if (InterruptedAt(&clock->draws_since_check)) return TINDREL_INTERRUPTED;
        const double w = StandardWaitingTime(count) * clock->scale;
        clock->t = clock->t + w;
        if (clock->t < clock->boundary) break;
        /* Only a clock that is not a number or overflows reaches the
         * boundary twice; it would never merge again. */
        if (clock->crossed) return TINDREL_CLOCK_OUT_OF_RANGE;
        clock->crossed = true;
        clock->t = clock->boundary;
        clock->scale = clock->size_after;
        clock->boundary = DBL_MAX;
    }
    merge->t = clock->t;
    DrawPair(count, merge);
    return 0;
}

/* The clock of a population history, between merges: in epoch `epoch`,
 * which began at `start` with size `size` and grows at `growth`, and ends
 * at `next_start` (infinite for the last). */
struct HistoryClock {
    double t;
    int epoch;
    double start;
    double size;
    double growth;
    double next_start;
    const PopulationHistory *history;
    long draws_since_check;
};

/* Moves the clock into epoch `epoch`, at its start. */
inline void EnterEpoch(HistoryClock *clock, int epoch) {
    const PopulationHistory *history = clock->history;
    clock->epoch = epoch;
    clock->start = history->starts[epoch];
    clock->size = history->sizes[epoch];
    clock->growth = history->growth[epoch];
    clock->next_start = epoch + 1 < history->nbr_epochs ? history->starts[epoch + 1] : HUGE_VAL;
}

/*
 * The next merge of k lineages in a history: a waiting time e of the
 * standard coalescent, scaled by the size (w = e S) or, in a growing
 * epoch, turned into its time by the growth (x = a S(t) e, w = log1p(x)/a,
 * or no merge at all where x <= -1). A proposal that does not fall
 * strictly before the next epoch's start is discarded: the clock moves to
 * that start and draws afresh there. Returns as DrawMerge does.
 */
inline int DrawMerge(HistoryClock *clock, int k, PlannedMerge *merge) {
    const double count = static_cast<double>(k);
    for (;;) {
        if (InterruptedAt(&clock->draws_since_check)) return TINDREL_INTERRUPTED;
        const double e = StandardWaitingTime(count);
        double w;
        if (clock->growth == 0.0) {
            w = e * clock->size;
        } else {
            const double size_now =
                clock->size * std::exp(-clock->growth * (clock->t - clock->start));
            const double x = clock->growth * size_now * e;
            w = x <= -1.0 ? HUGE_VAL : std::log1p(x) / clock->growth;
        }
        const double proposed = clock->t + w;
        if (proposed < clock->next_start) {
            clock->t = proposed;
            break;
        }
        /* The last epoch never ends: only a clock that is not a number, or
         * overflows, gets here; it would never merge again. */
        if (clock->epoch + 1 >= clock->history->nbr_epochs) return TINDREL_CLOCK_OUT_OF_RANGE;
        clock->t = clock->next_start;
        EnterEpoch(clock, clock->epoch + 1);
    }
    merge->t = clock->t;
    DrawPair(count, merge);
    return 0;
}

/* Gives a leaf the fields of the leaf set-up (its parent comes next). */
inline void PlaceLeaf(Node *leaf, int slot) {
    leaf->nbr_children = 0;
    leaf->time = 0.0;
    leaf->id = slot;
}

/* Makes the merge that leaves k - 1 of k lineages: node 2n - k. With
 * `place_leaves` (LEAVES_AT_FIRST_MERGE), a leaf is set up when it first
 * merges, the only time the build then touches it. */
inline void MakeMerge(int n, int k, const PlannedMerge &merge, bool place_leaves) {
    const int slot = static_cast<int>(2LL * n - k);
    Node *const merged = &tree[slot];
    Node *const first = list[merge.i1];
    Node *const second = list[merge.i2];
    if (place_leaves) {
        const Node *const leaves_end = tree + n;
        if (first < leaves_end) PlaceLeaf(first, static_cast<int>(first - tree));
        if (second < leaves_end) PlaceLeaf(second, static_cast<int>(second - tree));
    }
    merged->time = merge.t;
    merged->nbr_children = 2;
    merged->parent = nullptr;
    merged->children[0] = first;
    merged->children[1] = second;
    merged->id = slot;
    first->parent = merged;
    second->parent = merged;
    list[merge.i1] = merged;
    list[merge.i2] = list[k - 1];
}

/* How many merges ahead of making them the large samples draw. */
constexpr int kMergesAhead = 8;

/* Draw, merge, draw, merge: returns 0 or why the build stopped, with *k
 * the lineages left. Merge q also sets up leaf q, whichever leaves it
 * merges (LEAVES_WITH_MERGES): the set-up writes no field a merge writes,
 * so its stores can go in step with the draws instead of in a pass of
 * their own before them. A leaf's parent is written by its merge. */
template <typename Clock>
int MergeInTurn(Clock *clock, int n, int *k) {
    PlannedMerge merge;
    while (*k > 1) {
        const int failure = DrawMerge(clock, *k, &merge);
        if (failure != 0) return failure;
        PlaceLeaf(&tree[n - *k], n - *k);
        MakeMerge(n, *k, merge, false);
        --*k;
    }
    PlaceLeaf(&tree[n - 1], n - 1);
    return 0;
}

/*
 * The same merges for a large store, whose nodes lie mostly outside the
 * caches, each leaf set up when it first merges: the draws of a merge
 * depend on the clock and the number of lineages only, never on the store,
 * so they are made kMergesAhead merges before the merge, in their fixed
 * order; the slots of `list` a merge will read are prefetched when it is
 * drawn, and its nodes half-way (a slot may change hands in between, which
 * costs a wait and changes nothing else).
 * Whatever ends the build early does so after every merge drawn before it,
 * as drawing and merging in turn would.
 */
template <typename Clock>
int MergeAhead(Clock *clock, int n, int *k) {
    PlannedMerge planned[kMergesAhead];
    int nbr_planned = 0, first = 0;
    int k_drawn = *k; /* lineages left once every planned merge is made */
    int failure = 0;
    while (*k > 1) {
        while (failure == 0 && nbr_planned < kMergesAhead && k_drawn > 1) {
            PlannedMerge *next = &planned[(first + nbr_planned) % kMergesAhead];
            failure = DrawMerge(clock, k_drawn, next);
            if (failure != 0) break;
            __builtin_prefetch(&list[next->i1]);
            __builtin_prefetch(&list[next->i2]);
            ++nbr_planned;
            --k_drawn;
        }
        if (nbr_planned == 0) break; /* only after a failure */
        if (nbr_planned > kMergesAhead / 2) {
            const PlannedMerge &later = planned[(first + kMergesAhead / 2) % kMergesAhead];
            __builtin_prefetch(list[later.i1], 1);
            __builtin_prefetch(list[later.i2], 1);
            __builtin_prefetch(&tree[2LL * n - (*k - kMergesAhead / 2)], 1);
        }
        MakeMerge(n, *k, planned[first], true);
        first = (first + 1) % kMergesAhead;
        --nbr_planned;
        --*k;
    }
    return failure;
}

/* The build: returns 0 or why it abandoned the store. */
int BuildHudson(const SimulationParameters *parameters) {
    const int n = parameters->nbr_samples;
    if (n < 1) return 0;
    const LeafSetUp set_up = StartLeafSetUp(n, 1, 0);
    if (n == 1) return 0;

    HudsonClock clock;
    clock.t = 0.0;
    clock.boundary = parameters->change_time;
    clock.scale = parameters->size_before;
    clock.size_after = parameters->size_after;
    clock.crossed = false;
    clock.draws_since_check = draws_towards_interrupt_check;
    int k = n;
    /* An abandoned store is left as it is: see build_failure in tindrel.h. */
    const int failure =
        set_up == LEAVES_WITH_MERGES ? MergeInTurn(&clock, n, &k) : MergeAhead(&clock, n, &k);
    draws_towards_interrupt_check = clock.draws_since_check;
    return failure;
}

/* The build of a history: returns 0 or why it abandoned the store. */
int BuildHudsonHistory(int n, const PopulationHistory *history) {
    if (n < 1) return 0;
    if (history == nullptr || history->nbr_epochs < 1) return TINDREL_EMPTY_HISTORY;
    const LeafSetUp set_up = StartLeafSetUp(n, 1, 0);
    if (n == 1) return 0;

    HistoryClock clock;
    clock.t = 0.0;
    clock.history = history;
    clock.draws_since_check = draws_towards_interrupt_check;
    EnterEpoch(&clock, 0);
    int k = n;
    const int failure =
        set_up == LEAVES_WITH_MERGES ? MergeInTurn(&clock, n, &k) : MergeAhead(&clock, n, &k);
    draws_towards_interrupt_check = clock.draws_since_check;
    return failure;
}

}  // namespace

void BuildTreeHudson(const SimulationParameters *parameters) {
    if (!BeginBuild()) return;
    const int failure = BuildHudson(parameters);
    FinishLeafSetUp();
    EndBuild(failure);
}

void BuildTreeHudsonHistory(int nbr_samples, const PopulationHistory *history) {
    if (!BeginBuild()) return;
    const int failure = BuildHudsonHistory(nbr_samples, history);
    FinishLeafSetUp();
    EndBuild(failure);
}
