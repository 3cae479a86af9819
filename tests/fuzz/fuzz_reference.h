/* The fuzz targets' reference for the writer's lengths. */
#ifndef TINDREL_FUZZ_REFERENCE_H
#define TINDREL_FUZZ_REFERENCE_H

#include <cstdio>
#include <string>
#include <vector>

/* A branch length as printf writes it with "%10.6f", at any width. */
inline std::string ReferenceLength(double length) {
    char small[64];
    const int needed = std::snprintf(small, sizeof small, "%10.6f", length);
    if (needed < static_cast<int>(sizeof small)) return small;
    std::vector<char> large(static_cast<std::size_t>(needed) + 1);
    std::snprintf(large.data(), large.size(), "%10.6f", length);
    return large.data();
}

#endif
