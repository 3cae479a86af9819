/*
 * Mutations on tree sequences, the R layer's bridge: infinite-sites
 * mutations dropped on tree sequences that R hands over as their tables,
 * through .Call, with the draws and the walk of tree_sequence_mutations.cpp
 * (whose draw order, edge by edge in table order, its count then its
 * positions, is the order of a sample's draws here, sequence by sequence
 * in the order given).
 *
 * Every tree sequence is read and checked whole (CheckTreeSequence: its
 * nodes, its edges, one parent per child at each position), and its
 * expected number of mutations compared with what a count holds, before
 * the batch's first draw. The records point into R's own vectors; only
 * the sites and the walk's storage are the library's, released however
 * the call ends.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_tree_sequence_read.h"
#include "tree_sequence_mutations.h"

namespace {

/* A table list whose vectors are not of the types R makes them (see
 * ReadTables): not one of CheckTreeSequence's problems. */
constexpr int kUnreadableTables = -1;

/* A batch of tree sequences to mutate, and where it stands. */
struct TreeSequenceBatch {
    SEXP sequences; /* the tree sequences, each its sample's genealogy */
    SEXP tables;    /* list(time, left, right, parent, child, sequence_length) of each */
    SEXP samples;
    double rate;
    SEXP names;
    SEXP class_name;
    TreeSequence *records;
    TreeSequenceSites sites;
    int outcome;   /* TINDREL_TREE_WRITTEN when every sequence has its sample */
    R_xlen_t item; /* the sequence the outcome concerns, from 1; or 0 */
    double detail; /* its expected mutations, or its problem */
    double where;  /* the node or edge of the problem, from 1 */
};

/* The record of one tree sequence's tables, pointing into R's vectors:
 * false when they are not list(time = double, left, right = double,
 * parent, child = integer, all four of one length, sequence_length = one
 * double), or hold more nodes or edges than the record counts. The tips
 * are the nodes at time 0 that come first. */
bool ReadTables(SEXP tables, TreeSequence *s) {
    if (TYPEOF(tables) != VECSXP || XLENGTH(tables) != 6) return false;
    SEXP time = VECTOR_ELT(tables, 0), left = VECTOR_ELT(tables, 1);
    SEXP right = VECTOR_ELT(tables, 2), parent = VECTOR_ELT(tables, 3);
    SEXP child = VECTOR_ELT(tables, 4), length = VECTOR_ELT(tables, 5);
    if (TYPEOF(time) != REALSXP || TYPEOF(left) != REALSXP || TYPEOF(right) != REALSXP ||
        TYPEOF(parent) != INTSXP || TYPEOF(child) != INTSXP || TYPEOF(length) != REALSXP ||
        XLENGTH(length) != 1 || XLENGTH(time) >= INT_MAX) {
        return false;
    }
    const R_xlen_t edges = XLENGTH(left);
    if (XLENGTH(right) != edges || XLENGTH(parent) != edges || XLENGTH(child) != edges) {
        return false;
    }
    InitTreeSequence(s);
    s->nbr_nodes = static_cast<int>(XLENGTH(time));
    s->node_times = REAL(time);
    s->sequence_length = REAL(length)[0];
    s->nbr_edges = static_cast<size_t>(edges);
    s->edge_left = REAL(left);
    s->edge_right = REAL(right);
    s->edge_parent = INTEGER(parent);
    s->edge_child = INTEGER(child);
    int tips = 0;
    while (tips < s->nbr_nodes && s->node_times[tips] == 0.0) ++tips;
    s->nbr_samples = tips;
    return true;
}

/* The sample of record i's sites, drawn: list(haplotypes, positions,
 * genealogy, branches, derived_counts, sequence_length); R_NilValue and
 * the outcome in batch->outcome when the walk stops. */
SEXP SequenceSample(TreeSequenceBatch *batch, R_xlen_t i, SEXP tip_names) {
    const TreeSequence *s = &batch->records[i];
    const TreeSequenceSites *sites = &batch->sites;
    const int count = static_cast<int>(sites->nbr_sites);
    SEXP haplotypes = PROTECT(Rf_allocMatrix(INTSXP, s->nbr_samples, count));
    SEXP derived = PROTECT(Rf_allocVector(INTSXP, count));
    const int walked = TreeSequenceHaplotypes(s, sites, INTEGER(haplotypes), INTEGER(derived));
    if (walked != 0) {
        batch->outcome = walked;
        UNPROTECT(2);
        return R_NilValue;
    }
    SEXP positions = PROTECT(Rf_allocVector(REALSXP, count));
    SEXP branches = PROTECT(Rf_allocVector(INTSXP, count));
    for (int k = 0; k < count; ++k) {
        REAL(positions)[k] = sites->positions[k];
        INTEGER(branches)[k] = static_cast<int>(sites->edges[k]) + 1;
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 0, tip_names);
    Rf_setAttrib(haplotypes, R_DimNamesSymbol, dimnames);
    SEXP sample = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(sample, 0, haplotypes);
    SET_VECTOR_ELT(sample, 1, positions);
    SET_VECTOR_ELT(sample, 2, VECTOR_ELT(batch->sequences, i));
    SET_VECTOR_ELT(sample, 3, branches);
    SET_VECTOR_ELT(sample, 4, derived);
    SET_VECTOR_ELT(sample, 5, Rf_ScalarReal(s->sequence_length));
    Rf_setAttrib(sample, R_NamesSymbol, batch->names);
    Rf_setAttrib(sample, R_ClassSymbol, batch->class_name);
    UNPROTECT(6);
    return sample;
}

/* Every tree sequence read, checked and its expected mutations found
 * holdable, before the first draw; then each in turn. */
void MutateSequences(void *data) {
    TreeSequenceBatch *batch = static_cast<TreeSequenceBatch *>(data);
    const R_xlen_t count = XLENGTH(batch->tables);
    batch->records = reinterpret_cast<TreeSequence *>(
        R_alloc(static_cast<size_t>(count) + 1, sizeof(TreeSequence)));
    for (R_xlen_t i = 0; i < count; ++i) {
        TreeSequence *s = &batch->records[i];
        size_t where = 0;
        const int problem = ReadTables(VECTOR_ELT(batch->tables, i), s)
                                ? CheckTreeSequence(s, &where)
                                : kUnreadableTables;
        if (problem == TREE_SEQUENCE_UNCHECKED) {
            batch->outcome = TINDREL_STORAGE_EXHAUSTED;
            batch->item = i + 1;
            return;
        }
        if (problem != TREE_SEQUENCE_READABLE) {
            batch->outcome = TINDREL_MALFORMED_TREE;
            batch->item = i + 1;
            batch->detail = problem;
            batch->where = static_cast<double>(where) + 1.0;
            return;
        }
        const double mean = TreeSequenceMutationMean(s, batch->rate);
        if (batch->rate != 0.0 && !(mean <= MOST_MEAN_MUTATIONS)) {
            batch->outcome = TINDREL_TOO_MANY_SITES;
            batch->item = i + 1;
            batch->detail = mean;
            return;
        }
    }
    SEXP tip_names = R_NilValue;
    PROTECT_INDEX names_index;
    PROTECT_WITH_INDEX(tip_names, &names_index);
    for (R_xlen_t i = 0; i < count; ++i) {
        const TreeSequence *s = &batch->records[i];
        const int drawn = DrawTreeSequenceMutations(s, batch->rate, &batch->sites);
        if (drawn != 0) {
            batch->outcome = drawn;
            batch->item = i + 1;
            break;
        }
        if (tip_names == R_NilValue || XLENGTH(tip_names) != s->nbr_samples) {
            REPROTECT(tip_names = TipNumberNames(s->nbr_samples), names_index);
            MARK_NOT_MUTABLE(tip_names);
        }
        SEXP sample = SequenceSample(batch, i, tip_names);
        if (sample == R_NilValue) {
            batch->item = i + 1;
            break;
        }
        SET_VECTOR_ELT(batch->samples, i, sample);
    }
    UNPROTECT(1);
}

void EndSequenceBatch(void *data) {
    TreeSequenceBatch *batch = static_cast<TreeSequenceBatch *>(data);
    ReleaseTreeSequenceSites(&batch->sites);
    EndHostCall();
    PutRNGstate();
}

}  // namespace

/*
 * R's entry, through .Call: `sequences` a list of tree sequences (each
 * becomes its sample's genealogy, as it is), `tables` a list as long, of
 * each one's list(time (double), left, right (double), parent, child
 * (integer, node ids from 0), sequence_length (one double)), `rate` the
 * mutation rate per generation per unit of sequence (one double, finite
 * and at least 0). Returns list(samples, outcome, item, detail, where):
 * the list of tindrel_sample records when outcome is
 * TINDREL_TREE_WRITTEN; otherwise the outcome and the sequence (from 1)
 * it concerns: TINDREL_MALFORMED_TREE with the problem (a
 * TreeSequenceProblem, or -1 for tables not of those types) and its node
 * or edge (from 1); TINDREL_TOO_MANY_SITES with the expected mutations;
 * TINDREL_INTERRUPTED or TINDREL_STORAGE_EXHAUSTED. TINDREL_BUSY: another
 * call is in progress, and nothing was done. R's random state is loaded
 * at the start and stored back at the end, whatever stops the batch.
 */
SEXP MutateTreeSequences(SEXP sequences, SEXP tables, SEXP rate) {
    if (TYPEOF(sequences) != VECSXP || TYPEOF(tables) != VECSXP ||
        XLENGTH(sequences) != XLENGTH(tables)) {
        RefuseCall("the tree sequences to mutate and their tables must be two lists as long");
    }
    if (TYPEOF(rate) != REALSXP || XLENGTH(rate) != 1 ||
        !(REAL(rate)[0] >= 0.0 && REAL(rate)[0] <= DBL_MAX)) {
        RefuseCall("the mutation rate must be one finite double of at least 0");
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    if (HostCallInProgress()) {
        SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(TINDREL_BUSY));
        UNPROTECT(1);
        return result;
    }
    SEXP samples = PROTECT(Rf_allocVector(VECSXP, XLENGTH(tables)));
    static const char *const kNames[] = {"haplotypes", "positions",      "genealogy",
                                         "branches",   "derived_counts", "sequence_length"};
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int k = 0; k < 6; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kNames[k]));
    SEXP class_name = PROTECT(Rf_mkString("tindrel_sample"));
    MARK_NOT_MUTABLE(names);
    MARK_NOT_MUTABLE(class_name);
    TreeSequenceBatch batch;
    batch.sequences = sequences;
    batch.tables = tables;
    batch.samples = samples;
    batch.rate = REAL(rate)[0];
    batch.names = names;
    batch.class_name = class_name;
    batch.records = nullptr;
    InitTreeSequenceSites(&batch.sites);
    batch.outcome = TINDREL_TREE_WRITTEN;
    batch.item = 0;
    batch.detail = NA_REAL;
    batch.where = NA_REAL;
    GetRNGstate();
    BeginHostCall();
    RunReleasingOnJump(MutateSequences, EndSequenceBatch, &batch);
    EndSequenceBatch(&batch);
    SET_VECTOR_ELT(result, 0, samples);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(batch.outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(batch.item)));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(batch.detail));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(batch.where));
    RaiseHostEvent();
    UNPROTECT(4);
    return result;
}
