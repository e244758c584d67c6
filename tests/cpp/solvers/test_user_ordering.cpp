// Checks of a user ordering, and the re-layout of the system's dissection
// tree into cuDSS's post-order, anchored to METIS_NodeNDP: METIS lays out the
// sizes array and the permutation exactly as cuDSS reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordering/compute_ordering.h"
#include "solvers/user_ordering.h"
#include "test_support.h"
#include "tree_layout_fixtures.h"

using namespace tarvo;
using namespace tarvo::test;

// METIS_NodeNDP's own output is the reference layout: read in post-order it
// has no crossing edge, read in descending node order it has many; taking it
// to the system's layout and back through cudssPostOrderPermutation gives
// METIS's permutation exactly.
TEST(CudssHandOff, MatchesMetisNodeNdp) {
    for (const auto& [name, a, parts] : std::vector<std::tuple<std::string, Csr, int>>{
             {"grid 40x40", grid_laplacian(40, 40, 1, 5), 8},
             {"grid 30x30", grid_laplacian(30, 30, 1, 9), 16},
             {"grid 12x12x12", grid_laplacian(12, 12, 12, 7), 8},
             {"bcsstk13", read_matrix_market(data_dir() + "/matrices/bcsstk13.mtx"), 4}}) {
        SCOPED_TRACE(name);
        const NodeNdp nd = node_ndp(a, parts);
        const int t = static_cast<int>(nd.sizes.size());
        ASSERT_TRUE(isPermutation(nd.perm, a.n));
        ASSERT_TRUE(isCompleteTreeOf(nd.sizes, a.n));
        EXPECT_EQ(crossing_entries(a, nd.perm, node_of_position(nd.sizes, post_order(t))), 0);
        EXPECT_GT(crossing_entries(a, nd.perm, node_of_position(nd.sizes, descending(t))), 0);
        const std::vector<int> ours = relaid(nd.perm, nd.sizes, post_order(t), descending(t));
        EXPECT_EQ(cudssPostOrderPermutation(ours, nd.sizes), nd.perm);
    }
}

// The system's ordering with its tree, from one node to 1023: separators
// separate in its own layout, and after the re-layout in cuDSS's, which is a
// permutation of the same blocks.
TEST(CudssHandOff, SystemOrderingsSeparateInTheCudssLayout) {
    struct Case {
        std::string name;
        Csr matrix;
        int nd_levels, patch_size;
    };
    const std::vector<Case> cases = {
        {"one patch", grid_laplacian(10, 10, 1, 5), 9, 512},
        {"2D, 7 nodes", grid_laplacian(60, 60, 1, 5), 2, 64},
        {"2D, 63 nodes", grid_laplacian(80, 80, 1, 9), 5, 32},
        {"3D, 255 nodes", grid_laplacian(20, 20, 20, 7), 7, 16},
        {"3D, 1023 nodes", grid_laplacian(32, 32, 32, 7), 9, 16},
        {"mesh", read_matrix_market(data_dir() + "/matrices/jagmesh7.mtx"), 4, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Csr graph = normalised_graph(c.matrix);
        Options opts;
        opts.compute_etree = true;
        opts.nd_levels = c.nd_levels;
        opts.patch_size = c.patch_size;
        const OrderingResult r =
            compute_ordering(graph.n, graph.indptr.data(), graph.indices.data(), opts);
        const int t = static_cast<int>(r.etree.size());
        ASSERT_TRUE(isCompleteTreeOf(r.etree, graph.n));
        EXPECT_EQ(t, c.name == "one patch" ? 1 : (2 << c.nd_levels) - 1);
        EXPECT_EQ(crossing_entries(graph, r.perm, node_of_position(r.etree, descending(t))), 0);
        const std::vector<int> cudss = cudssPostOrderPermutation(r.perm, r.etree);
        EXPECT_TRUE(isPermutation(cudss, graph.n));
        EXPECT_EQ(crossing_entries(graph, cudss, node_of_position(r.etree, post_order(t))), 0);
        EXPECT_EQ(cudss, relaid(r.perm, r.etree, descending(t), post_order(t)));
    }
}

TEST(UserOrderingChecks, PermutationsAndTrees) {
    EXPECT_TRUE(isPermutation({2, 0, 1}, 3));
    EXPECT_TRUE(isPermutation({}, 0));
    EXPECT_FALSE(isPermutation({0, 1}, 3));
    EXPECT_FALSE(isPermutation({0, 1, 1}, 3));
    EXPECT_FALSE(isPermutation({0, 1, 3}, 3));
    EXPECT_FALSE(isPermutation({0, -1, 2}, 3));

    EXPECT_TRUE(isCompleteTreeOf({5}, 5));
    EXPECT_TRUE(isCompleteTreeOf({2, 0, 3}, 5));
    EXPECT_TRUE(isCompleteTreeOf({1, 1, 1, 1, 0, 0, 1}, 5));
    EXPECT_FALSE(isCompleteTreeOf({}, 0));
    EXPECT_FALSE(isCompleteTreeOf({4, 1}, 5));           // not 2^L - 1 entries
    EXPECT_FALSE(isCompleteTreeOf({2, 2, 2}, 5));        // sums to 6
    EXPECT_FALSE(isCompleteTreeOf({3, -1, 3}, 5));       // negative size
    EXPECT_FALSE(isCompleteTreeOf({1, 1, 1, 1, 1, 0}, 5));
    EXPECT_THROW(cudssPostOrderPermutation({0, 1, 2}, {1, 1}), std::invalid_argument);
}
