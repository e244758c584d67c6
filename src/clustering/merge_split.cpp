// Merging of small adjacent clusters and splitting of oversized ones between
// outer Lloyd iterations.
#include "clustering/merge_split.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace Lloyd {

namespace {

// Merge candidate: size sum and the two labels (a < b).
struct MergeCandidate {
    int sum;
    int a;
    int b;
};

// Pairs adjacent clusters greedily by ascending size sum, absorbs the higher
// label into the lower, then removes absorbed seeds by swap-remove from the
// highest label down and relabels the vertices. final_label receives the new
// number of every label on entry when something was merged.
int merge_and_renumber(const int* indptr, const int* indices, int n, std::vector<int>& cluster,
                       const std::vector<int>& sizes, int k, int patch_size,
                       std::vector<int>& seeds, std::vector<bool>& changed,
                       std::vector<int>& final_label) {
    std::vector<std::pair<int, int>> pairs;
    for (int v = 0; v < n; ++v) {
        const int a = cluster[v];
        if (a < 0 || a >= k) continue;
        for (int e = indptr[v]; e < indptr[v + 1]; ++e) {
            const int b = cluster[indices[e]];
            if (b < 0 || b >= k || a >= b) continue;
            pairs.emplace_back(a, b);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::vector<MergeCandidate> candidates;
    for (const auto& [a, b] : pairs) {
        const int s = sizes[a] + sizes[b];
        if (s <= patch_size) candidates.push_back({s, a, b});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const MergeCandidate& x, const MergeCandidate& y) { return x.sum < y.sum; });

    changed.assign(static_cast<size_t>(k), false);
    std::vector<int> remap(static_cast<size_t>(k), -1);
    std::vector<char> used(static_cast<size_t>(k), 0);
    int merged = 0;
    for (const MergeCandidate& c : candidates) {
        if (used[c.a] || used[c.b]) continue;
        used[c.a] = used[c.b] = 1;
        changed[c.b] = true;
        remap[c.b] = c.a;
        ++merged;
    }
    if (merged == 0) return 0;

    // Swap-remove the absorbed labels, highest first; slot[j] is the label on
    // entry of the cluster now standing at slot j.
    std::vector<int> slot(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j) slot[j] = j;
    std::vector<char> moved(static_cast<size_t>(k), 0);
    for (int r = k - 1; r >= 0; --r) {
        if (!changed[r]) continue;
        const int last = static_cast<int>(seeds.size()) - 1;
        if (r != last) {
            seeds[r] = seeds[last];
            slot[r] = slot[last];
            remap[slot[r]] = r;
            moved[slot[r]] = 1;
        }
        seeds.pop_back();
    }

    // Final number of every label on entry.
    final_label.assign(static_cast<size_t>(k), -1);
    for (int j = 0; j < k; ++j)
        if (!changed[j]) final_label[j] = moved[j] ? remap[j] : j;
    for (int j = 0; j < k; ++j)
        if (changed[j]) final_label[j] = final_label[remap[j]];

#pragma omp parallel for schedule(static)
    for (int v = 0; v < n; ++v) {
        const int x = cluster[v];
        if (x >= 0 && x < k) cluster[v] = final_label[x];
    }
    return merged;
}

}  // namespace

// Merges pairs of adjacent clusters whose combined size fits patch_size and
// renumbers labels and seeds densely; returns the number of pairs merged.
int merge_clusters(const int* indptr, const int* indices, int n, std::vector<int>& cluster,
                   const std::vector<int>& sizes, int k, int patch_size,
                   std::vector<int>& seeds, std::vector<bool>& changed) {
    std::vector<int> final_label;
    return merge_and_renumber(indptr, indices, n, cluster, sizes, k, patch_size, seeds, changed,
                              final_label);
}

// Appends the first same-cluster neighbour of every seed whose cluster is
// larger than patch_size.
int split_clusters(const int* indptr, const int* indices, const std::vector<int>& cluster,
                   const std::vector<int>& sizes, int patch_size, std::vector<int>& seeds) {
    const size_t count = seeds.size();
    const int num_sizes = static_cast<int>(sizes.size());
    std::vector<int> added;
    for (size_t i = 0; i < count; ++i) {
        const int s = seeds[i];
        const int x = cluster[s];
        if (x < 0 || x >= num_sizes || sizes[x] <= patch_size) continue;
        for (int e = indptr[s]; e < indptr[s + 1]; ++e) {
            const int u = indices[e];
            if (cluster[u] == x) {
                added.push_back(u);
                break;
            }
        }
    }
    seeds.insert(seeds.end(), added.begin(), added.end());
    return static_cast<int>(added.size());
}

// Merges (when enabled), then splits (when enabled), logging both counts.
void merge_and_split_clusters(const int* indptr, const int* indices, int n,
                              std::vector<int>& cluster, const std::vector<int>& sizes, int k,
                              int patch_size, const LloydOptions& options,
                              std::vector<int>& seeds, std::vector<bool>& changed) {
    int merged = 0;
    std::vector<int> final_label;
    if (options.enable_merge) {
        merged = merge_and_renumber(indptr, indices, n, cluster, sizes, k, patch_size, seeds,
                                    changed, final_label);
    } else {
        changed.assign(static_cast<size_t>(k), false);
    }
    spdlog::info("  merge_and_split: merged {} cluster pairs", merged);

    int split = 0;
    if (options.enable_split) {
        if (merged == 0) {
            split = split_clusters(indptr, indices, cluster, sizes, patch_size, seeds);
        } else {
            // Sizes under the new numbering: every label on entry adds its
            // count to the label that its vertices carry now.
            std::vector<int> new_sizes(static_cast<size_t>(k - merged), 0);
            for (int j = 0; j < k; ++j) new_sizes[final_label[j]] += sizes[j];
            split = split_clusters(indptr, indices, cluster, new_sizes, patch_size, seeds);
        }
    }
    spdlog::info("  merge_and_split: split {} oversized clusters", split);
}

}  // namespace Lloyd
