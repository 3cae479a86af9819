/*
 * The writer's number formats against the C library's own: every branch
 * length must read exactly as snprintf("%10.6f") writes it and every leaf
 * label as snprintf("%d:"), over more than ten million values of every
 * kind the builders and direct callers can produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

/* Returns "" when the value formats as snprintf does, else a description. */
std::string CompareLength(double value) {
    char expected[400], actual[400];
    const int expected_length = std::snprintf(expected, sizeof expected, "%10.6f", value);
    const size_t actual_length = FormatBranchLength(value, actual);
    if (static_cast<size_t>(expected_length) == actual_length &&
        std::equal(actual, actual + actual_length, expected)) {
        return "";
    }
    char description[900];
    std::snprintf(description, sizeof description, "%.17g (%a): expected \"%s\", got \"%.*s\"",
                  value, value, expected, static_cast<int>(actual_length), actual);
    return description;
}

/* The kinds of value, the k-th of a stream from `random`. */
double ValueOfKind(int kind, std::mt19937_64 &random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double sign = (random() & 1) != 0 ? -1.0 : 1.0;
    switch (kind) {
        case 0: {
            /* any magnitude from 2^-80 to 2^60, with a full significand */
            const int exponent = static_cast<int>(random() % 141) - 80;
            return sign * std::ldexp(1.0 + unit(random), exponent);
        }
        case 1:
            /* waiting times and merge times as the builders make them */
            return -std::log(1.0 - unit(random)) * 2.0 / 3.0 * std::pow(10.0, unit(random) * 7.0);
        case 2: {
            /* a branch: the difference of two such times */
            const double older = std::pow(10.0, unit(random) * 6.0);
            return older - older * unit(random);
        }
        case 3: {
            /* exact ties at the seventh decimal: odd multiples of 1/128 */
            const uint64_t odd = 2 * (random() % (uint64_t{1} << 40)) + 1;
            return sign * static_cast<double>(odd) / 128.0;
        }
        case 4: {
            /* a neighbour of a tie, one unit in the last place either side */
            const uint64_t odd = 2 * (random() % (uint64_t{1} << 30)) + 1;
            const double tie = static_cast<double>(odd) / 128.0;
            return sign * std::nextafter(tie, (random() & 1) != 0 ? 0.0 : 1e300);
        }
        case 5: {
            /* values that carry into a new digit when rounded: k - 5e-7 */
            const double whole = std::pow(10.0, static_cast<double>(random() % 12));
            return sign * (whole - 5e-7 +
                           static_cast<double>(static_cast<int>(random() % 5) - 2) * 1e-13 * whole);
        }
        case 6:
            /* generation numbers: whole numbers up to 2^31 and past */
            return static_cast<double>(random() % (uint64_t{1} << 34));
        default: {
            /* the widths around ten characters: 1 to 1e5 */
            return sign * std::pow(10.0, unit(random) * 5.0);
        }
    }
}

}  // namespace

TEST(NumberFormat, SpecialLengthsMatchSnprintf) {
    const double specials[] = {0.0,
                               -0.0,
                               0.5,
                               1.0 / 128,
                               3.0 / 128,
                               -1.0 / 128,
                               5e-7,
                               -5e-7,
                               4.999999999999999e-7,
                               1e-300,
                               -1e-300,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               DBL_MIN,
                               9.9999995,
                               99.9999995,
                               999.9999995,
                               17592186044415.999,
                               17592186044416.0,
                               -17592186044416.0,
                               17592186044417.0,
                               1e15,
                               123456789012345678.0,
                               1e300,
                               DBL_MAX,
                               -DBL_MAX,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN()};
    for (double value : specials) EXPECT_EQ(CompareLength(value), "");
}

TEST(NumberFormat, TenMillionLengthsMatchSnprintf) {
    /* Split over threads only to keep the run short; each slice has its own
     * fixed stream. */
    constexpr long kValues = 10'500'000;
    constexpr int kSlices = 8;
    std::vector<std::string> first_mismatch(kSlices);
    std::vector<long> mismatches(kSlices, 0);
    std::vector<std::thread> threads;
    for (int slice = 0; slice < kSlices; ++slice) {
        threads.emplace_back([slice, &first_mismatch, &mismatches] {
            std::mt19937_64 random(1000u + static_cast<unsigned>(slice));
            for (long i = slice; i < kValues; i += kSlices) {
                const double value = ValueOfKind(static_cast<int>(i % 8), random);
                const std::string mismatch = CompareLength(value);
                if (!mismatch.empty()) {
                    if (mismatches[static_cast<size_t>(slice)]++ == 0)
                        first_mismatch[static_cast<size_t>(slice)] = mismatch;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int slice = 0; slice < kSlices; ++slice) {
        EXPECT_EQ(mismatches[static_cast<size_t>(slice)], 0)
            << first_mismatch[static_cast<size_t>(slice)];
    }
}

TEST(NumberFormat, LeafLabelsMatchSnprintf) {
    std::vector<int> ids = {0, 1, 9, 10, 99, 100, 999999999, 1000000000, INT_MAX, -1, INT_MIN};
    std::mt19937_64 random(5);
    for (int i = 0; i < 1'000'000; ++i) {
        const int digits = static_cast<int>(random() % 10) + 1;
        ids.push_back(static_cast<int>(random() % static_cast<uint64_t>(std::pow(10.0, digits))));
    }
    for (int id : ids) {
        char expected[32], actual[32];
        const int expected_length = std::snprintf(expected, sizeof expected, "%d:", id);
        const size_t actual_length = FormatLeafLabel(id, actual);
        ASSERT_EQ(std::string(actual, actual_length),
                  std::string(expected, static_cast<size_t>(expected_length)));
    }
}
