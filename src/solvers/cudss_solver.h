// GPU backend on NVIDIA cuDSS (sparse SPD Cholesky, 32-bit indices, float or double).
#pragma once

#include <cudss.h>

#include <vector>

#include "solvers/lin_sys_solver.h"

namespace tarvo {

// Sparse Cholesky through cuDSS. The matrix goes to cuDSS in compressed rows
// holding both triangles (CUDSS_MTYPE_SPD, CUDSS_MVIEW_FULL); for a symmetric
// matrix the CSC arrays of the other intakes are the same arrays. Host
// matrices are copied into device arrays the solver owns; device CSR views
// are used in place and stay with the caller. The system's ordering and its
// dissection tree become cuDSS's user permutation and elimination tree. Every
// matrix intake gives cuDSS a fresh data object, so that no permutation, tree
// or factor of an earlier matrix applies to a new one.
//
// Failed cuDSS calls and failed checks of sizes or pointers write one error
// line and throw std::runtime_error "CUDSSSolver: fatal error (see log above
// for details)", as does a factorization whose CUDSS_DATA_INFO is non-zero (a
// matrix that is not SPD); failed CUDA runtime calls throw the
// TARVO_CUDA_CHECK text.
template <typename Scalar>
class CUDSSSolver : public LinSysSolver<Scalar> {
public:
    using typename LinSysSolver<Scalar>::Vector;
    using typename LinSysSolver<Scalar>::Matrix;
    using LinSysSolver<Scalar>::setMatrix;

    // Creates the cuDSS handle, configuration and data from the environment:
    // ZT_CUDSS_THREADING_LIB / CUDSS_THREADING_LIB enable the threading layer,
    // ZT_CUDSS_MT_STRICT makes a failure to enable it fatal.
    CUDSSSolver();
    ~CUDSSSolver() override;

    LinSysSolverType type() const override { return LinSysSolverType::GPU_CUDSS; }
    void setMatrix(SparseMatrixView<Scalar>& matrix) override;
    void setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) override;
    int getFactorNNZ() override { return 0; }
    void resetSolver() override;

    // Frees the owned CSR arrays (device views are only forgotten) and matA.
    void clean_sparse_matrix_mem();
    // Frees the dense objects of a solve and its staged buffers.
    void clean_rhs_sol_mem();

    using LinSysSolver<Scalar>::N;
    using LinSysSolver<Scalar>::NNZ;

protected:
    using LinSysSolver<Scalar>::matrix_view_;
    using LinSysSolver<Scalar>::owned_host_outer_;
    using LinSysSolver<Scalar>::owned_host_inner_;

    void innerOrdering(std::vector<int>& perm, std::vector<int>& etree) override;
    void innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>& etree) override;
    void innerFactorize() override;
    void innerSolve(Vector& rhs, Vector& result) override;
    void innerSolve(Matrix& rhs, Matrix& result) override;
    void innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs, Scalar* result_data) override;
    void innerSolveView(DenseMatrixView<Scalar>& rhs, DenseMatrixView<Scalar>& result) override;
    void copyDeviceMatrixPatternToHost() override;

    cudssHandle_t handle = nullptr;
    cudssConfig_t config = nullptr;
    cudssData_t data = nullptr;
    cudssMatrix_t matA = nullptr;
    cudssMatrix_t matB = nullptr;
    cudssMatrix_t matX = nullptr;
    int* rowOffsets_dev = nullptr;
    int* colIndices_dev = nullptr;
    Scalar* values_dev = nullptr;
    Scalar* bvalues_dev = nullptr;
    Scalar* xvalues_dev = nullptr;
    bool matrixSet = false;
    bool ownsMatrixBuffers = false;
    bool ownsRhsBuffer = false;
    bool ownsSolBuffer = false;

private:
    // Constructor steps after the member initialisation.
    void createLibraryObjects();
    // Destroys data, config and handle, whichever exist (statuses ignored).
    void destroyLibraryObjects() noexcept;
    // Creates matA over the three CSR arrays (device: the view intake's error
    // line).
    void createCsrMatrix(bool device);
    // Creates matB over bvalues_dev, then matX over xvalues_dev (N x ncols);
    // announce writes the vector solve's two lines before them.
    void createDenseMatrices(int ncols, int ld_rhs, int ld_sol, bool announce);
    // Replaces data by a fresh data object (every matrix intake does, and a
    // reordering after one that set a user ordering).
    cudssStatus_t renewData();
    // Refuses a device matrix whose arrays cuDSS would misread (host copy).
    void checkDeviceReadTriangle(const SparseMatrixView<Scalar>& matrix);

    // The data object holds a user permutation (and maybe a tree) that a
    // later reordering must not inherit.
    bool userOrderingInData_ = false;
    // Runs one cuDSS phase on matA without right-hand sides.
    cudssStatus_t executePhase(int phase);
};

extern template class CUDSSSolver<float>;
extern template class CUDSSSolver<double>;

}  // namespace tarvo
