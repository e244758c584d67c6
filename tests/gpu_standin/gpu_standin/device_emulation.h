// Device built-ins and the kernel launch of the host stand-in build.
//
// Outside nvcc the CUDA headers declare no blockIdx, threadIdx or atomicCAS.
// Here they are host objects: each launch runs the kernel body once per
// (block, thread) of its grid on the calling thread, setting blockIdx and
// threadIdx before each run. The order of the runs is natural or shuffled
// (gpu_standin::set_thread_order_seed); the kernels use no shared memory,
// barriers or warp functions, so any order is one schedule a device may run.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>
#include <type_traits>

// Index of the running block and thread (x only is used by the project).
extern thread_local uint3 blockIdx;
extern thread_local uint3 threadIdx;

// atomicCAS on the host: the runs of one launch are sequential.
int atomicCAS(int* address, int compare, int val);

namespace gpu_standin {

// Runs body for every (block, thread) of the grid; returns what the launch
// check (cudaGetLastError right after the launch) would read: the launch's
// own error, or an error still pending from an earlier call, which is then
// cleared as that read clears it.
cudaError_t run_grid(int blocks, int threads, const std::function<void()>& body);

// A pointer argument must be null or device memory: a kernel that receives
// a host pointer faults on a device.
bool kernel_pointer_ok(const void* p);
cudaError_t refuse_launch(const char* why);

template <typename Arg>
bool kernel_argument_ok(const Arg& arg) {
    if constexpr (std::is_pointer_v<Arg>)
        return kernel_pointer_ok(static_cast<const void*>(arg));
    else
        return true;
}

// Checks the pointer arguments, then runs the grid.
template <typename Body, typename... Args>
cudaError_t launch_kernel(int blocks, int threads, Body&& body, const Args&... args) {
    if (!(kernel_argument_ok(args) && ...))
        return refuse_launch("kernel launched with a host pointer argument");
    return run_grid(blocks, threads, std::function<void()>(std::forward<Body>(body)));
}

}  // namespace gpu_standin
