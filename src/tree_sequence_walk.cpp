/*
 * The walk along a tree sequence: its local trees left to right, built
 * from its edges as tskit builds them (an edge comes in at its left end
 * and goes at its right end, so that going from one tree to the next
 * touches only the edges that change there), each checked to be one rooted
 * tree over the n tips before anything reads it, and what each use makes
 * of the current tree: the ms "-T" line, ape's edges, the statistics, and
 * whether it differs from its left neighbour. Nothing here draws, and
 * nothing here knows R: the R layer (r_tree_sequences.cpp) makes R's
 * objects of what it gives.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tree_sequence_walk.h"

namespace {

constexpr int kNoNode = -1;
constexpr int kUntouched = -2; /* old_parent of a node whose parent did not change */

/* Room for the most one step of the line adds: a label and a length (as
 * the Newick writer sets aside), or a few punctuation characters. */
constexpr size_t kStepBytes = 12 + 330 + 8;

/* The walk's arrays of one int a node. */
constexpr int kNodeArrays = 10;
int **NodeArray(TreeWalk *w, int index) {
    int **const arrays[kNodeArrays] = {
        &w->parent,     &w->first_child, &w->last_child, &w->next_sibling, &w->previous_sibling,
        &w->old_parent, &w->touched,     &w->mapped,     &w->mapped_back,  &w->order};
    return arrays[index];
}

/* Room for `nodes` nodes and `edges` edges, keeping what is there when it
 * is enough; false when the storage cannot be had (the walk then holds
 * none). */
bool ReserveWalk(TreeWalk *w, int nodes, size_t edges) {
    if (nodes > w->node_capacity) {
        for (int k = 0; k < kNodeArrays; ++k) {
            int **array = NodeArray(w, k);
            ReleaseMemory(*array);
            *array = nullptr;
        }
        w->node_capacity = 0;
        const size_t bytes = static_cast<size_t>(nodes) * sizeof(int);
        for (int k = 0; k < kNodeArrays; ++k) {
            int **array = NodeArray(w, k);
            *array = static_cast<int *>(AcquireMemory(bytes, 0));
            if (*array == nullptr) return false;
        }
        w->node_capacity = nodes;
    }
    if (edges > w->edge_capacity || w->insertion == nullptr) {
        ReleaseMemory(w->insertion);
        ReleaseMemory(w->removal);
        w->insertion = w->removal = nullptr;
        w->edge_capacity = 0;
        const size_t count = edges < 1 ? 1 : edges;
        w->insertion = static_cast<size_t *>(AcquireMemory(count * sizeof(size_t), 0));
        w->removal = static_cast<size_t *>(AcquireMemory(count * sizeof(size_t), 0));
        if (w->insertion == nullptr || w->removal == nullptr) return false;
        w->edge_capacity = count;
    }
    return true;
}

int Refuse(TreeWalk *w, int problem, double at) {
    w->problem = problem;
    w->problem_at = at;
    return -1;
}

void Unlink(TreeWalk *w, int child) {
    const int p = w->parent[child];
    const int before = w->previous_sibling[child], after = w->next_sibling[child];
    if (before == kNoNode) {
        w->first_child[p] = after;
    } else {
        w->next_sibling[before] = after;
    }
    if (after == kNoNode) {
        w->last_child[p] = before;
    } else {
        w->previous_sibling[after] = before;
    }
    w->parent[child] = kNoNode;
    w->previous_sibling[child] = w->next_sibling[child] = kNoNode;
}

void Link(TreeWalk *w, int p, int child) {
    w->parent[child] = p;
    const int last = w->last_child[p];
    w->previous_sibling[child] = last;
    w->next_sibling[child] = kNoNode;
    if (last == kNoNode) {
        w->first_child[p] = child;
    } else {
        w->next_sibling[last] = child;
    }
    w->last_child[p] = child;
}

/* Notes the parent `child` had in the tree to the left, once a break. */
void Touch(TreeWalk *w, int child) {
    if (w->old_parent[child] != kUntouched) return;
    w->old_parent[child] = w->parent[child];
    w->touched[w->nbr_touched++] = child;
}

/* The current tree's root and preorder, or false for anything but one
 * rooted tree whose leaves are the n tips. */
bool OrderTree(TreeWalk *w) {
    const TreeSequence *s = w->sequence;
    const int n = s->nbr_samples;
    int root = 0;
    for (int steps = 0; w->parent[root] != kNoNode; ++steps) {
        if (steps >= s->nbr_nodes) return false; /* a cycle */
        root = w->parent[root];
    }
    const size_t most = w->nbr_tree_edges + 1;
    int count = 0, tips = 0, v = root;
    for (;;) {
        if (static_cast<size_t>(count) >= most) return false;
        w->order[count++] = v;
        if (w->first_child[v] != kNoNode) {
            if (v < n) return false; /* a tip with children */
            v = w->first_child[v];
            continue;
        }
        if (v >= n) return false; /* a leaf that is not a tip */
        ++tips;
        while (v != root && w->next_sibling[v] == kNoNode) v = w->parent[v];
        if (v == root) break;
        v = w->next_sibling[v];
    }
    if (static_cast<size_t>(count) != most || tips != n) return false;
    w->root = root;
    w->nbr_ordered = count;
    return true;
}

bool ReserveText(TextLine *line, size_t more) {
    if (line->capacity - line->used >= more && line->text != nullptr) return true;
    size_t capacity = line->capacity < 1024 ? 1024 : line->capacity;
    while (capacity - line->used < more) capacity *= 2;
    char *text = static_cast<char *>(AcquireMemory(capacity, 0));
    if (text == nullptr) return false;
    if (line->used > 0) std::memcpy(text, line->text, line->used);
    ReleaseMemory(line->text);
    line->text = text;
    line->capacity = capacity;
    return true;
}

}  // namespace

void InitTreeWalk(TreeWalk *walk) { std::memset(walk, 0, sizeof(*walk)); }

void ReleaseTreeWalk(TreeWalk *walk) {
    for (int k = 0; k < kNodeArrays; ++k) ReleaseMemory(*NodeArray(walk, k));
    ReleaseMemory(walk->insertion);
    ReleaseMemory(walk->removal);
    InitTreeWalk(walk);
}

int StartTreeWalk(TreeWalk *w, const TreeSequence *s) {
    w->sequence = s;
    w->problem = TREE_WALK_FINE;
    w->problem_at = 0.0;
    const int n = s->nbr_samples, nodes = s->nbr_nodes;
    const size_t nbr_edges = s->nbr_edges, nbr_breaks = s->nbr_breaks;
    const double L = s->sequence_length;
    if (n < 2 || nodes < n) return Refuse(w, TREE_WALK_BAD_COUNTS, 0.0);
    if (nbr_breaks < 2 || s->breaks[0] != 0.0 || s->breaks[nbr_breaks - 1] != L ||
        !(L > 0.0 && std::isfinite(L))) {
        return Refuse(w, TREE_WALK_BAD_BREAKS, 0.0);
    }
    for (size_t b = 1; b < nbr_breaks; ++b) {
        if (!(s->breaks[b] > s->breaks[b - 1])) return Refuse(w, TREE_WALK_BAD_BREAKS, 0.0);
    }
    const double *const time = s->node_times;
    for (int v = 0; v < nodes; ++v) {
        if (!std::isfinite(time[v])) return Refuse(w, TREE_WALK_BAD_TIMES, 0.0);
    }
    for (size_t e = 0; e < nbr_edges; ++e) {
        const int p = s->edge_parent[e], c = s->edge_child[e];
        const double left = s->edge_left[e], right = s->edge_right[e];
        const double row = static_cast<double>(e) + 1.0;
        if (p < 0 || p >= nodes || c < 0 || c >= nodes || p == c || !(left >= 0.0) ||
            !(right <= L) || !(left < right)) {
            return Refuse(w, TREE_WALK_BAD_EDGE, row);
        }
        if (!(time[p] >= time[c])) return Refuse(w, TREE_WALK_BAD_TIMES, row);
    }
    if (!ReserveWalk(w, nodes, nbr_edges)) {
        ReleaseTreeWalk(w);
        return TINDREL_STORAGE_EXHAUSTED;
    }
    for (int v = 0; v < nodes; ++v) {
        w->parent[v] = w->first_child[v] = w->last_child[v] = kNoNode;
        w->next_sibling[v] = w->previous_sibling[v] = kNoNode;
        w->old_parent[v] = kUntouched;
        w->mapped[v] = w->mapped_back[v] = kNoNode;
    }
    for (size_t e = 0; e < nbr_edges; ++e) w->insertion[e] = w->removal[e] = e;
    const double *const left = s->edge_left, *const right = s->edge_right;
    const int *const parent = s->edge_parent, *const child = s->edge_child;
    std::sort(w->insertion, w->insertion + nbr_edges, [&](size_t a, size_t b) {
        if (left[a] != left[b]) return left[a] < left[b];
        if (time[parent[a]] != time[parent[b]]) return time[parent[a]] < time[parent[b]];
        if (parent[a] != parent[b]) return parent[a] < parent[b];
        return child[a] < child[b];
    });
    std::sort(w->removal, w->removal + nbr_edges, [&](size_t a, size_t b) {
        if (right[a] != right[b]) return right[a] < right[b];
        if (time[parent[a]] != time[parent[b]]) return time[parent[a]] > time[parent[b]];
        if (parent[a] != parent[b]) return parent[a] > parent[b];
        return child[a] > child[b];
    });
    w->tree = static_cast<size_t>(-1);
    w->next_insertion = w->next_removal = 0;
    w->nbr_tree_edges = 0;
    w->nbr_touched = 0;
    w->nbr_ordered = 0;
    w->root = kNoNode;
    w->changed = 0;
    return 0;
}

int NextLocalTree(TreeWalk *w) {
    if (w->problem != TREE_WALK_FINE) return -1;
    const TreeSequence *s = w->sequence;
    const size_t nbr_edges = s->nbr_edges;
    for (int k = 0; k < w->nbr_touched; ++k) w->old_parent[w->touched[k]] = kUntouched;
    w->nbr_touched = 0;
    const size_t next = w->tree + 1;
    if (next + 1 >= s->nbr_breaks) {
        /* Past the last tree: every edge came in at a break and ends at L. */
        if (w->next_insertion < nbr_edges)
            return Refuse(w, TREE_WALK_EDGE_OFF_BREAK, s->breaks[s->nbr_breaks - 2]);
        for (size_t k = w->next_removal; k < nbr_edges; ++k) {
            if (s->edge_right[w->removal[k]] != s->sequence_length)
                return Refuse(w, TREE_WALK_EDGE_OFF_BREAK, s->breaks[s->nbr_breaks - 2]);
        }
        w->tree = next;
        return 0;
    }
    w->tree = next;
    w->left = s->breaks[next];
    w->right = s->breaks[next + 1];
    w->changed = next == 0;
    while (w->next_removal < nbr_edges && s->edge_right[w->removal[w->next_removal]] <= w->left) {
        const size_t e = w->removal[w->next_removal++];
        if (s->edge_right[e] != w->left) return Refuse(w, TREE_WALK_EDGE_OFF_BREAK, w->left);
        const int c = s->edge_child[e];
        Touch(w, c);
        Unlink(w, c);
        --w->nbr_tree_edges;
        w->changed = 1;
    }
    while (w->next_insertion < nbr_edges &&
           s->edge_left[w->insertion[w->next_insertion]] <= w->left) {
        const size_t e = w->insertion[w->next_insertion++];
        if (s->edge_left[e] != w->left) return Refuse(w, TREE_WALK_EDGE_OFF_BREAK, w->left);
        const int c = s->edge_child[e];
        if (w->parent[c] != kNoNode) return Refuse(w, TREE_WALK_TWO_PARENTS, w->left);
        Touch(w, c);
        Link(w, s->edge_parent[e], c);
        ++w->nbr_tree_edges;
        w->changed = 1;
    }
    if (!OrderTree(w)) return Refuse(w, TREE_WALK_NOT_A_TREE, w->left);
    return 1;
}

int LocalTreeDiffers(TreeWalk *w) {
    if (w->tree == 0) return 1;
    if (!w->changed) return 0;
    const TreeSequence *s = w->sequence;
    const double *const time = s->node_times;
    const int n = s->nbr_samples;
    /* A tip whose parent's time changed: the trees differ. */
    for (int k = 0; k < w->nbr_touched; ++k) {
        const int c = w->touched[k];
        if (c >= n) continue;
        const int before = w->old_parent[c], now = w->parent[c];
        if (before == kNoNode || now == kNoNode || time[before] != time[now]) return 1;
    }
    /* Otherwise match the two trees' nodes going up from every tip (the
     * left tree's parents are old_parent where it is set): equal trees
     * match each node of the left one to one node of the right one of the
     * same time, parents to parents, tips to themselves. The matched nodes
     * are listed in `order`, which is rebuilt after, and unmatched. */
    int differs = 0;
    int *const listed = w->order;
    int nbr_listed = 0;
    for (int tip = 0; tip < n && !differs; ++tip) {
        int a = tip, b = tip;
        for (;;) {
            const int pa = w->old_parent[a] != kUntouched ? w->old_parent[a] : w->parent[a];
            const int pb = w->parent[b];
            if (pa == kNoNode && pb == kNoNode) break;
            if (pa == kNoNode || pb == kNoNode || time[pa] != time[pb]) {
                differs = 1;
                break;
            }
            if (w->mapped[pa] != kNoNode) {
                if (w->mapped[pa] != pb) differs = 1;
                break;
            }
            if (w->mapped_back[pb] != kNoNode) {
                differs = 1;
                break;
            }
            w->mapped[pa] = pb;
            w->mapped_back[pb] = pa;
            listed[nbr_listed++] = pa;
            a = pa;
            b = pb;
        }
    }
    for (int k = 0; k < nbr_listed; ++k) {
        w->mapped_back[w->mapped[listed[k]]] = kNoNode;
        w->mapped[listed[k]] = kNoNode;
    }
    OrderTree(w); /* it was one tree a moment ago, and still is */
    return differs;
}

double LocalTreeTmrca(const TreeWalk *w) { return w->sequence->node_times[w->root]; }

double LocalTreeTotalLength(const TreeWalk *w) {
    const double *const time = w->sequence->node_times;
    double total = 0.0;
    for (int k = 1; k < w->nbr_ordered; ++k) {
        const int v = w->order[k];
        total += time[w->parent[v]] - time[v];
    }
    return total;
}

int LocalTreeInternalNodes(const TreeWalk *w) { return w->nbr_ordered - w->sequence->nbr_samples; }

void LocalTreeEdges(const TreeWalk *w, int *parents, int *children, double *lengths) {
    const double *const time = w->sequence->node_times;
    const int n = w->sequence->nbr_samples;
    /* The internal nodes' numbers, n + 1 on in preorder, are kept in
     * `mapped` (unmatched between comparisons) and cleared after. */
    int *const numbers = w->mapped;
    int internal = 0;
    for (int k = 0; k < w->nbr_ordered; ++k) {
        const int v = w->order[k];
        const int number = v < n ? v + 1 : n + 1 + internal++;
        if (v >= n) numbers[v] = number;
        if (k > 0) {
            const int p = w->parent[v];
            parents[k - 1] = numbers[p];
            children[k - 1] = number;
            lengths[k - 1] = time[p] - time[v];
        }
    }
    for (int k = 0; k < w->nbr_ordered; ++k) {
        if (w->order[k] >= n) numbers[w->order[k]] = kNoNode;
    }
}

void ReleaseTextLine(TextLine *line) {
    ReleaseMemory(line->text);
    line->text = nullptr;
    line->used = line->capacity = 0;
}

int LocalTreeLine(const TreeWalk *w, TextLine *line) {
    const double *const time = w->sequence->node_times;
    line->used = 0;
    if (!ReserveText(line, kStepBytes)) return TINDREL_STORAGE_EXHAUSTED;
    const int written = std::snprintf(line->text, kStepBytes, "[%.0f]", w->right - w->left);
    line->used = static_cast<size_t>(written);
    const int root = w->root;
    int v = root;
    for (;;) {
        if (!ReserveText(line, kStepBytes)) return TINDREL_STORAGE_EXHAUSTED;
        char *at = line->text + line->used;
        if (w->first_child[v] != kNoNode) {
            *at = '(';
            ++line->used;
            v = w->first_child[v];
            continue;
        }
        at += FormatLeafLabel(v, at);
        at += FormatBranchLength(time[w->parent[v]] - time[v], at);
        line->used = static_cast<size_t>(at - line->text);
        for (;;) {
            if (!ReserveText(line, kStepBytes)) return TINDREL_STORAGE_EXHAUSTED;
            at = line->text + line->used;
            if (w->next_sibling[v] != kNoNode) {
                *at = ',';
                ++line->used;
                v = w->next_sibling[v];
                break;
            }
            v = w->parent[v];
            if (v == root) {
                std::memcpy(at, ");", 2);
                line->used += 2;
                return 0;
            }
            std::memcpy(at, "):", 2);
            at += 2;
            at += FormatBranchLength(time[w->parent[v]] - time[v], at);
            line->used = static_cast<size_t>(at - line->text);
        }
    }
}
