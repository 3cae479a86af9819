/* The sample statistics from a spectrum, against R's sample_stats() on the
 * haplotypes of the same spectrum. */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal.h"

namespace {

/* A spectrum (sites with 1, 2, ... derived copies among n = its length + 1
 * sequences) and the columns of sample_stats() for a sample of it,
 * printed by R with %.17g: segregating_sites, pi, theta_watterson,
 * tajima_d (NaN for R's NA), theta_h, fay_wu_h, singletons. */
struct StatsCase {
    std::vector<int> spectrum;
    double expected[7];
};

const double kNa = std::nan("");

const StatsCase kCases[] = {
    {{3, 0, 1}, {4, 2, 2.1818181818181821, -0.78012299379106276, 2, 0, 3}},
    {{0, 0, 0}, {0, 0, 0, kNa, 0, 0, 0}},
    {{5, 2, 0, 1, 0, 0, 4},
     {12, 3.6785714285714284, 4.6280991735537187, -1.0322809895366929, 8.0357142857142865,
      -4.3571428571428577, 5}},
    {{1}, {1, 1, 1, kNa, 1, 0, 1}},
    {{0, 2, 0, 0, 0, 0, 0, 0, 7},
     {9, 2.1111111111111112, 3.1813718614111375, -1.4730825814469901, 12.777777777777779,
      -10.666666666666668, 0}},
    {{2, 1, 1},
     {4, 2.1666666666666665, 2.1818181818181821, -0.065010249482590307, 2.5, -0.33333333333333348,
      2}},
};

void ExpectClose(double actual, double expected, const char *what) {
    EXPECT_NEAR(actual, expected, 1e-13 * (1.0 + std::fabs(expected))) << what;
}

}  // namespace

TEST(SampleStats, MatchRsSampleStatsOfTheSameSpectrum) {
    for (const StatsCase &c : kCases) {
        const int n = static_cast<int>(c.spectrum.size()) + 1;
        std::vector<int> spectrum(1, 0);
        int nbr_sites = 0;
        for (int count : c.spectrum) {
            spectrum.push_back(count);
            nbr_sites += count;
        }
        spectrum.push_back(0); /* spectrum[n], never read */
        const SampleConstants constants = SampleConstantsOf(n);
        const SampleStats stats = SpectrumStatistics(spectrum.data(), nbr_sites, &constants);
        SCOPED_TRACE(testing::Message() << "n = " << n << ", " << nbr_sites << " sites");
        ExpectClose(stats.segregating_sites, c.expected[0], "segregating sites");
        ExpectClose(stats.pi, c.expected[1], "pi");
        ExpectClose(stats.theta_watterson, c.expected[2], "theta_watterson");
        EXPECT_EQ(stats.tajima_defined != 0, !std::isnan(c.expected[3]));
        if (stats.tajima_defined) ExpectClose(stats.tajima_d, c.expected[3], "tajima_d");
        ExpectClose(stats.theta_h, c.expected[4], "theta_h");
        ExpectClose(stats.fay_wu_h, c.expected[5], "fay_wu_h");
        ExpectClose(stats.singletons, c.expected[6], "singletons");
    }
}

TEST(SampleStats, ConstantsAreTheHarmonicSumsAndThePairs) {
    const SampleConstants two = SampleConstantsOf(2);
    EXPECT_EQ(two.a1, 1.0);
    EXPECT_EQ(two.a2, 1.0);
    EXPECT_EQ(two.pairs, 1.0);
    const SampleConstants five = SampleConstantsOf(5);
    EXPECT_DOUBLE_EQ(five.a1, 1.0 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4);
    EXPECT_DOUBLE_EQ(five.a2, 1.0 + 1.0 / 4 + 1.0 / 9 + 1.0 / 16);
    EXPECT_EQ(five.pairs, 10.0);
}
