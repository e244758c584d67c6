// Abstract sparse SPD direct solver: matrix intake, ordering, analysis,
// factorization and solves, with the backend work in the `inner` steps.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <string>
#include <vector>

#include "ordering/options.h"
#include "solvers/types.h"

namespace tarvo {

// Base of every solver backend (CHOLMOD, PARDISO, cuDSS). It records the
// pattern of the current matrix (pointers only, nothing is copied), stores the
// fill-reducing ordering and runs the calling protocol:
//
//   setMatrix -> [ordering] -> analyze_pattern -> factorize -> solve ...
//
// The arrays handed to setMatrix must stay valid and unchanged until the next
// matrix, resetSolver or destruction. A new matrix discards the ordering.
template <typename Scalar>
class LinSysSolver {
public:
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using SparseMatrix = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>;

    // Builds a new solver of the given backend, owned by the caller; null for
    // a value outside LinSysSolverType. A backend whose set-up fails (cuDSS
    // without a device) throws.
    static LinSysSolver* create(LinSysSolverType type);

    virtual ~LinSysSolver();

    // Virtual operations, in this order (the order of the virtual table is
    // part of the interface).
    virtual LinSysSolverType type() const = 0;
    virtual void setMatrix(SparseMatrixView<Scalar>& view);
    virtual void setMatrix(int* p, int* i, Scalar* x, int A_N, int NNZ_in) = 0;
    virtual void ordering(std::vector<int>& perm, std::vector<int>& etree);

protected:
    virtual void innerOrdering(std::vector<int>& perm, std::vector<int>& etree);

public:
    virtual void analyze_pattern();
    virtual void analyze_pattern(std::vector<int>& perm, std::vector<int>& etree);

protected:
    virtual void innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>& etree) = 0;

public:
    virtual void factorize();

protected:
    virtual void innerFactorize() = 0;

public:
    virtual int getFactorNNZ();
    virtual void solve(Vector& rhs, Vector& result);
    virtual void solve(Matrix& rhs, Matrix& result);
    virtual void solve(DenseMatrixView<Scalar>& rhs, DenseMatrixView<Scalar>& result);

protected:
    virtual void innerSolve(Vector& rhs, Vector& result) = 0;
    virtual void innerSolve(Matrix& rhs, Matrix& result) = 0;
    virtual void innerSolveRaw(const Scalar* rhs_data, int rows, int nrhs,
                               Scalar* result_data) = 0;
    virtual void innerSolveView(DenseMatrixView<Scalar>& rhs, DenseMatrixView<Scalar>& result);

public:
    virtual void resetSolver() = 0;

protected:
    virtual void initVariables();
    virtual void copyDeviceMatrixPatternToHost();

public:
    // Eigen intake: A's own arrays are recorded, so A must outlive their use.
    void setMatrix(const SparseMatrix& A);
    // A temporary would be gone before the analysis reads it.
    void setMatrix(const SparseMatrix&& A) = delete;

    // Computes the system's ordering of the recorded pattern and hands it to
    // the backend.
    void ordering(const Options& options);
    // Stores a given ordering as it is (any size) and hands it to the backend.
    void setOrdering(const OrderingResult& result);
    const OrderingResult& orderingResult() const { return ordering_result_; }

    int factorNNZ = 0;                  // factor nonzeros, backend's convention
    int NNZ = 0;                        // stored entries of the current matrix
    int N = 0;                          // dimension of the current matrix
    std::string ordering_method = "METIS";  // backend's own ordering (PARDISO)

protected:
    LinSysSolver() = default;
    LinSysSolver(const LinSysSolver&) = delete;
    LinSysSolver& operator=(const LinSysSolver&) = delete;

    void recordMatrixPattern(const int* outer, const int* inner, int n, int nnz,
                             SparseFormat format, MemoryLocation location);
    // True when the stored permutation has exactly N entries.
    bool hasUsableOrdering() const;
    // Sizes result like rhs, then solves the two packed blocks by innerSolveRaw.
    void solveMatrix(Matrix& rhs, Matrix& result);
    // Solves nrhs packed columns of rows entries one at a time through the
    // one-right-hand-side innerSolve; column j starts at entry j * rows.
    void solveColumns(const Scalar* rhs_data, int rows, int nrhs, Scalar* result_data);

    OrderingResult ordering_result_;
    SparseMatrixView<Scalar> matrix_view_{};
    std::vector<int> owned_host_outer_;
    std::vector<int> owned_host_inner_;
    bool ordering_done_ = false;
};

}  // namespace tarvo
