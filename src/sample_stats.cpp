/*
 * Sample statistics: the statistics of a sample of sequences under the
 * infinite-sites model from its site frequency spectrum alone, for the
 * statistics batches (r_batches.cpp), which draw a sample's sites without
 * making its haplotypes. They are R's sample_stats() (R/sample_stats.R),
 * term for term; the two agree to rounding, and the native tests hold the
 * values R gives for a table of spectra.
 */
#include <cmath>

#include "sample_stats.h"

SampleConstants SampleConstantsOf(int n) {
    SampleConstants constants;
    constants.n = n;
    constants.a1 = 0.0;
    constants.a2 = 0.0;
    for (int i = 1; i < n; ++i) {
        constants.a1 += 1.0 / i;
        constants.a2 += 1.0 / (static_cast<double>(i) * i);
    }
    constants.pairs = n * (n - 1.0) / 2.0;
    return constants;
}

namespace {

/* Tajima's D of pi and S segregating sites, for S > 0 and n >= 4. */
double TajimaD(double pi, double sites, const SampleConstants &k) {
    const int n = k.n;
    const double a1 = k.a1, a2 = k.a2;
    const double b1 = (n + 1.0) / (3.0 * (n - 1.0));
    const double b2 = 2.0 * (static_cast<double>(n) * n + n + 3.0) / (9.0 * n * (n - 1.0));
    const double c1 = b1 - 1.0 / a1;
    const double c2 = b2 - (n + 2.0) / (a1 * n) + a2 / (a1 * a1);
    const double e1 = c1 / a1, e2 = c2 / (a1 * a1 + a2);
    return (pi - sites / a1) / std::sqrt(e1 * sites + e2 * sites * (sites - 1.0));
}

}  // namespace

SampleStats SpectrumStatistics(const int *spectrum, int nbr_sites,
                               const SampleConstants *constants) {
    const int n = constants->n;
    double pi = 0.0, theta_h = 0.0;
    for (int c = 1; c < n; ++c) {
        pi += spectrum[c] * static_cast<double>(c) * (n - c);
        theta_h += spectrum[c] * static_cast<double>(c) * c;
    }
    pi /= constants->pairs;
    theta_h /= constants->pairs;
    SampleStats stats;
    stats.segregating_sites = nbr_sites;
    stats.pi = pi;
    stats.theta_watterson = stats.segregating_sites / constants->a1;
    stats.tajima_defined = nbr_sites > 0 && n >= 4;
    stats.tajima_d = stats.tajima_defined ? TajimaD(pi, stats.segregating_sites, *constants) : 0.0;
    stats.theta_h = theta_h;
    stats.fay_wu_h = pi - theta_h;
    stats.singletons = n > 1 ? spectrum[1] : 0;
    return stats;
}
