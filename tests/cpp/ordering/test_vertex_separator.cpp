// Vertex separators from a two-way partition: minimum vertex covers of the
// crossing edges on fixtures with known answers and against a matching oracle.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ordering/cpu_ordering_patch.h"
#include "dissection_checks.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using tarvo::test::Csr;
using tarvo::test::graph_from_edges;

namespace {

// A dissection object over `g` with one patch, ready for separator calls.
struct Fixture {
    Csr g;
    CPUOrdering_PATCH d;
    explicit Fixture(Csr graph_) : g(std::move(graph_)) {
        d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
        std::vector<int> patches(g.n, 0);
        d.init_patches(1, patches, 0);
    }
    // Separator codes for the set of all vertices split by `sides`.
    std::vector<int> separate(const std::vector<int>& sides, int node_id = 0) {
        std::vector<int> vertices(g.n), where(sides);
        for (int v = 0; v < g.n; ++v) vertices[v] = v;
        d.compute_vertex_separator(node_id, vertices, where);
        return where;
    }
};

std::vector<int> separator_of(const std::vector<int>& where) {
    std::vector<int> s;
    for (std::size_t v = 0; v < where.size(); ++v)
        if (where[v] == 2) s.push_back(static_cast<int>(v));
    return s;
}

// Complete bipartite crossing edges between a side-0 vertices and b side-1
// vertices, plus one interior vertex per side hanging off the boundary.
struct Kab {
    Csr g;
    std::vector<int> sides;
    Kab(int a, int b) {
        std::vector<std::pair<int, int>> edges;
        const int n = a + b + 2;
        for (int i = 0; i < a; ++i)
            for (int j = 0; j < b; ++j) edges.emplace_back(i, a + j);
        edges.emplace_back(a + b, 0);      // interior of side 0
        edges.emplace_back(a + b + 1, a);  // interior of side 1
        g = graph_from_edges(n, edges);
        sides.assign(n, 0);
        for (int j = 0; j < b; ++j) sides[a + j] = 1;
        sides[a + b + 1] = 1;
    }
};

std::vector<int> iota(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

}  // namespace

TEST(VertexSeparator, MinimumCoversOfKnownShapes) {
    struct Case {
        const char* name;
        Csr g;
        std::vector<int> sides;
        std::vector<int> want;
    };
    std::vector<Case> cases;
    cases.push_back({"no crossing edge", graph_from_edges(4, {{0, 1}, {2, 3}}), {0, 0, 1, 1}, {}});
    cases.push_back(
        {"perfect matching", graph_from_edges(6, {{0, 3}, {1, 4}, {2, 5}}), {0, 0, 0, 1, 1, 1}, {0, 1, 2}});
    cases.push_back(
        {"hub", graph_from_edges(6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}), {0, 1, 1, 1, 1, 1}, {0}});
    cases.push_back({"hub on side 1",
                     graph_from_edges(6, {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}),
                     {0, 0, 0, 0, 0, 1},
                     {5}});
    for (auto [a, b] : {std::pair{2, 3}, std::pair{3, 2}, std::pair{3, 3}, std::pair{1, 4}}) {
        Kab k(a, b);
        cases.push_back({"K(a,b)", k.g, k.sides, a <= b ? iota(0, a) : iota(a, a + b)});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" n=") + std::to_string(c.g.n));
        Fixture f(c.g);
        const std::vector<int> where = f.separate(c.sides);
        EXPECT_EQ(separator_of(where), c.want);
        for (int v = 0; v < c.g.n; ++v)
            if (where[v] != 2) EXPECT_EQ(where[v], c.sides[v]) << "vertex " << v;
    }
}

// The cover replaces the superset, side-0 vertices first.
TEST(VertexSeparator, CoverReplacesTheSupersetSideZeroFirst) {
    // Left star 0 -> {4, 5, 6}; right star 7 <- {1, 2, 3}: cover {0, 7}.
    Fixture f(graph_from_edges(8, {{0, 4}, {0, 5}, {0, 6}, {1, 7}, {2, 7}, {3, 7}}));
    std::vector<int> vertices = iota(0, 8);
    std::vector<int> where = {0, 0, 0, 0, 1, 1, 1, 1};
    for (int v = 0; v < 8; ++v) {
        f.d.mark[v] = 1;
        f.d.local_index[v] = v;
    }
    std::vector<int> superset;
    f.d.find_separator_superset(vertices, where, 1, superset);
    EXPECT_EQ(superset, iota(0, 8));
    f.d.refine_separator_min_vertex_cover(0, vertices, superset, where, 1);
    EXPECT_EQ(superset, (std::vector<int>{0, 7}));
    EXPECT_EQ(where, (std::vector<int>{2, 0, 0, 0, 1, 1, 1, 2}));
}

// Below refine_max_depth the whole superset becomes the separator.
TEST(VertexSeparator, DepthDecidesWhetherToRefine) {
    const Csr hub = graph_from_edges(6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}});
    const std::vector<int> sides = {0, 1, 1, 1, 1, 1};
    struct Case {
        int node_id;
        bool refine_all;
        int max_depth;
        bool refined;
    };
    const Case cases[] = {
        {0, false, 8, true},     {255, false, 8, true}, {510, false, 8, true},
        {511, false, 8, false},  {511, false, 9, true}, {511, true, 8, true},
        {1023, false, 9, false}, {1, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("node " + std::to_string(c.node_id));
        Fixture f(hub);
        f.d.refine_all_levels = c.refine_all;
        f.d.refine_max_depth = c.max_depth;
        const auto sep = separator_of(f.separate(sides, c.node_id));
        EXPECT_EQ(sep, c.refined ? std::vector<int>{0} : iota(0, 6));
    }
}

// An augmenting path as long as the graph, found on an OpenMP worker thread
// (whose stack is much smaller than the main thread's).
TEST(VertexSeparator, LongAugmentingPathOnAWorkerThread) {
    // Path r0 - u0 - r1 - u1 - ... - rk - uk with ids chosen so that every
    // u_i tries r_{i+1} first: the first phase matches u_i with r_{i+1} and
    // leaves u_k free; the second phase augments along the whole path.
    const int k = 200000;
    std::vector<std::pair<int, int>> edges;
    auto r = [&](int i) { return k - i; };      // right ids descend
    auto u = [&](int i) { return k + 1 + i; };  // left ids above them
    for (int i = 0; i <= k; ++i) {
        edges.emplace_back(u(i), r(i));
        if (i < k) edges.emplace_back(u(i), r(i + 1));
    }
    Fixture f(graph_from_edges(2 * k + 2, edges));
    std::vector<int> sides(2 * k + 2, 0);
    for (int i = 0; i <= k; ++i) sides[r(i)] = 1;

    std::vector<int> where;
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == omp_get_num_threads() - 1) where = f.separate(sides);
    }
    ASSERT_EQ(where.size(), sides.size());
    EXPECT_EQ(separator_of(where).size(), static_cast<std::size_t>(k + 1));
    for (auto [a, b] : edges) EXPECT_TRUE(where[a] == 2 || where[b] == 2);
}

// Random splits of random graphs: the separator separates, has the size of a
// maximum matching of the crossing edges, and leaves other vertices alone.
TEST(VertexSeparator, CoverSizeEqualsMaximumMatching) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 10 + static_cast<int>(rng() % 60);
        std::vector<std::pair<int, int>> edges;
        const int m = static_cast<int>(rng() % (3 * n));
        for (int e = 0; e < m; ++e) {
            const int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
            if (a != b) edges.emplace_back(a, b);
        }
        Fixture f(graph_from_edges(n, edges));
        std::vector<int> sides(n);
        for (int& s : sides) s = static_cast<int>(rng() % 2);
        const std::vector<int> where = f.separate(sides);

        // Oracle: maximum matching of the crossing edges by simple augmenting paths.
        std::vector<std::vector<int>> adj(n);
        for (int v = 0; v < n; ++v)
            for (int k = f.g.indptr[v]; k < f.g.indptr[v + 1]; ++k)
                if (sides[v] == 0 && sides[f.g.indices[k]] == 1) adj[v].push_back(f.g.indices[k]);
        std::vector<int> mate(n, -1);
        int matching = 0;
        for (int v = 0; v < n; ++v) {
            std::vector<char> seen(n, 0);
            std::function<bool(int)> augment = [&](int x) {
                for (int y : adj[x]) {
                    if (seen[y]) continue;
                    seen[y] = 1;
                    if (mate[y] == -1 || augment(mate[y])) {
                        mate[y] = x;
                        return true;
                    }
                }
                return false;
            };
            if (sides[v] == 0 && augment(v)) ++matching;
        }

        SCOPED_TRACE("trial " + std::to_string(trial));
        int boundary = 0;
        for (int v = 0; v < n; ++v) {
            bool crossing = false;
            for (int k = f.g.indptr[v]; k < f.g.indptr[v + 1]; ++k)
                crossing |= sides[f.g.indices[k]] != sides[v];
            boundary += crossing;
            if (!crossing) EXPECT_EQ(where[v], sides[v]) << "vertex " << v << " off the boundary";
            if (where[v] != 2) EXPECT_EQ(where[v], sides[v]);
        }
        for (auto [a, b] : edges)
            if (sides[a] != sides[b]) EXPECT_TRUE(where[a] == 2 || where[b] == 2);
        const int size = static_cast<int>(separator_of(where).size());
        // A superset with one side only would be taken whole; random graphs with
        // crossing edges always have both sides.
        EXPECT_EQ(size, boundary == 0 ? 0 : matching);
    }
}
