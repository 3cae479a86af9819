/*
 * Batches of genealogies in a demography (.Call): demes, each with its own
 * history of sizes, the migration between them and the events that move
 * lineages from deme to deme (demography.h), compiled by R
 * (R/demography.R) into plain vectors. Each replicate is built by the
 * structured builders into the one store and taken as a Newick line or an
 * ape tree as the one-deme batches take theirs (r_store_output.cpp).
 */
#define R_NO_REMAP
#include <Rinternals.h>

#include <climits>
#include <cmath>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_lists.h"
#include "r_store_output.h"
#include "r_structured.h"

namespace {

/* The element `name` of the compiled demography, of R type `type` and,
 * unless `length` is negative, of that length; or an R error. */
SEXP DemographyPart(SEXP demography, const char *name, int type, R_xlen_t length) {
    SEXP part = ListElement(demography, name);
    if (TYPEOF(part) != type || (length >= 0 && XLENGTH(part) != length)) {
        RefuseCall("the demography's `%s` must be a%s %s vector%s", name, type == INTSXP ? "n" : "",
                   type == INTSXP ? "integer" : "double",
                   length >= 0 ? " of the length the other parts give it" : "");
    }
    return part;
}

/* Whether every element of the integer vector `x` is a deme, 0 .. d - 1. */
bool AllDemes(SEXP x, int nbr_demes) {
    const int *const values = INTEGER(x);
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
        if (values[i] < 0 || values[i] >= nbr_demes) return false;
    }
    return true;
}

/* Whether the double vector `x` holds numbers that do not decrease (or,
 * with `strictly`, increase), none of them NaN. */
bool Ordered(SEXP x, bool strictly) {
    const double *const values = REAL(x);
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
        if (std::isnan(values[i])) return false;
        if (i > 0 && (strictly ? values[i] <= values[i - 1] : values[i] < values[i - 1]))
            return false;
    }
    return true;
}

}  // namespace

/*
 * The scenario of a structured batch, or an R error (before anything is
 * drawn or acquired) unless the model code and n are whole numbers within
 * an int, `sample_demes` n integers, each a deme, and `demography` a list
 * of: `sizes`, `starts` and `growth`, lists of one double vector a deme
 * (each deme's three of one length); `migration_starts`, doubles that
 * begin with 0 and increase; `migration`, their d x d matrices one after
 * the other, row-major; and the events' `event_times` (not decreasing),
 * `event_kinds` (integers, DEMOGRAPHY_SPLIT or DEMOGRAPHY_MASS_MIGRATION),
 * `event_sources` and `event_destinations` (demes) and
 * `event_proportions` (doubles), all of one length. Values that build
 * nothing give an outcome rather than an error, as for the entry point.
 */
StructuredScenario ReadStructuredScenario(SEXP model, SEXP n_samples, SEXP sample_demes,
                                          SEXP demography) {
    double model_code, n;
    if (!ReadWholeNumber(model, -INT_MAX, INT_MAX, &model_code) ||
        !ReadWholeNumber(n_samples, -INT_MAX, INT_MAX, &n)) {
        RefuseCall(
            "the model code and the sample size of a batch must be whole numbers within an int");
    }
    if (TYPEOF(demography) != VECSXP) RefuseCall("the demography must be a list");
    SEXP sizes = DemographyPart(demography, "sizes", VECSXP, -1);
    const R_xlen_t nbr_demes = XLENGTH(sizes);
    if (nbr_demes < 1 || nbr_demes > INT_MAX) RefuseCall("a demography must have 1 or more demes");
    SEXP starts = DemographyPart(demography, "starts", VECSXP, nbr_demes);
    SEXP growth = DemographyPart(demography, "growth", VECSXP, nbr_demes);
    const int d = static_cast<int>(nbr_demes);

    StructuredScenario s;
    s.generations = model_code == 0.0;
    s.n = static_cast<int>(n);
    int outcome = TINDREL_TREE_WRITTEN;
    PopulationHistory *const histories =
        reinterpret_cast<PopulationHistory *>(R_alloc(static_cast<size_t>(d), sizeof *histories));
    for (int i = 0; i < d; ++i) {
        SEXP parts[3] = {VECTOR_ELT(sizes, i), VECTOR_ELT(starts, i), VECTOR_ELT(growth, i)};
        const R_xlen_t nbr_epochs = Rf_xlength(parts[0]);
        for (SEXP part : parts) {
            if (TYPEOF(part) != REALSXP || XLENGTH(part) != nbr_epochs || nbr_epochs > INT_MAX) {
                RefuseCall(
                    "a deme's sizes, starts and growth must be double vectors of one length");
            }
        }
        if (nbr_epochs < 1) outcome = TINDREL_EMPTY_HISTORY;
        histories[i] = PopulationHistory{static_cast<int>(nbr_epochs), REAL(parts[0]),
                                         REAL(parts[1]), REAL(parts[2])};
    }

    SEXP migration_starts = DemographyPart(demography, "migration_starts", REALSXP, -1);
    const R_xlen_t nbr_epochs = XLENGTH(migration_starts);
    const double cells = static_cast<double>(d) * d * static_cast<double>(nbr_epochs);
    if (nbr_epochs < 1 || nbr_epochs > INT_MAX || cells > static_cast<double>(R_XLEN_T_MAX) ||
        REAL(migration_starts)[0] != 0.0 || !Ordered(migration_starts, true)) {
        RefuseCall("the migration epochs must begin at 0 and increase");
    }
    SEXP migration = DemographyPart(demography, "migration", REALSXP, static_cast<R_xlen_t>(cells));

    SEXP event_times = DemographyPart(demography, "event_times", REALSXP, -1);
    const R_xlen_t nbr_events = XLENGTH(event_times);
    if (nbr_events > INT_MAX || !Ordered(event_times, false))
        RefuseCall("the events' times must not decrease");
    SEXP kinds = DemographyPart(demography, "event_kinds", INTSXP, nbr_events);
    SEXP sources = DemographyPart(demography, "event_sources", INTSXP, nbr_events);
    SEXP destinations = DemographyPart(demography, "event_destinations", INTSXP, nbr_events);
    SEXP proportions = DemographyPart(demography, "event_proportions", REALSXP, nbr_events);
    for (R_xlen_t e = 0; e < nbr_events; ++e) {
        const int kind = INTEGER(kinds)[e];
        if (kind != DEMOGRAPHY_SPLIT && kind != DEMOGRAPHY_MASS_MIGRATION)
            RefuseCall("an event must be a split or a mass migration");
    }
    if (!AllDemes(sources, d) || !AllDemes(destinations, d))
        RefuseCall("the events' sources and destinations must be demes of the demography");

    if (TYPEOF(sample_demes) != INTSXP || XLENGTH(sample_demes) != (s.n > 0 ? s.n : 0) ||
        !AllDemes(sample_demes, d)) {
        RefuseCall("the demes of the sample must be n integers, each a deme of the demography");
    }
    s.sample_demes = INTEGER(sample_demes);
    s.demography = Demography{d,
                              histories,
                              static_cast<int>(nbr_epochs),
                              REAL(migration_starts),
                              REAL(migration),
                              static_cast<int>(nbr_events),
                              REAL(event_times),
                              INTEGER(kinds),
                              INTEGER(sources),
                              INTEGER(destinations),
                              REAL(proportions)};
    if (model_code != 0.0 && model_code != 1.0)
        outcome = TINDREL_UNSUPPORTED_MODEL;
    else if (s.n < 2)
        outcome = TINDREL_SAMPLE_TOO_SMALL;
    s.outcome = outcome;
    return s;
}

namespace {

/* Builds one replicate into the store; returns 0 or why it stopped, with
 * the generation of a group too large in *failure_time. */
int BuildStructuredReplicate(const void *scenario, double *failure_time) {
    const StructuredScenario &s = *static_cast<const StructuredScenario *>(scenario);
    s.generations ? BuildTreeStructuredGenerations(s.n, s.sample_demes, &s.demography)
                  : BuildTreeStructuredHudson(s.n, s.sample_demes, &s.demography);
    if (build_failure == TINDREL_TOO_MANY_CHILDREN) *failure_time = build_failure_generation;
    return build_failure;
}

}  // namespace

/*
 * R's entry, through .Call: `model` (0 Wright-Fisher, 1 coalescent), `n`,
 * the deme of each tip (`sample_demes`, n integers from 0), the compiled
 * demography (ReadStructuredScenario), `nsim`, and whether to make ape
 * trees instead of Newick lines. Returns list(lines, outcome, replicate,
 * failure_time) as SimulateNewickBatch does. Arguments of other types,
 * lengths or ranges are refused with an R error before anything is drawn
 * or acquired.
 */
SEXP SimulateStructuredBatch(SEXP model, SEXP n_samples, SEXP sample_demes, SEXP demography,
                             SEXP nsim, SEXP as_phylo) {
    const bool phylo = ReadFlag(as_phylo, "whether to make ape trees");
    const StructuredScenario s = ReadStructuredScenario(model, n_samples, sample_demes, demography);
    const R_xlen_t count = ReadRowCount(nsim, "the number of replicates");
    const GenealogyBatchPlan plan = {s.n, s.generations, s.outcome, &s, BuildStructuredReplicate};
    return RunGenealogyBatch(plan, count, phylo);
}
