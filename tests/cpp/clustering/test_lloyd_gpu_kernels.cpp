// Per-thread logic of the GPU clustering kernels, run on the host: a small
// emulator launches every kernel over its full grid (threads in shuffled
// order, so that claims land in varying order) and the results are checked
// against breadth-first searches done here. The same checks then run through
// the project's own context, launchers and transfers on a device (or the
// stand-in build, see gpu_device.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/GPU/lloyd_gpu_device.h"
#include "clustering_fixtures.h"
#include "gpu_device.h"

#include <cuda_runtime_api.h>

#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/control.h"
#endif

namespace {

using clustering_test::Csr;
using clustering_test::graph_from_edges;
using clustering_test::grid_graph;
using clustering_test::path_graph;

// Sequential compare-and-swap standing in for atomicCAS.
struct HostCas {
    int operator()(int* address, int expected, int desired) const {
        const int old = *address;
        if (old == expected) *address = desired;
        return old;
    }
};

// Byte mask of n bits with the given vertices set; padding bits as asked.
std::vector<char> make_mask(int n, const std::vector<int>& on, bool padding) {
    std::vector<char> m(static_cast<size_t>((n + 7) / 8), 0);
    auto set = [&](int v) { m[v >> 3] = static_cast<char>(m[v >> 3] | (1 << (v & 7))); };
    for (int v : on) set(v);
    if (padding)
        for (int v = n; v < static_cast<int>(m.size()) * 8; ++v) set(v);
    return m;
}

std::vector<int> all_vertices(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

bool on(const std::vector<char>& m, int v) { return LloydGpu::mask_bit(m.data(), v); }

// Device arrays of one context and the launch sequence of the two searches.
struct Emulator {
    const Csr& g;
    std::vector<char> active;
    std::vector<int> cluster, level, label;
    int changed = 0;
    int level_launches = 0;
    std::mt19937 rng;

    Emulator(const Csr& graph, std::vector<char> mask, unsigned seed)
        : g(graph),
          active(std::move(mask)),
          cluster(static_cast<size_t>(graph.n), -7),
          // -1 as the inward search leaves inactive vertices: only the mask
          // keeps them from being claimed.
          level(static_cast<size_t>(graph.n), -1),
          label(static_cast<size_t>(graph.n), -3),
          rng(seed) {}

    // Runs f for every thread of a grid covering count elements, in random order.
    template <typename F>
    void launch(int count, F f) {
        std::vector<int> threads(static_cast<size_t>(LloydGpu::block_count(count)) *
                                 LloydGpu::kThreadsPerBlock);
        std::iota(threads.begin(), threads.end(), 0);
        std::shuffle(threads.begin(), threads.end(), rng);
        for (int i : threads) f(i);
    }

    void assignment(const std::vector<int>& seeds) {
        const int n = g.n, k = static_cast<int>(seeds.size());
        if (k == 0) return;
        launch(n, [&](int i) {
            LloydGpu::init_active_element(i, n, active.data(), level.data(), label.data());
        });
        launch(k, [&](int i) {
            LloydGpu::init_seed_element(i, seeds.data(), k, active.data(), level.data(),
                                        label.data());
        });
        level_launches = 0;
        for (int L = 0;; ++L) {
            changed = 0;
            ++level_launches;
            launch(n, [&](int i) {
                LloydGpu::bfs_level_element(i, g.indptr.data(), g.indices.data(), n,
                                            active.data(), L, level.data(), label.data(),
                                            &changed, HostCas{});
            });
            if (changed == 0) break;
        }
        launch(n, [&](int i) {
            LloydGpu::copy_label_element(i, n, active.data(), label.data(), cluster.data());
        });
    }

    // Inward levels, then the seeds of active clusters move to their deepest vertex.
    void centre_update(std::vector<int>& seeds) {
        inward_levels();
        const Lloyd::BitArray mask{g.n, active};
        LloydGpu::move_seeds_to_deepest(cluster, level, static_cast<int>(seeds.size()), &mask,
                                        seeds);
    }

    void inward_levels() {
        const int n = g.n;
        launch(n, [&](int i) {
            LloydGpu::init_boundary_element(i, g.indptr.data(), g.indices.data(), n,
                                            cluster.data(), active.data(), level.data());
        });
        level_launches = 0;
        for (int L = 0;; ++L) {
            changed = 0;
            ++level_launches;
            launch(n, [&](int i) {
                LloydGpu::restricted_bfs_level_element(i, g.indptr.data(), g.indices.data(), n,
                                                       cluster.data(), active.data(), L,
                                                       level.data(), &changed, HostCas{});
            });
            if (changed == 0) break;
        }
    }
};

// Kernel launches of the stand-in so far (-1 where they cannot be counted).
int launches_so_far() {
#if defined(TARVO_GPU_STANDIN)
    return gpu_standin::calls("launch");
#else
    return -1;
#endif
}

// The emulator's interface over a real context: the searches run through
// the project's launchers and transfers, and the device arrays are read back
// after each step.
struct DeviceRun {
    const Csr& g;
    std::vector<char> active;
    std::vector<int> cluster, level, label;
    int level_launches = -1;
    LloydGpu::Context ctx{};

    DeviceRun(const Csr& graph, std::vector<char> mask, unsigned seed)
        : g(graph),
          active(std::move(mask)),
          cluster(static_cast<size_t>(graph.n), -7),
          level(static_cast<size_t>(graph.n), -1),
          label(static_cast<size_t>(graph.n), -3) {
#if defined(TARVO_GPU_STANDIN)
        gpu_standin::set_thread_order_seed(seed);
#else
        (void)seed;
#endif
        LloydGpu::init_context(ctx, g.n, g.indptr.data(), g.indices.data(), g.indptr[g.n]);
        LloydGpu::upload_assignments(ctx, cluster);
        put(ctx.d_level, level);
        put(ctx.d_label, label);
    }
    ~DeviceRun() { LloydGpu::free_context(ctx); }
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;

    static void put(int* device, const std::vector<int>& host) {
        ASSERT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(int),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    static void get(std::vector<int>& host, const int* device) {
        ASSERT_EQ(cudaMemcpy(host.data(), device, host.size() * sizeof(int),
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
    }
    // Labels through the project's download, into a vector of another length
    // and contents, so that a short copy shows.
    void read_back() {
        std::vector<int> labels(static_cast<size_t>(g.n) + 3, -99);
        LloydGpu::download_assignments(ctx, labels);
        cluster = labels;
        get(level, ctx.d_level);
        get(label, ctx.d_label);
    }

    void assignment(const std::vector<int>& seeds) {
        const int before = launches_so_far();
        std::vector<int> sizes;
        int max_size = -1, min_size = -1;
        LloydGpu::assignment_and_sizes(ctx, nullptr, nullptr, seeds, Lloyd::BitArray{g.n, active},
                                       sizes, max_size, min_size);
        read_back();
        // init_active, init_seeds and copy_label besides the level launches.
        if (before >= 0 && !seeds.empty()) level_launches = launches_so_far() - before - 3;
        std::vector<int> counted;
        int mx = 0, mn = 0;
        LloydGpu::count_cluster_sizes(cluster, static_cast<int>(seeds.size()), counted, mx, mn);
        EXPECT_EQ(sizes, counted);
        EXPECT_EQ(max_size, mx);
        EXPECT_EQ(min_size, mn);
    }

    void centre_update(std::vector<int>& seeds) {
        const Lloyd::BitArray mask{g.n, active};
        LloydGpu::update_centers(ctx, nullptr, nullptr, g.n, cluster,
                                 static_cast<int>(seeds.size()), LloydOptions{}, seeds, &mask);
        read_back();
    }
};

// Hop distances from the sources through vertices that pass `allowed`.
template <typename Allowed>
std::vector<int> bfs(const Csr& g, const std::vector<int>& sources, Allowed allowed) {
    std::vector<int> d(static_cast<size_t>(g.n), -1);
    std::vector<int> q;
    for (int s : sources)
        if (d[s] < 0) {
            d[s] = 0;
            q.push_back(s);
        }
    for (size_t h = 0; h < q.size(); ++h) {
        const int u = q[h];
        for (int e = g.indptr[u]; e < g.indptr[u + 1]; ++e) {
            const int v = g.indices[e];
            if (d[v] < 0 && allowed(u, v)) {
                d[v] = d[u] + 1;
                q.push_back(v);
            }
        }
    }
    return d;
}

TEST(LloydGpuKernelLogic, BlockCountCoversEveryElement) {
    struct Case {
        int count, blocks;
    } cases[] = {{0, 0},
                 {1, 1},
                 {255, 1},
                 {256, 1},
                 {257, 2},
                 {512, 2},
                 {513, 3},
                 {-1, 0},
                 {INT_MAX - 256, 8388607},  // 8388606 full blocks and 255 elements
                 {INT_MAX - 255, 8388607},  // exactly 8388607 full blocks (2^31 - 256)
                 {INT_MAX, 8388608}};       // count + 255 no longer fits in an int
    for (const auto& c : cases) EXPECT_EQ(LloydGpu::block_count(c.count), c.blocks) << c.count;
}

TEST(LloydGpuKernelLogic, ThreadsPastTheCountWriteNothing) {
    const Csr g = path_graph(5);
    std::vector<char> mask = make_mask(5, all_vertices(5), true);
    std::vector<int> level(5, 9), label(5, 9), cluster(5, 9), seeds{0};
    int changed = 0;
    for (int i = 5; i < 256; ++i) {
        LloydGpu::init_active_element(i, 5, mask.data(), level.data(), label.data());
        LloydGpu::init_seed_element(i, seeds.data(), 1, mask.data(), level.data(), label.data());
        LloydGpu::bfs_level_element(i, g.indptr.data(), g.indices.data(), 5, mask.data(), 9,
                                    level.data(), label.data(), &changed, HostCas{});
        LloydGpu::copy_label_element(i, 5, mask.data(), label.data(), cluster.data());
        LloydGpu::restricted_bfs_level_element(i, g.indptr.data(), g.indices.data(), 5,
                                               cluster.data(), mask.data(), 9, level.data(),
                                               &changed, HostCas{});
        LloydGpu::init_boundary_element(i, g.indptr.data(), g.indices.data(), 5, cluster.data(),
                                        mask.data(), level.data());
    }
    EXPECT_EQ(level, std::vector<int>(5, 9));
    EXPECT_EQ(label, std::vector<int>(5, 9));
    EXPECT_EQ(cluster, std::vector<int>(5, 9));
    EXPECT_EQ(changed, 0);
}

TEST(LloydGpuKernelLogic, ContestedVertexHasExactlyOneWinner) {
    // 0 - 2 - 1: both seeds reach vertex 2 in the same level.
    const Csr g = graph_from_edges(3, {{0, 2}, {1, 2}});
    std::vector<char> mask = make_mask(3, {0, 1, 2}, false);
    std::vector<int> level{0, 0, -1}, label{0, 1, -1};
    int changed = 0;
    for (int i : {1, 0}) {
        LloydGpu::bfs_level_element(i, g.indptr.data(), g.indices.data(), 3, mask.data(), 0,
                                    level.data(), label.data(), &changed, HostCas{});
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(level[2], 1);
    EXPECT_EQ(label[2], 1);  // the first claim (thread 1) wins, the second is refused
}

// Assignment cases: graph, seeds, active vertices, padding bits of the mask.
struct AssignCase {
    std::string name;
    Csr g;
    std::vector<int> seeds;
    std::vector<int> active;
    bool padding;
};

std::vector<AssignCase> assign_cases() {
    std::vector<AssignCase> cases;
    const Csr grid = grid_graph(7, 9);
    cases.push_back({"grid, three seeds", grid, {0, 62, 30}, all_vertices(63), true});
    cases.push_back({"grid, no padding bits", grid, {0, 62, 30}, all_vertices(63), false});
    cases.push_back({"grid, duplicate seed", grid, {10, 10, 50}, all_vertices(63), true});
    // Vertices 3 and 4 inactive: the path is cut, 5 .. 8 unreachable from seed 0.
    cases.push_back({"path cut by inactive vertices", path_graph(9), {0}, {0, 1, 2, 5, 6, 7, 8},
                     true});
    // The seed of the second cluster is inactive: it claims nothing.
    cases.push_back({"inactive seed", path_graph(9), {0, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, false});
    cases.push_back({"two blocks", path_graph(257), {0, 256}, all_vertices(257), true});
    cases.push_back({"isolated vertex", graph_from_edges(4, {{0, 2}, {2, 3}}), {0},
                     all_vertices(4), true});
    return cases;
}

// Every active vertex that an active seed reaches through active vertices
// takes the index of a nearest such seed; all others keep what they had.
template <typename Runner>
void check_assignment_cases() {
    for (const AssignCase& c : assign_cases()) {
        SCOPED_TRACE(c.name);
        const int n = c.g.n;
        for (unsigned run = 0; run < 4; ++run) {
            Runner em(c.g, make_mask(n, c.active, c.padding), run);
            const std::vector<int> cluster0 = em.cluster, level0 = em.level, label0 = em.label;
            em.assignment(c.seeds);

            std::vector<int> active_seeds;
            for (int s : c.seeds)
                if (on(em.active, s)) active_seeds.push_back(s);
            auto through_active = [&](int, int v) { return on(em.active, v); };
            const std::vector<int> dist = bfs(c.g, active_seeds, through_active);
            int deepest = 0;
            for (int v = 0; v < n; ++v) {
                if (!on(em.active, v)) {
                    EXPECT_EQ(em.cluster[v], cluster0[v]) << v;
                    EXPECT_EQ(em.level[v], level0[v]) << v;
                    EXPECT_EQ(em.label[v], label0[v]) << v;
                    continue;
                }
                EXPECT_EQ(em.level[v], dist[v]) << v;
                if (dist[v] < 0) {
                    EXPECT_EQ(em.cluster[v], cluster0[v]) << v;
                    continue;
                }
                deepest = std::max(deepest, dist[v]);
                const int x = em.cluster[v];
                ASSERT_GE(x, 0) << v;
                ASSERT_LT(x, static_cast<int>(c.seeds.size())) << v;
                // The labelled seed lies at the fewest hops from v.
                EXPECT_EQ(bfs(c.g, {c.seeds[x]}, through_active)[v], dist[v]) << v;
            }
            if (em.level_launches >= 0) EXPECT_EQ(em.level_launches, deepest + 1);
        }
    }
}

TEST(LloydGpuKernelLogic, AssignmentReachesEveryVertexFromANearestSeed) {
    check_assignment_cases<Emulator>();
}

TEST(LloydGpuDevice, AssignmentReachesEveryVertexFromANearestSeed) {
    TARVO_NEED_CUDA_DEVICE();
    check_assignment_cases<DeviceRun>();
}

TEST(LloydGpuKernelLogic, AssignmentWithoutSeedsDoesNothing) {
    const Csr g = path_graph(4);
    Emulator em(g, make_mask(4, all_vertices(4), true), 0);
    em.assignment({});
    EXPECT_EQ(em.cluster, std::vector<int>(4, -7));
    EXPECT_EQ(em.level, std::vector<int>(4, -1));
    EXPECT_EQ(em.label, std::vector<int>(4, -3));
}

// Inward levels from each active cluster's boundary, and the seeds of the
// active clusters moved to their lowest deepest vertex.
template <typename Runner>
void check_inward_search() {
    // 6 x 6 grid cut into two halves, x < 3 (label 0) and x >= 3 (label 1).
    const Csr g = grid_graph(6, 6);
    std::vector<int> cluster(36);
    for (int v = 0; v < 36; ++v) cluster[v] = (v % 6) < 3 ? 0 : 1;
    struct Case {
        std::string name;
        std::vector<int> active;
    } cases[] = {{"all active", all_vertices(36)},
                 {"only cluster 1 active", [&] {
                      std::vector<int> a;
                      for (int v = 0; v < 36; ++v)
                          if (cluster[v] == 1) a.push_back(v);
                      return a;
                  }()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner em(g, make_mask(36, c.active, true), 3);
        em.cluster = cluster;
        std::vector<int> seeds{14, 15};
        em.centre_update(seeds);
        EXPECT_EQ(em.cluster, cluster);

        std::vector<int> boundary;
        for (int v = 0; v < 36; ++v) {
            if (!on(em.active, v)) continue;
            for (int e = g.indptr[v]; e < g.indptr[v + 1]; ++e)
                if (cluster[g.indices[e]] != cluster[v]) {
                    boundary.push_back(v);
                    break;
                }
        }
        const std::vector<int> dist = bfs(g, boundary, [&](int u, int v) {
            return on(em.active, v) && cluster[v] == cluster[u];
        });
        for (int v = 0; v < 36; ++v) EXPECT_EQ(em.level[v], on(em.active, v) ? dist[v] : -1) << v;

        // Seeds of active clusters move to the lowest vertex of greatest depth.
        const std::vector<int> expected =
            on(em.active, 14) ? std::vector<int>{0, 5} : std::vector<int>{14, 5};
        EXPECT_EQ(seeds, expected);
    }
    // The deepest vertex of a cluster can be the last vertex of the graph.
    const Csr path = path_graph(10);
    Runner em(path, make_mask(10, all_vertices(10), false), 0);
    em.cluster = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    std::vector<int> seeds{2, 6};
    em.centre_update(seeds);
    EXPECT_EQ(em.level, (std::vector<int>{4, 3, 2, 1, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(seeds, (std::vector<int>{0, 9}));
}

TEST(LloydGpuKernelLogic, InwardSearchMeasuresDepthFromTheClusterBoundary) {
    check_inward_search<Emulator>();
}

TEST(LloydGpuDevice, InwardSearchMeasuresDepthFromTheClusterBoundary) {
    TARVO_NEED_CUDA_DEVICE();
    check_inward_search<DeviceRun>();
}

TEST(LloydGpuKernelLogic, VertexWithoutNeighboursIsNeverBoundary) {
    const Csr g = graph_from_edges(3, {{0, 1}});
    std::vector<char> mask = make_mask(3, all_vertices(3), true);
    std::vector<int> cluster{0, 1, 2}, level(3, 7);
    for (int i = 0; i < 3; ++i)
        LloydGpu::init_boundary_element(i, g.indptr.data(), g.indices.data(), 3, cluster.data(),
                                        mask.data(), level.data());
    EXPECT_EQ(level, (std::vector<int>{0, 0, -1}));
}

}  // namespace
