// Dissection tree: level-by-level splits of the vertex set, on the patch
// quotient graph or by METIS vertex separators of the vertex graph.
#include <metis.h>
#include <omp.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "common/omp_exception.h"
#include "common/timer.h"
#include "ordering/cpu_ordering_patch.h"
#include "ordering/dissection_atomic.h"
#include "ordering/metis_options.h"

namespace tarvo {

namespace {

// Global-to-local patch map of one thread; entries are written for the
// patches of the current set before they are read, so it is never cleared.
thread_local std::vector<int> partition_patch_map;

}  // namespace

// Step 2: builds the dissection tree.
void CPUOrdering_PATCH::step2_create_decomposition_tree() { decompose(); }

// Runs decompose_node over the tree level by level, serially or with the
// nodes of each level spread over the threads of one parallel region.
void CPUOrdering_PATCH::decompose() {
    const int node_count = static_cast<int>(tree.nodes.size());
    if (node_count == 0) return;  // init_patches never leaves a tree without a root
    std::vector<DecompositionInfo> infos(node_count);
    infos[0].vertices.resize(n);
    for (int v = 0; v < n; ++v) infos[0].vertices[v] = v;

    const int max_level = tree.max_level;
    if (use_serial_ordering_path()) {
        for (int d = 0; d <= max_level; ++d) {
            const int first = (1 << d) - 1;
            const int last = (1 << (d + 1)) - 2;
            for (int id = first; id <= last; ++id) decompose_node(id, d, infos);
        }
        return;
    }

    OmpExceptionCarrier carrier;
#pragma omp parallel
    {
        const int t = omp_get_num_threads();
        const int i = omp_get_thread_num();
        for (int d = 0; d <= max_level; ++d) {
            const int first = (1 << d) - 1;
            const int k = 1 << d;
            const int q = k / t;
            const int r = k % t;
            const int begin = i < r ? i * (q + 1) : r + i * q;
            const int count = i < r ? q + 1 : q;
            for (int pos = begin; pos < begin + count; ++pos)
                carrier.run([&] { decompose_node(first + pos, d, infos); });
#pragma omp barrier
        }
    }
    carrier.rethrow();
}

// Processes one tree node: keeps its set as a leaf, or splits it into a
// separator (the node's block) and two halves for its children.
void CPUOrdering_PATCH::decompose_node(int node_id, int level,
                                       std::vector<DecompositionInfo>& infos) {
    std::vector<int>& V = infos[node_id].vertices;
    const int p = infos[node_id].parent_id;
    if (V.empty()) return;
    detail::atomic_add(count_nodes, 1);

    if (node_id == -1 || (node_id != 0 && p == -1)) {
        spdlog::error("The info is not initialized correctly.");
        spdlog::error("The level is {}", level);
        spdlog::error("The node_id {}, and parent_id {}", node_id, p);
    }

    DecompositionNode& node = tree.nodes[node_id];
    if (level == tree.max_level) {
        node.left = node.right = -1;
        node.node_id = node_id;
        node.parent = p;
        node.level = level;
        for (int v : V) tree.vertex_to_node[v] = node_id;
        node.assigned = std::move(V);
        V = std::vector<int>();
        node.processed = true;
        return;
    }

    const int size = static_cast<int>(V.size());
    std::vector<int> where;
    const bool quotient_split = use_quotient && (direct_level < level || size < direct_min_nodes);
    if (quotient_split) {
        Timer timer;
        two_way_Q_partition(node_id, V, where);
        detail::atomic_add(time_partition_sum_ms, timer.elapsed_ms());
        timer.restart();
        compute_vertex_separator(node_id, V, where);
        detail::atomic_add(time_separator_sum_ms, timer.elapsed_ms());
    } else {
        Timer timer;
        SubGraph subgraph;
        build_subgraph_csr(V, subgraph, 0);
        where.assign(size, 0);
        idx_t nvtxs = subgraph.n;
        idx_t sepsize = 0;
        const int status =
            METIS_ComputeVertexSeparator(&nvtxs, subgraph.xadj.data(), subgraph.adjncy.data(),
                                         nullptr, nullptr, &sepsize, where.data());
        if (status != METIS_OK) {
            spdlog::error("MetisPatcher: METIS_ComputeVertexSeparator failed (status={})", status);
            throw std::runtime_error("METIS_ComputeVertexSeparator failed");
        }
        detail::atomic_add(time_separator_sum_ms, timer.elapsed_ms());
    }

    Timer timer;
    std::vector<int> separator, left_half, right_half;
    for (int i = 0; i < size; ++i) {
        const int v = V[i];
        switch (where[i]) {
            case 0:
                left_half.push_back(v);
                break;
            case 1:
                right_half.push_back(v);
                break;
            case 2:
                separator.push_back(v);
                tree.is_separator[v] = 1;
                tree.vertex_to_node[v] = node_id;
                break;
            default:
                spdlog::info("The where is invalid");
                break;
        }
    }
    detail::atomic_add(count_separator_vertices, static_cast<std::int64_t>(separator.size()));

    const int left = left_half.empty() ? -1 : 2 * node_id + 1;
    const int right = right_half.empty() ? -1 : 2 * node_id + 2;
    for (int v : separator) detail::atomic_decrement(patch_counts[node_to_patch[v]]);

    node.left = left;
    node.right = right;
    node.node_id = node_id;
    node.parent = p;
    node.level = level;
    node.assigned = std::move(separator);
    node.processed = true;

    V = std::vector<int>();  // the set now lives in the children
    if (left != -1) {
        infos[left].parent_id = node_id;
        infos[left].vertices = std::move(left_half);
    }
    if (right != -1) {
        infos[right].parent_id = node_id;
        infos[right].vertices = std::move(right_half);
    }
    detail::atomic_add(time_bookkeeping_sum_ms, timer.elapsed_ms());
}

// Sides of the vertices from a two-way partition of the patches they lie in:
// the whole quotient graph at the root, the local quotient graph elsewhere.
void CPUOrdering_PATCH::two_way_Q_partition(int node_id, std::vector<int>& vertices,
                                            std::vector<int>& where) {
    std::vector<int> part;
    where.resize(vertices.size());
    if (node_id == 0) {
        // The root is the only node of its level: no other thread touches the weights.
        compute_bipartition(Q_n, Qp.data(), Qi.data(), patch_counts, part);
        for (std::size_t i = 0; i < vertices.size(); ++i)
            where[i] = part[node_to_patch[vertices[i]]];
        return;
    }

    int local_n = 0;
    std::vector<int> xadj, adjncy, vwgt, local_patches;
    compute_local_quotient_graph(vertices, local_n, xadj, adjncy, vwgt, local_patches);
    compute_bipartition(local_n, xadj.data(), adjncy.data(), vwgt, part);

    std::vector<int>& map = partition_patch_map;
    if (map.size() < static_cast<std::size_t>(Q_n)) map.resize(Q_n);
    for (int i = 0; i < local_n; ++i) map[local_patches[i]] = i;
    for (std::size_t i = 0; i < vertices.size(); ++i)
        where[i] = part[map[node_to_patch[vertices[i]]]];
}

// METIS two-way k-way partition of a vertex-weighted graph (objective: total
// communication volume); `part` gets 0 or 1 per vertex.
void CPUOrdering_PATCH::compute_bipartition(int n_, int* xadj, int* adjncy, std::vector<int>& vwgt,
                                            std::vector<int>& part) {
    idx_t options[METIS_NOPTIONS];
    set_kway_volume_options(options);

    part.resize(n_);
    idx_t nvtxs = n_;
    idx_t ncon = 1;
    idx_t nparts = 2;
    idx_t objval = 0;
    const int status =
        METIS_PartGraphKway(&nvtxs, &ncon, xadj, adjncy, vwgt.data(), nullptr, nullptr, &nparts,
                            nullptr, nullptr, options, &objval, part.data());
    if (status != METIS_OK) {
        spdlog::error("MetisPatcher: METIS_PartGraphKway failed (status={})", status);
        throw std::runtime_error("METIS_PartGraphKway failed");
    }
}

}  // namespace tarvo
