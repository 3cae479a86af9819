/*
 * Replicates: a batch of genealogies in one call from R (.Call), as Newick
 * lines written into memory or ape trees (the batch of r_store_output.cpp),
 * or as rows of statistics. The batch holds one store, loads R's random
 * state once and stores it back once, so its genealogies, bytes and final
 * random state are those of as many calls of the entry point, one after
 * the other. The statistics' branches come from the one walk of the store
 * (store_walk.cpp), the statistics from the spectrum (sample_stats.cpp).
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_stats_table.h"
#include "r_store_output.h"

namespace {

/* The scenario of a batch as R gives it: the model code, n, and one
 * change (an integer vector: size before, size after, change time) or a
 * history (a list of sizes, starts and growth). */
struct BatchScenario {
    bool generations;
    int n;
    bool history_given;
    SimulationParameters parameters;
    PopulationHistory history;
    int outcome; /* TINDREL_TREE_WRITTEN, or why nothing can be built */
};

/* The scenario of a batch, or an R error (before anything is drawn or
 * acquired) unless the model code and n are whole numbers within an int,
 * and the scenario an integer vector of three or a list of three double
 * vectors of one length (the epochs, at most INT_MAX of them). Values
 * that build nothing give an outcome rather than an error, as for the
 * entry point. */
BatchScenario ReadScenario(SEXP model, SEXP n_samples, SEXP scenario) {
    double model_code, n;
    if (!ReadWholeNumber(model, -INT_MAX, INT_MAX, &model_code) ||
        !ReadWholeNumber(n_samples, -INT_MAX, INT_MAX, &n)) {
        RefuseCall(
            "the model code and the sample size of a batch must be whole numbers within an int");
    }
    BatchScenario b;
    b.generations = model_code == 0.0;
    b.n = static_cast<int>(n);
    b.history_given = TYPEOF(scenario) == VECSXP;
    b.parameters = SimulationParameters{model_code, b.n, 0.0, 0.0, 0.0};
    b.history = PopulationHistory{0, nullptr, nullptr, nullptr};
    if (b.history_given) {
        if (XLENGTH(scenario) != 3)
            RefuseCall("a history must be a list of sizes, starts and growth");
        const R_xlen_t nbr_epochs = Rf_xlength(VECTOR_ELT(scenario, 0));
        for (int k = 0; k < 3; ++k) {
            SEXP part = VECTOR_ELT(scenario, k);
            if (TYPEOF(part) != REALSXP || XLENGTH(part) != nbr_epochs || nbr_epochs > INT_MAX) {
                RefuseCall(
                    "a history's sizes, starts and growth must be double vectors of one length");
            }
        }
        b.history.nbr_epochs = static_cast<int>(nbr_epochs);
        b.history.sizes = REAL(VECTOR_ELT(scenario, 0));
        b.history.starts = REAL(VECTOR_ELT(scenario, 1));
        b.history.growth = REAL(VECTOR_ELT(scenario, 2));
    } else {
        if (TYPEOF(scenario) != INTSXP || XLENGTH(scenario) != 3) {
            RefuseCall(
                "one change of size must be three integers: size before, size after, change time");
        }
        b.parameters.size_before = static_cast<double>(INTEGER(scenario)[0]);
        b.parameters.size_after = static_cast<double>(INTEGER(scenario)[1]);
        b.parameters.change_time = static_cast<double>(INTEGER(scenario)[2]);
    }
    b.outcome = TINDREL_TREE_WRITTEN;
    if (model_code != 0.0 && model_code != 1.0)
        b.outcome = TINDREL_UNSUPPORTED_MODEL;
    else if (b.n < 2)
        b.outcome = TINDREL_SAMPLE_TOO_SMALL;
    else if (b.history_given && b.history.nbr_epochs < 1)
        b.outcome = TINDREL_EMPTY_HISTORY;
    return b;
}

/* Builds one replicate into the store; returns 0 or why it stopped, with
 * the generation of a group too large in *failure_time. */
int BuildReplicate(const BatchScenario &b, double *failure_time) {
    if (b.history_given) {
        b.generations ? BuildTreeGenerationsHistory(b.n, &b.history)
                      : BuildTreeHudsonHistory(b.n, &b.history);
    } else {
        b.generations ? BuildTreeGenerations(&b.parameters) : BuildTreeHudson(&b.parameters);
    }
    if (build_failure == TINDREL_TOO_MANY_CHILDREN) *failure_time = build_failure_generation;
    return build_failure;
}

/* BuildReplicate as the batches of r_store_output.cpp call it. */
int BuildBatchReplicate(const void *scenario, double *failure_time) {
    return BuildReplicate(*static_cast<const BatchScenario *>(scenario), failure_time);
}

const Node *RootOf(const BatchScenario &b) { return StoredRoot(b.n, b.generations); }

}  // namespace

/*
 * R's entry, through .Call: `model` (0 Wright-Fisher, 1 coalescent), `n`,
 * the scenario as one change (an integer vector: size before, size after,
 * change time) or as a history (a list of sizes, starts and growth), and
 * `nsim`, and whether to make ape trees instead of Newick lines. Returns
 * list(lines, outcome, replicate, failure_time): the Newick lines (or a
 * list of trees) of the replicates made (all of them when outcome is
 * TINDREL_TREE_WRITTEN), and otherwise the outcome that stopped the batch
 * in replicate `replicate` (1-based), with the generation of a group too
 * large. An interrupt reaches R as R's own once everything is released.
 * Arguments of other types, lengths or ranges (ReadScenario, a count that
 * is not a whole number from 0, a flag that is not TRUE or FALSE) are
 * refused with an R error before anything is drawn or acquired.
 */
SEXP SimulateNewickBatch(SEXP model, SEXP n_samples, SEXP scenario, SEXP nsim, SEXP as_phylo) {
    const bool phylo = ReadFlag(as_phylo, "whether to make ape trees");
    const BatchScenario b = ReadScenario(model, n_samples, scenario);
    const R_xlen_t count = ReadRowCount(nsim, "the number of replicates");
    const GenealogyBatchPlan plan = {b.n, b.generations, b.outcome, &b, BuildBatchReplicate};
    return RunGenealogyBatch(plan, count, phylo);
}

namespace {

/* The scratch of a statistics batch: the walk of the store, the branches
 * of a replicate and their tips, and its spectrum. It is the system's,
 * not R's: the batch makes no R object, so that nothing can long-jump out
 * while it holds the library. */
struct StatsScratch {
    void *block;
    const Node **stack;
    const Node **order;
    double *lengths;
    int *tips_below;
    int *tips_of_slot;
    int *spectrum; /* n + 1 counts */
};

bool AcquireStatsScratch(int n, StatsScratch *s) {
    const size_t slots = 2 * static_cast<size_t>(n);
    s->block = AcquireMemory(slots * (2 * sizeof(Node *) + sizeof(double) + 2 * sizeof(int)) +
                                 (static_cast<size_t>(n) + 1) * sizeof(int),
                             0);
    if (s->block == nullptr) return false;
    s->stack = static_cast<const Node **>(s->block);
    s->order = s->stack + slots;
    s->lengths = reinterpret_cast<double *>(s->order + slots);
    s->tips_below = reinterpret_cast<int *>(s->lengths + slots);
    s->tips_of_slot = s->tips_below + slots;
    s->spectrum = s->tips_of_slot + slots;
    return true;
}

/* A statistics batch and where it stands. */
struct StatsBatch {
    const BatchScenario *scenario;
    const StatColumn *columns;
    double rate;
    bool with_sfs;
    SampleConstants constants;
    StatsScratch scratch;
    int outcome;
    double failure_time;
};

/* The spectrum of a sample of `nbr_sites` mutations dropped on the
 * `nbr_edges` branches in the scratch, drawn in blocks, each counted
 * towards an interrupt check before it is drawn; returns false when a
 * check finds an interrupt. */
bool DrawSpectrum(StatsScratch *s, int n, int nbr_edges, double total, int nbr_sites) {
    std::memset(s->spectrum, 0, (static_cast<size_t>(n) + 1) * sizeof(int));
    for (int from = 0; from < nbr_sites; from += kSitesPerCount) {
        const int to = nbr_sites - from > kSitesPerCount ? from + kSitesPerCount : nbr_sites;
        if (InterruptDue(2.0 * (to - from))) return false;
        for (int site = from; site < to; ++site) {
            int branch;
            double position;
            DrawMutationSite(s->lengths, nbr_edges, total, &branch, &position);
            ++s->spectrum[s->tips_below[branch]];
        }
    }
    return true;
}

/* The row of the replicate just built in the store: its genealogy's
 * columns, then, drawn right after it, its sample's. Returns the outcome
 * (TINDREL_TREE_WRITTEN, or what stopped it). */
int SummariseReplicate(StatsBatch *batch, R_xlen_t row) {
    const BatchScenario &b = *batch->scenario;
    const StatColumn *const columns = batch->columns;
    StatsScratch *const s = &batch->scratch;
    const int n = b.n;
    const Node *root = RootOf(b);
    const StoreWalkColumns walk =
        PutGenealogyColumns(columns, row, root, n, b.generations, s->stack, s->order, s->lengths,
                            s->tips_below, s->tips_of_slot);
    const int nbr_edges = walk.nbr_edges;
    const double total = walk.total;

    const int nbr_sites = batch->rate > 0.0 ? DrawMutationCount(total, batch->rate) : 0;
    if (nbr_sites < 0) {
        batch->failure_time = batch->rate * total; /* the expected number, for the message */
        return TINDREL_TOO_MANY_SITES;
    }
    if (!DrawSpectrum(s, n, nbr_edges, total, nbr_sites)) return TINDREL_INTERRUPTED;
    const SampleStats stats = SpectrumStatistics(s->spectrum, nbr_sites, &batch->constants);
    PutSampleColumns(columns, row, stats);
    if (batch->with_sfs) {
        for (int c = 1; c < n; ++c) PutStat(columns[kNbrStatColumns + c - 1], row, s->spectrum[c]);
    }
    return TINDREL_TREE_WRITTEN;
}

}  // namespace

/*
 * R's entry, through .Call: replicates as SimulateNewickBatch makes them,
 * each summarised without a tree, in rows `offset` + 1 .. `offset` +
 * `nsim` of the table bound to `table` in the environment `into`, a list
 * of R's vectors (doubles or integers) written in place, so that a table of many batches is made
 * without a copy: the columns of StatColumnIndex (the TMRCA, total length, internal nodes and
 * widest node of each genealogy; with `rate` above 0 the statistics of a sample of mutations
 * dropped on it, drawn right after it as SimulateMutations draws them), then, with `sfs`, the
 * counts of sites with 1 .. n - 1 derived copies. Returns list(into, outcome, replicate,
 * failure_time) as SimulateNewickBatch does, the rows of replicates not
 * made left as they were; for TINDREL_TOO_MANY_SITES (a genealogy whose
 * expected number of mutations a count cannot hold, refused before its
 * count is drawn) failure_time is that expected number. Its arguments
 * are refused as SimulateNewickBatch's are, and so are a rate that is not
 * one finite double of at least 0 and a table whose columns cannot take
 * the rows (ReadStatTable).
 */
SEXP SimulateStatsBatch(SEXP model, SEXP n_samples, SEXP scenario, SEXP nsim, SEXP rate, SEXP sfs,
                        SEXP into, SEXP offset) {
    const BatchScenario b = ReadScenario(model, n_samples, scenario);
    const int n = b.n;
    const R_xlen_t count = ReadRowCount(nsim, "the number of replicates");
    const R_xlen_t first = ReadRowCount(offset, "the first row of a statistics batch");
    const double mutation_rate = ReadMutationRate(rate);
    const bool with_sfs = ReadFlag(sfs, "whether to add the spectrum");
    const R_xlen_t nbr_columns = kNbrStatColumns + (with_sfs && n > 1 ? n - 1L : 0L);
    const StatColumn *const columns = ReadStatTable(into, nbr_columns, first, count);
    if (HostCallInProgress()) return BatchResult(into, TINDREL_BUSY, 1.0, std::nan(""));

    StatsBatch batch = {};
    batch.scenario = &b;
    batch.columns = columns;
    batch.rate = mutation_rate;
    batch.with_sfs = with_sfs;
    batch.constants = SampleConstantsOf(n);
    batch.outcome = b.outcome;
    batch.failure_time = std::nan("");
    R_xlen_t made = 0;
    const bool stored = BeginBatch(n, &batch.outcome);
    if (stored && !AcquireStatsScratch(n, &batch.scratch))
        batch.outcome = TINDREL_STORAGE_EXHAUSTED;
    for (; batch.outcome == TINDREL_TREE_WRITTEN && made < count; ++made) {
        batch.outcome = BuildReplicate(b, &batch.failure_time);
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
