// CPU backend on oneMKL PARDISO (real SPD, zero-based, float or double).
#pragma once

#include <array>
#include <vector>

#include "solvers/lin_sys_solver.h"

namespace tarvo {

// Sparse Cholesky through PARDISO phases 11 (analysis), 22 (factorization),
// 33 (solve) and -1 (release). PARDISO reads the caller's arrays in place as
// the lower triangle in CSC form (the upper triangle in CSR form).
template <typename Scalar>
class MKLSolver : public LinSysSolver<Scalar> {
public:
    using typename LinSysSolver<Scalar>::Vector;
    using typename LinSysSolver<Scalar>::Matrix;
    using LinSysSolver<Scalar>::setMatrix;

    MKLSolver();
    ~MKLSolver() override;

    LinSysSolverType type() const override { return LinSysSolverType::CPU_MKL; }
    void setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) override;
    void resetSolver() override;

    // Releases PARDISO's memory (phase -1) when an analysis holds some.
    void releasePardisoMemory();
    void clean_memory() { releasePardisoMemory(); }

protected:
    void innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>& etree) override;
    void innerFactorize() override;
    void innerSolve(Vector& rhs, Vector& result) override;
    void innerSolve(Matrix& rhs, Matrix& result) override;
    void innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs, Scalar* result_data) override;

private:
    static void configureMKLRuntime();
    void resetPardisoHandle();
    void setMKLConfigParam();
    // One PARDISO call of the given phase with the current members.
    void callPardiso(int phase_in, const Scalar* a_in, const int* ia_in, const int* ja_in,
                     void* b, void* x);

    int mtype = 2;
    int nrhs = 1;
    std::array<void*, 64> pt{};
    std::array<int, 64> iparm{};
    int maxfct = 1;
    int mnum = 1;
    int phase = 0;
    int error = 0;
    int msglvl = 0;
    Scalar dummy = 0;
    int* ia = nullptr;
    int* ja = nullptr;
    Scalar* a = nullptr;
    int n = 0;
    std::vector<int> pardiso_perm;
    bool analyzed = false;
    bool factorized = false;
};

extern template class MKLSolver<float>;
extern template class MKLSolver<double>;

}  // namespace tarvo
