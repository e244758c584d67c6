// Checks of a user ordering, and the re-layout of the system's dissection
// tree into cuDSS's post-order, anchored to METIS_NodeNDP: METIS lays out the
// sizes array and the permutation exactly as cuDSS reads them.
#include <gtest/gtest.h>
#include <metis.h>

#include <functional>
#include <string>
#include <vector>

#include "ordering/compute_ordering.h"
#include "solvers/user_ordering.h"
#include "test_support.h"

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Heap nodes of a complete tree of t nodes in the order in which a layout
// lists their blocks: post-order with the right child first (cuDSS, METIS),
// or descending node number (the system's own layout).
std::vector<int> post_order_nodes(int t) {
    std::vector<int> order;
    std::function<void(int)> visit = [&](int c) {
        if (2 * c + 1 < t) {
            visit(2 * c + 2);
            visit(2 * c + 1);
        }
        order.push_back(c);
    };
    visit(0);
    return order;
}

std::vector<int> descending_nodes(int t) {
    std::vector<int> order;
    for (int c = t - 1; c >= 0; --c) order.push_back(c);
    return order;
}

// Number of graph edges that join two different subtrees of one separator,
// when the permutation's blocks are read as the nodes in `order` with the
// sizes of `etree` (etree[j] is the size of node t-1-j). Zero means every
// separator really separates its two subtrees.
long long crossing_edges(const Csr& graph, const std::vector<int>& perm,
                         const std::vector<int>& etree, const std::vector<int>& order) {
    const int t = static_cast<int>(etree.size());
    std::vector<int> node_of(graph.n);
    std::size_t pos = 0;
    for (int c : order)
        for (int k = 0; k < etree[t - 1 - c]; ++k) node_of[perm[pos++]] = c;
    auto depth = [](int x) {
        int d = 0;
        for (; x > 0; x = (x - 1) / 2) ++d;
        return d;
    };
    long long crossing = 0;
    for (int v = 0; v < graph.n; ++v)
        for (int k = graph.indptr[v]; k < graph.indptr[v + 1]; ++k) {
            int x = node_of[v], y = node_of[graph.indices[k]];
            int dx = depth(x), dy = depth(y);
            for (; dx > dy; --dx) x = (x - 1) / 2;
            for (; dy > dx; --dy) y = (y - 1) / 2;
            if (x != y) ++crossing;
        }
    return crossing;
}

// Re-lays the blocks of perm, listed in the order `from`, in the order `to`.
std::vector<int> relay(const std::vector<int>& perm, const std::vector<int>& etree,
                       const std::vector<int>& from, const std::vector<int>& to) {
    const int t = static_cast<int>(etree.size());
    std::vector<std::vector<int>> blocks(t);
    std::size_t pos = 0;
    for (int c : from)
        for (int k = 0; k < etree[t - 1 - c]; ++k) blocks[c].push_back(perm[pos++]);
    std::vector<int> out;
    for (int c : to) out.insert(out.end(), blocks[c].begin(), blocks[c].end());
    return out;
}

struct NodeNdp {
    std::vector<int> perm, sizes;
};

// METIS_NodeNDP with `parts` leaves (a power of two) on a normalised graph.
NodeNdp metis_node_ndp(const Csr& graph, int parts) {
    std::vector<idx_t> xadj(graph.indptr.begin(), graph.indptr.end());
    std::vector<idx_t> adjncy(graph.indices.begin(), graph.indices.end());
    std::vector<idx_t> perm(graph.n), iperm(graph.n), sizes(2 * parts - 1);
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    idx_t n = graph.n, npes = parts;
    EXPECT_EQ(METIS_NodeNDP(n, xadj.data(), adjncy.data(), nullptr, npes, options, perm.data(),
                            iperm.data(), sizes.data()),
              METIS_OK);
    return {std::vector<int>(perm.begin(), perm.end()),
            std::vector<int>(sizes.begin(), sizes.end())};
}

}  // namespace

// METIS_NodeNDP's own output is the reference layout: read in post-order it
// has no crossing edge, read in descending node order it has many; taking it
// to the system's layout and back through cudssPostOrderPermutation gives
// METIS's permutation exactly.
TEST(CudssTreeLayout, MatchesMetisNodeNdp) {
    for (const auto& [name, matrix, parts] : std::vector<std::tuple<std::string, Csr, int>>{
             {"grid 40x40", grid_laplacian(40, 40, 1, 5), 8},
             {"grid 30x30", grid_laplacian(30, 30, 1, 9), 16},
             {"grid 12x12x12", grid_laplacian(12, 12, 12, 7), 8},
             {"bcsstk13", read_matrix_market(data_dir() + "/matrices/bcsstk13.mtx"), 4}}) {
        SCOPED_TRACE(name);
        const Csr graph = normalised_graph(matrix);
        const NodeNdp ndp = metis_node_ndp(graph, parts);
        const int t = static_cast<int>(ndp.sizes.size());
        ASSERT_TRUE(isPermutation(ndp.perm, graph.n));
        ASSERT_TRUE(isCompleteTreeOf(ndp.sizes, graph.n));
        EXPECT_EQ(crossing_edges(graph, ndp.perm, ndp.sizes, post_order_nodes(t)), 0);
        EXPECT_GT(crossing_edges(graph, ndp.perm, ndp.sizes, descending_nodes(t)), 0);
        const std::vector<int> ours =
            relay(ndp.perm, ndp.sizes, post_order_nodes(t), descending_nodes(t));
        EXPECT_EQ(cudssPostOrderPermutation(ours, ndp.sizes), ndp.perm);
    }
}

// The system's ordering with its tree, from one node to 1023: separators
// separate in its own layout, and after the re-layout in cuDSS's, which is a
// permutation of the same blocks.
TEST(CudssTreeLayout, SystemOrderingsSeparateInTheCudssLayout) {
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
        EXPECT_EQ(crossing_edges(graph, r.perm, r.etree, descending_nodes(t)), 0);
        const std::vector<int> cudss = cudssPostOrderPermutation(r.perm, r.etree);
        EXPECT_TRUE(isPermutation(cudss, graph.n));
        EXPECT_EQ(crossing_edges(graph, cudss, r.etree, post_order_nodes(t)), 0);
        EXPECT_EQ(cudss, relay(r.perm, r.etree, descending_nodes(t), post_order_nodes(t)));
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
