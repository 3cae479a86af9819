/*
 * Fuzz target: SimulateCoalescentTree and both builders on arbitrary
 * five-integer inputs.
 *
 * Input: five little-endian 32-bit integers (model code, n, size before the
 * change, size after it, change time), one flags byte, then the uniforms
 * the random stream hands out, eight bytes each; past the end of the input
 * a fixed generator seeded from the five integers takes over. Missing bytes
 * read as zero.
 *
 * Flags:
 *   bit 0     the model code is passed as it is; otherwise it is reduced to
 *             0, 1 or 2, so that most inputs build a genealogy
 *   bits 1-2  a fault in the working directory: 1 "tree.dat" is a
 *             directory, 2 it is a link to /dev/full (every write fails),
 *             3 it is a link into a directory that does not exist
 *   bits 3, 6 both set: R reports an interrupt at the first interrupt check
 *             (two bits, so that the fuzzer spends only a few runs on the
 *             2^20 draws that precede it)
 *   bit 4     the direct builder call gets sizes and change times no 32-bit
 *             integer holds: not a number, infinities, the largest double,
 *             fractions, -0.0
 *   bit 5     no "tree.dat" exists beforehand (otherwise a stale genealogy
 *             does), so the call must create it
 *
 * The harness keeps each run short: n is cut to at most 200 (6 when an
 * interrupt is planned), and the Wright-Fisher sizes to at most 256 in
 * magnitude unless an interrupt is planned, which then ends the run after
 * about 2^20 draws. Values of n below 2 and n = 2^31 - 1 pass unchanged.
 *
 * Every run happens in a private temporary directory. After each entry-point
 * call: the outcome is one of the documented codes and the one these inputs
 * and faults call for; R's random state was loaded and stored once around
 * every draw; the directory holds nothing but "tree.dat"; the file is empty
 * unless the outcome says a tree was written, and then it is one Newick
 * line with exactly n leaves labelled 0 to n - 1 once each, at most
 * MAX_CHILDREN children per node, lengths in "%10.6f" and every leaf at the
 * same distance from the root. The builders are then called directly on a
 * store of exactly 2n - 1 node slots with the same stream (the
 * Wright-Fisher builder twice: with the library's merge scratch and
 * without): the genealogy must be well formed within those slots, draw
 * exactly as many numbers as the entry point did, and print to the same
 * text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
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

constexpr int kMaxSamples = 200;
constexpr int kMaxSamplesInterrupted = 6;
constexpr int kMaxGenerationsSize = 256;
constexpr std::size_t kHeaderSize = 21;

enum : unsigned {
    kRawModel = 1u << 0,
    kFileFaultShift = 1,
    kInterrupt = 1u << 3 | 1u << 6,
    kOddParameters = 1u << 4,
    kNoStaleFile = 1u << 5,
};

enum FileFault { kNoFault = 0, kDirectory = 1, kDeviceFull = 2, kDanglingLink = 3 };

const char *const kOutcomeNames[] = {"written",     "unsupported model", "sample too small",
                                     "no storage",  "file not opened",   "too many children",
                                     "interrupted", "file not written",  "clock out of range"};
constexpr int kNbrOutcomes = 9;

struct Figures {
    long inputs = 0;
    long outcomes[kNbrOutcomes] = {};
    long file_faults = 0;
    long interrupts_planned = 0;
    long interrupts_reported = 0;
    long direct_builds = 0;
    long odd_parameter_builds = 0;
    long draws = 0;
} figures;

std::string directory;
int original_directory = -1;

/* Back to the directory the fuzzer started in, where it keeps its corpus
 * and writes a crashing input. */
void LeavePrivateDirectory() {
    if (original_directory >= 0) (void)fchdir(original_directory);
}

[[noreturn]] void Fail(const char *condition, const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fprintf(stderr, "fuzz_simulate: %s%s", condition ? condition : "", condition ? ": " : "");
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
    LeavePrivateDirectory();
    std::abort();
}

/* Stops the run, which libFuzzer then keeps as a crashing input. */
#define CHECK(condition, ...)                            \
    do {                                                 \
        if (!(condition)) Fail(#condition, __VA_ARGS__); \
    } while (0)

void PrintFigures() {
    std::fprintf(stderr, "fuzz_simulate: %ld inputs, %ld random draws; outcomes:", figures.inputs,
                 figures.draws);
    for (int i = 0; i < kNbrOutcomes; ++i) {
        std::fprintf(stderr, "%s %s %ld", i ? "," : "", kOutcomeNames[i], figures.outcomes[i]);
    }
    std::fprintf(stderr,
                 "\nfuzz_simulate: faults injected: %ld file faults, %ld interrupts planned (%ld "
                 "reached a check); %ld direct builder calls, %ld with odd parameters\n",
                 figures.file_faults, figures.interrupts_planned, figures.interrupts_reported,
                 figures.direct_builds, figures.odd_parameter_builds);
    if (!directory.empty()) (void)std::system(("rm -rf '" + directory + "'").c_str());
}

std::int32_t ReadInt(const std::uint8_t *data, std::size_t size, std::size_t at) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i < size) bytes[i] = data[at + i];
    std::uint32_t value =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::int32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

int CapSamples(int n, int cap) {
    if (n < 2 || n == INT_MAX) return n;
    return 2 + (n - 2) % (cap - 1);
}

int CapSize(int size) {
    return (size > kMaxGenerationsSize || size < -kMaxGenerationsSize)
               ? size % (kMaxGenerationsSize + 1)
               : size;
}

double CapSize(double size) {
    if (std::isnan(size) || std::fabs(size) <= kMaxGenerationsSize) return size;
    if (std::isinf(size)) return std::copysign(kMaxGenerationsSize, size);
    return std::fmod(size, kMaxGenerationsSize + 1.0);
}

/* A value no 32-bit integer holds, chosen by `raw`. */
double OddValue(std::int32_t raw) {
    switch (static_cast<std::uint32_t>(raw) % 10) {
        case 0:
            return std::nan("");
        case 1:
            return INFINITY;
        case 2:
            return -INFINITY;
        case 3:
            return DBL_MAX;
        case 4:
            return -DBL_MAX;
        case 5:
            return 4.9406564584124654e-324;
        case 6:
            return -0.0;
        case 7:
            return raw / 7.0;
        case 8:
            return raw * 1e6;
        default:
            return raw / 1024.0;
    }
}

std::uint64_t SeedOf(const std::int32_t values[5]) {
    std::uint64_t seed = 0x243f6a8885a308d3ULL;
    for (int i = 0; i < 5; ++i)
        seed = (seed ^ static_cast<std::uint32_t>(values[i])) * 0x100000001b3ULL;
    return seed;
}

void RemoveTreeFile() {
    if (unlink("tree.dat") != 0) (void)rmdir("tree.dat");
}

std::string ReadTreeFile() {
    std::string text;
    FILE *file = std::fopen("tree.dat", "rb");
    if (file == nullptr) return text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

/* Names in the working directory other than "." and "..". */
std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    DIR *dir = opendir(".");
    CHECK(dir != nullptr, "cannot list the working directory");
    while (dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

/* Reads one Newick line as the library writes it and checks its shape. */
struct NewickReader {
    const std::string &text;
    int n;
    bool binary;
    bool finite; /* every length must be a finite number */
    std::size_t at = 0;
    std::vector<int> leaf_seen;
    int internal_nodes = 0;
    double largest = 0.0;
    int deepest = 0;
    std::string error;

    NewickReader(const std::string &line, int nbr_samples, bool only_binary, bool only_finite)
        : text(line),
          n(nbr_samples),
          binary(only_binary),
          finite(only_finite),
          leaf_seen(static_cast<std::size_t>(nbr_samples), 0) {}

    bool Fails(const std::string &what) {
        if (error.empty()) error = what + " at offset " + std::to_string(at);
        return false;
    }

    bool ReadLength(double *length) {
        if (at >= text.size() || text[at] != ':') return Fails("a length must follow");
        const std::size_t start = ++at;
        while (at < text.size() && text[at] != ',' && text[at] != ')' && text[at] != ';') ++at;
        const std::string token = text.substr(start, at - start);
        char *end = nullptr;
        *length = std::strtod(token.c_str(), &end);
        if (token.empty() || *end != '\0') return Fails("not a number: \"" + token + "\"");
        if (ReferenceLength(*length) != token)
            return Fails("not written as %10.6f: \"" + token + "\"");
        if (finite && !std::isfinite(*length)) return Fails("a length that is not finite");
        if (std::isfinite(*length)) largest = std::fmax(largest, std::fabs(*length));
        return true;
    }

    /* One node and its sub-tree; `low` and `high` receive the shortest and
     * longest distance from the node down to a leaf. */
    bool ReadNode(int depth, double *low, double *high) {
        deepest = depth > deepest ? depth : deepest;
        if (at < text.size() && text[at] == '(') {
            ++at;
            ++internal_nodes;
            int children = 0;
            *low = INFINITY;
            *high = -INFINITY;
            for (;;) {
                double child_low, child_high, length = 0.0;
                if (!ReadNode(depth + 1, &child_low, &child_high)) return false;
                if (!ReadLength(&length)) return false;
                ++children;
                *low = std::fmin(*low, child_low + length);
                *high = std::fmax(*high, child_high + length);
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == ')') {
                    ++at;
                    break;
                }
                return Fails("expected ',' or ')'");
            }
            if (children < 2) return Fails("a node with fewer than two children");
            if (children > MAX_CHILDREN)
                return Fails("a node with more than MAX_CHILDREN children");
            if (binary && children != 2)
                return Fails("a coalescent node without exactly two children");
            return true;
        }
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start || at - start > 10) return Fails("expected a leaf label");
        const long label = std::strtol(text.substr(start, at - start).c_str(), nullptr, 10);
        if (label >= n)
            return Fails("leaf label " + std::to_string(label) + " of n = " + std::to_string(n));
        if (text.substr(start, at - start) != std::to_string(label))
            return Fails("leaf label with leading zeros");
        if (leaf_seen[static_cast<std::size_t>(label)]++)
            return Fails("leaf " + std::to_string(label) + " twice");
        *low = *high = 0.0;
        return true;
    }

    bool Read() {
        double low, high;
        if (text.empty() || text[0] != '(') return Fails("the line must start with '('");
        if (!ReadNode(0, &low, &high)) return false;
        if (text.compare(at, std::string::npos, ";\n") != 0)
            return Fails("the line must end with \";\\n\"");
        for (int i = 0; i < n; ++i)
            if (!leaf_seen[static_cast<std::size_t>(i)])
                return Fails("leaf " + std::to_string(i) + " missing");
        if (binary && internal_nodes != n - 1)
            return Fails("a coalescent tree without n - 1 inner nodes");
        if (finite) {
            /* Each printed length is off by at most half a unit of the sixth
             * decimal, plus the rounding of the times it is a difference of. */
            const double tolerance =
                (deepest + 1) * (1e-6 + 1e-15 * (largest + std::fabs(low) + std::fabs(high)));
            if (!(high - low <= tolerance)) {
                char message[160];
                std::snprintf(message, sizeof message,
                              "leaves at distances %.9g to %.9g from the root", low, high);
                return Fails(message);
            }
        }
        return true;
    }
};

void CheckNewick(const std::string &text, int n, bool binary, bool finite, const char *what) {
    NewickReader reader(text, n, binary, finite);
    if (!reader.Read()) {
        Fail(nullptr, "%s: %s in \"%.2000s\"", what, reader.error.c_str(), text.c_str());
    }
}

bool InStore(const Node *node, long nbr_slots) { return node >= tree && node < tree + nbr_slots; }

/* Checks the genealogy a builder left in a store of 2n - 1 slots. */
void CheckStore(int n, bool generations, bool ordered_times) {
    const long nbr_slots = 2L * n - 1;
    for (long slot = 0; slot < nbr_slots; ++slot) {
        const Node &node = tree[slot];
        CHECK(node.nbr_children >= 0 && node.nbr_children <= MAX_CHILDREN,
              "slot %ld has %d children", slot, node.nbr_children);
    }
    if (build_failure != 0) {
        if (generations)
            CHECK(nbr_nodes >= n && nbr_nodes <= nbr_slots, "nbr_nodes %d for n %d", nbr_nodes, n);
        return;
    }
    const int used = generations ? nbr_nodes : static_cast<int>(nbr_slots);
    CHECK(used > n && used <= nbr_slots, "%d node slots used for n = %d", used, n);
    const Node *root = &tree[used - 1];
    CHECK(list[0] == root, "list[0] is not the root");
    CHECK(root->parent == nullptr, "the root has a parent");
    std::vector<int> reached(static_cast<std::size_t>(nbr_slots), 0);
    std::vector<const Node *> pending{root};
    while (!pending.empty()) {
        const Node *node = pending.back();
        pending.pop_back();
        const long slot = node - tree;
        CHECK(node->id == slot, "slot %ld has id %d", slot, node->id);
        CHECK(reached[static_cast<std::size_t>(slot)]++ == 0, "slot %ld reached twice", slot);
        if (slot < n) {
            CHECK(node->nbr_children == 0 && node->time == 0.0, "leaf %ld was changed", slot);
            continue;
        }
        CHECK(slot < used, "slot %ld beyond the %d in use", slot, used);
        CHECK(node->nbr_children >= 2, "node %ld has %d children", slot, node->nbr_children);
        if (!generations)
            CHECK(node->nbr_children == 2, "coalescent node %ld has %d children", slot,
                  node->nbr_children);
        if (generations)
            CHECK(node->time >= 1.0 && node->time == std::floor(node->time), "generation %g",
                  node->time);
        for (int i = 0; i < node->nbr_children; ++i) {
            const Node *child = node->children[i];
            CHECK(InStore(child, nbr_slots), "node %ld has a child outside the store", slot);
            CHECK(child->parent == node, "child %ld of node %ld points elsewhere",
                  static_cast<long>(child - tree), slot);
            if (ordered_times)
                CHECK(node->time >= child->time, "node %ld younger than a child", slot);
            pending.push_back(child);
        }
    }
    for (int slot = 0; slot < used; ++slot)
        CHECK(reached[static_cast<std::size_t>(slot)] == 1, "slot %d of %d not in the genealogy",
              slot, used);
}

std::string Printed(const Node *node) {
    char *text = nullptr;
    std::size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    CHECK(stream != nullptr, "open_memstream");
    PrintTree(node, stream);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

struct Run {
    int model, n, size_before, size_after, change_time;
    unsigned flags;
    FileFault fault;
    const std::uint8_t *uniforms;
    std::size_t nbr_uniform_bytes;
    std::uint64_t seed;
};

void SetUpFault(FileFault fault, bool stale_file) {
    RemoveTreeFile();
    switch (fault) {
        case kNoFault: {
            if (!stale_file) break;
            FILE *file = std::fopen("tree.dat", "w");
            CHECK(file != nullptr, "cannot write the stale tree file");
            std::fputs("(0:  1.000000,1:  1.000000);\n", file);
            std::fclose(file);
            break;
        }
        case kDirectory:
            CHECK(mkdir("tree.dat", 0700) == 0, "mkdir");
            break;
        case kDeviceFull:
            CHECK(symlink("/dev/full", "tree.dat") == 0, "symlink");
            break;
        case kDanglingLink:
            CHECK(symlink("missing/tree.dat", "tree.dat") == 0, "symlink");
            break;
    }
}

/* The entry point; returns its outcome and the draws it made. */
int RunEntryPoint(const Run &run, long *draws, std::string *text) {
    SetUpFault(run.fault, !(run.flags & kNoStaleFile));
    scripted::ScriptBytes(run.uniforms, run.nbr_uniform_bytes, run.seed);
    if ((run.flags & kInterrupt) == kInterrupt) scripted::InterruptAtCheck(1);
    SimulateCoalescentTree(&run.model, &run.n, &run.size_before, &run.size_after, &run.change_time);
    int outcome = -99;
    GetSimulationOutcome(&outcome);
    *draws = scripted::Draws();
    figures.draws += *draws;

    CHECK(outcome >= TINDREL_TREE_WRITTEN && outcome <= TINDREL_CLOCK_OUT_OF_RANGE, "outcome %d",
          outcome);
    CHECK(scripted::GetCalls() == 1 && scripted::PutCalls() == 1,
          "GetRNGstate %ld, PutRNGstate %ld times", scripted::GetCalls(), scripted::PutCalls());
    CHECK(scripted::DrawsOutsideBracket() == 0, "%ld draws outside GetRNGstate/PutRNGstate",
          scripted::DrawsOutsideBracket());
    CHECK(scripted::EventsRaisedInsideBracket() == 0, "an interrupt delivered before PutRNGstate");

    const bool supported = run.model == 0 || run.model == 1;
    int expected;
    if (!supported) {
        expected = TINDREL_UNSUPPORTED_MODEL;
    } else if (run.n < 2) {
        expected = TINDREL_SAMPLE_TOO_SMALL;
    } else if (run.n == INT_MAX) {
        expected = TINDREL_STORAGE_EXHAUSTED;
    } else if (run.fault == kDirectory || run.fault == kDanglingLink) {
        expected = TINDREL_FILE_NOT_OPENED;
    } else if (scripted::InterruptReported()) {
        expected = TINDREL_INTERRUPTED;
    } else if (outcome == TINDREL_TOO_MANY_CHILDREN && run.model == 0 && run.n > MAX_CHILDREN) {
        expected = TINDREL_TOO_MANY_CHILDREN;
    } else if (run.fault == kDeviceFull) {
        expected = TINDREL_FILE_NOT_WRITTEN;
    } else {
        expected = TINDREL_TREE_WRITTEN;
    }
    CHECK(outcome == expected,
          "outcome %d (%s), expected %d (%s) for model %d, n %d, sizes %d and %d, change %d, flags "
          "%#x",
          outcome, kOutcomeNames[outcome], expected, kOutcomeNames[expected], run.model, run.n,
          run.size_before, run.size_after, run.change_time, run.flags);
    if (expected <= TINDREL_FILE_NOT_OPENED && expected != TINDREL_TREE_WRITTEN)
        CHECK(*draws == 0, "%ld draws for an outcome that builds nothing", *draws);
    ++figures.outcomes[outcome];

    const std::vector<std::string> entries = DirectoryEntries();
    CHECK(entries.size() == 1 && entries[0] == "tree.dat",
          "the directory holds %zu entries, first \"%s\"", entries.size(),
          entries.empty() ? "" : entries[0].c_str());
    struct stat status;
    CHECK(lstat("tree.dat", &status) == 0, "tree.dat vanished");
    switch (run.fault) {
        case kNoFault:
            CHECK(S_ISREG(status.st_mode), "tree.dat is no longer a file");
            *text = ReadTreeFile();
            if (outcome == TINDREL_TREE_WRITTEN) {
                CheckNewick(*text, run.n, run.model == 1, true, "tree.dat");
            } else {
                CHECK(text->empty(), "outcome %d left \"%.200s\" in tree.dat", outcome,
                      text->c_str());
            }
            break;
        case kDirectory:
            CHECK(S_ISDIR(status.st_mode), "the directory tree.dat was replaced");
            break;
        case kDeviceFull:
        case kDanglingLink:
            CHECK(S_ISLNK(status.st_mode), "the link tree.dat was replaced");
            break;
    }
    RemoveTreeFile();
    return outcome;
}

/* The builder of `model` called directly with the same stream, on a store
 * of exactly 2n - 1 node slots: the library's own, with the Wright-Fisher
 * merge scratch, when `library_store` is set, otherwise one of the
 * harness's without scratch (as a caller outside the library has it).
 * Returns the printed genealogy, or "" when there is none. */
std::string RunBuilder(const Run &run, const SimulationParameters &parameters, bool library_store,
                       long *draws) {
    const int n = parameters.nbr_samples;
    const bool generations = run.model == 0;
    std::vector<Node> nodes;
    std::vector<Node *> lineages;
    if (library_store) {
        CHECK(n >= 1 && AcquireStore(n, 1, generations), "the library's store for n = %d", n);
    } else {
        if (n >= 1) {
            nodes.resize(2 * static_cast<std::size_t>(n) - 1);
            lineages.resize(static_cast<std::size_t>(n));
        }
        tree = n >= 1 ? nodes.data() : nullptr;
        list = n >= 1 ? lineages.data() : nullptr;
    }
    const int nodes_before = 12345;
    nbr_nodes = nodes_before;
    scripted::ScriptBytes(run.uniforms, run.nbr_uniform_bytes, run.seed);
    if ((run.flags & kInterrupt) == kInterrupt) scripted::InterruptAtCheck(1);
    if (generations) {
        BuildTreeGenerations(&parameters);
    } else {
        BuildTreeHudson(&parameters);
    }
    *draws = scripted::Draws();
    figures.draws += *draws;
    ++figures.direct_builds;
    CHECK(seed == 0, "seed is %d", seed);
    CHECK(scripted::GetCalls() == 0 && scripted::PutCalls() == 0,
          "a builder touched R's random state");
    if (!generations) CHECK(nbr_nodes == nodes_before, "the coalescent builder changed nbr_nodes");
    if (scripted::InterruptReported()) {
        CHECK(build_failure == TINDREL_INTERRUPTED, "an interrupt ignored: failure %d",
              build_failure);
    } else {
        CHECK(build_failure != TINDREL_INTERRUPTED, "an interrupt nobody asked for");
    }
    if (build_failure == TINDREL_TOO_MANY_CHILDREN)
        CHECK(generations && n > MAX_CHILDREN, "too many children");
    if (build_failure == TINDREL_CLOCK_OUT_OF_RANGE)
        CHECK(!generations && (run.flags & kOddParameters), "clock");
    CHECK(build_failure == 0 || build_failure == TINDREL_TOO_MANY_CHILDREN ||
              build_failure == TINDREL_INTERRUPTED || build_failure == TINDREL_CLOCK_OUT_OF_RANGE,
          "build_failure %d", build_failure);

    std::string printed;
    if (n < 1) {
        CHECK(*draws == 0, "draws for n = %d", n);
        if (generations) CHECK(nbr_nodes == 0, "nbr_nodes %d for n = %d", nbr_nodes, n);
    } else if (n == 1) {
        CHECK(*draws == 0 && list[0] == &tree[0] && tree[0].parent == nullptr, "a lone leaf");
        if (generations) CHECK(nbr_nodes == 1, "nbr_nodes %d for one leaf", nbr_nodes);
        printed = Printed(&tree[0]);
        CHECK(printed == "0;\n", "a lone leaf printed as \"%s\"", printed.c_str());
    } else {
        const bool ordered = parameters.size_before >= 0 && parameters.size_after >= 0 &&
                             parameters.change_time >= 0;
        CheckStore(n, generations, ordered);
        if (build_failure == 0) {
            printed = Printed(generations ? &tree[nbr_nodes - 1] : &tree[2 * n - 2]);
            const bool finite =
                std::isfinite(parameters.size_before) && std::isfinite(parameters.size_after) &&
                std::isfinite(parameters.change_time) && std::fabs(parameters.size_before) < 1e12 &&
                std::fabs(parameters.size_after) < 1e12;
            CheckNewick(printed, n, !generations, finite, "the direct build");
        }
    }
    if (library_store) {
        ReleaseStore();
    } else {
        tree = nullptr;
        list = nullptr;
    }
    return printed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/tindrel-fuzz-XXXXXX";
    original_directory = open(".", O_RDONLY | O_DIRECTORY);
    if (original_directory < 0 || mkdtemp(pattern) == nullptr) {
        std::perror("fuzz_simulate: private directory");
        std::exit(1);
    }
    directory = pattern;
    std::atexit(PrintFigures);
    return 0;
}

namespace {

void RunOneInput(const std::uint8_t *data, std::size_t size) {
    std::int32_t values[5];
    for (int i = 0; i < 5; ++i) values[i] = ReadInt(data, size, 4 * static_cast<std::size_t>(i));
    const unsigned flags = size > 20 ? data[20] : 0u;
    ++figures.inputs;

    Run run;
    run.flags = flags;
    run.model = (flags & kRawModel) ? values[0]
                                    : static_cast<int>(static_cast<std::uint32_t>(values[0]) % 3);
    const bool interrupt = (flags & kInterrupt) == kInterrupt;
    run.n = CapSamples(values[1], interrupt ? kMaxSamplesInterrupted : kMaxSamples);
    run.size_before = values[2];
    run.size_after = values[3];
    run.change_time = values[4];
    if (run.model == 0 && !interrupt) {
        run.size_before = CapSize(run.size_before);
        run.size_after = CapSize(run.size_after);
    }
    run.fault = static_cast<FileFault>((flags >> kFileFaultShift) & 3u);
    run.uniforms = size > kHeaderSize ? data + kHeaderSize : nullptr;
    run.nbr_uniform_bytes = size > kHeaderSize ? size - kHeaderSize : 0;
    run.seed = SeedOf(values);
    if (run.fault != kNoFault) ++figures.file_faults;
    if (interrupt) ++figures.interrupts_planned;

    long entry_draws = 0;
    std::string file_text;
    const int outcome = RunEntryPoint(run, &entry_draws, &file_text);
    if (scripted::InterruptReported()) ++figures.interrupts_reported;

    if (run.model != 0 && run.model != 1) return;
    if (run.n == INT_MAX) return;
    /* An interrupted entry point has drawn 2^20 numbers; the builder alone
     * would draw them again for nothing new. */
    if (outcome == TINDREL_INTERRUPTED && !(flags & kOddParameters)) return;
    SimulationParameters parameters;
    parameters.model = run.model;
    parameters.nbr_samples = run.n;
    parameters.change_time = run.change_time;
    parameters.size_before = run.size_before;
    parameters.size_after = run.size_after;
    const bool odd = (flags & kOddParameters) != 0;
    if (odd) {
        ++figures.odd_parameter_builds;
        parameters.change_time = OddValue(values[4]);
        parameters.size_before = OddValue(values[2]);
        parameters.size_after = OddValue(values[3]);
        if (run.model == 0 && !interrupt) {
            parameters.size_before = CapSize(parameters.size_before);
            parameters.size_after = CapSize(parameters.size_after);
        }
    }
    /* The Wright-Fisher builder merges by groups of labels with the
     * store's scratch and by comparing all pairs without: both must give
     * the entry point's genealogy, draw for draw. */
    for (const bool library_store : {false, true}) {
        if (library_store && (run.model != 0 || run.n < 1)) continue;
        long builder_draws = 0;
        const std::string printed = RunBuilder(run, parameters, library_store, &builder_draws);
        if (odd || run.n < 2 || run.fault == kDirectory || run.fault == kDanglingLink) continue;
        const char *store = library_store ? "with merge scratch" : "without merge scratch";
        CHECK(builder_draws == entry_draws, "the entry point drew %ld numbers, the builder %s %ld",
              entry_draws, store, builder_draws);
        CHECK((outcome == TINDREL_TOO_MANY_CHILDREN) ==
                      (build_failure == TINDREL_TOO_MANY_CHILDREN) &&
                  (outcome == TINDREL_INTERRUPTED) == (build_failure == TINDREL_INTERRUPTED),
              "entry outcome %d, builder %s failure %d", outcome, store, build_failure);
        if (outcome == TINDREL_TREE_WRITTEN)
            CHECK(printed == file_text, "tree.dat \"%.300s\" differs from the build %s \"%.300s\"",
                  file_text.c_str(), store, printed.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (chdir(directory.c_str()) != 0) Fail(nullptr, "cannot enter %s", directory.c_str());
    RunOneInput(data, size);
    LeavePrivateDirectory();
    return 0;
}
