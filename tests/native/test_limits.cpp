/* Sizes and change times at the ends of the 32-bit range, through the
 * entry point and from direct callers. Each case must run to its
 * documented end; in the sanitizer build any undefined behaviour on the
 * way fails the test. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "internal.h"
#include "scripted_memory.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* Runs the entry point in a fresh temporary directory; returns the
 * outcome and the text of "tree.dat". */
int SimulateInTemporaryDirectory(int model, int n, int size_before, int size_after, int change_time,
                                 std::string *text) {
    char pattern[] = "/tmp/tindrel-limits-XXXXXX";
    char previous[4096];
    if (mkdtemp(pattern) == nullptr || getcwd(previous, sizeof previous) == nullptr || chdir(pattern) != 0) {
        ADD_FAILURE() << "no temporary directory";
        return -99;
    }
    SimulateCoalescentTree(&model, &n, &size_before, &size_after, &change_time);
    int outcome = -99;
    GetSimulationOutcome(&outcome);
    std::ifstream file("tree.dat", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    *text = content.str();
    EXPECT_EQ(chdir(previous), 0);
    EXPECT_EQ(std::system(("rm -rf " + std::string(pattern)).c_str()), 0);
    return outcome;
}

}  // namespace

TEST(Limits, WrightFisherSizesOfOneOrLessMergeAtOnceWhateverTheOtherValues) {
    /* The size in effect is 1, 0 or -1, so every lineage draws parent 0 and
     * seven leaves merge in generation 1 from seven draws; the other size
     * and the change time take the ends of the range. */
    const struct {
        int size_before, size_after, change_time;
    } cases[] = {
        {INT_MAX, 1, 1},       {INT_MAX, 1, 0},       {INT_MAX, 1, -1}, {INT_MAX, 1, INT_MIN},
        {INT_MIN, 0, 1},       {1, INT_MAX, INT_MAX}, {0, INT_MIN, INT_MAX},
        {-1, INT_MAX, INT_MAX}, {-1, -1, INT_MIN},     {0, 0, 0},
    };
    for (const auto &c : cases) {
        scripted::ScriptRandom(17);
        std::string text;
        EXPECT_EQ(SimulateInTemporaryDirectory(0, 7, c.size_before, c.size_after, c.change_time, &text),
                  TINDREL_TREE_WRITTEN);
        EXPECT_EQ(text,
                  "(0:  1.000000,1:  1.000000,6:  1.000000,5:  1.000000,4:  1.000000,3:  1.000000,"
                  "2:  1.000000);\n")
            << c.size_before << " " << c.size_after << " " << c.change_time;
        EXPECT_EQ(scripted::CallLog(), "Gu{7}P");
        EXPECT_EQ(scripted::BlocksHeld(), 0);
    }
}

TEST(Limits, CoalescentRunsAtEveryEndOfTheRange) {
    /* The sign of every merge time: the clock runs forward with positive
     * sizes, backward with negative ones, and stands still at size 0. A
     * change time of -2^31 is crossed at the first draw (the clock jumps
     * back to it), one of 0 with a negative size before it never. */
    enum Sign { kPositive, kNegative, kZero, kEither };
    const struct {
        int size_before, size_after, change_time;
        Sign sign;
    } cases[] = {
        {INT_MAX, INT_MAX, INT_MAX, kPositive}, {INT_MAX, INT_MAX, 0, kPositive},
        {INT_MAX, INT_MIN, 0, kNegative},       {INT_MIN, INT_MIN, INT_MIN, kNegative},
        {INT_MIN, INT_MAX, 0, kNegative},       {-1, 1, INT_MIN, kNegative},
        {0, 0, INT_MAX, kZero},                 {1, INT_MAX, -1, kEither},
    };
    const int n = 40;
    for (const auto &c : cases) {
        const std::string label = std::to_string(c.size_before) + " " + std::to_string(c.size_after) + " " +
                                  std::to_string(c.change_time);
        scripted::ScriptRandom(23);
        std::string text;
        EXPECT_EQ(SimulateInTemporaryDirectory(1, n, c.size_before, c.size_after, c.change_time, &text),
                  TINDREL_TREE_WRITTEN)
            << label;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << label;
        EXPECT_EQ(std::count(text.begin(), text.end(), ','), n - 1) << "a binary tree of 40 leaves: " << label;
        EXPECT_EQ(scripted::BlocksHeld(), 0);

        /* The same stream from a direct caller, to look at the times. */
        StoreFor store(n);
        ASSERT_TRUE(store.acquired);
        scripted::ScriptRandom(23);
        const SimulationParameters parameters =
            Parameters(n, c.size_before, c.size_after, c.change_time, 1.0);
        BuildTreeHudson(&parameters);
        ASSERT_EQ(build_failure, 0) << label;
        EXPECT_EQ(NewickOf(&tree[2 * n - 2]), text) << label;
        for (int slot = n; slot < 2 * n - 1; ++slot) {
            const double time = tree[slot].time;
            EXPECT_TRUE(std::isfinite(time)) << label;
            switch (c.sign) {
                case kZero: EXPECT_EQ(time, 0.0) << label; break;
                case kPositive: EXPECT_GT(time, 0.0) << label; break;
                case kNegative: EXPECT_LT(time, 0.0) << label; break;
                case kEither: break;
            }
        }
    }
}

TEST(Limits, WrightFisherLabelsStayWithinTheSizeAtAndBeyondTheEnds) {
    /* Sizes whose pairs need billions of generations: the build is
     * interrupted at the first check, after about 2^20 draws; the labels
     * drawn last must lie between 0 and the size as a 32-bit integer, which
     * holds sizes beyond the range at its ends. */
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double size;
        int low, high; /* the labels' range */
    } cases[] = {
        {INT_MAX, 0, INT_MAX - 1},        {INT_MIN, INT_MIN + 1, 0},   {2147483648.0, 0, INT_MAX - 1},
        {-2147483649.0, INT_MIN + 1, 0},  {1e300, 0, INT_MAX - 1},     {-inf, INT_MIN + 1, 0},
        {INT_MAX - 0.5, 0, INT_MAX - 2},
    };
    for (const bool scratch : {true, false}) {
        for (const auto &c : cases) {
            StoreFor store(3, scratch);
            ASSERT_TRUE(store.acquired);
            scripted::ScriptRandom(31);
            scripted::InterruptAtCheck(1);
            const SimulationParameters parameters = Parameters(3, c.size, c.size, 0);
            BuildTreeGenerations(&parameters);
            EXPECT_EQ(build_failure, TINDREL_INTERRUPTED) << c.size;
            EXPECT_GT(scripted::Draws(), 1000000L);
            for (int slot = 0; slot < 3; ++slot) {
                if (tree[slot].parent != nullptr) continue;
                EXPECT_GE(tree[slot].parent_label, c.low) << c.size << (scratch ? " with" : " without") << " scratch";
                EXPECT_LE(tree[slot].parent_label, c.high) << c.size;
            }
        }
    }
}
