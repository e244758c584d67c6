// CPU Lloyd driver and the clustering entry point.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "clustering/create_clusters.h"
#include "clustering/lloyd_cpu.h"
#include "clustering_fixtures.h"
#include "gpu_device.h"

using namespace clustering_test;

namespace {

std::vector<int> cluster_cpu(const Csr& g, int patch_size, const LloydOptions& o,
                             const Positions* pos = nullptr) {
    // Pre-filling with -7, a value no test expects, makes any entry the driver leaves unwritten
    // fail the comparisons.
    std::vector<int> a(g.n, -7);
    create_clusters_cpu(g.n, g.indptr.data(), g.indices.data(), patch_size, o, a, pos);
    return a;
}

// Lines of the log that start with prefix.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> out;
    // rfind(prefix, 0) only matches at position 0, so this is a starts-with test.
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Star: centre 0 joined to leaves 1 .. leaves.
Csr star_graph(int leaves) {
    std::vector<std::pair<int, int>> edges;
    // The graph has leaves + 1 vertices, with the centre numbered 0.
    for (int i = 1; i <= leaves; ++i) edges.emplace_back(0, i);
    return graph_from_edges(leaves + 1, edges);
}

}  // namespace

TEST(LloydSteps, MultiSourceBfsRespectsActiveMask) {
    const Csr g = path_graph(6);
    std::vector<int> cluster{0, -1, -1, 1, -1, -1}, level{0, -1, -1, 0, -1, -1};
    Lloyd::BitArray active = Lloyd::make_full_bit_array(6);
    // The mask starts full and is cleared so that only vertices 1, 2 and 4 may be claimed; the
    // seeds 0 and 3 lie outside it yet keep their labels.
    Lloyd::clear_all_bits(active);
    for (int v : {1, 2, 4}) Lloyd::set_bit(active, v);
    Lloyd::multi_source_bfs(g.indptr.data(), g.indices.data(), 6, {0, 3}, cluster, level, &active);
    // Vertex 5 is inactive and keeps -1; vertex 2 is one hop from seed 3 and two
    // from seed 0, so cluster 1 claims it.
    EXPECT_EQ(cluster, (std::vector<int>{0, 0, 1, 1, 1, -1}));
    EXPECT_EQ(level, (std::vector<int>{0, 1, 1, 0, 1, -1}));
}

TEST(LloydSteps, RestrictedBfsReturnsDeepestLevel) {
    const Csr g = path_graph(9);
    const std::vector<int> cluster{0, 0, 0, 0, 0, 0, 0, 1, 1};
    // result starts as {42} so the check shows that the call replaces its contents rather than
    // appending to them.
    std::vector<int> dist(9, -1), result{42};
    // Cluster 0 is vertices 0 .. 6; starting from its boundary vertex 6 and staying inside it, the
    // search reaches vertex 0 at distance 6, the deepest level, so result is {0}.
    Lloyd::restricted_bfs(g.indptr.data(), g.indices.data(), 9, cluster, {6}, result, dist, nullptr);
    EXPECT_EQ(result, (std::vector<int>{0}));
    EXPECT_EQ(dist[0], 6);
    // With no sources, the deepest level is empty.
    Lloyd::restricted_bfs(g.indptr.data(), g.indices.data(), 9, cluster, {}, result, dist, nullptr);
    EXPECT_TRUE(result.empty());
    // update_centers moves seed 0 to vertex 0, the one farthest from the boundary;
    // cluster 1's deepest vertices are its boundary {7} ... {8}: 8 is one hop in.
    std::vector<int> seeds{6, 7};
    Lloyd::update_centers(g.indptr.data(), g.indices.data(), 9, cluster, 2, LloydOptions{}, seeds,
                          nullptr);
    EXPECT_EQ(seeds, (std::vector<int>{0, 8}));
}

TEST(LloydCpu, SmallConnectedGraphIsOneClusterAfterOneIteration) {
    const Csr g = path_graph(10);
    LloydOptions o{};
    tarvo::test::LogCapture log;
    // A patch size of 20 on 10 connected vertices gives one seed, so every vertex gets label 0 and
    // one iteration suffices.
    EXPECT_EQ(cluster_cpu(g, 20, o), std::vector<int>(10, 0));
    EXPECT_EQ(lines_starting(log.lines(), "Iter [").size(), 1u);
    EXPECT_TRUE(log.contains("Step 1: Connected components disabled; assuming one CC"));
    EXPECT_TRUE(log.contains("Iter [0,0]: #seeds=1, max=10, min=10, BFS "));
}

TEST(LloydCpu, NoIterationsLabelsOnlyTheSeeds) {
    const Csr g = grid_graph(8, 8);
    // Each pair turns the iterations off in another way: no Lloyd iterations, a zero budget, or
    // both negative.
    for (auto [lloyd_iters, max_iters] : {std::pair{0, 100}, std::pair{1, 0}, std::pair{-1, -1}}) {
        LloydOptions o{};
        o.lloyd_iters = lloyd_iters;
        o.max_iters = max_iters;
        std::vector<int> seeds;
        // The expected labels come from a direct select_seeds call with the same inputs: the i-th
        // seed carries label i and every other vertex -1. The test rests on seed selection giving
        // the same seeds for the same inputs.
        select_seeds(g.n, g.indptr.data(), g.indices.data(), std::vector<int>(g.n, 0), {g.n}, 10,
                     o, nullptr, seeds);
        std::vector<int> expected(g.n, -1);
        for (size_t i = 0; i < seeds.size(); ++i) expected[seeds[i]] = static_cast<int>(i);
        tarvo::test::LogCapture log;
        EXPECT_EQ(cluster_cpu(g, 10, o), expected);
        EXPECT_TRUE(lines_starting(log.lines(), "Iter [").empty());
    }
}

TEST(LloydCpu, IterationBudgetCountsInnerIterations) {
    // A star never converges: whichever cluster holds the centre takes most leaves.
    const Csr g = star_graph(30);
    LloydOptions o{};
    // The heads show how the budget works: the first number steps by lloyd_iters (0, 2, 4) and
    // stops once it reaches max_iters = 5, and each outer round runs 2 inner iterations, giving 6
    // Iter heads and 3 Outer iter lines.
    o.lloyd_iters = 2;
    o.max_iters = 5;
    tarvo::test::LogCapture log;
    const std::vector<int> a = cluster_cpu(g, 10, o);
    std::vector<std::string> heads;
    for (const auto& l : lines_starting(log.lines(), "Iter ["))
        heads.push_back(l.substr(0, l.find(']') + 1));
    EXPECT_EQ(heads, (std::vector<std::string>{"Iter [0,0]", "Iter [0,1]", "Iter [2,0]",
                                               "Iter [2,1]", "Iter [4,0]", "Iter [4,1]"}));
    EXPECT_EQ(lines_starting(log.lines(), "Outer iter ").size(), 3u);
    // The seed count after merging and splitting is the one the next Iter line shows.
    const auto lines = log.lines();
    // Seven characters skip "#seeds="; on an Outer iter line the count runs to the end of the
    // line, on an Iter line it is cut at the next comma.
    auto seeds_in = [](const std::string& l) { return l.substr(l.find("#seeds=") + 7); };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("Outer iter ", 0) != 0) continue;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j].rfind("Iter [", 0) != 0) continue;
            const std::string next = seeds_in(lines[j]);
            EXPECT_EQ(seeds_in(lines[i]), next.substr(0, next.find(',')));
            break;
        }
    }
    EXPECT_EQ(std::count(a.begin(), a.end(), -1), 0);
}

TEST(LloydCpu, ComponentsWithoutSeedStayUnassignedUnlessSearched) {
    // Two separate paths, 0 .. 9 and 10 .. 19. With components off, a patch size of 20 gives one
    // seed, its search cannot cross to the other path, and those 10 vertices stay -1.
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < 10; ++i) {
        edges.emplace_back(i, i + 1);
        edges.emplace_back(10 + i, 11 + i);
    }
    const Csr g = graph_from_edges(20, edges);
    LloydOptions o{};
    const std::vector<int> a = cluster_cpu(g, 20, o);
    EXPECT_EQ(std::count(a.begin(), a.end(), -1), 10);
    // With components on, each path is clustered on its own, so both ends get different labels.
    o.use_connected_components = true;
    tarvo::test::LogCapture log;
    const std::vector<int> b = cluster_cpu(g, 20, o);
    EXPECT_EQ(std::count(b.begin(), b.end(), -1), 0);
    EXPECT_NE(b[0], b[19]);
    const std::vector<std::string> lines = log.lines();
    // Whole-line counts require each of these messages to be logged exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Step 1: Connected components"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connected components: 2"), 1);
}

TEST(LloydCpu, ClustersCoverConnectAndRespectPatchSize) {
    struct Graph {
        std::string name;
        Csr g;
    };
    std::vector<Graph> graphs = {{"grid 40x40", grid_graph(40, 40)},
                                 {"grid 12x12x12", grid_graph(12, 12, 12)}};
    for (const char* m : {"1138_bus.mtx", "jagmesh7.mtx"})
        graphs.push_back({m, tarvo::test::normalised_graph(tarvo::test::read_matrix_market(
                                 tarvo::test::data_dir() + "/matrices/" + m))});
    Positions grid_pos;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) grid_pos.emplace_back(x, y, 0.0);

    struct Setting {
        const char* name;
        int seed_method;
        bool merge;
        int lloyd_iters;
    };
    const std::vector<Setting> settings = {
        {"random", 0, false, 1}, {"fps+merge", 2, true, 2}, {"morton", 1, false, 1}};
    const int patch_size = 64;
    for (const Graph& gr : graphs) {
        for (const Setting& s : settings) {
            SCOPED_TRACE(gr.name + " " + s.name);
            LloydOptions o{};
            o.seed_method = s.seed_method;
            o.enable_merge = s.merge;
            o.lloyd_iters = s.lloyd_iters;
            o.use_connected_components = true;
            // grid_pos has one entry per vertex of the 40 x 40 grid (1600), so positions go only
            // to Morton seeding on that graph; every other case passes null.
            const Positions* pos = (s.seed_method == 1 && gr.g.n == 1600) ? &grid_pos : nullptr;
            const std::vector<int> a = cluster_cpu(gr.g, patch_size, o, pos);
            ASSERT_EQ(a.size(), static_cast<size_t>(gr.g.n));
            std::map<int, int> sizes;
            for (int x : a) {
                ASSERT_GE(x, 0);
                ASSERT_LT(x, gr.g.n);
                ++sizes[x];
            }
            int largest = 0;
            for (auto [label, size] : sizes) {
                EXPECT_TRUE(clustering_test::label_is_connected(gr.g, a, label)) << label;
                largest = std::max(largest, size);
            }
            EXPECT_LE(largest, patch_size);
            // Patches are not degenerate: on average at least a quarter full.
            EXPECT_GE(gr.g.n / static_cast<double>(sizes.size()), patch_size / 4.0);
        }
    }
}

TEST(LloydCpu, SingleThreadRunsAreReproducible) {
    const Csr g = grid_graph(30, 30);
    // With one thread, two runs with the same options must agree label for label.
    clustering_test::ThreadCount one(1);
    for (int method : {0, 2}) {
        LloydOptions o{};
        o.seed_method = method;
        o.enable_merge = true;
        EXPECT_EQ(cluster_cpu(g, 40, o), cluster_cpu(g, 40, o));
    }
}

TEST(CreateClusters, LogLevelAndOutputSizing) {
    const Csr g = grid_graph(10, 10);
    spdlog::level::level_enum before = spdlog::get_level();
    tarvo::test::LogCapture log;  // debug level while the capture lives
    const auto level_in_capture = spdlog::get_level();

    // The vector starts with 3 entries and must come back resized to n = 100, with every vertex
    // assigned.
    std::vector<int> a(3, 5);
    create_clusters(g.n, g.indptr.data(), g.indices.data(), 16, nullptr, a, nullptr);
    EXPECT_EQ(a.size(), 100u);
    EXPECT_EQ(std::count(a.begin(), a.end(), -1), 0);
    EXPECT_TRUE(log.lines().empty());  // warn during the call: no info line
    EXPECT_EQ(spdlog::get_level(), level_in_capture);

    // Both a low and the highest verbosity bring out the info-level step lines and still restore
    // the level.
    for (uint8_t verbosity : {uint8_t{1}, uint8_t{255}}) {
        LloydOptions o{};
        o.verbosity = verbosity;
        o.backend = 2;  // any value but 1 runs the CPU driver
        std::vector<int> b(500, 1);
        create_clusters(g.n, g.indptr.data(), g.indices.data(), 16, &o, b, nullptr);
        EXPECT_EQ(b.size(), 100u);
        EXPECT_TRUE(log.contains("Step 3: Lloyd iterations"));
        EXPECT_EQ(spdlog::get_level(), level_in_capture);
    }
    (void)before;
}

TEST(CreateClusters, LevelIsRestoredWhenTheDriverThrows) {
    // Without a device the GPU driver fails with a CUDA error.
    TARVO_NEED_NO_CUDA_DEVICE();
    const Csr g = grid_graph(6, 6);
    tarvo::test::LogCapture log;
    spdlog::set_level(spdlog::level::info);
    LloydOptions o{};
    o.backend = 1;
    std::vector<int> a(2, 9);
    try {
        create_clusters(g.n, g.indptr.data(), g.indices.data(), 8, &o, a, nullptr);
        ADD_FAILURE() << "the GPU clustering ran without a device";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA error at ", 0), 0u) << e.what();
    }
    EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
    // Although the driver threw, the output already has one -1 per vertex (36), so it is sized and
    // reset before the driver runs.
    EXPECT_EQ(a, std::vector<int>(36, -1));
    EXPECT_FALSE(lines_starting(log.lines(), "CUDA error at ").empty());
}

TEST(CreateClusters, RejectsInvalidArgumentsBeforeTouchingTheLevel) {
    const Csr g = path_graph(4);
    tarvo::test::LogCapture log;
    spdlog::set_level(spdlog::level::err);
    std::vector<int> a;
    // A zero patch size, a negative vertex count and null arrays with n > 0 all throw, and the err
    // level set above survives each of them.
    EXPECT_THROW(create_clusters(g.n, g.indptr.data(), g.indices.data(), 0, nullptr, a, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(create_clusters(-1, g.indptr.data(), g.indices.data(), 2, nullptr, a, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(create_clusters(4, nullptr, nullptr, 2, nullptr, a, nullptr),
                 std::invalid_argument);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::err);
    std::vector<int> empty{1, 2};
    // With n = 0 the null arrays are accepted and the output is emptied.
    create_clusters(0, nullptr, nullptr, 2, nullptr, empty, nullptr);
    EXPECT_TRUE(empty.empty());
    // A graph without edges needs no neighbour array: one seed per vertex.
    const std::vector<int> no_edges(5, 0);
    std::vector<int> isolated;
    create_clusters(4, no_edges.data(), nullptr, 1, nullptr, isolated, nullptr);
    std::sort(isolated.begin(), isolated.end());
    EXPECT_EQ(isolated, (std::vector<int>{0, 1, 2, 3}));
}
