#include "scripted_stream.h"

#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal.h"

namespace {

std::deque<double> script;
double after_script = 0.0;
bool random_script = false;
std::uint64_t random_state = 0;
long draws = 0, get_calls = 0, put_calls = 0, interrupt_checks = 0;
long interrupt_at = 0;
bool event_pending = false;
std::function<void()> during_check;
std::string log_text;
long pending_draws = 0;

void FlushDraws() {
    if (pending_draws == 0) return;
    log_text += pending_draws <= 3 ? std::string(static_cast<size_t>(pending_draws), 'u')
                                   : "u{" + std::to_string(pending_draws) + "}";
    pending_draws = 0;
}

/* splitmix64, mapped to (0, 1) with 52 random bits: the largest value,
 * 1 - 2^-53, is still below 1. */
double NextRandom() {
    std::uint64_t z = (random_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 12) + 0.5) / 4503599627370496.0;
}

void ClearCounters() {
    draws = get_calls = put_calls = interrupt_checks = 0;
    interrupt_at = 0;
    event_pending = false;
    during_check = nullptr;
    pending_draws = 0;
    log_text.clear();
}

}  // namespace

namespace scripted {

void Script(std::vector<double> uniforms, double then) {
    script.assign(uniforms.begin(), uniforms.end());
    after_script = then;
    random_script = false;
    ClearCounters();
}

void ScriptRandom(std::uint64_t seed) {
    script.clear();
    random_script = true;
    random_state = seed;
    ClearCounters();
}

void InterruptAtCheck(long check) { interrupt_at = check; }

void DuringInterruptCheck(std::function<void()> run) { during_check = std::move(run); }

long Draws() { return draws; }
long GetCalls() { return get_calls; }
long PutCalls() { return put_calls; }
long InterruptChecks() { return interrupt_checks; }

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
}

void PutRNGstate(void) {
    FlushDraws();
    log_text += 'P';
    ++put_calls;
}

double unif_rand(void) {
    ++draws;
    ++pending_draws;
    if (random_script) return NextRandom();
    if (!script.empty()) {
        const double u = script.front();
        script.pop_front();
        return u;
    }
    if (after_script <= 0.0) {
        ADD_FAILURE() << "draw " << draws << " runs past the script";
        return 0.5;
    }
    return after_script;
}

}  // extern "C"

/* In place of host_events.cpp. */
int HostInterruptPending(void) {
    ++interrupt_checks;
    if (during_check) {
        const std::function<void()> run = during_check;
        during_check = nullptr; /* once, and not from inside itself */
        run();
    }
    if (interrupt_at == 0 || interrupt_checks != interrupt_at) return 0;
    event_pending = true;
    return 1;
}

void RaiseHostEvent(void) {
    if (!event_pending) return;
    FlushDraws();
    log_text += 'I';
    event_pending = false;
}
