/*
 * The linkage columns of sample_stats() (.Call): each sample's haplotype
 * matrix read into rows of bits, one row per site, and summarised by
 * haplotype_stats.cpp. The batch holds nothing of its own but R's scratch
 * and its result, so R's interrupt may end it anywhere.
 */
#include <climits>
#include <cstdint>

#include "haplotype_stats.h"
#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_lists.h"

namespace {

/* Cells read between two checks for R's interrupt. */
constexpr double kCellsPerCheck = 1 << 22;

/* Column j of a matrix of n rows (0 or 1 each, as `Value` reads it) into
 * `row`; returns false at a cell that is neither. */
template <typename Cell>
bool ReadSiteRow(const Cell *cells, int n, uint64_t *row) {
    bool valid = true;
    for (int from = 0; from < n; from += 64) {
        const int to = n - from > 64 ? from + 64 : n;
        uint64_t word = 0;
        for (int i = from; i < to; ++i) {
            const Cell value = cells[i];
            valid &= value == 0 || value == 1;
            word |= static_cast<uint64_t>(value == 1) << (i - from);
        }
        row[from / 64] = word;
    }
    return valid;
}

}  // namespace

/*
 * `haplotypes`: a list of matrices of 0 and 1 (integers, doubles or
 * logicals; a row per sequence, a column per site). Returns
 * list(haplotypes, haplotype_diversity, zns), one element each per
 * matrix, as R's sample_stats() defines them: an integer vector and two
 * double vectors, NA where a statistic is undefined. Anything else (an
 * element that is not such a matrix, a cell that is neither 0 nor 1) is
 * refused with an R error.
 */
SEXP SampleLinkageStatistics(SEXP haplotypes) {
    if (TYPEOF(haplotypes) != VECSXP) RefuseCall("the haplotypes must be a list of matrices");
    const R_xlen_t count = XLENGTH(haplotypes);
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP distinct = Rf_allocVector(INTSXP, count);
    SET_VECTOR_ELT(result, 0, distinct);
    SEXP diversity = Rf_allocVector(REALSXP, count);
    SET_VECTOR_ELT(result, 1, diversity);
    SEXP zns = Rf_allocVector(REALSXP, count);
    SET_VECTOR_ELT(result, 2, zns);
    SEXP names = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("haplotypes"));
    SET_STRING_ELT(names, 1, Rf_mkChar("haplotype_diversity"));
    SET_STRING_ELT(names, 2, Rf_mkChar("zns"));
    Scratch row_scratch = {nullptr, 0};
    Scratch work_scratch = {nullptr, 0};
    double cells_read = 0.0;
    for (R_xlen_t k = 0; k < count; ++k) {
        SEXP h = VECTOR_ELT(haplotypes, k);
        SEXP dim = Rf_getAttrib(h, R_DimSymbol);
        const int type = TYPEOF(h);
        if ((type != INTSXP && type != REALSXP && type != LGLSXP) || TYPEOF(dim) != INTSXP ||
            XLENGTH(dim) != 2) {
            RefuseCall("haplotypes %.0f are not a matrix of 0 and 1", static_cast<double>(k + 1));
        }
        const int n = INTEGER(dim)[0];
        const int nbr_sites = INTEGER(dim)[1];
        const int words = HaplotypeRowWords(n);
        uint64_t *const rows = static_cast<uint64_t *>(
            Reserve(&row_scratch, (static_cast<size_t>(nbr_sites) * words + 1) * sizeof(uint64_t)));
        bool valid = true;
        for (int s = 0; s < nbr_sites; ++s) {
            const size_t first = static_cast<size_t>(s) * n;
            uint64_t *row = rows + static_cast<size_t>(s) * words;
            if (type == REALSXP) {
                valid &= ReadSiteRow(REAL(h) + first, n, row);
            } else {
                /* logicals are ints, NA neither 0 nor 1 */
                valid &=
                    ReadSiteRow(type == INTSXP ? INTEGER(h) + first : LOGICAL(h) + first, n, row);
            }
        }
        if (!valid) {
            RefuseCall("haplotypes %.0f hold a value other than 0 and 1",
                       static_cast<double>(k + 1));
        }
        uint64_t *const work = static_cast<uint64_t *>(
            Reserve(&work_scratch, HaplotypeScratchWords(n, nbr_sites) * sizeof(uint64_t)));
        const HaplotypeStats stats = HaplotypeStatistics(n, nbr_sites, rows, work);
        INTEGER(distinct)[k] = stats.haplotypes;
        REAL(diversity)[k] = stats.diversity_defined ? stats.haplotype_diversity : NA_REAL;
        REAL(zns)[k] = stats.zns_defined ? stats.zns : NA_REAL;
        cells_read += static_cast<double>(n) * nbr_sites + 64.0;
        if (cells_read >= kCellsPerCheck) {
            cells_read = 0.0;
            R_CheckUserInterrupt();
        }
    }
    UNPROTECT(1);
    return result;
}
