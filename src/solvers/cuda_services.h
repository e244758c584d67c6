// Small queries of the CUDA runtime shared by the solvers and the tests.
#pragma once

namespace tarvo {

// Number of CUDA devices the runtime sees; 0 when there is no driver or no
// device (the runtime reports those as errors, which are not thrown here).
int cuda_device_count() noexcept;

// Version of the CUDA runtime linked into the module (e.g. 13000 for 13.0).
int cuda_runtime_version() noexcept;

}  // namespace tarvo
