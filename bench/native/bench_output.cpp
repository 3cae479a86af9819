/*
 * Targets 3 and 4: the Newick writer per number against fprintf("%10.6f"),
 * and the whole call for n = 1e5 against its draws and logarithms alone,
 * with the file system's part of it.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "internal.h"
#include "parameters.h"

namespace {

constexpr int kSeed = 7;

/* Every branch length of the sub-tree below `node`, in the order the
 * writer prints them. */
void CollectLengths(const Node *node, std::vector<double> *lengths) {
    for (int i = 0; i < node->nbr_children; ++i) CollectLengths(node->children[i], lengths);
    if (node->parent != nullptr) lengths->push_back(node->parent->time - node->time);
}

/* The writer as first written, one fprintf per number: the reference the
 * writer's speed is reported against. */
void PrintTreeWithFprintf(const Node *node, FILE *file) {
    if (node->nbr_children == 0) {
        std::fprintf(file, "%d:%10.6f", node->id, node->parent->time);
        return;
    }
    std::fputc('(', file);
    for (int i = 0; i < node->nbr_children; ++i) {
        PrintTreeWithFprintf(node->children[i], file);
        if (i + 1 < node->nbr_children) std::fputc(',', file);
    }
    if (node->parent != nullptr) {
        std::fprintf(file, "):%10.6f", node->parent->time - node->time);
    } else {
        std::fwrite(");\n", 1, 3, file);
    }
}

/* One coalescent genealogy of n = 1e4 in the store, the same every time;
 * the caller releases the store. */
const Node *BuildWriterTree(std::vector<double> *lengths) {
    const int n = 10000;
    AcquireStore(n, 0, 0);
    const SimulationParameters parameters = Parameters(n, 10000, 20000, 5000, 1.0);
    bench::SeedAndLoad(kSeed);
    BuildTreeHudson(&parameters);
    bench::Store();
    const Node *root = &tree[2 * n - 2];
    if (lengths != nullptr) CollectLengths(root, lengths);
    return root;
}

FILE *NullStream() {
    static FILE *sink = std::fopen("/dev/null", "w");
    return sink;
}

void RegisterWriter() {
    /* The genealogy is built once per benchmark; its lengths are collected
     * for the fprintf loop. */
    static std::vector<double> lengths;
    static const Node *root = nullptr;
    const auto setup = [] {
        lengths.clear();
        root = BuildWriterTree(&lengths);
    };
    const auto print_tree = [] { PrintTree(root, NullStream()); };

    const auto fprintf_lengths = [] {
        for (double length : lengths) std::fprintf(NullStream(), "%10.6f", length);
    };
    /* The writer's way with a number: formatted into its block, the block
     * handed to the stream whole when full and at the end. */
    const auto block_lengths = [] {
        static char block[1 << 15];
        size_t used = 0;
        for (double length : lengths) {
            if (sizeof block - used < 350) {
                std::fwrite(block, 1, used, NullStream());
                used = 0;
            }
            used += FormatBranchLength(length, block + used);
        }
        std::fwrite(block, 1, used, NullStream());
    };

    bench::Pair numbers;
    numbers.setup = setup;
    numbers.measured = fprintf_lengths;
    numbers.baseline = block_lengths;
    numbers.teardown = [] { ReleaseStore(); };
    bench::RegisterPair("Newick n=1e4: fprintf of each length, the writer's formatting", numbers);
    bench::AddTarget("3", "per length: fprintf(\"%10.6f\") / the writer's block formatting",
                     "Newick n=1e4: fprintf of each length, the writer's formatting", 5.0, true);

    bench::Pair whole = numbers;
    whole.measured = [] { PrintTreeWithFprintf(root, NullStream()); };
    whole.baseline = print_tree;
    bench::RegisterPair("Newick n=1e4: writer with fprintf, PrintTree", whole);
    bench::AddTarget("3", "whole tree: writer with fprintf / PrintTree (same walk, same stream)",
                     "Newick n=1e4: writer with fprintf, PrintTree", 5.0, true);

    bench::Pair walk = numbers;
    walk.baseline = print_tree;
    bench::RegisterPair("Newick n=1e4: fprintf of each length, PrintTree", walk);
    bench::AddTarget("3", "fprintf of each length / PrintTree (walk, ids and all)",
                     "Newick n=1e4: fprintf of each length, PrintTree", 5.0, true, true);
}

void Call(int model, int n, int size_before, int size_after, int change_time) {
    SimulateCoalescentTree(&model, &n, &size_before, &size_after, &change_time);
}

std::string ReadTreeFile() {
    std::string text;
    FILE *file = std::fopen("tree.dat", "r");
    if (file == nullptr) return text;
    char block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    std::fclose(file);
    return text;
}

void WriteTreeFile(const std::string &text) {
    FILE *file = std::fopen("tree.dat", "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void RegisterWholeCall() {
    const int n = 100000, size_before = 10000, size_after = 20000, change_time = 5000;
    bench::Seed(kSeed);
    bench::ResetCounts();
    Call(1, n, size_before, size_after, change_time);
    const long draws = bench::DrawsCounted(), logs = bench::LogsCounted();
    static std::string text = ReadTreeFile();

    const auto call = [=] { Call(1, n, size_before, size_after, change_time); };
    const auto fresh = [] {
        bench::Seed(kSeed);
        unlink("tree.dat");
    };
    const auto kept = [] { bench::Seed(kSeed); };
    const auto draws_alone = [=] { bench::DrawAlone(draws, logs); };

    bench::Pair afresh;
    afresh.prepare_measured = fresh;
    afresh.measured = call;
    afresh.prepare_baseline = [] { bench::SeedAndLoad(kSeed); };
    afresh.baseline = draws_alone;
    bench::RegisterPair("call n=1e5, file created afresh: call, draws and logs", afresh);
    bench::AddTarget("4", "coalescent call n=1e5 (file created afresh) / its draws and logs",
                     "call n=1e5, file created afresh: call, draws and logs", 10.0);

    /* What a fresh store costs before any work: acquired as the call
     * acquires it, one field of every node slot written (as the builder
     * writes them all), released. The system hands out its pages zeroed
     * as they are first touched. */
    bench::Pair pages = afresh;
    pages.prepare_measured = nullptr;
    pages.measured = [n] {
        AcquireStore(n, 1, 0);
        for (long long slot = 0; slot < 2LL * n - 1; ++slot) tree[slot].id = static_cast<int>(slot);
        benchmark::ClobberMemory();
        ReleaseStore();
    };
    bench::RegisterPair("call n=1e5: a fresh store touched once a slot, draws and logs", pages);
    bench::AddTarget("4", "a fresh store, each slot touched once / the call's draws and logs",
                     "call n=1e5: a fresh store touched once a slot, draws and logs", 10.0, false,
                     true);

    bench::Pair truncated = afresh;
    truncated.prepare_measured = kept;
    bench::RegisterPair("call n=1e5, file truncated: call, draws and logs", truncated);
    bench::AddTarget("4", "the same call with the file truncated / its draws and logs",
                     "call n=1e5, file truncated: call, draws and logs", 10.0, false, true);

    /* The file system's part: the same bytes written alone, to a file
     * created afresh or truncated; and what truncating costs. */
    const auto file_alone = [] { WriteTreeFile(text); };
    bench::Pair file_afresh;
    file_afresh.prepare_measured = fresh;
    file_afresh.measured = call;
    file_afresh.prepare_baseline = [] { unlink("tree.dat"); };
    file_afresh.baseline = file_alone;
    bench::RegisterPair("call n=1e5, file created afresh: call, file alone", file_afresh);
    bench::AddTarget("4", "call / its tree file alone (file created afresh)",
                     "call n=1e5, file created afresh: call, file alone", 1.0, false, true);

    bench::Pair file_kept;
    file_kept.prepare_measured = kept;
    file_kept.measured = call;
    file_kept.baseline = file_alone;
    bench::RegisterPair("call n=1e5, file truncated: call, file alone", file_kept);
    bench::AddTarget("4", "call / its tree file alone (file truncated)",
                     "call n=1e5, file truncated: call, file alone", 1.0, false, true);

    bench::Pair truncating;
    truncating.measured = file_alone;
    truncating.prepare_baseline = [] { unlink("tree.dat"); };
    truncating.baseline = file_alone;
    bench::RegisterPair("tree file n=1e5: truncated, created afresh", truncating);
    bench::AddTarget("4", "tree file alone: truncated / created afresh",
                     "tree file n=1e5: truncated, created afresh", 1.0, false, true);
}

}  // namespace

void RegisterOutputBenchmarks() {
    RegisterWriter();
    RegisterWholeCall();
}
