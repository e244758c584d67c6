// Greedy and METIS patchers: exact serial cases, bad input, invariants of the
// parallel phase (dense ids, capped and connected patches), METIS part counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <queue>
#include <stdexcept>
#include <string>

#include "ordering/greedy_patcher.h"
#include "ordering/metis_patcher.h"
#include "test_support.h"

using tarvo::GreedyPatcher;
using tarvo::MetisPatcher;
using tarvo::test::Csr;
using tarvo::test::LogCapture;
using tarvo::test::message_of;

namespace {

// Normalised graph of a path 0 - 1 - ... - (n-1).
Csr path_graph(int n) {
    // Each row lists its left neighbour, then its right one, and indptr[i+1] is set after the
    // pushes. Row i therefore spans indices[indptr[i]..indptr[i+1]).
    Csr g;
    g.n = n;
    g.indptr.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) {
        if (i > 0) g.indices.push_back(i - 1);
        if (i + 1 < n) g.indices.push_back(i + 1);
        g.indptr[i + 1] = static_cast<int>(g.indices.size());
    }
    return g;
}

// Runs OpenMP regions with a fixed thread count and restores the old one.
class ThreadCount {
public:
    // The old count is read before the change and put back in the destructor, so it is restored
    // even when an ASSERT ends the test early.
    explicit ThreadCount(int t) : old_(omp_get_max_threads()) { omp_set_num_threads(t); }
    ~ThreadCount() { omp_set_num_threads(old_); }

private:
    int old_;
};

// Ids are dense (0 .. P-1, each used), every patch has at most ps vertices and
// is connected in the graph. Returns P.
int check_greedy_patches(const Csr& g, const std::vector<int>& ids, int ps) {
    EXPECT_EQ(static_cast<int>(ids.size()), g.n);
    if (ids.empty()) return 0;
    // The patch count is the largest id plus one. The loop below flags any id in that range that
    // no vertex uses, so ids must be dense.
    const int patches = *std::max_element(ids.begin(), ids.end()) + 1;
    std::vector<int> size(patches, 0);
    for (int id : ids) {
        EXPECT_GE(id, 0);
        // A negative id is reported by the expectation above and skipped here, so it never indexes
        // size.
        if (id >= 0) ++size[id];
    }
    for (int p = 0; p < patches; ++p) {
        EXPECT_GT(size[p], 0) << "patch id " << p << " unused";
        EXPECT_LE(size[p], ps) << "patch " << p;
    }
    // Each patch is one connected piece of the graph.
    std::vector<char> seen(g.n, 0);
    std::vector<char> patch_started(patches, 0);
    // A breadth-first search from each unseen vertex follows only edges to vertices with the same
    // id, so each search covers one connected piece of one patch. A second search starting in an
    // already started patch means that patch has two pieces. Example: on the path 0-1-2 with ids
    // {0, 1, 0}, the search from 0 stops at 0, vertex 1 starts patch 1, and vertex 2 starts patch
    // 0 again, which fails.
    for (int s = 0; s < g.n; ++s) {
        if (seen[s]) continue;
        EXPECT_FALSE(patch_started[ids[s]]) << "patch " << ids[s] << " is not connected";
        patch_started[ids[s]] = 1;
        std::queue<int> q;
        q.push(s);
        seen[s] = 1;
        while (!q.empty()) {
            const int u = q.front();
            q.pop();
            for (int k = g.indptr[u]; k < g.indptr[u + 1]; ++k) {
                const int w = g.indices[k];
                if (!seen[w] && ids[w] == ids[u]) {
                    seen[w] = 1;
                    q.push(w);
                }
            }
        }
    }
    return patches;
}

std::vector<int> greedy(const Csr& g, int ps) {
    std::vector<int> ids = {99, 99};  // earlier contents must be discarded
    GreedyPatcher(ps).compute(g.n, g.indptr.data(), g.indices.data(), ids);
    return ids;
}

}  // namespace

TEST(GreedyPatcher, SerialCases) {
    const Csr path10 = path_graph(10);
    // Four vertices with no edges: even with room for five per patch, each vertex gets its own
    // patch.
    const Csr isolated = [] {
        Csr g;
        g.n = 4;
        g.indptr = {0, 0, 0, 0, 0};
        return g;
    }();
    // Two components: a triangle 0-1-2 and an edge 3-4; vertex 5 is isolated.
    const Csr two_pieces = [] {
        Csr g;
        g.n = 6;
        // Rows: 0 -> {1, 2}, 1 -> {0, 2}, 2 -> {0, 1}, 3 -> {4}, 4 -> {3}, 5 -> none.
        g.indptr = {0, 2, 4, 6, 7, 8, 8};
        g.indices = {1, 2, 0, 2, 0, 1, 4, 3};
        return g;
    }();
    struct Case {
        const char* name;
        const Csr* graph;
        int ps;
        std::vector<int> want;
    };
    // Ids follow the vertex order of the path. With size 3 the ten vertices fill ceil(10/3) = 4
    // patches, the last holding only vertex 9. A size of n or INT_MAX keeps one patch, and patches
    // never span components.
    const Case cases[] = {
        {"path, patch size 3", &path10, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
        {"path, patch size 1", &path10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"path, patch size n", &path10, 10, std::vector<int>(10, 0)},
        {"path, patch size INT_MAX", &path10, INT_MAX, std::vector<int>(10, 0)},
        {"isolated vertices", &isolated, 5, {0, 1, 2, 3}},
        {"components bound the patches", &two_pieces, 100, {0, 0, 0, 1, 1, 2}},
    };
    ThreadCount threads(4);  // small graphs take the serial path on any thread count
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(greedy(*c.graph, c.ps), c.want);
    }
}

TEST(GreedyPatcher, LogLineAndEmptyGraph) {
    LogCapture log;
    const Csr path10 = path_graph(10);
    greedy(path10, 3);
    // The log reports whether the parallel phase ran, then n, the patch size and the patch count,
    // here 4 as in the size-3 case.
    EXPECT_TRUE(log.contains("GreedyPatcher: use_parallel= false, n=10 patch_size=3 patches=4 time="));

    const std::vector<int> indptr = {0};
    std::vector<int> ids = {5};
    // With n = 0, indptr holds a single zero and no neighbour array is needed; the old single id
    // is cleared.
    GreedyPatcher(8).compute(0, indptr.data(), nullptr, ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(log.contains("n=0 patch_size=8 patches=0"));
}

TEST(GreedyPatcher, EdgelessGraphMayComeWithoutNeighbourArray) {
    // An empty neighbour vector may hand over a null pointer.
    const std::vector<int> indptr = {0, 0, 0, 0};
    std::vector<int> ids;
    // Size 2 would allow pairs, but with no edges each vertex stands alone, giving ids 0, 1, 2.
    GreedyPatcher(2).compute(3, indptr.data(), nullptr, ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
}

TEST(GreedyPatcher, SkipsNeighboursOutsideTheGraph) {
    const std::vector<int> indptr = {0, 3, 4};
    // Vertex 0 lists -1, 7 and 1, and vertex 1 lists 0. The entries -1 and 7 lie outside 0..1 and
    // are ignored, and the edge 0-1 puts both vertices in patch 0.
    const std::vector<int> indices = {-1, 7, 1, 0};
    std::vector<int> ids;
    GreedyPatcher(5).compute(2, indptr.data(), indices.data(), ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 0}));
}

TEST(GreedyPatcher, RejectsBadInputBeforeTouchingOutput) {
    const Csr g = path_graph(4);
    struct Case {
        const char* name;
        int n;
        const int* indptr;
        const int* indices;
        int ps;
        const char* what;
    };
    // The last row breaks both the graph and the patch size yet expects the graph message, so the
    // graph is checked before the size.
    const Case cases[] = {
        {"negative n", -1, g.indptr.data(), g.indices.data(), 2, "GreedyPatcher: invalid graph"},
        {"null indptr", 4, nullptr, g.indices.data(), 2, "GreedyPatcher: invalid graph"},
        {"null indices with edges", 4, g.indptr.data(), nullptr, 2,
         "GreedyPatcher: invalid graph"},
        {"patch size 0", 4, g.indptr.data(), g.indices.data(), 0,
         "GreedyPatcher: patch_size must be positive"},
        {"negative patch size", 4, g.indptr.data(), g.indices.data(), -3,
         "GreedyPatcher: patch_size must be positive"},
        {"graph checked first", -1, nullptr, nullptr, 0, "GreedyPatcher: invalid graph"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids = {1, 2, 3};
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { GreedyPatcher(c.ps).compute(c.n, c.indptr, c.indices, ids); }),
                  c.what);
        // The old ids survive each throw, so validation finishes before the output vector is
        // touched.
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    }
}

TEST(GreedyPatcher, ParallelPhaseKeepsPatchesDenseCappedAndConnected) {
    ThreadCount threads(4);
    // 32 * 32 * 16 = 16384 vertices. With four threads this size takes the parallel phase, as the
    // log line below confirms.
    const Csr grid = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(32, 32, 16, 7));
    ASSERT_EQ(grid.n, 16384);
    for (int ps : {1, 7, 64, 512, INT_MAX}) {
        SCOPED_TRACE("patch size " + std::to_string(ps));
        LogCapture log;
        const std::vector<int> ids = greedy(grid, ps);
        const int patches = check_greedy_patches(grid, ids, ps);
        EXPECT_TRUE(log.contains("GreedyPatcher: use_parallel= true, n=16384 patch_size=" +
                                 std::to_string(ps) + " patches=" + std::to_string(patches)));
        // Size 1 forces one patch per vertex. INT_MAX leaves one patch, which holds because the
        // grid is connected.
        if (ps == 1) EXPECT_EQ(patches, grid.n);
        if (ps == INT_MAX) EXPECT_EQ(patches, 1);
    }
}

TEST(GreedyPatcher, SerialPathBelowThresholdOrOnOneThread) {
    // below has 16383 vertices, one under the size that took the parallel phase above. at has 128
    // * 128 = 16384, but on one thread it still runs serially.
    const Csr below = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(16383, 1, 1, 7));
    const Csr at = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(128, 128, 1, 5));
    {
        ThreadCount threads(4);
        LogCapture log;
        check_greedy_patches(below, greedy(below, 100), 100);
        EXPECT_TRUE(log.contains("use_parallel= false, n=16383"));
    }
    {
        ThreadCount threads(1);
        LogCapture log;
        check_greedy_patches(at, greedy(at, 100), 100);
        EXPECT_TRUE(log.contains("use_parallel= false, n=16384"));
    }
}

TEST(GreedyPatcher, ParallelPhaseOnDisconnectedAndIrregularGraphs) {
    // Many small components and isolated vertices: the serial sweep gathers
    // what the seeds do not reach.
    ThreadCount threads(3);
    const int n = 20000;
    Csr g;
    g.n = n;
    g.indptr.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) {
        // Vertex i links to i - 1 unless i is a multiple of 5 or 7, and to i + 1 under the same
        // test on i + 1, so edges are symmetric. This cuts the line into runs such as 0..4, 5..6
        // and 7..9. Vertices like 14 have no edge, since 14 is a multiple of 7 and 15 a multiple
        // of 5.
        const bool linked_left = i % 5 != 0 && i % 7 != 0;
        const bool linked_right = (i + 1) < n && (i + 1) % 5 != 0 && (i + 1) % 7 != 0;
        if (linked_left) g.indices.push_back(i - 1);
        if (linked_right) g.indices.push_back(i + 1);
        g.indptr[i + 1] = static_cast<int>(g.indices.size());
    }
    // No run is longer than five vertices, so at size 1000 the components alone bound the patches.
    for (int ps : {2, 3, 1000}) {
        SCOPED_TRACE(ps);
        check_greedy_patches(g, greedy(g, ps), ps);
    }
}

TEST(MetisPatcher, SinglePartitionWithoutMetis) {
    const Csr g = path_graph(10);
    // Sizes at or above n = 10, and negative sizes, all give one patch with id 0 and skip the
    // partition log line. Size 0 is refused instead, as ZeroPatchSizeIsRejected shows.
    for (int ps : {10, 11, INT_MAX, -1, -100}) {
        SCOPED_TRACE(ps);
        LogCapture log;
        std::vector<int> ids = {4};
        MetisPatcher(ps).compute(g.n, g.indptr.data(), g.indices.data(), ids);
        EXPECT_EQ(ids, std::vector<int>(10, 0));
        EXPECT_TRUE(log.contains("MetisPatcher: single partition for n=10"));
        EXPECT_FALSE(log.contains("patches, objval="));
    }
}

TEST(MetisPatcher, PartCountFollowsPatchSize) {
    const Csr path = path_graph(10);
    const Csr grid = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(20, 20, 5, 7));
    struct Case {
        const Csr* graph;
        int ps;
        int parts;
    };
    // The part count is ceil(n / ps): 10 / 9 -> 2 and 10 / 3 -> 4. The 20 * 20 * 5 = 2000-vertex
    // grid gives 2000 / 100 = 20 and 2000 / 64 = 31.25 -> 32.
    const Case cases[] = {{&path, 9, 2}, {&path, 3, 4}, {&grid, 100, 20}, {&grid, 64, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ps);
        LogCapture log;
        std::vector<int> ids;
        MetisPatcher(c.ps).compute(c.graph->n, c.graph->indptr.data(), c.graph->indices.data(),
                                   ids);
        ASSERT_EQ(static_cast<int>(ids.size()), c.graph->n);
        // Ids are only checked to lie below the part count, not that every part is used.
        for (int id : ids) {
            EXPECT_GE(id, 0);
            EXPECT_LT(id, c.parts);
        }
        EXPECT_TRUE(log.contains("MetisPatcher: n=" + std::to_string(c.graph->n) + " -> " +
                                 std::to_string(c.parts) + " patches, objval="));
    }
}

TEST(MetisPatcher, ZeroPatchSizeIsRejected) {
    const Csr g = path_graph(4);
    std::vector<int> ids = {1};
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { MetisPatcher(0).compute(g.n, g.indptr.data(), g.indices.data(), ids); }),
              "MetisPatcher: patch_size must be positive");
    // The throw leaves the prefilled id in place.
    EXPECT_EQ(ids, std::vector<int>{1});
}

TEST(MetisPatcher, GraphWithEdgesNeedsBothArrays) {
    const Csr g = path_graph(10);
    struct Case {
        const char* name;
        const int* indptr;
        const int* indices;
    };
    // When the graph has edges, a null pointer in either array is refused.
    const Case cases[] = {{"null indices", g.indptr.data(), nullptr},
                          {"null indptr", nullptr, g.indices.data()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids;
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { MetisPatcher(3).compute(g.n, c.indptr, c.indices, ids); }),
                  "MetisPatcher: invalid graph");
    }
}

TEST(MetisPatcher, EdgelessGraphWithoutNeighbourArray) {
    const std::vector<int> indptr(9, 0);
    std::vector<int> ids;
    // Eight vertices with patch size 2 ask for four parts, so every id stays below 4. No neighbour
    // array is passed, since indptr is all zero.
    MetisPatcher(2).compute(8, indptr.data(), nullptr, ids);
    ASSERT_EQ(ids.size(), 8u);
    for (int id : ids) {
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 4);
    }
}
