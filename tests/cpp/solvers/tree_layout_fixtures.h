// Fixtures of the nested-dissection tree layouts: the order in which a layout
// lists the blocks of a complete tree, the node of every position, edges that
// a layout's reading shows crossing between two subtrees of a separator, and
// METIS_NodeNDP's output as the reference layout.
//
// A tree of T nodes uses heap numbering (root 0, children 2c + 1 and 2c + 2);
// its sizes array lists the size of node T - 1 - j at entry j, root last. The
// system's layout lists the blocks in descending node order; cuDSS's and
// METIS_NodeNDP's in post-order, right child first.
#pragma once

#include <gtest/gtest.h>
#include <metis.h>

#include <vector>

#include "test_support.h"

namespace tarvo::test {

// Heap nodes of a complete tree of `nodes` nodes in post-order, right child
// first: for node c the subtree 2c + 2, then the subtree 2c + 1, then c.
inline void post_order(int c, int nodes, std::vector<int>& out) {
    if (c >= nodes) return;
    post_order(2 * c + 2, nodes, out);
    post_order(2 * c + 1, nodes, out);
    out.push_back(c);
}

inline std::vector<int> post_order(int nodes) {
    std::vector<int> order;
    post_order(0, nodes, order);
    return order;
}

// T - 1, T - 2, ..., 0.
inline std::vector<int> descending(int nodes) {
    std::vector<int> order(nodes);
    for (int j = 0; j < nodes; ++j) order[j] = nodes - 1 - j;
    return order;
}

// Heap node of every position when the blocks (sizes entry j: node T - 1 - j)
// follow `order`.
inline std::vector<int> node_of_position(const std::vector<int>& sizes,
                                         const std::vector<int>& order) {
    const int nodes = static_cast<int>(sizes.size());
    std::vector<int> node_at;
    for (int c : order) node_at.insert(node_at.end(), sizes[nodes - 1 - c], c);
    return node_at;
}

inline bool is_ancestor_or_self(int a, int x) {
    while (x > a) x = (x - 1) / 2;
    return x == a;
}

// Entries of `a` whose two positions under the new-to-old permutation `perm`
// lie in different subtrees of one separator (neither node an ancestor of the
// other). Zero means every separator really separates its two subtrees.
inline int crossing_entries(const Csr& a, const std::vector<int>& perm,
                            const std::vector<int>& node_at) {
    std::vector<int> pinv(a.n);
    for (int k = 0; k < a.n; ++k) pinv[perm[k]] = k;
    int crossing = 0;
    for (int r = 0; r < a.n; ++r)
        for (int k = a.indptr[r]; k < a.indptr[r + 1]; ++k) {
            const int x = node_at[pinv[r]], y = node_at[pinv[a.indices[k]]];
            if (!is_ancestor_or_self(x, y) && !is_ancestor_or_self(y, x)) ++crossing;
        }
    return crossing;
}

// The blocks of perm, listed in the node order `from`, re-laid in the order `to`.
inline std::vector<int> relaid(const std::vector<int>& perm, const std::vector<int>& sizes,
                               const std::vector<int>& from, const std::vector<int>& to) {
    const int nodes = static_cast<int>(sizes.size());
    std::vector<int> start(nodes);
    int pos = 0;
    for (int c : from) {
        start[c] = pos;
        pos += sizes[nodes - 1 - c];
    }
    std::vector<int> out;
    for (int c : to)
        out.insert(out.end(), perm.begin() + start[c],
                   perm.begin() + start[c] + sizes[nodes - 1 - c]);
    return out;
}

// METIS_NodeNDP on the graph of `a` (no diagonal) with `parts` parts.
struct NodeNdp {
    std::vector<int> perm, iperm, sizes;
};

inline NodeNdp node_ndp(const Csr& a, int parts) {
    std::vector<idx_t> xadj{0}, adjncy;
    for (int r = 0; r < a.n; ++r) {
        for (int k = a.indptr[r]; k < a.indptr[r + 1]; ++k)
            if (a.indices[k] != r) adjncy.push_back(a.indices[k]);
        xadj.push_back(static_cast<idx_t>(adjncy.size()));
    }
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    NodeNdp out;
    std::vector<idx_t> perm(a.n), iperm(a.n), sizes(2 * parts - 1);
    const int status = METIS_NodeNDP(a.n, xadj.data(), adjncy.data(), nullptr, parts, options,
                                     perm.data(), iperm.data(), sizes.data());
    EXPECT_EQ(status, METIS_OK);
    out.perm.assign(perm.begin(), perm.end());
    out.iperm.assign(iperm.begin(), iperm.end());
    out.sizes.assign(sizes.begin(), sizes.end());
    return out;
}

}  // namespace tarvo::test
