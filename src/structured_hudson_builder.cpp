/*
 * The structured coalescent of one locus: lineages in demes, each deme
 * with its own history of sizes, pairs within a deme merging at rate
 * 1/size, each lineage moving at its row's migration rates, and events
 * (splits, mass migrations) at fixed times. It fills the one-deme store as
 * BuildTreeHudsonHistory does: leaf i in slot i, merge q making node n + q
 * in order of time, the root in slot 2n - 2, so that the writer and ape's
 * conversion read it unchanged.
 *
 * Each deme keeps its own list of lineage slots, the sampled leaves first
 * in the order of the sample. Every draw goes through unif_rand, in this
 * order, round after round, at clock t:
 *  1. for each deme i with k_i >= 2 lineages, in deme order, one uniform:
 *     e = -2 ln(1 - u) / ((k_i - 1) k_i), turned into a proposal t + w by
 *     the deme's epoch as BuildTreeHudsonHistory turns it (w = e S, or with
 *     growth g, x = g S(t) e and w = log1p(x) / g, no merge where x <= -1);
 *  2. when the total migration rate R = sum_i k_i r_i (r_i the sum of deme
 *     i's row, diagonal left out, in the migration epoch holding at t) is
 *     above 0, one uniform: the proposal t + (-ln(1 - u)) / R;
 *  3. the earliest proposal wins, a coalescence before a migration and a
 *     lower deme before a higher one at equal times. A winner that is not
 *     strictly before the next boundary (the next epoch start of any deme,
 *     the next migration epoch's start, the next event) is discarded, as
 *     are all the others: the clock moves to the boundary, each deme whose
 *     next epoch starts there enters it, so does migration, and the events
 *     at that time apply in their order; then the round starts afresh;
 *  4. a coalescence in deme i at its proposal: the first slot
 *     i1 = trunc(u k_i), then the second i2 = trunc(u k_i) until it
 *     differs from i1, over deme i's list; node 2n - k (k lineages in all)
 *     gets children list_i[i1], list_i[i2], then list_i[i1] = the node and
 *     list_i[i2] = list_i[k_i - 1];
 *  5. a migration at its proposal, three uniforms: the deme, by x = u R
 *     against the running sum of the shares k_i r_i in deme order (the
 *     first deme whose running sum exceeds x, or the last with a share);
 *     the lineage, j = trunc(u k_i) in the deme's list; the destination, by
 *     y = u r_i against the running sum of row i's rates m_il, l != i (the
 *     first whose running sum exceeds y, or the last with a rate). The
 *     lineage leaves its deme as a merged slot does (list_i[j] =
 *     list_i[k_i - 1]) and joins the end of its destination's list.
 * Events draw nothing but the mass migration's uniforms: a split moves
 * every lineage of its source to the end of its destination's list, in
 * slot order; a mass migration draws one uniform per lineage of its
 * source, in slot order, and moves the lineage (to the end of the
 * destination's list) when u < proportion, those that stay keeping their
 * order.
 *
 * With one deme, no migration and no event this is BuildTreeHudsonHistory:
 * the same draws, the same genealogy. Interrupts are looked for as there
 * (a proposal counts three draws towards draws_towards_interrupt_check, a
 * mass migration's uniform one). Lineages left in demes that can never
 * meet (no boundary ahead, and either nothing left to propose or every
 * lineage in a closed class of the migration graph, two classes or more)
 * end the build with TINDREL_CLOCK_OUT_OF_RANGE, as a clock past every
 * boundary does; R refuses such scenarios before any draw. A demography
 * the builder cannot read (no deme, a deme without epochs, a sample or an
 * event naming a deme that is not there) builds nothing and ends with
 * TINDREL_EMPTY_HISTORY. The demes' lists (n slots each) come from
 * AcquireMemory, once a build; without them the build ends with
 * TINDREL_STORAGE_EXHAUSTED before any draw.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "history_clock.h"
#include "internal.h"

namespace {

/* One deme: its epoch (as HistoryClock's) and its lineages. */
struct Deme {
    HistoryEpoch clock;
    Node **lineages; /* n slots, the first `count` active */
    int count;
    double row_rate;  /* its row's sum in the migration epoch */
    int closed_class; /* in the final migration graph: its closed class, or -1 */
};

/* The build's state between rounds. */
struct Structured {
    int n;
    int k; /* lineages left in all */
    int nbr_demes;
    Deme *demes;
    const Demography *demography;
    int migration_epoch; /* -1 without migration */
    double migration_next_start;
    const double *migration; /* the epoch's matrix, or null */
    int next_event;
    double boundary;
    double t;
    long draws_since_check;
    unsigned char *reach; /* nbr_demes^2 */
    bool classes_known;
    bool moved; /* a lineage changed demes since NeverMeet last looked */
};

inline bool InterruptedAt(long *draws_since_check) {
    *draws_since_check += 3;
    if (*draws_since_check < kDrawsBetweenInterruptChecks) return false;
    *draws_since_check = 0;
    return HostInterruptPending() != 0;
}

void EnterMigrationEpoch(Structured *s, int epoch) {
    const Demography *demography = s->demography;
    const int d = s->nbr_demes;
    s->migration_epoch = epoch;
    s->migration = demography->migration + static_cast<size_t>(epoch) * d * d;
    s->migration_next_start = epoch + 1 < demography->nbr_migration_epochs
                                  ? demography->migration_starts[epoch + 1]
                                  : HUGE_VAL;
    for (int i = 0; i < d; ++i) {
        double sum = 0.0;
        const double *row = s->migration + static_cast<size_t>(i) * d;
        for (int j = 0; j < d; ++j) {
            if (j != i) sum += row[j];
        }
        s->demes[i].row_rate = sum;
    }
}

void FindBoundary(Structured *s) {
    double boundary = s->migration_next_start;
    for (int i = 0; i < s->nbr_demes; ++i) {
        if (s->demes[i].clock.next_start < boundary) boundary = s->demes[i].clock.next_start;
    }
    const Demography *demography = s->demography;
    if (s->next_event < demography->nbr_events &&
        demography->event_times[s->next_event] < boundary) {
        boundary = demography->event_times[s->next_event];
    }
    s->boundary = boundary;
}

inline void Append(Deme *deme, Node *lineage) { deme->lineages[deme->count++] = lineage; }

/* The event `e`, at the clock's time. */
void ApplyEvent(Structured *s, int e) {
    const Demography *demography = s->demography;
    Deme *source = &s->demes[demography->event_sources[e]];
    Deme *destination = &s->demes[demography->event_destinations[e]];
    if (demography->event_kinds[e] == DEMOGRAPHY_SPLIT) {
        if (source == destination) return;
        for (int j = 0; j < source->count; ++j) Append(destination, source->lineages[j]);
        source->count = 0;
        return;
    }
    const double proportion = demography->event_proportions[e];
    s->draws_since_check += source->count;
    int kept = 0;
    const int count = source->count;
    for (int j = 0; j < count; ++j) {
        Node *const lineage = source->lineages[j];
        if (unif_rand() < proportion && source != destination) {
            Append(destination, lineage);
        } else {
            source->lineages[kept++] = lineage;
        }
    }
    source->count = kept;
}

/* Moves the clock to the boundary and applies what happens there. */
void CrossBoundary(Structured *s) {
    const double b = s->boundary;
    s->t = b;
    for (int i = 0; i < s->nbr_demes; ++i) {
        Deme *deme = &s->demes[i];
        if (deme->clock.next_start == b) EnterHistoryEpoch(&deme->clock, deme->clock.epoch + 1);
    }
    if (s->migration_next_start == b) EnterMigrationEpoch(s, s->migration_epoch + 1);
    const Demography *demography = s->demography;
    while (s->next_event < demography->nbr_events && demography->event_times[s->next_event] <= b) {
        ApplyEvent(s, s->next_event);
        ++s->next_event;
    }
    FindBoundary(s);
}

/* The closed classes of the migration graph that holds from here on: a
 * deme is in one when every deme it reaches reaches it back; the class is
 * named by its lowest deme. */
void FindClosedClasses(Structured *s) {
    const int d = s->nbr_demes;
    MigrationReach(d, s->migration, s->reach);
    for (int i = 0; i < d; ++i) s->demes[i].closed_class = ClosedClassOf(d, s->reach, i);
    s->classes_known = true;
}

/* With no boundary ahead: whether every lineage sits in a closed class and
 * they fill two or more, so that they can never all meet. */
bool NeverMeet(const Structured *s) {
    int seen = -1;
    for (int i = 0; i < s->nbr_demes; ++i) {
        const Deme &deme = s->demes[i];
        if (deme.count == 0) continue;
        if (deme.closed_class < 0) return false;
        if (seen < 0) {
            seen = deme.closed_class;
        } else if (deme.closed_class != seen) {
            return true;
        }
    }
    return false;
}

/* The coalescence of deme `deme`'s pair at the clock's time. */
inline void Coalesce(Structured *s, Deme *deme) {
    const double count = static_cast<double>(deme->count);
    const int i1 = DrawIndex(count);
    int i2;
    do {
        i2 = DrawIndex(count);
    } while (i2 == i1);
    const int slot = static_cast<int>(2LL * s->n - s->k);
    Node *const merged = &tree[slot];
    Node *const first = deme->lineages[i1];
    Node *const second = deme->lineages[i2];
    merged->time = s->t;
    merged->nbr_children = 2;
    merged->parent = nullptr;
    merged->children[0] = first;
    merged->children[1] = second;
    merged->id = slot;
    first->parent = merged;
    second->parent = merged;
    deme->lineages[i1] = merged;
    deme->lineages[i2] = deme->lineages[deme->count - 1];
    --deme->count;
    --s->k;
}

/* The migration of one lineage, out of the total rate `total`. */
inline void Migrate(Structured *s, double total) {
    const int d = s->nbr_demes;
    const double x = unif_rand() * total;
    int from = -1;
    double sum = 0.0;
    for (int i = 0; i < d; ++i) {
        const Deme &deme = s->demes[i];
        const double share = static_cast<double>(deme.count) * deme.row_rate;
        if (!(share > 0.0)) continue;
        from = i;
        sum += share;
        if (x < sum) break;
    }
    Deme *const source = &s->demes[from];
    const int j = DrawIndex(static_cast<double>(source->count));
    const double y = unif_rand() * source->row_rate;
    const double *row = s->migration + static_cast<size_t>(from) * d;
    int to = -1;
    sum = 0.0;
    for (int l = 0; l < d; ++l) {
        if (l == from || !(row[l] > 0.0)) continue;
        to = l;
        sum += row[l];
        if (y < sum) break;
    }
    Node *const lineage = source->lineages[j];
    source->lineages[j] = source->lineages[source->count - 1];
    --source->count;
    Append(&s->demes[to], lineage);
}

/* Rounds until one lineage is left: returns 0 or why the build stopped. */
int Run(Structured *s) {
    const int d = s->nbr_demes;
    while (s->k > 1) {
        if (s->boundary == HUGE_VAL && d > 1 && s->moved) {
            if (!s->classes_known) FindClosedClasses(s);
            if (NeverMeet(s)) return TINDREL_CLOCK_OUT_OF_RANGE;
            s->moved = false;
        }
        double best = HUGE_VAL;
        int winner = -1; /* a deme, or d for a migration */
        for (int i = 0; i < d; ++i) {
            Deme *deme = &s->demes[i];
            if (deme->count < 2) continue;
            if (InterruptedAt(&s->draws_since_check)) return TINDREL_INTERRUPTED;
            const double e = StandardWaitingTime(static_cast<double>(deme->count));
            const double w = HistoryWaitingTime(deme->clock, s->t, e);
            const double proposed = s->t + w;
            if (proposed < best) {
                best = proposed;
                winner = i;
            }
        }
        double total = 0.0;
        if (s->migration != nullptr) {
            for (int i = 0; i < d; ++i) {
                total += static_cast<double>(s->demes[i].count) * s->demes[i].row_rate;
            }
        }
        if (total > 0.0) {
            if (InterruptedAt(&s->draws_since_check)) return TINDREL_INTERRUPTED;
            const double proposed = s->t + -std::log(1.0 - unif_rand()) / total;
            if (proposed < best) {
                best = proposed;
                winner = d;
            }
        }
        if (!(best < s->boundary)) {
            /* No boundary ahead: nothing will ever happen again (a clock
             * that is not a number, or overflows, or lineages that cannot
             * move or meet). */
            if (s->boundary == HUGE_VAL) return TINDREL_CLOCK_OUT_OF_RANGE;
            CrossBoundary(s);
            s->moved = true;
            continue;
        }
        s->t = best;
        if (winner == d) {
            Migrate(s, total);
            s->moved = true;
        } else {
            Coalesce(s, &s->demes[winner]);
        }
    }
    return 0;
}

/* Whether the demography is one the builder can read for these samples. */
bool Readable(int n, const int *sample_demes, const Demography *demography) {
    if (demography == nullptr || demography->nbr_demes < 1) return false;
    const int d = demography->nbr_demes;
    for (int i = 0; i < d; ++i) {
        if (demography->histories[i].nbr_epochs < 1) return false;
    }
    for (int i = 0; i < n; ++i) {
        if (sample_demes[i] < 0 || sample_demes[i] >= d) return false;
    }
    for (int e = 0; e < demography->nbr_events; ++e) {
        if (demography->event_sources[e] < 0 || demography->event_sources[e] >= d) return false;
        if (demography->event_destinations[e] < 0 || demography->event_destinations[e] >= d)
            return false;
    }
    return true;
}

int BuildStructuredHudson(int n, const int *sample_demes, const Demography *demography) {
    if (n < 1) return 0;
    if (!Readable(n, sample_demes, demography)) return TINDREL_EMPTY_HISTORY;
    const int d = demography->nbr_demes;
    const LeafSetUp set_up = StartLeafSetUp(n, 1, 0);
    if (n == 1) return 0;
    (void)set_up;
    for (int i = 0; i < n; ++i) {
        Node *const leaf = &tree[i];
        leaf->nbr_children = 0;
        leaf->time = 0.0;
        leaf->id = i;
        leaf->parent = nullptr;
    }

    /* The demes, their lists and the reachability of the migration graph,
     * in one block. */
    const size_t nbr_demes = static_cast<size_t>(d);
    const size_t list_bytes = nbr_demes * static_cast<size_t>(n) * sizeof(Node *);
    const size_t deme_bytes = nbr_demes * sizeof(Deme);
    const size_t reach_bytes = nbr_demes * nbr_demes;
    if (nbr_demes >
        (SIZE_MAX / 2) / (static_cast<size_t>(n) * sizeof(Node *) + sizeof(Deme) + nbr_demes)) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    void *const block = AcquireMemory(deme_bytes + list_bytes + reach_bytes, 0);
    if (block == nullptr) return TINDREL_STORAGE_EXHAUSTED;
    Deme *const demes = static_cast<Deme *>(block);
    Node **const lineages = reinterpret_cast<Node **>(static_cast<char *>(block) + deme_bytes);

    Structured s;
    s.n = n;
    s.k = n;
    s.nbr_demes = d;
    s.demes = demes;
    s.demography = demography;
    s.migration_epoch = -1;
    s.migration_next_start = HUGE_VAL;
    s.migration = nullptr;
    s.next_event = 0;
    s.t = 0.0;
    s.draws_since_check = draws_towards_interrupt_check;
    s.reach =
        reinterpret_cast<unsigned char *>(static_cast<char *>(block) + deme_bytes + list_bytes);
    s.classes_known = false;
    s.moved = true;
    for (int i = 0; i < d; ++i) {
        Deme *deme = &demes[i];
        deme->clock.history = &demography->histories[i];
        EnterHistoryEpoch(&deme->clock, 0);
        deme->lineages = lineages + static_cast<size_t>(i) * static_cast<size_t>(n);
        deme->count = 0;
        deme->row_rate = 0.0;
        deme->closed_class = -1;
    }
    if (demography->nbr_migration_epochs > 0 && demography->migration != nullptr)
        EnterMigrationEpoch(&s, 0);
    for (int i = 0; i < n; ++i) Append(&demes[sample_demes[i]], &tree[i]);
    FindBoundary(&s);

    const int failure = Run(&s);
    if (failure == 0) list[0] = &tree[2 * n - 2];
    draws_towards_interrupt_check = s.draws_since_check;
    ReleaseMemory(block);
    return failure;
}

}  // namespace

void BuildTreeStructuredHudson(int nbr_samples, const int *sample_demes,
                               const Demography *demography) {
    if (!BeginBuild()) return;
    const int failure = BuildStructuredHudson(nbr_samples, sample_demes, demography);
    FinishLeafSetUp();
    EndBuild(failure);
}
