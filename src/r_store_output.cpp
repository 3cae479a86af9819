/*
 * What the batches of genealogies share (r_store_output.h): each
 * replicate is written by the Newick writer into memory instead of
 * "tree.dat", or made into an ape tree from the store. A batch holds one
 * store, loads R's random state once and stores it back once, so its
 * genealogies, bytes and final random state are those of as many calls of
 * the entry point, one after the other.
 *
 * The text goes through an in-memory stream (open_memstream) where the C
 * library has one, through an anonymous temporary file otherwise. Ape
 * trees come from the one walk of the store (store_walk.cpp).
 */
#include "r_store_output.h"

#include <R_ext/Random.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "r_contract.h"
#include "r_events.h"
#include "r_lists.h"

#if defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || \
    defined(__NetBSD__)
#define TINDREL_HAVE_MEMSTREAM 1
#else
#define TINDREL_HAVE_MEMSTREAM 0
#endif

bool OpenLineStream(LineStream *out) {
    out->buffer = nullptr;
    out->size = 0;
#if TINDREL_HAVE_MEMSTREAM
    out->file = open_memstream(&out->buffer, &out->size);
#else
    out->file = std::tmpfile();
#endif
    return out->file != nullptr;
}

void CloseLineStream(LineStream *out) {
    if (out->file != nullptr) std::fclose(out->file);
    std::free(out->buffer);
    out->file = nullptr;
    out->buffer = nullptr;
}

/* The line just written (from the start of the stream), without its line
 * end, as an R string; null when the stream failed. */
SEXP TakeLine(LineStream *out, char **spare, size_t *spare_size) {
    if (std::fflush(out->file) != 0 || std::ferror(out->file)) return nullptr;
    const long length = std::ftell(out->file);
    if (length < 1) return nullptr;
    const char *text;
#if TINDREL_HAVE_MEMSTREAM
    text = out->buffer;
#else
    if (static_cast<size_t>(length) > *spare_size) {
        char *grown = static_cast<char *>(std::realloc(*spare, static_cast<size_t>(length)));
        if (grown == nullptr) return nullptr;
        *spare = grown;
        *spare_size = static_cast<size_t>(length);
    }
    std::rewind(out->file);
    if (std::fread(*spare, 1, static_cast<size_t>(length), out->file) !=
        static_cast<size_t>(length)) {
        return nullptr;
    }
    text = *spare;
#endif
    (void)spare;
    (void)spare_size;
    return Rf_mkCharLenCE(text, static_cast<int>(length - 1), CE_NATIVE);
}

SEXP StoreToPhylo(const Node *root, int n, const PhyloScratch &walk) {
    const int nbr_visited = WalkStore(root, walk.stack, walk.order);
    const int nbr_edges = nbr_visited - 1;
    SEXP edge = PROTECT(Rf_allocMatrix(INTSXP, nbr_edges, 2));
    SEXP lengths = PROTECT(Rf_allocVector(REALSXP, nbr_edges));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    int *const parents = INTEGER(edge);
    const int nbr_internal = WalkEdges(walk.order, nbr_visited, n, walk.numbers, parents,
                                       parents + nbr_edges, REAL(lengths), walk.tip_ids);
    char text[16];
    for (int k = 0; k < n; ++k) {
        std::snprintf(text, sizeof text, "%d", walk.tip_ids[k]);
        SET_STRING_ELT(labels, k, Rf_mkChar(text));
    }
    SEXP phylo = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(phylo, 0, edge);
    SET_VECTOR_ELT(phylo, 1, lengths);
    SET_VECTOR_ELT(phylo, 2, Rf_ScalarInteger(nbr_internal));
    SET_VECTOR_ELT(phylo, 3, labels);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(names, 0, Rf_mkChar("edge"));
    SET_STRING_ELT(names, 1, Rf_mkChar("edge.length"));
    SET_STRING_ELT(names, 2, Rf_mkChar("Nnode"));
    SET_STRING_ELT(names, 3, Rf_mkChar("tip.label"));
    Rf_setAttrib(phylo, R_NamesSymbol, names);
    Rf_setAttrib(phylo, R_ClassSymbol, Rf_mkString("phylo"));
    Rf_setAttrib(phylo, Rf_install("order"), Rf_mkString("cladewise"));
    UNPROTECT(5);
    return phylo;
}

const Node *StoredRoot(int n, bool generations) {
    return generations ? &tree[nbr_nodes - 1] : &tree[2 * n - 2];
}

/* A count of rows or replicates (one whole number from 0 to the longest
 * vector R makes), or an R error naming `what`. */
R_xlen_t ReadRowCount(SEXP count, const char *what) {
    double value;
    if (!ReadWholeNumber(count, 0.0, static_cast<double>(R_XLEN_T_MAX), &value)) {
        RefuseCall("%s must be one whole number from 0 to %.0f", what,
                   static_cast<double>(R_XLEN_T_MAX));
    }
    return static_cast<R_xlen_t>(value);
}

/* A flag: TRUE or FALSE, or an R error naming `what`. */
bool ReadFlag(SEXP flag, const char *what) {
    if (TYPEOF(flag) != LGLSXP || XLENGTH(flag) != 1 || LOGICAL(flag)[0] == NA_LOGICAL) {
        RefuseCall("%s must be TRUE or FALSE", what);
    }
    return LOGICAL(flag)[0] == TRUE;
}

/* The start of a batch, as of a call of the entry point: R's random state
 * loaded, the library claimed, and, where *outcome says there is
 * something to build, the store acquired; returns whether it is held
 * (*outcome says why not). EndBatch undoes it all, in reverse. */
bool BeginBatch(int n, int *outcome) {
    GetRNGstate();
    BeginHostCall();
    if (*outcome != TINDREL_TREE_WRITTEN) return false;
    const bool stored = AcquireStore(n, 1, 0) != 0;
    if (!stored) *outcome = TINDREL_STORAGE_EXHAUSTED;
    return stored;
}

void EndBatch(bool stored) {
    if (stored) ReleaseStore();
    EndHostCall();
    PutRNGstate();
}

SEXP BatchResult(SEXP replicates, int outcome, double replicate, double failure_time) {
    PROTECT(replicates); /* often just made, by the caller's argument */
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(result, 0, replicates);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(outcome));
    SET_VECTOR_ELT(result, 2, Rf_ScalarReal(replicate));
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(failure_time));
    UNPROTECT(2);
    return result;
}

namespace {

/* A batch of genealogies as Newick lines or ape trees, and where it
 * stands. */
struct NewickBatch {
    const GenealogyBatchPlan *plan;
    R_xlen_t count;
    bool phylo;
    SEXP lines; /* the lines, or the trees */
    R_xlen_t made;
    int outcome;
    double failure_time;
    bool stored;
    LineStream out;
    char *spare;
    size_t spare_size;
    PhyloScratch walk;
};

void BuildNewickBatch(void *data) {
    NewickBatch *batch = static_cast<NewickBatch *>(data);
    const GenealogyBatchPlan &plan = *batch->plan;
    const int n = plan.n;
    if (batch->stored && batch->phylo) {
        const size_t slots = 2 * static_cast<size_t>(n);
        batch->walk.stack = reinterpret_cast<const Node **>(R_alloc(slots, sizeof(Node *)));
        batch->walk.order = reinterpret_cast<const Node **>(R_alloc(slots, sizeof(Node *)));
        batch->walk.numbers = reinterpret_cast<int *>(R_alloc(slots, sizeof(int)));
        batch->walk.tip_ids = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n), sizeof(int)));
    }
    for (; batch->outcome == TINDREL_TREE_WRITTEN && batch->made < batch->count; ++batch->made) {
        batch->outcome = plan.build(plan.scenario, &batch->failure_time);
        if (batch->outcome != 0) return;
        if (batch->phylo) {
            SET_VECTOR_ELT(batch->lines, batch->made,
                           StoreToPhylo(StoredRoot(n, plan.generations), n, batch->walk));
            continue;
        }
        std::rewind(batch->out.file);
        if (plan.generations) {
            PrintTree(&tree[nbr_nodes - 1], batch->out.file);
        } else {
            PrintStoredGenealogy(n, batch->out.file);
        }
        SEXP line = TakeLine(&batch->out, &batch->spare, &batch->spare_size);
        if (line == nullptr) {
            batch->outcome = TINDREL_FILE_NOT_WRITTEN;
            return;
        }
        SET_STRING_ELT(batch->lines, batch->made, line);
    }
}

/* The stream closed, the store released, the library let go and R's
 * random state stored back. */
void EndNewickBatch(void *data) {
    NewickBatch *batch = static_cast<NewickBatch *>(data);
    if (!batch->phylo) CloseLineStream(&batch->out);
    std::free(batch->spare);
    batch->spare = nullptr;
    EndBatch(batch->stored);
}

}  // namespace

SEXP RunGenealogyBatch(const GenealogyBatchPlan &plan, R_xlen_t count, bool phylo) {
    if (HostCallInProgress()) {
        return BatchResult(Rf_allocVector(STRSXP, 0), TINDREL_BUSY, 1.0, std::nan(""));
    }
    NewickBatch batch = {};
    batch.plan = &plan;
    batch.count = count;
    batch.phylo = phylo;
    batch.lines = PROTECT(Rf_allocVector(phylo ? VECSXP : STRSXP, count));
    batch.outcome = plan.outcome;
    batch.failure_time = std::nan("");
    batch.stored = BeginBatch(plan.n, &batch.outcome);
    if (batch.stored && !phylo && !OpenLineStream(&batch.out))
        batch.outcome = TINDREL_FILE_NOT_OPENED;
    RunReleasingOnJump(BuildNewickBatch, EndNewickBatch, &batch);
    EndNewickBatch(&batch);

    SEXP lines = batch.lines;
    const R_xlen_t made = batch.made;
    const int outcome = batch.outcome;
    const double failure_time = batch.failure_time;
    SEXP result = PROTECT(BatchResult(made < count ? Rf_xlengthgets(lines, made) : lines, outcome,
                                      static_cast<double>(made + 1), failure_time));
    RaiseHostEvent();
    UNPROTECT(2);
    return result;
}
