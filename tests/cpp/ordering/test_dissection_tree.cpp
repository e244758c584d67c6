// Dissection tree: invariants of the finished tree on real and generated
// graphs, for quotient splits, vertex-graph splits and their mix, on the
// serial and the parallel path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dissection_checks.h"
#include "library_faults.h"
#include "ordering/cpu_ordering_patch.h"
#include "test_support.h"

using tarvo::CPUOrdering_PATCH;
using namespace tarvo::test;

namespace {

enum class Split { Quotient, Direct, Mixed };

struct Dissected {
    const Csr& g;
    std::vector<int> patches;
    CPUOrdering_PATCH d;
    std::vector<int> perm;

    Dissected(const Csr& graph, const std::vector<int>& p, Split split, int nd_levels = 9)
        : g(graph), patches(p) {
        d.use_quotient = split != Split::Direct;
        if (split == Split::Mixed) {
            d.direct_level = 1;
            d.direct_min_nodes = 200;
        }
        d.local_permute_method = "unity";
        d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
        std::vector<int> copy(p);
        std::sort(copy.begin(), copy.end());
        const int count = static_cast<int>(std::unique(copy.begin(), copy.end()) - copy.begin());
        copy = p;
        d.init_patches(count, copy, nd_levels);
        d.compute_permutation(perm);
    }
};

bool is_ancestor(int a, int d) {
    while (d > a) d = (d - 1) / 2;
    return d == a;
}

// Every vertex of the subtree of node i (its own block excluded).
void collect_subtree(const CPUOrdering_PATCH& d, int i, std::vector<int>& out) {
    if (i >= static_cast<int>(d.tree.nodes.size())) return;
    const auto& node = d.tree.nodes[i];
    out.insert(out.end(), node.assigned.begin(), node.assigned.end());
    collect_subtree(d, 2 * i + 1, out);
    collect_subtree(d, 2 * i + 2, out);
}

// Checks the tree after compute_permutation.
void check_tree(const Dissected& r) {
    const auto& d = r.d;
    const auto& t = d.tree;
    const int n = r.g.n;
    ASSERT_TRUE(is_permutation(r.perm, n));

    std::vector<int> seen(n, 0);
    long long processed = 0, separator_vertices = 0;
    for (int i = 0; i < static_cast<int>(t.nodes.size()); ++i) {
        const auto& node = t.nodes[i];
        if (!node.processed) {
            EXPECT_TRUE(node.assigned.empty());
            EXPECT_EQ(node.offset, -1);
            continue;
        }
        ++processed;
        EXPECT_EQ(node.node_id, i);
        EXPECT_EQ(node.parent, i == 0 ? -1 : (i - 1) / 2);
        EXPECT_TRUE(std::is_sorted(node.assigned.begin(), node.assigned.end()));
        const bool leaf = node.level == t.max_level;
        if (!leaf) separator_vertices += static_cast<long long>(node.assigned.size());
        for (int v : node.assigned) {
            ++seen[v];
            EXPECT_EQ(t.vertex_to_node[v], i);
            EXPECT_EQ(t.is_separator[v], leaf ? 0 : 1);
        }
        if (i > 0) {
            const auto& parent = t.nodes[(i - 1) / 2];
            EXPECT_EQ(i % 2 == 1 ? parent.left : parent.right, i) << "node " << i;
        }
        for (int c : {node.left, node.right})
            if (c != -1) EXPECT_TRUE(t.nodes[c].processed);
        // The block sits at its offset in the post-order layout.
        for (std::size_t j = 0; j < node.assigned.size(); ++j)
            EXPECT_EQ(r.perm[node.offset + node.local_pos[j]], node.assigned[j]);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n) << "every vertex in exactly one block";
    EXPECT_EQ(d.count_nodes, processed);
    EXPECT_EQ(d.count_separator_vertices, separator_vertices);
    EXPECT_EQ(d.count_blocks, std::count_if(t.nodes.begin(), t.nodes.end(),
                                            [](const auto& x) { return !x.assigned.empty(); }));

    // Separators separate.
    int bad = 0;
    for (int v = 0; v < n && bad < 5; ++v)
        for (int k = r.g.indptr[v]; k < r.g.indptr[v + 1]; ++k) {
            const int a = t.vertex_to_node[v], b = t.vertex_to_node[r.g.indices[k]];
            if (!is_ancestor(a, b) && !is_ancestor(b, a)) {
                ADD_FAILURE() << "edge " << v << "-" << r.g.indices[k] << " joins nodes " << a
                              << " and " << b;
                ++bad;
            }
        }

    // Patch weights: the vertices of each patch that are not separator vertices.
    std::vector<int> remaining(d.patch_counts.size(), 0);
    for (int v = 0; v < n; ++v)
        if (!t.is_separator[v]) ++remaining[d.node_to_patch[v]];
    EXPECT_EQ(d.patch_counts, remaining);
}

// Splits at or below `deepest_direct` were not quotient splits; every split
// deeper than that keeps each patch on one side.
void check_patches_not_cut(const Dissected& r, int deepest_direct) {
    const auto& t = r.d.tree;
    for (int i = 0; i < static_cast<int>(t.nodes.size()); ++i) {
        const auto& node = t.nodes[i];
        if (!node.processed || node.level == t.max_level || node.level <= deepest_direct) continue;
        std::vector<int> left, right;
        collect_subtree(r.d, 2 * i + 1, left);
        collect_subtree(r.d, 2 * i + 2, right);
        std::vector<char> on_left(r.d.patch_counts.size(), 0);
        for (int v : left) on_left[r.d.node_to_patch[v]] = 1;
        for (int v : right)
            if (on_left[r.d.node_to_patch[v]]) {
                ADD_FAILURE() << "patch " << r.d.node_to_patch[v] << " cut at node " << i;
                return;
            }
    }
}

// Whether the split of node 0 put one patch on both sides.
bool root_cuts_a_patch(const Dissected& r) {
    std::vector<int> left, right;
    collect_subtree(r.d, 1, left);
    collect_subtree(r.d, 2, right);
    std::vector<char> on_left(r.d.patch_counts.size(), 0);
    for (int v : left) on_left[r.d.node_to_patch[v]] = 1;
    for (int v : right)
        if (on_left[r.d.node_to_patch[v]]) return true;
    return false;
}

}  // namespace

TEST(DissectionTree, SinglePatchMakesTheRootALeaf) {
    const Csr g = normalised_graph(grid_laplacian(12, 12, 1, 5));
    // Any METIS call would fail.
    FaultGuard kway(FaultTarget::PartGraphKway, -2), sep(FaultTarget::ComputeVertexSeparator, -2);
    Dissected r(g, std::vector<int>(g.n, 3), Split::Quotient);
    EXPECT_EQ(r.d.tree.nodes.size(), 1u);
    EXPECT_EQ(r.d.count_nodes, 1);
    std::vector<int> all(g.n);
    for (int v = 0; v < g.n; ++v) all[v] = v;
    EXPECT_EQ(r.d.tree.nodes[0].assigned, all);
    EXPECT_EQ(r.perm, all);  // unity order of the single block
    check_tree(r);
}

TEST(DissectionTree, InvariantsOnMatricesAndGrids) {
    std::vector<PatchedGraph> graphs = matrix_graphs(
        {"494_bus.mtx", "1138_bus.mtx", "jagmesh7.mtx", "bcsstk13.mtx", "fv1.mtx", "LFAT5.mtx"});
    graphs.push_back({"grid 45x45 boxes 7x7", normalised_graph(grid_laplacian(45, 45, 1, 9)),
                      box_patches(45, 45, 1, 7, 7, 1)});
    graphs.push_back({"grid 14x14x14 boxes 4^3", normalised_graph(grid_laplacian(14, 14, 14, 27)),
                      box_patches(14, 14, 14, 4, 4, 4)});

    for (const auto& gc : graphs) {
        for (Split split : {Split::Quotient, Split::Direct, Split::Mixed}) {
            SCOPED_TRACE(gc.name + " split " + std::to_string(static_cast<int>(split)));
            Dissected r(gc.g, gc.patches, split);
            check_tree(r);
            if (split != Split::Direct) check_patches_not_cut(r, split == Split::Mixed ? 1 : -1);
        }
    }
}

// Above 50000 vertices the levels run on several threads; the tree keeps all
// its invariants, also with vertex-graph splits that cut patches shared by
// the nodes of one level.
TEST(DissectionTree, ParallelPathKeepsTheInvariants) {
    const Csr g = normalised_graph(grid_laplacian(60, 60, 20, 7));
    const auto patches = box_patches(60, 60, 20, 8, 8, 8);
    {
        SCOPED_TRACE("quotient");
        Dissected r(g, patches, Split::Quotient);
        ASSERT_FALSE(r.d.use_serial_ordering_path());
        check_tree(r);
        check_patches_not_cut(r, -1);
    }
    {
        SCOPED_TRACE("mixed");
        Dissected r(g, patches, Split::Mixed);
        check_tree(r);
        check_patches_not_cut(r, 1);
        EXPECT_TRUE(root_cuts_a_patch(r));  // the root took a vertex-graph separator
    }
    {
        SCOPED_TRACE("direct, 6 levels");
        Dissected r(g, patches, Split::Direct, 6);
        check_tree(r);
    }
}

// With use_quotient, a set smaller than direct_min_nodes takes a quotient
// split even at a direct level.
TEST(DissectionTree, SmallSetsTakeQuotientSplitsAtDirectLevels) {
    const Csr g = normalised_graph(grid_laplacian(45, 45, 1, 5));
    const auto patches = box_patches(45, 45, 1, 7, 7, 1);
    Dissected direct_root(g, patches, Split::Mixed);
    EXPECT_TRUE(root_cuts_a_patch(direct_root));

    CPUOrdering_PATCH d;
    d.direct_level = 9;
    d.direct_min_nodes = g.n + 1;  // no set is large enough
    d.local_permute_method = "unity";
    d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
    std::vector<int> copy(patches);
    d.init_patches(49, copy, 9);
    EXPECT_EQ(d.tree.max_level, 6);  // ceil(log2 49): direct_level rounds the depth up
    FaultGuard no_vertex_separators(FaultTarget::ComputeVertexSeparator, -2);
    std::vector<int> perm;
    d.compute_permutation(perm);
    EXPECT_TRUE(is_permutation(perm, g.n));
}

// A work item without a parent below the root is reported and still processed.
TEST(DissectionTree, InconsistentWorkItemIsLogged) {
    const Csr g = normalised_graph(grid_laplacian(8, 8, 1, 5));
    CPUOrdering_PATCH d;
    d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
    std::vector<int> patches = box_patches(8, 8, 1, 4, 4, 1);
    d.init_patches(4, patches, 1);
    d.step1_compute_quotient_graph();
    std::vector<CPUOrdering_PATCH::DecompositionInfo> infos(3);
    infos[2].vertices = {0, 1, 2, 3};  // parent_id stays -1
    LogCapture log;
    d.decompose_node(2, 1, infos);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "The info is not initialized correctly.");
    EXPECT_EQ(lines[1], "The level is 1");
    EXPECT_EQ(lines[2], "The node_id 2, and parent_id -1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(level_of(log, lines[i]), spdlog::level::err) << lines[i];
    EXPECT_TRUE(d.tree.nodes[2].processed);  // a leaf at level 1
    EXPECT_EQ(d.tree.nodes[2].assigned, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(d.tree.nodes[2].parent, -1);
}
