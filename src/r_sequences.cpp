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
 * which R releases however the call ends.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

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
    int outcome;   /* TINDREL_TREE_WRITTEN when every tree has its alignment */
    R_xlen_t item; /* the tree the outcome concerns, from 1; or 0 */
};

/* Eight bases 0 .. 3 (A, C, G, T), one a byte, as ape's codes (A 0x88,
 * C 0x28, G 0x48, T 0x18) a byte at a time without a table: each code is
 * 0x08 with one bit of the high nibble, A's the highest. */
inline uint64_t EightCodes(uint64_t bases) {
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t low = bases & ones, high = (bases >> 1) & ones;
    const uint64_t a = (low | high) ^ ones, c = low & ~high, g = high & ~low, t = low & high;
    return (ones * 0x08) | (t << 4) | (c << 5) | (g << 6) | (a << 7);
}

/* The 8 x 8 bytes of `rows` (row r the word rows[r], byte k its k-th
 * in memory order) transposed into `columns`. */
inline void Transpose8(const uint64_t *rows, uint64_t *columns) {
    unsigned char in[8][8], out[8][8];
    std::memcpy(in, rows, 64);
    for (int r = 0; r < 8; ++r) {
        for (int k = 0; k < 8; ++k) out[k][r] = in[r][k];
    }
    std::memcpy(columns, out, 64);
}

/* The tips' bases, states (node-major, the tips first) into ape's
 * column-major matrix of tips x sites: tiles of 8 tips x 8 sites
 * transposed whole, the rest base by base. */
void WriteAlignment(const unsigned char *states, int nbr_tips, int nbr_sites, Rbyte *cells) {
    static const Rbyte kCodes[4] = {0x88, 0x28, 0x48, 0x18};
    const size_t sites = static_cast<size_t>(nbr_sites), tips = static_cast<size_t>(nbr_tips);
    const size_t tile_tips = tips - tips % 8, tile_sites = sites - sites % 8;
    for (size_t s = 0; s < tile_sites; s += 8) {
        for (size_t tip = 0; tip < tile_tips; tip += 8) {
            uint64_t rows[8], columns[8];
            for (int r = 0; r < 8; ++r) {
                std::memcpy(&rows[r], states + (tip + static_cast<size_t>(r)) * sites + s, 8);
                rows[r] = EightCodes(rows[r]);
            }
            Transpose8(rows, columns);
            for (int k = 0; k < 8; ++k) {
                std::memcpy(cells + (s + static_cast<size_t>(k)) * tips + tip, &columns[k], 8);
            }
        }
    }
    for (size_t s = 0; s < sites; ++s) {
        const size_t from = s < tile_sites ? tile_tips : 0;
        Rbyte *const column = cells + s * tips;
        for (size_t tip = from; tip < tips; ++tip) column[tip] = kCodes[states[tip * sites + s]];
    }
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
        unsigned char *const states = static_cast<unsigned char *>(
            Reserve(&batch->state_scratch, static_cast<size_t>(t.nbr_nodes) * sites));
        if (!DrawSequences(batch->model, batch->rates, batch->rate, &t, order, root,
                           batch->nbr_sites, states, categories, scratch)) {
            batch->outcome = TINDREL_INTERRUPTED;
            batch->item = i + 1;
            return;
        }
        SEXP genealogy = VECTOR_ELT(batch->trees, i);
        SEXP alignment = PROTECT(Rf_allocMatrix(RAWSXP, t.nbr_tips, batch->nbr_sites));
        WriteAlignment(states, t.nbr_tips, batch->nbr_sites, RAW(alignment));
        SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(dimnames, 0, ListElement(genealogy, "tip.label"));
        Rf_setAttrib(alignment, R_DimNamesSymbol, dimnames);
        Rf_setAttrib(alignment, R_ClassSymbol, batch->class_name);
        SET_VECTOR_ELT(batch->alignments, i, alignment);
        UNPROTECT(2);
        if (InterruptDue(static_cast<double>(t.nbr_tips) * batch->nbr_sites / 16 + 1)) {
            batch->outcome = TINDREL_INTERRUPTED;
            batch->item = i + 1;
            return;
        }
    }
}

/* The library let go and R's random state stored back. */
void EndSequenceBatch(void *data) {
    (void)data;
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
                           TINDREL_TREE_WRITTEN,
                           0};
    GetRNGstate();
    BeginHostCall();
    RunReleasingOnJump(DrawTrees, EndSequenceBatch, &batch);
    EndSequenceBatch(&batch);
    SEXP result = PROTECT(SequenceResult(alignments, batch.outcome, batch.item));
    RaiseHostEvent();
    UNPROTECT(3);
    return result;
}
