/* The entry point: outcomes, the tree file and the order of calls to R. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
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
        {2, 10, TINDREL_UNSUPPORTED_MODEL}, {-1, 10, TINDREL_UNSUPPORTED_MODEL},
        {7, 0, TINDREL_UNSUPPORTED_MODEL},  {0, 1, TINDREL_SAMPLE_TOO_SMALL},
        {1, 1, TINDREL_SAMPLE_TOO_SMALL},   {0, 0, TINDREL_SAMPLE_TOO_SMALL},
        {1, -5, TINDREL_SAMPLE_TOO_SMALL},  {1, INT_MIN, TINDREL_SAMPLE_TOO_SMALL},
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
