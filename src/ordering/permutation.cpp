// The ordering pipeline (quotient graph, tree, local orders, assembly) and
// the layout of the tree's blocks in the permutation.
#include <spdlog/spdlog.h>

#include <vector>

#include "common/timer.h"
#include "ordering/cpu_ordering_patch.h"

namespace tarvo {

// Runs steps 1 to 4 on the configured object and logs their timings. A graph
// that is not set or has no edges is refused with an error line; `perm` is
// then left untouched.
void CPUOrdering_PATCH::compute_permutation(std::vector<int>& perm) {
    reset_timing_stats();
    if (indptr == nullptr || indices == nullptr || n == 0 || nnz == 0) {
        spdlog::error("Graph not set. Please call setGraph() before compute_permutation().");
        return;
    }

    Timer total;
    Timer step;
    step1_compute_quotient_graph();
    time_quotient_s = step.elapsed_ms() / 1000.0;
    step.restart();
    step2_create_decomposition_tree();
    time_decompose_s = step.elapsed_ms() / 1000.0;
    step.restart();
    step3_compute_local_permutations();
    time_local_s = step.elapsed_ms() / 1000.0;
    step.restart();
    step4_assemble_final_permutation(perm);
    time_assemble_s = step.elapsed_ms() / 1000.0;
    time_total_ms = total.elapsed_ms();

    const int q_edges = Qp.empty() ? 0 : Qp.back();
    spdlog::info(
        "TARVO CPU ordering timing: total={:.3f} ms quotient={:.3f} ms decompose={:.3f} ms "
        "local={:.3f} ms assemble={:.3f} ms",
        time_total_ms, time_quotient_s * 1000.0, time_decompose_s * 1000.0, time_local_s * 1000.0,
        time_assemble_s * 1000.0);
    spdlog::info(
        "TARVO CPU ordering timing: quotient compact={:.3f} ms patch_nodes={:.3f} ms "
        "adjacency={:.3f} ms csr={:.3f} ms patches={} q_edges={}",
        time_compact_ms, time_patch_nodes_ms, time_adjacency_ms, time_csr_ms, Q_n, q_edges);
    spdlog::info(
        "TARVO CPU ordering timing: decompose partition_sum={:.3f} ms separator_sum={:.3f} ms "
        "bookkeeping_sum={:.3f} ms nodes={} separator_vertices={}",
        time_partition_sum_ms, time_separator_sum_ms, time_bookkeeping_sum_ms, count_nodes,
        count_separator_vertices);
    spdlog::info(
        "TARVO CPU ordering timing: local subgraphs={:.3f} ms local_order_sum={:.3f} ms "
        "blocks={}",
        time_subgraphs_ms, time_local_order_sum_ms, count_blocks);
}

// Step 4: block offsets by etree_order, then every vertex at offset + its
// position inside the block.
void CPUOrdering_PATCH::step4_assemble_final_permutation(std::vector<int>& perm) {
    if (etree_order == "post_order") {
        post_order_offset_computation(0, 0);
    } else if (etree_order == "level_order") {
        level_order_offset_computation();
    } else {
        spdlog::error("Unknown etree order. Use post_order or level_order");
        // Fall back to post-order so that every block has an offset.
        post_order_offset_computation(0, 0);
    }

    perm.assign(n, -1);
    for (const DecompositionNode& node : tree.nodes) {
        const std::size_t size = node.assigned.size();
        for (std::size_t i = 0; i < size; ++i)
            perm[node.offset + node.local_pos[i]] = node.assigned[i];
    }
}

// Lays out the subtree of `node` from `offset` on: left subtree, right
// subtree, then the node's own block. Returns the first offset after it.
int CPUOrdering_PATCH::post_order_offset_computation(int offset, int node) {
    DecompositionNode& d = tree.nodes[node];
    if (d.left != -1) offset = post_order_offset_computation(offset, d.left);
    if (d.right != -1) offset = post_order_offset_computation(offset, d.right);
    d.offset = offset;
    return offset + static_cast<int>(d.assigned.size());
}

// Lays out the blocks from the last node down to the root: deepest level
// first, root separator last.
void CPUOrdering_PATCH::level_order_offset_computation() {
    int sum = 0;
    for (int i = static_cast<int>(tree.nodes.size()) - 1; i >= 0; --i) {
        tree.nodes[i].offset = sum;
        sum += static_cast<int>(tree.nodes[i].assigned.size());
    }
}

}  // namespace tarvo
