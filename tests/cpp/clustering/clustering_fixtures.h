// Small graphs and checks shared by the clustering tests.
#pragma once

#include <omp.h>

#include <spdlog/spdlog.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.h"

namespace clustering_test {

using tarvo::test::Csr;

// Optional vertex positions (x, y, z) handed to the seeding.
using Positions = std::vector<std::tuple<double, double, double>>;

using tarvo::test::graph_from_edges;

// Path 0 - 1 - ... - (n-1).
inline Csr path_graph(int n) {
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
    return graph_from_edges(n, edges);
}

// Normalised graph of an nx x ny (x nz) grid with axis neighbours.
inline Csr grid_graph(int nx, int ny, int nz = 1) {
    return tarvo::test::normalised_graph(
        tarvo::test::grid_laplacian(nx, ny, nz, nz == 1 ? 5 : 7));
}

// Sets the OpenMP team size for its lifetime and restores it on scope exit.
struct ThreadCount {
    explicit ThreadCount(int t) : saved(omp_get_max_threads()) { omp_set_num_threads(t); }
    ~ThreadCount() { omp_set_num_threads(saved); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
    int saved;
};

// True when the vertices carrying `label` induce a connected subgraph.
inline bool label_is_connected(const Csr& g, const std::vector<int>& labels, int label) {
    std::vector<int> members;
    for (int v = 0; v < g.n; ++v)
        if (labels[v] == label) members.push_back(v);
    if (members.empty()) return true;
    std::vector<char> seen(g.n, 0);
    std::vector<int> queue{members.front()};
    seen[members.front()] = 1;
    for (size_t h = 0; h < queue.size(); ++h) {
        const int u = queue[h];
        for (int e = g.indptr[u]; e < g.indptr[u + 1]; ++e) {
            const int v = g.indices[e];
            if (labels[v] == label && !seen[v]) {
                seen[v] = 1;
                queue.push_back(v);
            }
        }
    }
    return queue.size() == members.size();
}

// Error-level lines of a capture that carry the CUDA error line of the GPU
// clustering ("CUDA error at <file>:<line> — <text>").
inline std::vector<std::string> cuda_error_lines(tarvo::test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& [lvl, text] : log.sink().records())
        if (lvl == spdlog::level::err && text.rfind("CUDA error at ", 0) == 0) out.push_back(text);
    return out;
}

}  // namespace clustering_test
