// Native entry points of the ordering: choose and run a patcher, then the
// patch-based nested dissection; matrix overloads normalise their pattern first.
#include "ordering/compute_ordering.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "common/timer.h"
#include "ordering/greedy_patcher.h"
#include "ordering/lloyd_patcher.h"
#include "ordering/metis_patcher.h"
#include "ordering/ordering_driver.h"
#include "ordering/remove_diagonal.h"

namespace tarvo {

namespace {

// Rejects settings that no ordering can run with; called before any log line.
void check_options(const Options& options) {
    // Only nd_levels is checked here; patch_size and the Lloyd settings go to the patcher
    // unchecked, and a negative depth caught here never reaches the driver.
    if (options.nd_levels < 0)
        throw std::invalid_argument("tarvo::compute_ordering: nd_levels must not be negative");
}

// Runs the driver and writes the timing line of one request.
OrderingResult run_and_report(int n, const int* indptr, const int* indices,
                              const std::vector<int>& node_to_patch, const Options& options,
                              const Timer& total, double patcher_ms) {
    // The driver fills timings[0] with the CPU ordering time and timings[1] with the
    // elimination-tree reorder time; the zero start means an untouched slot prints as 0.000.
    double timings[2] = {0.0, 0.0};
    OrderingResult result = run_patch_ordering(n, indptr, indices, node_to_patch, options, timings);
    // total is read after the driver returns, so the logged total covers all work since the caller
    // started that timer, including the driver.
    spdlog::info(
        "TARVO CPU ordering timing: compute_ordering total={:.3f} ms patcher={:.3f} ms "
        "cpu_ordering={:.3f} ms etree_reorder={:.3f} ms",
        total.elapsed_ms(), patcher_ms, timings[0], timings[1]);
    return result;
}

// Renumbers patch ids onto 0 .. P-1 in increasing id order, so that a caller's
// large ids never size anything downstream.
std::vector<int> compact_ids(const std::vector<int>& ids) {
    // Ranks each id among the distinct ids: ids {7, 3, 7, 100} give distinct {3, 7, 100} and dense
    // {1, 0, 1, 2}, keeping the grouping and relative order of patches.
    std::vector<int> distinct(ids);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<int> dense(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        dense[i] = static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), ids[i]) -
                                    distinct.begin());
    return dense;
}

}  // namespace

// Orders a normalised graph with the patcher named by options.patch_method.
OrderingResult compute_ordering(int n, const int* indptr, const int* indices,
                                const Options& options) {
    // A non-positive n is rejected before any patcher touches the pointers.
    if (n <= 0) throw std::invalid_argument("tarvo::compute_ordering: n must be positive");
    check_options(options);

    // Both timers start together: patcher_timer is read right after compute, while total keeps
    // running through run_and_report.
    Timer total;
    Timer patcher_timer;
    std::vector<int> node_to_patch;
    double patcher_ms = 0.0;
    // An unlisted patch_method leaves node_to_patch empty, which the size check after the switch
    // turns into an exception.
    switch (options.patch_method) {
        case Options::PatchMethod::GREEDY: {
            spdlog::info("TARVO patcher: using GreedyPatcher");
            GreedyPatcher patcher(options.patch_size);
            patcher.compute(n, indptr, indices, node_to_patch);
            patcher_ms = patcher_timer.elapsed_ms();
            break;
        }
        case Options::PatchMethod::METIS: {
            spdlog::info("TARVO patcher: using MetisPatcher");
            MetisPatcher patcher(options.patch_size);
            patcher.compute(n, indptr, indices, node_to_patch);
            patcher_ms = patcher_timer.elapsed_ms();
            break;
        }
        case Options::PatchMethod::LLOYD: {
            spdlog::info("TARVO patcher: using LloydPatcher");
            // Maps the seed enum onto the integer the LloydPatcher constructor takes: MORTON gives
            // 1, FPS gives 2, and any other value stays 0.
            int seed_method = 0;
            if (options.lloyd_seed_method == Options::LloydSeedMethod::MORTON) seed_method = 1;
            if (options.lloyd_seed_method == Options::LloydSeedMethod::FPS) seed_method = 2;
            LloydPatcher patcher(options.patch_size, options.lloyd_iters, options.lloyd_seed,
                                 seed_method);
            patcher.compute(n, indptr, indices, node_to_patch);
            patcher_ms = patcher_timer.elapsed_ms();
            break;
        }
        default:
            break;  // no patcher: the size check below reports it
    }
    // Catches both an unknown method and a patcher that returned the wrong number of ids.
    if (node_to_patch.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("tarvo::compute_ordering: node_to_patch.size() != n");

    return run_and_report(n, indptr, indices, node_to_patch, options, total, patcher_ms);
}

// Orders a normalised graph with the caller's patch assignment.
OrderingResult compute_ordering(int n, const int* indptr, const int* indices,
                                const std::vector<int>& node_to_patch, const Options& options) {
    if (n <= 0) throw std::invalid_argument("tarvo::compute_ordering: n must be positive");
    // Size is checked before the id scan, so the loop reads exactly n ids.
    if (node_to_patch.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("tarvo::compute_ordering: node_to_patch.size() != n");
    check_options(options);
    // largest starts at -1; since n >= 1 there is at least one id, so it always ends at 0 or more.
    int largest = -1;
    for (int id : node_to_patch) {
        if (id < 0)
            throw std::invalid_argument(
                "tarvo::compute_ordering: node_to_patch ids must not be negative");
        largest = std::max(largest, id);
    }

    Timer total;
    // Compaction runs only when some id reaches n: with n = 3, ids {0, 9, 9} become {0, 1, 1},
    // while ids below n pass unchanged even with gaps, such as {0, 2, 2}.
    if (largest >= n) {
        const std::vector<int> dense = compact_ids(node_to_patch);
        return run_and_report(n, indptr, indices, dense, options, total, 0.0);
    }
    return run_and_report(n, indptr, indices, node_to_patch, options, total, 0.0);
}

// Orders the pattern of a host matrix view (compressed columns or rows).
template <typename Scalar>
OrderingResult compute_ordering(const SparseMatrixView<Scalar>& matrix, const Options& options) {
    if (matrix.location != MemoryLocation::HOST)
        throw std::invalid_argument(
            "tarvo::compute_ordering: device matrix views are not supported");
    // A matrix without stored entries is rejected here, as is any non-square one.
    if (matrix.rows <= 0 || matrix.cols != matrix.rows || matrix.cols <= 0 || matrix.nnz <= 0)
        throw std::invalid_argument("tarvo::compute_ordering: invalid sparse matrix dimensions");
    if (matrix.outer == nullptr || matrix.inner == nullptr)
        throw std::invalid_argument(
            "tarvo::compute_ordering: sparse matrix view has null pattern pointers");

    // remove_diagonal writes the normalised pattern into these local vectors; they outlive the
    // nested call, which uses their data pointers before it returns.
    std::vector<int> indptr, indices;
    remove_diagonal(matrix.rows, matrix.outer, matrix.inner, indptr, indices);
    return compute_ordering(matrix.rows, indptr.data(), indices.data(), options);
}

// Orders the pattern of a square Eigen matrix, compressed or not.
template <typename Scalar>
OrderingResult compute_ordering(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& matrix,
                                const Options& options) {
    if (matrix.rows() != matrix.cols())
        throw std::invalid_argument("tarvo::compute_ordering: sparse matrix must be square");

    // The copy keeps the caller's matrix untouched; makeCompressed removes the free slots of
    // uncompressed storage, so each column's entries lie contiguously between consecutive outer
    // indices as remove_diagonal reads them.
    Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int> compressed(matrix);
    compressed.makeCompressed();
    const int n = static_cast<int>(compressed.rows());
    std::vector<int> indptr, indices;
    remove_diagonal(n, compressed.outerIndexPtr(), compressed.innerIndexPtr(), indptr, indices);
    return compute_ordering(n, indptr.data(), indices.data(), options);
}

// These explicit instantiations back the extern declarations in the header; only float and double
// are built, so another Scalar has no definition to link against.
template OrderingResult compute_ordering<float>(const SparseMatrixView<float>&, const Options&);
template OrderingResult compute_ordering<double>(const SparseMatrixView<double>&, const Options&);
template OrderingResult compute_ordering<float>(
    const Eigen::SparseMatrix<float, Eigen::ColMajor, int>&, const Options&);
template OrderingResult compute_ordering<double>(
    const Eigen::SparseMatrix<double, Eigen::ColMajor, int>&, const Options&);

}  // namespace tarvo
