// Host steps and failure paths of the GPU clustering driver. Without a CUDA
// device every GPU clustering must fail cleanly (error line, then
// std::runtime_error). The device tests run on a device or in the stand-in
// build (gpu_device.h).
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/create_clusters.h"
#include "clustering_fixtures.h"
#include "gpu_device.h"
#include "test_support.h"

namespace {

using clustering_test::Csr;
using clustering_test::cuda_error_lines;
using clustering_test::grid_graph;
using clustering_test::path_graph;
using tarvo::test::LogCapture;
using tarvo::test::message_of;

LloydOptions gpu_options() {
    LloydOptions o;
    o.backend = 1;
    o.verbosity = 1;
    return o;
}

bool is_empty(const LloydGpu::Context& c) {
    return c.n == 0 && c.nnz == 0 && !c.initialized && c.d_indptr == nullptr &&
           c.d_indices == nullptr && c.d_cluster == nullptr && c.d_level == nullptr &&
           c.d_label == nullptr && c.d_changed == nullptr && c.d_active == nullptr &&
           c.d_seeds == nullptr && c.seeds_capacity == 0;
}

TEST(LloydGpuHostSteps, CountClusterSizes) {
    struct Case {
        std::vector<int> labels;
        int k;
        std::vector<int> sizes;
        int max_size, min_size;
    } cases[] = {
        {{0, 1, 1, 2, 2, 2}, 3, {1, 2, 3}, 3, 1},
        {{-1, 0, 0, 5, 7}, 3, {2, 0, 0}, 2, 0},  // out-of-range labels count nowhere
        {{0, 0}, 0, {}, 0, 0},                    // no seeds
        {{}, 2, {0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<int> sizes{9, 9, 9, 9, 9};
        int mx = -1, mn = -1;
        LloydGpu::count_cluster_sizes(c.labels, c.k, sizes, mx, mn);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(mx, c.max_size);
        EXPECT_EQ(mn, c.min_size);
    }
}

TEST(LloydGpuHostSteps, SeedsMoveToLowestDeepestVertexOfActiveClusters) {
    // Vertices 0..7; labels and inward levels as the device would leave them.
    const std::vector<int> cluster{0, 0, 0, 0, 1, 1, 1, -1};
    const std::vector<int> level{0, 2, 2, 1, 0, -1, 0, 5};
    struct Case {
        std::string name;
        std::vector<int> active;  // empty: null mask
        std::vector<int> seeds, expected;
    } cases[] = {
        {"null mask", {}, {3, 4, 6}, {1, 4, 6}},  // cluster 1 tops at level 0: vertex 4
        {"cluster 1 inactive", {0, 1, 2, 3}, {3, 4}, {1, 4}},
        {"cluster 0 inactive", {4, 5, 6}, {3, 6}, {3, 4}},
        {"label without levels keeps its seed", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 5, 7}, {1, 4, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lloyd::BitArray mask = Lloyd::make_full_bit_array(8);
        if (!c.active.empty()) {
            Lloyd::clear_all_bits(mask);
            for (int v : c.active) Lloyd::set_bit(mask, v);
        }
        std::vector<int> seeds = c.seeds;
        LloydGpu::move_seeds_to_deepest(cluster, level, static_cast<int>(seeds.size()),
                                        c.active.empty() ? nullptr : &mask, seeds);
        EXPECT_EQ(seeds, c.expected);
    }
}

TEST(LloydGpuHostSteps, OnlyClustersLargerThanPatchSizeStayActive) {
    // Labels of 10 vertices after a merge/split: cluster 0 has 3 vertices,
    // cluster 1 has 4, label 2 (a split seed) none yet, -1 unassigned.
    const std::vector<int> cluster{0, 0, 0, 1, 1, 1, 1, -1, 5, 1};
    struct Case {
        int patch_size;
        std::vector<int> active;
    } cases[] = {
        {2, {0, 1, 2, 3, 4, 5, 6, 9}},
        {3, {3, 4, 5, 6, 9}},  // exactly patch_size vertices: frozen
        {4, {3, 4, 5, 6, 9}},
        {5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch_size);
        Lloyd::BitArray active = Lloyd::make_full_bit_array(10);
        std::vector<int> sizes;
        LloydGpu::mark_oversized_clusters(cluster, 3, c.patch_size, sizes, active);
        EXPECT_EQ(sizes, (std::vector<int>{3, 5, 0}));
        std::vector<int> on;
        for (int v = 0; v < 10; ++v)
            if (Lloyd::bit_is_set(active, v)) on.push_back(v);
        EXPECT_EQ(on, c.active);
    }
}

TEST(LloydGpuContext, EmptyRecordNeedsNoDevice) {
    LloydGpu::Context ctx{};
    LloydGpu::free_context(ctx);  // nothing to release
    LloydGpu::free_context(ctx);
    EXPECT_TRUE(is_empty(ctx));

    // A search without seeds does no device work at all.
    LloydGpu::gpu_multi_source_bfs(ctx, {}, Lloyd::make_full_bit_array(0));
    EXPECT_TRUE(is_empty(ctx));

    // Wrong upload sizes are refused before any copy, without a log line.
    LogCapture log;
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { LloydGpu::upload_assignments(ctx, std::vector<int>{1, 2}); }),
              "GPU assignment upload size does not match context size.");
    EXPECT_TRUE(log.lines().empty());

    std::vector<int> longer{4, 5, 6};
    LloydGpu::download_assignments(ctx, longer);  // n = 0: cut to nothing, no copy
    EXPECT_TRUE(longer.empty());
}

TEST(LloydGpuContext, ShortActiveMaskIsRefused) {
    LloydGpu::Context ctx{};
    ctx.n = 20;  // needs 3 mask bytes
    Lloyd::BitArray mask = Lloyd::make_full_bit_array(8);
    EXPECT_THROW(LloydGpu::gpu_multi_source_bfs(ctx, {0}, mask), std::invalid_argument);
}

TEST(LloydGpuContext, FailedInitLeavesRecordEmpty) {
    TARVO_NEED_NO_CUDA_DEVICE();
    const Csr g = path_graph(10);
    LloydGpu::Context ctx{};
    LogCapture log;
    EXPECT_THROW(LloydGpu::init_context(ctx, g.n, g.indptr.data(), g.indices.data(), g.indptr[g.n]),
                 std::runtime_error);
    EXPECT_TRUE(is_empty(ctx));
    ASSERT_EQ(cuda_error_lines(log).size(), 1u);
    EXPECT_FALSE(log.contains("GPU context initialized"));
    LloydGpu::free_context(ctx);  // still harmless
}

TEST(LloydGpuDriver, NoDeviceFailsWithErrorLineAndRuntimeError) {
    TARVO_NEED_NO_CUDA_DEVICE();
    const Csr g = grid_graph(8, 8);
    for (bool components : {false, true}) {
        SCOPED_TRACE(components);
        LloydOptions o = gpu_options();
        o.use_connected_components = components;
        std::vector<int> assignment(3, 5);
        LogCapture log;
        const std::string what = message_of<std::runtime_error>([&] {
            create_clusters_gpu(g.n, g.indptr.data(), g.indices.data(), 16, o, assignment,
                                nullptr);
        });
        const std::vector<std::string> errors = cuda_error_lines(log);
        ASSERT_EQ(errors.size(), 1u);
        // "CUDA error at <file>:<line> — <text>", the file being the one of the check.
        EXPECT_NE(errors[0].find("lloyd_gpu_context.cu:"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(" \xE2\x80\x94 "), std::string::npos) << errors[0];
        EXPECT_EQ(what, errors[0]);
        EXPECT_TRUE(log.contains("GPU path (phase-1): host-controlled Lloyd loop with GPU BFS kernels"));
        EXPECT_TRUE(log.contains("Setup (CC + seeds) runtime (host): "));
        // The shared first step: component search or the whole graph as one.
        const std::vector<std::string> lines = log.lines();
        const std::string step1 = components ? "Step 1: Connected components"
                                             : "Step 1: Connected components disabled; assuming one CC";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), step1), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connected components: 1"),
                  components ? 1 : 0);
        EXPECT_FALSE(log.contains("GPU context initialized"));
        EXPECT_EQ(assignment, std::vector<int>(3, 5));  // untouched by the failed driver
    }
}

TEST(LloydGpuDriver, EntryPointWithGpuBackendFailsCleanlyWithoutDevice) {
    TARVO_NEED_NO_CUDA_DEVICE();
    const Csr g = path_graph(40);
    LloydOptions o = gpu_options();
    o.verbosity = 0;
    std::vector<int> assignment{1, 2, 3};
    LogCapture log;
    const auto level_before = spdlog::get_level();
    EXPECT_THROW(create_clusters(g.n, g.indptr.data(), g.indices.data(), 8, &o, assignment,
                                 nullptr),
                 std::runtime_error);
    EXPECT_EQ(spdlog::get_level(), level_before);
    EXPECT_EQ(assignment, std::vector<int>(40, -1));
    EXPECT_EQ(cuda_error_lines(log).size(), 1u);  // errors pass at the warn level
}

TEST(LloydGpuDriver, EmptyGraphWithoutArraysDoesNotReadThem) {
    // n = 0 may come with null arrays; the driver must not read indptr[0]
    // through the null pointer. Without a device it fails with the CUDA error,
    // with one it returns an empty assignment.
    LloydOptions o = gpu_options();
    std::vector<int> assignment{1, 2};
    LogCapture log;
    try {
        create_clusters(0, nullptr, nullptr, 4, &o, assignment, nullptr);
        EXPECT_TRUE(assignment.empty());
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA error at ", 0), 0u) << e.what();
        EXPECT_EQ(cuda_error_lines(log).size(), 1u);
    }
}

// ---- Tests that run on a device -------------------------------------------

// A valid clustering: every vertex labelled, labels below the final seed
// count (when known, k >= 0), clusters connected and, when max_size >= 0,
// none larger than max_size.
void expect_valid_clustering(const Csr& g, const std::vector<int>& a, int k = -1,
                             int max_size = -1) {
    ASSERT_EQ(a.size(), static_cast<size_t>(g.n));
    std::map<int, int> sizes;
    for (int v = 0; v < g.n; ++v) {
        EXPECT_GE(a[v], 0) << v;
        if (k >= 0) EXPECT_LT(a[v], k) << v;
        ++sizes[a[v]];
    }
    for (auto [x, size] : sizes) {
        EXPECT_TRUE(clustering_test::label_is_connected(g, a, x)) << x;
        if (max_size >= 0) EXPECT_LE(size, max_size) << x;
    }
}

// Seed count of the last "#seeds=" the drivers logged (the count after the
// last merge and split, or of the last iteration).
int last_seed_count(LogCapture& log) {
    int k = -1;
    for (const std::string& line : log.lines()) {
        const size_t at = line.find("#seeds=");
        if (at != std::string::npos) k = std::stoi(line.substr(at + 7));
    }
    return k;
}

// True when the drivers' loop ended at the size test (its last loop line is
// an iteration's), false when the budget ran out right after a merge and
// split (its last loop line is the outer iteration's).
bool ended_at_size_test(LogCapture& log) {
    const std::vector<std::string> lines = log.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("Iter [", 0) == 0) return true;
        if (it->rfind("Outer iter ", 0) == 0) return false;
    }
    ADD_FAILURE() << "no iteration logged";
    return false;
}

// Graphs of the driver comparisons: grids, a triangle mesh (with its vertex
// positions) and matrices of the shared data.
struct NamedGraph {
    std::string name;
    Csr g;
    clustering_test::Positions positions;
};

std::vector<NamedGraph> comparison_graphs() {
    std::vector<NamedGraph> graphs = {{"grid 30x30", grid_graph(30, 30), {}},
                                      {"grid 10x10x10", grid_graph(10, 10, 10), {}}};
    clustering_test::Positions pos;
    Csr mesh = tarvo::test::read_off_mesh(tarvo::test::data_dir() + "/meshes/bunny_small.off", &pos);
    graphs.push_back({"bunny_small", std::move(mesh), std::move(pos)});
    for (const char* m : {"1138_bus.mtx", "jagmesh7.mtx"})
        graphs.push_back({m, tarvo::test::normalised_graph(tarvo::test::read_matrix_market(
                                 tarvo::test::data_dir() + "/matrices/" + m)),
                          {}});
    return graphs;
}

TEST(LloydGpuDevice, ClustersAGrid) {
    TARVO_NEED_CUDA_DEVICE();
    const Csr g = grid_graph(30, 30);
    struct Case {
        int lloyd_iters, max_iters;
        bool merge;
    } cases[] = {{1, 100, false}, {2, 10, true}, {3, 100, false}};
    for (const auto& c : cases) {
        LloydOptions o = gpu_options();
        o.lloyd_iters = c.lloyd_iters;
        o.max_iters = c.max_iters;
        o.enable_merge = c.merge;
        std::vector<int> a;
        LogCapture log;
        create_clusters_gpu(g.n, g.indptr.data(), g.indices.data(), 64, o, a, nullptr);
        expect_valid_clustering(g, a);
        EXPECT_TRUE(log.contains("GPU context initialized: n=900, nnz=3480"));
        EXPECT_TRUE(cuda_error_lines(log).empty());
    }
}

TEST(LloydGpuDevice, NoIterationsLeavesEveryLabelUnset) {
    TARVO_NEED_CUDA_DEVICE();
    const Csr g = grid_graph(10, 10);
    for (auto [lloyd, budget] : {std::pair{0, 100}, std::pair{1, 0}}) {
        LloydOptions o = gpu_options();
        o.lloyd_iters = lloyd;
        o.max_iters = budget;
        std::vector<int> a;
        LogCapture log;
        create_clusters_gpu(g.n, g.indptr.data(), g.indices.data(), 16, o, a, nullptr);
        EXPECT_EQ(a, std::vector<int>(100, -1));
        EXPECT_FALSE(log.contains("Iter ["));
        EXPECT_TRUE(log.contains("Lloyd refinement runtime (GPU): "));
    }
}

TEST(LloydGpuDevice, SmallGraphEndsAfterOneIteration) {
    TARVO_NEED_CUDA_DEVICE();
    const Csr g = path_graph(50);
    std::vector<int> a;
    LogCapture log;
    create_clusters_gpu(g.n, g.indptr.data(), g.indices.data(), 50, gpu_options(), a, nullptr);
    EXPECT_EQ(a, std::vector<int>(50, 0));
    EXPECT_FALSE(log.contains("Outer iter"));
}

TEST(LloydGpuDevice, ContextRoundTripAndSeedBuffer) {
    TARVO_NEED_CUDA_DEVICE();
    const Csr g = path_graph(300);
    LloydGpu::Context ctx{};
    LloydGpu::init_context(ctx, g.n, g.indptr.data(), g.indices.data(), g.indptr[g.n]);
    std::vector<int> cluster(300, -1);
    LloydGpu::upload_assignments(ctx, cluster);
    Lloyd::BitArray active = Lloyd::make_full_bit_array(300);
    std::vector<int> sizes;
    int mx = 0, mn = 0;
    LloydGpu::assignment_and_sizes(ctx, nullptr, nullptr, {0, 299, 150}, active, sizes, mx, mn);
    EXPECT_EQ(ctx.seeds_capacity, 3);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), 300);
    LloydGpu::assignment_and_sizes(ctx, nullptr, nullptr, {5}, active, sizes, mx, mn);
    EXPECT_EQ(ctx.seeds_capacity, 3);  // reused
    EXPECT_EQ(sizes, std::vector<int>{300});
    LloydGpu::download_assignments(ctx, cluster);
    EXPECT_EQ(cluster, std::vector<int>(300, 0));
    LloydGpu::free_context(ctx);
    EXPECT_TRUE(is_empty(ctx));
}

// The host steps of these short runs spend most of their time starting
// OpenMP teams; two threads keep them parallel at a small cost.
TEST(LloydGpuDevice, ValidClusteringsLikeTheCpuDriver) {
    TARVO_NEED_CUDA_DEVICE();
    clustering_test::ThreadCount two(2);
    struct Setting {
        const char* name;
        int seed_method, lloyd_iters;
        bool merge;
    } settings[] = {{"random", 0, 1, false}, {"fps+merge", 2, 2, true}, {"morton", 1, 1, false}};
    const int patch_size = 64;
    int runs = 0, converged_runs = 0;
    for (const NamedGraph& gr : comparison_graphs()) {
        for (const Setting& s : settings) {
            for (int backend : {0, 1}) {
                SCOPED_TRACE(gr.name + " " + s.name + (backend == 1 ? " GPU" : " CPU"));
                LloydOptions o = gpu_options();
                o.backend = backend;
                o.seed_method = s.seed_method;
                o.lloyd_iters = s.lloyd_iters;
                o.enable_merge = s.merge;
                o.use_connected_components = true;
                std::vector<int> a;
                LogCapture log;
                create_clusters(gr.g.n, gr.g.indptr.data(), gr.g.indices.data(), patch_size, &o,
                                a, gr.positions.empty() ? nullptr : &gr.positions);
                const int k = last_seed_count(log);
                ASSERT_GT(k, 0);
                // Within the budget of 100 iterations no cluster stays larger
                // than patch_size; a run that spends the budget may keep one.
                const bool converged = ended_at_size_test(log);
                converged_runs += converged ? 1 : 0;
                expect_valid_clustering(gr.g, a, k, converged ? patch_size : -1);
                EXPECT_TRUE(cuda_error_lines(log).empty());
                ++runs;
            }
        }
    }
    EXPECT_GE(converged_runs, runs - 3);
}

TEST(LloydGpuDevice, BudgetEndingAfterAMergeKeepsTheHostLabels) {
    // One inner iteration per outer one and a budget of 1 .. 4 outer
    // iterations: the loop stops right after a merge and split, whose
    // renumbered labels only the host holds (the device's older labels run
    // past the seed count on this mesh).
    TARVO_NEED_CUDA_DEVICE();
    clustering_test::ThreadCount two(2);
    const Csr mesh =
        tarvo::test::read_off_mesh(tarvo::test::data_dir() + "/meshes/bunny_small.off");
    int runs_ending_after_a_merge = 0;
    for (int seed_method : {0, 2}) {
        for (int budget = 1; budget <= 4; ++budget) {
            SCOPED_TRACE("seed method " + std::to_string(seed_method) + ", budget " +
                         std::to_string(budget));
            LloydOptions o = gpu_options();
            o.seed_method = seed_method;
            o.enable_merge = true;
            o.max_iters = budget;
            std::vector<int> a;
            LogCapture log;
            create_clusters(mesh.n, mesh.indptr.data(), mesh.indices.data(), 32, &o, a, nullptr);
            if (!ended_at_size_test(log)) ++runs_ending_after_a_merge;
            expect_valid_clustering(mesh, a, last_seed_count(log));
        }
    }
    EXPECT_GT(runs_ending_after_a_merge, 0);
}

TEST(LloydGpuDevice, EdgelessAndEmptyGraphsLikeTheCpuDriver) {
    // A graph without edges may come without a neighbour array. No search
    // moves anything there, so both drivers give the seeding's labels.
    TARVO_NEED_CUDA_DEVICE();
    const std::vector<int> no_edges(6, 0);
    for (bool components : {false, true}) {
        SCOPED_TRACE(components);
        std::vector<int> labels[2];
        for (int backend : {0, 1}) {
            LloydOptions o = gpu_options();
            o.backend = backend;
            o.use_connected_components = components;
            create_clusters(5, no_edges.data(), nullptr, 2, &o, labels[backend], nullptr);
            ASSERT_EQ(labels[backend].size(), 5u);
        }
        EXPECT_EQ(labels[1], labels[0]);
        std::vector<int> assigned;
        for (int x : labels[1])
            if (x >= 0) assigned.push_back(x);
        std::sort(assigned.begin(), assigned.end());
        // Three seeds for five vertices in one component; one per vertex when
        // every vertex is its own component.
        std::vector<int> expected(components ? 5 : 3);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(assigned, expected);
    }
    for (int backend : {0, 1}) {
        LloydOptions o = gpu_options();
        o.backend = backend;
        std::vector<int> a{1, 2};
        create_clusters(0, nullptr, nullptr, 4, &o, a, nullptr);
        EXPECT_TRUE(a.empty());
    }
}

}  // namespace
