// Device path of the Lloyd clustering: the device context of one clustering
// call and the host steps that drive the kernels.
//
// Every failed CUDA call is logged at error level and thrown as
// std::runtime_error (see lloyd_gpu_check.h).
#pragma once

#include <cstdint>
#include <vector>

#include "clustering/lloyd_common.h"
#include "clustering/lloyd_options.h"

namespace LloydGpu {

// Graph and per-vertex working arrays of one clustering call in device memory.
// An all-zero record (Context{}) is the empty state. The record owns its buffers but has
// no destructor: its owner calls free_context exactly once.
struct Context {
    int32_t n;             // vertex count
    int32_t nnz;           // neighbour entries (indptr[n])
    bool initialized;      // true from init_context until free_context
    int32_t* d_indptr;     // n + 1 offsets
    int32_t* d_indices;    // nnz neighbour indices
    int32_t* d_cluster;    // n cluster labels
    int32_t* d_level;      // n search levels, -1 = unreached
    int32_t* d_label;      // n labels carried by the assignment search, -1 = none
    int32_t* d_changed;    // one flag, set by a level kernel that claimed a vertex
    char* d_active;        // (n + 7) / 8 bytes of active mask
    int32_t* d_seeds;      // seeds of the last assignment search, null until needed
    int32_t seeds_capacity;   // ints held by d_seeds
};

// Copies the graph to the device and allocates the working arrays of an empty
// record. On a failure the buffers allocated so far are released, the record
// is left empty and the error is thrown.
void init_context(Context& ctx, int n, const int* indptr, const int* indices, int nnz);

// Releases the device buffers of an initialised record and empties it; does
// nothing on an empty record.
void free_context(Context& ctx);

// Copies the host labels (exactly n of them) to d_cluster.
void upload_assignments(Context& ctx, const std::vector<int>& cluster);

// Resizes cluster to n entries and copies d_cluster into it.
void download_assignments(const Context& ctx, std::vector<int>& cluster);

// Device multi-source breadth-first assignment of the active vertices to
// their nearest seed; the result lands in d_cluster.
void gpu_multi_source_bfs(Context& ctx, const std::vector<int>& seeds,
                          const Lloyd::BitArray& active);

// Assignment search, then the vertex count of every label and the largest and
// smallest count (0 and 0 without seeds). indptr, indices are not read.
void assignment_and_sizes(Context& ctx, const int* indptr, const int* indices,
                          const std::vector<int>& seeds, const Lloyd::BitArray& active,
                          std::vector<int>& sizes, int& max_size, int& min_size);

// Moves the seed of every active cluster to its vertex farthest from the
// cluster's boundary (lowest vertex on ties). indptr, indices and options are
// not read; a null active uses the mask last copied to the device.
void update_centers(Context& ctx, const int* indptr, const int* indices, int n,
                    const std::vector<int>& cluster, int k, const LloydOptions& options,
                    std::vector<int>& seeds, const Lloyd::BitArray* active);

// Entry for native callers: forwards to Lloyd::merge_and_split_clusters.
void merge_and_split_clusters(const int* indptr, const int* indices, int n,
                              std::vector<int>& cluster, const std::vector<int>& sizes, int k,
                              int patch_size, const LloydOptions& options,
                              std::vector<int>& seeds, std::vector<bool>& changed);

// Host steps of the device path (no device work).

// Counts the labels 0 .. k-1 into sizes (others are skipped) and returns the
// largest and smallest count, both 0 when k is 0.
void count_cluster_sizes(const std::vector<int>& labels, int k, std::vector<int>& sizes,
                         int& max_size, int& min_size);

// Recounts the labels 0 .. k-1 (k = seeds after merging and splitting) into
// sizes and leaves active set exactly for the vertices of clusters larger
// than patch_size.
void mark_oversized_clusters(const std::vector<int>& cluster, int k, int patch_size,
                             std::vector<int>& sizes, Lloyd::BitArray& active);

// For every label 0 .. k-1, the lowest vertex of greatest level among the
// vertices considered (the active ones, or all when active is null); -1 for a
// label without a vertex of level 0 or more. Seeds of active clusters move to
// it.
void move_seeds_to_deepest(const std::vector<int>& cluster, const std::vector<int>& level, int k,
                           const Lloyd::BitArray* active, std::vector<int>& seeds);

}  // namespace LloydGpu
