/*
 * Tree output: the Newick writer. Leaves are named by their id, every
 * branch but the root's carries its length as "%10.6f", and the line ends
 * with ");" and a newline. The writer only writes to the stream it is
 * given: it neither flushes nor closes it.
 *
 * The text is the one fprintf("%d:%10.6f") and friends would write, byte
 * for byte, but it is formatted here into a block that goes to the stream
 * with fwrite whenever it fills and once at the end: a length costs a few
 * integer operations instead of a call of the stream library's formatter.
 */
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"

/* The two number formats. */
namespace {

/* Below this magnitude a length times 10^6, rounded, fits in 64 bits. */
constexpr double kExactLimit = 17592186044416.0; /* 2^44 */

/* "00", "01", ..., "99", for the digits of the wide lengths */
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void PutPair(char *at, uint32_t pair) { std::memcpy(at, kDigitPairs + 2 * pair, 2); }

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
    *at = '.';
    PutPair(at + 1, micros / 10000u);
    PutPair(at + 3, micros / 100u % 100u);
    PutPair(at + 5, micros % 100u);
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

/* The writer. */
namespace {

constexpr size_t kBlockBytes = 1 << 15;

/* Room for the most one step of the writer adds: an id (11 characters),
 * ":" and a length (up to 317 characters for the largest finite double:
 * a sign, 309 digits and ".000000"; 330 are set aside), or a few
 * punctuation characters. */
constexpr size_t kStepBytes = 12 + 330 + 8;

/*
 * Read-ahead. The writer reads every node, and a node's first child is
 * known only once the node itself has been read, so going down a sub-tree
 * waits for one read after another. For each later child of a node (whose
 * sub-tree the writer reaches only after its elder siblings'), a walker
 * goes ahead down that sub-tree's first children, asking for each node and
 * its children before the writer gets there. The walkers form a stack in
 * the order the writer will need them: the top is the next sub-tree it
 * enters. They only ask for memory; what the writer prints does not depend
 * on them.
 */
struct Walker {
    const Node *subtree; /* the sub-tree it walks */
    const Node *next;    /* the node it reads next, already asked for */
};
constexpr int kWalkers = 64;
constexpr int kWalkersAdvanced = 3; /* per node the writer writes */

/* The block being filled, the stream it goes to, and the walkers. */
struct TreeText {
    FILE *file;
    size_t used;
    int nbr_walkers;
    Walker walkers[kWalkers];
    char text[kBlockBytes];
};

/* One step of the walkers nearest the top that have not reached a leaf. */
inline void AdvanceWalkers(TreeText *out) {
    int advanced = 0;
    for (int w = out->nbr_walkers - 1; w >= 0 && advanced < kWalkersAdvanced; --w) {
        const Node *node = out->walkers[w].next;
        if (node == nullptr) continue;
        ++advanced;
        const int count = node->nbr_children;
        if (count == 0) {
            out->walkers[w].next = nullptr;
            continue;
        }
        for (int i = 0; i < count; ++i) __builtin_prefetch(node->children[i]);
        out->walkers[w].next = node->children[0];
    }
}

void Flush(TreeText *out) {
    if (out->used > 0) std::fwrite(out->text, 1, out->used, out->file);
    out->used = 0;
}

/* Makes room for one step of the writer. */
inline char *Room(TreeText *out) {
    if (kBlockBytes - out->used < kStepBytes) Flush(out);
    return out->text + out->used;
}

inline void PutLength(TreeText *out, char *at, double value) {
    out->used = static_cast<size_t>(at - out->text) + FormatBranchLength(value, at);
}

void WriteSubtree(const Node *node, TreeText *out) {
    if (node->nbr_children == 0) {
        char *at = Room(out);
        if (node->parent == nullptr) {
            /* A lone leaf: the whole genealogy is that one node. */
            at = std::to_chars(at, at + 11, node->id).ptr;
            std::memcpy(at, ";\n", 2);
            out->used = static_cast<size_t>(at + 2 - out->text);
            return;
        }
        at += FormatLeafLabel(node->id, at);
        PutLength(out, at, node->parent->time);
        AdvanceWalkers(out);
        return;
    }
    /* Ask for every child now, and send a walker down each later one. */
    const int count = node->nbr_children;
    for (int i = 1; i < count; ++i) __builtin_prefetch(node->children[i]);
    for (int i = count - 1; i >= 1 && out->nbr_walkers < kWalkers; --i) {
        out->walkers[out->nbr_walkers++] = Walker{node->children[i], node->children[i]};
    }
    AdvanceWalkers(out);
    Room(out);
    out->text[out->used++] = '(';
    for (int i = 0; i < count; ++i) {
        const Node *child = node->children[i];
        if (i > 0 && out->nbr_walkers > 0 && out->walkers[out->nbr_walkers - 1].subtree == child) {
            --out->nbr_walkers; /* the writer is there now */
        }
        WriteSubtree(child, out);
        if (i + 1 < node->nbr_children) {
            Room(out);
            out->text[out->used++] = ',';
        }
    }
    char *at = Room(out);
    if (node->parent != nullptr) {
        std::memcpy(at, "):", 2);
        PutLength(out, at + 2, node->parent->time - node->time);
    } else {
        std::memcpy(at, ");\n", 3);
        out->used += 3;
    }
}

/* An internal node of a stored coalescent genealogy, as its writer keeps
 * it: the slots of its two children and its time (16 bytes). */
struct CopiedNode {
    int child[2];
    double time;
};

/* Writes the sub-tree below `slot` from the copy, as WriteSubtree writes
 * it from the store; slots below n are leaves named by their slot. */
void WriteCopied(const CopiedNode *nodes, int n, int slot, double parent_time, bool root,
                 TreeText *out) {
    char *at = Room(out);
    if (slot < n) {
        at += FormatLeafLabel(slot, at);
        PutLength(out, at, parent_time);
        return;
    }
    const CopiedNode &node = nodes[slot - n];
    if (node.child[1] >= n) __builtin_prefetch(&nodes[node.child[1] - n]);
    out->text[out->used++] = '(';
    WriteCopied(nodes, n, node.child[0], node.time, false, out);
    Room(out);
    out->text[out->used++] = ',';
    WriteCopied(nodes, n, node.child[1], node.time, false, out);
    at = Room(out);
    if (!root) {
        std::memcpy(at, "):", 2);
        PutLength(out, at + 2, parent_time - node.time);
    } else {
        std::memcpy(at, ");\n", 3);
        out->used += 3;
    }
}

}  // namespace

void PrintTree(const Node *node, FILE *file) {
    TreeText out;
    out.file = file;
    out.used = 0;
    out.nbr_walkers = 0;
    WriteSubtree(node, &out);
    Flush(&out);
}

void PrintStoredGenealogy(int nbr_samples, FILE *file) {
    const int n = nbr_samples;
    if (n < 1) return; /* no genealogy: nothing to write */
    const Node *const root = &tree[2LL * n - 2];
    const int root_slot = static_cast<int>(2LL * n - 2); /* below INT_MAX, as the store holds */
    CopiedNode *const nodes = static_cast<CopiedNode *>(store_scratch);
    static_assert(sizeof(CopiedNode) <= SCRATCH_BYTES_PER_LINEAGE, "a copied node per lineage");
    if (n < 2 || nodes == nullptr || store_scratch_lineages < n || root->parent != nullptr) {
        PrintTree(root, file);
        return;
    }
    /* The copy, in slot order, which is the order of the store; anything
     * but binary nodes whose children lie in earlier slots goes to
     * PrintTree. */
    for (int slot = n; slot <= root_slot; ++slot) {
        const Node &node = tree[slot];
        if (node.nbr_children != 2 || node.id != slot) {
            PrintTree(root, file);
            return;
        }
        CopiedNode &copy = nodes[slot - n];
        for (int i = 0; i < 2; ++i) {
            const long child = node.children[i] - tree;
            if (child < 0 || child >= slot) {
                PrintTree(root, file);
                return;
            }
            copy.child[i] = static_cast<int>(child);
        }
        copy.time = node.time;
    }
    TreeText out;
    out.file = file;
    out.used = 0;
    out.nbr_walkers = 0;
    WriteCopied(nodes, n, root_slot, 0.0, true, &out);
    Flush(&out);
}
