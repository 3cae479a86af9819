/*
 * Tree sequences and R: batches of replicates along a recombining
 * sequence, each built into one record that the batch reuses and made into
 * R's list (its nodes, edges and breaks) or its ms "-T" lines; and a tree
 * sequence from R read in place (its columns are the record's arrays) and
 * walked (tree_sequence_walk.cpp) into ape trees, lines or statistics.
 *
 * A batch loads R's random state once and stores it back once, as
 * SimulateNewickBatch does (r_batches.cpp), and holds the library while it
 * draws; what it acquires (the record, the walk, the line) it releases
 * however the call ends, an allocation R refuses included
 * (RunReleasingOnJump). The routines that read tree sequences draw
 * nothing and do not claim the library; they look for R's interrupts
 * between trees, and release their walk if one comes.
 */
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_structured.h"
#include "r_tree_sequence_read.h"
#include "tree_sequence_walk.h"

namespace {

/* Trees between two looks for an interrupt, in the routines that read. */
constexpr int kTreesPerInterruptCheck = 64;

SEXP Names(const char *const *names, int count) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(out, k, Rf_mkChar(names[k]));
    UNPROTECT(1);
    return out;
}

/* A data frame of `count` columns of one length, named `names`. */
SEXP DataFrame(SEXP *columns, const char *const *names, int count, R_xlen_t rows) {
    SEXP frame = PROTECT(Rf_allocVector(VECSXP, count));
    for (int k = 0; k < count; ++k) SET_VECTOR_ELT(frame, k, columns[k]);
    Rf_setAttrib(frame, R_NamesSymbol, Names(names, count));
    SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -static_cast<int>(rows);
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    Rf_setAttrib(frame, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(2);
    return frame;
}

/* The record as R's tree sequence: list(nodes, edges, breaks,
 * sequence_length), of class "tindrel_tree_sequence"; where the record
 * keeps its nodes' demes, the nodes have the integer column `deme` too
 * (from 0; R names them). */
SEXP SequenceToR(const TreeSequence &s) {
    const R_xlen_t nodes = s.nbr_nodes;
    const R_xlen_t edges = static_cast<R_xlen_t>(s.nbr_edges);
    SEXP node_columns[2];
    node_columns[0] = PROTECT(Rf_allocVector(REALSXP, nodes));
    if (nodes > 0) {
        std::memcpy(REAL(node_columns[0]), s.node_times,
                    static_cast<size_t>(nodes) * sizeof(double));
    }
    const int nbr_node_columns = s.node_demes_kept ? 2 : 1;
    node_columns[1] = PROTECT(Rf_allocVector(INTSXP, s.node_demes_kept ? nodes : 0));
    if (s.node_demes_kept && nodes > 0) {
        std::memcpy(INTEGER(node_columns[1]), s.node_demes,
                    static_cast<size_t>(nodes) * sizeof(int));
    }
    static const char *const kNodeNames[] = {"time", "deme"};
    SEXP node_table = PROTECT(DataFrame(node_columns, kNodeNames, nbr_node_columns, nodes));
    SEXP columns[4];
    columns[0] = PROTECT(Rf_allocVector(REALSXP, edges));
    columns[1] = PROTECT(Rf_allocVector(REALSXP, edges));
    columns[2] = PROTECT(Rf_allocVector(INTSXP, edges));
    columns[3] = PROTECT(Rf_allocVector(INTSXP, edges));
    if (edges > 0) {
        const size_t count = static_cast<size_t>(edges);
        std::memcpy(REAL(columns[0]), s.edge_left, count * sizeof(double));
        std::memcpy(REAL(columns[1]), s.edge_right, count * sizeof(double));
        std::memcpy(INTEGER(columns[2]), s.edge_parent, count * sizeof(int));
        std::memcpy(INTEGER(columns[3]), s.edge_child, count * sizeof(int));
    }
    static const char *const kEdgeNames[] = {"left", "right", "parent", "child"};
    SEXP edge_table = PROTECT(DataFrame(columns, kEdgeNames, 4, edges));
    const R_xlen_t nbr_breaks = static_cast<R_xlen_t>(s.nbr_breaks);
    SEXP breaks = PROTECT(Rf_allocVector(REALSXP, nbr_breaks));
    if (nbr_breaks > 0) {
        std::memcpy(REAL(breaks), s.breaks, static_cast<size_t>(nbr_breaks) * sizeof(double));
    }
    SEXP sequence = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(sequence, 0, node_table);
    SET_VECTOR_ELT(sequence, 1, edge_table);
    SET_VECTOR_ELT(sequence, 2, breaks);
    SET_VECTOR_ELT(sequence, 3, Rf_ScalarReal(s.sequence_length));
    static const char *const kNames[] = {"nodes", "edges", "breaks", "sequence_length"};
    Rf_setAttrib(sequence, R_NamesSymbol, Names(kNames, 4));
    Rf_setAttrib(sequence, R_ClassSymbol, Rf_mkString("tindrel_tree_sequence"));
    UNPROTECT(10);
    return sequence;
}

/* Every tree's line, from the walk's start; returns 0, or the outcome
 * that stopped it (TINDREL_STORAGE_EXHAUSTED, TINDREL_INTERRUPTED), or -1
 * for a record the walk refused. *lines holds an R character vector. */
int SequenceLines(TreeWalk *walk, TextLine *line, SEXP *lines, bool look_for_interrupts) {
    const TreeSequence *s = walk->sequence;
    const R_xlen_t count = static_cast<R_xlen_t>(s->nbr_breaks) - 1;
    *lines = PROTECT(Rf_allocVector(STRSXP, count));
    int status = 0;
    for (R_xlen_t k = 0; (status = NextLocalTree(walk)) == 1; ++k) {
        if (look_for_interrupts && InterruptDue(static_cast<double>(s->nbr_samples))) {
            UNPROTECT(1);
            return TINDREL_INTERRUPTED;
        }
        if (LocalTreeLine(walk, line) != 0) {
            UNPROTECT(1);
            return TINDREL_STORAGE_EXHAUSTED;
        }
        SET_STRING_ELT(*lines, k,
                       Rf_mkCharLenCE(line->text, static_cast<int>(line->used), CE_NATIVE));
    }
    UNPROTECT(1);
    return status;
}

/* A recombining batch's scenario as R gives it. */
struct SequenceScenario {
    int model; /* 0 Wright-Fisher, 1 coalescent */
    int n;
    PopulationHistory history;
    const StructuredScenario *structured; /* in a demography, or null */
    RateMap map;
    double length;
    int approximation; /* 0 exact, 1 SMC' */
    int output;        /* 0 tables, 1 lines */
    int outcome;
};

int ReadCode(SEXP x, double high, const char *what) {
    double value;
    if (!ReadWholeNumber(x, 0.0, high, &value)) {
        RefuseCall("%s must be a whole number from 0 to %.0f", what, high);
    }
    return static_cast<int>(value);
}

/* The scenario, or a refusal (before anything is drawn or acquired)
 * unless every argument is of the type, length and range R's code makes:
 * the positions whole numbers from 0 to the length, increasing, the rates
 * finite and at least 0 (at most 1 for Wright-Fisher), and SMC' only for
 * the coalescent. */
/* The sequence's part of the scenario (the length, the map, the
 * approximation and the output) into *b, whose model is read; as
 * ReadSequenceScenario refuses them. */
void ReadSequencePart(SequenceScenario *out, SEXP length, SEXP positions, SEXP rates,
                      SEXP approximation, SEXP output);

SequenceScenario ReadSequenceScenario(SEXP model, SEXP n_samples, SEXP history, SEXP length,
                                      SEXP positions, SEXP rates, SEXP approximation, SEXP output) {
    SequenceScenario b = {};
    double model_code, n;
    if (!ReadWholeNumber(model, -INT_MAX, INT_MAX, &model_code) ||
        !ReadWholeNumber(n_samples, -INT_MAX, INT_MAX, &n)) {
        RefuseCall(
            "the model code and the sample size of a batch must be whole numbers within an int");
    }
    b.model = static_cast<int>(model_code);
    b.n = static_cast<int>(n);
    if (TYPEOF(history) != VECSXP || XLENGTH(history) != 3)
        RefuseCall("a history must be a list of sizes, starts and growth");
    const R_xlen_t nbr_epochs = Rf_xlength(VECTOR_ELT(history, 0));
    for (int k = 0; k < 3; ++k) {
        SEXP part = VECTOR_ELT(history, k);
        if (TYPEOF(part) != REALSXP || XLENGTH(part) != nbr_epochs || nbr_epochs > INT_MAX) {
            RefuseCall("a history's sizes, starts and growth must be double vectors of one length");
        }
    }
    b.history = PopulationHistory{static_cast<int>(nbr_epochs), REAL(VECTOR_ELT(history, 0)),
                                  REAL(VECTOR_ELT(history, 1)), REAL(VECTOR_ELT(history, 2))};
    ReadSequencePart(&b, length, positions, rates, approximation, output);
    if (b.model != 0 && b.model != 1)
        b.outcome = TINDREL_UNSUPPORTED_MODEL;
    else if (b.n < 2)
        b.outcome = TINDREL_SAMPLE_TOO_SMALL;
    else if (b.history.nbr_epochs < 1)
        b.outcome = TINDREL_EMPTY_HISTORY;
    return b;
}

void ReadSequencePart(SequenceScenario *out, SEXP length, SEXP positions, SEXP rates,
                      SEXP approximation, SEXP output) {
    SequenceScenario &b = *out;
    if (!ReadWholeNumber(length, 1.0, INT_MAX, &b.length))
        RefuseCall("the sequence length must be one whole number from 1 to %d", INT_MAX);
    const R_xlen_t nbr_intervals = Rf_xlength(rates);
    if (TYPEOF(positions) != REALSXP || TYPEOF(rates) != REALSXP || nbr_intervals < 1 ||
        nbr_intervals > INT_MAX - 1 || XLENGTH(positions) != nbr_intervals + 1) {
        RefuseCall("a rate map must be double positions, one more than its double rates");
    }
    const double *const at = REAL(positions), *const rate = REAL(rates);
    if (at[0] != 0.0 || at[nbr_intervals] != b.length)
        RefuseCall("a rate map's positions must run from 0 to the sequence length");
    b.approximation = ReadCode(approximation, 1.0, "the approximation");
    b.output = ReadCode(output, 1.0, "the output");
    const double most_rate = b.model == 0 ? 1.0 : DBL_MAX;
    for (R_xlen_t i = 0; i < nbr_intervals; ++i) {
        if (!(at[i + 1] > at[i]) || at[i + 1] != std::floor(at[i + 1]))
            RefuseCall("a rate map's positions must be whole numbers, increasing");
        if (!(rate[i] >= 0.0 && rate[i] <= most_rate))
            RefuseCall(
                "a rate map's rates must be finite, at least 0 (at most 1 for Wright-Fisher)");
    }
    if (b.approximation == 1 && b.model == 0)
        RefuseCall("the SMC' approximation is for the coalescent only");
    double *const mass =
        reinterpret_cast<double *>(R_alloc(static_cast<size_t>(nbr_intervals) + 1, sizeof(double)));
    b.map = RateMap{static_cast<int>(nbr_intervals), at, rate, mass};
    PrepareRateMap(&b.map);
    b.outcome = TINDREL_TREE_WRITTEN;
}

/* A batch of tree sequences and where it stands. */
struct SequenceBatch {
    const SequenceScenario *scenario;
    R_xlen_t count;
    SEXP replicates;
    R_xlen_t made;
    int outcome;
    bool claimed;
    TreeSequence record;
    TreeWalk walk;
    TextLine line;
};

int BuildSequence(const SequenceScenario &b, TreeSequence *out) {
    if (b.structured != nullptr) {
        return BuildRecombiningStructuredHudson(b.n, b.structured->sample_demes,
                                                &b.structured->demography, &b.map, out);
    }
    if (b.model == 0) return BuildRecombiningGenerations(b.n, &b.history, &b.map, out);
    if (b.approximation == 1) return BuildSmcPrime(b.n, &b.history, &b.map, out);
    return BuildRecombiningHudson(b.n, &b.history, &b.map, out);
}

void BuildSequenceBatch(void *data) {
    SequenceBatch *batch = static_cast<SequenceBatch *>(data);
    const SequenceScenario &b = *batch->scenario;
    for (; batch->outcome == TINDREL_TREE_WRITTEN && batch->made < batch->count; ++batch->made) {
        const int built = BuildSequence(b, &batch->record);
        if (built != 0) {
            batch->outcome = built;
            return;
        }
        if (b.output == 0) {
            SET_VECTOR_ELT(batch->replicates, batch->made, SequenceToR(batch->record));
            continue;
        }
        const int started = StartTreeWalk(&batch->walk, &batch->record);
        if (started != 0) {
            /* A builder's record that is not a sequence of trees. */
            batch->outcome = started == -1 ? TINDREL_MALFORMED_TREE : started;
            return;
        }
        SEXP lines;
        const int status = SequenceLines(&batch->walk, &batch->line, &lines, true);
        if (status != 0) {
            batch->outcome = status == -1 ? TINDREL_MALFORMED_TREE : status;
            return;
        }
        SET_VECTOR_ELT(batch->replicates, batch->made, lines);
    }
}

/* Everything acquired released, the library let go and R's random state
 * stored back; once. */
void EndSequenceBatch(void *data) {
    SequenceBatch *batch = static_cast<SequenceBatch *>(data);
    if (!batch->claimed) return;
    batch->claimed = false;
    ReleaseTreeSequence(&batch->record);
    ReleaseTreeWalk(&batch->walk);
    ReleaseTextLine(&batch->line);
    EndHostCall();
    PutRNGstate();
}

SEXP SequenceBatchResult(SEXP replicates, int outcome, double replicate) {
    PROTECT(replicates);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, replicates);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(replicate));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(std::nan("")));
    UNPROTECT(2);
    return result;
}

/* The batch of the scenario: the entries' work once they have read it. */
SEXP RunSequenceBatch(const SequenceScenario &b, SEXP nsim) {
    double count_value;
    if (!ReadWholeNumber(nsim, 0.0, static_cast<double>(R_XLEN_T_MAX), &count_value)) {
        RefuseCall("the number of replicates must be one whole number from 0 to %.0f",
                   static_cast<double>(R_XLEN_T_MAX));
    }
    const R_xlen_t count = static_cast<R_xlen_t>(count_value);
    if (HostCallInProgress()) {
        return SequenceBatchResult(Rf_allocVector(VECSXP, 0), TINDREL_BUSY, 1.0);
    }
    SequenceBatch batch = {};
    batch.scenario = &b;
    batch.count = count;
    batch.replicates = PROTECT(Rf_allocVector(VECSXP, count));
    batch.outcome = b.outcome;
    InitTreeSequence(&batch.record);
    InitTreeWalk(&batch.walk);
    GetRNGstate();
    BeginHostCall();
    batch.claimed = true;
    RunReleasingOnJump(BuildSequenceBatch, EndSequenceBatch, &batch);
    EndSequenceBatch(&batch);

    const R_xlen_t made = batch.made;
    SEXP replicates = made < count ? Rf_xlengthgets(batch.replicates, made) : batch.replicates;
    SEXP result =
        PROTECT(SequenceBatchResult(replicates, batch.outcome, static_cast<double>(made + 1)));
    RaiseHostEvent();
    UNPROTECT(2);
    return result;
}

}  // namespace

/*
 * R's entry, through .Call: `model` (0 Wright-Fisher, 1 coalescent), `n`,
 * the history (a list of sizes, starts and growth; one change of size as
 * its history), `nsim`, the sequence length L, the rate map's positions
 * (0 to L) and rates (per generation and gene copy: for Wright-Fisher the
 * probability of a crossover at a breakpoint), the approximation (0 exact,
 * 1 SMC', coalescent only) and the output (0 each replicate as R's tree
 * sequence, list(nodes, edges, breaks, sequence_length); 1 as its ms "-T"
 * lines, "[span](newick);"). Returns list(replicates, outcome, replicate,
 * failure_time) as SimulateNewickBatch does (failure_time NaN: no outcome
 * here has one). The builders draw from R's stream, loaded once and stored
 * back once; an interrupt reaches R as R's own once everything is
 * released. Arguments of other types, lengths or ranges are refused with
 * an R error before anything is drawn or acquired.
 */
SEXP SimulateTreeSequenceBatch(SEXP model, SEXP n_samples, SEXP history, SEXP nsim,
                               SEXP sequence_length, SEXP positions, SEXP rates, SEXP approximation,
                               SEXP output) {
    const SequenceScenario b = ReadSequenceScenario(model, n_samples, history, sequence_length,
                                                    positions, rates, approximation, output);
    return RunSequenceBatch(b, nsim);
}

/*
 * R's entry, through .Call: as SimulateTreeSequenceBatch, in a demography:
 * the deme of each tip (`sample_demes`, n integers from 0) and the compiled
 * demography as SimulateStructuredBatch takes them (r_structured.cpp) in
 * the place of the history. The coalescent only, exactly: Wright-Fisher
 * and SMC' give TINDREL_UNSUPPORTED_MODEL. Each replicate's nodes carry
 * their demes (the column `deme`, from 0).
 */
SEXP SimulateStructuredTreeSequenceBatch(SEXP model, SEXP n_samples, SEXP sample_demes,
                                         SEXP demography, SEXP nsim, SEXP sequence_length,
                                         SEXP positions, SEXP rates, SEXP approximation,
                                         SEXP output) {
    const StructuredScenario structured =
        ReadStructuredScenario(model, n_samples, sample_demes, demography);
    SequenceScenario b = {};
    b.model = structured.generations ? 0 : 1;
    b.n = structured.n;
    b.structured = &structured;
    ReadSequencePart(&b, sequence_length, positions, rates, approximation, output);
    b.outcome = structured.outcome;
    if (b.outcome == TINDREL_TREE_WRITTEN && (b.model == 0 || b.approximation != 0))
        b.outcome = TINDREL_UNSUPPORTED_MODEL;
    return RunSequenceBatch(b, nsim);
}

namespace {

/* A tree sequence from R read in place into *view, its columns the
 * record's arrays: R's code hands over list(nodes = list(time = double),
 * edges = list(left, right = double, parent, child = integer), breaks =
 * double, sequence_length = double) and the number of tips; anything else
 * is refused. What they hold is the walk's to check. */
void ReadSequence(SEXP sequence, SEXP n_samples, TreeSequence *view) {
    double n;
    if (!ReadWholeNumber(n_samples, 0.0, INT_MAX, &n) ||
        !ReadTreeSequenceTables(sequence, static_cast<int>(n), view)) {
        RefuseCall(
            "a tree sequence must be a list of nodes, edges, breaks and sequence_length, "
            "with double times, positions and breaks and integer nodes");
    }
}

/* What a routine that reads tree sequences is doing, for its release. */
struct Reading {
    TreeWalk walk;
    TextLine line;
    TreeSequence view;
    SEXP out;       /* what it makes, protected by the caller */
    SEXP at;        /* the positions asked for, or R_NilValue */
    SEXP sequences; /* the statistics' list */
    SEXP tips;      /* the statistics' numbers of tips */
    int status;     /* 0, TINDREL_STORAGE_EXHAUSTED, or -1 (walk->problem) */
    R_xlen_t which; /* the sequence (from 1) of a problem */
    int problem;    /* the walk's, kept when it is released */
    double problem_at;
};

void ReleaseReading(void *data) {
    Reading *r = static_cast<Reading *>(data);
    r->problem = r->walk.problem;
    r->problem_at = r->walk.problem_at;
    ReleaseTreeWalk(&r->walk);
    ReleaseTextLine(&r->line);
}

/* The result of a routine that reads: list(value, problem, which, at):
 * problem 0, or the walk's TreeWalkProblem, or -1 for storage refused;
 * `which` the sequence, `at` where in it (a position, or an edge's row). */
SEXP ReadingResult(Reading *r) {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, r->out);
    const int problem = r->status == 0 ? 0 : (r->status == -1 ? r->problem : -1);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(problem));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(r->which)));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(r->problem_at));
    UNPROTECT(1);
    return result;
}

void LookForInterrupt(size_t tree) {
    if (tree % kTreesPerInterruptCheck == kTreesPerInterruptCheck - 1) R_CheckUserInterrupt();
}

/* The current tree as an ape tree, with its interval. */
SEXP LocalPhylo(const TreeWalk *walk, SEXP labels) {
    const int nbr_edges = static_cast<int>(walk->nbr_tree_edges);
    SEXP edge = PROTECT(Rf_allocMatrix(INTSXP, nbr_edges, 2));
    SEXP lengths = PROTECT(Rf_allocVector(REALSXP, nbr_edges));
    LocalTreeEdges(walk, INTEGER(edge), INTEGER(edge) + nbr_edges, REAL(lengths));
    SEXP phylo = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(phylo, 0, edge);
    SET_VECTOR_ELT(phylo, 1, lengths);
    SET_VECTOR_ELT(phylo, 2, Rf_ScalarInteger(LocalTreeInternalNodes(walk)));
    SET_VECTOR_ELT(phylo, 3, labels);
    static const char *const kNames[] = {"edge", "edge.length", "Nnode", "tip.label"};
    Rf_setAttrib(phylo, R_NamesSymbol, Names(kNames, 4));
    Rf_setAttrib(phylo, R_ClassSymbol, Rf_mkString("phylo"));
    Rf_setAttrib(phylo, Rf_install("order"), Rf_mkString("cladewise"));
    SEXP interval = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(interval)[0] = walk->left;
    REAL(interval)[1] = walk->right;
    Rf_setAttrib(phylo, Rf_install("interval"), interval);
    UNPROTECT(4);
    return phylo;
}

void MakeLocalTrees(void *data) {
    Reading *r = static_cast<Reading *>(data);
    TreeWalk *walk = &r->walk;
    r->status = StartTreeWalk(walk, &r->view);
    if (r->status != 0) return;
    const int n = r->view.nbr_samples;
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    char text[16];
    for (int k = 0; k < n; ++k) {
        std::snprintf(text, sizeof text, "%d", k);
        SET_STRING_ELT(labels, k, Rf_mkChar(text));
    }
    const bool all = r->at == R_NilValue;
    const R_xlen_t nbr_at = all ? 0 : XLENGTH(r->at);
    /* The positions asked for, in order along the sequence. */
    int *order = nullptr;
    if (!all) {
        order = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(nbr_at) + 1, sizeof(int)));
        for (R_xlen_t k = 0; k < nbr_at; ++k) order[k] = static_cast<int>(k);
        const double *const at = REAL(r->at);
        std::stable_sort(order, order + nbr_at, [at](int a, int b) { return at[a] < at[b]; });
    }
    R_xlen_t next = 0;
    int status;
    while ((status = NextLocalTree(walk)) == 1) {
        LookForInterrupt(walk->tree);
        if (all) {
            SET_VECTOR_ELT(r->out, static_cast<R_xlen_t>(walk->tree), LocalPhylo(walk, labels));
            continue;
        }
        const double *const at = REAL(r->at);
        if (next < nbr_at && at[order[next]] < walk->right) {
            SEXP phylo = PROTECT(LocalPhylo(walk, labels));
            for (; next < nbr_at && at[order[next]] < walk->right; ++next)
                SET_VECTOR_ELT(r->out, order[next], phylo);
            UNPROTECT(1);
        }
    }
    UNPROTECT(1);
    r->status = status;
}

}  // namespace

/*
 * R's entry, through .Call: the local trees of one tree sequence (as
 * ReadSequence reads it) with n tips, as ape trees (tips 1 to n the nodes
 * 0 to n - 1, labelled "0" to "n - 1"; branch lengths in full precision),
 * each with the attribute "interval", c(left, right): all of them, left to
 * right, for `at` NULL, or the one covering each position of `at` (double
 * positions in [0, L)). Returns list(trees, problem, which, at) as
 * ReadingResult makes it.
 */
SEXP LocalTrees(SEXP sequence, SEXP n_samples, SEXP at) {
    Reading r = {};
    ReadSequence(sequence, n_samples, &r.view);
    if (at != R_NilValue && TYPEOF(at) != REALSXP) RefuseCall("positions must be doubles");
    r.at = at;
    const R_xlen_t count =
        at == R_NilValue ? static_cast<R_xlen_t>(r.view.nbr_breaks) - 1 : XLENGTH(at);
    r.out = PROTECT(Rf_allocVector(VECSXP, count < 0 ? 0 : count));
    r.which = 1;
    InitTreeWalk(&r.walk);
    RunReleasingOnJump(MakeLocalTrees, ReleaseReading, &r);
    ReleaseReading(&r);
    SEXP result = ReadingResult(&r);
    UNPROTECT(1);
    return result;
}

namespace {

void MakeLines(void *data) {
    Reading *r = static_cast<Reading *>(data);
    r->status = StartTreeWalk(&r->walk, &r->view);
    if (r->status != 0) return;
    SEXP lines;
    r->status = SequenceLines(&r->walk, &r->line, &lines, false);
    r->out = lines;
}

}  // namespace

/* R's entry, through .Call: the ms "-T" lines of one tree sequence, as
 * SimulateTreeSequenceBatch writes them; returns list(lines, problem,
 * which, at) as LocalTrees does. */
SEXP TreeSequenceLines(SEXP sequence, SEXP n_samples) {
    Reading r = {};
    ReadSequence(sequence, n_samples, &r.view);
    r.out = R_NilValue;
    r.which = 1;
    InitTreeWalk(&r.walk);
    RunReleasingOnJump(MakeLines, ReleaseReading, &r);
    ReleaseReading(&r);
    PROTECT(r.out);
    SEXP result = ReadingResult(&r);
    UNPROTECT(1);
    return result;
}

namespace {

constexpr int kSequenceStatColumns = 6;

void MakeStatistics(void *data) {
    Reading *r = static_cast<Reading *>(data);
    const R_xlen_t count = XLENGTH(r->sequences);
    double *const table = REAL(r->out);
    for (R_xlen_t i = 0; i < count; ++i) {
        r->which = i + 1;
        SEXP tips = PROTECT(Rf_ScalarInteger(INTEGER(r->tips)[i]));
        ReadSequence(VECTOR_ELT(r->sequences, i), tips, &r->view);
        UNPROTECT(1);
        r->status = StartTreeWalk(&r->walk, &r->view);
        if (r->status != 0) return;
        double trees = 0.0, distinct = 0.0, tmrca = 0.0, total = 0.0, highest = 0.0;
        double lowest = INFINITY;
        int status;
        while ((status = NextLocalTree(&r->walk)) == 1) {
            LookForInterrupt(r->walk.tree);
            const double span = r->walk.right - r->walk.left;
            const double root_time = LocalTreeTmrca(&r->walk);
            trees += 1.0;
            distinct += LocalTreeDiffers(&r->walk);
            tmrca += span * root_time;
            total += span * LocalTreeTotalLength(&r->walk);
            highest = std::max(highest, root_time);
            lowest = std::min(lowest, root_time);
        }
        r->status = status;
        if (status != 0) return;
        const double length = r->view.sequence_length;
        table[i] = trees;
        table[i + count] = distinct;
        table[i + 2 * count] = tmrca / length;
        table[i + 3 * count] = total / length;
        table[i + 4 * count] = highest;
        table[i + 5 * count] = lowest;
    }
}

}  // namespace

/*
 * R's entry, through .Call: the statistics of a list of tree sequences
 * (each as ReadSequence reads it; `tips` their numbers of tips, integers),
 * one row each of a matrix of six columns: the number of local trees, of
 * distinct neighbouring trees (a tree counts when it differs from the one
 * to its left in topology or times), the mean TMRCA and the mean total
 * branch length weighted by the trees' spans, and the largest and the
 * smallest TMRCA.
 * Returns list(table, problem, which, at) as LocalTrees does.
 */
SEXP TreeSequenceStatistics(SEXP sequences, SEXP tips) {
    if (TYPEOF(sequences) != VECSXP || TYPEOF(tips) != INTSXP ||
        XLENGTH(tips) != XLENGTH(sequences)) {
        RefuseCall(
            "the statistics take a list of tree sequences and an integer number of tips each");
    }
    Reading r = {};
    r.sequences = sequences;
    r.tips = tips;
    r.out = PROTECT(
        Rf_allocMatrix(REALSXP, static_cast<int>(XLENGTH(sequences)), kSequenceStatColumns));
    InitTreeWalk(&r.walk);
    RunReleasingOnJump(MakeStatistics, ReleaseReading, &r);
    ReleaseReading(&r);
    SEXP result = ReadingResult(&r);
    UNPROTECT(1);
    return result;
}
