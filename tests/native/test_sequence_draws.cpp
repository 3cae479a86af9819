/* The transition matrices of the substitution models and the draws of
 * sequences along a tree (sequence_draws.cpp). */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"

namespace {

const double kEqual[4] = {0.25, 0.25, 0.25, 0.25};
const double kOnes[6] = {1, 1, 1, 1, 1, 1};

SubstitutionModel Model(const double *frequencies, const double *exchangeabilities) {
    SubstitutionModel m;
    EXPECT_EQ(BuildSubstitutionModel(frequencies, exchangeabilities, &m), 1);
    return m;
}

std::vector<double> P(const SubstitutionModel &m, double d) {
    std::vector<double> p(16);
    TransitionMatrix(&m, d, p.data());
    return p;
}

}  // namespace

TEST(SequenceDraws, JukesCantorHasItsClosedForm) {
    const SubstitutionModel m = Model(kEqual, kOnes);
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
    const double exchange[2][6] = {{1.2, 3.5, 0.4, 0.8, 4.1, 1.0}, {1, 4, 1, 1, 4, 1}};
    for (int m_i = 0; m_i < 2; ++m_i) {
        const SubstitutionModel m = Model(frequencies[m_i], exchange[m_i]);
        const std::vector<double> identity = P(m, 0.0);
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(identity[i], i % 5 == 0 ? 1.0 : 0.0, 1e-14);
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
        const double h = 1e-7;
        const std::vector<double> small = P(m, h);
        double slope = 0.0;
        for (int i = 0; i < 4; ++i) slope += m.frequencies[i] * (1.0 - small[4 * i + i]) / h;
        EXPECT_NEAR(slope, 1.0, 1e-5);
        /* the frequencies are P's equilibrium */
        const std::vector<double> far = P(m, 60.0);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(far[4 * i + j], m.frequencies[j], 1e-12);
        }
    }
}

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
    const int children[4] = {1, 2, 5, 3};
    const double lengths[4] = {1, 1, 1, 2};
    const SequenceTree t = {3, 5, 4, parents, children, lengths};
    std::vector<int> order(4), work(SequenceOrderInts(&t));
    EXPECT_EQ(SequenceEdgeOrder(&t, order.data(), work.data()), 4);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3}));
    const int cp[4] = {4, 5, 5, 4}, cc[4] = {5, 1, 2, 3};
    const SequenceTree cladewise = {3, 5, 4, cp, cc, lengths};
    EXPECT_EQ(SequenceEdgeOrder(&cladewise, order.data(), work.data()), 4);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    const int twice[4] = {1, 2, 5, 1}; /* tip 1 the child of two edges */
    const SequenceTree bad = {3, 5, 4, parents, twice, lengths};
    EXPECT_EQ(SequenceEdgeOrder(&bad, order.data(), work.data()), 0);
}

TEST(SequenceDraws, DrawsFollowTheirOrder) {
    /* One edge 2 -> 1 of length 0 and a root of two sites: two root
     * draws and nothing else; with a long edge (dense), one more per site;
     * with invariant sites, one category draw before each root draw. */
    const SubstitutionModel m = Model(kEqual, kOnes);
    const double one = 1.0;
    const SiteRates plain = {1, &one, 0.0};
    const int parents[1] = {2}, children[1] = {1};
    const int order[1] = {0};
    for (double length : {0.0, 10.0}) {
        const double lengths[1] = {length};
        const SequenceTree t = {1, 2, 1, parents, children, lengths};
        std::vector<unsigned char> states(4), categories(2);
        std::vector<unsigned char> tables(SequenceTableBytes(&plain));
        /* 0.1 -> A, 0.6 -> G at the root; then on the long edge 0.9 -> T and
         * 0.3 -> C (P is nearly the frequencies). */
        scripted::Script({0.1, 0.6, 0.9, 0.3});
        EXPECT_EQ(DrawSequences(&m, &plain, 1.0, &t, order, 2, 2, states.data(), categories.data(),
                                tables.data()),
                  1);
        EXPECT_EQ(states[2], 0);
        EXPECT_EQ(states[3], 2);
        if (length == 0.0) {
            EXPECT_EQ(scripted::Draws(), 2);
            EXPECT_EQ(states[0], 0);
            EXPECT_EQ(states[1], 2);
        } else {
            EXPECT_EQ(scripted::Draws(), 4);
            EXPECT_EQ(states[0], 3);
            EXPECT_EQ(states[1], 1);
        }
    }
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
    EXPECT_EQ(categories[0], 1);
    EXPECT_EQ(categories[1], 0);
    EXPECT_EQ(states[0], 0); /* kept */
    EXPECT_EQ(states[1], 3);
    EXPECT_EQ(scripted::Draws(), 6);
}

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
        for (int s = 0; s < sites; ++s) changed += states[s] != states[2 * sites + s];
        const double se = std::sqrt(expected * (1.0 - expected) / sites);
        EXPECT_NEAR(changed / static_cast<double>(sites), expected, 5.0 * se) << d;
    }
}
