/* The host layer (host_interface.cpp): the entry points of tindrel.h that
 * R calls through .C, and the claim of a call on the library that every
 * entry point shares. */
#ifndef TINDREL_HOST_INTERFACE_H
#define TINDREL_HOST_INTERFACE_H

#include "tindrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The claim of a call from R on the library, shared by every entry point
 * (the tree file's, the batches', the mutations'). While HostCallInProgress
 * is nonzero a new call must leave everything alone, R's random state
 * included: it asks before GetRNGstate, and claims the library with
 * BeginHostCall only once GetRNGstate has returned (which long-jumps when
 * R's state is damaged); EndHostCall lets go. */
int HostCallInProgress(void);
void BeginHostCall(void);
void EndHostCall(void);

#ifdef __cplusplus
}
#endif

#endif
