// Permutation assembly: block offsets of hand-built trees in both layouts, the
// pipeline's refusal of unset or edgeless graphs, and its timing lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dissection_checks.h"
#include "ordering/cpu_ordering_patch.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using namespace tarvo::test;

namespace {

// A tree of `sizes.size()` nodes (heap numbering) where node i holds
// sizes[i] vertices, numbered consecutively by node, in reverse local order;
// a node of size -1 was reached by no split (its parent names no child there).
void build_tree(CPUOrdering_PATCH& d, const std::vector<int>& sizes) {
    const int T = static_cast<int>(sizes.size());
    int next = 0;
    d.tree.nodes.assign(T, {});
    for (int i = 0; i < T; ++i) {
        auto& node = d.tree.nodes[i];
        node.node_id = i;
        for (int c : {2 * i + 1, 2 * i + 2})
            if (c < T && sizes[c] >= 0) (c % 2 ? node.left : node.right) = c;
        for (int j = 0; j < sizes[i]; ++j) node.assigned.push_back(next++);
        for (int j = 0; j < sizes[i]; ++j) node.local_pos.push_back(sizes[i] - 1 - j);
    }
    d.n = next;
}

std::vector<int> offsets(const CPUOrdering_PATCH& d) {
    std::vector<int> o;
    for (const auto& node : d.tree.nodes) o.push_back(node.offset);
    return o;
}

}  // namespace

TEST(Permutation, OffsetsOfHandBuiltTrees) {
    struct Case {
        const char* name;
        std::vector<int> sizes;  // per node; -1: not reached by any split
        std::vector<int> post, level;
    };
    const Case cases[] = {
        // root separator s = 2, leaves a = 3, b = 4
        {"three nodes", {2, 3, 4}, {7, 0, 3}, {7, 4, 0}},
        // blocks 3,4,1,5,6,2,0 in post-order; 6,5,...,0 in level order
        {"seven nodes",
         {1, 2, 3, 4, 5, 6, 7},
         {27, 9, 24, 0, 4, 11, 17},
         {27, 25, 22, 18, 13, 7, 0}},
        // node 1 has an empty separator and one child (3); node 4 was not reached
        {"empty separator",
         {2, 0, 3, 4, -1, 5, 6},
         {18, 4, 15, 0, -1, 4, 9},
         {18, 18, 15, 11, 11, 6, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPUOrdering_PATCH d;
        build_tree(d, c.sizes);
        EXPECT_EQ(d.post_order_offset_computation(0, 0), d.n);
        EXPECT_EQ(offsets(d), c.post);

        std::vector<int> perm;
        d.step4_assemble_final_permutation(perm);
        ASSERT_TRUE(is_permutation(perm, d.n));
        for (const auto& node : d.tree.nodes)
            for (std::size_t j = 0; j < node.assigned.size(); ++j)
                EXPECT_EQ(perm[node.offset + node.local_pos[j]], node.assigned[j]);

        d.etree_order = "level_order";
        d.step4_assemble_final_permutation(perm);
        EXPECT_EQ(offsets(d), c.level);  // every node gets a level offset
        ASSERT_TRUE(is_permutation(perm, d.n));
    }
}

// An unknown layout is reported and the blocks are laid out in post-order.
TEST(Permutation, UnknownLayoutFallsBackToPostOrder) {
    CPUOrdering_PATCH d;
    build_tree(d, {1, 2, 3, 4, 5, 6, 7});
    d.etree_order = "breadth_first";
    LogCapture log;
    std::vector<int> perm;
    d.step4_assemble_final_permutation(perm);
    EXPECT_EQ(level_of(log, "Unknown etree order. Use post_order or level_order"),
              spdlog::level::err);
    EXPECT_TRUE(is_permutation(perm, d.n));
    EXPECT_EQ(offsets(d), (std::vector<int>{27, 9, 24, 0, 4, 11, 17}));
}

TEST(Permutation, RefusesGraphsThatAreNotSetOrHaveNoEdges) {
    const std::vector<int> indptr(6, 0);
    const std::vector<int> indices;
    const int dummy = 0;
    struct Case {
        const char* name;
        const int* indptr;
        const int* indices;
        int n, nnz;
    };
    const Case cases[] = {
        {"never set", nullptr, nullptr, 0, 0},
        {"no edges", indptr.data(), &dummy, 5, 0},
        {"null indices", indptr.data(), nullptr, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPUOrdering_PATCH d;
        d.setGraph(c.indptr, c.indices, c.n, c.nnz);
        std::vector<int> perm = {4, 2};
        LogCapture log;
        d.compute_permutation(perm);
        EXPECT_EQ(perm, (std::vector<int>{4, 2}));
        EXPECT_EQ(
            level_of(log, "Graph not set. Please call setGraph() before compute_permutation()."),
            spdlog::level::err);
        EXPECT_FALSE(log.contains("TARVO CPU ordering timing"));
    }
}

// Four info-level timing lines per call, in order, each call reporting itself
// only; every time has three decimals.
TEST(Permutation, TimingLines) {
    const Csr g = normalised_graph(grid_laplacian(24, 24, 1, 5));
    const std::string ms = "[0-9]+\\.[0-9]{3} ms";
    const std::regex formats[] = {
        std::regex("TARVO CPU ordering timing: total=" + ms + " quotient=" + ms +
                   " decompose=" + ms + " local=" + ms + " assemble=" + ms),
        std::regex("TARVO CPU ordering timing: quotient compact=" + ms + " patch_nodes=" + ms +
                   " adjacency=" + ms + " csr=" + ms + " patches=[0-9]+ q_edges=[0-9]+"),
        std::regex("TARVO CPU ordering timing: decompose partition_sum=" + ms +
                   " separator_sum=" + ms + " bookkeeping_sum=" + ms +
                   " nodes=[0-9]+ separator_vertices=[0-9]+"),
        std::regex("TARVO CPU ordering timing: local subgraphs=" + ms + " local_order_sum=" + ms +
                   " blocks=[0-9]+"),
    };
    for (int call = 0; call < 2; ++call) {
        CPUOrdering_PATCH d;
        d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
        std::vector<int> patches = box_patches(24, 24, 1, 6, 6, 1);
        LogCapture log;
        d.init_patches(16, patches, 9);
        EXPECT_EQ(level_of(log, "The final number of levels is: 4"), spdlog::level::info);
        std::vector<int> perm;
        d.compute_permutation(perm);
        std::vector<std::string> timing;
        for (const auto& [level, l] : log.sink().records())
            if (l.rfind("TARVO CPU ordering timing: ", 0) == 0) {
                EXPECT_EQ(level, spdlog::level::info) << l;
                timing.push_back(l);
            }
        ASSERT_EQ(timing.size(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(std::regex_match(timing[i], formats[i])) << timing[i];
        EXPECT_EQ(timing[0].rfind("TARVO CPU ordering timing: total=", 0), 0u);
        EXPECT_EQ(timing[1].rfind("TARVO CPU ordering timing: quotient compact=", 0), 0u);
        EXPECT_NE(timing[1].find(" patches=16 q_edges=" + std::to_string(d.Qp.back())),
                  std::string::npos);
        EXPECT_EQ(timing[2].rfind("TARVO CPU ordering timing: decompose partition_sum=", 0), 0u);
        EXPECT_NE(
            timing[2].find(" nodes=" + std::to_string(d.count_nodes) +
                           " separator_vertices=" + std::to_string(d.count_separator_vertices)),
            std::string::npos);
        EXPECT_EQ(timing[3].rfind("TARVO CPU ordering timing: local subgraphs=", 0), 0u);
        EXPECT_NE(timing[3].find(" blocks=" + std::to_string(d.count_blocks)), std::string::npos);
        EXPECT_EQ(d.count_nodes, 31);  // 16 patches: 4 levels, every node reached
    }
}
