// Lloyd patcher: dense renumbering of cluster labels, option mapping, the
// failure path when no CUDA device is present, and whole orderings with the
// GPU clustering (on a device or in the stand-in build).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <stdexcept>

#include "dissection_checks.h"
#include "lloyd_ordering.h"
#include "ordering/compute_ordering.h"
#include "ordering/lloyd_patcher.h"
#include "test_support.h"

using tarvo::LloydPatcher;
using tarvo::Options;
using tarvo::test::Csr;
using tarvo::test::LogCapture;
using tarvo::test::message_of;

namespace {

// True when ids are dense (every value of 0 .. P-1 used) and keep the order of labels.
bool dense_and_order_preserving(const std::vector<int>& labels, const std::vector<int>& ids) {
    if (labels.size() != ids.size()) return false;
    std::vector<std::pair<int, int>> pairs;
    for (size_t i = 0; i < ids.size(); ++i) pairs.emplace_back(labels[i], ids[i]);
    std::sort(pairs.begin(), pairs.end());
    int expected = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0 && pairs[i].first != pairs[i - 1].first) ++expected;
        if (pairs[i].second != expected) return false;
    }
    return true;
}

}  // namespace

TEST(LloydPatcher, RenumberingCases) {
    struct Case {
        std::vector<int> labels, ids;
    };
    const std::vector<Case> cases = {
        {{5, 5, 9, 2}, {1, 1, 2, 0}},
        {{0, 1, 2, 1, 0}, {0, 1, 2, 1, 0}},
        {{7}, {0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> labels = c.labels;
        tarvo::renumber_cluster_labels(labels);
        EXPECT_EQ(labels, c.ids);
    }
}

TEST(LloydPatcher, RenumberingAroundTheParallelThreshold) {
    std::mt19937 rng(3);
    for (int n : {4096, 4097, 20000}) {
        SCOPED_TRACE(n);
        std::vector<int> labels(n);
        for (int& x : labels) x = static_cast<int>(rng() % 3000) * 7;
        std::vector<int> ids = labels;
        tarvo::renumber_cluster_labels(ids);
        EXPECT_TRUE(dense_and_order_preserving(labels, ids));
    }
}

TEST(LloydPatcher, UnassignedVertexIsRejected) {
    std::vector<int> labels{3, -1, 0};
    EXPECT_EQ(message_of<std::runtime_error>([&] { tarvo::renumber_cluster_labels(labels); }),
              "LloydPatcher: unassigned vertex in cluster assignment");
}

TEST(LloydPatcher, PatchSizeBelowOneIsRejected) {
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(3, 3, 1, 5));
    LloydPatcher p(0, 2, 42, 0);
    std::vector<int> out;
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { p.compute(g.n, g.indptr.data(), g.indices.data(), out); }),
              "LloydPatcher: patch_size must be positive");
}

TEST(LloydPatcher, WithoutDeviceFailsWithTheGpuErrorAndMapsSeedMethods) {
    TARVO_NEED_NO_CUDA_DEVICE();
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(5, 5, 1, 5));
    // Morton without positions falls back to random seeding with a warning;
    // a value outside the enumeration seeds randomly without one.
    struct Case {
        Options::LloydSeedMethod method;
        bool warns;
    };
    for (const Case& c : {Case{Options::LloydSeedMethod::MORTON, true},
                          Case{Options::LloydSeedMethod::RANDOM, false},
                          Case{static_cast<Options::LloydSeedMethod>(9), false}}) {
        SCOPED_TRACE(static_cast<int>(c.method));
        Options o;
        o.patch_method = Options::PatchMethod::LLOYD;
        o.patch_size = 8;
        o.lloyd_seed_method = c.method;
        LogCapture log;
        EXPECT_TRUE(tarvo::test::lloyd_ordering_error(g, o));
        EXPECT_EQ(log.contains("Morton requested but no positions provided; falling back to random"),
                  c.warns);
    }
}

TEST(LloydPatcher, LogLinesWithDevice) {
    // Needs a device: without one the clustering fails before the timing line.
    TARVO_NEED_CUDA_DEVICE();
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(6, 6, 1, 5));
    LloydPatcher p(8, 2, 42, 0);
    for (auto level : {spdlog::level::info, spdlog::level::debug}) {
        SCOPED_TRACE(static_cast<int>(level));
        LogCapture log;
        spdlog::set_level(level);
        std::vector<int> ids;
        p.compute(g.n, g.indptr.data(), g.indices.data(), ids);
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "LloydPatcher: n=36 patch_size=8 lloyd_iters=2");
        // The clustering logs nothing below warn, so the timing line (whole
        // milliseconds) follows at once.
        EXPECT_TRUE(std::regex_match(lines[1],
                                     std::regex("LloydPatcher: create_clusters took [0-9]+ \\(ms\\)")))
            << lines[1];
        EXPECT_EQ(lines[2], "LloydPatcher: create_clusters uses GPU backend");
        EXPECT_EQ(log.contains("LloydPatcher: done \xE2\x80\x94 36 nodes assigned"),
                  level == spdlog::level::debug);
        ASSERT_EQ(ids.size(), 36u);
        EXPECT_TRUE(dense_and_order_preserving(ids, ids));  // ids are 0 .. P-1, all used
    }
}

TEST(LloydPatcher, OrdersGridsMeshesAndMatricesOnTheDevice) {
    TARVO_NEED_CUDA_DEVICE();
    struct Case {
        std::string name;
        Csr g;
    };
    const std::string data = tarvo::test::data_dir();
    const std::vector<Case> cases = {
        {"grid 20x20", tarvo::test::normalised_graph(tarvo::test::grid_laplacian(20, 20, 1, 5))},
        {"grid 8x8x8", tarvo::test::normalised_graph(tarvo::test::grid_laplacian(8, 8, 8, 7))},
        {"bunny_small", tarvo::test::read_off_mesh(data + "/meshes/bunny_small.off")},
        {"jagmesh7", tarvo::test::matrix_graph("jagmesh7.mtx")},
    };
    for (const Case& c : cases) {
        for (bool etree : {false, true}) {
            SCOPED_TRACE(c.name + (etree ? " with etree" : ""));
            Options o;
            o.patch_method = Options::PatchMethod::LLOYD;
            o.patch_size = 64;
            o.compute_etree = etree;
            const auto level = spdlog::get_level();
            const tarvo::OrderingResult r =
                tarvo::compute_ordering(c.g.n, c.g.indptr.data(), c.g.indices.data(), o);
            EXPECT_EQ(spdlog::get_level(), level);
            if (etree)
                tarvo::test::check_etree_result(c.g, r);
            else
                EXPECT_TRUE(tarvo::test::is_permutation(r.perm, c.g.n));
        }
    }
}

TEST(LloydPatcher, GraphsThatSeedsCannotCoverOnTheDevice) {
    // One seed (patch_size 512) for a graph of two parts: the part without it
    // stays unassigned, which the patcher reports cleanly. A graph without
    // edges comes without a neighbour array; one seed per vertex orders it
    // like the other patchers do (no permutation).
    TARVO_NEED_CUDA_DEVICE();
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < 30; ++i) {
        edges.emplace_back(i, i + 1);
        edges.emplace_back(30 + i, 31 + i);
    }
    const Csr two_paths = tarvo::test::graph_from_edges(60, edges);
    const std::vector<int> no_edges(4, 0);
    struct Case {
        std::string name;
        int n;
        const int* indptr;
        const int* indices;
        int patch_size;
        std::string error;  // empty: no permutation expected
    } cases[] = {
        {"two paths", 60, two_paths.indptr.data(), two_paths.indices.data(), 512,
         "LloydPatcher: unassigned vertex in cluster assignment"},
        {"no edges, one seed", 3, no_edges.data(), nullptr, 512,
         "LloydPatcher: unassigned vertex in cluster assignment"},
        {"no edges, a seed per vertex", 3, no_edges.data(), nullptr, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.patch_method = Options::PatchMethod::LLOYD;
        o.patch_size = c.patch_size;
        const auto level = spdlog::get_level();
        tarvo::OrderingResult r;
        const std::string what = message_of<std::runtime_error>(
            [&] { r = tarvo::compute_ordering(c.n, c.indptr, c.indices, o); });
        EXPECT_EQ(spdlog::get_level(), level);
        if (c.error.empty()) {
            EXPECT_EQ(what, "<no exception>");
            EXPECT_TRUE(r.perm.empty());
        } else {
            EXPECT_EQ(what, c.error);
        }
    }
}
