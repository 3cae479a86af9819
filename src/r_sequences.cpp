/*
 * Sequences, the R layer's bridge: DNA sequences along genealogies that R
 * hands over as ape's edge matrices, through .Call, with the draws of
 * sequence_draws.cpp, returned as ape's DNAbin alignments (a raw matrix,
 * a row per tip named by its label, a column per site, in ape's encoding
 * of bases: A 0x88, C 0x28, G 0x48, T 0x18).
 *
 * Every tree is read through the one reader of trees (r_lists.h), which
 * checks its whole structure, before the batch's first draw; then each
 * tree in turn draws its sites (see sequence_draws.h for their order).
 * R's random state is loaded at the start and stored back at the end,
 * also when an interrupt stops the batch. Scratch comes from R_alloc,
 * which R releases however the call ends; the changes DrawAlignment keeps
 * are in the library's storage, released when the batch ends, however it
 * ends.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"

namespace {

/* A batch of trees to draw sequences along, and where it stands. */
struct SequenceBatch {
    SEXP trees;
    SEXP alignments;
    const SubstitutionModel *model;
    const SiteRates *rates;
    double rate;
    int nbr_sites;
    SEXP class_name;
    Scratch tree_scratch;
    Scratch state_scratch;
    AlignmentStore store; /* the library's, released at the end */
    int outcome;          /* TINDREL_TREE_WRITTEN when every tree has its alignment */
    R_xlen_t item;        /* the tree the outcome concerns, from 1; or 0 */
};

/* An alignment is written once, column after column, into storage fresh
 * from the system: with pages of 4 KiB each page of it costs a fault when
 * first touched, as much as the draws of its sites. So the whole 2 MiB
 * pages inside an alignment of 4 MiB and more are marked for huge pages
 * where the system offers them (only advice). */
void AdviseHugePages(void *memory, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t first = (start + huge - 1) / huge * huge;
    const uintptr_t last = (start + bytes) / huge * huge;
    if (last > first) (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

/* Every tree read and checked before the first draw; then each tree in
 * turn, until an interrupt is pending. */
void DrawTrees(void *data) {
    SequenceBatch *batch = static_cast<SequenceBatch *>(data);
    const R_xlen_t nbr_trees = XLENGTH(batch->trees);
    const TreeArrays *const arrays = ReadTrees(batch->trees, &batch->item);
    if (arrays == nullptr) {
        batch->outcome = TINDREL_MALFORMED_TREE;
        return;
    }
    const size_t sites = static_cast<size_t>(batch->nbr_sites);
    const size_t table_bytes = SequenceTableBytes(batch->rates);
    for (R_xlen_t i = 0; i < nbr_trees; ++i) {
        SequenceTree t;
        t.nbr_tips = arrays[i].nbr_tips;
        t.nbr_nodes = arrays[i].nbr_tips + arrays[i].nbr_internal;
        t.nbr_edges = arrays[i].nbr_edges;
        t.parents = arrays[i].parents;
        t.children = arrays[i].children;
        t.lengths = arrays[i].lengths;
        const size_t order_ints = static_cast<size_t>(t.nbr_edges) + SequenceOrderInts(&t);
        unsigned char *const scratch = static_cast<unsigned char *>(
            Reserve(&batch->tree_scratch, table_bytes + sizeof(int) * order_ints + sites));
        int *const order = reinterpret_cast<int *>(scratch + table_bytes);
        unsigned char *const categories = reinterpret_cast<unsigned char *>(order + order_ints);
        const int root = SequenceEdgeOrder(&t, order, order + t.nbr_edges);
        if (root == 0) {
            batch->outcome = TINDREL_MALFORMED_TREE;
            batch->item = i + 1;
            return;
        }
        AlignmentPlan plan;
        PlanAlignment(batch->model, batch->rates, batch->rate, &t, batch->nbr_sites, &plan);
        void *const work = Reserve(&batch->state_scratch, plan.scratch_bytes);
        SEXP genealogy = VECTOR_ELT(batch->trees, i);
        SEXP alignment = PROTECT(Rf_allocMatrix(RAWSXP, t.nbr_tips, batch->nbr_sites));
        AdviseHugePages(RAW(alignment), static_cast<size_t>(t.nbr_tips) * sites);
        const int drawn = DrawAlignment(batch->model, batch->rates, batch->rate, &t, order, root,
                                        batch->nbr_sites, &plan, work, categories, scratch,
                                        &batch->store, RAW(alignment));
        if (drawn != 1) {
            UNPROTECT(1);
            batch->outcome = drawn == 0 ? TINDREL_INTERRUPTED : TINDREL_STORAGE_EXHAUSTED;
            batch->item = i + 1;
            return;
        }
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 0, ListElement(genealogy, "tip.label"));
        Rf_setAttrib(alignment, R_DimNamesSymbol, dimnames);
        Rf_setAttrib(alignment, R_ClassSymbol, batch->class_name);
        SET_VECTOR_ELT(batch->alignments, i, alignment);
        UNPROTECT(2);
    }
}

/* The library let go and R's random state stored back. */
void EndSequenceBatch(void *data) {
    SequenceBatch *batch = static_cast<SequenceBatch *>(data);
    ReleaseAlignmentStore(&batch->store);
    EndHostCall();
    PutRNGstate();
}

/* A batch's result: list(alignments, outcome, tree, NA). */
SEXP SequenceResult(SEXP alignments, int outcome, R_xlen_t item) {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, alignments);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(item)));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(NA_REAL));
    UNPROTECT(1);
    return result;
}

bool FiniteDoubles(SEXP x, R_xlen_t length, double low) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != length) return false;
    for (R_xlen_t i = 0; i < length; ++i) {
        if (!(REAL(x)[i] >= low && REAL(x)[i] <= DBL_MAX)) return false;
    }
    return true;
}

}  // namespace

/*
 * R's entry, through .Call: `trees` a list of ape trees; `frequencies`
 * four base frequencies (A, C, G, T) and `exchangeabilities` six (AC, AG,
 * AT, CG, CT, GT), the model (BuildSubstitutionModel); `rate` the
 * substitutions per site per generation; `category_rates` the relative
 * rates of the variable sites' categories (1 .. SEQUENCE_MOST_CATEGORIES
 * doubles); `invariant` the share of invariant sites (from 0, below 1);
 * `sites` the sites per sequence (a whole number from 1). Returns
 * list(alignments, outcome, tree, NA): the list of DNAbin matrices when
 * outcome is TINDREL_TREE_WRITTEN; otherwise the outcome and the tree
 * (from 1) it concerns: TINDREL_MALFORMED_TREE for a tree the reader
 * refuses (before any draw), TINDREL_INTERRUPTED, or TINDREL_BUSY
 * (another call is in progress, and nothing was done).
 */
SEXP SimulateSequences(SEXP trees, SEXP frequencies, SEXP exchangeabilities, SEXP rate,
                       SEXP category_rates, SEXP invariant, SEXP sites) {
    if (TYPEOF(trees) != VECSXP) RefuseCall("the trees must be a list of ape trees");
    SubstitutionModel model;
    if (!FiniteDoubles(frequencies, 4, 0.0) || !FiniteDoubles(exchangeabilities, 6, 0.0) ||
        !BuildSubstitutionModel(REAL(frequencies), REAL(exchangeabilities), &model)) {
        RefuseCall(
            "the model must be four positive base frequencies and six exchangeabilities "
            "of at least 0, not all 0");
    }
    if (!FiniteDoubles(rate, 1, 0.0)) {
        RefuseCall("the substitution rate must be one finite double of at least 0");
    }
    const R_xlen_t nbr_categories = Rf_xlength(category_rates);
    if (nbr_categories < 1 || nbr_categories > SEQUENCE_MOST_CATEGORIES ||
        !FiniteDoubles(category_rates, nbr_categories, 0.0)) {
        RefuseCall("the category rates must be 1 to %d finite doubles of at least 0",
                   SEQUENCE_MOST_CATEGORIES);
    }
    if (!FiniteDoubles(invariant, 1, 0.0) || !(REAL(invariant)[0] < 1.0)) {
        RefuseCall("the share of invariant sites must be one double from 0, below 1");
    }
    double nbr_sites;
    if (!ReadWholeNumber(sites, 1.0, INT_MAX, &nbr_sites)) {
        RefuseCall("the number of sites must be a whole number from 1 to %d", INT_MAX);
    }
    if (HostCallInProgress()) return SequenceResult(R_NilValue, TINDREL_BUSY, 0);
    SEXP alignments = PROTECT(Rf_allocVector(VECSXP, XLENGTH(trees)));
    SEXP class_name = PROTECT(Rf_mkString("DNAbin"));
    MARK_NOT_MUTABLE(class_name);
    SiteRates site_rates;
    site_rates.nbr_categories = static_cast<int>(nbr_categories);
    site_rates.category_rates = REAL(category_rates);
    site_rates.invariant = REAL(invariant)[0];
    SequenceBatch batch = {trees,
                           alignments,
                           &model,
                           &site_rates,
                           REAL(rate)[0],
                           static_cast<int>(nbr_sites),
                           class_name,
                           {nullptr, 0},
                           {nullptr, 0},
                           {nullptr, 0, nullptr, 0, nullptr, 0},
                           TINDREL_TREE_WRITTEN,
                           0};
    GetRNGstate();
    BeginHostCall();
    RunReleasingOnJump(DrawTrees, EndSequenceBatch, &batch);
    EndSequenceBatch(&batch);
    if (batch.outcome == TINDREL_STORAGE_EXHAUSTED) {
        UNPROTECT(2);
        Rf_error("cannot allocate the changes drawn along tree %.0f",
                 static_cast<double>(batch.item));
    }
    SEXP result = PROTECT(SequenceResult(alignments, batch.outcome, batch.item));
    RaiseHostEvent();
    UNPROTECT(3);
    return result;
}
