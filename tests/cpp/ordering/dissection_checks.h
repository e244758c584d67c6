// Shared checks and small fixtures of the dissection tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ordering/ordering_driver.h"
#include "test_support.h"

namespace tarvo::test {

// Normalised graph of a file in data_dir()/matrices.
inline Csr matrix_graph(const std::string& file) {
    return normalised_graph(read_matrix_market(data_dir() + "/matrices/" + file));
}

// A test graph with its patch ids.
struct PatchedGraph {
    std::string name;
    Csr g;
    std::vector<int> patches;
};

// Patch id v / size: consecutive ranges of `size` vertices.
inline std::vector<int> range_patches(int n, int size) {
    std::vector<int> p(n);
    for (int v = 0; v < n; ++v) p[v] = v / size;
    return p;
}

// Patch ids of bx x by x bz boxes of an nx x ny x nz grid (x fastest).
inline std::vector<int> box_patches(int nx, int ny, int nz, int bx, int by, int bz) {
    std::vector<int> p(static_cast<std::size_t>(nx) * ny * nz);
    const int px = (nx + bx - 1) / bx, py = (ny + by - 1) / by;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                p[x + nx * (y + ny * z)] = x / bx + px * (y / by + py * (z / bz));
    return p;
}

// Graphs of the named matrix files, each cut into ranges of 64 vertices.
inline std::vector<PatchedGraph> matrix_graphs(const std::vector<std::string>& files) {
    std::vector<PatchedGraph> graphs;
    for (const std::string& file : files) {
        Csr g = matrix_graph(file);
        std::vector<int> p = range_patches(g.n, 64);
        graphs.push_back({file, std::move(g), std::move(p)});
    }
    return graphs;
}

// Normalised graph of the circulant graph where v is joined to v +- 1 .. half
// (mod n); every vertex has degree 2 * half. The first `drop` edges (v, v+1)
// for even v are removed, which lowers the entry count by 2 * drop.
inline Csr circulant(int n, int half, int drop = 0) {
    Csr g;
    g.n = n;
    g.indptr.assign(n + 1, 0);
    std::vector<int> row;
    for (int v = 0; v < n; ++v) {
        row.clear();
        for (int d = 1; d <= half; ++d) {
            for (int u : {(v + d) % n, (v - d + n) % n}) {
                const int a = std::min(u, v), b = std::max(u, v);
                // the dropped edges are (2i, 2i+1) for i < drop
                const bool dropped = b == a + 1 && a % 2 == 0 && a / 2 < drop;
                if (!dropped) row.push_back(u);
            }
        }
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        g.indices.insert(g.indices.end(), row.begin(), row.end());
        g.indptr[v + 1] = static_cast<int>(g.indices.size());
    }
    return g;
}

// Checks a result laid out in etree order: perm is a permutation, etree has
// 2^(L+1)-1 entries summing to n, and every edge joins vertices whose tree
// nodes are equal or ancestor and descendant (the separators separate).
// Returns the tree node of every vertex.
inline std::vector<int> check_etree_result(const Csr& g, const OrderingResult& r) {
    std::vector<int> node_of;
    EXPECT_TRUE(is_permutation(r.perm, g.n));
    const std::size_t T = r.etree.size();
    EXPECT_GE(T, 1u);
    EXPECT_EQ((T + 1) & T, 0u) << "etree size " << T << " is not 2^(L+1)-1";
    long long sum = 0;
    for (int s : r.etree) {
        EXPECT_GE(s, 0);
        sum += s;
    }
    EXPECT_EQ(sum, g.n);
    if (::testing::Test::HasFailure()) return node_of;

    node_of.assign(g.n, -1);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < T; ++j) {
        const int node = static_cast<int>(T - 1 - j);
        for (int k = 0; k < r.etree[j]; ++k) node_of[r.perm[pos++]] = node;
    }
    auto is_ancestor = [](int a, int d) {  // a is d or an ancestor of d
        while (d > a) d = (d - 1) / 2;
        return d == a;
    };
    int bad = 0;
    for (int v = 0; v < g.n && bad < 5; ++v)
        for (int k = g.indptr[v]; k < g.indptr[v + 1]; ++k) {
            const int u = g.indices[k], a = node_of[v], b = node_of[u];
            if (!is_ancestor(a, b) && !is_ancestor(b, a)) {
                ADD_FAILURE() << "edge " << v << "-" << u << " joins unrelated nodes " << a
                              << " and " << b;
                ++bad;
            }
        }
    return node_of;
}

// Level of the first captured line equal to `text` (the whole line), or
// spdlog::level::off when no line is.
inline spdlog::level::level_enum level_of(LogCapture& log, const std::string& text) {
    for (const auto& [level, line] : log.sink().records())
        if (line == text) return level;
    return spdlog::level::off;
}

// Runs the driver on a graph with the given patches and options.
inline OrderingResult order(const Csr& g, const std::vector<int>& patches, const Options& o,
                            double* timings = nullptr) {
    double local[2] = {0.0, 0.0};
    return run_patch_ordering(g.n, g.indptr.data(), g.indices.data(), patches, o,
                              timings ? timings : local);
}

}  // namespace tarvo::test
