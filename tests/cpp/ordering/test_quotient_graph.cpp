// Patch quotient graph, local quotient graphs and induced subgraphs.
#include <gtest/gtest.h>

#include <vector>

#include "ordering/cpu_ordering_patch.h"
#include "dissection_checks.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using tarvo::test::Csr;
using tarvo::test::graph_from_edges;

namespace {

// Object with the graph and patch ids set and step 1 run.
void quotient(CPUOrdering_PATCH& d, const Csr& g, std::vector<int> patches, int count) {
    d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
    d.init_patches(count, patches, 9);
    d.step1_compute_quotient_graph();
}

}  // namespace

TEST(QuotientGraph, CompactionKeepsTheOrderOfIds) {
    struct Case {
        const char* name;
        std::vector<int> ids, want;
        int want_patches;
    };
    const Case cases[] = {
        {"gaps", {5, 0, 2, 5, 2}, {2, 0, 1, 2, 1}, 3},
        {"dense ids unchanged", {0, 1, 2, 1, 0}, {0, 1, 2, 1, 0}, 3},
        {"single patch", {4, 4, 4, 4, 4}, {0, 0, 0, 0, 0}, 1},
        {"ids far above n", {7, 1000000000, 7, 2000000000, 7}, {0, 1, 0, 2, 0}, 3},
    };
    const Csr g = graph_from_edges(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPUOrdering_PATCH d;
        quotient(d, g, c.ids, c.want_patches);
        EXPECT_EQ(d.node_to_patch, c.want);
        EXPECT_EQ(d.num_patches, c.want_patches);
        EXPECT_EQ(d.Q_n, c.want_patches);
    }
}

TEST(QuotientGraph, RowsAscendingWithoutDuplicates) {
    // Patches: A = {0,1,2}, B = {3,4}, C = {5}, D = {6} (isolated).
    // A and B are joined by three edges; B-C once; nothing touches D.
    const Csr g = graph_from_edges(7, {{0, 3}, {1, 3}, {2, 4}, {0, 1}, {4, 5}, {3, 4}});
    CPUOrdering_PATCH d;
    quotient(d, g, {0, 0, 0, 1, 1, 2, 3}, 4);
    EXPECT_EQ(d.Qp, (std::vector<int>{0, 1, 3, 4, 4}));
    EXPECT_EQ(d.Qi, (std::vector<int>{1, 0, 2, 1}));
    EXPECT_EQ(d.patch_counts, (std::vector<int>{3, 2, 1, 1}));

    CPUOrdering_PATCH single;
    quotient(single, g, std::vector<int>(7, 9), 1);
    EXPECT_EQ(single.Qp, (std::vector<int>{0, 0}));
    EXPECT_TRUE(single.Qi.empty());
    EXPECT_EQ(single.patch_counts, (std::vector<int>{7}));
}

TEST(QuotientGraph, LocalQuotientGraphOfASubset) {
    // Ten patches of two vertices on a path, plus an edge between patches 3
    // and 9. The subset touches patches 3, 7 and 9: 3-9 is a quotient edge,
    // while 7 reaches 9 only through patch 8, which the subset does not touch.
    std::vector<std::pair<int, int>> edges;
    for (int v = 0; v + 1 < 20; ++v) edges.emplace_back(v, v + 1);
    edges.emplace_back(7, 19);  // patch 3 - patch 9
    const Csr g = graph_from_edges(20, edges);
    std::vector<int> patches(20);
    for (int v = 0; v < 20; ++v) patches[v] = v / 2;
    CPUOrdering_PATCH d;
    quotient(d, g, patches, 10);
    d.patch_counts[7] = 1;  // a separator vertex already taken out of patch 7

    std::vector<int> vertices = {6, 15, 18, 19};
    int local_n = -1;
    std::vector<int> xadj = {9}, adjncy = {9}, vwgt = {9}, local_patches = {9};
    d.compute_local_quotient_graph(vertices, local_n, xadj, adjncy, vwgt, local_patches);
    EXPECT_EQ(local_n, 3);
    EXPECT_EQ(local_patches, (std::vector<int>{3, 7, 9}));
    EXPECT_EQ(xadj, (std::vector<int>{0, 1, 1, 2}));  // 7-8-9 leaves the set through 8
    EXPECT_EQ(adjncy, (std::vector<int>{2, 0}));
    EXPECT_EQ(vwgt, (std::vector<int>{2, 1, 2}));  // whole-patch sizes
}

TEST(QuotientGraph, InducedSubgraphs) {
    const Csr g = graph_from_edges(12, {{4, 9}, {4, 5}, {9, 11}, {0, 4}, {5, 9}});
    CPUOrdering_PATCH d;
    quotient(d, g, std::vector<int>(12, 0), 1);

    CPUOrdering_PATCH::SubGraph sg;
    sg.xadj = {1, 2};
    d.build_subgraph_csr({}, sg, 0);
    EXPECT_EQ(sg.n, 0);
    EXPECT_TRUE(sg.xadj.empty());
    EXPECT_TRUE(sg.adjncy.empty());

    d.build_subgraph_csr({4, 9}, sg, 0);
    EXPECT_EQ(sg.n, 2);
    EXPECT_EQ(sg.xadj, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sg.adjncy, (std::vector<int>{1, 0}));

    d.build_subgraph_csr({0, 11}, sg, 0);
    EXPECT_EQ(sg.xadj, (std::vector<int>{0, 0, 0}));

    // The keyed form reads membership from mark/local_index and gives the same graph.
    const std::vector<int> set = {4, 5, 9, 11};
    CPUOrdering_PATCH::SubGraph by_map, by_key;
    d.build_subgraph_csr(set, by_map, 0);
    for (int i = 0; i < 4; ++i) {
        d.mark[set[i]] = 7;
        d.local_index[set[i]] = i;
    }
    d.build_subgraph_csr(set, by_key, 7);
    EXPECT_EQ(by_map.xadj, (std::vector<int>{0, 2, 4, 7, 8}));
    EXPECT_EQ(by_map.adjncy, (std::vector<int>{1, 2, 0, 2, 0, 1, 3, 2}));
    EXPECT_EQ(by_key.xadj, by_map.xadj);
    EXPECT_EQ(by_key.adjncy, by_map.adjncy);
}
