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
 *
 * Tree sequences (SimulateTreeSequenceSequences) are read from the tables
 * R hands over and each walked whole, its every local tree checked,
 * before the batch's first draw; then each in turn draws its sites' roots
 * and, local tree by local tree, the sites of its interval (see
 * sequence_draws.h), each edge's matrices made once where it comes into
 * the walk and kept, in a slot of the library's storage, until it leaves.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_tree_sequence_read.h"
#include "tree_sequence_walk.h"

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

/* The model, the rate and the rates among sites as SimulateSequences
 * takes them, into *model; a refusal of the call for anything else. */
void ReadSubstitutionArguments(SEXP frequencies, SEXP exchangeabilities, SEXP rate,
                               SEXP category_rates, SEXP invariant, SubstitutionModel *model) {
    if (!FiniteDoubles(frequencies, 4, 0.0) || !FiniteDoubles(exchangeabilities, 6, 0.0) ||
        !BuildSubstitutionModel(REAL(frequencies), REAL(exchangeabilities), model)) {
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
    ReadSubstitutionArguments(frequencies, exchangeabilities, rate, category_rates, invariant,
                              &model);
    const R_xlen_t nbr_categories = Rf_xlength(category_rates);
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

namespace {

/* A batch of tree sequences to draw sequences along, and where it stands. */
struct AlongBatch {
    SEXP sequences;
    SEXP tips;
    SEXP alignments;
    const SubstitutionModel *model;
    const SiteRates *rates;
    double rate;
    SEXP class_name;
    TreeSequence *views;
    TreeWalk walk;
    unsigned char *slots; /* the prepared edges of the current tree, the library's */
    AlignmentStore store; /* the library's too */
    Scratch site_scratch, node_scratch, tree_scratch, state_scratch;
    int outcome;   /* TINDREL_TREE_WRITTEN when every sequence has its alignment */
    R_xlen_t item; /* the sequence the outcome concerns, from 1; or 0 */
    int problem;   /* for TINDREL_MALFORMED_TREE, the walk's TreeWalkProblem */
    double problem_at;
};

/* Walks record `view` whole, checking every local tree; the most edges
 * and nodes of a local tree into *edges and *nodes. False, with the
 * outcome in the batch, for a record that is not a sequence of trees or
 * storage refused. */
bool CheckAlong(AlongBatch *batch, const TreeSequence *view, R_xlen_t item, size_t *edges,
                int *nodes) {
    TreeWalk *const walk = &batch->walk;
    int status = StartTreeWalk(walk, view);
    if (status == 0) {
        while ((status = NextLocalTree(walk)) == 1) {
            if (walk->nbr_tree_edges > *edges) *edges = walk->nbr_tree_edges;
            if (walk->nbr_ordered > *nodes) *nodes = walk->nbr_ordered;
            if (InterruptDue(walk->nbr_ordered)) {
                batch->outcome = TINDREL_INTERRUPTED;
                batch->item = item;
                return false;
            }
        }
    }
    if (status == 0) return true;
    batch->item = item;
    if (status == -1) {
        batch->outcome = TINDREL_MALFORMED_TREE;
        batch->problem = walk->problem;
        batch->problem_at = walk->problem_at;
    } else {
        batch->outcome = TINDREL_STORAGE_EXHAUSTED;
    }
    return false;
}

/* The alignment of record `view` (checked) into `cells`, n x L: the roots
 * of all its sites, then local tree by local tree its interval's sites.
 * Returns 1, 0 for an interrupt, -1 for storage refused. */
int DrawAlong(AlongBatch *batch, const TreeSequence *view, size_t most_edges, int most_nodes,
              unsigned char *cells) {
    const SiteRates *const rates = batch->rates;
    const int n = view->nbr_samples;
    const int length = static_cast<int>(view->sequence_length);
    const size_t sites = static_cast<size_t>(length);
    unsigned char *const roots =
        static_cast<unsigned char *>(Reserve(&batch->site_scratch, 2 * sites));
    unsigned char *const categories = roots + sites;
    DrawSequenceRoots(batch->model, rates, length, roots, categories);
    if (InterruptDue(2.0 * length)) return 0;
    /* Per node, its edge's slot; the free slots; the current tree's edges
     * (ape's), their prepared edges, and the order of the draws. */
    const size_t nodes = static_cast<size_t>(view->nbr_nodes);
    const size_t tree_nodes = static_cast<size_t>(most_nodes) + 1;
    const size_t order_ints = 4 * (tree_nodes + 2) + most_edges;
    int *const slot_of =
        static_cast<int *>(Reserve(&batch->node_scratch, sizeof(int) * (nodes + most_edges + 1)));
    int *const free_slots = slot_of + nodes;
    unsigned char *const tree_bytes = static_cast<unsigned char *>(
        Reserve(&batch->tree_scratch, (sizeof(double) + sizeof(void *)) * (most_edges + 1) +
                                          sizeof(int) * (3 * (most_edges + 1) + order_ints)));
    double *const lengths = reinterpret_cast<double *>(tree_bytes);
    const void **const edges = reinterpret_cast<const void **>(lengths + most_edges + 1);
    int *const parents = reinterpret_cast<int *>(edges + most_edges + 1);
    int *const children = parents + most_edges + 1;
    int *const order = children + most_edges + 1;
    const size_t edge_bytes = SequenceEdgeBytes(rates);
    int nbr_free = 0;
    for (size_t k = most_edges; k-- > 0;) free_slots[nbr_free++] = static_cast<int>(k);
    TreeWalk *const walk = &batch->walk;
    const int started = StartTreeWalk(walk, view);
    if (started != 0) return -1; /* it was walked whole a moment ago */
    const double *const time = view->node_times;
    size_t removed = 0, inserted = 0;
    int status;
    while ((status = NextLocalTree(walk)) == 1) {
        /* The edges that left free their slots; those that came in take
         * one each and have their matrices made. */
        for (; removed < walk->next_removal; ++removed) {
            free_slots[nbr_free++] = slot_of[view->edge_child[walk->removal[removed]]];
        }
        const size_t first_inserted = inserted;
        for (; inserted < walk->next_insertion; ++inserted) {
            const size_t e = walk->insertion[inserted];
            const int child = view->edge_child[e];
            const int slot = free_slots[--nbr_free];
            slot_of[child] = slot;
            PrepareSequenceEdge(batch->model, rates,
                                batch->rate * (time[view->edge_parent[e]] - time[child]),
                                batch->slots + static_cast<size_t>(slot) * edge_bytes);
        }
        if (InterruptDue(static_cast<double>(walk->nbr_ordered) +
                         static_cast<double>(inserted - first_inserted) *
                             (rates->nbr_categories + 1))) {
            return 0;
        }
        /* Sites ceil(left) to ceil(right) - 1 lie in [left, right). */
        const double from = std::ceil(walk->left);
        const double to = std::fmin(std::ceil(walk->right), view->sequence_length);
        if (!(to > from)) continue;
        const int first = static_cast<int>(from), count = static_cast<int>(to - from);
        SequenceTree t;
        t.nbr_tips = n;
        t.nbr_nodes = walk->nbr_ordered;
        t.nbr_edges = static_cast<int>(walk->nbr_tree_edges);
        t.parents = parents;
        t.children = children;
        t.lengths = lengths;
        LocalTreeEdges(walk, parents, children, lengths);
        for (int k = 0; k < t.nbr_edges; ++k) {
            edges[k] = batch->slots + static_cast<size_t>(slot_of[walk->order[k + 1]]) * edge_bytes;
        }
        const int root = SequenceEdgeOrder(&t, order, order + t.nbr_edges);
        if (root == 0) return -1; /* not after the walk's checks */
        AlignmentPlan plan;
        PlanAlignmentSpan(rates, &t, edges, count, &plan);
        void *const work = Reserve(&batch->state_scratch, plan.scratch_bytes);
        const int drawn = DrawAlignmentSpan(rates, &t, order, root, count, roots + first,
                                            categories + first, edges, &plan, work, &batch->store,
                                            cells + static_cast<size_t>(first) * n);
        if (drawn != 1) return drawn;
    }
    return status == 0 ? 1 : -1;
}

/* Every tree sequence read and walked whole before the first draw; then
 * each in turn, until an interrupt is pending. */
void DrawAlongSequences(void *data) {
    AlongBatch *batch = static_cast<AlongBatch *>(data);
    const R_xlen_t count = XLENGTH(batch->sequences);
    size_t most_edges = 1;
    int most_nodes = 1;
    for (R_xlen_t i = 0; i < count; ++i) {
        if (!CheckAlong(batch, &batch->views[i], i + 1, &most_edges, &most_nodes)) return;
    }
    batch->slots = static_cast<unsigned char *>(
        AcquireMemory(most_edges * SequenceEdgeBytes(batch->rates), 0));
    if (batch->slots == nullptr) {
        batch->outcome = TINDREL_STORAGE_EXHAUSTED;
        batch->item = 1;
        return;
    }
    SEXP labels = R_NilValue;
    PROTECT_INDEX labels_index;
    PROTECT_WITH_INDEX(labels, &labels_index);
    for (R_xlen_t i = 0; i < count; ++i) {
        const TreeSequence *const view = &batch->views[i];
        const int n = view->nbr_samples;
        SEXP alignment =
            PROTECT(Rf_allocMatrix(RAWSXP, n, static_cast<int>(view->sequence_length)));
        const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(view->sequence_length);
        AdviseHugePages(RAW(alignment), bytes);
        const int drawn = DrawAlong(batch, view, most_edges, most_nodes, RAW(alignment));
        if (drawn != 1) {
            UNPROTECT(2);
            batch->outcome = drawn == 0 ? TINDREL_INTERRUPTED : TINDREL_STORAGE_EXHAUSTED;
            batch->item = i + 1;
            return;
        }
        if (labels == R_NilValue || XLENGTH(labels) != n) {
            REPROTECT(labels = TipNumberNames(n), labels_index);
            MARK_NOT_MUTABLE(labels);
        }
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 0, labels);
        Rf_setAttrib(alignment, R_DimNamesSymbol, dimnames);
        Rf_setAttrib(alignment, R_ClassSymbol, batch->class_name);
        SET_VECTOR_ELT(batch->alignments, i, alignment);
        UNPROTECT(2);
    }
    UNPROTECT(1);
}

void EndAlongBatch(void *data) {
    AlongBatch *batch = static_cast<AlongBatch *>(data);
    ReleaseMemory(batch->slots);
    batch->slots = nullptr;
    ReleaseTreeWalk(&batch->walk);
    ReleaseAlignmentStore(&batch->store);
    EndHostCall();
    PutRNGstate();
}

}  // namespace

/*
 * R's entry, through .Call: DNA sequences along tree sequences.
 * `sequences` a list of tree sequences (each as ReadTreeSequenceTables reads
 * it), `tips` their numbers of tips (integers), and the model, the rate
 * and the rates among sites as SimulateSequences takes them. Each
 * sequence's alignment has a row per tip ("0" to "n - 1") and a column
 * per site (its sequence_length of them), site j drawn along the local
 * tree whose interval holds position j. Returns list(alignments, outcome,
 * item, problem, at): the list of DNAbin matrices when outcome is
 * TINDREL_TREE_WRITTEN; otherwise the outcome and the sequence (from 1) it
 * concerns: TINDREL_MALFORMED_TREE (before any draw) with the walk's
 * TreeWalkProblem and where it found it, TINDREL_INTERRUPTED,
 * TINDREL_STORAGE_EXHAUSTED, or TINDREL_BUSY (another call is in
 * progress, and nothing was done).
 */
SEXP SimulateTreeSequenceSequences(SEXP sequences, SEXP tips, SEXP frequencies,
                                   SEXP exchangeabilities, SEXP rate, SEXP category_rates,
                                   SEXP invariant) {
    if (TYPEOF(sequences) != VECSXP || TYPEOF(tips) != INTSXP ||
        XLENGTH(tips) != XLENGTH(sequences)) {
        RefuseCall("the tree sequences must be a list, with an integer number of tips each");
    }
    SubstitutionModel model;
    ReadSubstitutionArguments(frequencies, exchangeabilities, rate, category_rates, invariant,
                              &model);
    const R_xlen_t count = XLENGTH(sequences);
    TreeSequence *const views = reinterpret_cast<TreeSequence *>(
        R_alloc(static_cast<size_t>(count) + 1, sizeof(TreeSequence)));
    for (R_xlen_t i = 0; i < count; ++i) {
        const int n = INTEGER(tips)[i];
        if (n == NA_INTEGER || n < 0 ||
            !ReadTreeSequenceTables(VECTOR_ELT(sequences, i), n, &views[i])) {
            RefuseCall(
                "a tree sequence must be a list of nodes, edges, breaks and sequence_length, "
                "with double times, positions and breaks and integer nodes");
        }
    }
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
    if (HostCallInProgress()) {
        SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(TINDREL_BUSY));
        UNPROTECT(1);
        return result;
    }
    SEXP alignments = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP class_name = PROTECT(Rf_mkString("DNAbin"));
    MARK_NOT_MUTABLE(class_name);
    SiteRates site_rates;
    site_rates.nbr_categories = static_cast<int>(Rf_xlength(category_rates));
    site_rates.category_rates = REAL(category_rates);
    site_rates.invariant = REAL(invariant)[0];
    AlongBatch batch;
    batch.sequences = sequences;
    batch.tips = tips;
    batch.alignments = alignments;
    batch.model = &model;
    batch.rates = &site_rates;
    batch.rate = REAL(rate)[0];
    batch.class_name = class_name;
    batch.views = views;
    InitTreeWalk(&batch.walk);
    batch.slots = nullptr;
    batch.store = {nullptr, 0, nullptr, 0, nullptr, 0};
    batch.site_scratch = batch.node_scratch = batch.tree_scratch =
        batch.state_scratch = {nullptr, 0};
    batch.outcome = TINDREL_TREE_WRITTEN;
    batch.item = 0;
    batch.problem = 0;
    batch.problem_at = NA_REAL;
    GetRNGstate();
    BeginHostCall();
    RunReleasingOnJump(DrawAlongSequences, EndAlongBatch, &batch);
    EndAlongBatch(&batch);
    SET_VECTOR_ELT(result, 0, alignments);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(batch.outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(batch.item)));
    SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(batch.problem));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(batch.problem_at));
    RaiseHostEvent();
    UNPROTECT(3);
    return result;
}
