/*
 * tindrel: genealogies of n sampled lineages in a population whose size
 * changes once, under a discrete-generation Wright-Fisher model or the
 * continuous-time coalescent, written as one Newick line to "tree.dat".
 *
 * This is the library's one public header. Read it first: it declares the
 * store that holds a genealogy, the routines that fill and print it, and
 * the outcome codes that tell a caller what the last simulation did.
 *
 * Every random number comes from R's generator (GetRNGstate, unif_rand,
 * PutRNGstate), so a seed set in R reproduces a genealogy exactly.
 */
#ifndef TINDREL_H
#define TINDREL_H

#include <stdio.h>

#if defined(__GNUC__) || defined(__clang__)
#define TINDREL_EXPORT __attribute__((visibility("default")))
#else
#define TINDREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Most children one node can hold. */
#define MAX_CHILDREN 50

/* One node of the genealogy; its id is its slot in `tree`. */
typedef struct Node {
    int id;
    double time;         /* age, counted backwards from the sample */
    int nbr_children;    /* 0 marks a leaf */
    int parent_label;    /* parent drawn this generation (Wright-Fisher) */
    struct Node *parent; /* NULL for the root and unmerged lineages */
    struct Node *children[MAX_CHILDREN];
} Node;

/* What the entry point hands to a builder. With sizes and a change time of
 * 0 or more, every age is 0 or more. A builder called directly takes any
 * values: for the coalescent a negative change time sets the clock back to
 * it at the first draw, and a negative size makes waiting times negative,
 * so ages can fall below 0. */
typedef struct SimulationParameters {
    double model; /* 0.0 or 1.0; no builder reads it */
    int nbr_samples;
    double change_time;
    double size_before;
    double size_after;
} SimulationParameters;

/* The store: one per loaded library, so one simulation at a time. */
extern TINDREL_EXPORT Node *tree;    /* 2n - 1 node slots */
extern TINDREL_EXPORT Node **list;   /* n lineage slots, active ones first */
extern TINDREL_EXPORT int nbr_nodes; /* slots used by the Wright-Fisher builder */
extern TINDREL_EXPORT int seed;      /* always 0; nothing reads it */

/*
 * Outcome of the last call of SimulateCoalescentTree. Every outcome except
 * TINDREL_TREE_WRITTEN leaves "tree.dat" empty (where it can be created).
 * The routines R calls through .Call report the same codes; the last two
 * only they.
 *
 * The codes are listed once, each with its name and its message, as
 * TINDREL_OUTCOMES(X), which expands X(NAME, code, "message") for every
 * outcome: the enum below makes TINDREL_NAME of each, and the library's
 * contract with R (LibraryContract) hands R the codes with their names (in
 * lower case) and messages, so that the two never go out of step.
 */
#define TINDREL_OUTCOMES(X)                                                                       \
    X(NO_CALL_YET, -1, "no simulation since the library loaded")                                  \
    X(TREE_WRITTEN, 0, "the genealogy was written")                                               \
    X(UNSUPPORTED_MODEL, 1, "the model code is other than 0 (Wright-Fisher) or 1 (coalescent)")   \
    X(SAMPLE_TOO_SMALL, 2, "the sample has fewer than 2 lineages")                                \
    X(STORAGE_EXHAUSTED, 3, "the store of the genealogy could not be acquired")                   \
    X(FILE_NOT_OPENED, 4, "the file (or the in-memory stream) could not be opened")               \
    /* more than MAX_CHILDREN lineages drew one parent in one generation */                       \
    X(TOO_MANY_CHILDREN, 5, "more lineages found one parent in one generation than a node holds") \
    X(INTERRUPTED, 6, "the user interrupted the simulation, or a time limit was reached")         \
    X(FILE_NOT_WRITTEN, 7, "writing or closing the file (or the in-memory stream) failed")        \
    /* only a builder called directly sees it (build_failure): the entry                          \
     * point's integers keep the clock finite */                                                  \
    X(CLOCK_OUT_OF_RANGE, 8,                                                                      \
      "the parameters sent the coalescent clock past every boundary (not a number, or "           \
      "overflow)")                                                                                \
    /* this call was made from R code run while that one's build was                              \
     * suspended: nothing was done, not even GetRNGstate, and "tree.dat" was                      \
     * not touched */                                                                             \
    X(BUSY, 9, "another call of the library was in progress")                                     \
    X(EMPTY_HISTORY, 10, "the population history has no epochs")                                  \
    /* R checks such a tree and says what is wrong */                                             \
    X(MALFORMED_TREE, 11, "a tree handed over is not a rooted tree of the library's reading")     \
    /* with room for the draw around the mean: 2^31 - 2^20 */                                     \
    X(TOO_MANY_SITES, 12, "a genealogy expects more mutations than a 32-bit count holds")

enum {
#define TINDREL_OUTCOME_CODE(name, code, message) TINDREL_##name = code,
    TINDREL_OUTCOMES(TINDREL_OUTCOME_CODE)
#undef TINDREL_OUTCOME_CODE
};

/*
 * Host entry, called through R's .C with five integer vectors: the model
 * code (0 Wright-Fisher, 1 coalescent), n, the size before the change, the
 * size after it, and the change time. Writes "tree.dat" in the working
 * directory and nothing else.
 */
TINDREL_EXPORT void SimulateCoalescentTree(const int *model, const int *nbr_samples,
                                           const int *size_before, const int *size_after,
                                           const int *change_time);

/* Writes the outcome code of the last SimulateCoalescentTree call.
 *
 * After TINDREL_INTERRUPTED the call does not return normally: once it has
 * cleaned up (file closed, store released, random state stored back), the
 * interrupt reaches R as R's own, or the time limit as R's error, so that
 * a loop of direct calls stops as any long computation does. A caller
 * that catches the condition reads the outcome as usual. */
TINDREL_EXPORT void GetSimulationOutcome(int *outcome);

/* Builders: fill the store designated by `tree` and `list`. */
TINDREL_EXPORT void BuildTreeHudson(const SimulationParameters *parameters);
TINDREL_EXPORT void BuildTreeGenerations(const SimulationParameters *parameters);

/* Why the last builder call abandoned its genealogy: 0 when it finished,
 * otherwise TINDREL_TOO_MANY_CHILDREN, TINDREL_INTERRUPTED,
 * TINDREL_CLOCK_OUT_OF_RANGE, or TINDREL_BUSY for a builder called while
 * another build was in progress (it then touched nothing).
 *
 * An abandoned store holds no genealogy: its slots are in no state that a
 * caller may read or print, and the builder spends nothing on putting
 * them in one (an interrupt returns at once at any n). It is still the
 * caller's storage, safe to release or to build in again. A direct caller
 * checks build_failure before printing (the entry point does). */
extern TINDREL_EXPORT int build_failure;

/*
 * Population histories: several epochs, each of one size or growing.
 * Epoch i begins at starts[i] generations back from the sample (starts[0]
 * is 0, the rest increasing) with size sizes[i], in gene copies, at its
 * start; going back in time within it the size is
 * sizes[i] * exp(-growth[i] * (t - starts[i])), so a positive growth rate
 * is a population that has grown towards the present. The last epoch
 * lasts for ever.
 */
typedef struct PopulationHistory {
    int nbr_epochs;
    const double *sizes;
    const double *starts;
    const double *growth;
} PopulationHistory;

/*
 * Builders that follow a history, into the same store as the builders
 * above, with the same draws where a history has one change of size and
 * no growth (sizes {before, after}, starts {0, change_time}, change_time
 * above 0):
 * - BuildTreeHudsonHistory: in epoch i, k lineages at clock t draw u;
 *   e = (-2 ln(1 - u)) / ((k - 1) k), as BuildTreeHudson forms it; without
 *   growth w = e sizes[i]; with growth g, x = g (sizes[i] exp(-g (t -
 *   starts[i]))) e and w = log1p(x) / g, or no merge where x <= -1. A
 *   proposal t + w not strictly below the next epoch's start is
 *   discarded: the clock moves to that start, and draws afresh in the
 *   next epoch. The pair is drawn and merged as BuildTreeHudson does.
 * - BuildTreeGenerationsHistory: generation g uses the last epoch whose
 *   start is at most g (the first below starts[1]), with N = max(1,
 *   trunc(sizes[i] exp(-growth[i] (g - starts[i])))) parents; everything
 *   else is BuildTreeGenerations'.
 * build_failure says how they ended, TINDREL_EMPTY_HISTORY included.
 */
TINDREL_EXPORT void BuildTreeHudsonHistory(int nbr_samples, const PopulationHistory *history);
TINDREL_EXPORT void BuildTreeGenerationsHistory(int nbr_samples, const PopulationHistory *history);

/*
 * Host entry for a history, called through R's .C: the model code (0
 * Wright-Fisher, 1 coalescent), n, the number of epochs as integers, and
 * the epochs' sizes, starts and growth rates as double vectors. Writes
 * "tree.dat" and records its outcome as SimulateCoalescentTree does.
 */
TINDREL_EXPORT void SimulateHistoryTree(const int *model, const int *nbr_samples,
                                        const int *nbr_epochs, const double *sizes,
                                        const double *starts, const double *growth);

/* The generation in which the last call's Wright-Fisher build found more
 * than MAX_CHILDREN lineages with one parent (TINDREL_TOO_MANY_CHILDREN),
 * or NaN. */
TINDREL_EXPORT void GetSimulationFailureTime(double *time);

/* Writes the sub-tree below `node` in Newick notation to `file`. */
TINDREL_EXPORT void PrintTree(const Node *node, FILE *file);

#ifdef __cplusplus
}
#endif

#endif
