// Kernel launch shared by every CUDA source of the project.
//
// tarvo::launch(kernel, blocks, threads, args...) starts kernel over a grid of
// `blocks` x `threads` on the default stream and returns the launch status
// (cudaGetLastError()), which the caller checks with its own check macro.
//
// Compiled by nvcc this is the usual triple-chevron launch. In the test-only
// host build (TARVO_GPU_STANDIN) the .cu sources are plain C++ and the launch
// runs the kernel body on the host for every (block, thread) of the grid,
// through the stand-in runtime under tests/gpu_standin.
#pragma once

#include <cuda_runtime_api.h>

#if !defined(__CUDACC__)
#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/device_emulation.h"
#else
#error "CUDA kernels are compiled by nvcc, or as C++ only in the TARVO_GPU_STANDIN test build"
#endif
#endif

namespace tarvo {

// Launches kernel(args...) over blocks x threads and returns the launch status.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), int blocks, int threads, Args... args) {
#if defined(__CUDACC__)
    kernel<<<blocks, threads>>>(args...);
    return cudaGetLastError();
#else
    return gpu_standin::launch_kernel(blocks, threads, [&] { kernel(args...); }, args...);
#endif
}

}  // namespace tarvo
