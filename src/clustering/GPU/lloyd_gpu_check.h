// Status check for the CUDA runtime calls of the GPU clustering.
//
// LLOYD_GPU_CHECK(call) logs a failed status at error level as
// "CUDA error at <file>:<line> — <error text>" and then throws
// std::runtime_error with the same text.
#pragma once

#include <cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>

namespace LloydGpu {

// Logs the failed status of a CUDA call made at file:line and throws.
[[noreturn]] inline void fail_cuda_call(cudaError_t status, const char* file, int line) {
    const char* text = cudaGetErrorString(status);
    cudaGetLastError();  // clear the status so that later launch checks do not see it
    spdlog::error("CUDA error at {}:{} — {}", file, line, text);
    throw std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) +
                             " — " + text);
}

}  // namespace LloydGpu

#define LLOYD_GPU_CHECK(call)                                                  \
    do {                                                                       \
        cudaError_t lloyd_gpu_status_ = (call);                                \
        if (lloyd_gpu_status_ != cudaSuccess)                                  \
            ::LloydGpu::fail_cuda_call(lloyd_gpu_status_, __FILE__, __LINE__); \
    } while (0)
