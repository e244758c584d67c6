// CPU backend on CHOLMOD (supernodal Cholesky, 32-bit indices, float or double).
#pragma once

#include <cholmod.h>

#include <string>
#include <vector>

#include "solvers/lin_sys_solver.h"

namespace tarvo {

// Factor nonzero count of the CHOLMOD backend's convention, 2 lnz - n (L and
// L^T with the diagonal once), computed in 64 bits; counts beyond the int
// range of getFactorNNZ() saturate at INT_MAX.
int cholmodFactorEntryCount(double lnz, int n);

// Sparse Cholesky through CHOLMOD. The caller's CSC arrays are wrapped, not
// copied; CHOLMOD reads their lower triangle (stype -1), so the full matrix or
// its lower triangle may be passed. Single precision runs natively in CHOLMOD.
template <typename Scalar>
class CHOLMODSolver : public LinSysSolver<Scalar> {
public:
    using typename LinSysSolver<Scalar>::Vector;
    using typename LinSysSolver<Scalar>::Matrix;
    using LinSysSolver<Scalar>::setMatrix;

    CHOLMODSolver();
    ~CHOLMODSolver() override;

    LinSysSolverType type() const override { return LinSysSolverType::CPU_CHOLMOD; }
    void setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) override;
    void resetSolver() override;

    // Writes the numeric factor as a Matrix Market file. CHOLMOD moves the
    // values out of the factor, so the next solve needs a new factorize().
    void save_factor(const std::string& path);

    // Frees the matrix wrapper and the dense right-hand side and solution.
    void cholmod_clean_memory();

protected:
    void innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>& etree) override;
    void innerFactorize() override;
    void innerSolve(Vector& rhs, Vector& result) override;
    void innerSolve(Matrix& rhs, Matrix& result) override;
    void innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs, Scalar* result_data) override;

private:
    // CHOLMOD_REAL with CHOLMOD_SINGLE or CHOLMOD_DOUBLE.
    static constexpr int xdtype();
    // Throws std::bad_alloc when CHOLMOD ran out of memory, else runtime_error.
    [[noreturn]] void throwCholmodFailure(const char* what) const;

    cholmod_common common;
    cholmod_sparse* A = nullptr;
    cholmod_factor* L = nullptr;
    cholmod_dense* B = nullptr;
    cholmod_dense* X = nullptr;
    void* A_i_saved = nullptr;
    void* A_p_saved = nullptr;
    void* A_x_saved = nullptr;
    void* B_x_saved = nullptr;
    bool analyzed_ = false;    // L holds an analysis of the current matrix
    bool factorized_ = false;  // L holds a numeric factor of the current matrix
};

extern template class CHOLMODSolver<float>;
extern template class CHOLMODSolver<double>;

}  // namespace tarvo
