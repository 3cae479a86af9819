/* Records the native tests of tree sequences hold for the length of a
 * test: a recombination map and a tree sequence. */
#ifndef TINDREL_TREE_SEQUENCE_SUPPORT_H
#define TINDREL_TREE_SEQUENCE_SUPPORT_H

#include <utility>
#include <vector>

#include "internal.h"

/* A map of one or more intervals, held by value. */
struct MapFor {
    MapFor(std::vector<double> map_positions, std::vector<double> map_rates)
        : positions(std::move(map_positions)), rates(std::move(map_rates)), mass(positions.size()) {
        map = RateMap{static_cast<int>(rates.size()), positions.data(), rates.data(), mass.data()};
        PrepareRateMap(&map);
    }
    MapFor(const MapFor &) = delete;
    MapFor &operator=(const MapFor &) = delete;
    std::vector<double> positions, rates, mass;
    RateMap map;
};

/* A tree sequence for the length of a test. */
struct SequenceFor {
    SequenceFor() { InitTreeSequence(&sequence); }
    ~SequenceFor() { ReleaseTreeSequence(&sequence); }
    SequenceFor(const SequenceFor &) = delete;
    SequenceFor &operator=(const SequenceFor &) = delete;
    TreeSequence sequence;
};

#endif
