// Seeding methods of the Lloyd clustering.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "clustering/lloyd_options.h"

namespace Lloyd {

// Number of seeds of a component of size vertices: ceil(size / patch_size).
int seed_count(int size, int patch_size);

// Random seeds: one mt19937 engine (options.seed) shuffles each component's
// members and the first k become seeds.
void initialize_seeds_random(const std::vector<int>& cc_labels, const std::vector<int>& cc_sizes,
                             int patch_size, const LloydOptions& options,
                             std::vector<int>& seeds);

// Farthest-point seeds: repeated breadth-first searches from the component's
// lowest vertex, each new seed being the vertex farthest from all earlier
// sources.
void initialize_seeds_FPS_based(const int* indptr, const int* indices, int n,
                                const std::vector<int>& cc_labels,
                                const std::vector<int>& cc_sizes,
                                const std::vector<std::tuple<double, double, double>>& positions,
                                int patch_size, const LloydOptions& options,
                                std::vector<int>& seeds);

// Morton seeds: members sorted along a Morton curve through their positions,
// the middle of each of k equal runs becomes a seed. A NaN or infinite
// coordinate is refused with std::invalid_argument.
void initialize_seeds_morton_code(const std::vector<int>& cc_labels,
                                  const std::vector<int>& cc_sizes,
                                  const std::vector<std::tuple<double, double, double>>& positions,
                                  int patch_size, const LloydOptions& options,
                                  std::vector<int>& seeds, std::vector<int>& morton_order);

// One incremental breadth-first search from source, lowering dist; returns the
// largest finite distance and the lowest vertex that has it.
void furthest_point_bfs(const int* indptr, const int* indices, int n, const int& source,
                        std::vector<int>& dist, int& max_dist, int& farthest);

// Interleaves the low bits of x, y and z into a 32-bit Morton code.
uint32_t morton_code(int x, int y, int z, int bits);

}  // namespace Lloyd
