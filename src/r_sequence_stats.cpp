/*
 * Statistics along a recombining sequence (.Call): replicates built as
 * tree sequences by the builder of their model and approximation, each
 * with its mutations dropped on it as simulate_mutations() drops them on a
 * tree sequence (tree_sequence_mutations.cpp: the same draws, in the same
 * order, right after the replicate's build), summarised into one row of a
 * table that R holds, without making any R object: its local trees'
 * statistics as genealogy_stats() walks them (tree_sequence_walk.cpp); the sample's statistics from
 * its spectrum (sample_stats.cpp) and its linkage statistics from its sites as rows of bits
 * (haplotype_stats.cpp); and, when asked, the spectrum.
 *
 * The table is held and filled as SimulateStatsBatch's (r_batches.cpp): a
 * list of R's vectors bound to `table` in an environment, written in
 * place from a given row.
 */
#include <R_ext/Random.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "haplotype_stats.h"
#include "internal.h"
#include "r_contract.h"
#include "r_entry.h"
#include "r_events.h"
#include "r_lists.h"
#include "r_stats_table.h"
#include "r_store_output.h"
#include "tree_sequence_mutations.h"
#include "tree_sequence_walk.h"

namespace {

/* The columns of a row, before the spectrum's: R's sequence_stats_columns. */
enum SequenceColumnIndex {
    kTrees,
    kDistinctTrees,
    kMeanTmrca,
    kMeanTotalLength,
    kMaxTmrca,
    kSegregatingSites,
    kPi,
    kThetaWatterson,
    kTajimaD,
    kThetaH,
    kFayWuH,
    kSingletons,
    kHaplotypes,
    kHaplotypeDiversity,
    kZns,
    kNbrSequenceColumns
};

/* The storage a replicate's summary grows into, the library's own. */
struct Buffer {
    void *data;
    size_t capacity; /* bytes */
};

bool Grow(Buffer *b, size_t bytes) {
    if (bytes <= b->capacity) return true;
    const size_t capacity = bytes > 2 * b->capacity ? bytes : 2 * b->capacity;
    void *grown = AcquireMemory(capacity, 0);
    if (grown == nullptr) return false;
    ReleaseMemory(b->data);
    b->data = grown;
    b->capacity = capacity;
    return true;
}

/* The longest sequence whose breaks TreeColumnsFromEdges finds in a table
 * of its positions (4 MB of them). */
constexpr double kMostTablePositions = 1 << 20;

/* A batch and where it stands. */
struct SequenceBatch {
    int model; /* 0 Wright-Fisher, 1 coalescent */
    int approximation;
    int n;
    PopulationHistory history;
    RateMap map;
    double rate;
    bool with_sfs;
    const StatColumn *columns;
    SampleConstants constants;
    TreeSequence sequence;
    RecombiningHudsonScratch
        *arg; /* the exact builder's storage, kept from replicate to replicate */
    TreeSequenceSites sites;
    TreeWalk walk;
    Buffer cells;       /* TreeSequenceSiteRows's scratch */
    Buffer rows;        /* the sites as rows of bits */
    Buffer scratch;     /* HaplotypeStatistics's */
    Buffer trees;       /* TreeColumnsFromEdges's */
    Buffer break_table; /* TreeColumnsFromEdges's table of breaks by position */
    int *spectrum;      /* n + 1 counts */
    int outcome;
    double failure_time;
};

int BuildSequence(SequenceBatch *b) {
    if (b->model == 0) return BuildRecombiningGenerations(b->n, &b->history, &b->map, &b->sequence);
    if (b->approximation == 1) return BuildSmcPrime(b->n, &b->history, &b->map, &b->sequence);
    return BuildRecombiningHudsonWith(b->arg, b->n, &b->history, &b->map, &b->sequence);
}

/* The local trees' columns of a coalescent record from its edges alone,
 * as the walk of genealogy_stats() gives them: node times are continuous,
 * so neighbouring trees are equal exactly where no edge starts or ends
 * between them (an edge of one parent and child across a break is one
 * edge); each tree's root is the highest parent of the edges over it
 * (node ids grow with time, and the edges come in order of parent); the
 * spans times the TMRCAs are summed left to right, and the total length
 * is the sum of the edges' spans times their lengths. */
bool TreeColumnsFromEdges(SequenceBatch *b, double *trees, double *distinct, double *tmrca,
                          double *total, double *highest) {
    const TreeSequence *s = &b->sequence;
    const size_t nbr_trees = s->nbr_breaks - 1;
    if (!Grow(&b->trees, nbr_trees * (sizeof(double) + 2 * sizeof(int)) + sizeof(int)))
        return false;
    double *const root_time = static_cast<double *>(b->trees.data);
    int *const changed = reinterpret_cast<int *>(root_time + nbr_trees);
    int *const next_open = changed + nbr_trees;
    for (size_t i = 0; i < nbr_trees; ++i) {
        root_time[i] = -1.0;
        changed[i] = 0;
        next_open[i] = static_cast<int>(i);
    }
    const double *const breaks = s->breaks;
    const double *const end = breaks + s->nbr_breaks;
    /* The break at a whole position x is found at once where the sequence
     * is short enough for a table of its positions: break_at[x] is its
     * index, read where it is one (the table is written at the breaks
     * alone, so its other entries hold anything); elsewhere, and for any
     * other position, the first break at or after x is searched for. */
    const double table_length = s->sequence_length;
    int *break_at = nullptr;
    if (table_length <= kMostTablePositions && s->nbr_breaks <= INT_MAX) {
        const size_t held = b->break_table.capacity;
        if (!Grow(&b->break_table, (static_cast<size_t>(table_length) + 1) * sizeof(int))) {
            return false;
        }
        /* (zeroed once, when acquired, so that no entry is read unset) */
        if (b->break_table.capacity != held) {
            std::memset(b->break_table.data, 0, b->break_table.capacity);
        }
        break_at = static_cast<int *>(b->break_table.data);
        for (size_t i = 0; i < s->nbr_breaks; ++i) {
            const double x = breaks[i];
            if (x >= 0.0 && x <= table_length && x == std::floor(x)) {
                break_at[static_cast<size_t>(x)] = static_cast<int>(i);
            }
        }
    }
    const auto first_break = [breaks, end, break_at, table_length](double x) {
        if (break_at != nullptr && x >= 0.0 && x <= table_length) {
            const size_t i = static_cast<size_t>(break_at[static_cast<size_t>(x)]);
            if (i < static_cast<size_t>(end - breaks) && breaks[i] == x) return i;
        }
        return static_cast<size_t>(std::lower_bound(breaks, end, x) - breaks);
    };
    double length = 0.0;
    for (size_t e = s->nbr_edges; e-- > 0;) {
        const double left = s->edge_left[e], right = s->edge_right[e];
        length +=
            (right - left) * (s->node_times[s->edge_parent[e]] - s->node_times[s->edge_child[e]]);
        const size_t first = first_break(left);
        const size_t last = first_break(right);
        changed[first] = 1;
        if (last < nbr_trees) changed[last] = 1;
        /* the trees first .. last - 1 that have no root yet get this parent */
        const double time = s->node_times[s->edge_parent[e]];
        size_t i = first;
        while (i < last) {
            size_t open = static_cast<size_t>(next_open[i]);
            while (open < nbr_trees && static_cast<size_t>(next_open[open]) != open) {
                open = static_cast<size_t>(next_open[open]);
            }
            next_open[i] = static_cast<int>(open);
            if (open >= last) break;
            root_time[open] = time;
            next_open[open] = static_cast<int>(open + 1 < nbr_trees ? open + 1 : nbr_trees);
            i = open + 1;
        }
    }
    double sum = 0.0, top = 0.0, differ = 0.0;
    for (size_t i = 0; i < nbr_trees; ++i) {
        sum += (breaks[i + 1] - breaks[i]) * root_time[i];
        top = root_time[i] > top ? root_time[i] : top;
        differ += i == 0 || changed[i];
    }
    *trees = static_cast<double>(nbr_trees);
    *distinct = differ;
    *tmrca = sum;
    *total = length;
    *highest = top;
    return true;
}

/* The row of the replicate just built. Returns TINDREL_TREE_WRITTEN, or
 * what stopped it. */
int SummariseSequence(SequenceBatch *b, R_xlen_t row) {
    const int n = b->n;
    const StatColumn *const columns = b->columns;
    double trees = 0.0, distinct = 0.0, tmrca = 0.0, total = 0.0, highest = 0.0;
    if (b->model == 0) {
        /* Wright-Fisher: the local trees walked as genealogy_stats() walks
         * them (times in whole generations, two nodes of one time are told
         * apart by the comparison of neighbours alone). */
        const int started = StartTreeWalk(&b->walk, &b->sequence);
        if (started != 0) return started > 0 ? started : TINDREL_MALFORMED_TREE;
        int next;
        while ((next = NextLocalTree(&b->walk)) == 1) {
            if (InterruptDue(2.0 * n)) return TINDREL_INTERRUPTED;
            const double span = b->walk.right - b->walk.left;
            const double root_time = LocalTreeTmrca(&b->walk);
            trees += 1.0;
            distinct += LocalTreeDiffers(&b->walk);
            tmrca += span * root_time;
            total += span * LocalTreeTotalLength(&b->walk);
            highest = root_time > highest ? root_time : highest;
        }
        if (next != 0) return TINDREL_MALFORMED_TREE;
    } else if (!TreeColumnsFromEdges(b, &trees, &distinct, &tmrca, &total, &highest)) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    const double length = b->sequence.sequence_length;
    PutStat(columns[kTrees], row, trees);
    PutStat(columns[kDistinctTrees], row, distinct);
    PutStat(columns[kMeanTmrca], row, tmrca / length);
    PutStat(columns[kMeanTotalLength], row, total / length);
    PutStat(columns[kMaxTmrca], row, highest);
    size_t nbr_sites = 0;
    if (b->rate > 0.0) {
        const double mean = TreeSequenceMutationMean(&b->sequence, b->rate);
        if (!(mean <= MOST_MEAN_MUTATIONS)) {
            b->failure_time = mean; /* the expected number, for the message */
            return TINDREL_TOO_MANY_SITES;
        }
        const int drawn = DrawTreeSequenceMutations(&b->sequence, b->rate, &b->sites);
        if (drawn != 0) {
            if (drawn == TINDREL_TOO_MANY_SITES) b->failure_time = mean;
            return drawn;
        }
        nbr_sites = b->sites.nbr_sites;
    }
    const int words = HaplotypeRowWords(n);
    if (!Grow(&b->cells, SiteRowsScratchInts(&b->sequence) * sizeof(int)) ||
        !Grow(&b->rows, (nbr_sites * words + 1) * sizeof(uint64_t)) ||
        !Grow(&b->scratch,
              HaplotypeScratchWords(n, static_cast<int>(nbr_sites)) * sizeof(uint64_t))) {
        return TINDREL_STORAGE_EXHAUSTED;
    }
    /* The rows' walk and the pairs of sites, counted towards an interrupt
     * check before they are made. */
    const double sites = static_cast<double>(nbr_sites);
    if (InterruptDue(static_cast<double>(b->sequence.nbr_edges) +
                     sites * (16.0 + 0.5 * words * sites))) {
        return TINDREL_INTERRUPTED;
    }
    /* The sites as rows of bits, and the spectrum of their counts. */
    uint64_t *const rows = static_cast<uint64_t *>(b->rows.data);
    TreeSequenceSiteRows(&b->sequence, nbr_sites, b->sites.positions, b->sites.edges, rows,
                         static_cast<int *>(b->cells.data));
    std::memset(b->spectrum, 0, (static_cast<size_t>(n) + 1) * sizeof(int));
    int segregating = 0;
    for (size_t s = 0; s < nbr_sites; ++s) {
        const uint64_t *site_row = rows + s * words;
        int c = 0;
        for (int w = 0; w < words; ++w) c += __builtin_popcountll(site_row[w]);
        if (c > 0 && c < n) {
            ++b->spectrum[c];
            ++segregating;
        }
    }
    const SampleStats stats = SpectrumStatistics(b->spectrum, segregating, &b->constants);
    const HaplotypeStats linkage = HaplotypeStatistics(n, static_cast<int>(nbr_sites), rows,
                                                       static_cast<uint64_t *>(b->scratch.data));
    PutStat(columns[kSegregatingSites], row, stats.segregating_sites);
    PutStat(columns[kPi], row, stats.pi);
    PutStat(columns[kThetaWatterson], row, stats.theta_watterson);
    PutStat(columns[kTajimaD], row, stats.tajima_defined ? stats.tajima_d : NA_REAL);
    PutStat(columns[kThetaH], row, stats.theta_h);
    PutStat(columns[kFayWuH], row, stats.fay_wu_h);
    PutStat(columns[kSingletons], row, stats.singletons);
    PutStat(columns[kHaplotypes], row, linkage.haplotypes);
    PutStat(columns[kHaplotypeDiversity], row,
            linkage.diversity_defined ? linkage.haplotype_diversity : NA_REAL);
    PutStat(columns[kZns], row, linkage.zns_defined ? linkage.zns : NA_REAL);
    if (b->with_sfs) {
        for (int c = 1; c < n; ++c)
            PutStat(columns[kNbrSequenceColumns + c - 1], row, b->spectrum[c]);
    }
    return TINDREL_TREE_WRITTEN;
}

/* The history, a list of three double vectors of one length (the epochs),
 * or an R error. */
PopulationHistory ReadHistory(SEXP history) {
    if (TYPEOF(history) != VECSXP || XLENGTH(history) != 3) {
        RefuseCall("a history must be a list of sizes, starts and growth");
    }
    const R_xlen_t nbr_epochs = Rf_xlength(VECTOR_ELT(history, 0));
    for (int k = 0; k < 3; ++k) {
        SEXP part = VECTOR_ELT(history, k);
        if (TYPEOF(part) != REALSXP || XLENGTH(part) != nbr_epochs || nbr_epochs > INT_MAX) {
            RefuseCall("a history's sizes, starts and growth must be double vectors of one length");
        }
    }
    return PopulationHistory{static_cast<int>(nbr_epochs), REAL(VECTOR_ELT(history, 0)),
                             REAL(VECTOR_ELT(history, 1)), REAL(VECTOR_ELT(history, 2))};
}

/* The map of a sequence of `length` sites, or an R error unless `length`
 * is one whole number from 1 to 2^31 - 1, `positions` whole doubles
 * increasing from 0 to `length` and `rates` one finite double of at least
 * 0 for each interval between them. */
RateMap ReadMap(SEXP length, SEXP positions, SEXP rates) {
    double sites;
    if (TYPEOF(length) != REALSXP || !ReadWholeNumber(length, 1.0, INT_MAX, &sites)) {
        RefuseCall("the sequence length must be one whole double from 1 to %d", INT_MAX);
    }
    if (TYPEOF(positions) != REALSXP || TYPEOF(rates) != REALSXP || XLENGTH(positions) < 2 ||
        XLENGTH(rates) != XLENGTH(positions) - 1 || XLENGTH(rates) > INT_MAX - 1) {
        RefuseCall("a rate map must be its positions and one rate fewer, as doubles");
    }
    const int nbr_intervals = static_cast<int>(XLENGTH(rates));
    const double *x = REAL(positions), *r = REAL(rates);
    bool valid = x[0] == 0.0 && x[nbr_intervals] == sites;
    for (int i = 0; i < nbr_intervals && valid; ++i) {
        valid =
            x[i + 1] > x[i] && x[i + 1] == std::floor(x[i + 1]) && r[i] >= 0.0 && r[i] <= DBL_MAX;
    }
    if (!valid) {
        RefuseCall(
            "a rate map's positions must be whole numbers increasing from 0 to the sequence's "
            "length, and its rates finite numbers of at least 0");
    }
    RateMap map;
    map.nbr_intervals = nbr_intervals;
    map.positions = x;
    map.rates = r;
    map.mass =
        reinterpret_cast<double *>(R_alloc(static_cast<size_t>(nbr_intervals) + 1, sizeof(double)));
    PrepareRateMap(&map);
    return map;
}

}  // namespace

/*
 * R's entry, through .Call: `model` (0 Wright-Fisher, 1 coalescent), `n`,
 * the history (a list of sizes, starts and growth), `nsim`, the sequence's
 * length and its recombination map (`positions`, `rates`: per generation
 * and gene copy, probabilities for Wright-Fisher), the `approximation` of
 * the coalescent (0 exact, 1 SMC'), the mutation `rate` per generation
 * and site, `sfs`, and the table `into` with its first row `offset`. Each
 * replicate is built (BuildRecombiningHudson, BuildSmcPrime or
 * BuildRecombiningGenerations), its mutations drawn right after it
 * (DrawTreeSequenceMutations, none at rate 0) and its row written: the
 * columns of SequenceColumnIndex, then with `sfs` the counts of sites with
 * 1 .. n - 1 derived copies. Returns list(into, outcome, replicate,
 * failure_time) as SimulateStatsBatch does (for TINDREL_TOO_MANY_SITES,
 * failure_time is the replicate's expected number of mutations). Arguments
 * of other types, lengths or ranges are refused with an R error before
 * anything is drawn.
 */
SEXP SimulateSequenceStatsBatch(SEXP model, SEXP n_samples, SEXP history, SEXP nsim,
                                SEXP sequence_length, SEXP positions, SEXP rates,
                                SEXP approximation, SEXP rate, SEXP sfs, SEXP into, SEXP offset) {
    double model_code, n_value, approximation_code;
    if (!ReadWholeNumber(model, -INT_MAX, INT_MAX, &model_code) ||
        !ReadWholeNumber(n_samples, -INT_MAX, INT_MAX, &n_value)) {
        RefuseCall(
            "the model code and the sample size of a batch must be whole numbers within an int");
    }
    if (!ReadWholeNumber(approximation, 0.0, 1.0, &approximation_code)) {
        RefuseCall("the approximation must be 0 (exact) or 1 (SMC')");
    }
    SequenceBatch b = {};
    b.model = model_code == 0.0 ? 0 : 1;
    b.approximation = static_cast<int>(approximation_code);
    b.n = static_cast<int>(n_value);
    b.history = ReadHistory(history);
    b.map = ReadMap(sequence_length, positions, rates);
    const R_xlen_t count = ReadRowCount(nsim, "the number of replicates");
    const R_xlen_t first = ReadRowCount(offset, "the first row of a statistics batch");
    b.rate = ReadMutationRate(rate);
    b.with_sfs = ReadFlag(sfs, "whether to add the spectrum");
    const R_xlen_t nbr_columns = kNbrSequenceColumns + (b.with_sfs && b.n > 1 ? b.n - 1L : 0L);
    b.columns = ReadStatTable(into, nbr_columns, first, count);
    if (HostCallInProgress()) return BatchResult(into, TINDREL_BUSY, 1.0, std::nan(""));

    b.outcome = TINDREL_TREE_WRITTEN;
    if ((model_code != 0.0 && model_code != 1.0) || (b.model == 0 && b.approximation == 1)) {
        b.outcome = TINDREL_UNSUPPORTED_MODEL;
    } else if (b.n < 2) {
        b.outcome = TINDREL_SAMPLE_TOO_SMALL;
    } else if (b.history.nbr_epochs < 1) {
        b.outcome = TINDREL_EMPTY_HISTORY;
    }
    b.failure_time = std::nan("");
    b.constants = SampleConstantsOf(b.n > 0 ? b.n : 1);
    InitTreeSequence(&b.sequence);
    InitTreeSequenceSites(&b.sites);
    InitTreeWalk(&b.walk);
    GetRNGstate();
    BeginHostCall();
    if (b.outcome == TINDREL_TREE_WRITTEN) {
        b.spectrum =
            static_cast<int *>(AcquireMemory((static_cast<size_t>(b.n) + 1) * sizeof(int), 0));
        if (b.spectrum == nullptr) b.outcome = TINDREL_STORAGE_EXHAUSTED;
        if (b.model == 1 && b.approximation == 0) {
            b.arg = AcquireRecombiningHudsonScratch();
            if (b.arg == nullptr) b.outcome = TINDREL_STORAGE_EXHAUSTED;
        }
    }
    R_xlen_t made = 0;
    for (; b.outcome == TINDREL_TREE_WRITTEN && made < count; ++made) {
        b.outcome = BuildSequence(&b);
        if (b.outcome != 0) break;
        b.outcome = SummariseSequence(&b, first + made);
        if (b.outcome != TINDREL_TREE_WRITTEN) break;
    }
    ReleaseMemory(b.spectrum);
    ReleaseRecombiningHudsonScratch(b.arg);
    ReleaseMemory(b.cells.data);
    ReleaseMemory(b.rows.data);
    ReleaseMemory(b.scratch.data);
    ReleaseMemory(b.trees.data);
    ReleaseMemory(b.break_table.data);
    ReleaseTreeSequenceSites(&b.sites);
    ReleaseTreeWalk(&b.walk);
    ReleaseTreeSequence(&b.sequence);
    EndHostCall();
    PutRNGstate();

    SEXP result =
        PROTECT(BatchResult(into, b.outcome, static_cast<double>(made + 1), b.failure_time));
    RaiseHostEvent();
    UNPROTECT(1);
    return result;
}
