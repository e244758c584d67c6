// Native interface of the Lloyd graph clustering.
//
// The graph arrives in the normalised form of the ordering: n vertices,
// indptr with n + 1 offsets and indices with sorted, symmetric neighbour lists
// without self-loops. The arrays are borrowed for the call.
#pragma once

#include <tuple>
#include <vector>

#include "clustering/lloyd_common.h"
#include "clustering/lloyd_options.h"

// Labelling of connected components by breadth-first search.
class ConnectedComponent {
public:
    // Leaves one label per vertex in labels (components numbered in
    // increasing order of their lowest vertex) and returns the count.
    static int compute(const int* indptr, const int* indices, int n, std::vector<int>& labels);
};

// Labels the connected components, counts their sizes and logs the count with
// the time taken.
void compute_connected_components(int n, const int* indptr, const int* indices,
                                  std::vector<int>& cc_labels, int& num_cc,
                                  std::vector<int>& cc_sizes);

namespace Lloyd {

// First step of both drivers: labels the connected components when
// options.use_connected_components is set, otherwise takes the whole graph as
// one component (num_cc 1, n zero labels, one size n), logging which.
void prepare_components(int n, const int* indptr, const int* indices, const LloydOptions& options,
                        std::vector<int>& cc_labels, int& num_cc, std::vector<int>& cc_sizes);

}  // namespace Lloyd

// Chooses the initial seed list (ceil(size / patch_size) seeds per component)
// by random choice, farthest-point search or Morton order.
void select_seeds(int n, const int* indptr, const int* indices, const std::vector<int>& cc_labels,
                  const std::vector<int>& cc_sizes, int patch_size, const LloydOptions& options,
                  const std::vector<std::tuple<double, double, double>>* positions,
                  std::vector<int>& seeds);

// Clusters the graph into clusters of about patch_size vertices. options may
// be null (defaults); positions may be null. assignment receives n labels
// (seed index of the vertex's cluster, -1 for an unreached vertex). The global
// log level is warn minus verbosity for the call and restored afterwards;
// when calls overlap, the last one to end restores the level found by the
// first one.
void create_clusters(int n, const int* indptr, const int* indices, int patch_size,
                     const LloydOptions* options, std::vector<int>& assignment,
                     const std::vector<std::tuple<double, double, double>>* positions);

// CPU driver (OpenMP).
void create_clusters_cpu(int n, const int* indptr, const int* indices, int patch_size,
                         const LloydOptions& options, std::vector<int>& assignment,
                         const std::vector<std::tuple<double, double, double>>* positions);

// GPU driver (CUDA); fails with std::runtime_error when a CUDA call fails.
void create_clusters_gpu(int n, const int* indptr, const int* indices, int patch_size,
                         const LloydOptions& options, std::vector<int>& assignment,
                         const std::vector<std::tuple<double, double, double>>* positions);
