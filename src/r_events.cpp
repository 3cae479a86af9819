/*
 * R's events: the user's interrupts (Ctrl-C) and R's time limits, seen
 * from inside a build: the host events of host_events.h, for R.
 *
 * A build looks for them every so often through HostInterruptPending.
 * R_CheckUserInterrupt would long-jump out of the build, past the store
 * and the open file, so it runs inside R_tryCatch, whose handlers for
 * "interrupt" and "error" take the event before any handler of the user's
 * can run (an error option, an interrupt option, a browser): no R code of
 * the user's runs while a build is suspended. The event is kept, and once
 * the entry point has closed its file, released the store and stored the
 * random state back, RaiseHostEvent delivers it as R's own: an interrupt
 * through R's interrupt machinery, a time limit as the error R raised.
 * The draws towards the next check are counted across builds and calls
 * (draws_towards_interrupt_check), so that many small builds look as often
 * as one large one.
 */
#define R_NO_REMAP
#include <R_ext/Utils.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include <cstring>

#include "internal.h"
#include "r_events.h"

/* R's flag that holds interrupts back (as suspendInterrupts() does), and
 * the one that says an interrupt came, which R declares for graphics
 * devices (R_ext/GraphicsDevice.h) but not in its API. They stay, for R's
 * API has no means that keeps what they give: R_CheckUserInterrupt is its
 * one way to take an interrupt, and it long-jumps; R_tryCatch catches that
 * jump, but runs R code of its own (tryCatch()) around the check, where an
 * interrupt let through would long-jump out of the build to a handler
 * outside it, past the store and the open file; and R_ToplevelExec, which
 * would not let it out, prints a time limit's error, runs the user's
 * interrupt option, and keeps neither event for R once the call has
 * cleaned up. The library sets the flag only around its own checks, and
 * reads the other only to deliver an interrupt that came after the last
 * check. (cran-comments.md says the same, for R CMD check's note on
 * entry points outside the API.) Rf_onintr, which delivers an interrupt
 * as R's own, is declared by Rinterface.h for front ends, for the same
 * want of an API one. */
extern "C" {
LibExtern Rboolean R_interrupts_suspended;
LibExtern int R_interrupts_pending;
}

long draws_towards_interrupt_check = 0;

namespace {

/* The condition caught by the last check and not yet delivered, kept from
 * the garbage collector, or R_NilValue. */
SEXP pending_event = nullptr;

/* Interrupts are held back (R_interrupts_suspended) while R runs the R
 * code of R_tryCatch, and let through only here, where its handlers
 * stand: an interrupt taken anywhere else would long-jump out of the build
 * to a handler outside it, past the store and the open file. */
SEXP CheckUserInterrupt(void *) {
    R_interrupts_suspended = FALSE;
    R_CheckUserInterrupt();
    R_interrupts_suspended = TRUE;
    return R_NilValue;
}

SEXP KeepEvent(SEXP condition, void *) {
    R_interrupts_suspended = TRUE;
    return condition;
}

}  // namespace

int HostInterruptPending(void) {
    /* Where R holds interrupts back, so does the build. */
    if (R_interrupts_suspended) return 0;
    R_interrupts_suspended = TRUE;
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
    SEXP event =
        R_tryCatch(CheckUserInterrupt, nullptr, classes, KeepEvent, nullptr, nullptr, nullptr);
    UNPROTECT(1);
    /* An interrupt that came while they were held back stays pending, for
     * the next check (or for R, after the call). */
    R_interrupts_suspended = FALSE;
    if (event == R_NilValue) return 0;
    if (pending_event == nullptr) {
        R_PreserveObject(event);
        pending_event = event;
    }
    return 1;
}

void RaiseHostEvent(void) {
    if (pending_event == nullptr) {
        /* An interrupt that came after the last check (or in a call too
         * short to check) is R's, as it would be at R's next check; taken
         * here, it reaches the caller's handlers around this call rather
         * than whatever R code runs next. */
        if (R_interrupts_pending && !R_interrupts_suspended) Rf_onintr();
        return;
    }
    SEXP event = PROTECT(pending_event);
    R_ReleaseObject(event);
    pending_event = nullptr;
    if (Rf_inherits(event, "interrupt")) {
        UNPROTECT(1);
        /* R's own interrupt: the user's handlers and interrupt option, then
         * back to the top level (or on, if a handler resumes). */
        Rf_onintr();
        return;
    }
    /* The error as R raised it, but without the call of the check, which
     * names R's condition machinery rather than anything of the user's. */
    SEXP names = Rf_getAttrib(event, R_NamesSymbol);
    if (TYPEOF(event) == VECSXP && TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < XLENGTH(names); ++i) {
            if (std::strcmp(CHAR(STRING_ELT(names, i)), "call") == 0)
                SET_VECTOR_ELT(event, i, R_NilValue);
        }
    }
    SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), event));
    Rf_eval(stop, R_BaseEnv);
    UNPROTECT(2);
}

namespace {

struct JumpGuard {
    void (*body)(void *);
    void (*release)(void *);
    void *data;
};

SEXP RunGuardedBody(void *guard) {
    const JumpGuard *g = static_cast<const JumpGuard *>(guard);
    g->body(g->data);
    return R_NilValue;
}

void ReleaseOnJump(void *guard, Rboolean jump) {
    const JumpGuard *g = static_cast<const JumpGuard *>(guard);
    if (jump) g->release(g->data);
}

}  // namespace

void RunReleasingOnJump(void (*body)(void *), void (*release)(void *), void *data) {
    JumpGuard guard = {body, release, data};
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(RunGuardedBody, &guard, ReleaseOnJump, &guard, token);
    UNPROTECT(1);
}
