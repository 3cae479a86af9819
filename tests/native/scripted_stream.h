/*
 * A scripted stand-in for R's random stream and for the library's host
 * events, linked into the native tests and the fuzz targets in place of R
 * and r_events.cpp. Every unif_rand call takes the next value of a
 * script, a fuzz input or a fixed generator; GetRNGstate, unif_rand and
 * PutRNGstate are counted and logged in order, and so is the delivery of
 * an interrupt, so a caller can assert exactly which draws were made and
 * when the interrupt reached R. Nothing here depends on GoogleTest.
 */
#ifndef TINDREL_SCRIPTED_STREAM_H
#define TINDREL_SCRIPTED_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scripted {

/* Each of these starts a fresh stream, and clears the counters, the log,
 * any planned interrupt, and the draws counted towards the next interrupt
 * check (draws_towards_interrupt_check):
 * Script: these uniforms first, then `then` for every later draw (a value
 * of 0 or below makes running past the script a failure, reported through
 * RanPastScript).
 * ScriptRandom: pseudo-random uniforms in (0, 1) from `seed` (splitmix64,
 * 52 bits, so the values run from 2^-53 to 1 - 2^-53).
 * ScriptBytes: the uniforms encoded in `bytes`, eight bytes a value mapped
 * as ScriptRandom maps its numbers, then those of ScriptRandom(seed). */
void Script(std::vector<double> uniforms, double then = 0.0);
void ScriptRandom(std::uint64_t seed);
void ScriptBytes(const std::uint8_t *bytes, std::size_t size, std::uint64_t seed);

/* The interrupt check reports an interrupt on its `check`-th call (1-based)
 * since the stream started; 0 never. */
void InterruptAtCheck(long check);

/* The next interrupt check runs `run` first, as R may run R code there. */
void DuringInterruptCheck(std::function<void()> run);

/* The counts R's rpois returns, in order (0 once they are used up), and
 * the means it was asked for since the stream started; each call is "p"
 * in the log. */
void ScriptPoisson(std::vector<double> counts);
std::vector<double> PoissonMeans();

long Draws();
long GetCalls();
long PutCalls();
long InterruptChecks();
/* Whether the check has reported an interrupt since the stream started. */
bool InterruptReported();
/* Draws made outside a GetRNGstate ... PutRNGstate bracket, and interrupts
 * delivered inside one, since the stream started. */
long DrawsOutsideBracket();
long EventsRaisedInsideBracket();

/* "G" for GetRNGstate, "u" for each draw, "P" for PutRNGstate and "I" for
 * an interrupt delivered to R, in order; runs of draws longer than a few
 * are kept as counts, e.g. "Gu{12}P". */
std::string CallLog();

}  // namespace scripted

/* Called when a draw runs past a script that forbids it (its number, from
 * 1). The default prints and aborts; the GoogleTest tests replace it with
 * a test failure (scripted_failure.cpp). */
void ScriptedStreamRanPast(long draw);

#endif
