/*
 * The table of statistics that R holds and the batches of statistics fill
 * in place (r_stats_table.h): a list of R's vectors bound to `table` in an
 * environment, read and checked before anything is drawn.
 */
#include "r_stats_table.h"

#include <cfloat>

#include "r_contract.h"

// The returned pointers go straight into R's vectors and protect nothing: they hold only while the
// environment keeps the table bound and its columns unreplaced.
StatColumn *ReadStatTable(SEXP into, R_xlen_t nbr_columns, R_xlen_t offset, R_xlen_t count) {
    // An unbound name gives R_UnboundValue, which is no list, so the type test below refuses it as
    // well.
    SEXP table = TYPEOF(into) == ENVSXP ? Rf_findVarInFrame(into, Rf_install("table")) : R_NilValue;
    if (TYPEOF(table) != VECSXP || XLENGTH(table) != nbr_columns) {
        RefuseCall(
            "the statistics table must be a list of %.0f columns, bound to `table` in an "
            "environment",
            static_cast<double>(nbr_columns));
    }
    if (MAYBE_SHARED(table)) RefuseCall("the statistics table is held elsewhere too");
    // R reclaims R_alloc memory when the call ends, by an error too, so nobody frees this array.
    StatColumn *const columns = reinterpret_cast<StatColumn *>(
        R_alloc(static_cast<size_t>(nbr_columns), sizeof(StatColumn)));
    // The length is compared with `offset` first, so the subtraction cannot go negative. With 10
    // rows, offset 8 and count 3, 10 - 8 = 2 is less than 3 and the column is refused.
    for (R_xlen_t j = 0; j < nbr_columns; ++j) {
        SEXP column = VECTOR_ELT(table, j);
        const bool real = TYPEOF(column) == REALSXP;
        /* (offset and count are each at most R_XLEN_T_MAX; their sum is
         * not formed, for it can overflow.) */
        if ((!real && TYPEOF(column) != INTSXP) || XLENGTH(column) < offset ||
            XLENGTH(column) - offset < count || MAYBE_SHARED(column)) {
            RefuseCall("column %.0f of the statistics table cannot take rows %.0f to %.0f",
                       static_cast<double>(j + 1), static_cast<double>(offset + 1),
                       static_cast<double>(offset + count));
        }
        // Just one of the two pointers is set, and PutStat chooses the column's type by whether
        // `reals` is null.
        columns[j].reals = real ? REAL(column) : nullptr;
        columns[j].integers = real ? nullptr : INTEGER(column);
    }
    return columns;
}

double ReadMutationRate(SEXP rate) {
    // Written as a negated range so that NaN, which fails every comparison, is refused; the upper
    // bound shuts out infinity. An integer such as 1L is refused by its type.
    if (TYPEOF(rate) != REALSXP || XLENGTH(rate) != 1 ||
        !(REAL(rate)[0] >= 0.0 && REAL(rate)[0] <= DBL_MAX)) {
        RefuseCall("the mutation rate must be one finite double of at least 0");
    }
    return REAL(rate)[0];
}

StoreWalkColumns PutGenealogyColumns(const StatColumn *columns, R_xlen_t row, const Node *root,
                                     int n, bool generations, const Node **stack,
                                     const Node **order, double *lengths, int *tips_below,
                                     int *tips_of_slot) {
    StoreWalkColumns walk;
    // The order matters: WalkBranches reads the `order` filled here, and TotalBranchLength sums
    // the `lengths` it fills.
    walk.nbr_visited = WalkStore(root, stack, order);
    walk.nbr_edges = WalkBranches(order, walk.nbr_visited, lengths, tips_below, tips_of_slot);
    walk.total = TotalBranchLength(lengths, walk.nbr_edges);
    int widest = 0;
    // Internal nodes are stored from slot n on. For n = 5 without generations there are 4, in
    // slots 5 to 8, the last being StoredRoot's 2n - 2.
    const int nbr_internal = generations ? nbr_nodes - n : n - 1;
    for (int slot = n; slot < n + nbr_internal; ++slot) {
        if (tree[slot].nbr_children > widest) widest = tree[slot].nbr_children;
    }
    PutStat(columns[kTmrca], row, root->time);
    PutStat(columns[kTotalLength], row, walk.total);
    PutStat(columns[kInternalNodes], row, nbr_internal);
    PutStat(columns[kMaxChildren], row, widest);
    return walk;
}

void PutSampleColumns(const StatColumn *columns, R_xlen_t row, const SampleStats &stats) {
    PutStat(columns[kSegregatingSites], row, stats.segregating_sites);
    PutStat(columns[kPi], row, stats.pi);
    PutStat(columns[kThetaWatterson], row, stats.theta_watterson);
    // NA_REAL is itself a NaN, so PutStat turns it into NA_INTEGER should the column hold
    // integers.
    PutStat(columns[kTajimaD], row, stats.tajima_defined ? stats.tajima_d : NA_REAL);
    PutStat(columns[kThetaH], row, stats.theta_h);
    PutStat(columns[kFayWuH], row, stats.fay_wu_h);
    PutStat(columns[kSingletons], row, stats.singletons);
}
