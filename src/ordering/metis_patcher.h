// Patcher by one METIS k-way partition.
#pragma once

#include <vector>

#include "ordering/patcher.h"

namespace tarvo {

// Cuts the graph into about n / patch_size parts with METIS_PartGraphKway.
// Ids are part numbers and may have gaps where METIS leaves a part empty.
class MetisPatcher : public IPatcher {
public:
    explicit MetisPatcher(int patch_size) : patch_size(patch_size) {}

    void compute(int n, const int* indptr, const int* indices,
                 std::vector<int>& node_to_patch) override;

    int patch_size;  // target number of vertices per part
};

}  // namespace tarvo
