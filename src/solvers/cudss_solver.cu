// cuDSS backend: construction from the environment, host and device matrix
// intake, reordering with the system's ordering, factorization and solves.
// Only host code lives here: Eigen is kept out of the device passes.
#define EIGEN_NO_CUDA
#include "solvers/cudss_solver.h"

#include <cuda_runtime_api.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/cuda_check.h"
#include "solvers/stored_triangle.h"
#include "solvers/user_ordering.h"

// The CUDA calls below are written on one line each: their text is part of
// the error message of TARVO_CUDA_CHECK.

namespace tarvo {

namespace {

// True when the variable exists and its whole value is 1, true, TRUE, on or ON.
bool envFlagEnabled(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    for (const char* yes : {"1", "true", "TRUE", "on", "ON"})
        if (std::strcmp(value, yes) == 0) return true;
    return false;
}

// Writes the error line, then throws the backend's fatal error.
template <typename... Args>
[[noreturn]] void fatal(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    spdlog::error(fmt, std::forward<Args>(args)...);
    throw std::runtime_error("CUDSSSolver: fatal error (see log above for details)");
}

template <typename Scalar>
constexpr cudaDataType_t valueType() {
    return std::is_same_v<Scalar, float> ? CUDA_R_32F : CUDA_R_64F;
}

// Statuses are logged as signed integers.
int code(cudssStatus_t status) { return static_cast<int>(status); }

// Rejects a negative column count and blocks whose element count N x nrhs
// does not fit the 32-bit sizes of the block and view solves.
void checkBlockSize(int n, int nrhs) {
    if (nrhs < 0 || static_cast<long long>(n) * nrhs > INT_MAX)
        fatal("CUDSSSolver::solve - unsupported right-hand-side count {} for matrix size {}",
              nrhs, n);
}

// Refuses CSR arrays that cuDSS would read as another matrix. Declared SPD
// with the full view, cuDSS reads only the upper triangle of the rows; an
// entry below the diagonal is harmless only where it mirrors an upper entry
// with the same value (a full symmetric matrix). Upper-only arrays, which are
// the lower triangle in CSC terms, pass.
template <typename Scalar>
void checkReadTriangle(const char* who, int n, int nnz, const int* rows, const int* cols,
                       const Scalar* values) {
    const StoredEntryFault fault = find_unmirrored_entry(n, nnz, rows, cols, values);
    if (fault)
        throw_stored_entry_fault(
            std::string(who) +
                ": cuDSS reads the upper triangle of the CSR arrays (the lower triangle in CSC "
                "terms); an entry below the diagonal is allowed only where its mirror above "
                "holds the same value",
            fault, SparseFormat::CSR);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

// Creates handle, configuration and data; on failure releases what exists.
template <typename Scalar>
CUDSSSolver<Scalar>::CUDSSSolver() {
    try {
        createLibraryObjects();
    } catch (...) {
        destroyLibraryObjects();
        throw;
    }
}

// Constructor steps: handle, threading layer, configuration, data.
template <typename Scalar>
void CUDSSSolver<Scalar>::createLibraryObjects() {
    cudssStatus_t status = cudssCreate(&handle);
    if (status != CUDSS_STATUS_SUCCESS) {
        handle = nullptr;
        fatal("CUDSSSolver::constructor - cudssCreate failed with status: {}", code(status));
    }

    const bool strict = envFlagEnabled("ZT_CUDSS_MT_STRICT");
    const char* zt_lib = std::getenv("ZT_CUDSS_THREADING_LIB");
    const char* cudss_lib = std::getenv("CUDSS_THREADING_LIB");
    if (zt_lib != nullptr || cudss_lib != nullptr) {
        status = cudssSetThreadingLayer(handle, zt_lib);  // null: cuDSS reads CUDSS_THREADING_LIB
        if (status == CUDSS_STATUS_SUCCESS) {
            if (zt_lib != nullptr)
                spdlog::info("CUDSSSolver: MT mode enabled using ZT_CUDSS_THREADING_LIB='{}'",
                             zt_lib);
            else
                spdlog::info("CUDSSSolver: MT mode enabled using CUDSS_THREADING_LIB='{}'",
                             cudss_lib);
        } else if (strict) {
            fatal("CUDSSSolver: Failed to enable MT mode (status: {}) with strict mode enabled",
                  code(status));
        } else {
            spdlog::warn(
                "CUDSSSolver: Failed to enable MT mode (status: {}); falling back to "
                "single-threaded reordering",
                code(status));
        }
    } else {
        spdlog::info(
            "CUDSSSolver: MT mode not configured (set CUDSS_THREADING_LIB or "
            "ZT_CUDSS_THREADING_LIB to enable)");
    }

    status = cudssConfigCreate(&config);
    if (status != CUDSS_STATUS_SUCCESS) {
        config = nullptr;
        fatal("CUDSSSolver::constructor - cudssConfigCreate failed with status: {}", code(status));
    }

    if (std::getenv("ZT_CUDSS_HOST_NTHREADS") != nullptr)
        spdlog::warn(
            "CUDSSSolver: ZT_CUDSS_HOST_NTHREADS is set but this cuDSS build does not expose "
            "CUDSS_CONFIG_HOST_NTHREADS");

    status = cudssDataCreate(handle, &data);
    if (status != CUDSS_STATUS_SUCCESS) {
        data = nullptr;
        fatal("CUDSSSolver::constructor - cudssDataCreate failed with status: {}", code(status));
    }
}

template <typename Scalar>
void CUDSSSolver<Scalar>::destroyLibraryObjects() noexcept {
    if (data != nullptr) cudssDataDestroy(handle, data);
    if (config != nullptr) cudssConfigDestroy(config);
    if (handle != nullptr) cudssDestroy(handle);
    data = nullptr;
    config = nullptr;
    handle = nullptr;
}

// Releases everything; a failed cudaFree is logged and the remaining
// releases still run.
template <typename Scalar>
CUDSSSolver<Scalar>::~CUDSSSolver() {
    if (config != nullptr) cudssConfigDestroy(config);
    if (data != nullptr) cudssDataDestroy(handle, data);
    config = nullptr;
    data = nullptr;
    try {
        clean_sparse_matrix_mem();
    } catch (const std::exception& e) {
        spdlog::warn("CUDSSSolver: releasing the matrix failed: {}", e.what());
        if (ownsMatrixBuffers) {
            if (rowOffsets_dev != nullptr) cudaFree(rowOffsets_dev);
            if (colIndices_dev != nullptr) cudaFree(colIndices_dev);
            if (values_dev != nullptr) cudaFree(values_dev);
        }
        if (matA != nullptr) cudssMatrixDestroy(matA);
    }
    try {
        clean_rhs_sol_mem();
    } catch (const std::exception& e) {
        spdlog::warn("CUDSSSolver: releasing the solve buffers failed: {}", e.what());
        if (ownsSolBuffer && xvalues_dev != nullptr) cudaFree(xvalues_dev);
        if (ownsRhsBuffer && bvalues_dev != nullptr) cudaFree(bvalues_dev);
    }
    if (handle != nullptr) cudssDestroy(handle);
}

// ---------------------------------------------------------------------------
// Clean-up helpers
// ---------------------------------------------------------------------------

// Frees a device buffer the solver owns through the CUDA status check and
// clears the member; a failed free throws and leaves the member as it is.
// A macro, so that the check's text names the member that failed.
#define TARVO_CUDSS_FREE_OWNED(buffer)             \
    do {                                           \
        if ((buffer) != nullptr) {                 \
            TARVO_CUDA_CHECK(cudaFree(buffer));    \
            (buffer) = nullptr;                    \
        }                                          \
    } while (0)

// Frees owned CSR arrays (each pointer is cleared once freed) and matA;
// arrays lent through a device view are only forgotten.
template <typename Scalar>
void CUDSSSolver<Scalar>::clean_sparse_matrix_mem() {
    if (ownsMatrixBuffers) {
        TARVO_CUDSS_FREE_OWNED(rowOffsets_dev);
        TARVO_CUDSS_FREE_OWNED(colIndices_dev);
        TARVO_CUDSS_FREE_OWNED(values_dev);
    }
    if (matA != nullptr) cudssMatrixDestroy(matA);
    values_dev = nullptr;
    matA = nullptr;
    rowOffsets_dev = nullptr;
    colIndices_dev = nullptr;
    matrixSet = false;
    ownsMatrixBuffers = false;
}

// Destroys matX and matB and frees the staged solution and right-hand side.
template <typename Scalar>
void CUDSSSolver<Scalar>::clean_rhs_sol_mem() {
    if (matX != nullptr) cudssMatrixDestroy(matX);
    if (matB != nullptr) cudssMatrixDestroy(matB);
    matX = nullptr;
    matB = nullptr;
    if (ownsSolBuffer) TARVO_CUDSS_FREE_OWNED(xvalues_dev);
    if (ownsRhsBuffer) TARVO_CUDSS_FREE_OWNED(bvalues_dev);
    ownsRhsBuffer = false;
    ownsSolBuffer = false;
    bvalues_dev = nullptr;
    xvalues_dev = nullptr;
}

#undef TARVO_CUDSS_FREE_OWNED

// ---------------------------------------------------------------------------
// Matrix intake
// ---------------------------------------------------------------------------

// Gives cuDSS a fresh data object for a new matrix, so that nothing an earlier
// matrix left in the old one (user permutation, elimination tree, analysis,
// factors) applies to it. Returns the creation status; data is null after a
// failure.
template <typename Scalar>
cudssStatus_t CUDSSSolver<Scalar>::renewData() {
    if (data != nullptr) {
        cudssDataDestroy(handle, data);
        data = nullptr;
    }
    userOrderingInData_ = false;
    const cudssStatus_t status = cudssDataCreate(handle, &data);
    if (status != CUDSS_STATUS_SUCCESS) data = nullptr;
    return status;
}

template <typename Scalar>
void CUDSSSolver<Scalar>::createCsrMatrix(bool device) {
    cudssStatus_t status = cudssMatrixCreateCsr(
        &matA, N, N, NNZ, rowOffsets_dev, nullptr, colIndices_dev, values_dev, CUDA_R_32I,
        valueType<Scalar>(), CUDSS_MTYPE_SPD, CUDSS_MVIEW_FULL, CUDSS_BASE_ZERO);
    if (status != CUDSS_STATUS_SUCCESS) {
        matA = nullptr;
        if (device)
            fatal("CUDSSSolver::device matrix creation failed with status: {}", code(status));
        fatal("CUDSSSolver::matrix creation failed with status: {}", code(status));
    }
}

// Host intake: checks which triangle the arrays hold, copies them into device
// arrays the solver owns (reused while N and NNZ stay the same) and creates
// matA over them; cuDSS gets a fresh data object for the new matrix.
template <typename Scalar>
void CUDSSSolver<Scalar>::setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) {
    if (A_N < 1 || NNZ_in < 1)
        fatal("CUDSSSolver::setMatrix - Invalid dimensions: N={}, NNZ={}", A_N, NNZ_in);
    if (p == nullptr || i == nullptr || x == nullptr)
        fatal("CUDSSSolver::setMatrix - Null pointer passed");
    checkReadTriangle("CUDSSSolver::setMatrix", A_N, NNZ_in, p, i, x);
    spdlog::info("CUDSSSolver::setMatrix - N={}, NNZ={}", A_N, NNZ_in);

    this->recordMatrixPattern(p, i, A_N, NNZ_in, SparseFormat::CSR, MemoryLocation::HOST);
    const cudssStatus_t status = renewData();
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::setMatrix - cudssDataCreate failed with status: {}", code(status));

    if (matrixSet && ownsMatrixBuffers && NNZ_in == NNZ && A_N == N) {
        N = A_N;
        NNZ = NNZ_in;
        if (matA != nullptr) {
            cudssMatrixDestroy(matA);
            matA = nullptr;
        }
    } else {
        N = A_N;
        NNZ = NNZ_in;
        clean_sparse_matrix_mem();
        // Owned from the first allocation on, so that a failed later
        // allocation does not strand the earlier arrays.
        ownsMatrixBuffers = true;
        TARVO_CUDA_CHECK(cudaMalloc((void**)&rowOffsets_dev, (A_N + 1) * sizeof(int)));
        TARVO_CUDA_CHECK(cudaMalloc((void**)&colIndices_dev, NNZ_in * sizeof(int)));
        TARVO_CUDA_CHECK(cudaMalloc((void**)&values_dev, NNZ_in * sizeof(Scalar)));
        matrixSet = true;
    }

    TARVO_CUDA_CHECK(cudaMemcpy( rowOffsets_dev, p, (A_N + 1) * sizeof(int), cudaMemcpyHostToDevice));
    TARVO_CUDA_CHECK(cudaMemcpy( colIndices_dev, i, NNZ_in * sizeof(int), cudaMemcpyHostToDevice));
    TARVO_CUDA_CHECK(cudaMemcpy( values_dev, x, NNZ_in * sizeof(Scalar), cudaMemcpyHostToDevice));

    createCsrMatrix(false);
}

// View intake: square host views go to the host intake; device CSR views are
// checked on a host copy, then wrapped in place (the caller keeps them valid
// while the matrix is in use) with a fresh cuDSS data object.
template <typename Scalar>
void CUDSSSolver<Scalar>::setMatrix(SparseMatrixView<Scalar>& matrix) {
    if (matrix.location == MemoryLocation::HOST) {
        // The host intake takes rows as N; a non-square view would hand cuDSS
        // column indices beyond N.
        if (matrix.rows != matrix.cols)
            throw std::invalid_argument(
                "LinSysSolver::setMatrix received invalid matrix dimensions");
        setMatrix(const_cast<int*>(matrix.outer), const_cast<int*>(matrix.inner),
                  const_cast<Scalar*>(matrix.values), matrix.rows, matrix.nnz);
        return;
    }
    if (matrix.rows <= 0 || matrix.cols <= 0 || matrix.rows != matrix.cols || matrix.nnz <= 0)
        fatal("CUDSSSolver::setMatrix(device) - Invalid dimensions: {}x{}, NNZ={}", matrix.rows,
              matrix.cols, matrix.nnz);
    if (matrix.outer == nullptr || matrix.inner == nullptr || matrix.values == nullptr)
        fatal("CUDSSSolver::setMatrix(device) - Null pointer passed");
    if (matrix.format != SparseFormat::CSR)
        throw std::invalid_argument(
            "CUDSSSolver::setMatrix(device) expects CSR device matrix views");
    checkDeviceReadTriangle(matrix);

    clean_sparse_matrix_mem();
    N = matrix.rows;
    NNZ = matrix.nnz;
    this->recordMatrixPattern(matrix.outer, matrix.inner, matrix.rows, matrix.nnz, matrix.format,
                              MemoryLocation::DEVICE);
    const cudssStatus_t status = renewData();
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::setMatrix(device) - cudssDataCreate failed with status: {}",
              code(status));
    rowOffsets_dev = const_cast<int*>(matrix.outer);
    colIndices_dev = const_cast<int*>(matrix.inner);
    values_dev = const_cast<Scalar*>(matrix.values);
    matrixSet = true;
    ownsMatrixBuffers = false;

    createCsrMatrix(true);
}

// The triangle check of the host intake, on a host copy of a device matrix:
// the copy costs one transfer of the arrays, small beside a factorization.
// Values the caller changes later in place are not seen here.
template <typename Scalar>
void CUDSSSolver<Scalar>::checkDeviceReadTriangle(const SparseMatrixView<Scalar>& matrix) {
    const auto rows = static_cast<size_t>(matrix.rows);
    const auto nnz = static_cast<size_t>(matrix.nnz);
    std::vector<int> outer(rows + 1), inner(nnz);
    std::vector<Scalar> values(nnz);
    TARVO_CUDA_CHECK(cudaMemcpy(outer.data(), matrix.outer, (rows + 1) * sizeof(int), cudaMemcpyDeviceToHost));
    TARVO_CUDA_CHECK(cudaMemcpy(inner.data(), matrix.inner, nnz * sizeof(int), cudaMemcpyDeviceToHost));
    TARVO_CUDA_CHECK(cudaMemcpy(values.data(), matrix.values, nnz * sizeof(Scalar), cudaMemcpyDeviceToHost));
    checkReadTriangle("CUDSSSolver::setMatrix(device)", matrix.rows, matrix.nnz, outer.data(),
                      inner.data(), values.data());
}

// Host copy of a device pattern for the system's ordering.
template <typename Scalar>
void CUDSSSolver<Scalar>::copyDeviceMatrixPatternToHost() {
    if (matrix_view_.location != MemoryLocation::DEVICE) return;
    if (matrix_view_.outer == nullptr || matrix_view_.inner == nullptr || N <= 0 ||
        matrix_view_.nnz <= 0)
        throw std::runtime_error(
            "CUDSSSolver::ordering cannot copy an invalid device matrix pattern");
    owned_host_outer_.resize(static_cast<size_t>(N) + 1);
    owned_host_inner_.resize(static_cast<size_t>(matrix_view_.nnz));
    TARVO_CUDA_CHECK(cudaMemcpy(owned_host_outer_.data(), matrix_view_.outer, (static_cast<size_t>(N) + 1) * sizeof(int), cudaMemcpyDeviceToHost));
    TARVO_CUDA_CHECK(cudaMemcpy(owned_host_inner_.data(), matrix_view_.inner, static_cast<size_t>(matrix_view_.nnz) * sizeof(int), cudaMemcpyDeviceToHost));
}

// ---------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------

template <typename Scalar>
cudssStatus_t CUDSSSolver<Scalar>::executePhase(int phase) {
    return cudssExecute(handle, phase, config, data, matA, nullptr, nullptr);
}

// Reordering: a permutation of N entries with a non-empty dissection tree
// becomes cuDSS's user permutation and elimination tree; otherwise cuDSS
// orders on its own. Both are checked first (cuDSS would read a bad one
// unchecked). cuDSS lays the tree over the permutation in post-order, so the
// permutation's blocks are re-laid from the system's layout; the sizes array
// is the same for both. The level count floor(log2(tree size + 1)) goes to
// ND_NLEVELS, which cuDSS accepts from 2 on: a one-node tree (the ordering of
// a single patch) is handed as the permutation alone, which cuDSS then orders
// as one block, and the level count is left as it is. A data object that
// holds the user ordering of an earlier reordering is renewed first, so that
// no tree of an earlier ordering meets a new permutation.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerOrdering(std::vector<int>& perm, std::vector<int>& etree) {
    if (userOrderingInData_) {
        const cudssStatus_t status = renewData();
        if (status != CUDSS_STATUS_SUCCESS)
            fatal("CUDSSSolver::reordering - cudssDataCreate failed with status: {}",
                  code(status));
    }
    if (N == static_cast<int>(perm.size()) && !etree.empty()) {
        spdlog::info("CUDSS: Reusing user-defined permutation (size={}) and etree (size={})", N,
                     etree.size());
        if (!isPermutation(perm, N))
            throw std::invalid_argument(
                "CUDSSSolver: the user permutation is not a permutation of 0..N-1");
        if (!isCompleteTreeOf(etree, N))
            throw std::invalid_argument(
                "CUDSSSolver: the user elimination tree must hold 2^L - 1 non-negative block "
                "sizes that sum to N");
        std::vector<int> cudss_perm =
            etree.size() > 1 ? cudssPostOrderPermutation(perm, etree) : perm;
        cudssStatus_t status =
            cudssDataSet(handle, data, CUDSS_DATA_USER_PERM, cudss_perm.data(),
                         static_cast<size_t>(N) * sizeof(int));
        if (status != CUDSS_STATUS_SUCCESS)
            fatal("CUDSSSolver::cudssDataSet for user permutation failed with status: {}",
                  code(status));
        userOrderingInData_ = true;
        if (etree.size() > 1) {
            status = cudssDataSet(handle, data, CUDSS_DATA_USER_ELIMINATION_TREE, etree.data(),
                                  etree.size() * sizeof(int));
            if (status != CUDSS_STATUS_SUCCESS)
                fatal(
                    "CUDSSSolver::cudssDataSet for user elimination tree failed with status: {}",
                    code(status));
            int levels = static_cast<int>(std::log2(static_cast<double>(etree.size() + 1)));
            spdlog::info("CUDSS: Number of levels in the etree: {}", levels);
            status = cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, &levels, sizeof(int));
            if (status != CUDSS_STATUS_SUCCESS)
                fatal("CUDSSSolver::cudssConfigSet for ND_NLEVELS failed with status: {}",
                      code(status));
        } else {
            spdlog::info("CUDSS: One-node etree: passing the user permutation alone");
        }
    } else {
        spdlog::info("CUDSS: Using default reordering");
    }
    const cudssStatus_t status = executePhase(CUDSS_PHASE_REORDERING);
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::reordering failed with status: {}", code(status));
}

// Symbolic factorization; the ordering reached cuDSS in innerOrdering.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerAnalyze_pattern(std::vector<int>&, std::vector<int>&) {
    const cudssStatus_t status = executePhase(CUDSS_PHASE_SYMBOLIC_FACTORIZATION);
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::symbolic factorization failed with status: {}", code(status));
}

// Numerical factorization. cuDSS reports a numerical failure (a pivot that
// is not positive: the matrix is not SPD) through CUDSS_DATA_INFO, not through
// the status of the phase, so the info is read back; either failure is fatal.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerFactorize() {
    cudssStatus_t status = executePhase(CUDSS_PHASE_FACTORIZATION);
    int info = 0;
    if (status == CUDSS_STATUS_SUCCESS) {
        size_t written = 0;
        status = cudssDataGet(handle, data, CUDSS_DATA_INFO, &info, sizeof(info), &written);
    }
    if (status != CUDSS_STATUS_SUCCESS || info != 0) fatal("CUDSSSolver::factorization failed!");
}

// ---------------------------------------------------------------------------
// Solves
// ---------------------------------------------------------------------------

// Creates matB over bvalues_dev, then matX over xvalues_dev (N x ncols);
// announce writes the one-column lines of the vector solve before each.
template <typename Scalar>
void CUDSSSolver<Scalar>::createDenseMatrices(int ncols, int ld_rhs, int ld_sol, bool announce) {
    if (announce) spdlog::info("Creating RHS dense matrix: N={}, ncols=1, ld={}", N, ld_rhs);
    cudssStatus_t status = cudssMatrixCreateDn(&matB, N, ncols, ld_rhs, bvalues_dev,
                                               valueType<Scalar>(), CUDSS_LAYOUT_COL_MAJOR);
    if (status != CUDSS_STATUS_SUCCESS) {
        matB = nullptr;
        fatal("CUDSSSolver::RHS matrix creation failed with status: {}", code(status));
    }
    if (announce) spdlog::info("Creating solution dense matrix: N={}, ncols=1, ld={}", N, ld_sol);
    status = cudssMatrixCreateDn(&matX, N, ncols, ld_sol, xvalues_dev, valueType<Scalar>(),
                                 CUDSS_LAYOUT_COL_MAJOR);
    if (status != CUDSS_STATUS_SUCCESS) {
        matX = nullptr;
        fatal("CUDSSSolver::solution matrix creation failed with status: {}", code(status));
    }
}

// One right-hand side: staged through two owned device buffers.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerSolve(Vector& rhs, Vector& result) {
    if (rhs.size() != N)
        fatal("CUDSSSolver::solve - RHS size {} doesn't match matrix size {}", rhs.size(), N);
    spdlog::info("CUDSSSolver::solve - Matrix size: {}, RHS size: {}", N, rhs.size());
    clean_rhs_sol_mem();

    TARVO_CUDA_CHECK(cudaMalloc((void**)&bvalues_dev, N * sizeof(Scalar)));
    ownsRhsBuffer = true;
    TARVO_CUDA_CHECK(cudaMalloc((void**)&xvalues_dev, N * sizeof(Scalar)));
    ownsSolBuffer = true;
    TARVO_CUDA_CHECK(cudaMemcpy( bvalues_dev, rhs.data(), N * sizeof(Scalar), cudaMemcpyHostToDevice));

    createDenseMatrices(1, N, N, true);

    spdlog::info("Executing CUDSS solve phase...");
    const cudssStatus_t status =
        cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, matA, matX, matB);
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::solve failed with status: {} ", code(status));
    spdlog::info("CUDSS solve completed successfully");

    result.resize(rhs.size());
    TARVO_CUDA_CHECK(cudaMemcpy(result.data(), xvalues_dev, result.rows() * sizeof(Scalar), cudaMemcpyDeviceToHost));
    clean_rhs_sol_mem();
}

template <typename Scalar>
void CUDSSSolver<Scalar>::innerSolve(Matrix& rhs, Matrix& result) {
    result.resize(rhs.rows(), rhs.cols());
    innerSolveRaw(rhs.data(), static_cast<int>(rhs.rows()), static_cast<int>(rhs.cols()),
                  result.data());
}

// Packed host block: all columns in one solve phase.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs,
                                        Scalar* result_data) {
    if (rows != N)
        fatal("CUDSSSolver::solve - RHS rows {} doesn't match matrix size {}", rows, N);
    checkBlockSize(N, nrhs);
    spdlog::info("CUDSSSolver::solve - Matrix size: {}, nrhs: {}", N, nrhs);
    clean_rhs_sol_mem();

    TARVO_CUDA_CHECK(cudaMalloc((void**)&bvalues_dev, N * nrhs * sizeof(Scalar)));
    ownsRhsBuffer = true;
    TARVO_CUDA_CHECK(cudaMalloc((void**)&xvalues_dev, N * nrhs * sizeof(Scalar)));
    ownsSolBuffer = true;
    TARVO_CUDA_CHECK(cudaMemcpy(bvalues_dev, rhs_data, N * nrhs * sizeof(Scalar), cudaMemcpyHostToDevice));

    createDenseMatrices(nrhs, N, N, false);
    const cudssStatus_t status =
        cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, matA, matX, matB);
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::solve failed with status: {}", code(status));

    TARVO_CUDA_CHECK(cudaMemcpy(result_data, xvalues_dev, N * nrhs * sizeof(Scalar), cudaMemcpyDeviceToHost));
    clean_rhs_sol_mem();
}

// Dense views in host or device memory; device views are used in place with
// their own leading dimension, host views must be packed.
template <typename Scalar>
void CUDSSSolver<Scalar>::innerSolveView(DenseMatrixView<Scalar>& rhs,
                                         DenseMatrixView<Scalar>& result) {
    if (rhs.rows != N || result.rows != rhs.rows || result.cols != rhs.cols)
        fatal("CUDSSSolver::solve - incompatible dense dimensions");
    if (rhs.values == nullptr || result.values == nullptr)
        fatal("CUDSSSolver::solve - Null dense pointer passed");
    const int ld_rhs = rhs.ld == 0 ? rhs.rows : rhs.ld;
    const int ld_sol = result.ld == 0 ? result.rows : result.ld;
    const bool host_rhs = rhs.location == MemoryLocation::HOST;
    const bool host_sol = result.location == MemoryLocation::HOST;
    if (host_rhs && ld_rhs != rhs.rows)
        throw std::invalid_argument("CUDSSSolver::solve host RHS views must be packed column-major");
    if (host_sol && ld_sol != result.rows)
        throw std::invalid_argument(
            "CUDSSSolver::solve host result views must be packed column-major");
    const int nrhs = rhs.cols;
    checkBlockSize(N, nrhs);

    spdlog::info("CUDSSSolver::solve - Matrix size: {}, nrhs: {}", N, nrhs);
    clean_rhs_sol_mem();

    if (host_rhs) {
        TARVO_CUDA_CHECK(cudaMalloc((void**)&bvalues_dev, N * nrhs * sizeof(Scalar)));
        ownsRhsBuffer = true;
        TARVO_CUDA_CHECK(cudaMemcpy(bvalues_dev, rhs.values, N * nrhs * sizeof(Scalar), cudaMemcpyHostToDevice));
    } else {
        bvalues_dev = rhs.values;
        ownsRhsBuffer = false;
    }
    if (host_sol) {
        TARVO_CUDA_CHECK(cudaMalloc((void**)&xvalues_dev, N * nrhs * sizeof(Scalar)));
        ownsSolBuffer = true;
    } else {
        xvalues_dev = result.values;
        ownsSolBuffer = false;
    }

    createDenseMatrices(nrhs, ld_rhs, ld_sol, false);
    const cudssStatus_t status =
        cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, matA, matX, matB);
    if (status != CUDSS_STATUS_SUCCESS)
        fatal("CUDSSSolver::solve failed with status: {}", code(status));

    if (host_sol)
        TARVO_CUDA_CHECK(cudaMemcpy(result.values, xvalues_dev, N * nrhs * sizeof(Scalar), cudaMemcpyDeviceToHost));
    clean_rhs_sol_mem();
}

// ---------------------------------------------------------------------------
// Reset
// ---------------------------------------------------------------------------

// Back to the constructed state with a new data object; the handle and the
// configuration (with any level count) stay.
template <typename Scalar>
void CUDSSSolver<Scalar>::resetSolver() {
    if (data != nullptr) {
        cudssDataDestroy(handle, data);
        data = nullptr;
    }
    userOrderingInData_ = false;
    clean_sparse_matrix_mem();
    clean_rhs_sol_mem();
    const cudssStatus_t status = cudssDataCreate(handle, &data);
    if (status != CUDSS_STATUS_SUCCESS) {
        data = nullptr;
        fatal("CUDSSSolver::resetSolver - cudssDataCreate failed with status: {}", code(status));
    }
    this->initVariables();
    spdlog::info("CUDSSSolver::resetSolver - Solver state reset successfully");
}

template class CUDSSSolver<float>;
template class CUDSSSolver<double>;

}  // namespace tarvo
