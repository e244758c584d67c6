// Choice of the device paths in the C++ tests, and in the stand-in build the
// per-test check of the stand-in's leak and misuse records.
#include "gpu_device.h"

#include <cuda_runtime_api.h>

#include <cstdlib>
#include <string>
#include <vector>

#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/control.h"
#endif

namespace tarvo::test {

namespace {

#if defined(TARVO_GPU_STANDIN)

// Thread order of the kernel launches of every test:
// $TARVO_STANDIN_THREAD_ORDER (a seed; unset or 0: natural order).
unsigned thread_order_from_environment() {
    const char* text = std::getenv("TARVO_STANDIN_THREAD_ORDER");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0u;
}

// Starts every test on a clean stand-in and fails a test that leaves a
// buffer or library object live, frees badly or misuses the runtime.
class StandinChecks : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        gpu_standin::reset();
        gpu_standin::set_thread_order_seed(thread_order_from_environment());
        buffers_ = gpu_standin::live_buffers();
        objects_ = gpu_standin::live_objects();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        EXPECT_EQ(gpu_standin::live_buffers(), buffers_) << "device buffers leaked by the test";
        EXPECT_EQ(gpu_standin::live_objects(), objects_) << "library objects leaked by the test";
        EXPECT_EQ(gpu_standin::bad_frees(), 0u) << "frees of a pointer that is not live";
        for (const std::string& what : gpu_standin::misuse()) ADD_FAILURE() << "misuse: " << what;
        gpu_standin::reset();
    }
    std::size_t buffers_ = 0;
    std::size_t objects_ = 0;
};

// Registered once, when the test program starts.
const bool kChecksRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StandinChecks);
    return true;
}();

#else

// Usable CUDA devices of this machine (0 without a driver).
int machine_device_count() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return count;
}

#endif

}  // namespace

bool gpu_standin_build() {
#if defined(TARVO_GPU_STANDIN)
    return true;
#else
    return false;
#endif
}

bool use_cuda_devices(int count) {
#if defined(TARVO_GPU_STANDIN)
    (void)kChecksRegistered;
    gpu_standin::set_device_count(count);
    return true;
#else
    const int present = machine_device_count();
    return count == 0 ? present == 0 : present >= count;
#endif
}

}  // namespace tarvo::test
