// Labelling of connected components by breadth-first search.
#include <spdlog/spdlog.h>

#include "clustering/create_clusters.h"
#include "common/timer.h"

// Gives every vertex the label of its component; components are numbered in
// increasing order of their lowest vertex. Returns the component count.
int ConnectedComponent::compute(const int* indptr, const int* indices, int n,
                                std::vector<int>& labels) {
    labels.assign(static_cast<size_t>(n > 0 ? n : 0), -1);
    std::vector<int> queue;
    queue.reserve(labels.size());
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (labels[i] != -1) continue;
        const int label = count++;
        labels[i] = label;
        queue.push_back(i);
        for (size_t head = 0; head < queue.size(); ++head) {
            const int u = queue[head];
            for (int e = indptr[u]; e < indptr[u + 1]; ++e) {
                const int v = indices[e];
                if (labels[v] == -1) {
                    labels[v] = label;
                    queue.push_back(v);
                }
            }
        }
        queue.clear();
    }
    spdlog::info("Connected components: {}", count);
    return count;
}

// Labels the components, logs their count with the time taken and counts the
// vertices of each.
void compute_connected_components(int n, const int* indptr, const int* indices,
                                  std::vector<int>& cc_labels, int& num_cc,
                                  std::vector<int>& cc_sizes) {
    tarvo::Timer timer;
    num_cc = ConnectedComponent::compute(indptr, indices, n, cc_labels);
    spdlog::info("Connected components: {} ({:.2f} ms)", num_cc, timer.elapsed_ms());
    cc_sizes.assign(static_cast<size_t>(num_cc), 0);
    for (int label : cc_labels) ++cc_sizes[label];
}

namespace Lloyd {

// Components handed to seed selection: searched, or the whole graph as one.
void prepare_components(int n, const int* indptr, const int* indices, const LloydOptions& options,
                        std::vector<int>& cc_labels, int& num_cc, std::vector<int>& cc_sizes) {
    if (options.use_connected_components) {
        spdlog::info("Step 1: Connected components");
        compute_connected_components(n, indptr, indices, cc_labels, num_cc, cc_sizes);
        return;
    }
    spdlog::info("Step 1: Connected components disabled; assuming one CC");
    num_cc = 1;
    cc_labels.assign(static_cast<size_t>(n), 0);
    cc_sizes.assign(1, n);
}

}  // namespace Lloyd
