/*
 * Tree output: the Newick writer. Leaves are named by their id, every
 * branch but the root's carries its length as "%10.6f", and the line ends
 * with ");" and a newline. The writer only writes to the stream it is
 * given: it neither flushes nor closes it.
 */
#include <cstdio>

#include "internal.h"

void PrintTree(const Node *node, FILE *file) {
    if (node->nbr_children == 0) {
        if (node->parent == nullptr) {
            /* A lone leaf: the whole genealogy is that one node. */
            std::fprintf(file, "%d;\n", node->id);
            return;
        }
        std::fprintf(file, "%d:%10.6f", node->id, node->parent->time);
        return;
    }
    std::fputc('(', file);
    for (int i = 0; i < node->nbr_children; ++i) {
        PrintTree(node->children[i], file);
        if (i + 1 < node->nbr_children) std::fputc(',', file);
    }
    if (node->parent != nullptr) {
        std::fprintf(file, "):%10.6f", node->parent->time - node->time);
    } else {
        std::fwrite(");\n", 1, 3, file);
    }
}
