// Patch quotient graph, local quotient graphs and induced subgraphs.
#include <algorithm>

#include "common/timer.h"
#include "ordering/cpu_ordering_patch.h"
#include "ordering/dissection_atomic.h"
#include "ordering/stamp_map.h"

namespace tarvo {

namespace {

// Scratch of one thread for local quotient graphs (patch ids); reused across
// calls and orderings.
thread_local detail::StampMap local_patch_map;

// Renumbers ids densely in increasing order when the largest id is far above
// the vertex count, where a flag per id would cost too much memory.
int compact_sparse_ids(std::vector<int>& ids) {
    std::vector<int> distinct(ids);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (int& id : ids)
        id = static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), id) -
                              distinct.begin());
    return static_cast<int>(distinct.size());
}

}  // namespace

// Step 1: dense patch ids, vertices per patch and the patch quotient graph.
void CPUOrdering_PATCH::step1_compute_quotient_graph() {
    Timer timer;

    // Compaction: close the gaps between ids, keeping their order.
    int max_id = -1;
    for (int p : node_to_patch) max_id = std::max(max_id, p);
    const std::size_t id_range =
        std::max<std::size_t>(static_cast<std::size_t>(max_id) + 1, std::max(num_patches, 0));
    if (id_range == 0) {
        num_patches = 0;
    } else if (id_range <= 2 * static_cast<std::size_t>(n) + 1024) {
        std::vector<int> absent_before(id_range, 1);
        for (int p : node_to_patch) absent_before[p] = 0;
        for (std::size_t i = 1; i < absent_before.size(); ++i)
            absent_before[i] += absent_before[i - 1];
        for (int& p : node_to_patch) p -= absent_before[p];
        num_patches = static_cast<int>(id_range) - absent_before.back();
    } else {
        num_patches = compact_sparse_ids(node_to_patch);
    }
    time_compact_ms += timer.elapsed_ms();

    // Per-patch vertex lists (ascending), kept as one bucketed array.
    timer.restart();
    const int P = num_patches;
    patch_counts.assign(P, 0);
    for (int v = 0; v < n; ++v) ++patch_counts[node_to_patch[v]];
    std::vector<int> patch_start(static_cast<std::size_t>(P) + 1, 0);
    for (int p = 0; p < P; ++p) patch_start[p + 1] = patch_start[p] + patch_counts[p];
    std::vector<int> patch_vertices(n);
    {
        std::vector<int> cursor(patch_start.begin(), patch_start.end() - 1);
        for (int v = 0; v < n; ++v) patch_vertices[cursor[node_to_patch[v]]++] = v;
    }
    time_patch_nodes_ms += timer.elapsed_ms();

    // Adjacency: the distinct neighbour patches of every patch, first-seen order.
    timer.restart();
    Qp.assign(static_cast<std::size_t>(P) + 1, 0);
    Qi.clear();
    {
        std::vector<int> marker(P, -1);
        for (int p = 0; p < P; ++p) {
            for (int s = patch_start[p]; s < patch_start[p + 1]; ++s) {
                const int u = patch_vertices[s];
                for (int k = indptr[u]; k < indptr[u + 1]; ++k) {
                    const int q = node_to_patch[indices[k]];
                    if (q != p && marker[q] != p) {
                        marker[q] = p;
                        Qi.push_back(q);
                    }
                }
            }
            Qp[p + 1] = static_cast<int>(Qi.size());
        }
    }
    time_adjacency_ms += timer.elapsed_ms();

    // Compressed rows: every row ascending.
    timer.restart();
    for (int p = 0; p < P; ++p) std::sort(Qi.begin() + Qp[p], Qi.begin() + Qp[p + 1]);
    Q_n = P;
    time_csr_ms += timer.elapsed_ms();
}

// Quotient graph restricted to the patches that `vertices` touches, numbered
// in ascending patch order and weighted by the current patch sizes.
void CPUOrdering_PATCH::compute_local_quotient_graph(std::vector<int>& vertices, int& local_n,
                                                     std::vector<int>& xadj,
                                                     std::vector<int>& adjncy,
                                                     std::vector<int>& vwgt,
                                                     std::vector<int>& local_patches) {
    xadj.clear();
    adjncy.clear();
    vwgt.clear();
    local_patches.clear();

    detail::StampMap& map = local_patch_map;
    map.begin(static_cast<std::size_t>(num_patches));
    for (int v : vertices) {
        const int p = node_to_patch[v];
        if (!map.contains(p)) {
            map.set(p, -1);
            local_patches.push_back(p);
        }
    }
    std::sort(local_patches.begin(), local_patches.end());
    local_n = static_cast<int>(local_patches.size());
    std::size_t entries = 0;
    for (int i = 0; i < local_n; ++i) {
        const int p = local_patches[i];
        map.set(p, i);
        entries += static_cast<std::size_t>(Qp[p + 1] - Qp[p]);
    }

    xadj.assign(static_cast<std::size_t>(local_n) + 1, 0);
    adjncy.reserve(entries);
    vwgt.resize(local_n);
    for (int i = 0; i < local_n; ++i) {
        const int p = local_patches[i];
        vwgt[i] = detail::atomic_load(patch_counts[p]);
        for (int k = Qp[p]; k < Qp[p + 1]; ++k) {
            const int q = Qi[k];
            if (map.contains(q)) adjncy.push_back(map.position(q));
        }
        xadj[i + 1] = static_cast<int>(adjncy.size());
    }
}

// Subgraph induced by `vertices` in local numbering (vertex i is vertices[i]).
// Key 0 maps the set itself; another key reads membership from mark and
// local_index, which the caller has set for the set.
void CPUOrdering_PATCH::build_subgraph_csr(const std::vector<int>& vertices, SubGraph& subgraph,
                                           int key) const {
    const int m = static_cast<int>(vertices.size());
    subgraph.n = m;
    if (m == 0) {
        subgraph.xadj.clear();
        subgraph.adjncy.clear();
        return;
    }

    detail::StampMap* map = nullptr;
    if (key == 0) {
        map = &detail::separator_scratch();
        map->begin(static_cast<std::size_t>(n));
        for (int i = 0; i < m; ++i) map->set(vertices[i], i);
    }
    // Local index of u, or -1 when u is outside the set.
    auto local_of = [&](int u) -> int {
        if (map) return map->contains(u) ? map->position(u) : -1;
        return detail::relaxed_load(mark[u]) == key ? local_index[u] : -1;
    };

    subgraph.xadj.assign(static_cast<std::size_t>(m) + 1, 0);
    for (int i = 0; i < m; ++i) {
        const int v = vertices[i];
        int count = 0;
        for (int k = indptr[v]; k < indptr[v + 1]; ++k)
            if (local_of(indices[k]) != -1) ++count;
        subgraph.xadj[i + 1] = subgraph.xadj[i] + count;
    }
    subgraph.adjncy.resize(subgraph.xadj[m]);
    for (int i = 0; i < m; ++i) {
        const int v = vertices[i];
        int cursor = subgraph.xadj[i];
        for (int k = indptr[v]; k < indptr[v + 1]; ++k) {
            const int u = local_of(indices[k]);
            if (u != -1) subgraph.adjncy[cursor++] = u;
        }
    }
}

}  // namespace tarvo
