// Solver base class: matrix intake and the ordering / analysis / solve protocol.
#include "solvers/lin_sys_solver.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "ordering/compute_ordering.h"
#include "ordering/remove_diagonal.h"

namespace tarvo {

template <typename Scalar>
LinSysSolver<Scalar>::~LinSysSolver() = default;

// ---------------------------------------------------------------------------
// Matrix intake
// ---------------------------------------------------------------------------

// Records the pattern of a new matrix (pointers only) and forgets the ordering.
template <typename Scalar>
void LinSysSolver<Scalar>::recordMatrixPattern(const int* outer, const int* inner, int n, int nnz,
                                               SparseFormat format, MemoryLocation location) {
    // Both checks run before any member changes, so a refused pattern leaves the previously
    // recorded matrix and ordering in place.
    if (outer == nullptr || inner == nullptr)
        throw std::invalid_argument("LinSysSolver::recordMatrixPattern received a null pointer");
    if (n <= 0 || nnz <= 0)
        throw std::invalid_argument(
            "LinSysSolver::recordMatrixPattern received invalid dimensions");

    // Resetting the whole view clears fields not set below, such as the values pointer, so nothing
    // of the previous matrix survives in it.
    matrix_view_ = SparseMatrixView<Scalar>{};
    matrix_view_.rows = n;
    matrix_view_.cols = n;
    matrix_view_.nnz = nnz;
    matrix_view_.outer = outer;
    matrix_view_.inner = inner;
    matrix_view_.format = format;
    matrix_view_.location = location;

    // Swapping with empty vectors frees their storage; an empty perm can never match a positive N,
    // so hasUsableOrdering stays false until a new ordering is stored.
    std::vector<int>().swap(ordering_result_.perm);
    std::vector<int>().swap(ordering_result_.etree);
    ordering_done_ = false;
}

// View intake for host matrices: checks the view, then the raw-array intake.
template <typename Scalar>
void LinSysSolver<Scalar>::setMatrix(SparseMatrixView<Scalar>& view) {
    // Backends that take device arrays override this intake; here every device view is refused
    // before any state changes.
    if (view.location != MemoryLocation::HOST)
        throw std::invalid_argument("This solver backend does not accept device matrix pointers");
    if (view.rows <= 0 || view.cols <= 0 || view.rows != view.cols || view.nnz <= 0)
        throw std::invalid_argument("LinSysSolver::setMatrix received invalid matrix dimensions");
    if (view.outer == nullptr || view.inner == nullptr || view.values == nullptr)
        throw std::invalid_argument("LinSysSolver::setMatrix received a null matrix pointer");
    // Only checks happen here and the backend's raw-array intake does all the recording; that
    // intake takes non-const pointers, hence the casts.
    setMatrix(const_cast<int*>(view.outer), const_cast<int*>(view.inner),
              const_cast<Scalar*>(view.values), view.rows, view.nnz);
}

// Eigen intake: A's own compressed arrays go to the raw-array intake.
template <typename Scalar>
void LinSysSolver<Scalar>::setMatrix(const SparseMatrix& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("LinSysSolver::setMatrix expects a square matrix");
    // An uncompressed matrix can leave gaps between columns' entries, so outer and inner could not
    // be read as plain CSC arrays.
    if (!A.isCompressed())
        throw std::invalid_argument(
            "LinSysSolver::setMatrix expects a compressed Eigen::SparseMatrix; call "
            "makeCompressed() first");
    const int* outer = A.outerIndexPtr();
    const int* inner = A.innerIndexPtr();
    const Eigen::Index ncols = A.cols();
    // Only CPU_MKL scans every stored entry, because PARDISO needs the lower triangle; a row index
    // below its column lies above the diagonal, e.g. row 0 in column 2 throws.
    if (type() == LinSysSolverType::CPU_MKL && ncols > 0) {
        for (Eigen::Index j = 0; j < ncols; ++j)
            for (int k = outer[j]; k < outer[j + 1]; ++k)
                if (inner[k] < j)
                    throw std::invalid_argument(
                        "LinSysSolver::setMatrix with CPU_MKL expects lower-triangular storage; "
                        "pass A.triangularView<Eigen::Lower>().makeCompressed()");
    }
    // Entries are counted from the outer array, e.g. outer {0,2,3,5} gives nnz 5; an empty matrix
    // yields 0, which the base's recordMatrixPattern refuses.
    const int nnz = ncols > 0 ? outer[ncols] - outer[0] : 0;
    setMatrix(const_cast<int*>(outer), const_cast<int*>(inner),
              const_cast<Scalar*>(A.valuePtr()), static_cast<int>(A.rows()), nnz);
}

// Returns the base to the state of a fresh solver (ordering_method is kept).
template <typename Scalar>
void LinSysSolver<Scalar>::initVariables() {
    // With N at 0 and the view reset, ordering() throws until a new matrix is set.
    factorNNZ = 0;
    NNZ = 0;
    N = 0;
    std::vector<int>().swap(ordering_result_.perm);
    std::vector<int>().swap(ordering_result_.etree);
    ordering_done_ = false;
    matrix_view_ = SparseMatrixView<Scalar>{};
    owned_host_outer_.clear();
    owned_host_inner_.clear();
}

// Host copy of a device pattern; only backends that take device matrices can.
template <typename Scalar>
void LinSysSolver<Scalar>::copyDeviceMatrixPatternToHost() {
    // ordering() calls this only for a non-host pattern and expects owned_host_outer_ and
    // owned_host_inner_ to be filled; backends that cannot fill them keep this refusal.
    throw std::runtime_error(
        "LinSysSolver::ordering cannot copy a device matrix pattern for this backend");
}

template <typename Scalar>
int LinSysSolver<Scalar>::getFactorNNZ() {
    return factorNNZ;
}

// ---------------------------------------------------------------------------
// Ordering
// ---------------------------------------------------------------------------

template <typename Scalar>
bool LinSysSolver<Scalar>::hasUsableOrdering() const {
    // Only the size is compared: for N = 4 any perm of 4 entries counts as usable, while a perm of
    // another size stored by setOrdering does not.
    return static_cast<int>(ordering_result_.perm.size()) == N;
}

// Backend reordering step; CPU backends take the permutation at analysis.
template <typename Scalar>
void LinSysSolver<Scalar>::innerOrdering(std::vector<int>&, std::vector<int>&) {}

// Orders the recorded pattern with the patch-based nested dissection.
template <typename Scalar>
void LinSysSolver<Scalar>::ordering(const Options& options) {
    if (N <= 0 || matrix_view_.outer == nullptr || matrix_view_.inner == nullptr)
        throw std::runtime_error("LinSysSolver::ordering called before setMatrix");

    const int* outer = matrix_view_.outer;
    const int* inner = matrix_view_.inner;
    // A device pattern cannot be read on the host, so the backend copies it into the owned
    // vectors; empty vectors afterwards count as a failed copy.
    if (matrix_view_.location != MemoryLocation::HOST) {
        copyDeviceMatrixPatternToHost();
        if (owned_host_outer_.empty() || owned_host_inner_.empty())
            throw std::runtime_error("LinSysSolver::ordering could not obtain a host matrix pattern");
        outer = owned_host_outer_.data();
        inner = owned_host_inner_.data();
    }

    std::vector<int> graph_indptr;
    std::vector<int> graph_indices;
    // The ordering runs on the graph arrays remove_diagonal fills from the pattern, not on outer
    // and inner themselves.
    remove_diagonal(N, outer, inner, graph_indptr, graph_indices);

    Options opts = options;
    // The options are copied so the caller's stay untouched; cuDSS always gets an elimination tree
    // because CUDSSSolver hands the dissection tree to cuDSS along with the permutation.
    if (type() == LinSysSolverType::GPU_CUDSS) opts.compute_etree = true;
    OrderingResult result = compute_ordering(N, graph_indptr.data(), graph_indices.data(), opts);

    ordering_result_.perm = std::move(result.perm);
    ordering_result_.etree = std::move(result.etree);
    // innerOrdering receives the stored vectors, and ordering_done_ is set only after it returns,
    // so a backend step that throws is run again by analyze_pattern.
    innerOrdering(ordering_result_.perm, ordering_result_.etree);
    ordering_done_ = true;
}

// Caller-supplied ordering: stored only when perm has N entries.
template <typename Scalar>
void LinSysSolver<Scalar>::ordering(std::vector<int>& perm, std::vector<int>& etree) {
    // A perm of the wrong size is not stored, yet the backend still sees the caller's vectors and
    // the step counts as done; the address checks skip copying the stored vectors onto themselves.
    if (static_cast<int>(perm.size()) == N) {
        if (&perm != &ordering_result_.perm) ordering_result_.perm = perm;
        if (&etree != &ordering_result_.etree) ordering_result_.etree = etree;
    }
    innerOrdering(perm, etree);
    ordering_done_ = true;
}

template <typename Scalar>
void LinSysSolver<Scalar>::setOrdering(const OrderingResult& result) {
    // Unlike ordering(perm, etree), any size is stored here; hasUsableOrdering decides later
    // whether analysis uses it.
    if (&result != &ordering_result_) ordering_result_ = result;
    innerOrdering(ordering_result_.perm, ordering_result_.etree);
    ordering_done_ = true;
}

// ---------------------------------------------------------------------------
// Analysis and factorization
// ---------------------------------------------------------------------------

// Analyses with the stored ordering when usable, else with the backend's own.
// A reordering step that failed earlier is run again first.
template <typename Scalar>
void LinSysSolver<Scalar>::analyze_pattern() {
    if (hasUsableOrdering()) {
        if (!ordering_done_) {
            innerOrdering(ordering_result_.perm, ordering_result_.etree);
            ordering_done_ = true;
        }
        innerAnalyze_pattern(ordering_result_.perm, ordering_result_.etree);
        return;
    }
    // Without a usable ordering the backend analyses with empty vectors, e.g. right after
    // setMatrix with N = 5, and falls back to its own ordering, as PARDISO does with iparm[4] = 0.
    std::vector<int> no_perm;
    std::vector<int> no_etree;
    if (!ordering_done_) {
        innerOrdering(no_perm, no_etree);
        ordering_done_ = true;
    }
    innerAnalyze_pattern(no_perm, no_etree);
}

// Analyses with the caller's ordering (stored and reordered when it has N entries).
template <typename Scalar>
void LinSysSolver<Scalar>::analyze_pattern(std::vector<int>& perm, std::vector<int>& etree) {
    // The caller's vectors, not the stored ones, reach innerAnalyze_pattern in every branch, so a
    // perm of the wrong size is still passed on and the backend decides what to do with it.
    if (static_cast<int>(perm.size()) == N) {
        if (&perm != &ordering_result_.perm) ordering_result_.perm = perm;
        if (&etree != &ordering_result_.etree) ordering_result_.etree = etree;
        innerOrdering(ordering_result_.perm, ordering_result_.etree);
        ordering_done_ = true;
    } else if (!ordering_done_) {
        std::vector<int> no_perm;
        std::vector<int> no_etree;
        innerOrdering(no_perm, no_etree);
        ordering_done_ = true;
    }
    innerAnalyze_pattern(perm, etree);
}

// No state is checked here; refusing a factorization before analysis is left to each backend's
// innerFactorize.
template <typename Scalar>
void LinSysSolver<Scalar>::factorize() {
    innerFactorize();
}

// ---------------------------------------------------------------------------
// Solves
// ---------------------------------------------------------------------------

template <typename Scalar>
void LinSysSolver<Scalar>::solve(Vector& rhs, Vector& result) {
    innerSolve(rhs, result);
}

template <typename Scalar>
void LinSysSolver<Scalar>::solve(Matrix& rhs, Matrix& result) {
    solveMatrix(rhs, result);
}

template <typename Scalar>
void LinSysSolver<Scalar>::solve(DenseMatrixView<Scalar>& rhs, DenseMatrixView<Scalar>& result) {
    innerSolveView(rhs, result);
}

// Host dense views: checks location, pointers, shapes and packing, then solves.
template <typename Scalar>
void LinSysSolver<Scalar>::innerSolveView(DenseMatrixView<Scalar>& rhs,
                                          DenseMatrixView<Scalar>& result) {
    if (rhs.location != MemoryLocation::HOST || result.location != MemoryLocation::HOST)
        throw std::invalid_argument("This solver backend only accepts host dense vectors/matrices");
    if (rhs.values == nullptr || result.values == nullptr)
        throw std::invalid_argument("LinSysSolver::solve received a null dense pointer");
    if (rhs.rows != N || result.rows != rhs.rows || result.cols != rhs.cols)
        throw std::invalid_argument("LinSysSolver::solve received incompatible dense dimensions");
    // An ld of 0 means packed; with rows = 5, ld 0 or 5 passes and ld 8 is refused, because
    // innerSolveRaw reads column j at offset j * rows.
    if ((rhs.ld != 0 && rhs.ld != rhs.rows) || (result.ld != 0 && result.ld != result.rows))
        throw std::invalid_argument("LinSysSolver::solve expects packed column-major dense views");
    innerSolveRaw(rhs.values, rhs.rows, rhs.cols, result.values);
}

// Eigen matrices: the result takes rhs's shape before the packed-block solve,
// so a size failure there leaves it resized.
template <typename Scalar>
void LinSysSolver<Scalar>::solveMatrix(Matrix& rhs, Matrix& result) {
    // Resizing before the solve lets the backend write straight into result's storage; Eigen sizes
    // are narrowed to int for the raw interface.
    result.resize(rhs.rows(), rhs.cols());
    innerSolveRaw(rhs.data(), static_cast<int>(rhs.rows()), static_cast<int>(rhs.cols()),
                  result.data());
}

// Packed columns, each copied out, solved by the backend's vector solve and
// copied back; nothing happens for nrhs <= 0.
template <typename Scalar>
void LinSysSolver<Scalar>::solveColumns(const Scalar* rhs_data, int rows, int nrhs,
                                        Scalar* result_data) {
    for (int j = 0; j < nrhs; ++j) {
        // The offset is computed in size_t because j * rows can exceed int, e.g. column 29999 of a
        // 100000-row block starts near 3e9.
        const std::size_t offset = static_cast<std::size_t>(j) * static_cast<std::size_t>(rows);
        // Each column is copied into its own Vector because innerSolve takes non-const references.
        Vector column = Eigen::Map<const Vector>(rhs_data + offset, rows);
        Vector solution;
        innerSolve(column, solution);
        Eigen::Map<Vector>(result_data + offset, rows) = solution.head(rows);
    }
}

// All member definitions live in this file, so only the float and double instantiations exist for
// the backends to derive from.
template class LinSysSolver<float>;
template class LinSysSolver<double>;

}  // namespace tarvo
