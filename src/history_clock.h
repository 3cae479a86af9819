/* The clock of a population history as the builders that follow BuildTreeHudsonHistory
 * (hudson_builder.cpp) keep it: the epoch it is in, its waiting times, and the standard
 * coalescent's waiting time they scale (smc_prime_builder.cpp, structured_hudson_builder.cpp,
 * recombining_hudson_builder.cpp); and the parents of each generation as
 * BuildTreeGenerationsHistory (generations_builder.cpp) has them
 * (recombining_generations_builder.cpp, structured_generations_builder.cpp). Each operation is
 * rounded on its own, in the order of those builders (the library is built without contraction), so
 * that every time and size is theirs to the bit. */
#ifndef TINDREL_HISTORY_CLOCK_H
#define TINDREL_HISTORY_CLOCK_H

#include <climits>
#include <cmath>

#include "internal.h"

/* Where a clock stands in a population history: in epoch `epoch`, which
 * began at `start` with size `size` and grows at `growth`, and ends at
 * `next_start` (infinite for the last). */
struct HistoryEpoch {
    const PopulationHistory *history;
    int epoch;
    double start;
    double size;
    double growth;
    double next_start;
};

/* Moves the clock into epoch `epoch`, at its start. */
inline void EnterHistoryEpoch(HistoryEpoch *clock, int epoch) {
    const PopulationHistory *history = clock->history;
    clock->epoch = epoch;
    clock->start = history->starts[epoch];
    clock->size = history->sizes[epoch];
    clock->growth = history->growth[epoch];
    clock->next_start = epoch + 1 < history->nbr_epochs ? history->starts[epoch + 1] : HUGE_VAL;
}

/* The waiting time from time `t` in the clock's epoch for a standard time
 * e: w = e S, or with growth x = g S(t) e and w = log1p(x) / g (HUGE_VAL
 * where x <= -1), as BuildTreeHudsonHistory forms it. */
inline double HistoryWaitingTime(const HistoryEpoch &clock, double t, double e) {
    if (clock.growth == 0.0) return e * clock.size;
    const double size_now = clock.size * std::exp(-clock.growth * (t - clock.start));
    const double x = clock.growth * size_now * e;
    return x <= -1.0 ? HUGE_VAL : std::log1p(x) / clock.growth;
}

/* A waiting time of the standard coalescent for `count` lineages, one
 * draw: -2 ln(1 - u) / ((count - 1) count), as hudson_builder.cpp forms
 * it. */
inline double StandardWaitingTime(double count) {
    double a = std::log(1.0 - unif_rand());
    a = a * -2.0;
    const double b = (count - 1.0) * count;
    return a / b;
}

/* A size as a whole number of gene copies, as BuildTreeGenerationsHistory
 * cuts it: toward zero, held at the ends of the 32-bit range, and a size
 * that is not a number taken as 0; a history's sizes are at least 1. */
inline double CutParents(double size) {
    int cut;
    if (std::isnan(size)) {
        cut = 0;
    } else if (size >= static_cast<double>(INT_MAX)) {
        cut = INT_MAX;
    } else if (size <= static_cast<double>(INT_MIN)) {
        cut = INT_MIN;
    } else {
        cut = static_cast<int>(size);
    }
    return static_cast<double>(cut < 1 ? 1 : cut);
}

/* The parents of each generation of a population history, asked for in
 * order of generation, as BuildTreeGenerationsHistory's schedule gives
 * them (the Wright-Fisher builders along a sequence and of demes). */
struct HistoryParents {
    const PopulationHistory *history;
    int epoch;
    double parents; /* the epoch's, when it does not grow */
};

inline void EnterParentsEpoch(HistoryParents *schedule, int epoch) {
    schedule->epoch = epoch;
    schedule->parents = CutParents(schedule->history->sizes[epoch]);
}

inline double ParentsOf(HistoryParents *schedule, double g) {
    const PopulationHistory *const history = schedule->history;
    while (schedule->epoch + 1 < history->nbr_epochs && history->starts[schedule->epoch + 1] <= g) {
        EnterParentsEpoch(schedule, schedule->epoch + 1);
    }
    const int i = schedule->epoch;
    if (history->growth == nullptr || history->growth[i] == 0.0) return schedule->parents;
    return CutParents(history->sizes[i] * std::exp(-history->growth[i] * (g - history->starts[i])));
}

#endif
