// PARDISO backend: fixed parameter table, analysis with a given or PARDISO's
// own ordering, factorization and one-column-at-a-time solves.
#include "solvers/mkl_solver.h"
#include "solvers/stored_triangle.h"
#include "solvers/user_ordering.h"

#include <mkl_pardiso.h>
#include <mkl_service.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tarvo {

// Selects the LP64 interface and the Intel threading layer, once per precision.
template <typename Scalar>
void MKLSolver<Scalar>::configureMKLRuntime() {
    static std::once_flag configure_once;
    std::call_once(configure_once, [] {
        MKL_Set_Interface_Layer(MKL_INTERFACE_LP64);
        MKL_Set_Threading_Layer(MKL_THREADING_INTEL);
    });
}

template <typename Scalar>
MKLSolver<Scalar>::MKLSolver() {
    configureMKLRuntime();
    resetPardisoHandle();
    setMKLConfigParam();
}

template <typename Scalar>
MKLSolver<Scalar>::~MKLSolver() {
    if (analyzed) releasePardisoMemory();
}

template <typename Scalar>
void MKLSolver<Scalar>::resetPardisoHandle() {
    pt.fill(nullptr);
    analyzed = false;
    factorized = false;
}

// Loads the fixed parameter table and the scalar call arguments.
template <typename Scalar>
void MKLSolver<Scalar>::setMKLConfigParam() {
    iparm.fill(0);
    iparm[0] = 1;    // the table overrides PARDISO's defaults
    iparm[1] = 2;    // METIS nested dissection
    iparm[4] = 0;    // no caller permutation
    iparm[7] = 1;    // iterative refinement steps
    iparm[17] = -1;  // report the factor's nonzeros
    iparm[18] = -1;  // report the factorization's operation count
    iparm[20] = 1;   // Bunch-Kaufman pivoting
    iparm[26] = 1;   // check the matrix structure
    iparm[27] = std::is_same_v<Scalar, float> ? 1 : 0;
    iparm[34] = 1;   // zero-based indices
    iparm[59] = 0;   // in core: the out-of-core fallback fails when its memory limit is hit
    maxfct = 1;
    mnum = 1;
    error = 0;
    msglvl = 0;
    mtype = 2;
    nrhs = 1;
}

// `phase` records the latest analysis, factorization or solve; the release
// (phase -1) leaves it alone.
template <typename Scalar>
void MKLSolver<Scalar>::callPardiso(int phase_in, const Scalar* a_in, const int* ia_in,
                                    const int* ja_in, void* b, void* x) {
    int call_phase = phase_in;
    if (phase_in != -1) phase = phase_in;
    error = 0;
    pardiso(pt.data(), &maxfct, &mnum, &mtype, &call_phase, &n, a_in, ia_in, ja_in,
            pardiso_perm.empty() ? nullptr : pardiso_perm.data(), &nrhs, iparm.data(), &msglvl,
            b, x, &error);
}

// Phase -1; a failure is only logged.
template <typename Scalar>
void MKLSolver<Scalar>::releasePardisoMemory() {
    if (!analyzed) return;
    callPardiso(-1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (error != 0) spdlog::warn("MKL PARDISO: ERROR during memory release - code: {}", error);
    resetPardisoHandle();
}

// Raw-array intake: PARDISO will read the caller's arrays in place. It needs
// exactly the lower triangle with each column's rows in increasing order, and
// would otherwise fail at the analysis with a bare error code; such arrays
// are refused here, before anything changes.
template <typename Scalar>
void MKLSolver<Scalar>::setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) {
    if (p != nullptr && i != nullptr && A_N > 0 && NNZ_in > 0) {
        const StoredEntryFault fault = find_entry_outside_sorted_lower(A_N, NNZ_in, p, i);
        if (fault)
            throw_stored_entry_fault(
                "MKLSolver::setMatrix: PARDISO reads exactly the lower triangle of the CSC "
                "arrays, each column's rows in increasing order; pass nothing above the diagonal",
                fault, SparseFormat::CSC);
    }
    if (analyzed) releasePardisoMemory();
    this->recordMatrixPattern(p, i, A_N, NNZ_in, SparseFormat::CSC, MemoryLocation::HOST);
    this->N = A_N;
    this->NNZ = NNZ_in;
    n = A_N;
    ia = p;
    ja = i;
    a = x;
}

// Phase 11 with the caller's permutation (N entries) or PARDISO's own ordering.
template <typename Scalar>
void MKLSolver<Scalar>::innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>&) {
    if (ia == nullptr || ja == nullptr || a == nullptr || n <= 0)
        throw std::runtime_error("MKL PARDISO analyze_pattern called before setMatrix");
    if (analyzed) releasePardisoMemory();
    resetPardisoHandle();
    setMKLConfigParam();

    pardiso_perm.assign(static_cast<std::size_t>(this->N), 0);
    if (static_cast<int>(perm.size()) == this->N) {
        // PARDISO reads the permutation unchecked; a bad entry would crash it.
        if (!isPermutation(perm, this->N))
            throw std::invalid_argument(
                "MKL PARDISO: the user-provided permutation is not a permutation of 0..N-1");
        iparm[4] = 1;
        pardiso_perm = perm;
        spdlog::info("MKL PARDISO: Using user-provided permutation");
    } else {
        iparm[4] = 0;
        spdlog::info("MKL PARDISO: Using DEFAULT ordering");
        if (this->ordering_method == "AMD")
            iparm[1] = 0;
        else if (this->ordering_method == "ParMETIS")
            iparm[1] = 3;
        else
            iparm[1] = 2;
    }

    callPardiso(11, a, ia, ja, &dummy, &dummy);
    if (error != 0) {
        spdlog::error("MKL PARDISO: ERROR during symbolic factorization - code: {}", error);
        throw std::runtime_error("Symbolic factorization failed with error code: " +
                                 std::to_string(error));
    }
    analyzed = true;
    factorized = false;
    spdlog::info("MKL PARDISO: Symbolic analysis complete");
}

// Phase 22; factorNNZ is PARDISO's count of the factor's nonzeros. A failed
// phase 22 leaves PARDISO's factor partly overwritten, so no solve may use it
// until a factorization succeeds again (the analysis stays usable).
template <typename Scalar>
void MKLSolver<Scalar>::innerFactorize() {
    if (!analyzed) throw std::runtime_error("MKL PARDISO factorize called before analyze_pattern");
    factorized = false;
    callPardiso(22, a, ia, ja, &dummy, &dummy);
    this->factorNNZ = iparm[17];
    if (error != 0) {
        spdlog::error("MKL PARDISO: ERROR during numerical factorization - code: {}", error);
        throw std::runtime_error("Numerical factorization failed with error code: " +
                                 std::to_string(error));
    }
    factorized = true;
    spdlog::info("MKL PARDISO: Numerical factorization complete, L_NNZ = {}", this->factorNNZ);
}

// Phase 33 for one right-hand side of N entries.
template <typename Scalar>
void MKLSolver<Scalar>::innerSolve(Vector& rhs, Vector& result) {
    if (!factorized) throw std::runtime_error("MKL PARDISO solve called before factorize");
    if (rhs.size() != this->N)
        throw std::invalid_argument("MKL PARDISO solve received a right-hand side of the wrong size");
    auto* buffer = static_cast<Scalar*>(
        MKL_calloc(static_cast<std::size_t>(nrhs) * static_cast<std::size_t>(rhs.size()),
                   sizeof(Scalar), 64));
    if (buffer == nullptr) throw std::bad_alloc();
    iparm[7] = 0;
    callPardiso(33, a, ia, ja, rhs.data(), buffer);
    if (error != 0) {
        spdlog::error("MKL PARDISO: ERROR during solve - code: {}", error);
        MKL_free(buffer);
        throw std::runtime_error("Solve failed with error code: " + std::to_string(error));
    }
    result.resize(this->N);
    for (int k = 0; k < this->N; ++k) result[k] = buffer[k];
    MKL_free(buffer);
}

template <typename Scalar>
void MKLSolver<Scalar>::innerSolve(Matrix& rhs, Matrix& result) {
    this->solveMatrix(rhs, result);
}

// Packed columns, one phase-33 call each.
template <typename Scalar>
void MKLSolver<Scalar>::innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs_in,
                                      Scalar* result_data) {
    this->solveColumns(rhs_data, rows, nrhs_in, result_data);
}

// Releases PARDISO's memory and returns every member to its fresh state.
template <typename Scalar>
void MKLSolver<Scalar>::resetSolver() {
    if (analyzed) releasePardisoMemory();
    resetPardisoHandle();
    setMKLConfigParam();
    ia = nullptr;
    ja = nullptr;
    a = nullptr;
    n = 0;
    std::vector<int>().swap(pardiso_perm);
    this->initVariables();
}

template class MKLSolver<float>;
template class MKLSolver<double>;

}  // namespace tarvo
