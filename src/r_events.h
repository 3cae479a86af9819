/* R's events as the R layer's routines meet them (r_events.cpp): the
 * host events of host_events.h, and R's long jumps out of a routine that
 * makes R objects while it holds the library. */
#ifndef TINDREL_R_EVENTS_H
#define TINDREL_R_EVENTS_H

#include "host_events.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RunReleasingOnJump runs body(data), during which R may long-jump out
 * (an allocation R refuses raises its error); release(data) then runs
 * before the jump goes on, so that a call that made R objects while it
 * held the library lets it go, and stores R's random state back, as it
 * would have on returning. */
void RunReleasingOnJump(void (*body)(void *), void (*release)(void *), void *data);

#ifdef __cplusplus
}
#endif

#endif
