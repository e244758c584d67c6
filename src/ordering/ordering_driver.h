// Internal: runs the patch-based nested dissection for one request.
#pragma once

#include <vector>

#include "ordering/options.h"

namespace tarvo {

// Configures a CPUOrdering_PATCH from `options`, runs it on the normalised graph
// (n >= 1) with the given patch id of every vertex, and returns the permutation
// (and, with compute_etree, the block sizes in etree layout). timings[0] receives
// the dissection time and timings[1] the etree layout time, in milliseconds;
// the caller zeroes both. Internal to the ordering sources.
OrderingResult run_patch_ordering(int n, const int* indptr, const int* indices,
                                  const std::vector<int>& node_to_patch, const Options& options,
                                  double* timings);

}  // namespace tarvo
