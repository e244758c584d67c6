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
