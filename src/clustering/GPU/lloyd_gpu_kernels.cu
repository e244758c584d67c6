// The six device kernels of the GPU clustering and their launchers.
#include <cuda_runtime.h>

#include "clustering/GPU/lloyd_gpu_check.h"
#include "clustering/GPU/lloyd_gpu_device.h"
#include "clustering/GPU/lloyd_gpu_kernels.h"
#include "common/cuda_launch.h"

namespace LloydGpu {

namespace {

// Claims a vertex by compare-and-swap on its level.
struct DeviceCas {
    __device__ int operator()(int* address, int expected, int desired) const {
        return atomicCAS(address, expected, desired);
    }
};

// Global index of the calling thread (fixed block size of 256).
__device__ inline int thread_index() {
    return static_cast<int>(blockIdx.x) * kThreadsPerBlock + static_cast<int>(threadIdx.x);
}

}  // namespace

// Resets level and search label of every active vertex.
__global__ void init_active_kernel(int n, const char* active, int* level, int* label) {
    init_active_element(thread_index(), n, active, level, label);
}

// Starts the search of every active seed at level 0.
__global__ void init_seeds_kernel(const int* seeds, int k, const char* active, int* level,
                                  int* label) {
    init_seed_element(thread_index(), seeds, k, active, level, label);
}

// Expands level L of the multi-source search by one hop.
__global__ void multi_source_bfs_level_kernel(const int* indptr, const int* indices, int n,
                                              const char* active, int L, int* level, int* label,
                                              int* changed) {
    bfs_level_element(thread_index(), indptr, indices, n, active, L, level, label, changed,
                      DeviceCas{});
}

// Makes the search label of every labelled active vertex its cluster.
__global__ void copy_label_to_cluster_kernel(int n, const char* active, const int* label,
                                             int* cluster) {
    copy_label_element(thread_index(), n, active, label, cluster);
}

// Expands level L of the inward search by one hop inside each cluster.
__global__ void restricted_bfs_level_kernel(const int* indptr, const int* indices, int n,
                                            const int* cluster, const char* active, int L,
                                            int* level, int* changed) {
    restricted_bfs_level_element(thread_index(), indptr, indices, n, cluster, active, L, level,
                                 changed, DeviceCas{});
}

// Marks the boundary vertices of the active clusters with level 0.
__global__ void init_boundary_kernel(const int* indptr, const int* indices, int n,
                                     const int* cluster, const char* active, int* level) {
    init_boundary_element(thread_index(), indptr, indices, n, cluster, active, level);
}

// Launches init_active_kernel over the vertices.
void launch_init_active(const Context& ctx) {
    int blocks = block_count(ctx.n);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(init_active_kernel, blocks, kThreadsPerBlock, ctx.n, ctx.d_active,
                                  ctx.d_level, ctx.d_label));
}

// Launches init_seeds_kernel over the k seeds.
void launch_init_seeds(const Context& ctx, int k) {
    int blocks = block_count(k);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(init_seeds_kernel, blocks, kThreadsPerBlock, ctx.d_seeds, k,
                                  ctx.d_active, ctx.d_level, ctx.d_label));
}

// Launches one level of the assignment search.
void launch_multi_source_bfs_level(const Context& ctx, int L) {
    int blocks = block_count(ctx.n);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(multi_source_bfs_level_kernel, blocks, kThreadsPerBlock,
                                  ctx.d_indptr, ctx.d_indices, ctx.n, ctx.d_active, L, ctx.d_level,
                                  ctx.d_label, ctx.d_changed));
}

// Launches copy_label_to_cluster_kernel over the vertices.
void launch_copy_label_to_cluster(const Context& ctx) {
    int blocks = block_count(ctx.n);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(copy_label_to_cluster_kernel, blocks, kThreadsPerBlock, ctx.n,
                                  ctx.d_active, ctx.d_label, ctx.d_cluster));
}

// Launches one level of the inward search.
void launch_restricted_bfs_level(const Context& ctx, int L) {
    int blocks = block_count(ctx.n);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(restricted_bfs_level_kernel, blocks, kThreadsPerBlock,
                                  ctx.d_indptr, ctx.d_indices, ctx.n, ctx.d_cluster, ctx.d_active,
                                  L, ctx.d_level, ctx.d_changed));
}

// Launches init_boundary_kernel over the vertices.
void launch_init_boundary(const Context& ctx) {
    int blocks = block_count(ctx.n);
    if (blocks == 0) return;
    LLOYD_GPU_CHECK(tarvo::launch(init_boundary_kernel, blocks, kThreadsPerBlock, ctx.d_indptr,
                                  ctx.d_indices, ctx.n, ctx.d_cluster, ctx.d_active, ctx.d_level));
}

}  // namespace LloydGpu
