/* Small helpers shared by the native tests. */
#ifndef TINDREL_TEST_SUPPORT_H
#define TINDREL_TEST_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "parameters.h"

/* What write(stream) writes to a stream, as a string. */
template <typename Write>
std::string TextWrittenBy(Write write) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    write(stream);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

/* What PrintTree writes for `node`, as a string. */
inline std::string NewickOf(const Node *node) {
    return TextWrittenBy([node](FILE *stream) { PrintTree(node, stream); });
}

/* Holds the store for n lineages for the length of a test, with the merge
 * scratch and zero-filled node slots unless told otherwise (slots not
 * zero-filled come filled with a pattern, from the scripted allocator). */
struct StoreFor {
    explicit StoreFor(int nbr_samples, bool with_merge_scratch = true, bool blank_nodes = true) {
        acquired = AcquireStore(nbr_samples, with_merge_scratch ? 1 : 0, blank_nodes ? 1 : 0) != 0;
    }
    ~StoreFor() { ReleaseStore(); }
    StoreFor(const StoreFor &) = delete;
    StoreFor &operator=(const StoreFor &) = delete;
    bool acquired;
};

/* A population history held by value, for the builders that take one. */
struct HistoryFor {
    HistoryFor(std::vector<double> epoch_sizes, std::vector<double> epoch_starts,
               std::vector<double> epoch_growth = {})
        : sizes(std::move(epoch_sizes)),
          starts(std::move(epoch_starts)),
          growth(std::move(epoch_growth)) {
        if (growth.empty()) growth.assign(sizes.size(), 0.0);
        history = PopulationHistory{static_cast<int>(sizes.size()), sizes.data(), starts.data(),
                                    growth.data()};
    }
    HistoryFor(const HistoryFor &) = delete;
    HistoryFor &operator=(const HistoryFor &) = delete;
    std::vector<double> sizes, starts, growth;
    PopulationHistory history;
};

#endif
