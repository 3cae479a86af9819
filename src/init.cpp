/*
 * Registration with R: the two routines R calls through .C, with the types
 * of their arguments, so that R checks every call's arguments before it
 * reaches the library, and finds the routines without a search of the
 * library's symbols on each call. Only the R package builds this file; the
 * library's symbols stay exported for direct native callers.
 */
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "tindrel.h"

namespace {

R_NativePrimitiveArgType simulate_types[] = {INTSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType outcome_types[] = {INTSXP};

const R_CMethodDef c_routines[] = {
    {"SimulateCoalescentTree", reinterpret_cast<DL_FUNC>(&SimulateCoalescentTree), 5,
     simulate_types},
    {"GetSimulationOutcome", reinterpret_cast<DL_FUNC>(&GetSimulationOutcome), 1, outcome_types},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" attribute_visible void R_init_tindrel(DllInfo *dll) {
    R_registerRoutines(dll, c_routines, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
