// State, set-up and tree depth of the patch-based nested dissection.
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

#include "ordering/cpu_ordering_patch.h"

namespace tarvo {

CPUOrdering_PATCH::CPUOrdering_PATCH() = default;
CPUOrdering_PATCH::~CPUOrdering_PATCH() = default;

// Borrows the normalised graph; nothing is checked or copied.
void CPUOrdering_PATCH::setGraph(const int* indptr_, const int* indices_, int n_, int nnz_) {
    indptr = indptr_;
    indices = indices_;
    n = n_;
    nnz = nnz_;
}

// Takes the patch assignment, sizes the per-vertex arrays and the tree, and
// fixes the depth L of the tree from the patch count and nd_levels.
void CPUOrdering_PATCH::init_patches(int num_patches_, std::vector<int>& node_to_patch_,
                                     int nd_levels) {
    // A negative depth would leave the tree without a root.
    if (nd_levels < 0)
        throw std::invalid_argument(
            "CPUOrdering_PATCH::init_patches: nd_levels must not be negative");
    if (num_patches_ < 1)
        throw std::invalid_argument(
            "CPUOrdering_PATCH::init_patches: num_patches must be positive");
    if (n < 0 || node_to_patch_.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("CPUOrdering_PATCH::init_patches: node_to_patch.size() != n");
    for (int p : node_to_patch_)
        if (p < 0)
            throw std::invalid_argument(
                "CPUOrdering_PATCH::init_patches: patch ids must not be negative");

    num_patches = num_patches_;
    if (&node_to_patch_ != &node_to_patch) node_to_patch = node_to_patch_;

    mark.assign(n, 0);
    local_index.assign(n, -1);

    int k = static_cast<int>(std::log2(static_cast<double>(num_patches)));
    if (direct_level >= k) {
        k = 0;
        while ((static_cast<std::int64_t>(1) << k) < num_patches) ++k;
    }
    const int levels = nd_levels < k ? nd_levels : k;
    spdlog::info("The final number of levels is: {}", levels);

    initial_num_patches = num_patches;
    const std::size_t node_count = (static_cast<std::size_t>(1) << (levels + 1)) - 1;
    tree.nodes.resize(node_count);
    tree.max_level = levels;
    tree.vertex_to_node.resize(n, 0);
    tree.is_separator.assign(n, 0);
}

// Returns the object to its state before setGraph; configuration, patch
// assignment and quotient graph stay.
void CPUOrdering_PATCH::reset() {
    reset_timing_stats();
    n = 0;
    nnz = 0;
    indptr = nullptr;
    indices = nullptr;
    num_patches = -1;
    initial_num_patches = -1;
    tree.max_level = -1;
    mark.clear();
    local_index.clear();
    tree.nodes.clear();
    tree.is_separator.clear();
    tree.vertex_to_node.clear();
}

// Zeroes every timing and counter of one compute_permutation.
void CPUOrdering_PATCH::reset_timing_stats() {
    time_quotient_s = time_decompose_s = time_local_s = time_assemble_s = 0.0;
    time_total_ms = 0.0;
    time_compact_ms = time_patch_nodes_ms = time_adjacency_ms = time_csr_ms = 0.0;
    time_partition_sum_ms = time_separator_sum_ms = time_bookkeeping_sum_ms = 0.0;
    count_nodes = 0;
    count_separator_vertices = 0;
    time_subgraphs_ms = time_local_order_sum_ms = 0.0;
    count_blocks = 0;
}

// Small graphs are dissected and ordered without an OpenMP region.
bool CPUOrdering_PATCH::use_serial_ordering_path() const {
    return n > 0 && n <= serial_path_threshold;
}

double CPUOrdering_PATCH::compute_separator_ratio() { return separator_ratio; }

}  // namespace tarvo
