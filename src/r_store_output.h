/* What the batches of genealogies share (r_store_output.cpp), whatever
 * builds them: the stream their Newick lines are written into, ape trees
 * made from the store, the start and end of a batch as of a call of the
 * entry point, the reading of their counts and flags, and the batch itself,
 * replicates built into the store one by one and taken as lines or trees
 * (r_batches.cpp's one-deme batches, r_structured.cpp's demographies). */
#ifndef TINDREL_R_STORE_OUTPUT_H
#define TINDREL_R_STORE_OUTPUT_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstdio>

#include "internal.h"

/* Where the lines are written: a stream and, for an in-memory one, its
 * buffer. */
struct LineStream {
    FILE *file;
    char *buffer;
    size_t size;
};

bool OpenLineStream(LineStream *out);
void CloseLineStream(LineStream *out);

/* The line just written (from the start of the stream), without its line
 * end, as an R string; null when the stream failed. */
SEXP TakeLine(LineStream *out, char **spare, size_t *spare_size);

/* The scratch of the walk of the store that StoreToPhylo takes. */
struct PhyloScratch {
    const Node **stack;
    const Node **order;
    int *numbers;
    int *tip_ids;
};

/* The genealogy below `root` in the store as ape's read.tree makes it of
 * its Newick line (WalkEdges), each length exactly as simulated (the line
 * rounds it to six decimals). `walk` holds the scratch of the walk. */
SEXP StoreToPhylo(const Node *root, int n, const PhyloScratch &walk);

/* The root of the genealogy of n tips just built into the store: the last
 * node of a Wright-Fisher build (`generations`), node 2n - 2 otherwise. */
const Node *StoredRoot(int n, bool generations);

/* The start of a batch, as of a call of the entry point: R's random state
 * loaded, the library claimed, and, where *outcome says there is
 * something to build, the store acquired; returns whether it is held
 * (*outcome says why not). EndBatch undoes it all, in reverse. */
bool BeginBatch(int n, int *outcome);
void EndBatch(bool stored);

/* A batch's result: list(replicates, outcome, replicate, failure_time). */
SEXP BatchResult(SEXP replicates, int outcome, double replicate, double failure_time);

/* A count of rows or replicates (one whole number from 0 to the longest
 * vector R makes), or an R error naming `what`. */
R_xlen_t ReadRowCount(SEXP count, const char *what);

/* A flag: TRUE or FALSE, or an R error naming `what`. */
bool ReadFlag(SEXP flag, const char *what);

/* Builds one replicate of `scenario` into the store; returns 0 or why it
 * stopped, with the generation of a group too large in *failure_time. */
typedef int (*ReplicateBuilder)(const void *scenario, double *failure_time);

/* What a batch of genealogies builds: n tips, by the Wright-Fisher
 * builders or not (`generations`: where the root is, which writer writes
 * it), each replicate by `build` from `scenario`; `outcome` is
 * TINDREL_TREE_WRITTEN, or why nothing can be built. */
struct GenealogyBatchPlan {
    int n;
    bool generations;
    int outcome;
    const void *scenario;
    ReplicateBuilder build;
};

/*
 * `count` replicates of `plan` as Newick lines or, with `phylo`, ape trees
 * made from the store: list(lines, outcome, replicate, failure_time) as
 * SimulateNewickBatch (r_batches.cpp) describes it, R's random state
 * loaded once and stored back once. An interrupt reaches R as R's own once
 * everything is released. The caller has read and checked its arguments.
 */
SEXP RunGenealogyBatch(const GenealogyBatchPlan &plan, R_xlen_t count, bool phylo);

#endif
