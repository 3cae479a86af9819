/*
 * Statistics of replicates in a demography (.Call): each genealogy built
 * by the structured builders into the one store (as SimulateStructuredBatch
 * builds it, r_structured.cpp), its mutations dropped on it right after
 * it as SimulateStatsBatch drops them (r_batches.cpp: the same walk of the
 * store, the same draws in the same order), summarised into one row of a
 * table that R holds, without making any R object: the genealogy's and
 * the sample's columns of SimulateStatsBatch, the spectrum when asked, and
 * the columns of R's deme_stats() (R/deme_stats.R) from the derived copies
 * of each site in each deme, which are those of the branch it falls on.
 *
 * The table is held and filled as SimulateStatsBatch's: a list of R's
 * vectors bound to `table` in an environment, written in place from a
 * given row.
 */
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_stats_table.h"
#include "r_store_output.h"
#include "r_structured.h"

namespace {

/* The demes of a sample, in the order of the demography, each with its
 * number of sequences: the demes of the columns (those the sample has
 * sequences of), and the pairs of them, (0, 1), (0, 2), ..., (1, 2), ... */
struct SampledDemes {
    int count;       /* K, the demes with sequences */
    int *column_of;  /* of each deme of the demography, its column, or -1 */
    double *sizes;   /* n_k of each column */
    int nbr_pairs;   /* K (K - 1) / 2 */
    int *pair_first; /* the pairs' columns */
    int *pair_second;
};

SampledDemes SampledDemesOf(const StructuredScenario &s) {
    const int d = s.demography.nbr_demes;
    SampledDemes demes;
    demes.column_of = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(d), sizeof(int)));
    for (int i = 0; i < d; ++i) demes.column_of[i] = 0;
    for (int i = 0; i < (s.n > 0 ? s.n : 0); ++i) demes.column_of[s.sample_demes[i]] = 1;
    demes.count = 0;
    for (int i = 0; i < d; ++i) demes.column_of[i] = demes.column_of[i] ? demes.count++ : -1;
    const int k = demes.count;
    demes.sizes = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(k) + 1, sizeof(double)));
    for (int c = 0; c < k; ++c) demes.sizes[c] = 0.0;
    for (int i = 0; i < (s.n > 0 ? s.n : 0); ++i)
        demes.sizes[demes.column_of[s.sample_demes[i]]] += 1;
    demes.nbr_pairs = k * (k - 1) / 2;
    demes.pair_first =
        reinterpret_cast<int *>(R_alloc(static_cast<size_t>(demes.nbr_pairs) + 1, sizeof(int)));
    demes.pair_second =
        reinterpret_cast<int *>(R_alloc(static_cast<size_t>(demes.nbr_pairs) + 1, sizeof(int)));
    int p = 0;
    for (int a = 0; a < k; ++a) {
        for (int b = a + 1; b < k; ++b) {
            demes.pair_first[p] = a;
            demes.pair_second[p] = b;
            ++p;
        }
    }
    return demes;
}

/* The scratch of a batch: the walk of the store, the branches of a
 * replicate, their tips in all and in each deme, and its sums. It is the
 * system's, not R's: the batch makes no R object while it holds the
 * library. */
struct Scratch {
    void *block;
    const Node **stack;
    const Node **order;
    double *lengths;
    double *running; /* the running totals of the lengths, in order */
    int *tips_below;
    int *tips_of_slot;
    int *spectrum;       /* n + 1 counts */
    int *deme_tips;      /* K a slot: the tips of each deme below it */
    int *branch_slot;    /* the slot below each branch */
    double *within;      /* K: sum of c_k (n_k - c_k) over the sites */
    double *segregating; /* K: sites with 0 < c_k < n_k */
    double *between;     /* a pair: sum of c_a (n_b - c_b) + c_b (n_a - c_a) */
};

bool AcquireScratch(int n, int k, int nbr_pairs, Scratch *s) {
    const size_t slots = 2 * static_cast<size_t>(n);
    const size_t demes = static_cast<size_t>(k);
    s->block = AcquireMemory(slots * (2 * sizeof(Node *) + 2 * sizeof(double) + 3 * sizeof(int)) +
                                 slots * demes * sizeof(int) +
                                 (2 * demes + static_cast<size_t>(nbr_pairs)) * sizeof(double) +
                                 (static_cast<size_t>(n) + 1) * sizeof(int),
                             0);
    if (s->block == nullptr) return false;
    s->stack = static_cast<const Node **>(s->block);
    s->order = s->stack + slots;
    s->lengths = reinterpret_cast<double *>(s->order + slots);
    s->running = s->lengths + slots;
    s->within = s->running + slots;
    s->segregating = s->within + demes;
    s->between = s->segregating + demes;
    s->tips_below = reinterpret_cast<int *>(s->between + nbr_pairs);
    s->tips_of_slot = s->tips_below + slots;
    s->branch_slot = s->tips_of_slot + slots;
    s->deme_tips = s->branch_slot + slots;
    s->spectrum = s->deme_tips + slots * demes;
    return true;
}

/* A batch and where it stands. */
struct StructuredStatsBatch {
    const StructuredScenario *scenario;
    SampledDemes demes;
    const StatColumn *columns;
    double rate;
    bool with_sfs;
    SampleConstants constants;
    Scratch scratch;
    int outcome;
    double failure_time;
};

/* The tips of each deme below every node of the walk: children come after
 * their parent in `order`. */
void CountDemeTips(const StructuredStatsBatch &batch, int nbr_visited) {
    const Scratch &s = batch.scratch;
    const int k = batch.demes.count;
    for (int v = nbr_visited - 1; v >= 0; --v) {
        const Node *node = s.order[v];
        int *const counts = s.deme_tips + static_cast<size_t>(node - tree) * k;
        for (int c = 0; c < k; ++c) counts[c] = 0;
        if (node->nbr_children == 0) {
            ++counts[batch.demes.column_of[batch.scenario->sample_demes[node->id]]];
            continue;
        }
        for (int i = 0; i < node->nbr_children; ++i) {
            const int *const below =
                s.deme_tips + static_cast<size_t>(node->children[i] - tree) * k;
            for (int c = 0; c < k; ++c) counts[c] += below[c];
        }
    }
    for (int v = 1; v < nbr_visited; ++v)
        s.branch_slot[v - 1] = static_cast<int>(s.order[v] - tree);
}

/* A site on a branch whose tips in each deme are `counts`, added to the
 * sums. */
void AddSite(const StructuredStatsBatch &batch, const int *counts) {
    const Scratch &s = batch.scratch;
    const SampledDemes &demes = batch.demes;
    for (int c = 0; c < demes.count; ++c) {
        const double derived = counts[c], rest = demes.sizes[c] - counts[c];
        s.within[c] += derived * rest;
        if (derived > 0.0 && rest > 0.0) s.segregating[c] += 1.0;
    }
    for (int p = 0; p < demes.nbr_pairs; ++p) {
        const int a = demes.pair_first[p], b = demes.pair_second[p];
        s.between[p] +=
            counts[a] * (demes.sizes[b] - counts[b]) + counts[b] * (demes.sizes[a] - counts[a]);
    }
}

/* The row of the replicate just built in the store: its genealogy's
 * columns, then, drawn right after it, its sample's, the spectrum's and
 * the demes'. Returns the outcome (TINDREL_TREE_WRITTEN, or what stopped
 * it). */
int SummariseReplicate(StructuredStatsBatch *batch, R_xlen_t row) {
    const StructuredScenario &sc = *batch->scenario;
    const StatColumn *const columns = batch->columns;
    Scratch *const s = &batch->scratch;
    const SampledDemes &demes = batch->demes;
    const int n = sc.n;
    const Node *root = StoredRoot(n, sc.generations);
    const StoreWalkColumns walk =
        PutGenealogyColumns(columns, row, root, n, sc.generations, s->stack, s->order, s->lengths,
                            s->tips_below, s->tips_of_slot);
    const int nbr_visited = walk.nbr_visited;
    const int nbr_edges = walk.nbr_edges;
    const double total = walk.total;

    const int nbr_sites = batch->rate > 0.0 ? DrawMutationCount(total, batch->rate) : 0;
    if (nbr_sites < 0) {
        batch->failure_time = batch->rate * total; /* the expected number, for the message */
        return TINDREL_TOO_MANY_SITES;
    }
    CountDemeTips(*batch, nbr_visited);
    /* The sites' branches found by bisection of the running totals, summed
     * as DrawMutationSite sums them: the same branches for the same draws. */
    double running = 0.0;
    int increasing = 1;
    for (int e = 0; e < nbr_edges; ++e) {
        if (!(s->lengths[e] >= 0.0)) increasing = 0;
        running += s->lengths[e];
        s->running[e] = running;
    }
    std::memset(s->spectrum, 0, (static_cast<size_t>(n) + 1) * sizeof(int));
    for (int c = 0; c < demes.count; ++c) s->within[c] = s->segregating[c] = 0.0;
    for (int p = 0; p < demes.nbr_pairs; ++p) s->between[p] = 0.0;
    for (int from = 0; from < nbr_sites; from += kSitesPerCount) {
        const int to = nbr_sites - from > kSitesPerCount ? from + kSitesPerCount : nbr_sites;
        if (InterruptDue(2.0 * (to - from))) return TINDREL_INTERRUPTED;
        for (int site = from; site < to; ++site) {
            int branch;
            double position;
            DrawMutationSiteByTotals(s->running, nbr_edges, total, increasing, &branch, &position);
            ++s->spectrum[s->tips_below[branch]];
            AddSite(*batch,
                    s->deme_tips + static_cast<size_t>(s->branch_slot[branch]) * demes.count);
        }
    }
    const SampleStats stats = SpectrumStatistics(s->spectrum, nbr_sites, &batch->constants);
    PutSampleColumns(columns, row, stats);
    int j = kNbrStatColumns;
    if (batch->with_sfs) {
        for (int c = 1; c < n; ++c) PutStat(columns[j++], row, s->spectrum[c]);
    }
    /* deme_stats()'s columns: pi of each deme, d_xy and F_ST of each pair,
     * segregating sites of each deme. */
    const int k = demes.count;
    const int pi_first = j, dxy_first = j + k, fst_first = dxy_first + demes.nbr_pairs,
              segregating_first = fst_first + demes.nbr_pairs;
    for (int c = 0; c < k; ++c) {
        const double size = demes.sizes[c];
        PutStat(columns[pi_first + c], row,
                size < 2.0 ? NA_REAL : 2.0 * s->within[c] / (size * (size - 1.0)));
        PutStat(columns[segregating_first + c], row, s->segregating[c]);
    }
    for (int p = 0; p < demes.nbr_pairs; ++p) {
        const int a = demes.pair_first[p], b = demes.pair_second[p];
        const double dxy = s->between[p] / (demes.sizes[a] * demes.sizes[b]);
        const double pi_a = demes.sizes[a] < 2.0
                                ? NA_REAL
                                : 2.0 * s->within[a] / (demes.sizes[a] * (demes.sizes[a] - 1.0));
        const double pi_b = demes.sizes[b] < 2.0
                                ? NA_REAL
                                : 2.0 * s->within[b] / (demes.sizes[b] * (demes.sizes[b] - 1.0));
        PutStat(columns[dxy_first + p], row, dxy);
        PutStat(columns[fst_first + p], row,
                dxy == 0.0 || ISNA(pi_a) || ISNA(pi_b) ? NA_REAL : 1.0 - (pi_a + pi_b) / 2.0 / dxy);
    }
    return TINDREL_TREE_WRITTEN;
}

/* Builds one replicate into the store; returns 0 or why it stopped, with
 * the generation of a group too large in *failure_time. */
int BuildReplicate(const StructuredScenario &s, double *failure_time) {
    s.generations ? BuildTreeStructuredGenerations(s.n, s.sample_demes, &s.demography)
                  : BuildTreeStructuredHudson(s.n, s.sample_demes, &s.demography);
    if (build_failure == TINDREL_TOO_MANY_CHILDREN) *failure_time = build_failure_generation;
    return build_failure;
}

}  // namespace

/*
 * R's entry, through .Call: replicates as SimulateStructuredBatch builds
 * them (`model`, `n`, `sample_demes`, `demography` read as it reads them),
 * each summarised without a tree, in rows `offset` + 1 .. `offset` +
 * `nsim` of the table bound to `table` in the environment `into`, written
 * in place: the columns of SimulateStatsBatch (the genealogy's, then with
 * `rate` above 0 the sample's, drawn right after it as SimulateStatsBatch
 * draws them), with `sfs` the counts of sites with 1 .. n - 1 derived
 * copies, then those of R's deme_stats() for the K demes the sample has
 * sequences of, in the order of the demography: pi of each, d_xy of each
 * pair, Hudson's F_ST of each pair (NA where d_xy is 0 or a deme has one
 * sequence), segregating sites of each. Returns list(into, outcome,
 * replicate, failure_time) as SimulateStatsBatch does; its arguments are
 * refused as that batch's and SimulateStructuredBatch's are.
 */
SEXP SimulateStructuredStatsBatch(SEXP model, SEXP n_samples, SEXP sample_demes, SEXP demography,
                                  SEXP nsim, SEXP rate, SEXP sfs, SEXP into, SEXP offset) {
    const StructuredScenario s = ReadStructuredScenario(model, n_samples, sample_demes, demography);
    const int n = s.n;
    const R_xlen_t count = ReadRowCount(nsim, "the number of replicates");
    const R_xlen_t first = ReadRowCount(offset, "the first row of a statistics batch");
    const double mutation_rate = ReadMutationRate(rate);
    const bool with_sfs = ReadFlag(sfs, "whether to add the spectrum");
    StructuredStatsBatch batch = {};
    batch.scenario = &s;
    batch.demes = SampledDemesOf(s);
    const R_xlen_t nbr_columns = kNbrStatColumns + (with_sfs && n > 1 ? n - 1L : 0L) +
                                 2L * batch.demes.count + 2L * batch.demes.nbr_pairs;
    batch.columns = ReadStatTable(into, nbr_columns, first, count);
    if (HostCallInProgress()) return BatchResult(into, TINDREL_BUSY, 1.0, std::nan(""));

    batch.rate = mutation_rate;
    batch.with_sfs = with_sfs;
    batch.constants = SampleConstantsOf(n);
    batch.outcome = s.outcome;
    batch.failure_time = std::nan("");
    R_xlen_t made = 0;
    const bool stored = BeginBatch(n, &batch.outcome);
    if (stored && !AcquireScratch(n, batch.demes.count, batch.demes.nbr_pairs, &batch.scratch))
        batch.outcome = TINDREL_STORAGE_EXHAUSTED;
    for (; batch.outcome == TINDREL_TREE_WRITTEN && made < count; ++made) {
        batch.outcome = BuildReplicate(s, &batch.failure_time);
        if (batch.outcome != 0) break;
        batch.outcome = SummariseReplicate(&batch, first + made);
        if (batch.outcome != TINDREL_TREE_WRITTEN) break;
    }
    ReleaseMemory(batch.scratch.block);
    EndBatch(stored);

    SEXP result = PROTECT(
        BatchResult(into, batch.outcome, static_cast<double>(made + 1), batch.failure_time));
    RaiseHostEvent();
    UNPROTECT(1);
    return result;
}
