/* The table of statistics that R holds and the batches of statistics fill in place
 * (r_stats_table.cpp): r_batches.cpp's of one locus, r_structured_stats.cpp's of a demography
 * and r_sequence_stats.cpp's along a sequence. For the R layer only. */
#ifndef TINDREL_R_STATS_TABLE_H
#define TINDREL_R_STATS_TABLE_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cmath>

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
