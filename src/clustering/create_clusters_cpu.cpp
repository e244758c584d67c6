// CPU driver of the Lloyd clustering: outer iterations of assignment and
// centre update, with merging and splitting in between.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "clustering/create_clusters.h"
#include "clustering/lloyd_cpu.h"
#include "clustering/merge_split.h"
#include "common/timer.h"

namespace {

// Counts the vertices of every label in 0 .. k-1; other labels count nowhere.
void count_sizes(const std::vector<int>& cluster, int k, std::vector<int>& sizes) {
    // Labels outside 0 .. k-1, such as -1 for an unreached vertex, are skipped, so the counts can
    // add up to fewer than n.
    sizes.assign(static_cast<size_t>(k), 0);
    for (int x : cluster)
        if (x >= 0 && x < k) ++sizes[x];
}

}  // namespace

// Clusters the graph on the CPU; assignment receives the labels at the end.
void create_clusters_cpu(int n, const int* indptr, const int* indices, int patch_size,
                         const LloydOptions& options, std::vector<int>& assignment,
                         const std::vector<std::tuple<double, double, double>>* positions) {
    // Measures the component search and seed selection together; refinement has its own timer.
    tarvo::Timer setup;
    std::vector<int> cc_labels;
    int num_cc = 0;
    std::vector<int> cc_sizes;
    Lloyd::prepare_components(n, indptr, indices, options, cc_labels, num_cc, cc_sizes);

    spdlog::info("Step 2: Initialize seeds");
    std::vector<int> seeds;
    select_seeds(n, indptr, indices, cc_labels, cc_sizes, patch_size, options, positions, seeds);
    spdlog::info("Setup (CC + seeds) runtime: {:.2f} ms", setup.elapsed_ms());

    spdlog::info("Step 3: Lloyd iterations");
    tarvo::Timer refinement;
    // Before any search, only the seeds carry a label (their index in seeds); if max_iters is
    // below 1, the loop is skipped and this is the assignment returned.
    std::vector<int> cluster(static_cast<size_t>(n), -1);
    std::vector<int> level(static_cast<size_t>(n), -1);
    for (size_t i = 0; i < seeds.size(); ++i) {
        cluster[seeds[i]] = static_cast<int>(i);
        level[seeds[i]] = 0;
    }
    // The first round searches every vertex; later rounds narrow the mask to the vertices of
    // oversized clusters.
    Lloyd::BitArray active = Lloyd::make_full_bit_array(n);
    std::vector<int> sizes;

    if (options.max_iters >= 1) {
        int done_iters = 0;
        while (true) {
            int max_size = 0;
            for (int it = 0; it < options.lloyd_iters; ++it) {
                tarvo::Timer iteration;
                // Only active vertices are cleared; inactive ones keep the labels and levels of
                // earlier rounds.
                for (int v = 0; v < n; ++v) {
                    if (Lloyd::bit_is_set(active, v)) {
                        cluster[v] = -1;
                        level[v] = -1;
                    }
                }
                for (size_t i = 0; i < seeds.size(); ++i) {
                    if (Lloyd::bit_is_set(active, seeds[i])) {
                        cluster[seeds[i]] = static_cast<int>(i);
                        level[seeds[i]] = 0;
                    }
                }
                // The search is restricted to the active mask, so it stays inside the vertices
                // that were just cleared.
                Lloyd::multi_source_bfs(indptr, indices, n, seeds, cluster, level, &active);
                const double bfs_ms = iteration.elapsed_ms();

                const int k = static_cast<int>(seeds.size());
                // Sizes are counted before update_centers moves the seeds, and
                // merge_and_split_clusters reads these counts.
                count_sizes(cluster, k, sizes);
                int min_size = 0;
                max_size = 0;
                if (k > 0) {
                    max_size = *std::max_element(sizes.begin(), sizes.end());
                    min_size = *std::min_element(sizes.begin(), sizes.end());
                }
                Lloyd::update_centers(indptr, indices, n, cluster, k, options, seeds, &active);
                spdlog::info("Iter [{},{}]: #seeds={}, max={}, min={}, BFS {:.2f}ms, total {:.2f}ms",
                             done_iters, it, k, max_size, min_size, bfs_ms,
                             iteration.elapsed_ms());
            }
            // max_size covers every cluster, frozen ones too; if lloyd_iters is 0 or less, it
            // stays 0 and the loop ends here.
            if (patch_size >= max_size) break;

            tarvo::Timer merge_timer;
            std::vector<bool> changed;
            const int k = static_cast<int>(seeds.size());
            Lloyd::merge_and_split_clusters(indptr, indices, n, cluster, sizes, k, patch_size,
                                            options, seeds, changed);
            spdlog::info("Outer iter {}: merge_and_split {:.2f}ms, #seeds={}", done_iters,
                         merge_timer.elapsed_ms(), seeds.size());

            const int count = static_cast<int>(seeds.size());
            // Merging and splitting can change the seed count, so the counts are redone for the
            // new k.
            count_sizes(cluster, count, sizes);
            // Example: patch_size 100 and sizes {80, 150} leave only the vertices of cluster 1
            // active for the next round.
            Lloyd::clear_all_bits(active);
            for (int v = 0; v < n; ++v) {
                const int x = cluster[v];
                if (x >= 0 && x < count && sizes[x] > patch_size) Lloyd::set_bit(active, v);
            }

            // done_iters counts inner iterations and is checked only after a whole round. Example:
            // lloyd_iters 5 and max_iters 12 stop at 15.
            done_iters += options.lloyd_iters;
            if (done_iters >= options.max_iters) break;
        }
    }

    spdlog::info("Lloyd refinement runtime: {:.2f} ms", refinement.elapsed_ms());
    // The output is a copy of the working labels, with -1 for every vertex that no search reached.
    assignment = cluster;
}
