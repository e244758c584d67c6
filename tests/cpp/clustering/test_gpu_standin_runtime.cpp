// The host stand-in of the CUDA runtime catches what a device would punish:
// copies in the wrong direction or past a buffer's end, host pointers handed
// to kernels, double frees, leaks, and errors left pending before a launch.
// The GPU clustering tests rely on these checks. Stand-in build only.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <vector>

#if defined(TARVO_GPU_STANDIN)
#include "common/cuda_launch.h"
#include "gpu_standin/control.h"
#endif

namespace {

#if defined(TARVO_GPU_STANDIN)

// Writes its block-and-thread index to out[i].
void write_index(int n, int* out) {
    const int i = static_cast<int>(blockIdx.x * 4 + threadIdx.x);
    if (i < n) out[i] = i;
}

TEST(GpuStandin, CopiesAreCheckedAgainstTheBufferRegistry) {
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 4 * sizeof(int)), cudaSuccess);
    std::vector<int> host(8, 0);
    ASSERT_EQ(cudaMemcpy(host.data(), d, 4 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], static_cast<int>(0xCDCDCDCDu));  // fresh memory shows its pattern
    struct Case {
        const char* name;
        void* dst;
        const void* src;
        size_t bytes;
        cudaMemcpyKind kind;
    } refused[] = {
        {"past the end", d, host.data(), 5 * sizeof(int), cudaMemcpyHostToDevice},
        {"from inside past the end", d + 2, host.data(), 3 * sizeof(int), cudaMemcpyHostToDevice},
        {"host as device", host.data(), d, sizeof(int), cudaMemcpyHostToDevice},
        {"device as host", d, d, sizeof(int), cudaMemcpyHostToDevice},
        {"download from host", host.data(), host.data() + 4, sizeof(int), cudaMemcpyDeviceToHost},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        gpu_standin::reset();
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), cudaErrorInvalidValue);
        EXPECT_EQ(gpu_standin::misuse().size(), 1u);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    gpu_standin::reset();
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(gpu_standin::live_buffers(), 0u);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);  // second free
    EXPECT_EQ(gpu_standin::bad_frees(), 1u);
    EXPECT_EQ(cudaMemcpy(host.data(), d, sizeof(int), cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue);  // use after free
    gpu_standin::reset();
    cudaGetLastError();
}

TEST(GpuStandin, LaunchesRunEveryThreadAndCheckTheirArguments) {
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 10 * sizeof(int)), cudaSuccess);
    for (unsigned order : {0u, 5u}) {
        gpu_standin::set_thread_order_seed(order);
        EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaSuccess);
        std::vector<int> host(10, -1);
        ASSERT_EQ(cudaMemcpy(host.data(), d, sizeof(int) * 10, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(host[i], i);
    }
    std::vector<int> host(10);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, host.data()), cudaErrorIllegalAddress);
    EXPECT_EQ(tarvo::launch(write_index, 0, 4, 10, d), cudaErrorInvalidConfiguration);
    EXPECT_EQ(gpu_standin::misuse().size(), 2u);
    gpu_standin::reset();

    // An error that nobody read is what the next launch check sees.
    EXPECT_EQ(cudaMalloc(nullptr, 4), cudaErrorInvalidValue);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaErrorInvalidValue);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaSuccess);
    gpu_standin::reset();

    // Planned failures and a machine without a device.
    gpu_standin::fail_call("launch", 2);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaSuccess);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaErrorLaunchFailure);
    EXPECT_EQ(gpu_standin::calls("launch"), 2);
    gpu_standin::set_device_count(0);
    EXPECT_EQ(tarvo::launch(write_index, 3, 4, 10, d), cudaErrorNoDevice);
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    gpu_standin::reset();
    cudaGetLastError();
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

#endif

}  // namespace
