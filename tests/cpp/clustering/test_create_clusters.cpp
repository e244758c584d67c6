// Clustering entry point under concurrent calls.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "clustering/create_clusters.h"
#include "clustering_fixtures.h"

using namespace clustering_test;

// Overlapping calls each change the process-wide level; once all of them have
// ended, the level in force before the first one is back (the level must not
// stay at the warn level that the calls set).
TEST(CreateClusters, OverlappingCallsLeaveTheLevelAsTheyFoundIt) {
    const Csr g = grid_graph(8, 8);
    const auto before = spdlog::get_level();
    spdlog::set_level(spdlog::level::info);
    constexpr int threads = 8;
    constexpr int calls = 40;
    std::vector<int> complete(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&g, &complete, t] {
            omp_set_num_threads(1);
            for (int c = 0; c < calls; ++c) {
                std::vector<int> a;
                create_clusters(g.n, g.indptr.data(), g.indices.data(), 8, nullptr, a, nullptr);
                if (a.size() == static_cast<size_t>(g.n) &&
                    std::count(a.begin(), a.end(), -1) == 0)
                    ++complete[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    const auto after = spdlog::get_level();
    spdlog::set_level(before);
    EXPECT_EQ(after, spdlog::level::info);
    EXPECT_EQ(complete, std::vector<int>(threads, calls));
}
