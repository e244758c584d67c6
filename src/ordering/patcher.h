// Common interface of the patchers that cut a graph into patches.
#pragma once

#include <vector>

namespace tarvo {

// A patcher gives every vertex of a normalised graph a patch id of 0 or more.
// Concrete patchers keep their settings as plain members and nothing else
// between calls.
class IPatcher {
public:
    virtual ~IPatcher() = default;

    // Reads the graph of n vertices (borrowed for the call), resizes
    // node_to_patch to n and writes the patch id of every vertex. Failures are
    // thrown as exceptions.
    virtual void compute(int n, const int* indptr, const int* indices,
                         std::vector<int>& node_to_patch) = 0;
};

}  // namespace tarvo
