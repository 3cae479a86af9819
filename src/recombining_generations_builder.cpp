/* The Wright-Fisher model along a recombining sequence: not built yet. */
#include "internal.h"

int BuildRecombiningGenerations(int, const PopulationHistory *, const RateMap *, TreeSequence *) {
    return TINDREL_UNSUPPORTED_MODEL;
}
