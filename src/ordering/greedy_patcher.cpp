// Greedy patcher: capped breadth-first growth, with a parallel first phase on
// large graphs and a serial sweep that gathers whatever is left.
#include "ordering/greedy_patcher.h"

#include <omp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/omp_exception.h"
#include "common/timer.h"

namespace tarvo {

namespace {

constexpr int kParallelMinVertices = 16384;

// Grows one patch from seed v (already taken) breadth-first: the queue is
// scanned front to back and neighbours are offered to claim(w) in index order,
// stopping as soon as the queue holds cap vertices. Neighbours outside
// 0 .. n-1 are skipped.
template <typename Claim>
void grow_patch(int v, std::size_t cap, int n, const int* indptr, const int* indices,
                std::vector<int>& queue, Claim&& claim) {
    queue.clear();
    queue.push_back(v);
    for (std::size_t head = 0; head < queue.size() && queue.size() < cap; ++head) {
        const int u = queue[head];
        for (int k = indptr[u]; k < indptr[u + 1] && queue.size() < cap; ++k) {
            const int w = indices[k];
            if (w < 0 || w >= n) continue;
            if (claim(w)) queue.push_back(w);
        }
    }
}

// Parallel phase: one patch per seed 0, ps, 2 ps, ..., grown concurrently with
// lock-free claims; vertices keep the first patch that claims them. Writes
// dense ids (or -1) into node_to_patch and returns the number of ids used.
int parallel_phase(int n, const int* indptr, const int* indices, int patch_size,
                   std::vector<int>& node_to_patch) {
    const std::int64_t ps = patch_size;
    const std::int64_t estimated = (static_cast<std::int64_t>(n) + ps - 1) / ps;
    const int threads = omp_get_max_threads();
    const std::int64_t base = estimated <= 1 ? 1 : std::max<std::int64_t>(1, estimated / threads);
    const int chunk = base <= 7 ? 1 : static_cast<int>(std::min<std::int64_t>(base / 4, INT32_MAX));

    // Seeds are the multiples of patch_size below n.
    const std::int64_t num_seeds = estimated;
    const std::size_t cap = static_cast<std::size_t>(std::min<std::int64_t>(ps, n));

    std::unique_ptr<std::atomic<int>[]> labels(new std::atomic<int>[static_cast<std::size_t>(n)]);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) labels[i].store(-1, std::memory_order_relaxed);

    std::atomic<int> next_label{0};
    OmpExceptionCarrier carrier;
#pragma omp parallel
    {
        std::vector<int> queue;
        carrier.run([&] { queue.reserve(cap); });
#pragma omp for schedule(nonmonotonic : dynamic, chunk)
        for (std::int64_t s = 0; s < num_seeds; ++s) {
            carrier.run([&] {
                const int v = static_cast<int>(s * ps);
                const int label = next_label.fetch_add(1, std::memory_order_relaxed);
                int expected = -1;
                if (!labels[v].compare_exchange_strong(expected, label)) return;
                grow_patch(v, cap, n, indptr, indices, queue, [&](int w) {
                    int free_label = -1;
                    return labels[w].compare_exchange_strong(free_label, label);
                });
            });
        }
    }
    carrier.rethrow();

#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) node_to_patch[i] = labels[i].load(std::memory_order_relaxed);

    // Close the gaps left by seeds that were already claimed: occurring labels
    // are numbered in increasing order.
    const int handed_out = next_label.load();
    std::vector<int> remap(static_cast<std::size_t>(handed_out), -1);
    for (int i = 0; i < n; ++i)
        if (node_to_patch[i] >= 0) remap[node_to_patch[i]] = 0;
    int used = 0;
    for (int& r : remap)
        if (r == 0) r = used++;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i)
        if (node_to_patch[i] >= 0) node_to_patch[i] = remap[node_to_patch[i]];
    return used;
}

}  // namespace

// Cuts the graph into dense patches of at most patch_size vertices.
void GreedyPatcher::compute(int n, const int* indptr, const int* indices,
                            std::vector<int>& node_to_patch) {
    // A graph without edges needs no neighbour array (an empty vector may
    // hand over a null pointer).
    if (n < 0 || indptr == nullptr || (indices == nullptr && indptr[n] > indptr[0]))
        throw std::invalid_argument("GreedyPatcher: invalid graph");
    if (patch_size <= 0) throw std::invalid_argument("GreedyPatcher: patch_size must be positive");

    Timer timer;
    node_to_patch.assign(static_cast<std::size_t>(n), -1);

    const bool use_parallel = omp_get_max_threads() > 1 && n >= kParallelMinVertices;
    int next_id = 0;
    if (use_parallel) next_id = parallel_phase(n, indptr, indices, patch_size, node_to_patch);

    const std::size_t cap = static_cast<std::size_t>(std::min(patch_size, n));
    std::vector<int> queue;
    queue.reserve(cap);
    for (int v = 0; v < n; ++v) {
        if (node_to_patch[v] != -1) continue;
        const int id = next_id;
        node_to_patch[v] = id;
        grow_patch(v, cap, n, indptr, indices, queue, [&](int w) {
            if (node_to_patch[w] != -1) return false;
            node_to_patch[w] = id;
            return true;
        });
        ++next_id;
    }

    spdlog::info("GreedyPatcher: use_parallel= {}, n={} patch_size={} patches={} time={:.3f} ms",
                 use_parallel, n, patch_size, next_id, timer.elapsed_ms());
}

}  // namespace tarvo
