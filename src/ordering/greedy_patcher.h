// Greedy breadth-first patcher.
#pragma once

#include <vector>

#include "ordering/patcher.h"

namespace tarvo {

// Grows patches of at most patch_size vertices breadth-first; ids are dense
// (0 .. P-1). Graphs of 16384 vertices or more get a parallel first phase when
// more than one OpenMP thread is available.
class GreedyPatcher : public IPatcher {
public:
    explicit GreedyPatcher(int patch_size) : patch_size(patch_size) {}

    void compute(int n, const int* indptr, const int* indices,
                 std::vector<int>& node_to_patch) override;

    int patch_size;  // largest number of vertices of one patch
};

}  // namespace tarvo
