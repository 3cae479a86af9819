/* The table of statistics that R holds and the batches of statistics fill in place
 * (r_stats_table.cpp): r_batches.cpp's of one locus, r_structured_stats.cpp's of a demography
 * and r_sequence_stats.cpp's along a sequence. For the R layer only. */
#ifndef TINDREL_R_STATS_TABLE_H
#define TINDREL_R_STATS_TABLE_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>

#include "internal.h"

/* Sites are drawn in blocks of this many between two counts towards an
 * interrupt check. */
constexpr int kSitesPerCount = 1 << 12;

/* A column of a statistics table, as R holds it: doubles or integers. */
struct StatColumn {
    double *reals;
    int *integers;
};

/* `value` in row `row` of `column`; in a column of integers, NA for NaN. */
inline void PutStat(const StatColumn &column, R_xlen_t row, double value) {
    if (column.reals != nullptr) {
        column.reals[row] = value;
    } else {
        column.integers[row] = std::isnan(value) ? NA_INTEGER : static_cast<int>(value);
    }
}

/* The columns of a row of one locus, before the spectrum's (and a
 * demography's): R's stats_base_columns. */
enum StatColumnIndex {
    kTmrca,
    kTotalLength,
    kInternalNodes,
    kMaxChildren,
    kSegregatingSites,
    kPi,
    kThetaWatterson,
    kTajimaD,
    kThetaH,
    kFayWuH,
    kSingletons,
    kNbrStatColumns
};

/* The one walk of a stored genealogy that the statistics batches make. */
struct StoreWalkColumns {
    int nbr_visited;
    int nbr_edges;
    double total;
};

/* Walks the stored genealogy below `root` of n tips (a Wright-Fisher one
 * when `generations`) into the walk's arrays (store_walk.h) and writes its
 * columns in row `row`: TMRCA, total length, internal nodes and the most
 * children of a node. */
StoreWalkColumns PutGenealogyColumns(const StatColumn *columns, R_xlen_t row, const Node *root,
                                     int n, bool generations, const Node **stack,
                                     const Node **order, double *lengths, int *tips_below,
                                     int *tips_of_slot);

/* A sample's statistics (sample_stats.h) in row `row`, Tajima's D NA
 * where it is not defined. */
void PutSampleColumns(const StatColumn *columns, R_xlen_t row, const SampleStats &stats);

/*
 * The columns of the table bound to `table` in the environment `into`, or
 * an R error (before anything is drawn) unless it is a list of
 * `nbr_columns` vectors of doubles or integers, each with rows `offset` ..
 * `offset` + `count` - 1, the list and every column held by nothing else,
 * for they are written in place. (A list passed as an argument would be
 * counted as held by the call itself, as a list that two variables share
 * is: held in an environment, the one binding is all that may hold it.)
 */
StatColumn *ReadStatTable(SEXP into, R_xlen_t nbr_columns, R_xlen_t offset, R_xlen_t count);

/* The mutation rate of a batch: one finite double of at least 0, or an R
 * error. */
double ReadMutationRate(SEXP rate);

#endif
