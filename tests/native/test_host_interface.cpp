/* The entry point: outcomes, the tree file, the order of calls to R, and
 * the ends of the 32-bit range. */
#include <gtest/gtest.h>
#include <sys/stat.h>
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

/* Each test runs in a fresh temporary directory. */
class EntryPoint : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tindrel-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(directory.c_str()), 0);
        scripted::FailMemoryRequest(0);
    }
    void TearDown() override {
        EXPECT_EQ(scripted::BlocksHeld(), 0) << "storage left acquired";
        EXPECT_EQ(chdir(previous), 0);
        EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
    }

    static int Simulate(int model, int n, int size_before, int size_after, int change_time) {
        SimulateCoalescentTree(&model, &n, &size_before, &size_after, &change_time);
        int outcome = -99;
        GetSimulationOutcome(&outcome);
        return outcome;
    }

    static std::string TreeFile() {
        std::ifstream file("tree.dat", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static void WriteTreeFile(const std::string &text) { std::ofstream("tree.dat") << text; }

    std::string directory;
    char previous[4096];
};

}  // namespace

TEST_F(EntryPoint, WritesTheFiveLeafLineWithFiveDraws) {
    scripted::ScriptRandom(1);
    EXPECT_EQ(Simulate(0, 5, 1, 1, 0), TINDREL_TREE_WRITTEN);
    EXPECT_EQ(TreeFile(), "(0:  1.000000,1:  1.000000,4:  1.000000,3:  1.000000,2:  1.000000);\n");
    EXPECT_EQ(scripted::CallLog(), "Gu{5}P");
}

TEST_F(EntryPoint, HandsTheCoalescentRootToTheWriter) {
    scripted::Script({0.5, 0.7, 0.9, 0.2});
    EXPECT_EQ(Simulate(1, 2, 1000, 1000, 1000000000), TINDREL_TREE_WRITTEN);
    EXPECT_EQ(TreeFile(), "(1:693.147181,0:693.147181);\n");
    EXPECT_EQ(scripted::CallLog(), "Gu{4}P");
}

TEST_F(EntryPoint, PathsThatBuildNothingDrawNothingAndEmptyTheFile) {
    const struct {
        int model, n, outcome;
    } cases[] = {
        {2, 10, TINDREL_UNSUPPORTED_MODEL},      {-1, 10, TINDREL_UNSUPPORTED_MODEL},
        {7, 0, TINDREL_UNSUPPORTED_MODEL},       {0, 1, TINDREL_SAMPLE_TOO_SMALL},
        {1, 1, TINDREL_SAMPLE_TOO_SMALL},        {0, 0, TINDREL_SAMPLE_TOO_SMALL},
        {1, -5, TINDREL_SAMPLE_TOO_SMALL},       {1, INT_MIN, TINDREL_SAMPLE_TOO_SMALL},
        {1, INT_MAX, TINDREL_STORAGE_EXHAUSTED},
    };
    for (const auto &c : cases) {
        WriteTreeFile("(0:  1.000000,1:  1.000000);\n");
        scripted::Script({});
        EXPECT_EQ(Simulate(c.model, c.n, 10, 10, 0), c.outcome) << c.model << " " << c.n;
        EXPECT_EQ(TreeFile(), "") << "an earlier genealogy must not survive";
        EXPECT_EQ(scripted::CallLog(), "GP");
    }
}

TEST_F(EntryPoint, StorageThatCannotBeHadIsReleasedAndReported) {
    /* lineages, nodes, and the store's scratch, for either model */
    for (int model : {0, 1}) {
        for (long failing_request : {1, 2, 3}) {
            WriteTreeFile("old");
            scripted::Script({});
            scripted::FailMemoryRequest(failing_request);
            EXPECT_EQ(Simulate(model, 10, 10, 10, 0), TINDREL_STORAGE_EXHAUSTED)
                << "model " << model << ", request " << failing_request;
            EXPECT_EQ(TreeFile(), "");
            EXPECT_EQ(scripted::CallLog(), "GP");
            EXPECT_EQ(scripted::BlocksHeld(), 0);
        }
    }
}

TEST_F(EntryPoint, AFileThatCannotBeOpenedRunsNoBuilder) {
    ASSERT_EQ(mkdir("tree.dat", 0700), 0);
    scripted::Script({});
    EXPECT_EQ(Simulate(1, 10, 10, 10, 0), TINDREL_FILE_NOT_OPENED);
    EXPECT_EQ(scripted::CallLog(), "GP");
}

TEST_F(EntryPoint, AWriteThatFailsIsNotReportedAsWritten) {
    ASSERT_EQ(symlink("/dev/full", "tree.dat"), 0);
    scripted::ScriptRandom(2);
    EXPECT_EQ(Simulate(1, 10, 10, 10, 0), TINDREL_FILE_NOT_WRITTEN);
    EXPECT_EQ(scripted::GetCalls(), 1);
    EXPECT_EQ(scripted::PutCalls(), 1);
}

TEST_F(EntryPoint, AnAbandonedGenealogyLeavesTheFileEmpty) {
    WriteTreeFile("old");
    scripted::Script({}, 0.5);
    EXPECT_EQ(Simulate(0, 51, 1, 1, 0), TINDREL_TOO_MANY_CHILDREN);
    EXPECT_EQ(TreeFile(), "");
    EXPECT_EQ(scripted::CallLog(), "Gu{51}P");

    scripted::ScriptRandom(5);
    scripted::InterruptAtCheck(1);
    EXPECT_EQ(Simulate(0, 2, 1000000000, 1000000000, 0), TINDREL_INTERRUPTED);
    EXPECT_EQ(TreeFile(), "");
    /* the draws made so far stay consumed, and only then, with the store
     * released, does the interrupt reach R */
    EXPECT_EQ(scripted::CallLog(), "Gu{1048574}PI");
    EXPECT_EQ(scripted::BlocksHeld(), 0);
}

TEST_F(EntryPoint, ACallDuringABuildTouchesNothing) {
    /* R may run R code at an interrupt check; a simulation it starts there
     * must neither load R's random state (the build's own draws would be
     * lost) nor take the store, and a builder called there must not touch
     * it. The build goes on to the same genealogy as without the call. */
    scripted::ScriptRandom(9);
    ASSERT_EQ(Simulate(0, 2, 1000000, 1000000, 0), TINDREL_TREE_WRITTEN);
    const std::string alone = TreeFile();
    const long draws_alone = scripted::Draws();

    int nested_outcome = -99, nested_failure = -99;
    long draws_at_check = 0;
    const Node *tree_at_check = nullptr;
    scripted::ScriptRandom(9);
    scripted::DuringInterruptCheck([&] {
        draws_at_check = scripted::Draws();
        tree_at_check = tree;
        nested_outcome = Simulate(1, 5, 10, 10, 0);
        const SimulationParameters parameters = Parameters(2, 10, 10, 0);
        BuildTreeGenerations(&parameters);
        nested_failure = build_failure;
        BuildTreeHudson(&parameters);
        EXPECT_EQ(build_failure, TINDREL_BUSY);
        EXPECT_EQ(scripted::Draws(), draws_at_check) << "a nested call drew";
        EXPECT_EQ(tree, tree_at_check) << "a nested call took the store";
    });
    EXPECT_EQ(Simulate(0, 2, 1000000, 1000000, 0), TINDREL_TREE_WRITTEN);
    EXPECT_GT(draws_at_check, 0) << "the build never reached an interrupt check";
    EXPECT_EQ(nested_outcome, TINDREL_BUSY);
    EXPECT_EQ(nested_failure, TINDREL_BUSY);
    EXPECT_EQ(TreeFile(), alone);
    EXPECT_EQ(scripted::Draws(), draws_alone);
    EXPECT_EQ(scripted::GetCalls(), 1);
    EXPECT_EQ(scripted::PutCalls(), 1);

    /* and once the build is over, calls work again */
    scripted::ScriptRandom(1);
    EXPECT_EQ(Simulate(0, 5, 1, 1, 0), TINDREL_TREE_WRITTEN);
}

TEST_F(EntryPoint, SameStreamSameFile) {
    std::string first;
    for (int model : {0, 1}) {
        scripted::ScriptRandom(42);
        ASSERT_EQ(Simulate(model, 30, 100, 20, 15), TINDREL_TREE_WRITTEN);
        first = TreeFile();
        scripted::ScriptRandom(42);
        ASSERT_EQ(Simulate(model, 30, 100, 20, 15), TINDREL_TREE_WRITTEN);
        EXPECT_EQ(TreeFile(), first);
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
    }
}

/* Sizes and change times at the ends of the 32-bit range, through the
 * entry point and from direct callers. Each case must run to its
 * documented end; in the sanitizer build any undefined behaviour on the
 * way fails the test. */
namespace {

/* Runs the entry point in a fresh temporary directory; returns the
 * outcome and the text of "tree.dat". */
int SimulateInTemporaryDirectory(int model, int n, int size_before, int size_after, int change_time,
                                 std::string *text) {
    char pattern[] = "/tmp/tindrel-limits-XXXXXX";
    char previous[4096];
    if (mkdtemp(pattern) == nullptr || getcwd(previous, sizeof previous) == nullptr ||
        chdir(pattern) != 0) {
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
        {INT_MAX, 1, 1},       {INT_MAX, 1, 0},
        {INT_MAX, 1, -1},      {INT_MAX, 1, INT_MIN},
        {INT_MIN, 0, 1},       {1, INT_MAX, INT_MAX},
        {0, INT_MIN, INT_MAX}, {-1, INT_MAX, INT_MAX},
        {-1, -1, INT_MIN},     {0, 0, 0},
    };
    for (const auto &c : cases) {
        scripted::ScriptRandom(17);
        std::string text;
        EXPECT_EQ(
            SimulateInTemporaryDirectory(0, 7, c.size_before, c.size_after, c.change_time, &text),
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
        {INT_MAX, INT_MAX, INT_MAX, kPositive},
        {INT_MAX, INT_MAX, 0, kPositive},
        {INT_MAX, INT_MIN, 0, kNegative},
        {INT_MIN, INT_MIN, INT_MIN, kNegative},
        {INT_MIN, INT_MAX, 0, kNegative},
        {-1, 1, INT_MIN, kNegative},
        {0, 0, INT_MAX, kZero},
        {1, INT_MAX, -1, kEither},
    };
    const int n = 40;
    for (const auto &c : cases) {
        const std::string label = std::to_string(c.size_before) + " " +
                                  std::to_string(c.size_after) + " " +
                                  std::to_string(c.change_time);
        scripted::ScriptRandom(23);
        std::string text;
        EXPECT_EQ(
            SimulateInTemporaryDirectory(1, n, c.size_before, c.size_after, c.change_time, &text),
            TINDREL_TREE_WRITTEN)
            << label;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << label;
        EXPECT_EQ(std::count(text.begin(), text.end(), ','), n - 1)
            << "a binary tree of 40 leaves: " << label;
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
                case kZero:
                    EXPECT_EQ(time, 0.0) << label;
                    break;
                case kPositive:
                    EXPECT_GT(time, 0.0) << label;
                    break;
                case kNegative:
                    EXPECT_LT(time, 0.0) << label;
                    break;
                case kEither:
                    break;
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
        {INT_MAX, 0, INT_MAX - 1},       {INT_MIN, INT_MIN + 1, 0}, {2147483648.0, 0, INT_MAX - 1},
        {-2147483649.0, INT_MIN + 1, 0}, {1e300, 0, INT_MAX - 1},   {-inf, INT_MIN + 1, 0},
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
                EXPECT_GE(tree[slot].parent_label, c.low)
                    << c.size << (scratch ? " with" : " without") << " scratch";
                EXPECT_LE(tree[slot].parent_label, c.high) << c.size;
            }
        }
    }
}
