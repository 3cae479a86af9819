/* The draws of mutations, against the draws R makes by hand in
 * tests/testthat/test-mutations.R: m <- rpois(1, rate * sum(lengths)), then
 * per mutation findInterval(runif(1) * sum(lengths), cumsum(lengths)) + 1
 * for its branch and runif(1) for its position. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"

namespace {

/* R's findInterval(target, cumsum(lengths)) + 1, 0-based: the first edge
 * whose running total exceeds the target; the last edge where none does
 * (which R's reference cannot meet, u being below 1). */
int ReferenceBranch(const std::vector<double> &lengths, double target) {
    double running = 0.0;
    int below = 0;
    for (double length : lengths) {
        running += length;
        if (running <= target) ++below;
    }
    return below < static_cast<int>(lengths.size()) ? below : static_cast<int>(lengths.size()) - 1;
}

std::vector<double> RunningTotals(const std::vector<double> &lengths) {
    std::vector<double> running;
    double total = 0.0;
    for (double length : lengths) running.push_back(total += length);
    return running;
}

}  // namespace

TEST(MutationDraws, TheCountIsRsPoissonOfRateTimesTheTotal) {
    scripted::Script({}, 0.0);
    scripted::ScriptPoisson({3, 0});
    const std::vector<double> lengths = {1.0, 0.0, 2.0, 3.0};
    const double total = TotalBranchLength(lengths.data(), 4);
    EXPECT_EQ(total, 6.0);
    EXPECT_EQ(DrawMutationCount(total, 1.5), 3);
    EXPECT_EQ(DrawMutationCount(total, 0.25), 0);
    EXPECT_EQ(scripted::PoissonMeans(), (std::vector<double>{9.0, 1.5}));
    EXPECT_EQ(scripted::Draws(), 0);
}

TEST(MutationDraws, NoDrawWithoutAMeanNorBeyondACount) {
    struct Case {
        double total, rate;
        int count;
    };
    const Case cases[] = {{6.0, 0.0, 0},                        /* rate 0: no draw */
                          {0.0, 2.0, 0},                        /* no branch length: no draw */
                          {1.0, MOST_MEAN_MUTATIONS * 2.0, -1}, /* a mean beyond the limit */
                          {std::nan(""), 1.0, -1},              /* not a number */
                          {1.0, std::numeric_limits<double>::infinity(), -1}};
    for (const Case &c : cases) {
        scripted::Script({}, 0.0);
        EXPECT_EQ(DrawMutationCount(c.total, c.rate), c.count) << c.total << " x " << c.rate;
        EXPECT_TRUE(scripted::PoissonMeans().empty());
    }
    /* A draw beyond INT_MAX, as good as impossible at the limit's mean. */
    scripted::Script({}, 0.0);
    scripted::ScriptPoisson({static_cast<double>(INT_MAX) + 1.0});
    EXPECT_EQ(DrawMutationCount(1.0, MOST_MEAN_MUTATIONS), -1);
    EXPECT_EQ(scripted::PoissonMeans(), (std::vector<double>{MOST_MEAN_MUTATIONS}));
}

TEST(MutationDraws, BranchesAndPositionsAreRsByHand) {
    /* The tree of test-mutations.R, ((a:1,b:0):2,c:3), in ape's edge
     * order; uniforms at and around every running total, a zero-length
     * branch that no mutation may take. */
    const std::vector<double> lengths = {2.0, 1.0, 0.0, 3.0};
    const double total = 6.0;
    const std::vector<double> uniforms = {0.1,       2.0 / 6.0, 0.5, 3.0 / 6.0, 0.999999,
                                          1.0 / 6.0, 0.4999999, 0.0, 0.75,      0.9};
    const std::vector<double> running = RunningTotals(lengths);
    for (int increasing = 0; increasing <= 1; ++increasing) {
        for (int by_totals = 0; by_totals <= 1; ++by_totals) {
            std::vector<double> script;
            for (double u : uniforms) {
                script.push_back(u);
                script.push_back(0.25); /* the position */
            }
            scripted::Script(script, 0.0);
            for (double u : uniforms) {
                int branch = -1;
                double position = -1.0;
                if (by_totals) {
                    DrawMutationSiteByTotals(running.data(), 4, total, increasing, &branch,
                                             &position);
                } else {
                    DrawMutationSite(lengths.data(), 4, total, &branch, &position);
                }
                EXPECT_EQ(branch, ReferenceBranch(lengths, u * total)) << "u = " << u;
                EXPECT_NE(branch, 2);
                EXPECT_EQ(position, 0.25);
            }
            EXPECT_EQ(scripted::Draws(), 2 * static_cast<long>(uniforms.size()));
        }
    }
}

TEST(MutationDraws, RunningTotalsPickTheBranchesOfTheScan) {
    /* Many trees of random lengths, a tenth of them 0: bisection over the
     * running totals picks the branch the scan picks, draw for draw. */
    scripted::ScriptRandom(11);
    for (int t = 0; t < 200; ++t) {
        const int nbr_edges = 1 + t % 37;
        std::vector<double> lengths;
        for (int e = 0; e < nbr_edges; ++e) {
            const double u = unif_rand();
            lengths.push_back(u < 0.1 ? 0.0 : u * 100.0);
        }
        const double total = TotalBranchLength(lengths.data(), nbr_edges);
        const std::vector<double> running = RunningTotals(lengths);
        for (int s = 0; s < 20; ++s) {
            const double u = unif_rand();
            scripted::Script({u, 0.5, u, 0.5}, 0.0);
            int scanned, bisected;
            double position;
            DrawMutationSite(lengths.data(), nbr_edges, total, &scanned, &position);
            DrawMutationSiteByTotals(running.data(), nbr_edges, total, 1, &bisected, &position);
            ASSERT_EQ(scanned, bisected) << "tree " << t << ", u = " << u;
            ASSERT_EQ(scanned, ReferenceBranch(lengths, u * total));
            scripted::ScriptRandom(static_cast<std::uint64_t>(1000 + t * 20 + s));
        }
    }
}
