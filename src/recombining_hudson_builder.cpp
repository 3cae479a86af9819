/* The coalescent along a recombining sequence, exactly: Hudson's ancestral recombination graph: not
 * built yet. */
#include "internal.h"

int BuildRecombiningHudson(int, const PopulationHistory *, const RateMap *, TreeSequence *) {
    return TINDREL_UNSUPPORTED_MODEL;
}
