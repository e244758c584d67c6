// Vertex separators from a two-way partition: boundary superset, minimum
// vertex cover of the crossing edges (Hopcroft-Karp, then Konig), or METIS
// node refinement.
#include <metis.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "ordering/cpu_ordering_patch.h"
#include "ordering/dissection_atomic.h"
#include "ordering/stamp_map.h"

namespace tarvo {

namespace {

// Bipartite graph of the crossing edges: left vertices (side 0) hold lists of
// right indices; the matching state of Hopcroft-Karp.
struct Bipartite {
    std::vector<int> adj_start;   // left-vertex offsets into adj
    std::vector<int> adj;         // right indices
    std::vector<int> mate_left;   // right index or -1
    std::vector<int> mate_right;  // left index or -1
    std::vector<int> layer;       // BFS layer of each left vertex, -1 for none
};

// Layers the left vertices from the free ones; returns whether a free right
// vertex is reachable.
bool hopcroft_karp_bfs(Bipartite& g, std::vector<int>& queue) {
    const int nl = static_cast<int>(g.mate_left.size());
    queue.clear();
    for (int u = 0; u < nl; ++u) {
        if (g.mate_left[u] == -1) {
            g.layer[u] = 0;
            queue.push_back(u);
        } else {
            g.layer[u] = -1;
        }
    }
    if (queue.empty()) return false;
    bool free_seen = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int u = queue[head];
        for (int e = g.adj_start[u]; e < g.adj_start[u + 1]; ++e) {
            const int w = g.mate_right[g.adj[e]];
            if (w == -1) {
                free_seen = true;
            } else if (g.layer[w] == -1) {
                g.layer[w] = g.layer[u] + 1;
                queue.push_back(w);
            }
        }
    }
    return free_seen;
}

// Augmenting-path search from the free left vertex `root`, tried edge by edge
// in list order along the layers. An explicit stack stands for the recursion:
// each entry is a left vertex with the edge it currently tries. A vertex whose
// search fails leaves the phase (layer -1).
bool hopcroft_karp_dfs(Bipartite& g, int root, std::vector<std::pair<int, int>>& stack) {
    stack.clear();
    stack.emplace_back(root, g.adj_start[root]);
    while (!stack.empty()) {
        auto& top = stack.back();
        const int u = top.first;
        if (top.second == g.adj_start[u + 1]) {
            g.layer[u] = -1;
            stack.pop_back();
            if (!stack.empty()) ++stack.back().second;
            continue;
        }
        const int r = g.adj[top.second];
        const int w = g.mate_right[r];
        if (w == -1) {
            // Augment along the path held by the stack.
            for (const auto& [left, edge] : stack) {
                const int right = g.adj[edge];
                g.mate_left[left] = right;
                g.mate_right[right] = left;
            }
            return true;
        }
        if (g.layer[w] == g.layer[u] + 1) {
            stack.emplace_back(w, g.adj_start[w]);
        } else {
            ++top.second;
        }
    }
    return false;
}

}  // namespace

// Turns the 0/1 partition in `where` into a vertex separator (code 2).
void CPUOrdering_PATCH::compute_vertex_separator(int node_id, std::vector<int>& vertices,
                                                 std::vector<int>& where) {
    const int key = node_id + 1;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        detail::relaxed_store(mark[vertices[i]], key);
        local_index[vertices[i]] = static_cast<int>(i);
    }

    std::vector<int> superset;
    find_separator_superset(vertices, where, key, superset);
    if (superset.empty()) return;

    int depth = 0;
    for (int k = key; k > 1; k /= 2) ++depth;

    if (refine_all_levels || depth <= refine_max_depth) {
        if (use_min_vertex_cover)
            refine_separator_min_vertex_cover(node_id, vertices, superset, where, key);
        else
            refine_separator_metis(node_id, vertices, superset, where, key);
    } else {
        for (int v : superset) where[local_index[v]] = 2;
    }
}

// Collects, in `vertices` order, every vertex with a neighbour of the same set
// on the other side.
void CPUOrdering_PATCH::find_separator_superset(std::vector<int>& vertices, std::vector<int>& where,
                                                int key, std::vector<int>& superset) {
    superset.clear();
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const int v = vertices[i];
        const int s = where[i];
        for (int k = indptr[v]; k < indptr[v + 1]; ++k) {
            const int u = indices[k];
            if (detail::relaxed_load(mark[u]) == key && where[local_index[u]] != s) {
                superset.push_back(v);
                break;
            }
        }
    }
}

// Shrinks the superset to a minimum vertex cover of the crossing edges and
// gives the cover code 2.
void CPUOrdering_PATCH::refine_separator_min_vertex_cover(int /*node_id*/,
                                                          std::vector<int>& /*vertices*/,
                                                          std::vector<int>& superset,
                                                          std::vector<int>& where, int /*key*/) {
    if (superset.empty()) return;

    // Membership of the superset: stamps mark its vertices, positions hold
    // their index in it.
    detail::StampMap& scratch = detail::separator_scratch();
    scratch.begin(static_cast<std::size_t>(n));
    const std::vector<int> members(superset);
    const int m = static_cast<int>(members.size());
    for (int i = 0; i < m; ++i) scratch.set(members[i], i);

    std::vector<int> left, right;
    std::vector<int> right_pos(m, -1);
    for (int i = 0; i < m; ++i) {
        if (where[local_index[members[i]]] == 0) {
            left.push_back(i);
        } else {
            right_pos[i] = static_cast<int>(right.size());
            right.push_back(i);
        }
    }
    auto whole_superset = [&]() {
        for (int v : members) where[local_index[v]] = 2;
    };
    if (left.empty() || right.empty()) {
        whole_superset();
        return;
    }

    const int nl = static_cast<int>(left.size());
    const int nr = static_cast<int>(right.size());
    Bipartite g;
    g.adj_start.assign(static_cast<std::size_t>(nl) + 1, 0);
    for (int a = 0; a < nl; ++a) {
        const int v = members[left[a]];
        for (int k = indptr[v]; k < indptr[v + 1]; ++k) {
            const int u = indices[k];
            if (scratch.contains(u)) {
                const int rp = right_pos[scratch.position(u)];
                if (rp != -1) g.adj.push_back(rp);
            }
        }
        g.adj_start[a + 1] = static_cast<int>(g.adj.size());
    }

    // Maximum matching by phases.
    g.mate_left.assign(nl, -1);
    g.mate_right.assign(nr, -1);
    g.layer.assign(nl, -1);
    std::vector<int> queue;
    queue.reserve(nl);
    std::vector<std::pair<int, int>> stack;
    while (hopcroft_karp_bfs(g, queue)) {
        for (int u = 0; u < nl; ++u)
            if (g.mate_left[u] == -1) hopcroft_karp_dfs(g, u, stack);
    }

    // Konig: reach from the free left vertices along alternating paths.
    std::vector<char> reached_left(nl, 0), reached_right(nr, 0);
    queue.clear();
    for (int u = 0; u < nl; ++u) {
        if (g.mate_left[u] == -1) {
            reached_left[u] = 1;
            queue.push_back(u);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int u = queue[head];
        for (int e = g.adj_start[u]; e < g.adj_start[u + 1]; ++e) {
            const int r = g.adj[e];
            if (r == g.mate_left[u] || reached_right[r]) continue;
            reached_right[r] = 1;
            const int w = g.mate_right[r];
            if (w != -1 && !reached_left[w]) {
                reached_left[w] = 1;
                queue.push_back(w);
            }
        }
    }

    std::vector<int> cover;
    for (int a = 0; a < nl; ++a)
        if (!reached_left[a]) cover.push_back(members[left[a]]);
    for (int b = 0; b < nr; ++b)
        if (reached_right[b]) cover.push_back(members[right[b]]);

    if (cover.empty()) {
        whole_superset();
        return;
    }
    for (int v : cover) where[local_index[v]] = 2;
    superset = std::move(cover);
}

// Lets METIS move vertices between the superset (as separator) and the two
// parts of the set.
void CPUOrdering_PATCH::refine_separator_metis(int /*node_id*/, std::vector<int>& vertices,
                                               std::vector<int>& superset, std::vector<int>& where,
                                               int key) {
    if (superset.empty() || vertices.empty()) return;

    const std::size_t count = vertices.size();
    std::vector<char> flagged(count, 0);
    for (int v : superset) flagged[local_index[v]] = 1;
    superset.clear();

    SubGraph subgraph;
    build_subgraph_csr(vertices, subgraph, key);

    where.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        if (flagged[i]) where[i] = 2;
    std::vector<idx_t> hmarker(count, -1);

    const int status = METIS_NodeRefine(static_cast<idx_t>(count), subgraph.xadj.data(), nullptr,
                                        subgraph.adjncy.data(), where.data(), hmarker.data(),
                                        static_cast<real_t>(1.03));
    if (status != METIS_OK) {
        spdlog::error("MetisPatcher: METIS_NodeRefine failed (status={})", status);
        throw std::runtime_error("METIS_NodeRefine failed");
    }
}

}  // namespace tarvo
