/* The coalescent along a recombining sequence under SMC': not built yet. */
#include "internal.h"

int BuildSmcPrime(int, const PopulationHistory *, const RateMap *, TreeSequence *) {
    return TINDREL_UNSUPPORTED_MODEL;
}
