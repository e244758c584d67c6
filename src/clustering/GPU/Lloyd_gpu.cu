// GPU driver of the Lloyd clustering: a host-controlled loop whose two
// searches per iteration (assignment and centre update) run on the device,
// while seeds, sizes, merging and splitting stay on the host.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <vector>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/create_clusters.h"
#include "clustering/lloyd_common.h"
#include "clustering/merge_split.h"
#include "common/timer.h"

namespace {

// Owns the device context of one call; releases it when a failure leaves the
// driver (a failed release is then ignored, the first failure goes on).
class ContextOwner {
public:
    ContextOwner() = default;
    ContextOwner(const ContextOwner&) = delete;
    ContextOwner& operator=(const ContextOwner&) = delete;
    ~ContextOwner() {
        if (!ctx.initialized) return;
        try {
            LloydGpu::free_context(ctx);
        } catch (...) {
        }
    }
    LloydGpu::Context ctx{};
};

}  // namespace

// Clusters the graph into clusters of about patch_size vertices with the
// assignment and centre searches on the device; assignment receives n labels.
void create_clusters_gpu(int n, const int* indptr, const int* indices, int patch_size,
                         const LloydOptions& options, std::vector<int>& assignment,
                         const std::vector<std::tuple<double, double, double>>* positions) {
    spdlog::info("GPU path (phase-1): host-controlled Lloyd loop with GPU BFS kernels");
    tarvo::Timer setup_timer;

    std::vector<int> cc_labels;
    int num_cc = 0;
    std::vector<int> cc_sizes;
    Lloyd::prepare_components(n, indptr, indices, options, cc_labels, num_cc, cc_sizes);

    std::vector<int> seeds;
    select_seeds(n, indptr, indices, cc_labels, cc_sizes, patch_size, options, positions, seeds);
    spdlog::info("Setup (CC + seeds) runtime (host): {:.2f} ms", setup_timer.elapsed_ms());

    tarvo::Timer refine_timer;
    std::vector<int> cluster(static_cast<size_t>(n), -1);
    Lloyd::BitArray active = Lloyd::make_full_bit_array(n);
    std::vector<int> sizes;

    ContextOwner owner;
    LloydGpu::Context& ctx = owner.ctx;
    // An empty graph may arrive without arrays; its only offset is then 0.
    static const int kEmptyOffsets[1] = {0};
    const int* offsets = (n == 0 && indptr == nullptr) ? kEmptyOffsets : indptr;
    LloydGpu::init_context(ctx, n, offsets, indices, offsets[n]);

    const bool run_loop = options.max_iters >= 1 && options.lloyd_iters >= 1;
    if (run_loop) {
        int done_iters = 0;
        tarvo::Timer t;
        while (true) {
            t.restart();
            LloydGpu::upload_assignments(ctx, cluster);
            int max_size = 0;
            int min_size = 0;
            for (int it = 0; it < options.lloyd_iters; ++it) {
                LloydGpu::assignment_and_sizes(ctx, indptr, indices, seeds, active, sizes,
                                               max_size, min_size);
                LloydGpu::download_assignments(ctx, cluster);
                const double tb = t.elapsed_ms();
                LloydGpu::update_centers(ctx, indptr, indices, n, cluster,
                                         static_cast<int>(seeds.size()), options, seeds, &active);
                const double te = t.elapsed_ms();
                spdlog::info("Iter [{},{}]: #seeds={}, max={}, min={}, bfs={:.2f}ms, total={:.2f}ms",
                             done_iters, it, seeds.size(), max_size, min_size, tb, te);
                t.restart();
            }
            if (patch_size >= max_size) break;

            tarvo::Timer tm;
            std::vector<bool> changed;
            Lloyd::merge_and_split_clusters(indptr, indices, n, cluster, sizes,
                                            static_cast<int>(seeds.size()), patch_size, options,
                                            seeds, changed);
            spdlog::info("Outer iter {}: merge_and_split {:.2f}ms, #seeds={}", done_iters,
                         tm.elapsed_ms(), seeds.size());

            LloydGpu::mark_oversized_clusters(cluster, static_cast<int>(seeds.size()), patch_size,
                                              sizes, active);

            done_iters += options.lloyd_iters;
            if (done_iters >= options.max_iters) break;
        }
        // No final download: the host labels are the authority. They were
        // copied back after the last assignment, and when the budget ends
        // right after a merge or split only the host holds the renumbered
        // labels (the device still has the labels from before the merge).
    }
    LloydGpu::free_context(ctx);

    spdlog::info("Lloyd refinement runtime (GPU): {:.2f} ms", refine_timer.elapsed_ms());
    assignment = cluster;
}
