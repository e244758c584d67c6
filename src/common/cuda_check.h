// Status check for CUDA runtime calls made by the solvers.
//
// TARVO_CUDA_CHECK(call) throws std::runtime_error with the text
// "CUDA error at <file>:<line> in <call> : <error text> (<code>)".
#pragma once

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>

namespace tarvo::detail {

[[noreturn]] inline void throw_cuda_error(cudaError_t status, const char* file, int line,
                                          const char* call) {
    throw std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) +
                             " in " + call + " : " + cudaGetErrorString(status) + " (" +
                             std::to_string(static_cast<int>(status)) + ")");
}

}  // namespace tarvo::detail

#define TARVO_CUDA_CHECK(call)                                                      \
    do {                                                                            \
        cudaError_t tarvo_cuda_status_ = (call);                                    \
        if (tarvo_cuda_status_ != cudaSuccess)                                      \
            ::tarvo::detail::throw_cuda_error(tarvo_cuda_status_, __FILE__, __LINE__, \
                                              #call);                               \
    } while (0)
