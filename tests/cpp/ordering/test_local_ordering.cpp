// Local block orders: the AMD size thresholds, the three methods, edgeless
// blocks, unknown method strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dissection_checks.h"
#include "ordering/cpu_ordering_patch.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using namespace tarvo::test;

namespace {

// Star with its centre at local vertex 0: AMD orders the centre last, the
// identity keeps it first.
struct Star {
    // Star(n) has centre 0 joined to every other vertex. For n = 4, xadj is {0,3,4,5,6} and adjncy
    // is {1,2,3,0,0,0}: first the centre's list, then one entry per leaf.
    int n;
    std::vector<int> xadj, adjncy;
    explicit Star(int n_) : n(n_), xadj(n_ + 1, 0) {
        for (int v = 1; v < n; ++v) adjncy.push_back(v);
        xadj[1] = n - 1;
        for (int v = 1; v < n; ++v) {
            adjncy.push_back(0);
            xadj[v + 1] = xadj[v] + 1;
        }
    }
};

// An empty order counts as the identity.
bool is_identity(const std::vector<int>& order) {
    for (std::size_t k = 0; k < order.size(); ++k)
        if (order[k] != static_cast<int>(k)) return false;
    return true;
}

}  // namespace

// Blocks at or below the threshold keep their order under "amd".
TEST(LocalOrdering, AmdSizeThresholds) {
    // graph_n and graph_nnz are the whole graph's size, which picks the threshold. block is the
    // star size being ordered.
    struct Case {
        int graph_n, graph_nnz, block;
        bool amd;
    };
    // A block exactly at the threshold keeps the identity and one vertex more goes to AMD, as 512
    // against 513 at average degree 5.0 shows. The 2999-vertex sparse graph has average degree 1
    // yet still uses 256, because it is below 3000 vertices.
    const Case cases[] = {
        {2999, 20000, 256, false},    {2999, 20000, 257, true},      // 256 below 3000 vertices
        {2999, 2999, 300, true},                                     // sparse but small graph
        {10000, 50000, 400, false},   {10000, 50000, 512, false},    // avg 5.0: 512
        {10000, 50000, 513, true},    {10000, 60000, 400, true},     // avg 6.0: 256
        {50000, 100000, 513, true},                                  // last serial size
        {60000, 100000, 1000, false}, {60000, 100000, 1024, false},  // parallel: 1024
        {60000, 100000, 1025, true},  {60000, 6000000, 1025, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("graph n=" + std::to_string(c.graph_n) +
                     " nnz=" + std::to_string(c.graph_nnz) + " block=" + std::to_string(c.block));
        CPUOrdering_PATCH d;
        // Only the sizes decide the method, so n and nnz are set directly with no graph arrays.
        d.n = c.graph_n;
        d.nnz = c.graph_nnz;
        Star s(c.block);
        std::vector<int> order;
        d.local_permute(s.n, s.xadj.data(), s.adjncy.data(), order);
        ASSERT_TRUE(is_permutation(order, c.block));
        // AMD is told apart by where the centre lands, since the identity keeps it at position 0.
        if (c.amd)
            EXPECT_EQ(order.back(), 0) << "AMD puts the centre last";
        else
            EXPECT_TRUE(is_identity(order));
    }
}

TEST(LocalOrdering, MethodsAndEdgelessBlocks) {
    using Method = void (CPUOrdering_PATCH::*)(int, int*, int*, std::vector<int>&);
    struct Case {
        const char* name;
        Method method;
        bool reorders;
    };
    const Case cases[] = {
        {"amd", &CPUOrdering_PATCH::local_permute_amd, true},
        {"metis", &CPUOrdering_PATCH::local_permute_metis, true},
        {"unity", &CPUOrdering_PATCH::local_permute_unity, false},
    };
    Star s(40);
    // An all-zero xadj of 41 entries describes 40 vertices with no edges, and adjncy is empty.
    std::vector<int> edgeless_xadj(41, 0), no_adj;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPUOrdering_PATCH d;
        // The order starts with stale content, so a method that appended instead of replacing
        // would fail the permutation check.
        std::vector<int> order = {5, 5};
        (d.*c.method)(40, s.xadj.data(), s.adjncy.data(), order);
        ASSERT_TRUE(is_permutation(order, 40));
        if (c.reorders)
            EXPECT_EQ(order.back(), 0);
        else
            EXPECT_TRUE(is_identity(order));
        (d.*c.method)(40, edgeless_xadj.data(), no_adj.data(), order);
        EXPECT_TRUE(is_identity(order)) << "a block without edges keeps its order";
    }
}

// An unknown method is reported once per block and the blocks keep their
// order, so the permutation stays valid.
TEST(LocalOrdering, UnknownMethodFallsBackToIdentity) {
    const Csr g = normalised_graph(grid_laplacian(20, 20, 1, 5));
    CPUOrdering_PATCH d;
    // "colamd" is not one of the accepted method strings.
    d.local_permute_method = "colamd";
    d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
    std::vector<int> patches = box_patches(20, 20, 1, 5, 5, 1);
    d.init_patches(16, patches, 9);
    LogCapture log;
    std::vector<int> perm;
    d.compute_permutation(perm);
    EXPECT_TRUE(is_permutation(perm, g.n));
    int lines = 0;
    for (const auto& [level, l] : log.sink().records())
        lines += l == "Invalid local permutation method: colamd" && level == spdlog::level::err;
    // One error line per block and no more; count_blocks above 1 shows the report repeats per
    // block rather than once per run.
    EXPECT_EQ(lines, d.count_blocks);
    EXPECT_GT(d.count_blocks, 1);
    // Empty nodes have no local positions, so the inner loop skips them.
    for (const auto& node : d.tree.nodes) {
        for (std::size_t j = 0; j < node.local_pos.size(); ++j)
            EXPECT_EQ(node.local_pos[j], static_cast<int>(j));
    }
}

// Every non-empty block gets a local order; empty nodes get none.
TEST(LocalOrdering, PositionsOfEveryBlock) {
    const Csr g = normalised_graph(read_matrix_market(data_dir() + "/matrices/bcsstk13.mtx"));
    for (const char* method : {"amd", "metis", "unity"}) {
        SCOPED_TRACE(method);
        CPUOrdering_PATCH d;
        d.local_permute_method = method;
        d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
        std::vector<int> patches = range_patches(g.n, 40);
        // (n + 39) / 40 rounds up to count the last, partial range as a patch; n = 1000 gives 25
        // patches. nd_levels 3 limits the tree to depth 3 at most.
        d.init_patches(static_cast<int>((g.n + 39) / 40), patches, 3);
        std::vector<int> perm;
        d.compute_permutation(perm);
        ASSERT_TRUE(is_permutation(perm, g.n));
        int blocks = 0;
        bool some_reordered = false;
        for (const auto& node : d.tree.nodes) {
            if (node.assigned.empty()) {
                EXPECT_TRUE(node.local_pos.empty());
                continue;
            }
            ++blocks;
            EXPECT_TRUE(is_permutation(node.local_pos, static_cast<int>(node.assigned.size())));
            for (std::size_t j = 0; j < node.local_pos.size(); ++j)
                some_reordered |= node.local_pos[j] != static_cast<int>(j);
        }
        EXPECT_EQ(d.count_blocks, blocks);
        // AMD and METIS must change at least one block of this matrix, and unity must change none.
        EXPECT_EQ(some_reordered, std::string(method) != "unity");
    }
}
