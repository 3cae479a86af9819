/* The linkage statistics from rows of bits, on small samples worked by
 * hand (R's sample_stats() gives the same values for them). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "haplotype_stats.h"
#include "internal.h"
#include "scripted_stream.h"
#include "tree_sequence_mutations.h"

namespace {

/* The statistics of the sites written as strings of '0' and '1', one
 * character per sequence. */
HaplotypeStats StatsOf(int n, const std::vector<std::string> &sites) {
    const int words = HaplotypeRowWords(n);
    std::vector<uint64_t> rows(sites.size() * words + 1, 0);
    for (size_t s = 0; s < sites.size(); ++s) {
        EXPECT_EQ(static_cast<int>(sites[s].size()), n);
        for (int i = 0; i < n; ++i) {
            if (sites[s][i] == '1') rows[s * words + i / 64] |= uint64_t{1} << (i % 64);
        }
    }
    std::vector<uint64_t> scratch(HaplotypeScratchWords(n, static_cast<int>(sites.size())));
    return HaplotypeStatistics(n, static_cast<int>(sites.size()), rows.data(), scratch.data());
}

/* A site of n sequences whose derived ones are `first` to `last`. */
std::string Span(int n, int first, int last) {
    std::string site(n, '0');
    for (int i = first; i <= last; ++i) site[i] = '1';
    return site;
}

const double kNa = std::nan("");

struct LinkageCase {
    const char *what;
    int n;
    std::vector<std::string> sites;
    int haplotypes;
    double diversity; /* NaN: undefined */
    double zns;       /* NaN: undefined */
};

void ExpectCase(const LinkageCase &c) {
    SCOPED_TRACE(c.what);
    const HaplotypeStats stats = StatsOf(c.n, c.sites);
    EXPECT_EQ(stats.haplotypes, c.haplotypes);
    EXPECT_EQ(stats.diversity_defined != 0, !std::isnan(c.diversity));
    if (stats.diversity_defined) {
        EXPECT_NEAR(stats.haplotype_diversity, c.diversity, 1e-14);
    }
    EXPECT_EQ(stats.zns_defined != 0, !std::isnan(c.zns));
    if (stats.zns_defined) {
        EXPECT_NEAR(stats.zns, c.zns, 1e-14);
    }
}

}  // namespace

TEST(HaplotypeStats, SmallSamplesWorkedByHand) {
    const std::vector<LinkageCase> cases = {
        /* four haplotypes 11, 10, 01, 00: D = 0 */
        {"two sites in equilibrium", 4, {"1100", "1010"}, 4, 1.0, 0.0},
        {"sites fixed or absent count nowhere", 4, {"1111", "1100", "0000", "1010"}, 4, 1.0, 0.0},
        /* two haplotypes 110 and 001, each twice; every pair has r^2 = 1,
         * the pair of equal sites and the complementary pairs alike */
        {"equal and complementary sites", 4, {"1100", "1100", "0011"}, 2, 2.0 / 3.0, 1.0},
        {"one site: no ZnS", 3, {"100"}, 2, 1.5 * (1.0 - 5.0 / 9.0), kNa},
        {"no site: one haplotype", 5, {}, 1, 0.0, kNa},
        {"only fixed sites", 5, {"11111", "00000"}, 1, 0.0, kNa},
        {"one sequence", 1, {"1", "0"}, 1, kNa, kNa},
        {"no sequence", 0, {"", ""}, 0, kNa, kNa},
        /* sites A (0-34), B (30-69), C (65) of 70: c_AB = 5, c_AC = 0,
         * c_BC = 1; haplotypes A (30), AB (5), B (34), BC (1) */
        {"rows of two words",
         70,
         {Span(70, 0, 34), Span(70, 30, 69), Span(70, 65, 65)},
         4,
         70.0 / 69.0 * (1.0 - 2082.0 / 4900.0),
         (0.75 + 1.0 / 69.0 + 1.0 / 92.0) / 3.0},
    };
    for (const LinkageCase &c : cases) ExpectCase(c);
}

TEST(HaplotypeStats, ManyDistinctSitesSplitEverySequence) {
    /* 70 singletons: every sequence its own haplotype, each pair of sites
     * with r^2 = 1 / 69^2; the sequences' columns take two words */
    const int n = 70;
    std::vector<std::string> sites;
    for (int i = n - 1; i >= 0; --i) sites.push_back(Span(n, i, i));
    ExpectCase({"singletons", n, sites, n, 1.0, 1.0 / (69.0 * 69.0)});
    /* twice each: the equal pairs count 1 each, 70 of the 70 * 139 pairs */
    std::vector<std::string> doubled = sites;
    doubled.insert(doubled.end(), sites.begin(), sites.end());
    const double pairs = 140.0 * 139.0 / 2.0;
    ExpectCase(
        {"singletons twice", n, doubled, n, 1.0, (70.0 + (pairs - 70.0) / (69.0 * 69.0)) / pairs});
}

TEST(HaplotypeStats, TheOrderOfSitesAndSequencesChangesNothing) {
    const std::vector<std::string> sites = {"110010", "011000", "110010", "000111", "100000"};
    const HaplotypeStats forward = StatsOf(6, sites);
    std::vector<std::string> backward(sites.rbegin(), sites.rend());
    for (std::string &site : backward) site = std::string(site.rbegin(), site.rend());
    const HaplotypeStats reversed = StatsOf(6, backward);
    EXPECT_EQ(forward.haplotypes, reversed.haplotypes);
    EXPECT_EQ(forward.segregating_sites, 5);
    EXPECT_DOUBLE_EQ(forward.haplotype_diversity, reversed.haplotype_diversity);
    EXPECT_DOUBLE_EQ(forward.zns, reversed.zns);
}

namespace {

/* A map held by value, prepared. */
struct MapOf {
    std::vector<double> positions, rates, mass;
    RateMap map;
    MapOf(std::vector<double> x, std::vector<double> r)
        : positions(std::move(x)), rates(std::move(r)), mass(positions.size()) {
        map = RateMap{static_cast<int>(rates.size()), positions.data(), rates.data(), mass.data()};
        PrepareRateMap(&map);
    }
};

}  // namespace

TEST(HaplotypeStats, SiteRowsAreTheTipsBelowEachSitesEdge) {
    /* On records of each recombining builder, a site in the middle of every
     * edge: its row holds the tips that the walk of the local trees
     * (TreeSequenceHaplotypes) finds below the edge's child there. */
    const double sizes[] = {1000.0}, starts[] = {0.0}, growth[] = {0.0};
    const PopulationHistory history = {1, sizes, starts, growth};
    const MapOf coalescent({0, 1000}, {2e-5});
    const MapOf generations({0, 1000}, {2e-5});
    for (int builder = 0; builder < 3; ++builder) {
        for (int n : {2, 5, 70}) {
            SCOPED_TRACE(testing::Message() << "builder " << builder << ", n = " << n);
            TreeSequence s;
            InitTreeSequence(&s);
            scripted::ScriptRandom(static_cast<std::uint64_t>(31 * n + builder));
            const int built =
                builder == 0   ? BuildRecombiningHudson(n, &history, &coalescent.map, &s)
                : builder == 1 ? BuildSmcPrime(n, &history, &coalescent.map, &s)
                               : BuildRecombiningGenerations(n, &history, &generations.map, &s);
            ASSERT_EQ(built, 0);
            ASSERT_GT(s.nbr_breaks, 2u);
            std::vector<std::pair<double, size_t>> at;
            for (size_t e = 0; e < s.nbr_edges; ++e) {
                at.push_back({(s.edge_left[e] + s.edge_right[e]) / 2.0, e});
            }
            std::sort(at.begin(), at.end());
            std::vector<double> positions;
            std::vector<size_t> edges;
            for (const auto &site : at) {
                positions.push_back(site.first);
                edges.push_back(site.second);
            }
            TreeSequenceSites sites = {at.size(), at.size(), positions.data(), edges.data()};
            std::vector<int> cells(static_cast<size_t>(n) * at.size()), derived(at.size());
            ASSERT_EQ(TreeSequenceHaplotypes(&s, &sites, cells.data(), derived.data()), 0);
            const int words = HaplotypeRowWords(n);
            std::vector<uint64_t> rows(at.size() * words + 1);
            std::vector<int> scratch(SiteRowsScratchInts(&s));
            TreeSequenceSiteRows(&s, at.size(), positions.data(), edges.data(), rows.data(),
                                 scratch.data());
            int mismatches = 0;
            for (size_t k = 0; k < at.size(); ++k) {
                for (int i = 0; i < n; ++i) {
                    const int bit = (rows[k * words + i / 64] >> (i % 64)) & 1;
                    mismatches += bit != cells[k * n + i];
                }
            }
            EXPECT_EQ(mismatches, 0);
            ReleaseTreeSequence(&s);
        }
    }
}
