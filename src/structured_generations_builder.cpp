/* Not built yet. */
#include "internal.h"

void BuildTreeStructuredGenerations(int, const int *, const Demography *) {
    if (!BeginBuild()) return;
    EndBuild(TINDREL_UNSUPPORTED_MODEL);
}
