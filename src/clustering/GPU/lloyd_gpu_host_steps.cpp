// Host-side steps of the GPU clustering: cluster sizes, the choice of new
// centres from the inward-search levels, and the merge/split entry.
#include <algorithm>
#include <cstddef>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/merge_split.h"

namespace LloydGpu {

// Counts the vertices of labels 0 .. k-1; largest and smallest count.
void count_cluster_sizes(const std::vector<int>& labels, int k, std::vector<int>& sizes,
                         int& max_size, int& min_size) {
    sizes.assign(static_cast<size_t>(std::max(k, 0)), 0);
    for (int x : labels)
        if (x >= 0 && x < k) ++sizes[static_cast<size_t>(x)];
    if (sizes.empty()) {
        max_size = 0;
        min_size = 0;
        return;
    }
    max_size = *std::max_element(sizes.begin(), sizes.end());
    min_size = *std::min_element(sizes.begin(), sizes.end());
}

// Recounts the clusters and activates those larger than patch_size.
void mark_oversized_clusters(const std::vector<int>& cluster, int k, int patch_size,
                             std::vector<int>& sizes, Lloyd::BitArray& active) {
    int max_size = 0, min_size = 0;
    count_cluster_sizes(cluster, k, sizes, max_size, min_size);
    Lloyd::clear_all_bits(active);
    const int n = static_cast<int>(cluster.size());
    for (int v = 0; v < n; ++v) {
        const int x = cluster[static_cast<size_t>(v)];
        if (x >= 0 && x < k && sizes[static_cast<size_t>(x)] > patch_size) Lloyd::set_bit(active, v);
    }
}

// Moves the seeds of active clusters to their lowest deepest vertex.
void move_seeds_to_deepest(const std::vector<int>& cluster, const std::vector<int>& level, int k,
                           const Lloyd::BitArray* active, std::vector<int>& seeds) {
    const size_t kk = static_cast<size_t>(std::max(k, 0));
    std::vector<int> best(kk, -1);
    std::vector<int> best_vertex(kk, -1);
    const int n = static_cast<int>(std::min(cluster.size(), level.size()));
    for (int v = 0; v < n; ++v) {
        if (!Lloyd::is_active(active, v)) continue;
        const int x = cluster[static_cast<size_t>(v)];
        if (x < 0 || x >= k) continue;
        if (level[static_cast<size_t>(v)] > best[static_cast<size_t>(x)]) {
            best[static_cast<size_t>(x)] = level[static_cast<size_t>(v)];
            best_vertex[static_cast<size_t>(x)] = v;
        }
    }
    for (size_t j = 0; j < kk && j < seeds.size(); ++j) {
        if (!Lloyd::is_active(active, seeds[j])) continue;
        if (best_vertex[j] >= 0) seeds[j] = best_vertex[j];
    }
}

// Forwards to the host merge and split of the CPU path.
void merge_and_split_clusters(const int* indptr, const int* indices, int n,
                              std::vector<int>& cluster, const std::vector<int>& sizes, int k,
                              int patch_size, const LloydOptions& options,
                              std::vector<int>& seeds, std::vector<bool>& changed) {
    Lloyd::merge_and_split_clusters(indptr, indices, n, cluster, sizes, k, patch_size, options,
                                    seeds, changed);
}

}  // namespace LloydGpu
