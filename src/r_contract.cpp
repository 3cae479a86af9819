/*
 * The contract between the library and R: the outcome codes with their
 * names and messages (TINDREL_OUTCOMES in tindrel.h), the size of a node
 * record and the most children it holds, the bytes a lineage adds to a
 * store and the most mutations one genealogy carries, which R reads once
 * when tindrel loads (R/native.R) instead of keeping copies of its own;
 * and the refusal of a .Call routine's arguments, which R turns into its
 * classed error.
 */
#define R_NO_REMAP
#include <Rinternals.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"

namespace {

struct OutcomeEntry {
    int code;
    const char *name;
    const char *message;
};

#define TINDREL_OUTCOME_ENTRY(name, code, message) {code, #name, message},
constexpr OutcomeEntry kOutcomes[] = {TINDREL_OUTCOMES(TINDREL_OUTCOME_ENTRY)};
#undef TINDREL_OUTCOME_ENTRY
constexpr int kNbrOutcomes = static_cast<int>(sizeof kOutcomes / sizeof kOutcomes[0]);

/* An outcome's name as R knows it: TOO_MANY_CHILDREN as too_many_children. */
SEXP OutcomeName(const char *name) {
    char text[64];
    size_t k = 0;
    for (; name[k] != '\0' && k + 1 < sizeof text; ++k) {
        text[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
    }
    text[k] = '\0';
    return Rf_mkChar(text);
}

/* A list of `values` named by `names`, both of `count`. */
SEXP NamedList(SEXP *values, const char *const *names, int count) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) {
        SET_VECTOR_ELT(list, k, values[k]);
        SET_STRING_ELT(list_names, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

SEXP OutcomeTable(void) {
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, kNbrOutcomes));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kNbrOutcomes));
    SEXP messages = PROTECT(Rf_allocVector(STRSXP, kNbrOutcomes));
    for (int k = 0; k < kNbrOutcomes; ++k) {
        INTEGER(codes)[k] = kOutcomes[k].code;
        SET_STRING_ELT(names, k, OutcomeName(kOutcomes[k].name));
        SET_STRING_ELT(messages, k, Rf_mkChar(kOutcomes[k].message));
    }
    SEXP columns[] = {codes, names, messages};
    static const char *const kColumns[] = {"code", "name", "message"};
    SEXP table = NamedList(columns, kColumns, 3);
    UNPROTECT(3);
    return table;
}

}  // namespace

/*
 * R's entry, through .Call, without arguments: list(outcomes, node_bytes,
 * max_children, lineage_bytes, most_mean_mutations), the outcomes a list
 * of three vectors of one length (code, name, message), node_bytes the
 * size of a node record, max_children MAX_CHILDREN, lineage_bytes what
 * each lineage adds to a store beyond its 2 node slots less one (its slot
 * in `list` and its scratch), and most_mean_mutations MOST_MEAN_MUTATIONS.
 */
SEXP LibraryContract(void) {
    SEXP values[5];
    values[0] = PROTECT(OutcomeTable());
    values[1] = PROTECT(Rf_ScalarReal(static_cast<double>(sizeof(Node))));
    values[2] = PROTECT(Rf_ScalarInteger(MAX_CHILDREN));
    values[3] =
        PROTECT(Rf_ScalarReal(static_cast<double>(sizeof(Node *) + SCRATCH_BYTES_PER_LINEAGE)));
    values[4] = PROTECT(Rf_ScalarReal(MOST_MEAN_MUTATIONS));
    static const char *const kNames[] = {"outcomes", "node_bytes", "max_children", "lineage_bytes",
                                         "most_mean_mutations"};
    SEXP contract = NamedList(values, kNames, 5);
    UNPROTECT(5);
    return contract;
}

namespace {

/* Whether tindrel's namespace is loaded, asked without loading it. */
bool NamespaceLoaded(void) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("isNamespaceLoaded"), Rf_mkString("tindrel")));
    SEXP loaded = Rf_eval(call, R_BaseEnv);
    const bool answer =
        TYPEOF(loaded) == LGLSXP && XLENGTH(loaded) == 1 && LOGICAL(loaded)[0] == TRUE;
    UNPROTECT(1);
    return answer;
}

}  // namespace

void RefuseCall(const char *format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (NamespaceLoaded()) {
        SEXP call = PROTECT(Rf_lang2(Rf_install("native_refusal"), Rf_mkString(text)));
        SEXP space = PROTECT(R_FindNamespace(Rf_mkString("tindrel")));
        Rf_eval(call, space);
        UNPROTECT(2);
    }
    Rf_error("%s", text);
}
