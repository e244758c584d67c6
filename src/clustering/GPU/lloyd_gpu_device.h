// Per-thread work of the clustering kernels, shared by the device code and the
// host tests: each function does what thread i of its kernel does.
//
// Compiled by nvcc the functions are __host__ __device__; compiled by a plain
// C++ compiler they are ordinary inline functions. The compare-and-swap that
// claims a vertex is a parameter (a callable (int* address, int expected,
// int desired) -> old value), atomicCAS on the device.
#pragma once

#ifdef __CUDACC__
#define LLOYD_GPU_HD __host__ __device__
#else
#define LLOYD_GPU_HD
#endif

namespace LloydGpu {

// Threads per block of every clustering kernel.
constexpr int kThreadsPerBlock = 256;

// Blocks of kThreadsPerBlock threads that cover count elements (none for a
// count of zero or less). The sum is formed in 64 bits, so that it cannot
// overflow for the counts just below the int limit.
LLOYD_GPU_HD inline int block_count(int count) {
    return static_cast<int>((static_cast<long long>(count) + kThreadsPerBlock - 1) /
                            kThreadsPerBlock);
}

// True when bit v of the byte mask is set (least significant bit first).
LLOYD_GPU_HD inline bool mask_bit(const char* mask, int v) {
    return (static_cast<unsigned char>(mask[v >> 3]) >> (v & 7)) & 1u;
}

// init_active_kernel: an active vertex loses its level and search label.
LLOYD_GPU_HD inline void init_active_element(int i, int n, const char* active, int* level,
                                             int* label) {
    if (i >= n) return;
    if (mask_bit(active, i)) {
        level[i] = -1;
        label[i] = -1;
    }
}

// init_seeds_kernel: an active seed vertex starts its search at level 0 with
// the seed's index as label.
LLOYD_GPU_HD inline void init_seed_element(int i, const int* seeds, int k, const char* active,
                                           int* level, int* label) {
    if (i >= k) return;
    int s = seeds[i];
    if (mask_bit(active, s)) {
        level[s] = 0;
        label[s] = i;
    }
}

// multi_source_bfs_level_kernel: an active vertex of level L claims its
// unclaimed active neighbours for its label.
template <typename Cas>
LLOYD_GPU_HD inline void bfs_level_element(int i, const int* indptr, const int* indices, int n,
                                           const char* active, int L, int* level, int* label,
                                           int* changed, Cas cas) {
    if (i >= n) return;
    if (!mask_bit(active, i) || level[i] != L) return;
    for (int e = indptr[i]; e < indptr[i + 1]; ++e) {
        int v = indices[e];
        if (!mask_bit(active, v)) continue;
        if (cas(&level[v], -1, L + 1) == -1) {
            label[v] = label[i];
            changed[0] = 1;
        }
    }
}

// copy_label_to_cluster_kernel: an active vertex that the search labelled
// takes that label as its cluster.
LLOYD_GPU_HD inline void copy_label_element(int i, int n, const char* active, const int* label,
                                            int* cluster) {
    if (i >= n) return;
    if (mask_bit(active, i) && label[i] >= 0) cluster[i] = label[i];
}

// restricted_bfs_level_kernel: an active vertex of level L claims the
// unreached active neighbours of its own cluster.
template <typename Cas>
LLOYD_GPU_HD inline void restricted_bfs_level_element(int i, const int* indptr, const int* indices,
                                                      int n, const int* cluster,
                                                      const char* active, int L, int* level,
                                                      int* changed, Cas cas) {
    if (i >= n) return;
    if (!mask_bit(active, i) || level[i] != L) return;
    int c = cluster[i];
    for (int e = indptr[i]; e < indptr[i + 1]; ++e) {
        int v = indices[e];
        if (!mask_bit(active, v) || cluster[v] != c) continue;
        if (cas(&level[v], -1, L + 1) == -1) changed[0] = 1;
    }
}

// init_boundary_kernel: level 0 for an active vertex with a neighbour of
// another label, -1 for every other vertex.
LLOYD_GPU_HD inline void init_boundary_element(int i, const int* indptr, const int* indices,
                                               int n, const int* cluster, const char* active,
                                               int* level) {
    if (i >= n) return;
    if (!mask_bit(active, i)) {
        level[i] = -1;
        return;
    }
    int c = cluster[i];
    int lv = -1;
    for (int e = indptr[i]; e < indptr[i + 1]; ++e) {
        if (cluster[indices[e]] != c) {
            lv = 0;
            break;
        }
    }
    level[i] = lv;
}

}  // namespace LloydGpu
