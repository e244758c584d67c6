#include "solvers/cuda_services.h"

#include <cuda_runtime_api.h>

namespace tarvo {

int cuda_device_count() noexcept {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();  // clear the sticky "no driver" status
        return 0;
    }
    return count;
}

int cuda_runtime_version() noexcept {
    int version = 0;
    if (cudaRuntimeGetVersion(&version) != cudaSuccess) return 0;
    return version;
}

}  // namespace tarvo
