/*
 * Mutations on tree sequences: infinite-sites mutations on the edges of a
 * TreeSequence, drawn from the edge table without making any local tree,
 * and the haplotypes of the tips at their sites, from one walk of the
 * local trees left to right.
 *
 * The draws, every one from R's generator (rpois through
 * DrawMutationCount, and unif_rand): for each edge in table order, its
 * number of mutations M_e, Poisson with mean rate x ((right - left) x
 * (parent's time - child's time)), none drawn where that mean is 0; then
 * M_e uniforms, one per mutation in turn, each placing it at left + u x
 * (right - left). The sites are then sorted by position, ties in order of
 * drawing. Nothing else is drawn.
 *
 * The walk: the edges sorted once by left (for their insertion) and by
 * right (for their removal); at each position where an edge begins or
 * ends, those that end leave the tree and those that begin join it, each
 * child kept in its parent's list of children; the sites between two such
 * positions are on that local tree, and a site's derived tips are the tips
 * found depth first below its edge's child. The cost is that of sorting
 * the edges, plus for each site the nodes below it.
 */
#include "tree_sequence_mutations.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace {

/* Sites are drawn and written in blocks of this many between two counts
 * towards an interrupt check. */
constexpr size_t kSitesPerCount = size_t{1} << 12;

/* The local tree as the walk keeps it: each node's parent (-1 for none)
 * and its children as a doubly linked list; the edges in order of
 * insertion and removal, and which are in the tree; a stack for the walks
 * below a node (a node is pushed once per walk, so nodes slots do). */
struct Walk {
    int *parent;
    int *first_child;
    int *last_child;
    int *previous_sibling;
    int *next_sibling;
    int *stack;
    size_t *insertion;
    size_t *removal;
    unsigned char *in_tree; /* per edge: in the local tree */
    void *storage;
};

void ReleaseWalk(Walk *w) {
    ReleaseMemory(w->storage);
    w->storage = nullptr;
}

/* The walk's storage, its tree empty and its edges sorted. False when the
 * storage cannot be had. */
bool PrepareWalk(const TreeSequence *s, Walk *w) {
    const size_t nodes = static_cast<size_t>(s->nbr_nodes) + 1;
    const size_t edges = s->nbr_edges + 1;
    const size_t bytes = 2 * edges * sizeof(size_t) + 6 * nodes * sizeof(int) + edges;
    w->storage = AcquireMemory(bytes, 0);
    if (w->storage == nullptr) return false;
    w->insertion = static_cast<size_t *>(w->storage);
    w->removal = w->insertion + edges;
    w->parent = reinterpret_cast<int *>(w->removal + edges);
    w->first_child = w->parent + nodes;
    w->last_child = w->first_child + nodes;
    w->previous_sibling = w->last_child + nodes;
    w->next_sibling = w->previous_sibling + nodes;
    w->stack = w->next_sibling + nodes;
    w->in_tree = reinterpret_cast<unsigned char *>(w->stack + nodes);
    std::memset(w->in_tree, 0, edges);
    for (size_t v = 0; v < nodes; ++v) {
        w->parent[v] = -1;
        w->first_child[v] = -1;
        w->last_child[v] = -1;
        w->previous_sibling[v] = -1;
        w->next_sibling[v] = -1;
    }
    for (size_t e = 0; e < s->nbr_edges; ++e) w->insertion[e] = w->removal[e] = e;
    const double *const left = s->edge_left;
    const double *const right = s->edge_right;
    std::sort(w->insertion, w->insertion + s->nbr_edges, [left](size_t a, size_t b) {
        return left[a] < left[b] || (left[a] == left[b] && a < b);
    });
    std::sort(w->removal, w->removal + s->nbr_edges, [right](size_t a, size_t b) {
        return right[a] < right[b] || (right[a] == right[b] && a < b);
    });
    return true;
}

void InsertEdge(Walk *w, int parent, int child) {
    w->parent[child] = parent;
    w->previous_sibling[child] = w->last_child[parent];
    w->next_sibling[child] = -1;
    if (w->last_child[parent] >= 0) {
        w->next_sibling[w->last_child[parent]] = child;
    } else {
        w->first_child[parent] = child;
    }
    w->last_child[parent] = child;
}

void RemoveEdge(Walk *w, int parent, int child) {
    const int before = w->previous_sibling[child], after = w->next_sibling[child];
    if (before >= 0) {
        w->next_sibling[before] = after;
    } else {
        w->first_child[parent] = after;
    }
    if (after >= 0) {
        w->previous_sibling[after] = before;
    } else {
        w->last_child[parent] = before;
    }
    w->parent[child] = -1;
    w->previous_sibling[child] = -1;
    w->next_sibling[child] = -1;
}

/* Marks in `column` the tips below `top` (itself included) in the walk's
 * tree; returns how many. */
int MarkTipsBelow(const Walk *w, int top, int nbr_samples, int *column) {
    int depth = 0, marked = 0;
    w->stack[depth++] = top;
    while (depth > 0) {
        const int v = w->stack[--depth];
        if (v < nbr_samples) {
            column[v] = 1;
            ++marked;
        }
        for (int c = w->first_child[v]; c >= 0; c = w->next_sibling[c]) w->stack[depth++] = c;
    }
    return marked;
}

/* Orders site indices by position, ties by index (the order of drawing). */
struct BySitePosition {
    const double *positions;
    bool operator()(size_t a, size_t b) const {
        return positions[a] < positions[b] || (positions[a] == positions[b] && a < b);
    }
};

bool GrowSites(TreeSequenceSites *sites, size_t needed) {
    if (needed <= sites->capacity) return true;
    size_t grown = sites->capacity < 64 ? 64 : sites->capacity;
    while (grown < needed) grown *= 2;
    void *const block = AcquireMemory(grown * (sizeof(double) + sizeof(size_t)), 0);
    if (block == nullptr) return false;
    double *const positions = static_cast<double *>(block);
    size_t *const edges = reinterpret_cast<size_t *>(positions + grown);
    if (sites->nbr_sites > 0) {
        std::memcpy(positions, sites->positions, sites->nbr_sites * sizeof(double));
        std::memcpy(edges, sites->edges, sites->nbr_sites * sizeof(size_t));
    }
    ReleaseMemory(sites->positions);
    sites->positions = positions;
    sites->edges = edges;
    sites->capacity = grown;
    return true;
}

/* Sorts the sites by position: an order of their indices, then the two
 * arrays permuted through storage of their own size. */
bool SortSites(TreeSequenceSites *sites) {
    const size_t count = sites->nbr_sites;
    if (count < 2) return true;
    void *const block = AcquireMemory(count * (2 * sizeof(size_t) + sizeof(double)), 0);
    if (block == nullptr) return false;
    size_t *const order = static_cast<size_t *>(block);
    size_t *const edges = order + count;
    double *const positions = reinterpret_cast<double *>(edges + count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order, order + count, BySitePosition{sites->positions});
    for (size_t i = 0; i < count; ++i) {
        positions[i] = sites->positions[order[i]];
        edges[i] = sites->edges[order[i]];
    }
    std::memcpy(sites->positions, positions, count * sizeof(double));
    std::memcpy(sites->edges, edges, count * sizeof(size_t));
    ReleaseMemory(block);
    return true;
}

}  // namespace

int CheckTreeSequence(const TreeSequence *s, size_t *where) {
    *where = 0;
    const double length = s->sequence_length;
    if (!(length > 0.0 && std::isfinite(length)) || s->nbr_samples < 1 ||
        s->nbr_samples > s->nbr_nodes) {
        return TREE_SEQUENCE_BAD_COUNTS;
    }
    for (int v = 0; v < s->nbr_nodes; ++v) {
        const double t = s->node_times[v];
        if (!(std::isfinite(t) && t >= 0.0) || (v < s->nbr_samples && t != 0.0)) {
            *where = static_cast<size_t>(v);
            return TREE_SEQUENCE_BAD_TIME;
        }
    }
    for (size_t e = 0; e < s->nbr_edges; ++e) {
        const int p = s->edge_parent[e], c = s->edge_child[e];
        *where = e;
        if (p < 0 || p >= s->nbr_nodes || c < 0 || c >= s->nbr_nodes) {
            return TREE_SEQUENCE_BAD_NODE;
        }
        const double left = s->edge_left[e], right = s->edge_right[e];
        if (!(left >= 0.0 && left < right && right <= length)) return TREE_SEQUENCE_BAD_INTERVAL;
        const double tp = s->node_times[p], tc = s->node_times[c];
        if (!(tp > tc || (tp == tc && p > c))) return TREE_SEQUENCE_BAD_ORDER;
    }
    *where = 0;
    Walk w;
    if (!PrepareWalk(s, &w)) return TREE_SEQUENCE_UNCHECKED;
    InterruptDue(static_cast<double>(s->nbr_edges));
    /* At each position, the edges that end there leave before those that
     * begin there join: a child whose parent slot is taken when its edge
     * joins has two parents there. */
    size_t in = 0, out = 0;
    int problem = TREE_SEQUENCE_READABLE;
    while (in < s->nbr_edges) {
        const double x = s->edge_left[w.insertion[in]];
        while (out < s->nbr_edges && s->edge_right[w.removal[out]] <= x) {
            w.parent[s->edge_child[w.removal[out++]]] = -1;
        }
        for (; in < s->nbr_edges && s->edge_left[w.insertion[in]] == x; ++in) {
            const size_t e = w.insertion[in];
            if (w.parent[s->edge_child[e]] >= 0) {
                *where = e;
                problem = TREE_SEQUENCE_TWO_PARENTS;
                break;
            }
            w.parent[s->edge_child[e]] = s->edge_parent[e];
        }
        if (problem != TREE_SEQUENCE_READABLE) break;
    }
    ReleaseWalk(&w);
    return problem;
}

double TreeSequenceMutationMean(const TreeSequence *s, double rate) {
    double total = 0.0;
    for (size_t e = 0; e < s->nbr_edges; ++e) {
        total += (s->edge_right[e] - s->edge_left[e]) *
                 (s->node_times[s->edge_parent[e]] - s->node_times[s->edge_child[e]]);
    }
    return rate * total;
}

void InitTreeSequenceSites(TreeSequenceSites *sites) { std::memset(sites, 0, sizeof(*sites)); }

void ReleaseTreeSequenceSites(TreeSequenceSites *sites) {
    ReleaseMemory(sites->positions);
    InitTreeSequenceSites(sites);
}

int DrawTreeSequenceMutations(const TreeSequence *s, double rate, TreeSequenceSites *sites) {
    sites->nbr_sites = 0;
    for (size_t e = 0; e < s->nbr_edges; ++e) {
        const double left = s->edge_left[e], right = s->edge_right[e];
        const double span = right - left;
        const double length = s->node_times[s->edge_parent[e]] - s->node_times[s->edge_child[e]];
        const int count = DrawMutationCount(span * length, rate);
        if (count < 0 ||
            static_cast<size_t>(count) > static_cast<size_t>(INT_MAX) - sites->nbr_sites) {
            return TINDREL_TOO_MANY_SITES;
        }
        if (InterruptDue(1.0 + count)) return TINDREL_INTERRUPTED;
        if (count == 0) continue;
        if (!GrowSites(sites, sites->nbr_sites + static_cast<size_t>(count))) {
            return TINDREL_STORAGE_EXHAUSTED;
        }
        /* The double just below `right`, for a position that rounds up to
         * it. */
        const double last = std::nextafter(right, left);
        for (int k = 0; k < count; ++k) {
            double position = left + unif_rand() * span;
            if (position >= right) position = last;
            sites->positions[sites->nbr_sites] = position;
            sites->edges[sites->nbr_sites] = e;
            ++sites->nbr_sites;
        }
    }
    if (!SortSites(sites)) return TINDREL_STORAGE_EXHAUSTED;
    if (InterruptDue(static_cast<double>(sites->nbr_sites))) return TINDREL_INTERRUPTED;
    return 0;
}

int TreeSequenceHaplotypes(const TreeSequence *s, const TreeSequenceSites *sites, int *cells,
                           int *derived) {
    const size_t nbr_sites = sites->nbr_sites;
    if (nbr_sites == 0) return 0;
    Walk w;
    if (!PrepareWalk(s, &w)) return TINDREL_STORAGE_EXHAUSTED;
    const size_t rows = static_cast<size_t>(s->nbr_samples);
    /* A column costs about a sixteenth of a draw a cell. */
    const double count_per_block =
        static_cast<double>(kSitesPerCount) * (1.0 + static_cast<double>(rows) / 16.0);
    int outcome = InterruptDue(static_cast<double>(s->nbr_edges)) ? TINDREL_INTERRUPTED : 0;
    size_t in = 0, out = 0;
    const size_t nbr_edges = s->nbr_edges;
    for (size_t site = 0; site < nbr_sites && outcome == 0; ++site) {
        const double x = sites->positions[site];
        if (site == 0 || x != sites->positions[site - 1]) {
            /* The local tree at x: the edges with left <= x < right. */
            while (out < nbr_edges && s->edge_right[w.removal[out]] <= x) {
                const size_t e = w.removal[out++];
                if (w.in_tree[e]) {
                    RemoveEdge(&w, s->edge_parent[e], s->edge_child[e]);
                    w.in_tree[e] = 0;
                }
            }
            while (in < nbr_edges && s->edge_left[w.insertion[in]] <= x) {
                const size_t e = w.insertion[in++];
                if (s->edge_right[e] > x) {
                    InsertEdge(&w, s->edge_parent[e], s->edge_child[e]);
                    w.in_tree[e] = 1;
                }
            }
        }
        if (site % kSitesPerCount == 0 && InterruptDue(count_per_block)) {
            outcome = TINDREL_INTERRUPTED;
            break;
        }
        int *const column = cells + site * rows;
        std::memset(column, 0, rows * sizeof(int));
        derived[site] =
            MarkTipsBelow(&w, s->edge_child[sites->edges[site]], s->nbr_samples, column);
    }
    ReleaseWalk(&w);
    return outcome;
}
