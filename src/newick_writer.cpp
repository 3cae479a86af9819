/*
 * Newick writer: a genealogy from the store as one line of Newick text.
 * Leaves are named by their id, every branch but the root's carries its
 * length as "%10.6f" (number_format.cpp), and the line ends with ");" and
 * a newline. The writer only writes to the stream it is given: it neither
 * flushes nor closes it, and it reads the store without changing it.
 *
 * The text goes into a block that goes to the stream with fwrite whenever
 * it fills and once at the end, byte for byte what fprintf and friends
 * would have written.
 */
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"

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
 * enters. They only prefetch; what the writer prints does not depend on
 * them.
 */
struct Walker {
    const Node *subtree; /* the sub-tree it walks */
    const Node *next;    /* the node it reads next, already prefetched */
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
inline char *ReserveStep(TreeText *out) {
    if (kBlockBytes - out->used < kStepBytes) Flush(out);
    return out->text + out->used;
}

inline void PutLength(TreeText *out, char *at, double value) {
    out->used = static_cast<size_t>(at - out->text) + FormatBranchLength(value, at);
}

void WriteSubtree(const Node *node, TreeText *out) {
    if (node->nbr_children == 0) {
        char *at = ReserveStep(out);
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
    /* Prefetch every child now, and send a walker down each later one. */
    const int count = node->nbr_children;
    for (int i = 1; i < count; ++i) __builtin_prefetch(node->children[i]);
    for (int i = count - 1; i >= 1 && out->nbr_walkers < kWalkers; --i) {
        out->walkers[out->nbr_walkers++] = Walker{node->children[i], node->children[i]};
    }
    AdvanceWalkers(out);
    ReserveStep(out);
    out->text[out->used++] = '(';
    for (int i = 0; i < count; ++i) {
        const Node *child = node->children[i];
        if (i > 0 && out->nbr_walkers > 0 && out->walkers[out->nbr_walkers - 1].subtree == child) {
            --out->nbr_walkers; /* the writer is there now */
        }
        WriteSubtree(child, out);
        if (i + 1 < node->nbr_children) {
            ReserveStep(out);
            out->text[out->used++] = ',';
        }
    }
    char *at = ReserveStep(out);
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
    char *at = ReserveStep(out);
    if (slot < n) {
        at += FormatLeafLabel(slot, at);
        PutLength(out, at, parent_time);
        return;
    }
    const CopiedNode &node = nodes[slot - n];
    if (node.child[1] >= n) __builtin_prefetch(&nodes[node.child[1] - n]);
    out->text[out->used++] = '(';
    WriteCopied(nodes, n, node.child[0], node.time, false, out);
    ReserveStep(out);
    out->text[out->used++] = ',';
    WriteCopied(nodes, n, node.child[1], node.time, false, out);
    at = ReserveStep(out);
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
    CopiedNode *const nodes = static_cast<CopiedNode *>(store_state.scratch);
    static_assert(sizeof(CopiedNode) <= SCRATCH_BYTES_PER_LINEAGE, "a copied node per lineage");
    if (n < 2 || nodes == nullptr || store_state.scratch_lineages < n || root->parent != nullptr) {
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
