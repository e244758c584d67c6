// Lloyd patcher: runs the GPU Lloyd clustering and turns its cluster labels
// into dense patch ids.
#include "ordering/lloyd_patcher.h"

#include <omp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "clustering/create_clusters.h"
#include "common/timer.h"

namespace tarvo {

namespace {

constexpr int kSerialRenumberMax = 4096;

}  // namespace

// Maps each label onto its position in the sorted list of distinct labels.
void renumber_cluster_labels(std::vector<int>& labels) {
    std::vector<int> distinct(labels);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (!distinct.empty() && distinct.front() < 0)
        throw std::runtime_error("LloydPatcher: unassigned vertex in cluster assignment");
    const long long n = static_cast<long long>(labels.size());
    const int threads = n <= kSerialRenumberMax ? 1 : omp_get_max_threads();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long long i = 0; i < n; ++i)
        labels[i] = static_cast<int>(
            std::lower_bound(distinct.begin(), distinct.end(), labels[i]) - distinct.begin());
}

// Clusters the graph with the GPU Lloyd clustering and renumbers the labels.
void LloydPatcher::compute(int n, const int* indptr, const int* indices,
                           std::vector<int>& node_to_patch) {
    if (patch_size < 1) throw std::invalid_argument("LloydPatcher: patch_size must be positive");
    LloydOptions record;
    record.seed_method = lloyd_seed_method;  // values other than 1 and 2 seed randomly
    record.backend = 1;
    record.reserved = 3;
    record.lloyd_iters = lloyd_iters;
    record.max_iters = 100;
    record.morton_bits = 10;
    record.seed = lloyd_seed;
    record.enable_merge = false;
    record.enable_split = true;
    record.use_connected_components = false;
    record.verbosity = 0;

    spdlog::info("LloydPatcher: n={} patch_size={} lloyd_iters={}", n, patch_size, lloyd_iters);
    Timer timer;
    create_clusters(n, indptr, indices, patch_size, &record, node_to_patch, nullptr);
    spdlog::info("LloydPatcher: create_clusters took {} (ms)",
                 static_cast<long long>(timer.elapsed_ms()));
    spdlog::info("LloydPatcher: create_clusters uses GPU backend");

    if (node_to_patch.size() != static_cast<size_t>(n))
        throw std::runtime_error("LloydPatcher: invalid cluster assignment size");
    renumber_cluster_labels(node_to_patch);
    spdlog::debug("LloydPatcher: done — {} nodes assigned", n);
}

}  // namespace tarvo
