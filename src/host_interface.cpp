/*
 * Host interface: the routine R calls through .C.
 *
 * One call: GetRNGstate, acquire the store, open "tree.dat", build, write,
 * close, release, PutRNGstate. Every path keeps that pair of calls, releases
 * what it acquired, and leaves "tree.dat" empty unless a whole genealogy
 * was written, so an earlier call's tree is never taken for this one's. An
 * interrupt or a time limit that stopped the build reaches R after all of
 * that, as R's own (host_events.cpp).
 *
 * A call made while another is in progress (from R code that R runs while
 * a build is suspended) touches nothing, not even R's random state: it
 * returns at once with TINDREL_BUSY.
 */
#include <R_ext/Random.h>

#include <cstdio>

#include "internal.h"

namespace {

const char *const kTreeFileName = "tree.dat";

int last_outcome = TINDREL_NO_CALL_YET;

bool call_in_progress = false;

/* Truncates "tree.dat" where it can; used after a failed write. */
void EmptyTreeFile(void) {
    FILE *file = std::fopen(kTreeFileName, "w");
    if (file != nullptr) std::fclose(file);
}

/* Builds and writes one genealogy into an open file and an acquired store;
 * returns the outcome. */
int BuildAndWrite(const SimulationParameters *parameters, FILE *file) {
    const int n = parameters->nbr_samples;
    if (parameters->model == 0.0) {
        BuildTreeGenerations(parameters);
    } else {
        BuildTreeHudson(parameters);
    }
    if (build_failure != 0) return build_failure;
    if (parameters->model == 0.0) {
        PrintTree(&tree[nbr_nodes - 1], file);
    } else {
        /* The same text as PrintTree's on slot 2n - 2, read from a copy of
         * the internal nodes in slot order instead of all over the store. */
        PrintStoredGenealogy(n, file);
    }
    return std::ferror(file) ? TINDREL_FILE_NOT_WRITTEN : TINDREL_TREE_WRITTEN;
}

/* Whether the store's node slots should come zero-filled: only for the
 * Wright-Fisher builder, which then skips its reset, and only for a store
 * so large that it comes straight from the system, whose fresh pages are
 * zero anyway (glibc maps every block of 32 MiB and more). A smaller block
 * may be reused from the heap and cleared in full, which costs more than
 * the builder's reset of one line of memory per slot. */
bool ZeroFilledNodesPay(const SimulationParameters *parameters) {
    const double store_bytes = (2.0 * parameters->nbr_samples - 1.0) * sizeof(Node);
    return parameters->model == 0.0 && store_bytes >= 32.0 * 1024 * 1024;
}

}  // namespace

void SimulateCoalescentTree(const int *model, const int *nbr_samples, const int *size_before,
                            const int *size_after, const int *change_time) {
    if (call_in_progress) {
        last_outcome = TINDREL_BUSY;
        return;
    }
    /* GetRNGstate runs no R code of the user's, so nothing can call in
     * before the flag is up; if it fails, it long-jumps before anything
     * is acquired. */
    GetRNGstate();
    call_in_progress = true;
    SimulationParameters parameters;
    parameters.model = static_cast<double>(*model);
    parameters.nbr_samples = *nbr_samples;
    parameters.change_time = static_cast<double>(*change_time);
    parameters.size_before = static_cast<double>(*size_before);
    parameters.size_after = static_cast<double>(*size_after);
    const bool supported = parameters.model == 0.0 || parameters.model == 1.0;
    const bool buildable = supported && parameters.nbr_samples >= 2;

    /* The store's scratch (for the Wright-Fisher merge pass, or the copy
     * the coalescent genealogy is written from) comes and goes with it. */
    const bool stored =
        buildable && AcquireStore(parameters.nbr_samples, 1, ZeroFilledNodesPay(&parameters));
    FILE *file = std::fopen(kTreeFileName, "w");

    int outcome;
    if (!supported) {
        outcome = TINDREL_UNSUPPORTED_MODEL;
    } else if (!buildable) {
        outcome = TINDREL_SAMPLE_TOO_SMALL;
    } else if (!stored) {
        outcome = TINDREL_STORAGE_EXHAUSTED;
    } else if (file == nullptr) {
        outcome = TINDREL_FILE_NOT_OPENED;
    } else {
        outcome = BuildAndWrite(&parameters, file);
    }

    if (file != nullptr && std::fclose(file) != 0 && outcome == TINDREL_TREE_WRITTEN) {
        outcome = TINDREL_FILE_NOT_WRITTEN;
    }
    if (outcome == TINDREL_FILE_NOT_WRITTEN) EmptyTreeFile();
    if (stored) ReleaseStore();
    last_outcome = outcome;
    call_in_progress = false;
    PutRNGstate();
    RaiseHostEvent();
}

void GetSimulationOutcome(int *outcome) { *outcome = last_outcome; }
