// Ordering driver: maps Options onto the patch-based nested dissection, runs
// it, and lays the result out in etree order on request.
#include "ordering/ordering_driver.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "common/timer.h"
#include "ordering/cpu_ordering_patch.h"

namespace tarvo {

namespace {

// Number of distinct patch ids (all ids are known to be 0 or more).
int count_distinct_patches(const std::vector<int>& ids) {
    const int max_id = *std::max_element(ids.begin(), ids.end());
    if (static_cast<std::size_t>(max_id) <= 2 * ids.size() + 1024) {
        std::vector<char> seen(static_cast<std::size_t>(max_id) + 1, 0);
        int count = 0;
        for (int p : ids) {
            if (!seen[p]) {
                seen[p] = 1;
                ++count;
            }
        }
        return count;
    }
    std::vector<int> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    return static_cast<int>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

// Deepest level whose large subgraphs take vertex-graph separators under
// AUTO, from the graph size and average degree; -1 for none.
int automatic_direct_level(int n, double avg, int nd_levels) {
    if (n < 50000) {
        if (avg < 8.0) return nd_levels;
        if (avg < 20.0) return 1;
        return -1;
    }
    if (avg < 8.0) return -1;
    if (avg < 30.0) return n >= 150000 ? 3 : 2;
    return 3;
}

// Lays perm out block by block from the last tree node down to the root and
// lists the block sizes in the same order.
void layout_etree(const CPUOrdering_PATCH& ordering, int n, OrderingResult& result) {
    const auto& nodes = ordering.tree.nodes;
    const int T = static_cast<int>(nodes.size());
    result.etree.assign(T, 0);
    for (int k = 0; k < T; ++k)
        result.etree[T - 1 - k] = static_cast<int>(nodes[k].assigned.size());
    result.perm.assign(n, -1);
    int offset = 0;
    for (int k = T - 1; k >= 0; --k) {
        const auto& node = nodes[k];
        for (std::size_t r = 0; r < node.assigned.size(); ++r)
            result.perm[offset + node.local_pos[r]] = node.assigned[r];
        offset += static_cast<int>(node.assigned.size());
    }
}

}  // namespace

// Validates the request, configures the dissection from `options`, orders,
// and lays the result out in etree order when asked.
OrderingResult run_patch_ordering(int n, const int* indptr, const int* indices,
                                  const std::vector<int>& node_to_patch, const Options& options,
                                  double* timings) {
    if (options.nd_levels < 0)
        throw std::invalid_argument("tarvo::run_patch_ordering: nd_levels must not be negative");
    if (n <= 0) throw std::invalid_argument("tarvo::run_patch_ordering: n must be positive");
    if (node_to_patch.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("tarvo::run_patch_ordering: node_to_patch.size() != n");
    if (*std::min_element(node_to_patch.begin(), node_to_patch.end()) < 0)
        throw std::invalid_argument("tarvo::run_patch_ordering: patch ids must not be negative");

    CPUOrdering_PATCH ordering;
    if (options.direct_separator_min_nodes >= 0)
        ordering.direct_min_nodes = options.direct_separator_min_nodes;
    switch (options.local_method) {
        case Options::LocalMethod::METIS:
            ordering.local_permute_method = "metis";
            break;
        case Options::LocalMethod::NONE:
            ordering.local_permute_method = "unity";
            break;
        default:
            ordering.local_permute_method = "amd";
            break;
    }

    const double avg = static_cast<double>(indptr[n]) / static_cast<double>(n);
    auto log_direct_level = [&] {
        spdlog::info(
            "TARVO separator: using direct graph separators through level {} for subgraphs "
            "with at least {} nodes (n={} avg_degree={:.3f})",
            ordering.direct_level, ordering.direct_min_nodes, n, avg);
    };
    ordering.direct_level = -1;
    switch (options.separator_method) {
        case Options::SeparatorMethod::QUOTIENT:
            ordering.use_quotient = true;
            break;
        case Options::SeparatorMethod::DIRECT_METIS:
            ordering.use_quotient = false;
            break;
        default:
            ordering.use_quotient = true;
            if (options.direct_separator_max_level >= 0) {
                ordering.direct_level = options.direct_separator_max_level;
                log_direct_level();
            } else if (!options.compute_etree) {
                ordering.direct_level = options.direct_separator_max_level;
            } else if (ordering.direct_min_nodes > n) {
                // too small for vertex-graph separators
            } else {
                ordering.direct_level = automatic_direct_level(n, avg, options.nd_levels);
                if (ordering.direct_level >= 0) log_direct_level();
            }
            break;
    }

    ordering.setGraph(indptr, indices, n, indptr[n]);
    const int num_patches = count_distinct_patches(node_to_patch);
    ordering.node_to_patch = node_to_patch;
    ordering.init_patches(num_patches, ordering.node_to_patch, options.nd_levels);

    OrderingResult result;
    Timer timer;
    ordering.compute_permutation(result.perm);
    timings[0] = timer.elapsed_ms();

    // A graph without edges gives no permutation; then there is no tree either.
    if (options.compute_etree && !result.perm.empty()) {
        timer.restart();
        layout_etree(ordering, n, result);
        timings[1] = timer.elapsed_ms();
    }
    return result;
}

}  // namespace tarvo
