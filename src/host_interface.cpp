/*
 * Host interface: the routine R calls through .C.
 *
 * One call: GetRNGstate, acquire the store, open "tree.dat", build, write,
 * close, release, PutRNGstate. Every path keeps that pair of calls, releases
 * what it acquired, and leaves "tree.dat" empty unless a whole genealogy
 * was written, so an earlier call's tree is never taken for this one's. An
 * interrupt or a time limit that stopped the build reaches R after all of
 * that, as R's own (r_events.cpp).
 *
 * A call made while another is in progress (from R code that R runs while
 * a build is suspended) touches nothing, not even R's random state: it
 * returns at once with TINDREL_BUSY.
 */
#include <R_ext/Random.h>

#include <cmath>
#include <cstdio>

#include "internal.h"

namespace {

const char *const kTreeFileName = "tree.dat";

int last_outcome = TINDREL_NO_CALL_YET;
double last_failure_time = 0.0;

bool call_in_progress = false;

/* One simulation as a call describes it: the model code, n, and either
 * the one change of size or a history. */
struct Simulation {
    double model;
    int nbr_samples;
    const SimulationParameters *parameters; /* or null, with a history */
    const PopulationHistory *history;
};

/* Truncates "tree.dat" where it can; used after a failed write. */
void EmptyTreeFile(void) {
    FILE *file = std::fopen(kTreeFileName, "w");
    if (file != nullptr) std::fclose(file);
}

/* Builds and writes one genealogy into an open file and an acquired store;
 * returns the outcome. */
int BuildAndWrite(const Simulation &simulation, FILE *file) {
    const int n = simulation.nbr_samples;
    const bool generations = simulation.model == 0.0;
    if (simulation.history == nullptr) {
        if (generations) {
            BuildTreeGenerations(simulation.parameters);
        } else {
            BuildTreeHudson(simulation.parameters);
        }
    } else if (generations) {
        BuildTreeGenerationsHistory(n, simulation.history);
    } else {
        BuildTreeHudsonHistory(n, simulation.history);
    }
    if (build_failure != 0) return build_failure;
    if (generations) {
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
bool ZeroFilledNodesPay(const Simulation &simulation) {
    const double store_bytes = (2.0 * simulation.nbr_samples - 1.0) * sizeof(Node);
    return simulation.model == 0.0 && store_bytes >= 32.0 * 1024 * 1024;
}

/* One call, from GetRNGstate to PutRNGstate (see the top of this file). */
void Simulate(const Simulation &simulation) {
    const bool supported = simulation.model == 0.0 || simulation.model == 1.0;
    const bool buildable = supported && simulation.nbr_samples >= 2;
    const bool has_epochs = simulation.history == nullptr || simulation.history->nbr_epochs >= 1;

    /* The store's scratch (for the Wright-Fisher merge pass, or the copy
     * the coalescent genealogy is written from) comes and goes with it. */
    const bool stored = buildable && has_epochs &&
                        AcquireStore(simulation.nbr_samples, 1, ZeroFilledNodesPay(simulation));
    FILE *file = std::fopen(kTreeFileName, "w");

    int outcome;
    build_failure_generation = std::nan("");
    if (!supported) {
        outcome = TINDREL_UNSUPPORTED_MODEL;
    } else if (!buildable) {
        outcome = TINDREL_SAMPLE_TOO_SMALL;
    } else if (!has_epochs) {
        outcome = TINDREL_EMPTY_HISTORY;
    } else if (!stored) {
        outcome = TINDREL_STORAGE_EXHAUSTED;
    } else if (file == nullptr) {
        outcome = TINDREL_FILE_NOT_OPENED;
    } else {
        outcome = BuildAndWrite(simulation, file);
    }

    if (file != nullptr && std::fclose(file) != 0 && outcome == TINDREL_TREE_WRITTEN) {
        outcome = TINDREL_FILE_NOT_WRITTEN;
    }
    if (outcome == TINDREL_FILE_NOT_WRITTEN) EmptyTreeFile();
    if (stored) ReleaseStore();
    last_outcome = outcome;
    last_failure_time =
        outcome == TINDREL_TOO_MANY_CHILDREN ? build_failure_generation : std::nan("");
}

}  // namespace

int HostCallInProgress(void) { return call_in_progress ? 1 : 0; }

void BeginHostCall(void) { call_in_progress = true; }

void EndHostCall(void) { call_in_progress = false; }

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
    Simulate(Simulation{parameters.model, parameters.nbr_samples, &parameters, nullptr});
    call_in_progress = false;
    PutRNGstate();
    RaiseHostEvent();
}

void SimulateHistoryTree(const int *model, const int *nbr_samples, const int *nbr_epochs,
                         const double *sizes, const double *starts, const double *growth) {
    if (call_in_progress) {
        last_outcome = TINDREL_BUSY;
        return;
    }
    GetRNGstate();
    call_in_progress = true;
    const PopulationHistory history = {*nbr_epochs, sizes, starts, growth};
    Simulate(Simulation{static_cast<double>(*model), *nbr_samples, nullptr, &history});
    call_in_progress = false;
    PutRNGstate();
    RaiseHostEvent();
}

void GetSimulationOutcome(int *outcome) { *outcome = last_outcome; }

void GetSimulationFailureTime(double *time) { *time = last_failure_time; }
