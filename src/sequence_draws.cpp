/*
 * Sequence draws: DNA sequences along a genealogy under a reversible model
 * of substitution (JC69, K80, F81, HKY and GTR are its cases), with a
 * discrete Gamma of rates among sites and invariant sites, every draw one
 * unif_rand. The transition probabilities of a branch, P(d) = exp(Q d),
 * come from one eigen-decomposition per model and four exponentials per
 * branch and category: never per site. The order of the draws is
 * documented in sequence_draws.h, and R's help (simulate_sequences())
 * repeats it.
 */
#include <R_ext/Random.h>

#include <cmath>
#include <cstring>

#include "host_events.h"
#include "sequence_draws.h"

namespace {

/* The eigen-decomposition of a symmetric 4 x 4 matrix a (row-major, which
 * it overwrites) by cyclic Jacobi rotations: the eigenvalues on a's
 * diagonal and the eigenvectors in the columns of v. Returns 0 when the
 * rotations do not converge. */
int SymmetricEigen4(double *a, double *v) {
    for (int i = 0; i < 16; ++i) v[i] = (i % 5 == 0) ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0, scale = 0.0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                if (i != j) off += a[4 * i + j] * a[4 * i + j];
                scale += a[4 * i + j] * a[4 * i + j];
            }
        }
        if (off <= 1e-30 * scale) return 1;
        for (int p = 0; p < 3; ++p) {
            for (int q = p + 1; q < 4; ++q) {
                const double apq = a[4 * p + q];
                if (apq == 0.0) continue;
                const double theta = (a[4 * q + q] - a[4 * p + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 4; ++k) { /* columns p and q */
                    const double akp = a[4 * k + p], akq = a[4 * k + q];
                    a[4 * k + p] = c * akp - s * akq;
                    a[4 * k + q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k) { /* rows p and q */
                    const double apk = a[4 * p + k], aqk = a[4 * q + k];
                    a[4 * p + k] = c * apk - s * aqk;
                    a[4 * q + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double vkp = v[4 * k + p], vkq = v[4 * k + q];
                    v[4 * k + p] = c * vkp - s * vkq;
                    v[4 * k + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    return 0;
}

/* One row of draws: below thresholds[0] outcome[0], below [1] outcome[1],
 * below [2] outcome[2], else outcome[3]. */
struct DrawRow {
    double thresholds[3];
    unsigned char outcome[4];
};

inline unsigned char Pick(const DrawRow &row, double u) {
    return u < row.thresholds[0]   ? row.outcome[0]
           : u < row.thresholds[1] ? row.outcome[1]
           : u < row.thresholds[2] ? row.outcome[2]
                                   : row.outcome[3];
}

}  // namespace

int BuildSubstitutionModel(const double *frequencies, const double *exchangeabilities,
                           SubstitutionModel *model) {
    double total = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (!(frequencies[i] > 0.0 && frequencies[i] <= 1.0)) return 0;
        total += frequencies[i];
    }
    double exchange[16] = {0.0};
    int pair = 0, any = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j, ++pair) {
            const double x = exchangeabilities[pair];
            if (!(x >= 0.0 && x <= 1e300)) return 0;
            exchange[4 * i + j] = exchange[4 * j + i] = x;
            any = any || x > 0.0;
        }
    }
    if (!any) return 0;
    double *const pi = model->frequencies;
    for (int i = 0; i < 4; ++i) pi[i] = frequencies[i] / total;
    /* Q and its mean rate at equilibrium. */
    double q[16];
    double mean_rate = 0.0;
    for (int i = 0; i < 4; ++i) {
        double out = 0.0;
        for (int j = 0; j < 4; ++j) {
            q[4 * i + j] = i == j ? 0.0 : exchange[4 * i + j] * pi[j];
            out += q[4 * i + j];
        }
        q[4 * i + i] = -out;
        mean_rate += pi[i] * out;
    }
    /* The symmetric D^1/2 Q D^-1/2, of the scaled Q. */
    double b[16], u[16], root[4];
    for (int i = 0; i < 4; ++i) root[i] = std::sqrt(pi[i]);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            b[4 * i + j] = i == j ? q[4 * i + i] / mean_rate
                                  : exchange[4 * i + j] * root[i] * root[j] / mean_rate;
        }
    }
    if (!SymmetricEigen4(b, u)) return 0;
    for (int k = 0; k < 4; ++k) model->eigenvalues[k] = b[4 * k + k] < 0.0 ? b[4 * k + k] : 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            model->left[4 * i + k] = u[4 * i + k] / root[i];
            model->right[4 * k + i] = u[4 * i + k] * root[i];
        }
    }
    return 1;
}

void TransitionMatrix(const SubstitutionModel *model, double distance, double *p) {
    if (distance == 0.0) {
        for (int i = 0; i < 16; ++i) p[i] = i % 5 == 0 ? 1.0 : 0.0;
        return;
    }
    double decay[4];
    for (int k = 0; k < 4; ++k) decay[k] = std::exp(model->eigenvalues[k] * distance);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                sum += model->left[4 * i + k] * decay[k] * model->right[4 * k + j];
            }
            p[4 * i + j] = sum;
        }
    }
}

size_t SequenceOrderInts(const SequenceTree *tree) {
    return 4 * (static_cast<size_t>(tree->nbr_nodes) + 2) + static_cast<size_t>(tree->nbr_edges);
}

int SequenceEdgeOrder(const SequenceTree *tree, int *order, int *work) {
    const int nodes = tree->nbr_nodes;
    int *const nbr_children = work;
    int *const start = nbr_children + (nodes + 2);
    int *const next = start + (nodes + 2); /* has a parent; then the next child */
    int *const stack = next + (nodes + 2);
    int *const child_edges = stack + (nodes + 2);
    std::memset(nbr_children, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const int p = tree->parents[e], c = tree->children[e];
        if (p < 1 || p > nodes || c < 1 || c > nodes || next[c]) return 0;
        next[c] = 1;
        ++nbr_children[p];
    }
    int root = 0;
    for (int v = 1; v <= nodes; ++v) {
        if (!next[v]) {
            if (root != 0) return 0;
            root = v;
        }
    }
    if (root == 0) return 0;
    start[1] = 0;
    for (int v = 1; v <= nodes; ++v) start[v + 1] = start[v] + nbr_children[v];
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    for (int e = 0; e < tree->nbr_edges; ++e) {
        const int p = tree->parents[e];
        child_edges[start[p] + next[p]++] = e;
    }
    std::memset(next, 0, (static_cast<size_t>(nodes) + 2) * sizeof(int));
    int depth = 0, placed = 0;
    stack[depth++] = root;
    while (depth > 0) {
        const int v = stack[depth - 1];
        if (next[v] < nbr_children[v]) {
            const int e = child_edges[start[v] + next[v]++];
            order[placed++] = e;
            stack[depth++] = tree->children[e];
        } else {
            --depth;
        }
    }
    return placed == tree->nbr_edges && placed == nodes - 1 ? root : 0;
}

size_t SequenceTableBytes(const SiteRates *rates) {
    return sizeof(DrawRow) * 4 * (static_cast<size_t>(rates->nbr_categories) + 1);
}

int DrawSequences(const SubstitutionModel *model, const SiteRates *rates, double rate,
                  const SequenceTree *tree, const int *order, int root, int nbr_sites,
                  unsigned char *states, unsigned char *categories, void *tables) {
    const int nbr_categories = rates->nbr_categories;
    const double invariant = rates->invariant;
    const size_t sites = static_cast<size_t>(nbr_sites);
    DrawRow *const rows = static_cast<DrawRow *>(tables);
    /* 1. Each site's category and the root's base. */
    const double *const pi = model->frequencies;
    const double root_thresholds[3] = {pi[0], pi[0] + pi[1], pi[0] + pi[1] + pi[2]};
    const DrawRow root_row = {{root_thresholds[0], root_thresholds[1], root_thresholds[2]},
                              {0, 1, 2, 3}};
    unsigned char *const root_states = states + static_cast<size_t>(root - 1) * sites;
    const bool draw_categories = nbr_categories > 1 || invariant > 0.0;
    const double variable = 1.0 - invariant;
    for (size_t s = 0; s < sites; ++s) {
        if (draw_categories) {
            const double u = unif_rand();
            int c;
            if (u < invariant) {
                c = nbr_categories;
            } else {
                c = static_cast<int>((u - invariant) / variable * nbr_categories);
                if (c >= nbr_categories) c = nbr_categories - 1;
            }
            categories[s] = static_cast<unsigned char>(c);
        } else {
            categories[s] = 0;
        }
        root_states[s] = Pick(root_row, unif_rand());
    }
    if (InterruptDue(2.0 * nbr_sites)) return 0;
    /* The invariant category's rows: every base kept. */
    for (int i = 0; i < 4; ++i) {
        DrawRow &row = rows[4 * nbr_categories + i];
        for (int k = 0; k < 3; ++k) row.thresholds[k] = 0.0;
        for (int k = 0; k < 4; ++k) row.outcome[k] = static_cast<unsigned char>(i);
    }
    /* 2. Edge by edge, parents before children. */
    for (int k = 0; k < tree->nbr_edges; ++k) {
        const int e = order[k];
        const unsigned char *const parent =
            states + static_cast<size_t>(tree->parents[e] - 1) * sites;
        unsigned char *const child = states + static_cast<size_t>(tree->children[e] - 1) * sites;
        if (rate * tree->lengths[e] == 0.0) { /* no matrix to make, nothing to draw */
            std::memcpy(child, parent, sites);
            if (InterruptDue(nbr_sites)) return 0;
            continue;
        }
        /* P per category, clamped at 0 and its rows made to sum to 1; the
         * largest chance of a change. */
        double p[4 * SEQUENCE_MOST_CATEGORIES][4];
        double change = 0.0;
        for (int c = 0; c < nbr_categories; ++c) {
            double matrix[16];
            TransitionMatrix(model, rate * tree->lengths[e] * rates->category_rates[c], matrix);
            for (int i = 0; i < 4; ++i) {
                double sum = 0.0, off = 0.0;
                for (int j = 0; j < 4; ++j) {
                    const double x = matrix[4 * i + j] > 0.0 ? matrix[4 * i + j] : 0.0;
                    p[4 * c + i][j] = x;
                    sum += x;
                    if (j != i) off += x;
                }
                for (int j = 0; j < 4; ++j) p[4 * c + i][j] /= sum;
                off /= sum;
                if (off > change) change = off;
            }
        }
        if (!(change > 0.0)) {
            std::memcpy(child, parent, sites);
        } else if (change > SEQUENCE_DENSE_CHANCE) {
            for (int c = 0; c < nbr_categories; ++c) {
                for (int i = 0; i < 4; ++i) {
                    DrawRow &row = rows[4 * c + i];
                    const double *const x = p[4 * c + i];
                    row.thresholds[0] = x[0];
                    row.thresholds[1] = x[0] + x[1];
                    row.thresholds[2] = x[0] + x[1] + x[2];
                    for (int j = 0; j < 4; ++j) row.outcome[j] = static_cast<unsigned char>(j);
                }
            }
            for (size_t s = 0; s < sites; ++s) {
                child[s] = Pick(rows[4 * categories[s] + parent[s]], unif_rand());
            }
        } else {
            /* Thinned: at a site where a change is possible (chance
             * `change`), base j != i with P[i][j] / change. */
            for (int c = 0; c < nbr_categories; ++c) {
                for (int i = 0; i < 4; ++i) {
                    DrawRow &row = rows[4 * c + i];
                    const double *const x = p[4 * c + i];
                    double running = 0.0;
                    int slot = 0;
                    for (int j = 0; j < 4; ++j) {
                        if (j == i) continue;
                        running += x[j] / change;
                        row.thresholds[slot] = running;
                        row.outcome[slot++] = static_cast<unsigned char>(j);
                    }
                    row.outcome[3] = static_cast<unsigned char>(i);
                }
            }
            std::memcpy(child, parent, sites);
            const double log_stay = std::log1p(-change);
            double s = -1.0; /* the last site where a change was possible */
            const double last = static_cast<double>(nbr_sites) - 1.0;
            for (;;) {
                const double gap = std::floor(std::log(unif_rand()) / log_stay);
                if (!(gap < last - s)) break;
                s += gap + 1.0;
                const size_t site = static_cast<size_t>(s);
                child[site] = Pick(rows[4 * categories[site] + parent[site]], unif_rand());
            }
        }
        if (InterruptDue(nbr_sites)) return 0;
    }
    return 1;
}
