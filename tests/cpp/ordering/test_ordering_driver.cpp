// Ordering driver: valid permutations and separating trees on real and
// generated graphs, the direct-level choice, the etree layout, bad input.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dissection_checks.h"
#include "ordering/ordering_driver.h"
#include "test_support.h"

using tarvo::Options;
using tarvo::OrderingResult;
using namespace tarvo::test;

namespace {

using SM = Options::SeparatorMethod;
using LM = Options::LocalMethod;

// Starts from a default Options and sets only the four fields the tests vary. A max_level of -1 is
// passed through as is, and the DirectLevelChoice rows with -1 show the driver then picking the
// direct level by its own rule.
Options options(SM separator, LM local, bool etree, int max_level = -1) {
    Options o;
    o.separator_method = separator;
    o.local_method = local;
    o.compute_etree = etree;
    o.direct_separator_max_level = max_level;
    return o;
}

// The post-order result holds the same blocks, in the same inner order, as
// the etree result: lay the etree blocks out in post-order and compare.
void expect_same_blocks(const OrderingResult& post, const OrderingResult& level) {
    // The etree vector lists block sizes from the last heap node back to the root, so etree[j]
    // sizes node T-1-j, and the blocks sit back to back in that order. Example: etree {4, 3, 2}
    // puts node 2 at start 0 with size 4, node 1 at start 4 with size 3, and node 0 at start 7
    // with size 2.
    const int T = static_cast<int>(level.etree.size());
    std::vector<int> size(T), start(T);
    int pos = 0;
    for (int j = 0; j < T; ++j) {
        size[T - 1 - j] = level.etree[j];
        start[T - 1 - j] = pos;
        pos += level.etree[j];
    }
    std::vector<int> expected;
    // std::function lets the lambda call itself. It walks the heap-numbered tree left child, right
    // child, then the node, and an index at or past T marks an absent child. For the example
    // above, expected becomes perm[4..7), perm[0..4), perm[7..9).
    std::function<void(int)> visit = [&](int node) {
        if (node >= T) return;
        visit(2 * node + 1);
        visit(2 * node + 2);
        expected.insert(expected.end(), level.perm.begin() + start[node],
                        level.perm.begin() + start[node] + size[node]);
    };
    visit(0);
    // The match is exact, so both runs must pick the same separators and local orders, not only
    // the same block sizes.
    EXPECT_EQ(post.perm, expected);
}

}  // namespace

// Valid, separating orderings on real matrices and grids for every separator
// method and local method; both layouts hold the same blocks.
TEST(OrderingDriver, PropertiesOnMatricesAndGrids) {
    std::vector<PatchedGraph> graphs = matrix_graphs(
        {"bcsstk01.mtx", "494_bus.mtx", "jagmesh7.mtx", "bcsstk13.mtx", "bcsstk18.mtx"});
    graphs.push_back({"grid 64x64", normalised_graph(grid_laplacian(64, 64, 1, 5)),
                      box_patches(64, 64, 1, 8, 8, 1)});
    graphs.push_back({"grid 16^3 27-point", normalised_graph(grid_laplacian(16, 16, 16, 27)),
                      box_patches(16, 16, 16, 4, 4, 4)});

    // The AUTO row passes level 2, so direct separators are requested explicitly. The LM::NONE
    // rows leave local orders alone, as the identity permutation in PatchCountAndEtreeShape shows.
    const Options configs[] = {
        options(SM::QUOTIENT, LM::AMD, false),     options(SM::QUOTIENT, LM::METIS, false),
        options(SM::DIRECT_METIS, LM::AMD, false), options(SM::AUTO, LM::NONE, false, 2),
        options(SM::QUOTIENT, LM::NONE, false),
    };
    for (const auto& gc : graphs) {
        for (const Options& base : configs) {
            SCOPED_TRACE(gc.name + " separator " +
                         std::to_string(static_cast<int>(base.separator_method)) + " local " +
                         std::to_string(static_cast<int>(base.local_method)));
            const OrderingResult post = order(gc.g, gc.patches, base);
            EXPECT_TRUE(is_permutation(post.perm, gc.g.n));
            // Without compute_etree the result carries only the permutation, so etree must come
            // back empty.
            EXPECT_TRUE(post.etree.empty());
            Options with_etree = base;
            with_etree.compute_etree = true;
            const OrderingResult level = order(gc.g, gc.patches, with_etree);
            check_etree_result(gc.g, level);
            expect_same_blocks(post, level);
        }
    }
}

// Serial path: the same input gives the same output on 1 and on 8 threads.
TEST(OrderingDriver, SerialPathIsIndependentOfTheThreadCount) {
    const Csr g = matrix_graph("bcsstk18.mtx");
    const auto patches = range_patches(g.n, 64);
    // The thread count is global OpenMP state. It is saved here and restored after the loop so
    // later tests keep the old setting.
    const int saved = omp_get_max_threads();
    for (const Options& o :
         {options(SM::QUOTIENT, LM::AMD, true), options(SM::AUTO, LM::METIS, true),
          options(SM::DIRECT_METIS, LM::AMD, false)}) {
        omp_set_num_threads(1);
        const OrderingResult one = order(g, patches, o);
        omp_set_num_threads(8);
        const OrderingResult eight = order(g, patches, o);
        // Both perm and etree must match exactly. The DIRECT_METIS row has its etree off, so there
        // only empty etrees are compared.
        EXPECT_EQ(one.perm, eight.perm);
        EXPECT_EQ(one.etree, eight.etree);
    }
    omp_set_num_threads(saved);
}

// Parallel path (more than 50000 vertices).
TEST(OrderingDriver, ParallelPathProperties) {
    // 60 x 60 x 20 gives 72000 vertices, above the 50000 that the heading names for the parallel
    // path.
    const Csr g = normalised_graph(grid_laplacian(60, 60, 20, 7));
    const auto patches = box_patches(60, 60, 20, 8, 8, 8);
    for (const Options& o :
         {options(SM::QUOTIENT, LM::AMD, true), options(SM::AUTO, LM::METIS, true, 1),
          options(SM::DIRECT_METIS, LM::AMD, true)}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(o.separator_method)));
        Options shallow = o;
        // Only the DIRECT_METIS run is limited to five dissection levels; the others keep the
        // default depth.
        if (o.separator_method == SM::DIRECT_METIS) shallow.nd_levels = 5;
        check_etree_result(g, order(g, patches, shallow));
    }
    // Consecutive ranges of 64 vertices: many small patches.
    check_etree_result(g, order(g, range_patches(g.n, 64), options(SM::QUOTIENT, LM::AMD, true)));
}

// Which levels take vertex-graph separators under AUTO, seen through the
// separator log line.
TEST(OrderingDriver, DirectLevelChoice) {
    struct Case {
        const char* name;
        int n, half, drop;  // circulant graph: avg degree (2 half n - 2 drop) / n
        SM separator;
        bool etree;
        int max_level, min_nodes, nd_levels;
        int want_level;  // -1: no log line
        const char* avg;
    };
    // The rows encode the rule. A given max_level is used as is, with or without etree. With no
    // level and no etree, nothing is logged. Under the default minimum of 4096 nodes, 3000 nodes
    // get no direct level, but a minimum of 0 gives level 0. Up to 49999 nodes, degree 8 or 14
    // gives level 1 and degree 20 gives none. From 50000 on, degree 8 gives level 2 and degree 30
    // gives level 3. QUOTIENT and DIRECT_METIS never log.
    const Case cases[] = {
        {"given level", 3000, 3, 0, SM::AUTO, false, 2, -1, 0, 2, "6.000"},
        {"given level with etree", 3000, 3, 0, SM::AUTO, true, 2, -1, 0, 2, "6.000"},
        {"no etree: no rule", 20000, 3, 0, SM::AUTO, false, -1, -1, 0, -1, ""},
        {"small graph", 3000, 3, 0, SM::AUTO, true, -1, -1, 0, -1, ""},
        {"small graph, min 0", 3000, 3, 0, SM::AUTO, true, -1, 0, 0, 0, "6.000"},
        {"sparse, nd_levels", 20000, 3, 0, SM::AUTO, true, -1, -1, 9, 9, "6.000"},
        {"avg 8", 49999, 4, 0, SM::AUTO, true, -1, -1, 0, 1, "8.000"},
        {"avg 14", 49999, 7, 0, SM::AUTO, true, -1, -1, 0, 1, "14.000"},
        {"avg 20", 49999, 10, 0, SM::AUTO, true, -1, -1, 0, -1, ""},
        {"large, avg 7.99", 50000, 4, 250, SM::AUTO, true, -1, -1, 0, -1, ""},
        {"large, avg 8", 50000, 4, 0, SM::AUTO, true, -1, -1, 0, 2, "8.000"},
        {"large, avg 30", 50000, 15, 0, SM::AUTO, true, -1, -1, 0, 3, "30.000"},
        {"149999, avg 10", 149999, 5, 0, SM::AUTO, true, -1, -1, 0, 2, "10.000"},
        {"150000, avg 10", 150000, 5, 0, SM::AUTO, true, -1, -1, 0, 3, "10.000"},
        {"out-of-range method acts as AUTO", 3000, 3, 0, static_cast<SM>(9), false, 1, -1, 0, 1,
         "6.000"},
        {"quotient", 3000, 3, 0, SM::QUOTIENT, true, 2, 0, 0, -1, ""},
        {"direct", 3000, 3, 0, SM::DIRECT_METIS, true, 2, 0, 0, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the 7.99 row, (2*4*50000 - 2*250) / 50000 = 399500 / 50000 = 7.99. That is just
        // under the degree 8 that gives level 2 at the same size.
        const Csr g = circulant(c.n, c.half, c.drop);
        Options o = options(c.separator, LM::NONE, c.etree, c.max_level);
        o.direct_separator_min_nodes = c.min_nodes;
        o.nd_levels = c.nd_levels;
        LogCapture log;
        const OrderingResult r = order(g, range_patches(g.n, 512), o);
        EXPECT_TRUE(is_permutation(r.perm, g.n));
        int lines = 0;
        // rfind with start 0 is a prefix test, so this counts every line that begins with the
        // separator tag. The checks below then demand either none or exactly one.
        for (const auto& l : log.lines()) lines += l.rfind("TARVO separator:", 0) == 0;
        if (c.want_level < 0) {
            EXPECT_EQ(lines, 0);
            continue;
        }
        EXPECT_EQ(lines, 1);
        // A min_nodes of -1 keeps the default, which the log reports as 4096.
        const int min_nodes = c.min_nodes >= 0 ? c.min_nodes : 4096;
        EXPECT_EQ(level_of(log, "TARVO separator: using direct graph separators through level " +
                                    std::to_string(c.want_level) + " for subgraphs with at least " +
                                    std::to_string(min_nodes) + " nodes (n=" + std::to_string(c.n) +
                                    " avg_degree=" + c.avg + ")"),
                  spdlog::level::info);
    }
}

TEST(OrderingDriver, PatchCountAndEtreeShape) {
    // Path 0 - 1 - 2 - 3.
    const Csr path = normalised_graph(from_triplets(4, {0, 1, 2}, {1, 2, 3}, {1, 1, 1}));
    struct Case {
        std::vector<int> patches;
        int levels;
    };
    // Patch ids need not be dense: {0, 0, 5, 5} and {3, 1, 3, 1} each hold two distinct ids and
    // give one level, while a single id gives zero levels. An etree of L levels is a full heap of
    // 2^(L+1) - 1 blocks: 3 for L = 1 and 1 for L = 0.
    for (const Case& c : {Case{{0, 0, 5, 5}, 1}, Case{{7, 7, 7, 7}, 0}, Case{{3, 1, 3, 1}, 1}}) {
        LogCapture log;
        const OrderingResult r = order(path, c.patches, options(SM::QUOTIENT, LM::AMD, true));
        EXPECT_EQ(level_of(log, "The final number of levels is: " + std::to_string(c.levels)),
                  spdlog::level::info);
        EXPECT_EQ(r.etree.size(), (std::size_t{1} << (c.levels + 1)) - 1);
        check_etree_result(path, r);
    }
    // L = 0: one block, the local order of the whole graph.
    const OrderingResult one = order(path, {2, 2, 2, 2}, options(SM::QUOTIENT, LM::NONE, true));
    // With one patch, the etree is a single block of all four vertices, and LM::NONE keeps them in
    // input order.
    EXPECT_EQ(one.etree, (std::vector<int>{4}));
    EXPECT_EQ(one.perm, (std::vector<int>{0, 1, 2, 3}));
}

// The root separator ends the permutation in both layouts.
TEST(OrderingDriver, RootSeparatorComesLast) {
    const Csr g = normalised_graph(grid_laplacian(32, 32, 1, 5));
    const auto patches = box_patches(32, 32, 1, 4, 4, 1);
    const OrderingResult r = order(g, patches, options(SM::QUOTIENT, LM::AMD, true));
    // In the level layout the root block is the last etree entry. Its size therefore says how many
    // final positions belong to the root, node 0.
    const int root = r.etree.back();
    ASSERT_GT(root, 0);
    const auto node_of = check_etree_result(g, r);
    for (int k = g.n - root; k < g.n; ++k) EXPECT_EQ(node_of[r.perm[k]], 0);
    const OrderingResult post = order(g, patches, options(SM::QUOTIENT, LM::AMD, false));
    // The post-order run must end with the same root vertices in the same order.
    EXPECT_TRUE(std::equal(post.perm.end() - root, post.perm.end(), r.perm.end() - root));
}

TEST(OrderingDriver, TimingsAndEdgelessGraphs) {
    const Csr g = normalised_graph(grid_laplacian(10, 10, 1, 5));
    // The driver accepts an optional array of two times. With these options it writes a positive
    // time into t[0] and leaves t[1] at zero.
    double t[2] = {0.0, 0.0};
    order(g, range_patches(g.n, 10), options(SM::QUOTIENT, LM::AMD, false), t);
    EXPECT_GT(t[0], 0.0);
    EXPECT_EQ(t[1], 0.0);

    // A diagonal matrix: no permutation, with or without etree.
    Csr edgeless;
    edgeless.n = 6;
    // n + 1 = 7 zero offsets and no indices describe six vertices with no edges.
    edgeless.indptr.assign(7, 0);
    for (bool etree : {false, true}) {
        SCOPED_TRACE(etree ? "etree" : "post-order");
        LogCapture log;
        const OrderingResult r =
            order(edgeless, range_patches(6, 2), options(SM::QUOTIENT, LM::AMD, etree));
        // The result is empty rather than an identity. The log carries the pipeline's not-set
        // message, because a graph without edges is refused like an unset one.
        EXPECT_TRUE(r.perm.empty());
        EXPECT_TRUE(r.etree.empty());
        EXPECT_TRUE(
            log.contains("Graph not set. Please call setGraph() before compute_permutation()."));
    }
}

// Input that the dissection cannot take is refused before any work.
TEST(OrderingDriver, RejectsBadInputBeforeAnyWork) {
    const Csr g = normalised_graph(grid_laplacian(6, 6, 1, 5));
    Options negative_depth;
    // Each case breaks one rule: a negative depth, a negative patch id at vertex 17, or an
    // assignment one entry shorter than n = 36.
    negative_depth.nd_levels = -1;
    std::vector<int> negative_id = range_patches(g.n, 6);
    negative_id[17] = -3;
    struct Case {
        const char* name;
        std::vector<int> patches;
        Options o;
    };
    const Case cases[] = {
        {"negative nd_levels", range_patches(g.n, 6), negative_depth},
        {"negative patch id", negative_id, Options{}},
        {"short assignment", std::vector<int>(g.n - 1, 0), Options{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_THROW(order(g, c.patches, c.o), std::invalid_argument);
        // An empty log shows the throw happens before any step that logs.
        EXPECT_TRUE(log.lines().empty());
    }
}

// Enumerator values outside the enumerations keep the defaults: AMD.
TEST(OrderingDriver, OutOfRangeLocalMethodMeansAmd) {
    const Csr g = matrix_graph("bcsstk13.mtx");
    const auto patches = range_patches(g.n, 100);
    Options amd = options(SM::QUOTIENT, LM::AMD, false);
    // Two levels keep the run short. Because both orders must match exactly, local method 7 must
    // behave as AMD.
    amd.nd_levels = 2;
    Options odd = amd;
    odd.local_method = static_cast<LM>(7);
    EXPECT_EQ(order(g, patches, amd).perm, order(g, patches, odd).perm);
}
