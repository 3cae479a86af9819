/*
 * A scripted stand-in for R's random stream and for the library's host
 * events, linked into the native tests in place of R and host_events.cpp.
 * Every unif_rand call takes the next value of a script; GetRNGstate,
 * unif_rand and PutRNGstate are counted and logged in order, and so is the
 * delivery of an interrupt, so a test can assert exactly which draws were
 * made and when the interrupt reached R.
 */
#ifndef TINDREL_SCRIPTED_STREAM_H
#define TINDREL_SCRIPTED_STREAM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scripted {

/* Starts a fresh script: these uniforms first, then `then` for every later
 * draw (a value of 0 or below makes running past the script a test
 * failure). Clears the counters, the log and any planned interrupt. */
void Script(std::vector<double> uniforms, double then = 0.0);

/* Starts a fresh script of pseudo-random uniforms in (0, 1) from `seed`. */
void ScriptRandom(std::uint64_t seed);

/* The interrupt check reports an interrupt on its `check`-th call (1-based). */
void InterruptAtCheck(long check);

/* The next interrupt check runs `run` first, as R may run R code there. */
void DuringInterruptCheck(std::function<void()> run);

long Draws();
long GetCalls();
long PutCalls();
long InterruptChecks();

/* "G" for GetRNGstate, "u" for each draw, "P" for PutRNGstate and "I" for
 * an interrupt delivered to R, in order; runs of draws longer than a few
 * are kept as counts, e.g. "Gu{12}P". */
std::string CallLog();

}  // namespace scripted

#endif
