/* The parameter record of one scenario, for the native tests and the
 * benchmarks alike. */
#ifndef TINDREL_TEST_PARAMETERS_H
#define TINDREL_TEST_PARAMETERS_H

#include "tindrel.h"

inline SimulationParameters Parameters(int nbr_samples, double size_before, double size_after,
                                       double change_time, double model = 0.0) {
    SimulationParameters parameters;
    parameters.model = model;
    parameters.nbr_samples = nbr_samples;
    parameters.change_time = change_time;
    parameters.size_before = size_before;
    parameters.size_after = size_after;
    return parameters;
}

#endif
