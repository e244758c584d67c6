// Transfer of the active mask to the device context.
#pragma once

#include "clustering/GPU/lloyd_gpu.h"

namespace LloydGpu {

// Copies the (n + 7) / 8 mask bytes of active to d_active. Throws
// std::invalid_argument, copying nothing, when the mask holds fewer bytes.
void upload_active_mask(Context& ctx, const Lloyd::BitArray& active);

}  // namespace LloydGpu
