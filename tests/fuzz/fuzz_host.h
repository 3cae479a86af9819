/*
 * A stand-in for R linked into the fuzz targets: GetRNGstate, unif_rand,
 * PutRNGstate, and the library's host events (HostInterruptPending,
 * RaiseHostEvent). Draws come from
 * the fuzz input, eight bytes per value, and once the input is used up
 * from a fixed generator, so every input replays exactly. Nothing here
 * depends on GoogleTest.
 */
#ifndef TINDREL_FUZZ_HOST_H
#define TINDREL_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_host {

/* Restarts the stream: the uniforms encoded in `bytes`, then values of a
 * generator started from `seed`. Clears the counters and any planned
 * interrupt. Every value lies strictly between 0 and 1. */
void UseStream(const std::uint8_t *bytes, std::size_t size, std::uint64_t seed);

/* The interrupt check reports an interrupt on its `check`-th call from now
 * (1-based); 0 never. */
void InterruptAtCheck(long check);

long Draws();
long GetCalls();
long PutCalls();
long InterruptChecks();
/* Whether the check has reported an interrupt since UseStream. */
bool InterruptReported();
/* Draws made before the first GetRNGstate and after the last PutRNGstate
 * since UseStream. */
long DrawsOutsideBracket();

/* A branch length as printf writes it with "%10.6f", at any width: the
 * reference the targets hold the library's output to. */
std::string FormatLength(double length);

}  // namespace fuzz_host

#endif
