/*
 * Replays a byte buffer as uniform draws and stages one host interrupt at a chosen check, counting
 * calls as it goes. UseStream must come first in each run, because all state sits in file-level
 * variables that would otherwise carry over. Draws and interrupts meet in one flag, set by
 * GetRNGstate and cleared by PutRNGstate: a draw outside that bracket is only counted, whereas an
 * interrupt raised inside it aborts the process.
 */
#include "fuzz_host.h"

#include "internal.h"

#include <R_ext/Random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const std::uint8_t *stream_bytes = nullptr;
std::size_t stream_left = 0;
std::uint64_t generator_state = 0;
long draws = 0, get_calls = 0, put_calls = 0, interrupt_checks = 0;
long interrupt_at = 0;
bool interrupt_reported = false;
bool event_pending = false;
// A flag, not a depth: one PutRNGstate closes the bracket however many GetRNGstate calls came
// before.
bool bracket_open = false;
long draws_outside_bracket = 0;

std::uint64_t NextGenerated() {
    /* splitmix64 */
    std::uint64_t z = (generator_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/* 52 bits to (0, 1): the smallest value is 2^-53, the largest 1 - 2^-53,
 * both exact, so u is never 0 or 1 whatever the bytes. */
double ToUniform(std::uint64_t bits) {
    // Dropping 12 bits leaves room for the added half: the sum needs at most 53 significant bits,
    // so it is not rounded.
    return (static_cast<double>(bits >> 12) + 0.5) / 4503599627370496.0;
}

}  // namespace

namespace fuzz_host {

void UseStream(const std::uint8_t *bytes, std::size_t size, std::uint64_t seed) {
    // Only the pointer is kept, so the buffer must outlive the draws.
    stream_bytes = bytes;
    stream_left = size;
    generator_state = seed;
    draws = get_calls = put_calls = interrupt_checks = 0;
    interrupt_at = 0;
    interrupt_reported = false;
    event_pending = false;
    bracket_open = false;
    draws_outside_bracket = 0;
}

// Stored as an absolute count: after 5 checks, an argument of 3 gives 8, and the third check from
// now reports.
void InterruptAtCheck(long check) { interrupt_at = check == 0 ? 0 : interrupt_checks + check; }

long Draws() { return draws; }
long GetCalls() { return get_calls; }
long PutCalls() { return put_calls; }
long InterruptChecks() { return interrupt_checks; }
bool InterruptReported() { return interrupt_reported; }
long DrawsOutsideBracket() { return draws_outside_bracket; }

}  // namespace fuzz_host

extern "C" {

void GetRNGstate(void) {
    ++get_calls;
    bracket_open = true;
}

void PutRNGstate(void) {
    ++put_calls;
    bracket_open = false;
}

double unif_rand(void) {
    ++draws;
    if (!bracket_open) ++draws_outside_bracket;
    std::uint64_t bits;
    if (stream_left >= sizeof bits) {
        std::memcpy(&bits, stream_bytes, sizeof bits);
        stream_bytes += sizeof bits;
        stream_left -= sizeof bits;
    } else {
        // A tail shorter than eight bytes is dropped: 20 bytes give two draws, then the generator
        // takes over.
        stream_left = 0;
        bits = NextGenerated();
    }
    return ToUniform(bits);
}

}  // extern "C"

/* In place of host_events.cpp: an interrupt reported here is delivered by
 * RaiseHostEvent, which in R long-jumps; here it only clears it. */
int HostInterruptPending(void) {
    ++interrupt_checks;
    if (interrupt_at != 0 && interrupt_checks == interrupt_at) {
        interrupt_reported = true;
        event_pending = true;
        return 1;
    }
    return 0;
}

void RaiseHostEvent(void) {
    // R's long jump would skip a PutRNGstate still to come, so the bracket must be closed first.
    if (event_pending && bracket_open) {
        std::fprintf(stderr, "an interrupt delivered before PutRNGstate\n");
        std::abort();
    }
    event_pending = false;
}

std::string fuzz_host::FormatLength(double length) {
    char small[64];
    const int needed = std::snprintf(small, sizeof small, "%10.6f", length);
    // The returned count excludes the terminator, so 64 characters already need the larger buffer;
    // 1e308 takes 316.
    if (needed < static_cast<int>(sizeof small)) return small;
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::snprintf(large.data(), large.size(), "%10.6f", length);
    return large.data();
}
