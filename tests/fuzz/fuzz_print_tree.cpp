/*
 * Fuzz target: PrintTree on hand-built trees, against a straightforward
 * reference writer built on snprintf("%10.6f").
 *
 * Input, read front to back (missing bytes read as zero):
 *   2 bytes   number of nodes, 1 to 2000
 *   1 byte    bit 0: ids equal slots (otherwise each node reads its id)
 *   then, breadth first from the root, one byte per node giving its number
 *   of children (modulo MAX_CHILDREN + 1, and no more than the nodes left),
 *   then per node: its id (4 bytes, unless ids equal slots) and its time,
 *   chosen by one byte b: with b % 4 = 0, the next 4 bytes as a signed
 *   number of thousandths; 1, the next 8 bytes as a double of any bit
 *   pattern (not a number, infinities, subnormals, 1e308 ...); 2, a signed
 *   4-byte integer times 2^-(b / 4 % 32); 3, a signed 8-byte integer times
 *   2^-(b / 4 % 64). The last two give exact binary fractions, among them
 *   the odd multiples of 1/128 whose sixth decimal is a tie, and values
 *   next to every power of two
 *   2 bytes   the node to start writing from
 *
 * The writer must produce exactly the reference text, and leave every node
 * as it found it. Child entries beyond `nbr_children` hold a pointer that
 * faults when followed, so reading one is a crash.
 */
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_reference.h"
#include "internal.h"
#include "scripted_stream.h"

namespace {

constexpr int kMaxNodes = 2000;

struct Figures {
    long inputs = 0;
    long nodes = 0;
    long bytes_written = 0;
    long not_finite_lengths = 0;
    int widest = 0;
    int deepest = 0;
} figures;

void PrintFigures() {
    std::fprintf(
        stderr,
        "fuzz_print_tree: %ld inputs, %ld nodes, %ld bytes written; widest node %d children, "
        "deepest tree %d levels, %ld lengths not finite\n",
        figures.inputs, figures.nodes, figures.bytes_written, figures.widest, figures.deepest,
        figures.not_finite_lengths);
}

struct Reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    std::uint64_t Bytes(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t byte = at < size ? data[at] : 0;
            ++at;
            value |= byte << (8 * i);
        }
        return value;
    }
};

void Reference(const Node *node, std::string *out) {
    if (node->nbr_children == 0) {
        *out += std::to_string(node->id);
        if (node->parent == nullptr) {
            *out += ";\n";
        } else {
            *out += ":" + ReferenceLength(node->parent->time);
            if (!std::isfinite(node->parent->time)) ++figures.not_finite_lengths;
        }
        return;
    }
    *out += '(';
    for (int i = 0; i < node->nbr_children; ++i) {
        Reference(node->children[i], out);
        if (i + 1 < node->nbr_children) *out += ',';
    }
    if (node->parent == nullptr) {
        *out += ");\n";
    } else {
        const double length = node->parent->time - node->time;
        *out += "):" + ReferenceLength(length);
        if (!std::isfinite(length)) ++figures.not_finite_lengths;
    }
}

std::int32_t ToInt32(std::uint64_t bytes) {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes);
    std::int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Node *const kPoison = reinterpret_cast<Node *>(static_cast<std::uintptr_t>(0xdead0));

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit(PrintFigures);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Reader in{data, size};
    const int nbr_nodes_built = 1 + static_cast<int>(in.Bytes(2) % kMaxNodes);
    const bool ids_are_slots = (in.Bytes(1) & 1u) != 0;
    ++figures.inputs;
    figures.nodes += nbr_nodes_built;

    std::vector<Node> nodes(static_cast<std::size_t>(nbr_nodes_built));
    std::vector<int> depth(nodes.size(), 0);
    for (Node &node : nodes) {
        node.parent = nullptr;
        node.nbr_children = 0;
        for (Node *&child : node.children) child = kPoison;
    }
    /* Breadth first: node q takes the next free slots as its children. */
    int next_free = 1;
    for (int q = 0; q < nbr_nodes_built && q < next_free; ++q) {
        Node &node = nodes[static_cast<std::size_t>(q)];
        int children = static_cast<int>(in.Bytes(1) % (MAX_CHILDREN + 1));
        if (children > nbr_nodes_built - next_free) children = nbr_nodes_built - next_free;
        for (int i = 0; i < children; ++i) {
            Node &child = nodes[static_cast<std::size_t>(next_free)];
            node.children[node.nbr_children++] = &child;
            child.parent = &node;
            depth[static_cast<std::size_t>(next_free)] = depth[static_cast<std::size_t>(q)] + 1;
            if (depth[static_cast<std::size_t>(next_free)] > figures.deepest)
                figures.deepest = depth[static_cast<std::size_t>(next_free)];
            ++next_free;
        }
        if (children > figures.widest) figures.widest = children;
    }
    for (int slot = 0; slot < nbr_nodes_built; ++slot) {
        Node &node = nodes[static_cast<std::size_t>(slot)];
        node.id = ids_are_slots ? slot : ToInt32(in.Bytes(4));
        node.parent_label = slot;
        const unsigned choice = static_cast<unsigned>(in.Bytes(1));
        switch (choice % 4) {
            case 0:
                node.time = ToInt32(in.Bytes(4)) / 1000.0;
                break;
            case 1: {
                const std::uint64_t bits = in.Bytes(8);
                std::memcpy(&node.time, &bits, sizeof node.time);
                break;
            }
            case 2:
                node.time = std::ldexp(ToInt32(in.Bytes(4)), -static_cast<int>(choice / 4 % 32));
                break;
            default: {
                const std::uint64_t bits = in.Bytes(8);
                std::int64_t whole;
                std::memcpy(&whole, &bits, sizeof whole);
                node.time =
                    std::ldexp(static_cast<double>(whole), -static_cast<int>(choice / 4 % 64));
                break;
            }
        }
    }
    const Node *start = &nodes[in.Bytes(2) % nodes.size()];

    std::string expected;
    Reference(start, &expected);

    std::vector<unsigned char> before(nodes.size() * sizeof(Node));
    std::memcpy(before.data(), nodes.data(), before.size());
    char *text = nullptr;
    std::size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    if (stream == nullptr) std::abort();
    PrintTree(start, stream);
    std::fclose(stream);
    const std::string written(text, length);
    std::free(text);
    figures.bytes_written += static_cast<long>(written.size());

    if (written != expected) {
        std::size_t first = 0;
        while (first < written.size() && first < expected.size() &&
               written[first] == expected[first])
            ++first;
        std::fprintf(stderr,
                     "fuzz_print_tree: the writer differs from the reference at byte %zu:\n"
                     "  written:  \"%.200s\"\n  expected: \"%.200s\"\n",
                     first, written.c_str() + (first > 40 ? first - 40 : 0),
                     expected.c_str() + (first > 40 ? first - 40 : 0));
        std::abort();
    }
    if (std::memcmp(before.data(), nodes.data(), before.size()) != 0) {
        std::fprintf(stderr, "fuzz_print_tree: the writer changed a node\n");
        std::abort();
    }
    return 0;
}
