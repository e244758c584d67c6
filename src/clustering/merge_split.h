// Merging and splitting of clusters between outer Lloyd iterations (host
// code shared by the CPU and GPU drivers).
#pragma once

#include <vector>

#include "clustering/lloyd_options.h"

namespace Lloyd {

// Merges adjacent clusters (when enable_merge is set) and adds a seed inside
// each cluster larger than patch_size (when enable_split is set). k is the
// seed count on entry; changed receives k flags (set for absorbed labels).
void merge_and_split_clusters(const int* indptr, const int* indices, int n,
                              std::vector<int>& cluster, const std::vector<int>& sizes, int k,
                              int patch_size, const LloydOptions& options,
                              std::vector<int>& seeds, std::vector<bool>& changed);

// Greedily merges pairs of adjacent clusters whose combined size fits
// patch_size, smallest sums first, then renumbers labels and seeds densely.
// Returns the number of pairs merged.
int merge_clusters(const int* indptr, const int* indices, int n, std::vector<int>& cluster,
                   const std::vector<int>& sizes, int k, int patch_size,
                   std::vector<int>& seeds, std::vector<bool>& changed);

// Appends, for each seed whose cluster has more than patch_size vertices, its
// first neighbour in the same cluster as a new seed. Returns the seeds added.
int split_clusters(const int* indptr, const int* indices, const std::vector<int>& cluster,
                   const std::vector<int>& sizes, int patch_size, std::vector<int>& seeds);

}  // namespace Lloyd
