// Steps of the CPU Lloyd iterations: assignment and centre update.
#pragma once

#include <vector>

#include "clustering/lloyd_common.h"
#include "clustering/lloyd_options.h"

namespace Lloyd {

// Assigns the unclaimed active vertices to their nearest seed by a parallel
// level-synchronous search from all seeds; the first claim of a vertex wins.
void multi_source_bfs(const int* indptr, const int* indices, int n, const std::vector<int>& seeds,
                      std::vector<int>& cluster, std::vector<int>& level,
                      const BitArray* active);

// Moves each of the first k seeds whose vertex is active to a vertex drawn at
// random among those of its cluster farthest from the cluster's boundary.
void update_centers(const int* indptr, const int* indices, int n,
                    const std::vector<int>& cluster, int k, const LloydOptions& options,
                    std::vector<int>& seeds, const BitArray* active);

// Inward search of one cluster from its boundary through its active vertices;
// result receives the deepest level reached (in discovery order).
void restricted_bfs(const int* indptr, const int* indices, int n,
                    const std::vector<int>& cluster, const std::vector<int>& boundary,
                    std::vector<int>& result, std::vector<int>& dist, const BitArray* active);

}  // namespace Lloyd
