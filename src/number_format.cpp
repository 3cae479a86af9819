/*
 * Number formatting: the Newick writer's two formats, a branch length as
 * "%10.6f" and a leaf's id as "%d:", byte for byte as fprintf writes them,
 * but from a few integer operations instead of a call of the stream
 * library's formatter. Lengths below 2^44 are rounded to micro-units
 * exactly as printf rounds (half to even on the exact binary value); wider
 * ones and those that are not finite go through the standard library.
 */
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

/* Below this magnitude a length times 10^6, rounded, fits in 64 bits. */
constexpr double kExactLimit = 17592186044416.0; /* 2^44 */

/*
 * round(|value| * 10^6), half to even, for |value| < 2^44. The value is
 * m * 2^-s (m the 53-bit significand, s >= 9 here): m * 10^6 is formed
 * exactly in 128 bits and shifted right by s, and the exact remainder
 * decides the rounding, as printf rounds the sixth decimal.
 */
inline uint64_t ScaledMicros(uint64_t bits) {
    const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
    int shift;
    if (exponent_field == 0) {
        shift = 1074;
    } else {
        significand |= uint64_t{1} << 52;
        shift = 1075 - exponent_field;
    }
    if (shift >= 100) return 0; /* below 2^-26: rounds to zero */
    const unsigned __int128 product = static_cast<unsigned __int128>(significand) * 1000000u;
    uint64_t scaled = static_cast<uint64_t>(product >> shift);
    const unsigned __int128 rest = product & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (scaled & 1u) != 0)) ++scaled;
    return scaled;
}

/*
 * The same number, mostly from one rounded product: y = |value| * 10^6 in
 * double precision. Rounding is monotone and every half below 2^52 is a
 * double, so unless y is itself a half it lies on the same side of every
 * half as the exact product, and both round to the same whole number; only
 * for a half is the exact remainder needed. Below 2^50, y + 2^52 is y
 * rounded to the nearest whole number plus 2^52 (whose bits are
 * kTwo52Bits), so its significand is that number. The whole number is
 * taken from those bits, so that no reassociating optimisation can fold
 * the addition away; where doubles are evaluated in a wider format (x87),
 * which would round the sum twice, every value takes the exact path.
 */
inline uint64_t RoundedMicros(double magnitude, uint64_t bits) {
#if FLT_EVAL_METHOD == 0
    constexpr double kTwo52 = 4503599627370496.0;
    constexpr uint64_t kTwo52Bits = UINT64_C(0x4330000000000000);
    const double y = magnitude * 1e6;
    if (y < 1125899906842624.0) { /* 2^50 */
        const double shifted = y + kTwo52;
        uint64_t shifted_bits;
        std::memcpy(&shifted_bits, &shifted, sizeof shifted_bits);
        const uint64_t nearest = shifted_bits - kTwo52Bits;
        /* exact, as y lies within 1/2 of `nearest` */
        if (std::fabs(y - static_cast<double>(nearest)) != 0.5) return nearest;
    }
#else
    (void)magnitude;
#endif
    return ScaledMicros(bits);
}

/* "%10.6f" of a value beyond 2^44 or not finite, through the standard
 * library (std::to_chars rounds exactly as printf does). */
size_t FormatWideLength(double value, char *text) {
    if (!std::isfinite(value)) return static_cast<size_t>(std::snprintf(text, 32, "%10.6f", value));
    const std::to_chars_result result =
        std::to_chars(text, text + 330, value, std::chars_format::fixed, 6);
    return static_cast<size_t>(result.ptr - text); /* always wider than ten */
}

/* The eight decimal digits of value (below 10^8, with leading zeros) as
 * characters in one word, the first digit in the lowest byte: the value is
 * split into halves of four digits, quarters of two and single digits
 * in parallel lanes. */
inline uint64_t EightDigits(uint32_t value) {
    uint64_t v = (value / 10000u) | (static_cast<uint64_t>(value % 10000u) << 32);
    const uint64_t hundreds = ((v * 5243u) >> 19) & UINT64_C(0x0000007F0000007F);
    v = hundreds | ((v - hundreds * 100u) << 16);
    const uint64_t tens = ((v * 103u) >> 10) & UINT64_C(0x000F000F000F000F);
    v = tens | ((v - tens * 10u) << 8);
    return v | UINT64_C(0x3030303030303030);
}

/* "%10.6f" of a value from 10^8 to 2^44, from its rounded parts. */
size_t FormatLongLength(bool negative, uint64_t whole, uint32_t micros, char *text) {
    char *at = text;
    if (negative) *at++ = '-';
    at = std::to_chars(at, at + 20, whole).ptr;
    const uint64_t decimals = '.' | ((EightDigits(micros) >> 16) << 8);
    std::memcpy(at, &decimals, 8);             /* the point, six decimals and a byte past */
    return static_cast<size_t>(at + 7 - text); /* wider than ten */
}

}  // namespace

size_t FormatBranchLength(double length, char *text) {
    if (!(std::fabs(length) < kExactLimit)) return FormatWideLength(length, text);
    uint64_t bits;
    std::memcpy(&bits, &length, sizeof bits);
    const bool negative = (bits >> 63) != 0; /* printf writes "-0.000000" too */
    const uint64_t scaled = RoundedMicros(std::fabs(length), bits);
    if (scaled < 100000000u && !negative) {
        /* Below 100, the common case: the eight digits of the micro-units
         * are the integer part's two and the six decimals. */
        const uint64_t digits = EightDigits(static_cast<uint32_t>(scaled));
        const uint64_t tens = scaled < 10000000u ? ' ' : (digits & 0xff);
        const uint32_t head = ' ' | static_cast<uint32_t>(tens << 8) |
                              static_cast<uint32_t>(((digits >> 8) & 0xff) << 16) |
                              (static_cast<uint32_t>('.') << 24);
        const uint64_t decimals = digits >> 16;
        std::memcpy(text, &head, 4);
        std::memcpy(text + 4, &decimals, 8);
        return 10;
    }
    const uint64_t whole = scaled / 1000000u;
    const uint32_t micros = static_cast<uint32_t>(scaled % 1000000u);
    if (whole >= 100000000u) return FormatLongLength(negative, whole, micros, text);

    /* The field: spaces, the sign, the integer digits, the point and six
     * decimals, stored as overlapping 8-byte words (the bytes each word
     * writes past its part are overwritten by the next or lie beyond the
     * field). */
    const uint32_t w = static_cast<uint32_t>(whole);
    const int whole_digits = 1 + (w >= 10u) + (w >= 100u) + (w >= 1000u) + (w >= 10000u) +
                             (w >= 100000u) + (w >= 1000000u) + (w >= 10000000u);
    const int width = (negative ? 1 : 0) + whole_digits + 7;
    const int pad = width < 10 ? 10 - width : 0;
    const uint64_t spaces = UINT64_C(0x2020202020202020);
    std::memcpy(text, &spaces, 8);
    char *at = text + pad;
    if (negative) *at++ = '-';
    const uint64_t digits = EightDigits(w) >> (8 * (8 - whole_digits));
    std::memcpy(at, &digits, 8);
    at += whole_digits;
    const uint64_t decimals = '.' | ((EightDigits(micros) >> 16) << 8);
    std::memcpy(at, &decimals, 8);
    return static_cast<size_t>(at + 7 - text);
}

size_t FormatLeafLabel(int id, char *text) {
    if (id >= 0 && id < 100000000) {
        const uint32_t value = static_cast<uint32_t>(id);
        const int count = 1 + (value >= 10u) + (value >= 100u) + (value >= 1000u) +
                          (value >= 10000u) + (value >= 100000u) + (value >= 1000000u) +
                          (value >= 10000000u);
        /* the digits, then ':' in the byte after them */
        const uint64_t digits = EightDigits(value) >> (8 * (8 - count));
        std::memcpy(text, &digits, 8);
        text[count] = ':';
        return static_cast<size_t>(count + 1);
    }
    char *end = std::to_chars(text, text + 11, id).ptr;
    *end++ = ':';
    return static_cast<size_t>(end - text);
}
