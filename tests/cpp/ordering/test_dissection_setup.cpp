// Dissection set-up: the depth of the tree, path selection, reset, and the
// rejection of input that would leave the tree without a root.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ordering/cpu_ordering_patch.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using tarvo::test::LogCapture;

namespace {

// A path graph 0 - 1 - ... - (n-1).
struct Path {
    std::vector<int> indptr, indices;
    // Builds the CSR arrays of the path: each interior vertex lists its left then right neighbour,
    // and each end lists one. For n = 3 this gives indptr {0,1,3,4} and indices {1,0,2,1}, so
    // indptr.back() is the edge-entry count 2(n-1).
    explicit Path(int n) : indptr(n + 1, 0) {
        for (int v = 0; v < n; ++v) {
            if (v > 0) indices.push_back(v - 1);
            if (v + 1 < n) indices.push_back(v + 1);
            indptr[v + 1] = static_cast<int>(indices.size());
        }
    }
};

}  // namespace

// The expected depth is floor(log2 patches) capped by nd_levels, so 100 patches give 6. When
// direct_level is at least that depth, the depth rounds up to ceil(log2), so 100 patches with
// direct_level 6 give 7. One patch, or nd_levels 0, gives a lone root.
TEST(DissectionSetup, DepthOfTheTree) {
    struct Case {
        int patches, nd_levels, direct_level, want_levels;
    };
    const Case cases[] = {
        {1, 9, -1, 0},  {1, 0, 5, 0},   {100, 0, -1, 0}, {100, 9, -1, 6},  {100, 9, 5, 6},
        {100, 9, 6, 7}, {100, 9, 9, 7}, {64, 9, 6, 6},   {64, 9, -1, 6},   {65, 9, 6, 7},
        {65, 9, 5, 6},  {2, 9, -1, 1},  {3, 9, 1, 2},    {2000, 9, -1, 9}, {2000, 12, 20, 11},
    };
    // n = 2000 is at least every patch count in the table, so v % patches uses every id from 0 to
    // patches-1.
    const int n = 2000;
    Path g(n);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.patches) + " patches, nd_levels " +
                     std::to_string(c.nd_levels) + ", direct_level " +
                     std::to_string(c.direct_level));
        CPUOrdering_PATCH d;
        d.direct_level = c.direct_level;
        d.setGraph(g.indptr.data(), g.indices.data(), n, g.indptr.back());
        std::vector<int> patches(n);
        for (int v = 0; v < n; ++v) patches[v] = v % c.patches;
        // The capture must exist before init_patches, since that call writes the final level count
        // to the log.
        LogCapture log;
        d.init_patches(c.patches, patches, c.nd_levels);
        EXPECT_EQ(d.tree.max_level, c.want_levels);
        // A full binary tree of depth L has 2^(L+1) - 1 nodes, so depth 6 gives 127 and depth 0
        // gives the single root.
        EXPECT_EQ(d.tree.nodes.size(), (std::size_t{1} << (c.want_levels + 1)) - 1);
        EXPECT_TRUE(
            log.contains("The final number of levels is: " + std::to_string(c.want_levels)));
        EXPECT_EQ(d.initial_num_patches, c.patches);
        EXPECT_EQ(d.num_patches, c.patches);
        // init_patches keeps the assignment as given and sizes every per-vertex array to n with
        // its start value.
        EXPECT_EQ(d.node_to_patch, patches);
        EXPECT_EQ(d.mark, std::vector<int>(n, 0));
        EXPECT_EQ(d.local_index, std::vector<int>(n, -1));
        EXPECT_EQ(d.tree.is_separator, std::vector<char>(n, 0));
        EXPECT_EQ(d.tree.vertex_to_node.size(), static_cast<std::size_t>(n));
    }
}

TEST(DissectionSetup, SerialPathThreshold) {
    CPUOrdering_PATCH d;
    // A default object has no vertices, so it does not take the serial path.
    EXPECT_FALSE(d.use_serial_ordering_path());  // n = 0
    // Null arrays suffice here because only the vertex count changes between the checks. 50000 is
    // the last size on the serial path and 50001 the first size off it.
    d.setGraph(nullptr, nullptr, 50000, 0);
    EXPECT_TRUE(d.use_serial_ordering_path());
    d.setGraph(nullptr, nullptr, 50001, 0);
    EXPECT_FALSE(d.use_serial_ordering_path());
    d.setGraph(nullptr, nullptr, 1, 0);
    EXPECT_TRUE(d.use_serial_ordering_path());
    // No dissection has run, so the separator ratio is 0.0.
    EXPECT_EQ(d.compute_separator_ratio(), 0.0);
}

// Input that would give a tree without a root, or patch ids outside the
// arrays, is refused before anything is sized.
TEST(DissectionSetup, RejectsInputWithoutATree) {
    Path g(8);
    CPUOrdering_PATCH d;
    d.setGraph(g.indptr.data(), g.indices.data(), 8, g.indptr.back());
    std::vector<int> patches(8, 0);
    // The three calls are refused in turn: nd_levels -1, a patch id of -1, and an assignment one
    // entry shorter than n.
    EXPECT_THROW(d.init_patches(1, patches, -1), std::invalid_argument);
    std::vector<int> negative = {0, 0, 1, 1, -1, 1, 1, 1};
    EXPECT_THROW(d.init_patches(2, negative, 3), std::invalid_argument);
    std::vector<int> short_assignment(7, 0);
    EXPECT_THROW(d.init_patches(1, short_assignment, 3), std::invalid_argument);
    // After all three refusals the tree is still unset.
    EXPECT_TRUE(d.tree.nodes.empty());
    EXPECT_EQ(d.tree.max_level, -1);
}

TEST(DissectionSetup, ResetGivesFreshDefaultNodes) {
    Path g(300);
    std::vector<int> patches(300);
    // v / 30 cuts the 300 vertices into 10 runs of 30, one patch per run.
    for (int v = 0; v < 300; ++v) patches[v] = v / 30;
    CPUOrdering_PATCH d;
    d.local_permute_method = "unity";
    d.setGraph(g.indptr.data(), g.indices.data(), 300, g.indptr.back());
    d.init_patches(10, patches, 9);
    std::vector<int> perm;
    d.compute_permutation(perm);
    ASSERT_EQ(perm.size(), 300u);
    // The root being processed shows the tree was filled, so reset has state to clear.
    ASSERT_TRUE(d.tree.nodes[0].processed);

    // reset drops the graph, patches, tree and counters but keeps configuration such as the local
    // method.
    d.reset();
    EXPECT_EQ(d.n, 0);
    EXPECT_EQ(d.indptr, nullptr);
    EXPECT_EQ(d.num_patches, -1);
    EXPECT_EQ(d.tree.max_level, -1);
    EXPECT_TRUE(d.tree.nodes.empty());
    EXPECT_EQ(d.count_nodes, 0);
    EXPECT_EQ(d.local_permute_method, "unity");  // configuration stays

    // Setting up again after reset must give default nodes, with nothing carried over from the
    // first run.
    d.setGraph(g.indptr.data(), g.indices.data(), 300, g.indptr.back());
    d.init_patches(10, patches, 9);
    for (const auto& node : d.tree.nodes) {
        EXPECT_EQ(node.left, -1);
        EXPECT_EQ(node.offset, -1);
        EXPECT_TRUE(node.assigned.empty());
        EXPECT_TRUE(node.local_pos.empty());
        EXPECT_FALSE(node.processed);
    }
}
