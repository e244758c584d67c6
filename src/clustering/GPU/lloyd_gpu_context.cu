// Lifetime of the device context of one GPU clustering call, and the transfer
// of cluster labels between host and device.
#include <cuda_runtime.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <stdexcept>

#include "clustering/GPU/lloyd_gpu.h"
#include "clustering/GPU/lloyd_gpu_check.h"

namespace LloydGpu {

namespace {

// Bytes of count ints.
size_t int_bytes(long long count) { return static_cast<size_t>(count) * sizeof(int); }

// Releases whatever buffers a partly built record holds, ignoring statuses
// (used only while a failure is already propagating).
void release_quietly(Context& ctx) {
    void* buffers[] = {ctx.d_indptr, ctx.d_indices, ctx.d_cluster, ctx.d_level,
                       ctx.d_label,  ctx.d_changed, ctx.d_active,  ctx.d_seeds};
    for (void* p : buffers)
        if (p != nullptr) cudaFree(p);
    cudaGetLastError();
    ctx = Context{};
}

}  // namespace

// Allocates the device buffers of an empty record and copies the graph.
void init_context(Context& ctx, int n, const int* indptr, const int* indices, int nnz) {
    ctx.n = n;
    ctx.nnz = nnz;
    const size_t mask_bytes = static_cast<size_t>((static_cast<long long>(n) + 7) / 8);
    try {
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_indptr), int_bytes(n + 1LL)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_indices), int_bytes(nnz)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_cluster), int_bytes(n)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_level), int_bytes(n)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_label), int_bytes(n)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_changed), sizeof(int)));
        LLOYD_GPU_CHECK(cudaMalloc(reinterpret_cast<void**>(&ctx.d_active), mask_bytes));
        LLOYD_GPU_CHECK(
            cudaMemcpy(ctx.d_indptr, indptr, int_bytes(n + 1LL), cudaMemcpyHostToDevice));
        if (nnz > 0)
            LLOYD_GPU_CHECK(
                cudaMemcpy(ctx.d_indices, indices, int_bytes(nnz), cudaMemcpyHostToDevice));
        // Every vertex starts active, so that a centre update without a mask
        // never reads undefined device memory.
        if (mask_bytes > 0) {
            std::vector<char> all_active(mask_bytes, static_cast<char>(0xFF));
            LLOYD_GPU_CHECK(cudaMemcpy(ctx.d_active, all_active.data(), mask_bytes,
                                       cudaMemcpyHostToDevice));
        }
    } catch (...) {
        release_quietly(ctx);
        throw;
    }
    ctx.initialized = true;
    spdlog::info("GPU context initialized: n={}, nnz={}", n, nnz);
}

// Releases the buffers of an initialised record and empties it.
void free_context(Context& ctx) {
    if (!ctx.initialized) return;
    // Each pointer is cleared once freed, so a call repeated after a failed
    // free never releases a buffer twice.
    LLOYD_GPU_CHECK(cudaFree(ctx.d_indptr));
    ctx.d_indptr = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_indices));
    ctx.d_indices = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_cluster));
    ctx.d_cluster = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_level));
    ctx.d_level = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_label));
    ctx.d_label = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_changed));
    ctx.d_changed = nullptr;
    LLOYD_GPU_CHECK(cudaFree(ctx.d_active));
    ctx.d_active = nullptr;
    if (ctx.d_seeds != nullptr) {
        LLOYD_GPU_CHECK(cudaFree(ctx.d_seeds));
        ctx.d_seeds = nullptr;
    }
    ctx = Context{};
}

// Copies exactly n host labels to d_cluster.
void upload_assignments(Context& ctx, const std::vector<int>& cluster) {
    if (cluster.size() != static_cast<size_t>(ctx.n))
        throw std::runtime_error("GPU assignment upload size does not match context size.");
    if (ctx.n > 0)
        LLOYD_GPU_CHECK(cudaMemcpy(ctx.d_cluster, cluster.data(), int_bytes(ctx.n),
                                   cudaMemcpyHostToDevice));
}

// Resizes cluster to n labels and fills it from d_cluster.
void download_assignments(const Context& ctx, std::vector<int>& cluster) {
    cluster.resize(static_cast<size_t>(ctx.n));
    if (ctx.n > 0)
        LLOYD_GPU_CHECK(cudaMemcpy(cluster.data(), ctx.d_cluster, int_bytes(ctx.n),
                                   cudaMemcpyDeviceToHost));
}

}  // namespace LloydGpu
