// Python solver classes _SolverD and _SolverF: one class template bound twice,
// forwarding every method to a tarvo::LinSysSolver of the matching precision.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.h"
#include "ordering/options.h"
#include "pattern_check.h"
#include "solvers/lin_sys_solver.h"
#include "solvers/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using IndexArray = nb::ndarray<const std::int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

template <typename Scalar>
using ValueArray = nb::ndarray<const Scalar, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

template <typename Scalar>
using DenseIn = nb::ndarray<const Scalar, nb::device::cpu>;

template <typename Scalar>
using DenseOut = nb::ndarray<Scalar, nb::device::cpu>;

// Converts an extent to the 32-bit size the solver views carry.
int to_int32(std::size_t extent, const char* what) {
    if (extent > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument(std::string("tarvopy: ") + what + " is too large");
    return static_cast<int>(extent);
}

// True when a 1-D or 2-D array is a packed column-major block (ld == rows).
template <typename Array>
bool is_packed_column_major(const Array& a) {
    if (a.ndim() == 1) return a.shape(0) <= 1 || a.stride(0) == 1;
    const auto rows = static_cast<std::int64_t>(a.shape(0));
    const auto cols = static_cast<std::int64_t>(a.shape(1));
    if (rows == 0 || cols == 0) return true;
    const bool rows_ok = rows == 1 || a.stride(0) == 1;
    const bool cols_ok = cols == 1 || a.stride(1) == rows;
    return rows_ok && cols_ok;
}

// The bytes [first, last) that an array's elements occupy, from its data
// pointer, shape and strides (negative strides reach below the data pointer);
// first == last for an array with no element.
template <typename Array>
std::pair<std::uintptr_t, std::uintptr_t> byte_extent(const Array& a) {
    const auto base = reinterpret_cast<std::uintptr_t>(a.data());
    std::int64_t low = 0, high = 0;  // element offsets of the lowest and highest entries
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        if (a.shape(d) == 0) return {base, base};
        const std::int64_t reach = (static_cast<std::int64_t>(a.shape(d)) - 1) * a.stride(d);
        (reach < 0 ? low : high) += reach;
    }
    const auto item = static_cast<std::int64_t>(a.itemsize());
    return {static_cast<std::uintptr_t>(static_cast<std::int64_t>(base) + low * item),
            static_cast<std::uintptr_t>(static_cast<std::int64_t>(base) + (high + 1) * item)};
}

// True when the memory spans of two arrays share at least one byte.
template <typename ArrayA, typename ArrayB>
bool memory_overlaps(const ArrayA& a, const ArrayB& b) {
    const auto [a_first, a_last] = byte_extent(a);
    const auto [b_first, b_last] = byte_extent(b);
    return a_first < a_last && b_first < b_last && a_first < b_last && b_first < a_last;
}

// Rows and columns of a block given as a vector (one column) or a matrix.
template <typename Array>
void block_extents(const Array& a, const char* name, int& rows, int& cols) {
    if (a.ndim() != 1 && a.ndim() != 2)
        throw std::invalid_argument(std::string("tarvopy: ") + name +
                                    " must be a vector or a two-dimensional array");
    rows = to_int32(a.shape(0), name);
    cols = a.ndim() == 1 ? 1 : to_int32(a.shape(1), name);
}

// Marks a solver object busy for the length of one method call. The flag is
// set and tested with the interpreter lock held, so it needs no lock of its
// own: a thread that calls in while another thread's call runs (without the
// interpreter lock, inside the solver) is refused instead of racing it.
class BusyScope {
public:
    explicit BusyScope(bool& busy) : busy_(busy) {
        if (busy_)
            throw std::runtime_error(
                "tarvopy: the solver object is in use by another thread; a solver object "
                "takes one call at a time");
        busy_ = true;
    }
    ~BusyScope() { busy_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy_;
};

// Owns one solver, and keeps the caller's host arrays alive for as long as
// the solver may read them again (until the next matrix, reset or destruction).
// Those arrays are checked again before each phase that reads them, since the
// caller may have changed them since the intake.
template <typename Scalar>
class PySolver {
public:
    explicit PySolver(tarvo::LinSysSolverType backend) {
        solver.reset(tarvo::LinSysSolver<Scalar>::create(backend));
        if (!solver)
            throw std::runtime_error(
                "tarvopy: requested solver backend is not available in this build");
    }
    PySolver(PySolver&&) noexcept = default;
    PySolver& operator=(PySolver&&) noexcept = default;
    PySolver(const PySolver&) = delete;
    PySolver& operator=(const PySolver&) = delete;

    // Records a host matrix by address; the arrays are checked first, so the
    // solver never reads past them nor takes a repeated entry. The cuDSS
    // backend copies the values here, so they are checked here for it; the
    // CPU backends read them at factorize, which checks them then.
    void set_matrix_host(IndexArray indptr, IndexArray indices, ValueArray<Scalar> values, int n) {
        BusyScope busy(busy_);
        tarvo::LinSysSolver<Scalar>& s = get();
        if (n > 0 && indices.size() > 0) {
            const std::string who = "LinSysSolver::setMatrix";
            check_host_pattern(who, indptr, indices, n);
            if (values.size() != indices.size())
                throw std::invalid_argument(who + ": values and indices must have the same length");
            if (s.type() == tarvo::LinSysSolverType::GPU_CUDSS)
                tarvo::python::check_finite_values(who, n, indptr.data(), values.data());
        }
        const int nnz = to_int32(indices.size(), "indices");
        KeptMatrix incoming{indptr, indices, values, n, fingerprint(indptr),
                            fingerprint(indices)};
        try {
            s.setMatrix(const_cast<int*>(indptr.data()), const_cast<int*>(indices.data()),
                        const_cast<Scalar*>(values.data()), n, nnz);
        } catch (...) {
            // The solver may point at the new arrays or still at the earlier
            // ones: keep (and check) both, the new ones in place of those of
            // an earlier failed intake.
            if (kept_.size() == 2) kept_.pop_back();
            kept_.push_back(std::move(incoming));
            throw;
        }
        kept_.clear();
        kept_.push_back(std::move(incoming));
    }

    // Records a matrix held in device memory (CSR), given by device addresses.
    void set_matrix_device(std::uintptr_t indptr, std::uintptr_t indices, std::uintptr_t values,
                           int n, int nnz) {
        BusyScope busy(busy_);
        tarvo::SparseMatrixView<Scalar> view{};
        view.rows = n;
        view.cols = n;
        view.nnz = nnz;
        view.outer = reinterpret_cast<int*>(indptr);
        view.inner = reinterpret_cast<int*>(indices);
        view.values = reinterpret_cast<Scalar*>(values);
        view.format = tarvo::SparseFormat::CSR;
        view.location = tarvo::MemoryLocation::DEVICE;
        get().setMatrix(view);
        kept_.clear();
    }

    void ordering(const tarvo::Options& options) {
        BusyScope busy(busy_);
        auto& s = get();
        recheck_host_matrix("ordering", false);
        nb::gil_scoped_release release;
        s.ordering(options);
    }

    void analyze_pattern() {
        BusyScope busy(busy_);
        auto& s = get();
        recheck_host_matrix("analyze_pattern", false);
        nb::gil_scoped_release release;
        s.analyze_pattern();
    }

    void factorize() {
        BusyScope busy(busy_);
        auto& s = get();
        recheck_host_matrix("factorize", s.type() != tarvo::LinSysSolverType::GPU_CUDSS);
        nb::gil_scoped_release release;
        s.factorize();
    }

    // Solves into `out`. `b` is read as a packed column-major block (copied into
    // one when its layout differs, or when its memory overlaps out's: the
    // backends write solution columns while later columns of b are still to
    // be read); `out` must already be one.
    void solve_host(DenseIn<Scalar> b, DenseOut<Scalar> out) {
        BusyScope busy(busy_);
        auto& s = get();
        int b_rows = 0, b_cols = 0, x_rows = 0, x_cols = 0;
        block_extents(b, "b", b_rows, b_cols);
        block_extents(out, "out", x_rows, x_cols);
        if (!is_packed_column_major(out))
            throw std::invalid_argument(
                "tarvopy: out must be a contiguous vector or a column-major (Fortran-ordered) "
                "array");

        std::vector<Scalar> packed;
        const Scalar* b_data = b.data();
        if (!is_packed_column_major(b) || memory_overlaps(b, out)) {
            packed.resize(static_cast<std::size_t>(b_rows) * static_cast<std::size_t>(b_cols));
            const std::int64_t s0 = b.stride(0);
            const std::int64_t s1 = b.ndim() == 2 ? b.stride(1) : 0;
            for (std::int64_t j = 0; j < b_cols; ++j)
                for (std::int64_t i = 0; i < b_rows; ++i)
                    packed[static_cast<std::size_t>(i + j * b_rows)] = b.data()[i * s0 + j * s1];
            b_data = packed.data();
        }

        tarvo::DenseMatrixView<Scalar> rhs{const_cast<Scalar*>(b_data), b_rows, b_cols, b_rows,
                                           tarvo::MemoryLocation::HOST};
        tarvo::DenseMatrixView<Scalar> result{out.data(), x_rows, x_cols, x_rows,
                                              tarvo::MemoryLocation::HOST};
        nb::gil_scoped_release release;
        s.solve(rhs, result);
    }

    // Solves with right-hand sides and solutions in device memory (n x k, ld n).
    void solve_device(std::uintptr_t b, std::uintptr_t x, int n, int k) {
        BusyScope busy(busy_);
        auto& s = get();
        tarvo::DenseMatrixView<Scalar> rhs{reinterpret_cast<Scalar*>(b), n, k, n,
                                           tarvo::MemoryLocation::DEVICE};
        tarvo::DenseMatrixView<Scalar> result{reinterpret_cast<Scalar*>(x), n, k, n,
                                              tarvo::MemoryLocation::DEVICE};
        nb::gil_scoped_release release;
        s.solve(rhs, result);
    }

    void reset() {
        BusyScope busy(busy_);
        get().resetSolver();
        kept_.clear();
    }

    int n() {
        BusyScope busy(busy_);
        return get().N;
    }

    std::unique_ptr<tarvo::LinSysSolver<Scalar>> solver;

private:
    // The arrays of a host matrix, referenced so that they outlive the solver's use.
    struct KeptMatrix {
        IndexArray indptr;
        IndexArray indices;
        ValueArray<Scalar> values;
        int n = 0;
        std::uint64_t indptr_fingerprint = 0;   // at the intake
        std::uint64_t indices_fingerprint = 0;
    };

    static std::uint64_t fingerprint(const IndexArray& a) {
        return tarvo::python::int_array_fingerprint(a.data(), a.size());
    }

    tarvo::LinSysSolver<Scalar>& get() {
        if (!solver) throw std::runtime_error("tarvopy: the solver object holds no solver");
        return *solver;
    }

    // Bounds, monotone offsets and no repeated entry in a column.
    static void check_host_pattern(const std::string& who, const IndexArray& indptr,
                                   const IndexArray& indices, int n) {
        tarvo::python::check_compressed_pattern(who, n, indptr.data(), indptr.size(),
                                                indices.data(), indices.size());
        tarvo::python::check_no_repeated_index(who, n, indptr.data(), indices.data());
    }

    // Checks the kept host arrays again before `phase` reads them: a pattern
    // changed since set_matrix_host (the backend could read out of bounds, or
    // work on a pattern other than the one it analysed), or with `values` set
    // a value that is not finite, is refused with std::invalid_argument. The
    // values themselves may change between factorizations.
    void recheck_host_matrix(const char* phase, bool values) const {
        const std::string changed =
            std::string(phase) + ": the arrays given to set_matrix_host changed";
        for (const KeptMatrix& m : kept_) {
            if (m.n <= 0 || m.indices.size() == 0) continue;  // the intake refused it
            check_host_pattern(changed, m.indptr, m.indices, m.n);
            if (fingerprint(m.indptr) != m.indptr_fingerprint)
                throw std::invalid_argument(changed + ": indptr was modified");
            if (fingerprint(m.indices) != m.indices_fingerprint)
                throw std::invalid_argument(changed + ": indices was modified");
            if (values)
                tarvo::python::check_finite_values(phase, m.n, m.indptr.data(), m.values.data());
        }
    }

    std::vector<KeptMatrix> kept_;  // host matrices the solver may read (one, or two
                                    // after an intake that failed)
    bool busy_ = false;             // a method call is running
};

// NumPy dtype name of the solver's scalar type.
template <typename Scalar>
constexpr const char* dtype_name() {
    return std::is_same_v<Scalar, float> ? "float32" : "float64";
}

// Registers one precision of the solver class under `name`. The input arrays
// are only read, so read-only arrays are welcome; their signatures are written
// out as plain ndarray types, without the writable=False that nanobind would
// print for them.
template <typename Scalar>
void bind_solver(nb::module_& m, const char* name) {
    using S = PySolver<Scalar>;
    const std::string dtype = dtype_name<Scalar>();
    const std::string index_array = "ndarray[dtype=int32, shape=(*), order='C', device='cpu']";
    const std::string set_matrix_host_sig =
        "def set_matrix_host(self, indptr: " + index_array + ", indices: " + index_array +
        ", values: ndarray[dtype=" + dtype + ", shape=(*), order='C', device='cpu'], n: int) "
        "-> None";
    const std::string solve_host_sig = "def solve_host(self, b: ndarray[dtype=" + dtype +
                                       ", device='cpu'], out: ndarray[dtype=" + dtype +
                                       ", device='cpu']) -> None";
    nb::class_<S>(m, name)
        .def(nb::init<tarvo::LinSysSolverType>(), "backend"_a)
        .def("set_matrix_host", &S::set_matrix_host, "indptr"_a.noconvert(),
             "indices"_a.noconvert(), "values"_a.noconvert(), "n"_a,
             nb::sig(set_matrix_host_sig.c_str()))
        .def("set_matrix_device", &S::set_matrix_device, "indptr"_a, "indices"_a, "values"_a,
             "n"_a, "nnz"_a)
        .def("ordering", &S::ordering, "options"_a)
        .def("analyze_pattern", &S::analyze_pattern)
        .def("factorize", &S::factorize)
        .def("solve_host", &S::solve_host, "b"_a, "out"_a.noconvert(),
             nb::sig(solve_host_sig.c_str()))
        .def("solve_device", &S::solve_device, "b"_a, "x"_a, "n"_a, "k"_a)
        .def("reset", &S::reset)
        .def_prop_ro("n", &S::n);
}

}  // namespace

namespace tarvo::python {

void bind_solvers(nb::module_& m) {
    bind_solver<double>(m, "_SolverD");
    bind_solver<float>(m, "_SolverF");
}

}  // namespace tarvo::python
