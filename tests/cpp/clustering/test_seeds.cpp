// Seed selection: dispatch, random, farthest-point and Morton seeding.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "clustering/create_clusters.h"
#include "clustering/seeds.h"
#include "clustering_fixtures.h"

using namespace clustering_test;

namespace {

// Seeds of select_seeds with every vertex in one component.
std::vector<int> seeds_of(const Csr& g, int patch_size, const LloydOptions& o,
                          const Positions* pos = nullptr) {
    // Every vertex is given label 0 in one component of size n. The -9 placeholder must be
    // replaced, as the seed counts checked by callers show.
    std::vector<int> labels(g.n, 0), sizes{g.n}, seeds{-9};
    select_seeds(g.n, g.indptr.data(), g.indices.data(), labels, sizes, patch_size, o, pos, seeds);
    return seeds;
}

// Seeds with the components labelled first.
std::vector<int> seeds_by_component(const Csr& g, int patch_size, const LloydOptions& o,
                                    const Positions* pos = nullptr) {
    std::vector<int> labels, sizes, seeds;
    int num_cc = 0;
    compute_connected_components(g.n, g.indptr.data(), g.indices.data(), labels, num_cc, sizes);
    select_seeds(g.n, g.indptr.data(), g.indices.data(), labels, sizes, patch_size, o, pos, seeds);
    return seeds;
}

Positions line_positions(int n, bool reversed) {
    Positions p;
    // x runs 0 .. n-1, or n-1 .. 0 when reversed, while y and z are the same for every vertex.
    // Morton order therefore follows x alone.
    for (int v = 0; v < n; ++v) p.emplace_back(reversed ? n - 1 - v : v, 0.5, -2.0);
    return p;
}

}  // namespace

TEST(Seeds, SeedCountIsCeilOfComponentSize) {
    // The seed count is the ceiling of size over patch_size: 1025 / 512 rounds up to 3, while 1024
    // gives exactly 2.
    EXPECT_EQ(Lloyd::seed_count(1025, 512), 3);
    EXPECT_EQ(Lloyd::seed_count(1024, 512), 2);
    EXPECT_EQ(Lloyd::seed_count(1, 512), 1);
    EXPECT_EQ(Lloyd::seed_count(7, 1), 7);
}

TEST(Seeds, DispatchLogsAndMortonFallback) {
    const Csr g = path_graph(10);
    const Positions pos = line_positions(10, false);
    struct Case {
        int method;
        const Positions* pos;
        std::vector<std::string> lines;
    };
    // An unknown method such as 7 is handled as random. Morton without positions warns and then
    // falls back to random. FPS ignores positions. A path of 10 with patch_size 3 always needs
    // ceil(10 / 3) = 4 seeds.
    const std::vector<Case> cases = {
        {0, nullptr, {"Seed selection: Random"}},
        {7, &pos, {"Seed selection: Random"}},
        {1, &pos, {"Seed selection: Morton code"}},
        {1, nullptr,
         {"Morton requested but no positions provided; falling back to random",
          "Seed selection: Random"}},
        {2, nullptr, {"Seed selection: FPS"}},
        {2, &pos, {"Seed selection: FPS"}},
    };
    LloydOptions random{};
    const std::vector<int> random_seeds = seeds_of(g, 3, random);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        LloydOptions o{};
        o.seed_method = c.method;
        tarvo::test::LogCapture log;
        const std::vector<int> seeds = seeds_of(g, 3, o, c.pos);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(seeds.size(), 4u);
        if (c.method == 1 && c.pos == nullptr) {
            // The fallback uses the same options seed, 42, as method 0, so it must give exactly
            // the random seeds.
            EXPECT_EQ(seeds, random_seeds);
            EXPECT_EQ(log.sink().records()[0].first, spdlog::level::warn);
        }
    }
}

TEST(Seeds, InvalidArgumentsAreRejected) {
    const Csr g = path_graph(4);
    LloydOptions o{};
    // Rejected inputs are a patch_size of zero or below, positions shorter than the vertex count
    // (3 for 4 vertices), and any NaN or infinite coordinate on any axis of one vertex.
    EXPECT_THROW(seeds_of(g, 0, o), std::invalid_argument);
    EXPECT_THROW(seeds_of(g, -3, o), std::invalid_argument);
    o.seed_method = 1;
    const Positions short_pos = line_positions(3, false);
    EXPECT_THROW(seeds_of(g, 2, o, &short_pos), std::invalid_argument);
    // A coordinate that is not finite has no Morton code.
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(std::to_string(bad) + " on axis " + std::to_string(axis));
            Positions pos = line_positions(4, false);
            double xyz[3] = {1.0, 0.5, -2.0};
            xyz[axis] = bad;
            pos[1] = {xyz[0], xyz[1], xyz[2]};
            EXPECT_THROW(seeds_of(g, 2, o, &pos), std::invalid_argument);
        }
    }
}

TEST(Seeds, RandomSeedsAreDistinctMembersAndReproducible) {
    // Two components: a path of 1025 vertices and an isolated vertex.
    std::vector<std::pair<int, int>> edges;
    for (int i = 1; i + 1 < 1026; ++i) edges.emplace_back(i, i + 1);
    const Csr g = graph_from_edges(1026, edges);  // vertex 0 isolated
    LloydOptions o{};
    const std::vector<int> seeds = seeds_by_component(g, 512, o);
    // Component 0 is the isolated vertex 0 and needs one seed. The path of 1025 vertices needs
    // ceil(1025 / 512) = 3, for 4 seeds in total with component 0's first.
    ASSERT_EQ(seeds.size(), 4u);
    EXPECT_EQ(seeds[0], 0);
    EXPECT_EQ(std::set<int>(seeds.begin() + 1, seeds.end()).size(), 3u);
    for (size_t i = 1; i < seeds.size(); ++i) EXPECT_GE(seeds[i], 1);
    // The same options seed gives the same seeds, while seed 43 gives a different set.
    EXPECT_EQ(seeds_by_component(g, 512, o), seeds);
    o.seed = 43;
    EXPECT_NE(seeds_by_component(g, 512, o), seeds);

    // patch_size 1: every vertex once, shuffled within its component.
    const Csr p = path_graph(50);
    std::vector<int> all = seeds_of(p, 1, LloydOptions{});
    ASSERT_EQ(all.size(), 50u);
    std::vector<int> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(tarvo::test::is_permutation(sorted, 50));
    // With patch_size 1 every vertex of the one component is a seed. The order differs from
    // sorted, so the seeds are shuffled rather than listed in vertex order.
    EXPECT_NE(all, sorted);
}

TEST(Seeds, FarthestPointFixtures) {
    LloydOptions o{};
    o.seed_method = 2;
    EXPECT_EQ(seeds_of(path_graph(3), 1, o), (std::vector<int>{2, 1, 1}));
    const Csr long_path = path_graph(1000);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        // On a path of 1000 with patch_size 500 the two seeds {999, 499} must not depend on the
        // OpenMP thread count. The saved count is restored after the loop.
        EXPECT_EQ(seeds_of(long_path, 500, o), (std::vector<int>{999, 499}));
    }
    omp_set_num_threads(saved);
    // A component of one vertex gets that vertex; components in order.
    const Csr g = graph_from_edges(4, {{1, 2}, {2, 3}});
    // The components are {0} and {1, 2, 3}, each needing one seed, and the seeds are listed in
    // component order.
    EXPECT_EQ(seeds_by_component(g, 5, o), (std::vector<int>{0, 3}));
}

TEST(Seeds, FurthestPointBfsKeepsNearestDistances) {
    const Csr g = path_graph(7);
    std::vector<int> dist(7, INT_MAX);
    int max_dist = -1, v = 0;
    // v is both the source and the output for the farthest vertex. From 0 on a path of 7, vertex 6
    // lies at 6 hops.
    Lloyd::furthest_point_bfs(g.indptr.data(), g.indices.data(), 7, v, dist, max_dist, v);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(max_dist, 6);
    Lloyd::furthest_point_bfs(g.indptr.data(), g.indices.data(), 7, v, dist, max_dist, v);
    // The second search from 6 keeps each vertex's smaller distance of the two searches. The
    // greatest of these minima is 3, at vertex 3.
    EXPECT_EQ(dist, (std::vector<int>{0, 1, 2, 3, 2, 1, 0}));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(max_dist, 3);
}

TEST(Seeds, MortonCode) {
    EXPECT_EQ(Lloyd::morton_code(1, 0, 0, 10), 1u);
    EXPECT_EQ(Lloyd::morton_code(0, 1, 0, 10), 2u);
    EXPECT_EQ(Lloyd::morton_code(0, 0, 1, 10), 4u);
    // The bits of x, y and z interleave from bit 0 upward. x = 3 (binary 11) puts its bits at
    // positions 0 and 3, giving 9. With bits = 1 only x's low bit remains, giving 1, and with bits
    // = 0 the code is 0.
    EXPECT_EQ(Lloyd::morton_code(3, 0, 0, 10), 9u);
    EXPECT_EQ(Lloyd::morton_code(3, 0, 0, 1), 1u);
    EXPECT_EQ(Lloyd::morton_code(5, 5, 5, 0), 0u);
    EXPECT_EQ(Lloyd::morton_code(1023, 1023, 1023, 10), (1u << 30) - 1);
    EXPECT_EQ(Lloyd::morton_code(1023, 1023, 1023, 12), (1u << 30) - 1);
}

TEST(Seeds, MortonPicksMiddleOfEqualRuns) {
    const Csr g = path_graph(8);
    LloydOptions o{};
    o.seed_method = 1;
    const Positions up = line_positions(8, false), down = line_positions(8, true);
    // Sorted by Morton code, each run of patch_size vertices gives the vertex at offset size / 2.
    // Up, the runs are 0..3 and 4..7, giving 2 and 6. Down, the runs are 7..4 and 3..0, giving 5
    // and 1.
    EXPECT_EQ(seeds_of(g, 4, o, &up), (std::vector<int>{2, 6}));
    EXPECT_EQ(seeds_of(g, 4, o, &down), (std::vector<int>{5, 1}));
    EXPECT_EQ(seeds_of(g, 1, o, &down), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
    const Positions same(8, {1.0, 1.0, 1.0});
    const std::vector<int> seeds = seeds_of(g, 4, o, &same);
    ASSERT_EQ(seeds.size(), 2u);
    // Even when all codes are equal, the two runs still give two different vertices.
    EXPECT_NE(seeds[0], seeds[1]);
    // Coordinates spanning nearly the whole double range order as their
    // unscaled line does (their differences would overflow).
    Positions wide;
    // x falls as v rises, from 1.75e308 to -1.75e308, so the order matches the reversed line.
    for (int v = 0; v < 8; ++v) wide.emplace_back((3.5 - v) * 5e307, 0.5, -2.0);
    EXPECT_EQ(seeds_of(g, 4, o, &wide), seeds_of(g, 4, o, &down));
    // A single-vertex component seeds itself.
    const Csr h = graph_from_edges(3, {{1, 2}});
    const Positions pos = line_positions(3, false);
    EXPECT_EQ(seeds_by_component(h, 1, o, &pos)[0], 0);
}
