// Device centre update of the GPU clustering: an inward search from each
// active cluster's boundary, then every seed moves to its cluster's deepest
// vertex.
#include <cuda_runtime.h>

#include <cstddef>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/GPU/lloyd_gpu_check.h"
#include "clustering/GPU/lloyd_gpu_kernels.h"
#include "clustering/GPU/lloyd_gpu_mask.h"

namespace LloydGpu {

// Moves each active seed to its cluster's vertex deepest inside the cluster.
void update_centers(Context& ctx, const int* /*indptr*/, const int* /*indices*/, int /*n*/,
                    const std::vector<int>& cluster, int k, const LloydOptions& /*options*/,
                    std::vector<int>& seeds, const Lloyd::BitArray* active) {
    upload_assignments(ctx, cluster);
    if (active != nullptr) upload_active_mask(ctx, *active);

    launch_init_boundary(ctx);
    for (int L = 0;; ++L) {
        const int zero = 0;
        LLOYD_GPU_CHECK(cudaMemcpy(ctx.d_changed, &zero, sizeof(int), cudaMemcpyHostToDevice));
        launch_restricted_bfs_level(ctx, L);
        int changed = 0;
        LLOYD_GPU_CHECK(cudaMemcpy(&changed, ctx.d_changed, sizeof(int), cudaMemcpyDeviceToHost));
        if (changed == 0) break;
    }

    std::vector<int> level(static_cast<size_t>(ctx.n));
    if (ctx.n > 0)
        LLOYD_GPU_CHECK(cudaMemcpy(level.data(), ctx.d_level,
                                   static_cast<size_t>(ctx.n) * sizeof(int),
                                   cudaMemcpyDeviceToHost));
    move_seeds_to_deepest(cluster, level, k, active, seeds);
}

}  // namespace LloydGpu
