// Patch-based nested dissection on the CPU.
//
// One object serves one ordering request: configure it, hand it the normalised
// graph (setGraph) and a patch id per vertex (init_patches), then call
// compute_permutation. The dissection tree stays on the object afterwards.
//
// Stages, one source each:
//   dissection_setup.cpp   state, set-up, depth of the tree
//   quotient_graph.cpp     patch quotient graph and induced subgraphs
//   vertex_separator.cpp   vertex separators from a two-way partition
//   dissection_tree.cpp    the dissection tree, level by level
//   local_ordering.cpp     local orders of the tree's blocks
//   permutation.cpp        offsets, assembly and the ordering pipeline
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

class CPUOrdering_PATCH {
public:
    // One node of the dissection tree (heap numbering: children 2i+1, 2i+2).
    struct DecompositionNode {
        int left = -1;   // left child that received vertices, or -1
        int right = -1;  // right child that received vertices, or -1
        int node_id = -1;
        int parent = -1;
        int level = -1;
        int offset = -1;             // first position of the block in perm
        std::vector<int> assigned;   // vertices of the block, ascending
        std::vector<int> local_pos;  // position of assigned[i] inside the block
        bool processed = false;
    };

    struct DecompositionTree {
        int max_level = -1;
        std::vector<DecompositionNode> nodes;
        std::vector<char> is_separator;   // per vertex
        std::vector<int> vertex_to_node;  // per vertex
    };

    // Work item of one tree node while the tree is built.
    struct DecompositionInfo {
        int parent_id = -1;
        std::vector<int> vertices;
    };

    // Induced subgraph in compressed rows with local numbering.
    struct SubGraph {
        int n = 0;
        std::vector<int> xadj;
        std::vector<int> adjncy;
    };

    CPUOrdering_PATCH();
    ~CPUOrdering_PATCH();
    CPUOrdering_PATCH(const CPUOrdering_PATCH&) = delete;
    CPUOrdering_PATCH& operator=(const CPUOrdering_PATCH&) = delete;

    // --- set-up (dissection_setup.cpp)
    void setGraph(const int* indptr, const int* indices, int n, int nnz);
    void init_patches(int num_patches, std::vector<int>& node_to_patch, int nd_levels);
    void reset();
    void reset_timing_stats();
    bool use_serial_ordering_path() const;
    double compute_separator_ratio();

    // --- pipeline and assembly (permutation.cpp)
    void compute_permutation(std::vector<int>& perm);
    void step4_assemble_final_permutation(std::vector<int>& perm);
    int post_order_offset_computation(int offset, int node);
    void level_order_offset_computation();

    // --- quotient graphs (quotient_graph.cpp)
    void step1_compute_quotient_graph();
    void compute_local_quotient_graph(std::vector<int>& vertices, int& local_n,
                                      std::vector<int>& xadj, std::vector<int>& adjncy,
                                      std::vector<int>& vwgt, std::vector<int>& local_patches);
    void build_subgraph_csr(const std::vector<int>& vertices, SubGraph& subgraph, int key) const;

    // --- dissection tree (dissection_tree.cpp)
    void step2_create_decomposition_tree();
    void decompose();
    void decompose_node(int node_id, int level, std::vector<DecompositionInfo>& infos);
    void two_way_Q_partition(int node_id, std::vector<int>& vertices, std::vector<int>& where);
    void compute_bipartition(int n, int* xadj, int* adjncy, std::vector<int>& vwgt,
                             std::vector<int>& part);

    // --- vertex separators (vertex_separator.cpp)
    void compute_vertex_separator(int node_id, std::vector<int>& vertices, std::vector<int>& where);
    void find_separator_superset(std::vector<int>& vertices, std::vector<int>& where, int key,
                                 std::vector<int>& superset);
    void refine_separator_min_vertex_cover(int node_id, std::vector<int>& vertices,
                                           std::vector<int>& superset, std::vector<int>& where,
                                           int key);
    void refine_separator_metis(int node_id, std::vector<int>& vertices, std::vector<int>& superset,
                                std::vector<int>& where, int key);

    // --- local orders (local_ordering.cpp)
    void step3_compute_local_permutations();
    void compute_sub_graphs(std::vector<SubGraph>& subgraphs);
    void local_permute(int n, int* xadj, int* adjncy, std::vector<int>& order);
    void local_permute_amd(int n, int* xadj, int* adjncy, std::vector<int>& order);
    void local_permute_metis(int n, int* xadj, int* adjncy, std::vector<int>& order);
    void local_permute_unity(int n, int* xadj, int* adjncy, std::vector<int>& order);

    // --- patch quotient graph
    int Q_n = 0;
    std::vector<int> patch_counts;
    std::vector<int> Qp;
    std::vector<int> Qi;

    // --- configuration
    bool use_quotient = true;
    int direct_level = -1;
    int direct_min_nodes = 4096;
    bool refine_all_levels = false;
    int refine_max_depth = 8;
    bool use_min_vertex_cover = true;
    std::string local_permute_method = "amd";
    int amd_parallel_threshold = 1024;
    int serial_path_threshold = 50000;

    // --- tree and per-vertex state
    DecompositionTree tree;
    int initial_num_patches = -1;
    int num_patches = -1;
    std::vector<int> node_to_patch;
    std::vector<int> mark;
    std::vector<int> local_index;

    // --- the borrowed graph
    int n = 0;
    int nnz = 0;
    const int* indptr = nullptr;
    const int* indices = nullptr;

    // --- statistics of one compute_permutation
    double time_quotient_s = 0.0;
    double time_decompose_s = 0.0;
    double time_local_s = 0.0;
    double time_assemble_s = 0.0;
    double time_total_ms = 0.0;
    double time_compact_ms = 0.0;
    double time_patch_nodes_ms = 0.0;
    double time_adjacency_ms = 0.0;
    double time_csr_ms = 0.0;
    double time_partition_sum_ms = 0.0;
    double time_separator_sum_ms = 0.0;
    double time_bookkeeping_sum_ms = 0.0;
    std::int64_t count_nodes = 0;
    std::int64_t count_separator_vertices = 0;
    double time_subgraphs_ms = 0.0;
    double time_local_order_sum_ms = 0.0;
    std::int64_t count_blocks = 0;

    double separator_ratio = 0.0;
    std::string etree_order = "post_order";
};

namespace detail {

// AMD order of a symmetric pattern with default control settings; returns the
// status of amd_order (negative on failure).
int amd_local_order(int n, int* indptr, int* indices, int* P);

}  // namespace detail

}  // namespace tarvo
