// Local orders of the blocks of the dissection tree (AMD, METIS nested
// dissection or identity) and the positions they give inside each block.
#include <amd.h>
#include <metis.h>
#include <omp.h>
#include <spdlog/spdlog.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "common/omp_exception.h"
#include "common/timer.h"
#include "ordering/cpu_ordering_patch.h"
#include "ordering/dissection_atomic.h"

namespace tarvo {

namespace detail {

// AMD order of a symmetric pattern with AMD's default controls, no statistics.
int amd_local_order(int n, int* indptr, int* indices, int* P) {
    return amd_order(n, indptr, indices, P, nullptr, nullptr);
}

}  // namespace detail

// Step 3: orders every non-empty block and records each vertex's position in
// its block (local_pos).
void CPUOrdering_PATCH::step3_compute_local_permutations() {
    std::vector<SubGraph> subgraphs;
    {
        Timer timer;
        compute_sub_graphs(subgraphs);
        time_subgraphs_ms += timer.elapsed_ms();
    }
    const int node_count = static_cast<int>(tree.nodes.size());
    const bool serial = use_serial_ordering_path();

    // Orders block i; `parallel` selects the atomic statistics updates.
    auto order_block = [&](int i, bool parallel) {
        SubGraph& sg = subgraphs[i];
        if (sg.n <= 0) return;
        std::vector<int> order;
        Timer timer;
        local_permute(sg.n, sg.xadj.data(), sg.adjncy.data(), order);
        DecompositionNode& node = tree.nodes[i];
        node.local_pos.resize(node.assigned.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            node.local_pos[order[k]] = static_cast<int>(k);
        const double ms = timer.elapsed_ms();  // local_permute through the position loop
        sg = SubGraph();
        if (parallel) {
            detail::atomic_add(time_local_order_sum_ms, ms);
            detail::atomic_add(count_blocks, 1);
        } else {
            time_local_order_sum_ms += ms;
            ++count_blocks;
        }
    };

    if (serial) {
        for (int i = 0; i < node_count; ++i) order_block(i, false);
        return;
    }

    // Blocks differ widely in size (leaves are large, deep separators small),
    // so threads take nodes one at a time, the leaves (highest ids) first.
    OmpExceptionCarrier carrier;
#pragma omp parallel for schedule(dynamic, 1)
    for (int j = 0; j < node_count; ++j) {
        const int i = node_count - 1 - j;
        carrier.run([&] { order_block(i, true); });
    }
    carrier.rethrow();
}

// Builds the subgraph of every tree node's block: entry i of `subgraphs`
// belongs to node i, local ids are positions in `assigned`, and each row keeps
// the graph's adjacency order. The blocks are disjoint, so on the parallel
// path they are built concurrently.
void CPUOrdering_PATCH::compute_sub_graphs(std::vector<SubGraph>& subgraphs) {
    const int node_count = static_cast<int>(tree.nodes.size());
    std::vector<int> position(n, -1);
    subgraphs.clear();
    subgraphs.resize(node_count);
    const std::vector<int>& owner = tree.vertex_to_node;

    auto set_positions = [&](int i) {
        const std::vector<int>& assigned = tree.nodes[i].assigned;
        for (std::size_t j = 0; j < assigned.size(); ++j)
            position[assigned[j]] = static_cast<int>(j);
    };
    auto build = [&](int i) {
        const DecompositionNode& node = tree.nodes[i];
        const std::vector<int>& assigned = node.assigned;
        if (assigned.empty()) return;
        const int t = node.node_id;
        SubGraph& sg = subgraphs[t];
        sg.n = static_cast<int>(assigned.size());
        sg.xadj.assign(assigned.size() + 1, 0);
        for (int j = 0; j < sg.n; ++j) {
            const int v = assigned[j];
            int count = 0;
            for (int k = indptr[v]; k < indptr[v + 1]; ++k)
                if (owner[indices[k]] == t) ++count;
            sg.xadj[j + 1] = sg.xadj[j] + count;
        }
        sg.adjncy.resize(sg.xadj[sg.n]);
        int c = 0;
        for (int j = 0; j < sg.n; ++j) {
            const int v = assigned[j];
            for (int k = indptr[v]; k < indptr[v + 1]; ++k) {
                const int u = indices[k];
                if (owner[u] == t) sg.adjncy[c++] = position[u];
            }
        }
    };

    if (use_serial_ordering_path()) {
        for (int i = 0; i < node_count; ++i) set_positions(i);
        for (int i = 0; i < node_count; ++i) build(i);
        return;
    }
    OmpExceptionCarrier carrier;
#pragma omp parallel
    {
#pragma omp for schedule(dynamic, 16)
        for (int i = 0; i < node_count; ++i) set_positions(i);
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < node_count; ++i) carrier.run([&] { build(i); });
    }
    carrier.rethrow();
}

// Chooses the local order of one block by the configured method; small blocks
// keep their order under AMD.
void CPUOrdering_PATCH::local_permute(int n_, int* xadj, int* adjncy, std::vector<int>& order) {
    if (local_permute_method == "metis") {
        local_permute_metis(n_, xadj, adjncy, order);
    } else if (local_permute_method == "amd") {
        int threshold = 256;
        if (n > 0 && n >= 3000 && static_cast<double>(nnz) / static_cast<double>(n) < 5.5)
            threshold = 512;
        if (!use_serial_ordering_path()) threshold = amd_parallel_threshold;
        if (n_ > threshold)
            local_permute_amd(n_, xadj, adjncy, order);
        else
            local_permute_unity(n_, xadj, adjncy, order);
    } else if (local_permute_method == "unity") {
        local_permute_unity(n_, xadj, adjncy, order);
    } else {
        spdlog::error("Invalid local permutation method: {}", local_permute_method);
        // Identity keeps the permutation valid.
        local_permute_unity(n_, xadj, adjncy, order);
    }
}

// AMD order of one block; blocks without edges keep their order.
void CPUOrdering_PATCH::local_permute_amd(int n_, int* xadj, int* adjncy, std::vector<int>& order) {
    order.resize(n_);
    if (xadj[n_] == 0) {
        for (int k = 0; k < n_; ++k) order[k] = k;
        return;
    }
    const int status = detail::amd_local_order(n_, xadj, adjncy, order.data());
    if (status < AMD_OK) {
        spdlog::error("amd_order failed (status={})", status);
        if (status == AMD_OUT_OF_MEMORY) throw std::bad_alloc();
        throw std::runtime_error("amd_order failed");
    }
}

// METIS nested-dissection order of one block; blocks without edges keep
// their order.
void CPUOrdering_PATCH::local_permute_metis(int n_, int* xadj, int* adjncy,
                                            std::vector<int>& order) {
    order.resize(n_);
    if (xadj[n_] == 0) {
        for (int k = 0; k < n_; ++k) order[k] = k;
        return;
    }
    idx_t nvtxs = n_;
    std::vector<idx_t> iperm(n_);
    const int status =
        METIS_NodeND(&nvtxs, xadj, adjncy, nullptr, nullptr, order.data(), iperm.data());
    if (status != METIS_OK) {
        spdlog::error("METIS_NodeND failed (status={})", status);
        throw std::runtime_error("METIS_NodeND failed");
    }
}

// Identity order.
void CPUOrdering_PATCH::local_permute_unity(int n_, int* /*xadj*/, int* /*adjncy*/,
                                            std::vector<int>& order) {
    order.resize(n_);
    for (int k = 0; k < n_; ++k) order[k] = k;
}

}  // namespace tarvo
