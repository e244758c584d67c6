// Lloyd patcher: patches from the Lloyd graph clustering.
#pragma once

#include <vector>

#include "ordering/patcher.h"

namespace tarvo {

// Cuts the graph into patches of about patch_size vertices by Lloyd
// clustering on the GPU, then renumbers the cluster labels densely.
class LloydPatcher : public IPatcher {
public:
    LloydPatcher(int patch_size, int lloyd_iters, int lloyd_seed, int lloyd_seed_method)
        : patch_size(patch_size),
          lloyd_iters(lloyd_iters),
          lloyd_seed(lloyd_seed),
          lloyd_seed_method(lloyd_seed_method) {}

    void compute(int n, const int* indptr, const int* indices,
                 std::vector<int>& node_to_patch) override;

    int patch_size;         // target cluster size
    int lloyd_iters;        // inner Lloyd iterations per outer iteration
    int lloyd_seed;         // seed of the clustering's random engines
    int lloyd_seed_method;  // 0 random, 1 Morton, 2 farthest point
};

// Replaces every label by its rank among the distinct labels (0 .. P-1 in
// increasing label order). Throws std::runtime_error when a label is negative
// (a vertex that no cluster reached). Runs on one thread up to 4096 labels.
void renumber_cluster_labels(std::vector<int>& labels);

}  // namespace tarvo
