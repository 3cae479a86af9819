/*
 * The Wright-Fisher merge pass that replays the scan from the groups of
 * coinciding labels, against the scan that compares every pair of slots:
 * over single generations with chosen and random labels, and over whole
 * genealogies built with and without the merge scratch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "scripted_stream.h"
#include "test_support.h"

namespace {

/* Everything a merge pass or a build can change, by slot. */
struct StoreSnapshot {
    int result = 0;
    bool abandoned = false; /* then the store holds nothing to compare */
    int nbr_nodes = 0;
    std::vector<int> list_slots;
    struct Slot {
        int id, nbr_children, parent_label, parent;
        double time;
        std::vector<int> children;
    };
    std::vector<Slot> slots;
};

int SlotOf(const Node *node) { return node == nullptr ? -1 : static_cast<int>(node - tree); }

/* Reads the first `nbr_list_slots` slots of list and the first
 * `nbr_tree_slots` nodes. */
StoreSnapshot Capture(int result, int nbr_list_slots, int nbr_tree_slots, bool abandoned) {
    StoreSnapshot state;
    state.result = result;
    state.abandoned = abandoned;
    if (abandoned) return state;
    state.nbr_nodes = nbr_nodes;
    for (int s = 0; s < nbr_list_slots; ++s) state.list_slots.push_back(SlotOf(list[s]));
    for (int slot = 0; slot < nbr_tree_slots; ++slot) {
        const Node &node = tree[slot];
        StoreSnapshot::Slot copy{
            node.id, node.nbr_children, node.parent_label, SlotOf(node.parent), node.time, {}};
        for (int i = 0; i < node.nbr_children; ++i)
            copy.children.push_back(SlotOf(node.children[i]));
        state.slots.push_back(copy);
    }
    return state;
}

void ExpectSameStore(const StoreSnapshot &fast, const StoreSnapshot &scan,
                     const std::string &name) {
    ASSERT_EQ(fast.result, scan.result) << name;
    ASSERT_EQ(fast.abandoned, scan.abandoned) << name;
    if (scan.abandoned) return;
    ASSERT_EQ(fast.nbr_nodes, scan.nbr_nodes) << name;
    ASSERT_EQ(fast.list_slots, scan.list_slots) << name << ": slot order";
    ASSERT_EQ(fast.slots.size(), scan.slots.size());
    for (size_t slot = 0; slot < scan.slots.size(); ++slot) {
        const StoreSnapshot::Slot &a = fast.slots[slot], &b = scan.slots[slot];
        ASSERT_EQ(a.id, b.id) << name << ": slot " << slot;
        ASSERT_EQ(a.time, b.time) << name << ": slot " << slot;
        ASSERT_EQ(a.parent, b.parent) << name << ": slot " << slot;
        ASSERT_EQ(a.children, b.children) << name << ": slot " << slot;
        ASSERT_EQ(a.parent_label, b.parent_label) << name << ": slot " << slot;
    }
}

/*
 * One generation: j lineages in the store (leaves of slots 0..j-1, some of
 * them standing for older nodes by their time, placed in list in the order
 * `order`), labels given per list slot. Runs both passes from the same
 * start and compares everything they leave. A store for twice the lineages
 * leaves the count room to list the groups, which it then does.
 */
void CompareOneGeneration(const std::vector<int> &labels, const std::vector<int> &order,
                          const std::string &name, bool room_to_list) {
    const int j = static_cast<int>(labels.size());
    StoreFor store(room_to_list ? 2 * j : j);
    ASSERT_TRUE(store.acquired);
    const int nbr_tree_slots = 2 * j - 1;
    for (int slot = 0; slot < nbr_tree_slots; ++slot) {
        tree[slot].id = slot;
        tree[slot].time = slot < j ? static_cast<double>(slot % 5) : 0.0;
        tree[slot].nbr_children = 0;
        tree[slot].parent_label = -7;
        tree[slot].parent = nullptr;
    }
    for (int s = 0; s < j; ++s) {
        list[s] = &tree[order[static_cast<size_t>(s)]];
        list[s]->parent_label = labels[static_cast<size_t>(s)];
        merge_scratch.labels[s] = labels[static_cast<size_t>(s)];
    }
    nbr_nodes = j;
    const double generation = 5.0;

    std::vector<Node> nodes_before(tree, tree + nbr_tree_slots);
    std::vector<Node *> list_before(list, list + j);

    const int scan_result = MergeByScan(j, generation);
    const StoreSnapshot scan = Capture(scan_result, j, nbr_tree_slots, scan_result < 0);

    std::memcpy(static_cast<void *>(tree), nodes_before.data(), nodes_before.size() * sizeof(Node));
    std::memcpy(list, list_before.data(), list_before.size() * sizeof(Node *));
    nbr_nodes = j;
    const int fast_result = MergeByGroups(j, generation);
    const StoreSnapshot fast = Capture(fast_result, j, nbr_tree_slots, fast_result < 0);
    ExpectSameStore(fast, scan, name);
}

std::vector<int> Identity(int j) {
    std::vector<int> order(static_cast<size_t>(j));
    for (int s = 0; s < j; ++s) order[static_cast<size_t>(s)] = s;
    return order;
}

}  // namespace

TEST(MergePass, ChosenGenerationsMatchTheScan) {
    const struct {
        const char *name;
        std::vector<int> labels;
    } cases[] = {
        {"no two labels alike", {4, 8, 15, 16, 23, 42}},
        {"x, y, x, y: two nodes in one generation", {1, 2, 1, 2}},
        {"three into one", {7, 7, 7}},
        {"the lineage moved from the last slot is compared next", {1, 1, 2, 1}},
        {"members arriving from the last slot one after another", {3, 5, 3, 6, 3, 3, 3}},
        {"a later group's member moves before its group is reached", {1, 2, 1, 9, 2}},
        {"a moved member becomes its group's first", {1, 4, 2, 1, 3, 2, 4}},
        {"groups nested in each other's moves", {1, 2, 3, 1, 2, 3, 1, 2, 3, 3, 2, 1}},
        {"the last slot is the only other member", {6, 0, 0, 0, 6}},
        {"negative labels and zero", {-3, 0, -3, 0, -2147483647 - 1, 2147483647, -2147483647 - 1}},
        {"every lineage on one label, past the pairwise limit", std::vector<int>(40, 11)},
        {"fifty children fit", std::vector<int>(50, 0)},
        {"fifty-one do not", std::vector<int>(51, 0)},
        {"a group too large behind groups that fit",
         [] {
             std::vector<int> labels;
             for (int s = 0; s < 30; ++s) labels.push_back(100 + s % 10);
             for (int s = 0; s < 80; ++s) labels.push_back(s % 3 == 0 ? 200 : 300 + s);
             return labels;
         }()},
    };
    for (const auto &c : cases) {
        for (bool room_to_list : {false, true}) {
            CompareOneGeneration(c.labels, Identity(static_cast<int>(c.labels.size())),
                                 std::string(c.name) + (room_to_list ? ", listed" : ""),
                                 room_to_list);
        }
    }
}

TEST(MergePass, RandomGenerationsMatchTheScan) {
    /* Many sizes and label densities, from none shared to one label for
     * all, over lineages in shuffled slots. */
    std::mt19937_64 random(20240605);
    for (int round = 0; round < 20000; ++round) {
        const int j = round % 40 == 0 ? 2 + static_cast<int>(random() % 600)
                                      : 2 + static_cast<int>(random() % 70);
        const int alphabets[] = {1, 2,     3,     5, std::max(1, j / 8), std::max(1, j / 3),
                                 j, 2 * j, 10 * j};
        const int alphabet = alphabets[random() % 9];
        std::vector<int> labels(static_cast<size_t>(j));
        for (int &label : labels)
            label = static_cast<int>(random() % static_cast<uint64_t>(alphabet));
        std::vector<int> order = Identity(j);
        std::shuffle(order.begin(), order.end(), random);
        CompareOneGeneration(labels, order,
                             "round " + std::to_string(round) + ", j " + std::to_string(j) +
                                 ", labels below " + std::to_string(alphabet),
                             round % 2 == 1);
        if (HasFatalFailure()) return;
    }
}

/* What one Wright-Fisher build leaves. */
struct Built {
    long draws = 0;
    StoreSnapshot state;
    std::string newick;
};

/* Sets up the scripted stream a build draws from. */
using StreamScript = std::function<void()>;

StreamScript RandomStream(std::uint64_t stream_seed) {
    return [stream_seed] { scripted::ScriptRandom(stream_seed); };
}

/* Builds on `parameters` from `stream` in a store for `store_lineages`,
 * `builds` times over (each from the same stream), and returns what the
 * last build leaves. */
Built BuildInStore(const SimulationParameters &parameters, const StreamScript &stream,
                   int store_lineages, bool with_scratch, int builds) {
    Built built;
    StoreFor store(store_lineages, with_scratch);
    EXPECT_TRUE(store.acquired);
    if (!store.acquired) return built;
    for (int build = 0; build < builds; ++build) {
        stream();
        BuildTreeGenerations(&parameters);
    }
    const int n = parameters.nbr_samples;
    built.draws = scripted::Draws();
    /* A finished build labels every node but the root with its parent's
     * label; an abandoned one holds nothing to compare. */
    built.state = Capture(build_failure, n, nbr_nodes, build_failure != 0);
    built.newick = build_failure == 0 ? NewickOf(&tree[nbr_nodes - 1]) : "";
    return built;
}

/* The build with scratch against the scan without: in a store for the
 * sample, and in one with room for twice the sample, blank and used (there
 * even the first generation could list its groups). */
void CompareWholeGenealogy(const SimulationParameters &parameters, const StreamScript &stream,
                           const std::string &name) {
    const int n = parameters.nbr_samples;
    const Built scan = BuildInStore(parameters, stream, n, false, 1);
    const struct {
        const char *what;
        int store_lineages, builds;
    } stores[] = {
        {"", n, 1}, {", room for 2n, blank", 2 * n, 1}, {", room for 2n, used", 2 * n, 2}};
    for (const auto &store : stores) {
        const Built fast =
            BuildInStore(parameters, stream, store.store_lineages, true, store.builds);
        const std::string where = name + store.what;
        EXPECT_EQ(fast.draws, scan.draws) << where;
        EXPECT_EQ(fast.newick, scan.newick) << where;
        ExpectSameStore(fast.state, scan.state, where);
    }
}

TEST(MergePass, WholeGenealogiesMatchWithAndWithoutScratch) {
    const struct {
        int n;
        double size_before, size_after, change_time;
    } cases[] = {
        {2, 3, 3, 0},         {3, 10, 10, 0},       {5, 1, 1, 0},
        {17, 4, 40, 3},       {50, 1, 1, 0},        {51, 1, 1, 0},
        {51, 2000, 3, 6},     {100, 10, 10, 0},     {100, 50, 5000, 4},
        {300, 30, 30, 0},     {300, 3000, 300, 9},  {1000, 100, 100, 0},
        {1000, 1000, 10, 20}, {2000, 200, 2000, 2}, {2000, 20000, 20000, 0},
        {400, 7, 7, 0},       {1500, 60, 60, 0},
    };
    for (const auto &c : cases) {
        for (std::uint64_t stream : {1u, 2u, 3u}) {
            const std::string name =
                "n " + std::to_string(c.n) + ", sizes " + std::to_string(c.size_before) + " and " +
                std::to_string(c.size_after) + ", stream " + std::to_string(stream);
            CompareWholeGenealogy(Parameters(c.n, c.size_before, c.size_after, c.change_time),
                                  RandomStream(stream * 7919 + static_cast<std::uint64_t>(c.n)),
                                  name);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(MergePass, LargeSamplesMatchTheScan) {
    /* Generations of more than 16384 lineages ask ahead for the labels
     * their table entries hold; after the first, in a sample of 40000
     * they also list their groups. The scan takes about a second. */
    CompareWholeGenealogy(Parameters(40000, 20000, 20000, 0), RandomStream(5),
                          "n 40000, size 20000");
}

TEST(MergePass, AGroupOneTooLargeStopsTheBuildAsTheScanDoes) {
    /* All 51 lineages draw one parent: the group exceeds a node by exactly
     * one, in the stores with and without room to list the groups, and a
     * blank one. Both passes stop with the same draws made, and a store
     * abandoned so takes the next build as a fresh one does. */
    for (double size : {2.0, 1e6}) {
        CompareWholeGenealogy(
            Parameters(51, size, size, 0), [] { scripted::Script({}, 0.75); },
            "51 lineages, one parent of " + std::to_string(size));
    }
    const SimulationParameters small = Parameters(40, 30, 30, 0);
    const Built fresh = BuildInStore(small, RandomStream(4), 51, true, 1);
    StoreFor store(51);
    scripted::Script({}, 0.75);
    const SimulationParameters too_many = Parameters(51, 2, 2, 0);
    BuildTreeGenerations(&too_many);
    EXPECT_EQ(build_failure, TINDREL_TOO_MANY_CHILDREN);
    RandomStream(4)();
    BuildTreeGenerations(&small);
    EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]), fresh.newick);
}

TEST(MergePass, AnInterruptedBuildStopsAtOnceAndLeavesAStoreToBuildIn) {
    /* Two lineages in a population of a billion are still apart at the
     * second interrupt check (about 2^21 draws). The build stops there,
     * spends nothing on the abandoned store, and the store, blank or used,
     * with scratch or without, takes the next build as a fresh one does. */
    const SimulationParameters pair = Parameters(2, 1e9, 1e9, 0);
    const SimulationParameters next = Parameters(2, 3, 3, 0);
    scripted::ScriptRandom(5);
    std::string fresh;
    {
        StoreFor store(2);
        BuildTreeGenerations(&next);
        fresh = NewickOf(&tree[nbr_nodes - 1]);
    }
    for (bool with_scratch : {true, false}) {
        for (bool used : {false, true}) {
            StoreFor store(2, with_scratch);
            if (used) {
                scripted::ScriptRandom(6);
                BuildTreeGenerations(&next);
            }
            scripted::ScriptRandom(11);
            scripted::InterruptAtCheck(2);
            BuildTreeGenerations(&pair);
            EXPECT_EQ(build_failure, TINDREL_INTERRUPTED);
            /* the check comes before the generation that reaches 2^21 */
            EXPECT_EQ(scripted::Draws(), (1L << 21) - 2);
            scripted::ScriptRandom(5);
            BuildTreeGenerations(&next);
            EXPECT_EQ(build_failure, 0);
            EXPECT_EQ(NewickOf(&tree[nbr_nodes - 1]), fresh)
                << (with_scratch ? "with scratch" : "without scratch")
                << (used ? ", used" : ", blank");
        }
    }
}

TEST(MergePass, ABlankStoreEndsAsAResetOne) {
    /* A store just acquired is all zeros, which the builder takes for the
     * reset slots and writes leaf ids as leaves merge; a store used before
     * gets the whole set-up. Both end the same, unused slots included
     * (or both abandoned, for the samples too large for their parents). */
    const struct {
        int n;
        double size;
    } cases[] = {{300, 30}, {2000, 200}, {51, 1}, {400, 2}};
    for (const auto &c : cases) {
        StoreFor store(c.n);
        const SimulationParameters parameters = Parameters(c.n, c.size, c.size, 0);
        StoreSnapshot results[2];
        for (int run = 0; run < 2; ++run) {
            if (run == 1) {
                for (int slot = 0; slot < 2 * c.n - 1; ++slot) {
                    tree[slot].parent = &tree[0];
                    tree[slot].nbr_children = 7;
                    tree[slot].id = -3;
                }
            }
            scripted::ScriptRandom(77);
            BuildTreeGenerations(&parameters);
            StoreSnapshot state = Capture(build_failure, c.n, nbr_nodes, build_failure != 0);
            /* the slots no node took: reset */
            for (int slot = nbr_nodes; slot < 2 * c.n - 1; ++slot) {
                state.slots.push_back(
                    {0, tree[slot].nbr_children, 0, SlotOf(tree[slot].parent), 0.0, {}});
            }
            results[run] = state;
        }
        ExpectSameStore(results[0], results[1], "n " + std::to_string(c.n));
        if (HasFatalFailure()) return;
    }
}
