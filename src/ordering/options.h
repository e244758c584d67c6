// Settings of one ordering request and its result.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvo {

// Settings of one ordering request. A plain, trivially copyable record: callers
// pass it by const reference and copy it when they need a variant.
struct Options {
    enum class SeparatorMethod : std::int32_t { AUTO = 0, QUOTIENT = 1, DIRECT_METIS = 2 };
    enum class LocalMethod : std::int32_t { AMD = 0, METIS = 1, NONE = 2 };
    enum class PatchMethod : std::int32_t { LLOYD = 0, METIS = 1, GREEDY = 2 };
    enum class LloydSeedMethod : std::int32_t { RANDOM = 0, MORTON = 1, FPS = 2 };

    std::int32_t nd_levels = 9;                   // largest depth of the dissection tree
    std::int32_t patch_size = 512;                // target vertices per patch
    SeparatorMethod separator_method = SeparatorMethod::QUOTIENT;
    std::int32_t direct_separator_max_level = -1; // AUTO: deepest level with vertex separators
    std::int32_t direct_separator_min_nodes = -1; // negative keeps the built-in 4096
    bool compute_etree = false;                   // lay out perm by tree node and fill etree
    bool use_gpu = true;                          // stored only; no ordering step reads it
    LocalMethod local_method = LocalMethod::AMD;
    PatchMethod patch_method = PatchMethod::GREEDY;
    std::int32_t lloyd_iters = 2;
    std::int32_t lloyd_seed = 42;
    LloydSeedMethod lloyd_seed_method = LloydSeedMethod::RANDOM;
};

// Result of an ordering: the new-to-old permutation (perm[k] is the input vertex
// placed at position k; empty when no permutation was produced) and, when
// compute_etree was set, the block sizes of the dissection tree in layout order
// (deepest level first, root separator last).
struct OrderingResult {
    std::vector<int> perm;
    std::vector<int> etree;
};

}  // namespace tarvo
