/*
 * Plays back a chosen sequence of uniforms, Poisson counts and interrupts to code that draws
 * through R's functions, and records how it used them. All state is at file level, so there is one
 * stream at a time. A Script, ScriptRandom or ScriptBytes call resets that state and picks the
 * source of draws. Planned interrupts, callbacks and Poisson counts must be set after it, because
 * the reset drops them.
 */
#include "scripted_stream.h"

#include <R_ext/Random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal.h"

namespace {

std::deque<double> script;
double after_script = 0.0;
const std::uint8_t *script_bytes = nullptr;
std::size_t script_bytes_left = 0;
bool random_script = false;
std::uint64_t random_state = 0;
long draws = 0, get_calls = 0, put_calls = 0, interrupt_checks = 0;
long interrupt_at = 0;
// interrupt_reported stays set until the next stream starts, while event_pending is cleared once
// the event is delivered.
bool interrupt_reported = false, event_pending = false, bracket_open = false;
long draws_outside_bracket = 0, events_inside_bracket = 0;
std::function<void()> during_check;
std::string log_text;
// Draws not yet written to log_text. Whatever appends a letter must call FlushDraws first, or
// these draws would be logged after it.
long pending_draws = 0;
std::deque<double> poisson_counts;
std::vector<double> poisson_means;

void FlushDraws() {
    if (pending_draws == 0) return;
    // Three draws give "uuu", four give "u{4}".
    log_text += pending_draws <= 3 ? std::string(static_cast<size_t>(pending_draws), 'u')
                                   : "u{" + std::to_string(pending_draws) + "}";
    pending_draws = 0;
}

/* 52 bits to (0, 1): the smallest value is 2^-53, the largest 1 - 2^-53,
 * both exact, so u is never 0 or 1 whatever the bits. */
double ToUniform(std::uint64_t bits) {
    // The shift leaves 52 bits, so adding 0.5 needs at most 53 significant bits, which a double
    // holds without rounding.
    return (static_cast<double>(bits >> 12) + 0.5) / 4503599627370496.0;
}

/* splitmix64 */
std::uint64_t NextRandomBits() {
    std::uint64_t z = (random_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// random_state is left alone, since ScriptRandom sets it before any generated draw.
void Restart() {
    script.clear();
    after_script = 0.0;
    script_bytes = nullptr;
    script_bytes_left = 0;
    random_script = false;
    draws = get_calls = put_calls = interrupt_checks = 0;
    interrupt_at = 0;
    interrupt_reported = event_pending = bracket_open = false;
    draws_outside_bracket = events_inside_bracket = 0;
    during_check = nullptr;
    pending_draws = 0;
    poisson_counts.clear();
    poisson_means.clear();
    log_text.clear();
    /* Every stream counts towards its first interrupt check from 0. */
    draws_towards_interrupt_check = 0;
}

}  // namespace

// Weak, so that an ordinary definition elsewhere in the link replaces it. A replacement may
// return, and unif_rand allows for that.
__attribute__((weak)) void ScriptedStreamRanPast(long draw) {
    std::fprintf(stderr, "draw %ld runs past the script\n", draw);
    std::abort();
}

namespace scripted {

void Script(std::vector<double> uniforms, double then) {
    Restart();
    script.assign(uniforms.begin(), uniforms.end());
    after_script = then;
}

void ScriptRandom(std::uint64_t seed) {
    Restart();
    random_script = true;
    random_state = seed;
}

// The bytes are not copied and must outlive the draws. ScriptRandom goes first because its reset
// would clear the pointer. With 20 bytes, two draws come from them, the last four are ignored and
// the generator takes over.
void ScriptBytes(const std::uint8_t *bytes, std::size_t size, std::uint64_t seed) {
    ScriptRandom(seed);
    script_bytes = bytes;
    script_bytes_left = size;
}

void InterruptAtCheck(long check) { interrupt_at = check; }

void DuringInterruptCheck(std::function<void()> run) { during_check = std::move(run); }

long Draws() { return draws; }
long GetCalls() { return get_calls; }
long PutCalls() { return put_calls; }
long InterruptChecks() { return interrupt_checks; }
bool InterruptReported() { return interrupt_reported; }
long DrawsOutsideBracket() { return draws_outside_bracket; }
long EventsRaisedInsideBracket() { return events_inside_bracket; }

void ScriptPoisson(std::vector<double> counts) {
    poisson_counts.assign(counts.begin(), counts.end());
}

std::vector<double> PoissonMeans() { return poisson_means; }

std::string CallLog() {
    FlushDraws();
    return log_text;
}

}  // namespace scripted

extern "C" {

void GetRNGstate(void) {
    FlushDraws();
    log_text += 'G';
    ++get_calls;
    bracket_open = true;
}

void PutRNGstate(void) {
    FlushDraws();
    log_text += 'P';
    ++put_calls;
    bracket_open = false;
}

double unif_rand(void) {
    ++draws;
    ++pending_draws;
    if (!bracket_open) ++draws_outside_bracket;
    if (script_bytes_left >= sizeof(std::uint64_t)) {
        std::uint64_t bits;
        // Copied because the input need not be aligned for a 64-bit read.
        std::memcpy(&bits, script_bytes, sizeof bits);
        script_bytes += sizeof bits;
        script_bytes_left -= sizeof bits;
        return ToUniform(bits);
    }
    if (random_script) return ToUniform(NextRandomBits());
    if (!script.empty()) {
        const double u = script.front();
        script.pop_front();
        return u;
    }
    if (after_script <= 0.0) {
        ScriptedStreamRanPast(draws);
        // Reached only if the handler returns; the caller then goes on with a valid uniform.
        return 0.5;
    }
    return after_script;
}

/* R's rpois, in the draws' log as "p": the next scripted count (0 once
 * they are used up), its mean kept for PoissonMeans. */
double Rf_rpois(double mean) {
    // Not counted in Draws or DrawsOutsideBracket.
    FlushDraws();
    log_text += 'p';
    poisson_means.push_back(mean);
    if (poisson_counts.empty()) return 0.0;
    const double count = poisson_counts.front();
    poisson_counts.pop_front();
    return count;
}

}  // extern "C"

/* In place of r_events.cpp. */
long draws_towards_interrupt_check = 0;

int HostInterruptPending(void) {
    ++interrupt_checks;
    if (during_check) {
        // Run from a copy, as clearing during_check destroys the stored callable. The callback may
        // therefore plan another one, or start a new stream.
        const std::function<void()> run = during_check;
        during_check = nullptr; /* once, and not from inside itself */
        run();
    }
    // Tested for equality, so with interrupt_at 2 the first and third checks return 0.
    if (interrupt_at == 0 || interrupt_checks != interrupt_at) return 0;
    interrupt_reported = true;
    event_pending = true;
    return 1;
}

// Without a pending event nothing is logged, so a second call after one interrupt adds no second
// "I".
void RaiseHostEvent(void) {
    if (!event_pending) return;
    if (bracket_open) ++events_inside_bracket;
    FlushDraws();
    log_text += 'I';
    event_pending = false;
}
