/*
 * The coalescent along a recombining sequence under SMC' (Marjoram and
 * Wall 2006): the local tree of site 0 is the single-locus coalescent of
 * the history; going along the sequence, each recombination cuts a branch
 * of the current local tree at a point uniform on the tree, and the cut
 * lineage floats up from there and rejoins the tree as it was (its own old
 * branch above the cut included) at the rate of the branches present.
 *
 * Draws, every one through unif_rand, in this order:
 *
 * 1. The tree of site 0, exactly as BuildTreeHudsonHistory draws it: for
 *    k = n, ..., 2 lineages, waiting times u (e = -2 ln(1 - u) / ((k - 1)
 *    k), w = e S, or with growth g, x = g S(t) e, w = log1p(x) / g, none
 *    where x <= -1; a proposal not strictly below the next epoch's start
 *    moves the clock there and draws afresh), then the pair: the first
 *    slot floor(u k), the second floor(u k) until it differs. Lineage
 *    slots as there: merge q makes node n + q in the first slot of its
 *    pair, the second slot takes the last one's lineage.
 *
 * Nothing more is drawn when n < 2, L < 2 or the map's mass of the
 * breakpoints 1 to L - 1, G(L) - G(1), is not above 0 (so at rate 0 the
 * record is the single-locus genealogy of the same stream), nor once the
 * tree's total branch length T is not above 0. Otherwise, from the mass
 * m = G(1) (where breakpoint 1 begins; breakpoint j holds the masses
 * [G(j), G(j + 1))), for each recombination:
 *
 * 2. u: m grows by -ln(1 - u) / T (an exponential distance of rate T in
 *    map mass). Once m is not below G(L), the sequence ends: no
 *    recombination beyond L - 1. Otherwise the recombination falls at the
 *    breakpoint j whose mass interval holds m (one of positive rate);
 *    several at one j are made in turn, from the same m on, and start one
 *    tree there.
 * 3. u: the branch cut, at u T along the branches in slot order (the
 *    branch above slot v of the local tree, the root's of length 0). The
 *    lengths are kept in a complete binary tree of sums over the slots
 *    (its leaves in slot order, padded with zeros to a power of two; each
 *    sum formed as left + right from the current lengths), T its top: from
 *    the top, with x = u T, go left where x < the left sum, otherwise take
 *    that sum off x and go right; the leaf reached is the branch (the last
 *    one of positive length where rounding leads to one of length 0).
 * 4. u: the time of the cut along it, tau = t(v) + u (t(parent) - t(v)).
 * 5. The float, from t = tau: while the number k of branches of the tree
 *    present at t (1 + the internal nodes older than t) and the epoch stay
 *    the same, u gives e = -ln(1 - u) / k and the waiting time w as in 1
 *    (w = e S, or log1p(g S(t) e) / g, none where that is not defined); a
 *    proposal t + w not strictly below the next node's time or epoch's
 *    start is discarded, the clock moves to that change and draws afresh
 *    there. It joins at the first proposal kept.
 * 6. u, only when k > 1 at the join: the branch joined, the floor(u k)-th
 *    (from 0, in slot order) of the k branches present then, the root's
 *    above the root included.
 *
 * The float starts in the epoch of tau (the last whose start is at most
 * tau). Joining its own branch leaves the tree as it was, and the break is
 * kept. Otherwise the cut branch's parent p leaves the tree (its other
 * child takes its place; a join on p's branch is one on that child's) and
 * the new node, at the join's time, takes p's slot, with the branch joined
 * and the cut lineage as its children: the slots, and so the order of 3
 * and 6, change only so.
 *
 * Interrupts: InterruptDue(3) before each waiting time of 1, as
 * BuildTreeHudsonHistory counts them; after each recombination, its draws
 * (2 a float's proposal) and a quarter of a draw per slot for the scan.
 *
 * The record: a branch of a local tree is an edge from the break at which
 * it appeared (its parent and child as they are) to the one at which it
 * went; a node made at a recombination gets the next record id. As a new
 * node may be older than ones made before it, a last pass renumbers the
 * internal nodes by time (ties in the order they were made), leaving out
 * those no edge holds (made and undone at one breakpoint), before
 * FinishTreeSequence: at rate 0 it changes nothing.
 *
 * Cost: a recombination finds its cut and where its float starts by
 * bisection (the tree of sums, the internal nodes' sorted times), scans the
 * 2n - 1 slots once for the branch joined, moves the sorted times by one
 * node and updates the sums of four branches (O(n), the scan and the move
 * simple loops); its float makes a draw per change of the branch count it
 * passes.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "history_clock.h"
#include "internal.h"

namespace {

/* The local tree, in slots: tips 0 to n - 1, internal nodes n to 2n - 2
 * (a slot of an internal node taken out of the tree is used for the node
 * made in its place). */
struct LocalTree {
    int n;
    int slots;      /* 2n - 1 */
    int root;       /* slot */
    double *time;   /* slots: the node's time */
    double *above;  /* slots: its parent's time, HUGE_VAL for the root */
    double *left;   /* slots: where the edge above it began */
    double *sorted; /* n - 1: the internal nodes' times, increasing */
    double *sums;   /* 2 leaves: the tree of the branch lengths' sums, top at 1 */
    int leaves;     /* a power of two, at least slots */
    int *parent;    /* slots: -1 for the root */
    int *child;     /* 2 slots: the children of slot v at 2v and 2v + 1 */
    int *id;        /* slots: the record's id of the node */
    int *lineages;  /* n: the lineage slots while the first tree is built */
    void *block;
};

bool AcquireLocalTree(LocalTree *local, int n) {
    const size_t slots = 2 * static_cast<size_t>(n) - 1;
    size_t leaves = 1;
    while (leaves < slots) leaves *= 2;
    const size_t doubles = 3 * slots + static_cast<size_t>(n) + 2 * leaves;
    const size_t ints = 5 * slots + static_cast<size_t>(n);
    local->block = AcquireMemory(doubles * sizeof(double) + ints * sizeof(int), 0);
    if (local->block == nullptr) return false;
    double *const d = static_cast<double *>(local->block);
    int *const i = reinterpret_cast<int *>(d + doubles);
    local->n = n;
    local->slots = static_cast<int>(slots);
    local->time = d;
    local->above = d + slots;
    local->left = d + 2 * slots;
    local->sorted = d + 3 * slots;
    local->sums = d + 3 * slots + static_cast<size_t>(n);
    local->leaves = static_cast<int>(leaves);
    local->parent = i;
    local->child = i + slots;
    local->id = i + 3 * slots;
    local->lineages = i + 4 * slots;
    return true;
}

/* The tree of site 0, with BuildTreeHudsonHistory's draws; its nodes are
 * the record's nodes n to 2n - 2, each edge begins at 0. */
int BuildFirstTree(LocalTree *local, const PopulationHistory *history, TreeSequence *out) {
    const int n = local->n;
    for (int v = 0; v < n; ++v) {
        local->time[v] = 0.0;
        local->id[v] = v;
        local->left[v] = 0.0;
        local->lineages[v] = v;
    }
    HistoryEpoch clock;
    clock.history = history;
    EnterHistoryEpoch(&clock, 0);
    double t = 0.0;
    for (int k = n; k > 1; --k) {
        const double count = static_cast<double>(k);
        for (;;) {
            if (InterruptDue(3)) return TINDREL_INTERRUPTED;
            const double proposed = t + HistoryWaitingTime(clock, t, StandardWaitingTime(count));
            if (proposed < clock.next_start) {
                t = proposed;
                break;
            }
            if (clock.epoch + 1 >= history->nbr_epochs) return TINDREL_CLOCK_OUT_OF_RANGE;
            t = clock.next_start;
            EnterHistoryEpoch(&clock, clock.epoch + 1);
        }
        const int i1 = DrawIndex(count);
        int i2;
        do {
            i2 = DrawIndex(count);
        } while (i2 == i1);
        const int slot = 2 * n - k;
        const int first = local->lineages[i1], second = local->lineages[i2];
        local->time[slot] = t;
        local->left[slot] = 0.0;
        local->child[2 * slot] = first;
        local->child[2 * slot + 1] = second;
        local->parent[first] = slot;
        local->parent[second] = slot;
        local->above[first] = t;
        local->above[second] = t;
        if (AddTreeSequenceNode(out, t, &local->id[slot]) != 0) return TINDREL_STORAGE_EXHAUSTED;
        local->lineages[i1] = slot;
        local->lineages[i2] = local->lineages[k - 1];
    }
    local->root = 2 * n - 2;
    local->parent[local->root] = -1;
    local->above[local->root] = HUGE_VAL;
    for (int v = n; v < 2 * n - 1; ++v) local->sorted[v - n] = local->time[v];
    /* In order already where sizes are positive. */
    std::sort(local->sorted, local->sorted + (n - 1));
    return 0;
}

/* Where the breakpoints stand in the map's mass: the interval of the last
 * one found, moving only forward as the mass grows. */
struct MapCursor {
    const RateMap *map;
    int interval;
    int last_breakpoint; /* L - 1 */
};

/* The breakpoint j with G(j) <= m < G(j + 1), for G(1) <= m < G(L). */
inline int BreakpointAt(MapCursor *cursor, double m) {
    const RateMap *map = cursor->map;
    int i = cursor->interval;
    while (i + 1 < map->nbr_intervals && !(m < map->mass[i + 1])) ++i;
    cursor->interval = i;
    const double low = map->positions[i];
    const double high = map->positions[i + 1] - 1.0;
    double j = low;
    if (map->rates[i] > 0.0) j = low + std::floor((m - map->mass[i]) / map->rates[i]);
    if (!(j >= low)) j = low;
    if (j > high) j = high;
    if (j < 1.0) j = 1.0;
    if (j > cursor->last_breakpoint) j = cursor->last_breakpoint;
    return static_cast<int>(j);
}

/* The length of the branch above slot v: 0 for the root. */
inline double LengthAbove(const LocalTree &local, int v) {
    return v == local.root ? 0.0 : local.above[v] - local.time[v];
}

/* The tree of sums, formed from every branch's length. */
void FormSums(LocalTree *local) {
    double *const sums = local->sums;
    const int leaves = local->leaves;
    for (int v = 0; v < leaves; ++v)
        sums[leaves + v] = v < local->slots ? LengthAbove(*local, v) : 0.0;
    for (int i = leaves - 1; i >= 1; --i) sums[i] = sums[2 * i] + sums[2 * i + 1];
}

/* The sums above slot v, after its branch changed. */
inline void UpdateSums(LocalTree *local, int v) {
    double *const sums = local->sums;
    int i = local->leaves + v;
    sums[i] = LengthAbove(*local, v);
    for (i /= 2; i >= 1; i /= 2) sums[i] = sums[2 * i] + sums[2 * i + 1];
}

/* The branch at `x` along the branches in slot order (see the draws); -1
 * where none has a positive length. */
inline int BranchAtLength(const LocalTree &local, double x) {
    const double *const sums = local.sums;
    int i = 1;
    while (i < local.leaves) {
        if (x < sums[2 * i]) {
            i = 2 * i;
        } else {
            x = x - sums[2 * i];
            i = 2 * i + 1;
        }
    }
    int v = i - local.leaves;
    if (v < local.slots && sums[i] > 0.0) return v;
    for (v = local.slots - 1; v >= 0; --v) {
        if (LengthAbove(local, v) > 0.0) return v;
    }
    return -1;
}

/* The `index`-th (from 0, in slot order) branch present at time t; the
 * last one present, or -1, where there are fewer. The slots are counted
 * by blocks without a branch first, then the block that holds it is
 * scanned. */
inline int BranchPresentAt(const LocalTree &local, double t, int index) {
    constexpr int kBlock = 32;
    const double *const time = local.time;
    const double *const above = local.above;
    int seen = 0, from = 0, last_block = -1;
    for (; from < local.slots; from += kBlock) {
        const int to = from + kBlock < local.slots ? from + kBlock : local.slots;
        int count = 0;
        for (int v = from; v < to; ++v) count += (time[v] <= t) & (t < above[v]);
        if (count == 0) continue;
        if (seen + count > index) break;
        seen += count;
        last_block = from;
    }
    if (from >= local.slots) {
        /* fewer than index + 1: the last one present */
        if (last_block < 0) return -1;
        from = last_block;
        index = seen - 1;
        seen = 0;
        for (int v = from; v < from + kBlock && v < local.slots; ++v) {
            if (time[v] <= t && t < above[v] && seen++ == index) return v;
        }
        return -1;
    }
    for (int v = from;; ++v) {
        if (time[v] <= t && t < above[v] && seen++ == index) return v;
    }
}

/* The float of a lineage cut at tau, until it joins: *joined is its time,
 * *present the number of branches present then. Returns 0, or
 * TINDREL_CLOCK_OUT_OF_RANGE where no join can come; *draws counts its
 * draws towards the interrupt check. */
int Float(const LocalTree &local, const PopulationHistory *history, double tau, double *joined,
          int *present, double *draws) {
    const int internal = local.n - 1;
    int next = static_cast<int>(std::upper_bound(local.sorted, local.sorted + internal, tau) -
                                local.sorted);
    HistoryEpoch clock;
    clock.history = history;
    const int epoch =
        static_cast<int>(
            std::upper_bound(history->starts, history->starts + history->nbr_epochs, tau) -
            history->starts) -
        1;
    EnterHistoryEpoch(&clock, epoch < 0 ? 0 : epoch);
    double t = tau;
    for (;;) {
        const double k = static_cast<double>(local.n - next);
        const double next_node = next < internal ? local.sorted[next] : HUGE_VAL;
        const double change = next_node < clock.next_start ? next_node : clock.next_start;
        double a = std::log(1.0 - unif_rand());
        a = -a;
        *draws += 2.0;
        const double proposed = t + HistoryWaitingTime(clock, t, a / k);
        if (proposed < change) {
            *joined = proposed;
            *present = local.n - next;
            return 0;
        }
        if (!(change < HUGE_VAL)) return TINDREL_CLOCK_OUT_OF_RANGE;
        t = change;
        if (!(clock.next_start > t)) EnterHistoryEpoch(&clock, clock.epoch + 1);
        while (next < internal && local.sorted[next] <= t) ++next;
    }
}

/* The edge above slot v as it stands: (parent's id, v's id). */
struct EdgeEnds {
    int parent;
    int child;
};

inline EdgeEnds EdgeAbove(const LocalTree &local, int v) {
    const int p = local.parent[v];
    return {p >= 0 ? local.id[p] : -1, local.id[v]};
}

inline void ReplaceChild(LocalTree *local, int parent, int from, int to) {
    int *const children = &local->child[2 * parent];
    if (children[0] == from) {
        children[0] = to;
    } else {
        children[1] = to;
    }
}

/* The recombination that cuts the branch above `cut` and joins the branch
 * above `joined` at time t, at breakpoint j (joined != cut). */
int Regraft(LocalTree *local, int cut, int joined, double t, double j, TreeSequence *out) {
    const int p = local->parent[cut];
    const int sibling = local->child[2 * p] == cut ? local->child[2 * p + 1] : local->child[2 * p];
    const int grandparent = local->parent[p];
    /* Joining the branch above p is joining the sibling's, p taken out. */
    const int target = joined == p ? sibling : joined;
    int affected[4] = {cut, sibling, p, target};
    const int nbr_affected = target == sibling ? 3 : 4;
    EdgeEnds before[4];
    for (int a = 0; a < nbr_affected; ++a) before[a] = EdgeAbove(*local, affected[a]);

    /* p out: its other child takes its place. */
    if (grandparent >= 0) {
        ReplaceChild(local, grandparent, p, sibling);
        local->parent[sibling] = grandparent;
        local->above[sibling] = local->time[grandparent];
    } else {
        local->parent[sibling] = -1;
        local->above[sibling] = HUGE_VAL;
        local->root = sibling;
    }
    const int internal = local->n - 1;
    double *const sorted = local->sorted;
    int from =
        static_cast<int>(std::lower_bound(sorted, sorted + internal, local->time[p]) - sorted);
    if (from >= internal) from = internal - 1;

    /* The new node, in p's slot, above the target. */
    const int over = local->parent[target];
    local->time[p] = t;
    if (AddTreeSequenceNode(out, t, &local->id[p]) != 0) return TINDREL_STORAGE_EXHAUSTED;
    local->child[2 * p] = target;
    local->child[2 * p + 1] = cut;
    local->parent[target] = p;
    local->above[target] = t;
    local->above[cut] = t;
    local->parent[p] = over;
    if (over >= 0) {
        ReplaceChild(local, over, target, p);
        local->above[p] = local->time[over];
    } else {
        local->above[p] = HUGE_VAL;
        local->root = p;
    }
    int to = static_cast<int>(std::upper_bound(sorted, sorted + internal, t) - sorted);
    if (to > from) {
        --to;
        std::memmove(sorted + from, sorted + from + 1,
                     static_cast<size_t>(to - from) * sizeof(double));
    } else if (to < from) {
        std::memmove(sorted + to + 1, sorted + to, static_cast<size_t>(from - to) * sizeof(double));
    }
    sorted[to] = t;
    for (int a = 0; a < nbr_affected; ++a) UpdateSums(local, affected[a]);

    for (int a = 0; a < nbr_affected; ++a) {
        const int v = affected[a];
        const EdgeEnds now = EdgeAbove(*local, v);
        if (now.parent == before[a].parent && now.child == before[a].child) continue;
        if (before[a].parent >= 0 && local->left[v] < j &&
            AddTreeSequenceEdge(out, local->left[v], j, before[a].parent, before[a].child) != 0) {
            return TINDREL_STORAGE_EXHAUSTED;
        }
        local->left[v] = j;
    }
    return 0;
}

/* Recombinations along the sequence, from the tree of site 0 on. */
int Recombine(LocalTree *local, const PopulationHistory *history, const RateMap *map,
              TreeSequence *out) {
    const int L = static_cast<int>(out->sequence_length);
    double m = RateMapMass(map, 1.0);
    const double end = RateMapMass(map, static_cast<double>(L));
    if (!(end > m)) return 0;
    MapCursor cursor = {map, 0, L - 1};
    /* A scan of the slots, counted as a quarter of a draw a slot. */
    const double scan = static_cast<double>(local->slots) / 4.0;
    FormSums(local);
    double last_break = 0.0;
    for (;;) {
        const double total = local->sums[1];
        if (!(total > 0.0)) return 0;
        if (!(total < HUGE_VAL)) return TINDREL_CLOCK_OUT_OF_RANGE;
        double draws = 3.0 + scan;
        m = m + -std::log(1.0 - unif_rand()) / total;
        if (!(m < end)) return 0;
        const double j = static_cast<double>(BreakpointAt(&cursor, m));
        const int cut = BranchAtLength(*local, unif_rand() * total);
        if (cut < 0) return TINDREL_CLOCK_OUT_OF_RANGE;
        const double tau = local->time[cut] + unif_rand() * (local->above[cut] - local->time[cut]);
        double t;
        int present;
        const int failure = Float(*local, history, tau, &t, &present, &draws);
        if (failure != 0) return failure;
        /* One branch present: the root's, above the root. */
        int joined = local->root;
        if (present > 1) {
            draws += 1.0;
            joined = BranchPresentAt(*local, t, DrawIndex(static_cast<double>(present)));
        }
        if (joined >= 0 && joined != cut) {
            const int regrafted = Regraft(local, cut, joined, t, j, out);
            if (regrafted != 0) return regrafted;
        }
        if (j != last_break) {
            if (AddTreeSequenceBreak(out, j) != 0) return TINDREL_STORAGE_EXHAUSTED;
            last_break = j;
        }
        if (InterruptDue(draws)) return TINDREL_INTERRUPTED;
    }
}

/* Closes every edge at L, then renumbers the internal nodes by time,
 * leaving out those no edge holds. */
int CloseRecord(const LocalTree &local, TreeSequence *out) {
    const double L = out->sequence_length;
    for (int v = 0; v < local.slots; ++v) {
        if (v == local.root || local.left[v] >= L) continue;
        if (AddTreeSequenceEdge(out, local.left[v], L, local.id[local.parent[v]], local.id[v]) !=
            0) {
            return TINDREL_STORAGE_EXHAUSTED;
        }
    }
    const int n = local.n;
    const size_t internal = static_cast<size_t>(out->nbr_nodes - n);
    if (internal == 0) return 0;
    void *const block = AcquireMemory(internal * (sizeof(double) + 2 * sizeof(int)), 0);
    if (block == nullptr) return TINDREL_STORAGE_EXHAUSTED;
    double *const times = static_cast<double *>(block);
    int *const order = reinterpret_cast<int *>(times + internal);
    int *const renamed = order + internal;
    for (size_t i = 0; i < internal; ++i) renamed[i] = -1;
    const size_t nbr_edges = out->nbr_edges;
    for (size_t e = 0; e < nbr_edges; ++e) {
        renamed[out->edge_parent[e] - n] = 0;
        if (out->edge_child[e] >= n) renamed[out->edge_child[e] - n] = 0;
    }
    const double *const node_times = out->node_times + n;
    size_t kept = 0;
    bool in_order = true;
    for (size_t i = 0; i < internal; ++i) {
        if (renamed[i] < 0) continue;
        if (kept > 0 && node_times[i] < node_times[order[kept - 1]]) in_order = false;
        order[kept++] = static_cast<int>(i);
    }
    if (!in_order) {
        std::sort(order, order + kept, [node_times](int a, int b) {
            return node_times[a] < node_times[b] || (node_times[a] == node_times[b] && a < b);
        });
    }
    for (size_t r = 0; r < kept; ++r) {
        renamed[order[r]] = n + static_cast<int>(r);
        times[r] = node_times[order[r]];
    }
    std::memcpy(out->node_times + n, times, kept * sizeof(double));
    out->nbr_nodes = n + static_cast<int>(kept);
    for (size_t e = 0; e < nbr_edges; ++e) {
        out->edge_parent[e] = renamed[out->edge_parent[e] - n];
        if (out->edge_child[e] >= n) out->edge_child[e] = renamed[out->edge_child[e] - n];
    }
    ReleaseMemory(block);
    return 0;
}

}  // namespace

int BuildSmcPrime(int nbr_samples, const PopulationHistory *history, const RateMap *map,
                  TreeSequence *out) {
    const int n = nbr_samples < 0 ? 0 : nbr_samples;
    const double L = map != nullptr ? map->positions[map->nbr_intervals] : 1.0;
    if (ResetTreeSequence(out, n, L) != 0) return TINDREL_STORAGE_EXHAUSTED;
    if (history == nullptr || history->nbr_epochs < 1) return TINDREL_EMPTY_HISTORY;
    if (n < 2) return FinishTreeSequence(out);

    LocalTree local;
    if (!AcquireLocalTree(&local, n)) return TINDREL_STORAGE_EXHAUSTED;
    int failure = BuildFirstTree(&local, history, out);
    if (failure == 0 && map != nullptr && L >= 2.0) failure = Recombine(&local, history, map, out);
    if (failure == 0) failure = CloseRecord(local, out);
    ReleaseMemory(local.block);
    if (failure != 0) return failure;
    return FinishTreeSequence(out);
}
