// Host-side launchers of the six clustering kernels. Each launches one kernel
// on the default stream over the context's buffers (256 threads per block,
// enough blocks for its element count) and checks the launch status. A launch
// over zero elements is skipped, since the runtime refuses an empty grid.
#pragma once

#include "clustering/GPU/lloyd_gpu.h"

namespace LloydGpu {

// init_active_kernel over the n vertices.
void launch_init_active(const Context& ctx);

// init_seeds_kernel over the k seeds held in d_seeds.
void launch_init_seeds(const Context& ctx, int k);

// multi_source_bfs_level_kernel over the n vertices, expanding level L.
void launch_multi_source_bfs_level(const Context& ctx, int L);

// copy_label_to_cluster_kernel over the n vertices.
void launch_copy_label_to_cluster(const Context& ctx);

// restricted_bfs_level_kernel over the n vertices, expanding level L.
void launch_restricted_bfs_level(const Context& ctx, int L);

// init_boundary_kernel over the n vertices.
void launch_init_boundary(const Context& ctx);

}  // namespace LloydGpu
