/* The transition matrices of the substitution models and the draws of
 * sequences along a tree (sequence_draws.cpp). */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"

namespace {

// Equal frequencies and equal exchangeabilities together give the Jukes-Cantor model, whose
// transition chances can be written down by hand.
const double kEqual[4] = {0.25, 0.25, 0.25, 0.25};
const double kOnes[6] = {1, 1, 1, 1, 1, 1};

// Builds a model and expects the builder to report 1. It uses EXPECT since gtest's ASSERT macros
// work only in functions returning void.
SubstitutionModel Model(const double *frequencies, const double *exchangeabilities) {
    SubstitutionModel m;
    EXPECT_EQ(BuildSubstitutionModel(frequencies, exchangeabilities, &m), 1);
    return m;
}

// The matrix comes back row by row: p[4 * i + j] is the chance that base i has become base j after
// distance d, so each row sums to one.
std::vector<double> P(const SubstitutionModel &m, double d) {
    std::vector<double> p(16);
    TransitionMatrix(&m, d, p.data());
    return p;
}

}  // namespace

TEST(SequenceDraws, JukesCantorHasItsClosedForm) {
    const SubstitutionModel m = Model(kEqual, kOnes);
    // At d = 0 the formulas give 1 and 0, the identity; at d = 0.2 the exponential is about 0.766,
    // so same is about 0.824 and each of the three others about 0.059. The value 1e-6 tests tiny
    // distances, 5.0 a nearly settled matrix.
    for (double d : {0.0, 1e-6, 0.2, 1.0, 5.0}) {
        const std::vector<double> p = P(m, d);
        const double same = 0.25 + 0.75 * std::exp(-4.0 * d / 3.0);
        const double other = 0.25 - 0.25 * std::exp(-4.0 * d / 3.0);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                EXPECT_NEAR(p[4 * i + j], i == j ? same : other, 1e-14) << d;
            }
        }
    }
}

TEST(SequenceDraws, MatricesAreStochasticAndASemigroup) {
    /* GTR with unequal frequencies; HKY (kappa 4) with others; and the
     * mean rate at equilibrium one: -sum pi_i Q_ii, the slope of the
     * chance of a change at d = 0. */
    const double frequencies[2][4] = {{0.1, 0.2, 0.3, 0.4}, {0.4, 0.1, 0.15, 0.35}};
    // The HKY row puts kappa at the second and fifth places, the two transitions A-G and C-T, with
    // the bases numbered A, C, G, T from 0.
    const double exchange[2][6] = {{1.2, 3.5, 0.4, 0.8, 4.1, 1.0}, {1, 4, 1, 1, 4, 1}};
    for (int m_i = 0; m_i < 2; ++m_i) {
        const SubstitutionModel m = Model(frequencies[m_i], exchange[m_i]);
        const std::vector<double> identity = P(m, 0.0);
        // In a flat 4 x 4 matrix the diagonal lies at 0, 5, 10 and 15, hence i % 5.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(identity[i], i % 5 == 0 ? 1.0 : 0.0, 1e-14);
        // The semigroup property: going 0.3 and then 0.7 must equal going 1.0 at once, so the
        // product of a and b is held against ab entry by entry.
        const std::vector<double> a = P(m, 0.3), b = P(m, 0.7), ab = P(m, 1.0);
        for (int i = 0; i < 4; ++i) {
            double sum = 0.0;
            for (int j = 0; j < 4; ++j) {
                sum += a[4 * i + j];
                EXPECT_GE(a[4 * i + j], 0.0);
                double product = 0.0;
                for (int k = 0; k < 4; ++k) product += a[4 * i + k] * b[4 * k + j];
                EXPECT_NEAR(product, ab[4 * i + j], 1e-13);
                /* reversibility: pi_i P_ij = pi_j P_ji */
                EXPECT_NEAR(m.frequencies[i] * a[4 * i + j], m.frequencies[j] * a[4 * j + i],
                            1e-14);
            }
            EXPECT_NEAR(sum, 1.0, 1e-14);
        }
        // A one-sided difference for the slope at 0. The step is small enough that the curvature
        // adds an error of about h, and large enough that rounding in 1 - P_ii, divided by h, also
        // stays far below the 1e-5 allowed.
        const double h = 1e-7;
        const std::vector<double> small = P(m, h);
        double slope = 0.0;
        for (int i = 0; i < 4; ++i) slope += m.frequencies[i] * (1.0 - small[4 * i + i]) / h;
        EXPECT_NEAR(slope, 1.0, 1e-5);
        /* the frequencies are P's equilibrium */
        const std::vector<double> far = P(m, 60.0);
        // After distance 60 the starting base is forgotten, so all four rows must equal the
        // frequencies.
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(far[4 * i + j], m.frequencies[j], 1e-12);
        }
    }
}

// Each call spoils one input and leaves the other valid, so a 0 can be traced to it: frequencies
// that sum to one but hold zeros, exchangeabilities that allow no change at all and so have no
// mean rate to scale to one, and a single negative exchangeability.
TEST(SequenceDraws, BadModelsAreRefused) {
    SubstitutionModel m;
    const double zero_frequency[4] = {0.5, 0.5, 0.0, 0.0};
    const double zeros[6] = {0, 0, 0, 0, 0, 0};
    const double negative[6] = {1, 1, -1, 1, 1, 1};
    EXPECT_EQ(BuildSubstitutionModel(zero_frequency, kOnes, &m), 0);
    EXPECT_EQ(BuildSubstitutionModel(kEqual, zeros, &m), 0);
    EXPECT_EQ(BuildSubstitutionModel(kEqual, negative, &m), 0);
}

TEST(SequenceDraws, EdgesAreDrawnParentsFirst) {
    /* ((1,2)5,3)4 listed children first: the order is depth first from
     * the root, children in edge order; a cladewise list keeps its order. */
    const int parents[4] = {5, 5, 4, 4};
    // Nodes are numbered from 1, the tips first (1 to 3) and then the inner nodes (4 and 5), while
    // edges are numbered from 0 by their place in these arrays.
    const int children[4] = {1, 2, 5, 3};
    const double lengths[4] = {1, 1, 1, 2};
    // The fields are the numbers of tips, nodes and edges, then the three edge arrays, which the
    // tree only points to.
    const SequenceTree t = {3, 5, 4, parents, children, lengths};
    std::vector<int> order(4), work(SequenceOrderInts(&t));
    // The return value is the root, here 4, and 0 stands for a refused tree. From node 4 the walk
    // takes edge 2 (to 5), goes down edges 0 and 1 to tips 1 and 2, and only then takes edge 3 to
    // tip 3. Parents must come first because an edge's draw starts from its parent's bases.
    EXPECT_EQ(SequenceEdgeOrder(&t, order.data(), work.data()), 4);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3}));
    const int cp[4] = {4, 5, 5, 4}, cc[4] = {5, 1, 2, 3};
    const SequenceTree cladewise = {3, 5, 4, cp, cc, lengths};
    EXPECT_EQ(SequenceEdgeOrder(&cladewise, order.data(), work.data()), 4);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    const int twice[4] = {1, 2, 5, 1}; /* tip 1 the child of two edges */
    // Tip 3 is now nobody's child and tip 1 has two parents, so this is no tree and the result
    // must be 0.
    const SequenceTree bad = {3, 5, 4, parents, twice, lengths};
    EXPECT_EQ(SequenceEdgeOrder(&bad, order.data(), work.data()), 0);
}

TEST(SequenceDraws, DrawsFollowTheirOrder) {
    /* One edge 2 -> 1 of length 0 and a root of two sites: two root
     * draws and nothing else; with a long edge (dense), one more per site;
     * with invariant sites, one category draw before each root draw. */
    const SubstitutionModel m = Model(kEqual, kOnes);
    // One rate category with rate 1 and no invariant sites: the plainest setting, in which no
    // category needs to be drawn.
    const double one = 1.0;
    const SiteRates plain = {1, &one, 0.0};
    const int parents[1] = {2}, children[1] = {1};
    const int order[1] = {0};
    for (double length : {0.0, 10.0}) {
        const double lengths[1] = {length};
        const SequenceTree t = {1, 2, 1, parents, children, lengths};
        // States are stored node after node, two sites each: states[0] and states[1] belong to tip
        // 1, states[2] and states[3] to the root, node 2.
        std::vector<unsigned char> states(4), categories(2);
        std::vector<unsigned char> tables(SequenceTableBytes(&plain));
        /* 0.1 -> A, 0.6 -> G at the root; then on the long edge 0.9 -> T and
         * 0.3 -> C (P is nearly the frequencies). */
        scripted::Script({0.1, 0.6, 0.9, 0.3});
        // The root draws are cut by the cumulative frequencies 0.25, 0.5 and 0.75, so 0.1 gives
        // base 0 and 0.6 base 2. At length 10 each row of P is within about 1e-5 of these
        // frequencies, so 0.9 gives 3 and 0.3 gives 1 whatever the root's base.
        EXPECT_EQ(DrawSequences(&m, &plain, 1.0, &t, order, 2, 2, states.data(), categories.data(),
                                tables.data()),
                  1);
        EXPECT_EQ(states[2], 0);
        EXPECT_EQ(states[3], 2);
        if (length == 0.0) {
            // An edge of length 0 must use no random number; the tip just copies the root. The two
            // numbers left in the script show whether one was taken.
            EXPECT_EQ(scripted::Draws(), 2);
            EXPECT_EQ(states[0], 0);
            EXPECT_EQ(states[1], 2);
        } else {
            EXPECT_EQ(scripted::Draws(), 4);
            EXPECT_EQ(states[0], 3);
            EXPECT_EQ(states[1], 1);
        }
    }
    // Half the sites are invariant, so a category draw below 0.5 makes a site invariant and one
    // above leaves it variable.
    const SiteRates invariant = {1, &one, 0.5};
    const double lengths[1] = {10.0};
    const SequenceTree t = {1, 2, 1, parents, children, lengths};
    std::vector<unsigned char> states(4), categories(2);
    std::vector<unsigned char> tables(SequenceTableBytes(&invariant));
    /* site 1 invariant (0.2), site 2 variable (0.7); each then its root */
    scripted::Script({0.2, 0.1, 0.7, 0.6, 0.9, 0.9});
    EXPECT_EQ(DrawSequences(&m, &invariant, 1.0, &t, order, 2, 2, states.data(), categories.data(),
                            tables.data()),
              1);
    // With a single rate category, numbered 0, an invariant site carries the next number, 1.
    EXPECT_EQ(categories[0], 1);
    EXPECT_EQ(categories[1], 0);
    EXPECT_EQ(states[0], 0); /* kept */
    // The variable site turns 0.9 into base 3 on the long edge.
    EXPECT_EQ(states[1], 3);
    // Two category draws, two root draws and one edge draw for each site: the invariant site uses
    // up its edge draw too, although its base stays, so the stream does not depend on which sites
    // are invariant.
    EXPECT_EQ(scripted::Draws(), 6);
}

// The random stream has a fixed seed, so the outcome repeats from run to run; the five standard
// errors only say how far a correct sampler may plausibly lie from the expectation.
TEST(SequenceDraws, ThinnedAndDenseDrawsAgreeWithP) {
    /* A cherry of two tips below the root, each edge short enough to be
     * thinned or long enough to be dense: the share of sites whose base
     * differs from the root's is 1 - sum_i pi_i P_ii, within 5 standard
     * errors. */
    const double frequencies[4] = {0.1, 0.2, 0.3, 0.4};
    const double exchange[6] = {1, 4, 1, 1, 4, 1};
    const SubstitutionModel m = Model(frequencies, exchange);
    const double one = 1.0;
    const SiteRates plain = {1, &one, 0.0};
    const int parents[2] = {3, 3}, children[2] = {1, 2};
    const int order[2] = {0, 1};
    const int sites = 200000;
    // With a mean rate of one, d = 0.05 changes slightly under 5% of the sites, and the standard
    // error over 200000 sites is then about 0.0005.
    for (double d : {0.05, 1.0}) {
        const double lengths[2] = {d, d};
        const SequenceTree t = {2, 3, 2, parents, children, lengths};
        std::vector<unsigned char> states(3 * sites), categories(sites);
        std::vector<unsigned char> tables(SequenceTableBytes(&plain));
        scripted::ScriptRandom(7);
        ASSERT_EQ(DrawSequences(&m, &plain, 1.0, &t, order, 3, sites, states.data(),
                                categories.data(), tables.data()),
                  1);
        const std::vector<double> p = P(m, d);
        double expected = 0.0;
        for (int i = 0; i < 4; ++i) expected += m.frequencies[i] * (1.0 - p[4 * i + i]);
        int changed = 0;
        // The root is node 3, so its bases start at 2 * sites; they are compared with those of tip
        // 1, which start at 0.
        for (int s = 0; s < sites; ++s) changed += states[s] != states[2 * sites + s];
        const double se = std::sqrt(expected * (1.0 - expected) / sites);
        EXPECT_NEAR(changed / static_cast<double>(sites), expected, 5.0 * se) << d;
    }
}

namespace {

/* A random tree of `tips` tips for the draws: pairs of lineages joined at
 * random, node after node up to the root, the edges listed children first
 * (not cladewise); with walk_ordered, the tips renumbered in the order of
 * the walk of the draws (as tindrel's trees number them). */
struct RandomTree {
    // The tree member points into these vectors' storage. They must not grow once it is set, and a
    // copy of the struct would still point at the vectors of the one it was copied from; a move
    // keeps the storage and so the pointers.
    std::vector<int> parents, children;
    std::vector<double> lengths;
    SequenceTree tree;
};

// Joins two active lineages under each new node until one is left. Three tips give nodes 4 and 5,
// four edges and the root 5; in general there are 2 * tips - 1 nodes, the last being the root. The
// seed fixes the whole tree.
RandomTree MakeTree(int tips, unsigned seed, bool walk_ordered, double short_length, int long_edges,
                    double long_length, bool zero_edge) {
    std::mt19937 generator(seed);
    RandomTree r;
    std::vector<int> active;
    for (int v = 1; v <= tips; ++v) active.push_back(v);
    // The factor averages one, so short_length is the mean length of the ordinary edges, and a
    // short_length of 0 makes them all exactly zero.
    std::uniform_real_distribution<double> uniform(0.2, 1.8);
    for (int v = tips + 1; v < 2 * tips; ++v) {
        for (int pick = 0; pick < 2; ++pick) {
            const size_t at = generator() % active.size();
            r.parents.push_back(v);
            // The first lineage leaves the list before the second is picked, so the two children
            // differ; v itself joins the list only after both picks and cannot become its own
            // child.
            r.children.push_back(active[at]);
            r.lengths.push_back(short_length * uniform(generator));
            active.erase(active.begin() + static_cast<long>(at));
        }
        active.push_back(v);
    }
    const int edges = static_cast<int>(r.parents.size());
    for (int k = 0; k < long_edges && k < edges; ++k) {
        // The same edge may be picked twice, so long_edges is an upper bound on the number of long
        // ones.
        r.lengths[static_cast<size_t>(generator() % static_cast<unsigned>(edges))] = long_length;
    }
    // Set after the long edges, so that it stays zero even if this edge was picked as a long one.
    if (zero_edge) r.lengths[static_cast<size_t>(edges / 2)] = 0.0;
    // The pointers are taken only here, when all edges have been pushed and the vectors will not
    // move their storage again.
    r.tree = {tips, 2 * tips - 1, edges, r.parents.data(), r.children.data(), r.lengths.data()};
    // Tips get the numbers 1, 2, ... in the order in which the walk reaches them; inner nodes keep
    // theirs. The edges keep their places, so the walk stays the same after the renumbering.
    if (walk_ordered) {
        std::vector<int> order(static_cast<size_t>(edges)), work(SequenceOrderInts(&r.tree));
        EXPECT_NE(SequenceEdgeOrder(&r.tree, order.data(), work.data()), 0);
        std::vector<int> number(static_cast<size_t>(tips) + 1, 0);
        int next = 0;
        for (int e : order) {
            const int c = r.children[static_cast<size_t>(e)];
            if (c <= tips) number[static_cast<size_t>(c)] = ++next;
        }
        // Writes through to the array r.tree points at, so the tree sees the new numbers without
        // being rebuilt.
        for (int &c : r.children) {
            if (c <= tips) c = number[static_cast<size_t>(c)];
        }
    }
    return r;
}

/* One way or the other of DrawAlignment, forced: the plan for the tree
 * with by_sites set and the scratch of that way. */
AlignmentPlan ForcedPlan(const SubstitutionModel &m, const SiteRates &rates, double rate,
                         const SequenceTree &t, int sites, int by_sites) {
    AlignmentPlan plan;
    PlanAlignment(&m, &rates, rate, &t, sites, &plan);
    if (plan.by_sites != by_sites) {
        /* the other way's scratch: plan a tree of no changes, or of many */
        SequenceTree other = t;
        // A rate of 0 leaves no changes and makes the planner choose by sites; 1e9 makes it choose
        // the other way. Only the way and the scratch size come from this second plan: the caller
        // still draws with the real rate.
        PlanAlignment(&m, &rates, by_sites ? 0.0 : 1e9, &other, sites, &plan);
        EXPECT_EQ(plan.by_sites, by_sites);
    }
    return plan;
}

// One tree shape and site setting for the comparison of DrawAlignment with the reference, together
// with the way the planner should pick on its own.
struct AlignmentCase {
    const char *name;
    int tips, sites;
    bool walk_ordered;
    double short_length; /* rate x length of most edges, about */
    int long_edges;      /* this many edges with... */
    double long_length;  /* ... this rate x length */
    bool zero_edge;
    int nbr_categories;
    double invariant;
    int expect_by_sites; /* what PlanAlignment chooses */
};

}  // namespace

// Three checks for each case: the reference's codes match its states at some sites, the planner
// picks the expected way, and both ways, forced in turn, reproduce the reference. Equal draw
// counts matter beside equal cells, as whatever draws next from the stream must find it at the
// same place.
TEST(SequenceDraws, AlignmentByBlocksIsTheReferences) {
    /* DrawAlignment both ways against DrawSequences then
     * WriteSequenceAlignment, for the same scripted random stream: the
     * same alignment, byte for byte, and the same number of draws. */
    const double frequencies[4] = {0.1, 0.2, 0.3, 0.4};
    const double exchange[6] = {1.2, 3.5, 0.4, 0.8, 4.1, 1.0};
    const SubstitutionModel gtr = Model(frequencies, exchange);
    // The four rates average one; a case with a single category hands over just the first of them.
    const double category_rates[4] = {0.1, 0.5, 1.2, 2.2};
    // The sizes are chosen for their edges: 4097 and 8193 sites leave one site over for blocks of
    // any power of two from 2 to 4096, and one site or two tips are the smallest inputs here.
    const AlignmentCase cases[] = {
        {"thinned only", 13, 1003, false, 0.01, 0, 0.0, false, 1, 0.0, 1},
        {"thinned, tips in walk order", 64, 9001, true, 0.003, 0, 0.0, false, 1, 0.0, 1},
        {"some dense edges", 37, 5000, false, 0.005, 3, 2.0, false, 1, 0.0, 1},
        {"dense, tips in walk order", 40, 4099, true, 0.02, 4, 1.0, false, 1, 0.0, 1},
        {"many dense edges: the reference", 9, 1000, false, 3.0, 0, 0.0, false, 1, 0.0, 0},
        {"the reference's tiles and rest", 19, 83, false, 1.0, 0, 0.0, false, 1, 0.0, 0},
        {"invariant sites and Gamma categories", 20, 8193, false, 0.02, 2, 1.5, false, 4, 0.3, 1},
        {"categories, the reference", 11, 777, true, 2.0, 0, 0.0, false, 4, 0.25, 0},
        {"one site", 3, 1, false, 0.2, 0, 0.0, false, 1, 0.0, 1},
        {"one site, dense", 5, 1, false, 0.05, 1, 3.0, false, 1, 0.0, 1},
        {"a zero-length edge", 7, 4097, false, 0.05, 0, 0.0, true, 4, 0.1, 1},
        {"two tips", 2, 12345, false, 0.1, 0, 0.0, false, 1, 0.0, 1},
    };
    int case_number = 0;
    for (const AlignmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Tree and stream are seeded from the case's position, so inserting a case in the middle
        // changes the trees and draws of those after it.
        const RandomTree r =
            MakeTree(c.tips, static_cast<unsigned>(11 + case_number), c.walk_ordered,
                     c.short_length, c.long_edges, c.long_length, c.zero_edge);
        const SequenceTree &t = r.tree;
        const SiteRates rates = {c.nbr_categories, category_rates, c.invariant};
        const double rate = 1.0;
        std::vector<int> order(static_cast<size_t>(t.nbr_edges)), work(SequenceOrderInts(&t));
        const int root = SequenceEdgeOrder(&t, order.data(), work.data());
        ASSERT_NE(root, 0);
        const size_t sites = static_cast<size_t>(c.sites), tips = static_cast<size_t>(c.tips);
        std::vector<unsigned char> categories(sites), tables(SequenceTableBytes(&rates));
        // The states hold every node, inner ones included, node by node; the alignment below holds
        // the tips only, site by site, so the writer both drops nodes and transposes.
        std::vector<unsigned char> states(static_cast<size_t>(t.nbr_nodes) * sites);
        std::vector<unsigned char> reference(tips * sites);
        scripted::ScriptRandom(static_cast<std::uint64_t>(100 + case_number));
        ASSERT_EQ(DrawSequences(&gtr, &rates, rate, &t, order.data(), root, c.sites, states.data(),
                                categories.data(), tables.data()),
                  1);
        WriteSequenceAlignment(states.data(), c.tips, c.sites, reference.data());
        // Read before the stream is scripted again, as the count belongs to the current script.
        const long draws = scripted::Draws();
        /* the codes are ape's, from the tips' bases */
        static const unsigned char kCodes[4] = {0x88, 0x28, 0x48, 0x18};
        // Looks at no more than seven sites spread over the alignment: 1003 sites give steps of
        // 144, from 0 to 864, and a single site gives a step of 1.
        for (size_t s = 0; s < sites; s += 1 + sites / 7) {
            for (size_t tip = 0; tip < tips; ++tip) {
                ASSERT_EQ(reference[s * tips + tip], kCodes[states[tip * sites + s]]);
            }
        }
        AlignmentPlan plan;
        PlanAlignment(&gtr, &rates, rate, &t, c.sites, &plan);
        EXPECT_EQ(plan.by_sites, c.expect_by_sites) << plan.changes_per_site;
        for (int by_sites = 0; by_sites <= 1; ++by_sites) {
            const AlignmentPlan forced = ForcedPlan(gtr, rates, rate, t, c.sites, by_sites);
            // Held as doubles to align the scratch for them; the extra one makes up for the
            // division rounding down.
            std::vector<double> scratch(forced.scratch_bytes / sizeof(double) + 1);
            // None of the four codes is zero, so a cell that was left unwritten shows up as a
            // difference.
            std::vector<unsigned char> cells(tips * sites, 0);
            // Starts empty and is handed to the draws, which may keep memory in it;
            // ReleaseAlignmentStore must follow.
            AlignmentStore store = {nullptr, 0, nullptr, 0, nullptr, 0};
            // The same seed as for the reference, so both ways read the very same numbers.
            scripted::ScriptRandom(static_cast<std::uint64_t>(100 + case_number));
            EXPECT_EQ(DrawAlignment(&gtr, &rates, rate, &t, order.data(), root, c.sites, &forced,
                                    scratch.data(), categories.data(), tables.data(), &store,
                                    cells.data()),
                      1);
            ReleaseAlignmentStore(&store);
            EXPECT_EQ(scripted::Draws(), draws) << by_sites;
            EXPECT_TRUE(cells == reference) << by_sites;
        }
        ++case_number;
    }
}

TEST(SequenceDraws, AnInterruptStopsTheAlignment) {
    /* Each interrupt check in turn reports an interrupt: DrawAlignment
     * stops (0) at every one, both ways, and runs to the end (1) when
     * none does. */
    const SubstitutionModel m = Model(kEqual, kOnes);
    const double one = 1.0;
    const SiteRates plain = {1, &one, 0.0};
    // Enough sites for several interrupt checks in a single run, as the bound of three below
    // requires.
    const int sites = 600000;
    for (int by_sites = 0; by_sites <= 1; ++by_sites) {
        SCOPED_TRACE(by_sites);
        const RandomTree r = MakeTree(5, 3, true, 0.05, 0, 0.0, false);
        const SequenceTree &t = r.tree;
        std::vector<int> order(static_cast<size_t>(t.nbr_edges)), work(SequenceOrderInts(&t));
        const int root = SequenceEdgeOrder(&t, order.data(), work.data());
        const AlignmentPlan plan = ForcedPlan(m, plain, 1.0, t, sites, by_sites);
        std::vector<double> scratch(plan.scratch_bytes / sizeof(double) + 1);
        std::vector<unsigned char> categories(sites), tables(SequenceTableBytes(&plain));
        std::vector<unsigned char> cells(5 * static_cast<size_t>(sites));
        AlignmentStore store = {nullptr, 0, nullptr, 0, nullptr, 0};
        scripted::ScriptRandom(5);
        // A first run without interrupts counts the checks; the loop below then needs one run for
        // each of them.
        ASSERT_EQ(
            DrawAlignment(&m, &plain, 1.0, &t, order.data(), root, sites, &plan, scratch.data(),
                          categories.data(), tables.data(), &store, cells.data()),
            1);
        const long checks = scripted::InterruptChecks();
        EXPECT_GE(checks, 3);
        for (long check = 1; check <= checks; ++check) {
            // Scripts the stream anew so that every run repeats the counted one up to its
            // interrupt.
            scripted::ScriptRandom(5);
            scripted::InterruptAtCheck(check);
            EXPECT_EQ(
                DrawAlignment(&m, &plain, 1.0, &t, order.data(), root, sites, &plan, scratch.data(),
                              categories.data(), tables.data(), &store, cells.data()),
                0)
                << check;
            // No further check was made after the one that reported the interrupt, so the draws
            // stopped right there.
            EXPECT_EQ(scripted::InterruptChecks(), check);
        }
        // One store serves the full run and all the interrupted ones, so it has to stay usable
        // after a result of 0.
        ReleaseAlignmentStore(&store);
    }
}

namespace {

/* The prepared edges of a tree for DrawAlignmentSpan, edge by edge, and
 * the plan of one way or the other, forced. */
struct PreparedTree {
    // One buffer for all edges, with edges[e] pointing to the part of edge e. It gets its full
    // size before the first pointer is taken and must not be resized later.
    std::vector<double> bytes;
    std::vector<const void *> edges;
};

PreparedTree Prepare(const SubstitutionModel &m, const SiteRates &rates, double rate,
                     const SequenceTree &t) {
    PreparedTree p;
    // Doubles per edge, rounded up so that each edge starts aligned: with 8-byte doubles, 100
    // bytes take 13 of them.
    const size_t each = SequenceEdgeBytes(&rates) / sizeof(double) + 1;
    p.bytes.resize(each * static_cast<size_t>(t.nbr_edges));
    for (int e = 0; e < t.nbr_edges; ++e) {
        double *const edge = p.bytes.data() + each * static_cast<size_t>(e);
        // The edge is prepared for rate times length, so the functions for spans need neither the
        // model nor the rate.
        PrepareSequenceEdge(&m, &rates, rate * t.lengths[e], edge);
        p.edges.push_back(edge);
    }
    return p;
}

// The counterpart of ForcedPlan for prepared edges. As the rate is already inside the edges, a
// tree without changes has to be prepared anew with rate 0.
AlignmentPlan ForcedSpanPlan(const SubstitutionModel &m, const SiteRates &rates,
                             const SequenceTree &t, const PreparedTree &p, int sites,
                             int by_sites) {
    AlignmentPlan plan;
    PlanAlignmentSpan(&rates, &t, p.edges.data(), sites, &plan);
    if (plan.by_sites != by_sites) {
        /* the other way: the scratch of a tree of no changes, or of the states */
        const PreparedTree none = Prepare(m, rates, 0.0, t);
        PlanAlignmentSpan(&rates, &t, none.edges.data(), sites, &plan);
        EXPECT_EQ(plan.by_sites, 1);
        // There is no second tree for this way; the plan is altered by hand instead, with one byte
        // of scratch for each node and site: 21 nodes and 2000 sites take 42000 bytes.
        if (!by_sites) {
            plan.by_sites = 0;
            plan.scratch_bytes = static_cast<size_t>(t.nbr_nodes) * static_cast<size_t>(sites);
        }
    }
    return plan;
}

/* Sites along spans of local trees: roots first, then span by span. */
std::vector<unsigned char> DrawSpans(const SubstitutionModel &m, const SiteRates &rates,
                                     double rate, const std::vector<const RandomTree *> &trees,
                                     const std::vector<int> &spans, int by_sites, int *outcome) {
    int total = 0;
    for (int span : spans) total += span;
    // Taken from the first tree, so all trees must have the same number of tips; a site fills that
    // many cells in a row.
    const size_t tips = static_cast<size_t>(trees[0]->tree.nbr_tips);
    std::vector<unsigned char> roots(static_cast<size_t>(total)), categories(roots.size());
    std::vector<unsigned char> cells(tips * roots.size(), 0);
    // The categories and root bases of all sites are drawn before any edge. This is the order of
    // DrawSequences, without which a single span could not match it number for number.
    DrawSequenceRoots(&m, &rates, total, roots.data(), categories.data());
    AlignmentStore store = {nullptr, 0, nullptr, 0, nullptr, 0};
    int first = 0;
    *outcome = 1;
    // Stops at the first span that returns 0, so a later span cannot hide an interrupt by setting
    // the outcome back to 1.
    for (size_t i = 0; i < spans.size() && *outcome == 1; ++i) {
        const SequenceTree &t = trees[i]->tree;
        std::vector<int> order(static_cast<size_t>(t.nbr_edges)), work(SequenceOrderInts(&t));
        const int root = SequenceEdgeOrder(&t, order.data(), work.data());
        EXPECT_NE(root, 0);
        const PreparedTree p = Prepare(m, rates, rate, t);
        const AlignmentPlan plan = ForcedSpanPlan(m, rates, t, p, spans[i], by_sites);
        std::vector<double> scratch(plan.scratch_bytes / sizeof(double) + 1);
        *outcome =
            DrawAlignmentSpan(&rates, &t, order.data(), root, spans[i], roots.data() + first,
                              categories.data() + first, p.edges.data(), &plan, scratch.data(),
                              &store, cells.data() + static_cast<size_t>(first) * tips);
        // The offset of the next span in roots, categories and, times the tips, cells: spans of
        // 2000, 1 and 777 sites start at 0, 2000 and 2001.
        first += spans[i];
    }
    // Reached after an interrupt too, so the store is released either way.
    ReleaseAlignmentStore(&store);
    return cells;
}

}  // namespace

TEST(SequenceDraws, OneSpanIsTheTreesAlignment) {
    /* One local tree over every site, both ways: the alignment and the
     * draws of DrawSequences for the same stream. */
    const double frequencies[4] = {0.1, 0.2, 0.3, 0.4};
    const double exchange[6] = {1.2, 3.5, 0.4, 0.8, 4.1, 1.0};
    const SubstitutionModel gtr = Model(frequencies, exchange);
    const double category_rates[4] = {0.1, 0.5, 1.2, 2.2};
    const SiteRates rates = {4, category_rates, 0.2};
    const struct {
        int tips, sites;
        double short_length;
        int long_edges;
    } cases[] = {{13, 1003, 0.01, 0}, {37, 5000, 0.005, 3}, {9, 1000, 3.0, 0}, {2, 1, 0.1, 0}};
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(number);
        // Even cases number the tips in walk order, and case 1 alone has an edge of length zero
        // next to its long ones.
        const RandomTree r = MakeTree(c.tips, static_cast<unsigned>(40 + number), number % 2 == 0,
                                      c.short_length, c.long_edges, 2.0, number == 1);
        const SequenceTree &t = r.tree;
        std::vector<int> order(static_cast<size_t>(t.nbr_edges)), work(SequenceOrderInts(&t));
        const int root = SequenceEdgeOrder(&t, order.data(), work.data());
        const size_t sites = static_cast<size_t>(c.sites);
        std::vector<unsigned char> categories(sites), tables(SequenceTableBytes(&rates));
        std::vector<unsigned char> states(static_cast<size_t>(t.nbr_nodes) * sites);
        std::vector<unsigned char> reference(static_cast<size_t>(c.tips) * sites);
        scripted::ScriptRandom(static_cast<std::uint64_t>(7 + number));
        ASSERT_EQ(DrawSequences(&gtr, &rates, 1.0, &t, order.data(), root, c.sites, states.data(),
                                categories.data(), tables.data()),
                  1);
        WriteSequenceAlignment(states.data(), c.tips, c.sites, reference.data());
        const long draws = scripted::Draws();
        for (int by_sites = 0; by_sites <= 1; ++by_sites) {
            scripted::ScriptRandom(static_cast<std::uint64_t>(7 + number));
            int outcome;
            // A single span over all the sites, so the result can be held against the whole
            // reference.
            const std::vector<unsigned char> cells =
                DrawSpans(gtr, rates, 1.0, {&r}, {c.sites}, by_sites, &outcome);
            EXPECT_EQ(outcome, 1);
            EXPECT_EQ(scripted::Draws(), draws) << by_sites;
            EXPECT_TRUE(cells == reference) << by_sites;
        }
        ++number;
    }
}

TEST(SequenceDraws, SpansOfTreesAreDrawnAlike) {
    /* Spans of different trees (of one site too), dense and thinned edges:
     * both ways give the same alignment with the same draws; each span's
     * draws are its own tree's (a span whose tree has no length keeps the
     * root's bases at every tip). */
    const SubstitutionModel m = Model(kEqual, kOnes);
    const double category_rates[3] = {0.3, 1.0, 1.7};
    const SiteRates rates = {3, category_rates, 0.1};
    // All three trees have 11 tips, as DrawSpans requires.
    const RandomTree a = MakeTree(11, 1, true, 0.01, 0, 0.0, false);
    const RandomTree b = MakeTree(11, 2, false, 0.3, 0, 0.0, false);
    const RandomTree still = MakeTree(11, 3, true, 0.0, 0, 0.0, false);
    const std::vector<const RandomTree *> trees = {&a, &b, &still, &a, &b};
    // The spans start at sites 0, 2000, 2001, 2778 and 2779 and end at 7279; the site ranges
    // further down are built from these sums and must change with them.
    const std::vector<int> spans = {2000, 1, 777, 1, 4500};
    long draws[2];
    std::vector<unsigned char> cells[2];
    for (int by_sites = 0; by_sites <= 1; ++by_sites) {
        scripted::ScriptRandom(21);
        int outcome;
        cells[by_sites] = DrawSpans(m, rates, 1.0, trees, spans, by_sites, &outcome);
        EXPECT_EQ(outcome, 1);
        draws[by_sites] = scripted::Draws();
    }
    EXPECT_EQ(draws[0], draws[1]);
    EXPECT_TRUE(cells[0] == cells[1]);
    const size_t tips = 11;
    // The third span, of the tree without length: every tip must show the same base as the first
    // tip.
    for (size_t s = 2001; s < 2778; ++s) {
        for (size_t tip = 1; tip < tips; ++tip) {
            ASSERT_EQ(cells[0][s * tips + tip], cells[0][s * tips]) << s;
        }
    }
    /* The tree of short branches changes few sites, the other many. */
    auto variable = [&](size_t from, size_t to) {
        size_t count = 0;
        for (size_t s = from; s < to; ++s) {
            for (size_t tip = 1; tip < tips; ++tip) {
                if (cells[0][s * tips + tip] != cells[0][s * tips]) {
                    ++count;
                    // A site counts once, however many tips differ.
                    break;
                }
            }
        }
        return static_cast<double>(count) / static_cast<double>(to - from);
    };
    // Tree a has 20 edges of about 0.01, some 0.2 changes per site, so well under half the sites
    // can vary.
    EXPECT_LT(variable(0, 2000), 0.5);
    // Tree b has about 6 changes per site, so nearly every site free to change varies; a tenth are
    // invariant, which puts the ceiling near 0.9 and the bound a little below it.
    EXPECT_GT(variable(2779, 7279), 0.8);
}

TEST(SequenceDraws, AnInterruptStopsASpan) {
    const SubstitutionModel m = Model(kEqual, kOnes);
    const double one = 1.0;
    const SiteRates plain = {1, &one, 0.0};
    const RandomTree r = MakeTree(5, 3, true, 0.05, 0, 0.0, false);
    for (int by_sites = 0; by_sites <= 1; ++by_sites) {
        SCOPED_TRACE(by_sites);
        scripted::ScriptRandom(5);
        int outcome;
        // Two spans, so that interrupts are tried in the later span as well as in the first.
        DrawSpans(m, plain, 1.0, {&r, &r}, {300000, 300000}, by_sites, &outcome);
        ASSERT_EQ(outcome, 1);
        const long checks = scripted::InterruptChecks();
        EXPECT_GE(checks, 2);
        for (long check = 1; check <= checks; ++check) {
            scripted::ScriptRandom(5);
            scripted::InterruptAtCheck(check);
            DrawSpans(m, plain, 1.0, {&r, &r}, {300000, 300000}, by_sites, &outcome);
            // The outcome is set by DrawAlignmentSpan alone, so a 0 for every check means that
            // each was made there and passed on.
            EXPECT_EQ(outcome, 0) << check;
        }
    }
}
