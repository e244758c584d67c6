// Device assignment search of the GPU clustering: every active vertex goes to
// a nearest seed, level by level, with one thread per vertex.
#include <cuda_runtime.h>

#include <cstddef>
#include <stdexcept>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/GPU/lloyd_gpu_check.h"
#include "clustering/GPU/lloyd_gpu_kernels.h"
#include "clustering/GPU/lloyd_gpu_mask.h"

namespace LloydGpu {

// Assigns the active vertices to a nearest active seed, one level per launch.
void gpu_multi_source_bfs(Context& ctx, const std::vector<int>& seeds,
                          const Lloyd::BitArray& active) {
    const int k = static_cast<int>(seeds.size());
    if (k == 0) return;

    upload_active_mask(ctx, active);
    launch_init_active(ctx);

    if (ctx.seeds_capacity < k) {
        if (ctx.d_seeds != nullptr) {
            LLOYD_GPU_CHECK(cudaFree(ctx.d_seeds));
            ctx.d_seeds = nullptr;
            ctx.seeds_capacity = 0;
        }
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_seeds),
                                   static_cast<size_t>(k) * sizeof(int)));
        ctx.seeds_capacity = k;
    }
    LLOYD_GPU_CHECK(cudaMemcpy(ctx.d_seeds, seeds.data(), static_cast<size_t>(k) * sizeof(int),
                               cudaMemcpyHostToDevice));
    launch_init_seeds(ctx, k);

    for (int L = 0;; ++L) {
        const int zero = 0;
        LLOYD_GPU_CHECK(cudaMemcpy(ctx.d_changed, &zero, sizeof(int), cudaMemcpyHostToDevice));
        launch_multi_source_bfs_level(ctx, L);
        int changed = 0;
        LLOYD_GPU_CHECK(cudaMemcpy(&changed, ctx.d_changed, sizeof(int), cudaMemcpyDeviceToHost));
        if (changed == 0) break;
    }

    launch_copy_label_to_cluster(ctx);
}

// Runs the assignment search and counts the vertices of every label.
void assignment_and_sizes(Context& ctx, const int* /*indptr*/, const int* /*indices*/,
                          const std::vector<int>& seeds, const Lloyd::BitArray& active,
                          std::vector<int>& sizes, int& max_size, int& min_size) {
    gpu_multi_source_bfs(ctx, seeds, active);
    std::vector<int> labels;
    download_assignments(ctx, labels);
    count_cluster_sizes(labels, static_cast<int>(seeds.size()), sizes, max_size, min_size);
}

}  // namespace LloydGpu
