// CHOLMOD backend: wraps the caller's arrays, analyses with a given or METIS
// ordering, factorizes supernodally and solves column by column.
#include "solvers/cholmod_solver.h"
#include "solvers/stored_triangle.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace tarvo {

template <typename Scalar>
constexpr int CHOLMODSolver<Scalar>::xdtype() {
    return CHOLMOD_REAL + (std::is_same_v<Scalar, float> ? CHOLMOD_SINGLE : CHOLMOD_DOUBLE);
}

// 2 lnz - n in 64 bits, saturated at INT_MAX.
int cholmodFactorEntryCount(double lnz, int n) {
    const std::int64_t count = 2 * static_cast<std::int64_t>(lnz) - n;
    return static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
}

template <typename Scalar>
void CHOLMODSolver<Scalar>::throwCholmodFailure(const char* what) const {
    if (common.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error(what);
}

template <typename Scalar>
CHOLMODSolver<Scalar>::CHOLMODSolver() {
    cholmod_start(&common);
    spdlog::info("CHOLMOD initialized in CPU-only mode");
    spdlog::info("CPU-only mode - GPU support not required");
}

template <typename Scalar>
CHOLMODSolver<Scalar>::~CHOLMODSolver() {
    cholmod_clean_memory();
    if (L != nullptr) cholmod_free_factor(&L, &common);
    cholmod_finish(&common);
}

// Puts CHOLMOD's own arrays back into A and B and frees A, B and X.
template <typename Scalar>
void CHOLMODSolver<Scalar>::cholmod_clean_memory() {
    if (A != nullptr) {
        A->i = A_i_saved;
        A->p = A_p_saved;
        A->x = A_x_saved;
        cholmod_free_sparse(&A, &common);
    }
    if (B != nullptr) {
        B->x = B_x_saved;
        cholmod_free_dense(&B, &common);
    }
    if (X != nullptr) cholmod_free_dense(&X, &common);
    A = nullptr;
    B = nullptr;
    X = nullptr;
    A_i_saved = A_p_saved = A_x_saved = B_x_saved = nullptr;
}

// Raw-array intake: a CHOLMOD header around the caller's CSC arrays. CHOLMOD
// reads the lower triangle; arrays with an entry above the diagonal whose
// mirror below is absent (upper-triangle-only arrays, an unsymmetric pattern)
// would be read as another matrix, and are refused before anything changes.
template <typename Scalar>
void CHOLMODSolver<Scalar>::setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) {
    if (p != nullptr && i != nullptr && A_N > 0 && NNZ_in > 0) {
        const StoredEntryFault fault =
            find_unmirrored_entry<Scalar>(A_N, NNZ_in, p, i, nullptr);
        if (fault)
            throw_stored_entry_fault(
                "CHOLMODSolver::setMatrix: CHOLMOD reads the lower triangle of the CSC arrays; "
                "an entry above the diagonal is allowed only where its mirror below is present",
                fault, SparseFormat::CSC);
    }
    this->recordMatrixPattern(p, i, A_N, NNZ_in, SparseFormat::CSC, MemoryLocation::HOST);
    this->N = A_N;
    this->NNZ = NNZ_in;
    analyzed_ = false;
    factorized_ = false;

    cholmod_clean_memory();
    A = cholmod_allocate_sparse(A_N, A_N, NNZ_in, 1, 1, -1, xdtype(), &common);
    if (A == nullptr) throwCholmodFailure("CHOLMODSolver::setMatrix could not allocate the matrix");
    A_i_saved = A->i;
    A_p_saved = A->p;
    A_x_saved = A->x;
    A->p = p;
    A->i = i;
    A->x = x;
    spdlog::info("Matrix allocated for CPU mode: {}x{}, NNZ={}", this->N, this->N, this->NNZ);
}

// Symbolic analysis with the given permutation (N entries) or with METIS.
template <typename Scalar>
void CHOLMODSolver<Scalar>::innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>&) {
    if (A == nullptr)
        throw std::runtime_error("CHOLMODSolver::analyze_pattern called before setMatrix");
    cholmod_free_factor(&L, &common);
    analyzed_ = false;
    factorized_ = false;

    common.useGPU = 0;
    common.supernodal = CHOLMOD_SUPERNODAL;
    if (static_cast<int>(perm.size()) == this->N) {
        spdlog::info("Using user provided permutation (CPU mode)");
        common.nmethods = 1;
        common.method[0].ordering = CHOLMOD_GIVEN;
        L = cholmod_analyze_p(A, perm.data(), nullptr, 0, &common);
    } else {
        spdlog::info("Using METIS permutation (CPU mode)");
        common.nmethods = 1;
        common.method[0].ordering = CHOLMOD_METIS;
        L = cholmod_analyze(A, &common);
    }
    spdlog::info("CHOLMOD symbolic analysis complete in CPU mode");
    if (L == nullptr) {
        spdlog::error("ERROR during symbolic factorization:");
        throw std::runtime_error("Symbolic factorization failed");
    }
    analyzed_ = true;
    this->factorNNZ = cholmodFactorEntryCount(common.lnz, this->N);
}

// Numerical factorization of the current values on the current analysis.
template <typename Scalar>
void CHOLMODSolver<Scalar>::innerFactorize() {
    if (!analyzed_ || L == nullptr || A == nullptr)
        throw std::runtime_error("CHOLMODSolver::factorize called before analyze_pattern");
    factorized_ = false;
    const int ok = cholmod_factorize(A, L, &common);
    if (common.status == CHOLMOD_NOT_POSDEF) {
        spdlog::error("ERROR during numerical factorization - matrix not positive definite");
        spdlog::error("Matrix size: {}, NNZ: {}", this->N, this->NNZ);
        throw std::runtime_error("Numerical factorization failed - matrix not positive definite");
    }
    if (!ok || common.status < CHOLMOD_OK) {
        spdlog::error("ERROR during numerical factorization - CHOLMOD status {}", common.status);
        if (common.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
        throw std::runtime_error("Numerical factorization failed - CHOLMOD status " +
                                 std::to_string(common.status));
    }
    factorized_ = true;
    if (!L->is_super)
        spdlog::info("CHOLMOD Choose simplicial computation");
    else
        spdlog::info("CHOLMOD Choose Supernodal computation (CPU)");
}

// One right-hand side of N entries, read in place through B.
template <typename Scalar>
void CHOLMODSolver<Scalar>::innerSolve(Vector& rhs, Vector& result) {
    if (!factorized_) throw std::runtime_error("CHOLMODSolver::solve called before factorize");
    if (rhs.size() != this->N)
        throw std::invalid_argument(
            "CHOLMODSolver::solve received a right-hand side of the wrong size");
    if (B == nullptr) {
        B = cholmod_allocate_dense(this->N, 1, this->N, xdtype(), &common);
        if (B == nullptr) throwCholmodFailure("CHOLMODSolver::solve could not allocate the right-hand side");
        B_x_saved = B->x;
    }
    B->x = rhs.data();
    if (X != nullptr) cholmod_free_dense(&X, &common);
    X = cholmod_solve(CHOLMOD_A, L, B, &common);
    if (X == nullptr) throwCholmodFailure("CHOLMODSolver::solve failed");
    result.resize(rhs.size());
    const Scalar* x = static_cast<const Scalar*>(X->x);
    for (Eigen::Index k = 0; k < rhs.size(); ++k) result[k] = x[k];
}

template <typename Scalar>
void CHOLMODSolver<Scalar>::innerSolve(Matrix& rhs, Matrix& result) {
    this->solveMatrix(rhs, result);
}

// Packed columns, solved one after the other.
template <typename Scalar>
void CHOLMODSolver<Scalar>::innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs,
                                          Scalar* result_data) {
    this->solveColumns(rhs_data, rows, nrhs, result_data);
}

// Frees every CHOLMOD object and returns the base to its fresh state.
template <typename Scalar>
void CHOLMODSolver<Scalar>::resetSolver() {
    cholmod_clean_memory();
    cholmod_free_factor(&L, &common);
    L = nullptr;
    analyzed_ = false;
    factorized_ = false;
    this->initVariables();
}

// Matrix Market file of the numeric factor.
template <typename Scalar>
void CHOLMODSolver<Scalar>::save_factor(const std::string& path) {
    if (!factorized_ || L == nullptr)
        throw std::runtime_error("CHOLMODSolver::save_factor called before factorize");
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("CHOLMODSolver::save_factor cannot open " + path);
    cholmod_sparse* S = cholmod_factor_to_sparse(L, &common);
    // The values have left L whatever the outcome: it is symbolic again.
    factorized_ = false;
    if (S == nullptr) {
        std::fclose(file);
        throwCholmodFailure("CHOLMODSolver::save_factor could not convert the factor");
    }
    const int written = cholmod_write_sparse(file, S, nullptr, "", &common);
    cholmod_free_sparse(&S, &common);
    const int closed = std::fclose(file);
    if (written < 0 || closed != 0)
        throw std::runtime_error("CHOLMODSolver::save_factor could not write " + path);
}

template class CHOLMODSolver<float>;
template class CHOLMODSolver<double>;

}  // namespace tarvo
