// CPU Lloyd steps: multi-source assignment search, inward search from the
// cluster boundary and centre update.
#include "clustering/lloyd_cpu.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "clustering/level_sync_bfs.h"
#include "common/omp_exception.h"

namespace Lloyd {

// Level-synchronous search from every seed; a claimed active vertex takes the
// label of the frontier vertex that reached it first.
void multi_source_bfs(const int* indptr, const int* indices, int n, const std::vector<int>& seeds,
                      std::vector<int>& cluster, std::vector<int>& level,
                      const BitArray* active) {
    std::vector<char> visited = empty_bits(n);
    for (int s : seeds) atomic_test_and_set(visited, s);
    level_synchronous_bfs(indptr, indices, seeds, [&](int u, int v) {
        if (!is_active(active, v) || atomic_test_bit(visited, v)) return false;
        if (!atomic_test_and_set(visited, v)) return false;
        if (level[v] != -1) return false;
        cluster[v] = cluster[u];
        level[v] = level[u] + 1;
        return true;
    });
}

// Searches one cluster inward from its boundary; dist is written only at
// vertices of the cluster's own label.
void restricted_bfs(const int* indptr, const int* indices, int n,
                    const std::vector<int>& cluster, const std::vector<int>& boundary,
                    std::vector<int>& result, std::vector<int>& dist, const BitArray* active) {
    result.clear();
    if (boundary.empty()) return;
    std::vector<char> visited = empty_bits(n);
    for (int b : boundary) {
        atomic_test_and_set(visited, b);
        dist[b] = 0;
    }
    std::vector<int> current(boundary);
    std::vector<int> next;
    while (true) {
        next.clear();
        for (int u : current) {
            for (int e = indptr[u]; e < indptr[u + 1]; ++e) {
                const int v = indices[e];
                if (!is_active(active, v) || cluster[v] != cluster[u]) continue;
                if (!atomic_test_and_set(visited, v)) continue;
                if (dist[v] == -1) {
                    dist[v] = dist[u] + 1;
                    next.push_back(v);
                }
            }
        }
        if (next.empty()) break;
        current.swap(next);
    }
    result = std::move(current);
}

// Builds the boundary lists, then re-centres every active cluster in parallel
// with one engine per cluster, so the draw does not depend on the threads.
void update_centers(const int* indptr, const int* indices, int n,
                    const std::vector<int>& cluster, int k, const LloydOptions& options,
                    std::vector<int>& seeds, const BitArray* active) {
    if (k <= 0) return;
    std::vector<std::vector<int>> boundary(static_cast<size_t>(k));
    for (int v = 0; v < n; ++v) {
        if (!is_active(active, v)) continue;
        const int x = cluster[v];
        if (x < 0 || x >= k) continue;
        for (int e = indptr[v]; e < indptr[v + 1]; ++e) {
            if (cluster[indices[e]] != x) {
                boundary[x].push_back(v);
                break;
            }
        }
    }
    std::vector<int> dist(static_cast<size_t>(n), -1);
    tarvo::OmpExceptionCarrier carrier;
#pragma omp parallel
    {
        int begin, end;
        thread_chunk(k, omp_get_num_threads(), omp_get_thread_num(), begin, end);
        std::vector<int> result;
        carrier.run([&] {
            for (int i = begin; i < end; ++i) {
                if (!is_active(active, seeds[i])) continue;
                restricted_bfs(indptr, indices, n, cluster, boundary[i], result, dist, active);
                if (result.empty()) continue;
                std::mt19937 engine(static_cast<uint32_t>(i) + static_cast<uint32_t>(options.seed));
                std::uniform_int_distribution<int> draw(0, static_cast<int>(result.size()) - 1);
                seeds[i] = result[draw(engine)];
            }
        });
    }
    carrier.rethrow();
}

}  // namespace Lloyd
