// Failure paths of the GPU clustering, driven by the stand-in runtime: every
// CUDA call that a clustering run makes is made to fail in turn. Each failure
// must give exactly one CUDA error line, a std::runtime_error with the same
// text, the caller's log level back, and no device buffer left behind.
// Only the stand-in build can plan such failures; elsewhere the tests skip.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "clustering/create_clusters.h"
#include "clustering_fixtures.h"
#include "gpu_device.h"
#include "test_support.h"

#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/control.h"
#endif

namespace {

using clustering_test::Csr;
using clustering_test::cuda_error_lines;
using tarvo::test::LogCapture;

#if defined(TARVO_GPU_STANDIN)

// The CUDA calls of a clustering run, by the stand-in's names.
const char* const kCudaCalls[] = {"cudaMalloc", "cudaMemcpy", "cudaFree", "launch"};

// Clustering runs whose calls are failed in turn: merging and splitting, a
// seed buffer that grows, several outer iterations.
struct FailureRun {
    std::string name;
    Csr g;
    int patch_size;
    LloydOptions options;
};

std::vector<FailureRun> failure_runs() {
    LloydOptions split{};
    split.backend = 1;
    split.lloyd_iters = 2;
    split.max_iters = 6;
    LloydOptions merge = split;
    merge.enable_merge = true;
    merge.seed_method = 2;
    merge.use_connected_components = true;
    return {{"grid, split", clustering_test::grid_graph(12, 12), 10, split},
            {"path, merge and split", clustering_test::path_graph(300), 16, merge}};
}

TEST(LloydGpuFailures, EveryFailedCudaCallFailsTheClusteringCleanly) {
    // One host thread: the hundreds of short runs would mostly wait for the
    // OpenMP team of the host steps otherwise.
    clustering_test::ThreadCount one(1);
    int tried = 0;
    for (const FailureRun& run : failure_runs()) {
        SCOPED_TRACE(run.name);
        const Csr& g = run.g;
        // A clean run counts the calls of each kind.
        gpu_standin::reset();
        std::vector<int> clean;
        create_clusters(g.n, g.indptr.data(), g.indices.data(), run.patch_size, &run.options,
                        clean, nullptr);
        std::map<std::string, int> counts;
        for (const char* f : kCudaCalls) {
            counts[f] = gpu_standin::calls(f);
            EXPECT_GT(counts[f], 0) << f;
        }
        for (const char* f : kCudaCalls) {
            for (int k = 1; k <= counts[f]; ++k) {
                SCOPED_TRACE(std::string(f) + " #" + std::to_string(k));
                gpu_standin::reset();
                gpu_standin::fail_call(f, k);
                LogCapture log;
                spdlog::set_level(spdlog::level::info);
                std::vector<int> a(7, 3);
                std::string what = "<no exception>";
                try {
                    create_clusters(g.n, g.indptr.data(), g.indices.data(), run.patch_size,
                                    &run.options, a, nullptr);
                } catch (const std::runtime_error& e) {
                    what = e.what();
                }
                const std::vector<std::string> errors = cuda_error_lines(log);
                ASSERT_EQ(errors.size(), 1u) << what;
                EXPECT_EQ(what, errors[0]);
                EXPECT_NE(what.find(" \xE2\x80\x94 "), std::string::npos) << what;
                EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
                EXPECT_EQ(a, std::vector<int>(static_cast<size_t>(g.n), -1));
                EXPECT_EQ(gpu_standin::live_buffers(), 0u);
                EXPECT_EQ(gpu_standin::bad_frees(), 0u);
                EXPECT_TRUE(gpu_standin::misuse().empty());
                ++tried;
            }
        }
    }
    std::cout << "injected CUDA failures tried: " << tried << std::endl;
    RecordProperty("injected_failures", tried);
}

TEST(LloydGpuFailures, ShuffledThreadOrderStillGivesValidClusterings) {
    // Any order of the kernel threads is a schedule a device may run; the
    // clustering stays valid and releases every buffer under each of them.
    const Csr g = clustering_test::grid_graph(20, 20);
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        gpu_standin::reset();
        gpu_standin::set_thread_order_seed(seed);
        LloydOptions o{};
        o.backend = 1;
        o.enable_merge = true;
        std::vector<int> a;
        create_clusters(g.n, g.indptr.data(), g.indices.data(), 32, &o, a, nullptr);
        ASSERT_EQ(a.size(), 400u);
        for (int v = 0; v < g.n; ++v) ASSERT_GE(a[v], 0) << v;
        for (int x = 0; x < g.n; ++x) EXPECT_TRUE(clustering_test::label_is_connected(g, a, x));
        EXPECT_EQ(gpu_standin::live_buffers(), 0u);
    }
}

#else

TEST(LloydGpuFailures, NeedTheStandinBuild) {
    GTEST_SKIP() << "failures are planned by the GPU stand-in build only";
}

#endif

}  // namespace
