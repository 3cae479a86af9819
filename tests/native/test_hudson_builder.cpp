/*
 * The continuous-time builder: its draw rules against a scripted stream,
 * and, as it draws each merge a few merges before making it in large
 * samples, against the straightforward loop (draw, merge, draw, merge),
 * written out below, on whole genealogies and on the paths that end a
 * build early: same draws, same store (for an abandoned build, the same
 * merges made).
 */
#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* The builder as a plain loop, with the interrupt check before every
 * waiting time counted as three draws. */
int BuildHudsonStraightforward(const SimulationParameters *parameters) {
    const int n = parameters->nbr_samples;
    for (int slot = 0; slot < 2 * n - 1; ++slot) {
        tree[slot].parent = nullptr;
        tree[slot].nbr_children = 0;
    }
    for (int i = 0; i < n; ++i) {
        tree[i].time = 0.0;
        tree[i].id = i;
        list[i] = &tree[i];
    }
    int k = n;
    double t = 0.0, boundary = parameters->change_time, scale = parameters->size_before;
    bool crossed = false;
    long since_check = 0;
    while (k > 1) {
        since_check += 3;
        if (since_check >= (1L << 20)) {
            since_check = 0;
            if (HostInterruptPending()) return TINDREL_INTERRUPTED;
        }
        double a = std::log(1.0 - unif_rand());
        a = a * -2.0;
        const double b = static_cast<double>(k - 1) * static_cast<double>(k);
        double w = a / b;
        w = w * scale;
        t = t + w;
        if (!(t < boundary)) {
            if (crossed) return TINDREL_CLOCK_OUT_OF_RANGE;
            crossed = true;
            t = boundary;
            scale = parameters->size_after;
            boundary = DBL_MAX;
            continue;
        }
        const int i1 = static_cast<int>(unif_rand() * k);
        int i2;
        do {
            i2 = static_cast<int>(unif_rand() * k);
        } while (i2 == i1);
        const int slot = 2 * n - k;
        Node *merged = &tree[slot];
        merged->time = t;
        merged->nbr_children = 2;
        merged->children[0] = list[i1];
        merged->children[1] = list[i2];
        merged->id = slot;
        list[i1]->parent = merged;
        list[i2]->parent = merged;
        list[i1] = merged;
        list[i2] = list[k - 1];
        --k;
    }
    return 0;
}

struct Outcome {
    int failure;
    long draws;
    std::vector<int> list_slots;
    std::vector<double> nodes; /* per slot: children, parent, and for an
                                  internal node time, id, children */
};

Outcome Run(const SimulationParameters &parameters, bool straightforward, std::uint64_t stream,
            long interrupt_at) {
    const int n = parameters.nbr_samples;
    /* the builder takes its slots as they come, the loop resets them */
    StoreFor store(n, false, straightforward);
    scripted::ScriptRandom(stream);
    scripted::InterruptAtCheck(interrupt_at);
    Outcome outcome;
    if (straightforward) {
        outcome.failure = BuildHudsonStraightforward(&parameters);
    } else {
        BuildTreeHudson(&parameters);
        outcome.failure = build_failure;
    }
    outcome.draws = scripted::Draws();
    for (int s = 0; s < n; ++s) outcome.list_slots.push_back(static_cast<int>(list[s] - tree));
    /* An abandoned store holds only the merges made so far: the internal
     * slots from n on, up to the first not created (the builder's store
     * comes filled with a pattern, the loop's zeros). */
    int from = 0, to = 2 * n - 1;
    if (outcome.failure != 0) {
        from = n;
        for (to = n; to < 2 * n - 1 && tree[to].nbr_children == 2; ++to) {
        }
    }
    for (int slot = from; slot < to; ++slot) {
        const Node &node = tree[slot];
        std::vector<double> &fields = outcome.nodes;
        fields.push_back(static_cast<double>(node.nbr_children));
        fields.push_back(node.parent == nullptr ? -1.0 : static_cast<double>(node.parent - tree));
        if (node.nbr_children > 0) {
            fields.push_back(node.time);
            fields.push_back(static_cast<double>(node.id));
            for (int i = 0; i < node.nbr_children; ++i)
                fields.push_back(static_cast<double>(node.children[i] - tree));
        }
    }
    return outcome;
}

void ExpectSame(const SimulationParameters &parameters, std::uint64_t stream, long interrupt_at,
                const std::string &name) {
    const Outcome ahead = Run(parameters, false, stream, interrupt_at);
    const Outcome plain = Run(parameters, true, stream, interrupt_at);
    EXPECT_EQ(ahead.failure, plain.failure) << name;
    EXPECT_EQ(ahead.draws, plain.draws) << name;
    EXPECT_EQ(ahead.list_slots, plain.list_slots) << name;
    EXPECT_TRUE(ahead.nodes == plain.nodes) << name << ": the stores differ";
}

}  // namespace

TEST(HudsonAhead, GenealogiesMatchTheStraightforwardLoop) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int n;
        double size_before, size_after, change_time;
    } cases[] = {
        {2, 1000, 1000, 1e9},   {3, 1000, 1, 10},  {5, 10, 10, 0},        {9, 10, 1000, 0.01},
        {10, 0, 1000, 50},      {50, -100, 10, 5}, {200, 5000, 1e4, 800}, {1000, 1e4, 2e4, 5000},
        {3000, 1, 1, 1e9},      {40, 1, 1, nan},   {40, 1, nan, 0},       {12, 1, 1e308, 0},
        {20000, 1e4, 2e4, 3e3}, /* large enough to draw its merges ahead */
    };
    for (const auto &c : cases) {
        for (std::uint64_t stream = 1; stream <= (c.n > 10000 ? 1u : 4u); ++stream) {
            const std::string name = "n " + std::to_string(c.n) + ", change at " +
                                     std::to_string(c.change_time) + ", stream " +
                                     std::to_string(stream);
            ExpectSame(Parameters(c.n, c.size_before, c.size_after, c.change_time, 1.0), stream, 0,
                       name);
        }
    }
}

TEST(HudsonAhead, AnInterruptStopsAfterTheSameMerges) {
    /* The first check comes after 2^20 / 3 waiting times, so the sample
     * must be larger than that; the builder that draws ahead must make the
     * merges it drew before the check, and no more. */
    ExpectSame(Parameters(350000, 1e4, 1e4, 1e12, 1.0), 3, 1, "interrupted at the first check");
}

TEST(HudsonAhead, AnAbandonedStoreIsLeftAsItIs) {
    /* A clock that is not a number abandons the build at its second draw,
     * before any merge: no slot may be written on the way out (resetting
     * them costs a whole store's memory at large n). Slots come filled
     * with a pattern. */
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {40, 20000}) {
        StoreFor store(n, false, false);
        Node pattern;
        std::memset(&pattern, 0xa5, sizeof pattern);
        scripted::ScriptRandom(3);
        const SimulationParameters parameters = Parameters(n, 1, 1, nan, 1.0);
        BuildTreeHudson(&parameters);
        EXPECT_EQ(build_failure, TINDREL_CLOCK_OUT_OF_RANGE);
        for (int slot = 0; slot < 2 * n - 1; ++slot) {
            ASSERT_EQ(std::memcmp(&tree[slot], &pattern, sizeof pattern), 0)
                << "n " << n << ": slot " << slot << " was written";
        }
    }
}

TEST(Hudson, TwoLeavesWithARedrawOfTheSecondSlot) {
    StoreFor store(2);
    /* waiting time, i1 = 1, i2 = 1 (redrawn), i2 = 0 */
    scripted::Script({0.5, 0.7, 0.9, 0.2});
    const SimulationParameters parameters = Parameters(2, 1000, 1000, 1e9, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_EQ(build_failure, 0);
    EXPECT_EQ(tree[2].children[0], &tree[1]);
    EXPECT_EQ(tree[2].children[1], &tree[0]);
    EXPECT_EQ(NewickOf(&tree[2]), "(1:693.147181,0:693.147181);\n");
}

TEST(Hudson, ChangeTimeZeroSpendsTheFirstDrawOnTheCrossing) {
    StoreFor store(2);
    scripted::Script({0.3, 0.5, 0.1, 0.6});
    const SimulationParameters parameters = Parameters(2, 1000, 10, 0, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_EQ(NewickOf(&tree[2]), "(0:  6.931472,1:  6.931472);\n");
}

TEST(Hudson, TheBoundaryIsCrossedOnceAndOnlyOnce) {
    StoreFor store(3);
    /* crossing at 10; merge (0, 1); then a waiting time that passes 10 again
     * and still merges; the pair (1, 0) */
    scripted::Script({0.5, 0.5, 0.1, 0.5, 0.999, 0.9, 0.3});
    const SimulationParameters parameters = Parameters(3, 1000, 1, 10, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 7);
    EXPECT_NEAR(tree[3].time, 10 + std::log(2.0) / 3, 1e-12);
    EXPECT_NEAR(tree[4].time, tree[3].time - std::log(0.001), 1e-9);
    EXPECT_EQ(tree[4].children[0], &tree[2]);
    EXPECT_EQ(tree[4].children[1], &tree[3]);
    EXPECT_EQ(tree[3].children[0], &tree[0]);
    EXPECT_EQ(tree[3].children[1], &tree[1]);
}

TEST(Hudson, NegativeChangeTimeSetsTheClockBack) {
    StoreFor store(2);
    scripted::Script({0.3, 0.5, 0.1, 0.6});
    const SimulationParameters parameters = Parameters(2, 1000, 1, -5, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_EQ(scripted::Draws(), 4);
    EXPECT_NEAR(tree[2].time, -5 + std::log(2.0), 1e-12);
}

TEST(Hudson, SizesThatStopTheClockOrRunItBackwards) {
    StoreFor store(4);
    scripted::ScriptRandom(7);
    SimulationParameters parameters = Parameters(4, 0, 1000, 50, 1.0);
    BuildTreeHudson(&parameters);
    for (int slot = 4; slot < 7; ++slot)
        EXPECT_EQ(tree[slot].time, 0.0) << "size 0: no time passes";
    EXPECT_NE(NewickOf(&tree[6]).find("0:  0.000000"), std::string::npos);

    parameters = Parameters(4, -100, 1000, 50, 1.0);
    BuildTreeHudson(&parameters);
    EXPECT_LT(tree[4].time, 0.0);
    EXPECT_LT(tree[5].time, tree[4].time) << "a negative size runs the clock backwards";
    EXPECT_LT(tree[6].time, tree[5].time);
}

TEST(Hudson, AClockThatIsNotANumberAbandonsInsteadOfSpinning) {
    StoreFor store(3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const SimulationParameters parameters :
         {Parameters(3, 1, 1, nan, 1.0), Parameters(3, 1, nan, 0, 1.0),
          Parameters(3, 1, inf, 0, 1.0)}) {
        scripted::ScriptRandom(9);
        BuildTreeHudson(&parameters);
        EXPECT_EQ(build_failure, TINDREL_CLOCK_OUT_OF_RANGE);
        EXPECT_LE(scripted::Draws(), 5);
    }
}

TEST(HudsonHistory, TwoEpochsDrawAsOneChange) {
    /* A history of one change of size, without growth, is the one-change
     * builder's scenario: the same draws and the same genealogy. */
    const struct {
        int n;
        double before, after, change_time;
    } cases[] = {
        {2, 1000, 10, 500}, {10, 50, 5000, 30}, {300, 1e4, 100, 2000}, {20000, 1e4, 2e4, 3e3}};
    for (const auto &c : cases) {
        for (std::uint64_t stream : {1u, 2u, 3u}) {
            StoreFor store(c.n);
            scripted::ScriptRandom(stream);
            const SimulationParameters parameters =
                Parameters(c.n, c.before, c.after, c.change_time, 1.0);
            BuildTreeHudson(&parameters);
            ASSERT_EQ(build_failure, 0);
            const std::string one_change = NewickOf(&tree[2 * c.n - 2]);
            const long draws = scripted::Draws();
            HistoryFor epochs({c.before, c.after}, {0.0, c.change_time});
            scripted::ScriptRandom(stream);
            BuildTreeHudsonHistory(c.n, &epochs.history);
            ASSERT_EQ(build_failure, 0);
            EXPECT_EQ(NewickOf(&tree[2 * c.n - 2]), one_change)
                << "n " << c.n << ", stream " << stream;
            EXPECT_EQ(scripted::Draws(), draws);
        }
    }
}

TEST(HudsonHistory, AProposalPastTheNextStartMovesOneEpochAndDrawsAfresh) {
    /* Two lineages; the first waiting time, 4.6 at size 1, reaches past
     * both later starts, but only moves the clock to the next one (1); the
     * second, from there, past the third start (2); the third, at size
     * 1000, merges: 2 + 1000 ln 2. Epoch 2, of size 1, sees no merge. */
    StoreFor store(2);
    HistoryFor epochs({1, 1, 1000}, {0, 1, 2});
    scripted::Script({0.99, 0.99, 0.5, 0.2, 0.7});
    BuildTreeHudsonHistory(2, &epochs.history);
    EXPECT_EQ(build_failure, 0);
    EXPECT_EQ(NewickOf(&tree[2]), "(0:695.147181,1:695.147181);\n");
    EXPECT_EQ(scripted::Draws(), 5);
}

TEST(HudsonHistory, GrowthTurnsTheWaitingTimeByItsRate) {
    /* With growth r, x = r S(t) e and w = log1p(x) / r. A size that grows
     * going back (r < 0) can make x <= -1: no merge in that epoch at all. */
    const double e = (std::log(1.0 - 0.5) * -2.0) / 2.0;
    {
        StoreFor store(2);
        HistoryFor epochs({100, 100}, {0, 10}, {-1.0, 0.0});
        scripted::Script({0.5, 0.5, 0.2, 0.7});
        BuildTreeHudsonHistory(2, &epochs.history);
        EXPECT_EQ(build_failure, 0);
        EXPECT_EQ(tree[2].time, 10.0 + e * 100.0) << "x <= -1 in the first epoch";
        EXPECT_EQ(scripted::Draws(), 4);
    }
    {
        StoreFor store(2);
        const double rate = 0.01;
        HistoryFor epochs({1000}, {0}, {rate});
        scripted::Script({0.5, 0.2, 0.7});
        BuildTreeHudsonHistory(2, &epochs.history);
        EXPECT_EQ(build_failure, 0);
        const double x = rate * (1000.0 * std::exp(-rate * (0.0 - 0.0))) * e;
        EXPECT_EQ(tree[2].time, 0.0 + std::log1p(x) / rate);
        EXPECT_EQ(scripted::Draws(), 3);
    }
    {
        /* A history without epochs builds nothing. */
        StoreFor store(2);
        const PopulationHistory empty = {0, nullptr, nullptr, nullptr};
        scripted::Script({});
        BuildTreeHudsonHistory(2, &empty);
        EXPECT_EQ(build_failure, TINDREL_EMPTY_HISTORY);
        EXPECT_EQ(scripted::Draws(), 0);
    }
}
