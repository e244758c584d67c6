// Transfer of the active mask to the device context.
#include "clustering/GPU/lloyd_gpu_mask.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <stdexcept>

#include "clustering/GPU/lloyd_gpu_check.h"

namespace LloydGpu {

// Copies the active mask bytes to d_active.
void upload_active_mask(Context& ctx, const Lloyd::BitArray& active) {
    const size_t bytes = static_cast<size_t>((static_cast<long long>(ctx.n) + 7) / 8);
    if (active.bits.size() < bytes)
        throw std::invalid_argument("LloydGpu: active mask is shorter than the vertex count");
    if (bytes > 0)
        LLOYD_GPU_CHECK(
            cudaMemcpy(ctx.d_active, active.bits.data(), bytes, cudaMemcpyHostToDevice));
}

}  // namespace LloydGpu
