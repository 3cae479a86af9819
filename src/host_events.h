/* What the core asks of its host while it builds or draws: whether an
 * interrupt is pending, and its delivery once a call has cleaned up.
 * r_events.cpp implements it for R; the native tests and the fuzz
 * targets link a scripted stand-in (tests/native/scripted_stream.cpp). */
#ifndef TINDREL_HOST_EVENTS_H
#define TINDREL_HOST_EVENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* HostInterruptPending is nonzero when the user interrupted R or a time
 * limit of R's was reached; it never long-jumps out of the caller, runs no
 * R code of the user's and draws nothing. The event is kept until
 * RaiseHostEvent delivers it to R as R's own (an interrupt, or the time
 * limit's error), which long-jumps: the entry point calls it last, once
 * everything is released. Nothing happens when no event is pending. */
int HostInterruptPending(void);
void RaiseHostEvent(void);

/* The draws made since HostInterruptPending was last asked, kept from
 * build to build, replicate to replicate and call to call, so that builds
 * and samples too small to reach kDrawsBetweenInterruptChecks on their own
 * still look for an interrupt about that often: a builder starts its count
 * from it and leaves its count in it, and the mutation loops add theirs
 * (InterruptDue below). Looking draws nothing, so when it happens changes
 * no draw. */
extern long draws_towards_interrupt_check;

#ifdef __cplusplus
}

/* Builders look for an interrupt after about this many draws. */
constexpr long kDrawsBetweenInterruptChecks = 1L << 20;

/* For the loops outside the builders (the mutations'): counts `draws`
 * towards the next look for an interrupt (draws_towards_interrupt_check)
 * and, when it is due, looks; returns whether an interrupt is pending.
 * `draws` is a double, so that callers form their products without
 * overflow (a long has 32 bits on some platforms); more than a check's
 * worth counts as one check's worth. */
inline bool InterruptDue(double draws) {
    draws_towards_interrupt_check += draws < kDrawsBetweenInterruptChecks
                                         ? static_cast<long>(draws)
                                         : kDrawsBetweenInterruptChecks;
    if (draws_towards_interrupt_check < kDrawsBetweenInterruptChecks) return false;
    draws_towards_interrupt_check = 0;
    return HostInterruptPending() != 0;
}
#endif

#endif
