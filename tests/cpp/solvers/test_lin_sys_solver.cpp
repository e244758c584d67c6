// Solver base class: intake checks, ordering protocol, dense-view checks and
// the factory.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "solver_fixtures.h"
#include "solvers/cuda_services.h"
#include "solvers/lin_sys_solver.h"

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Backend that records what the base class hands to each step.
class RecordingSolver : public LinSysSolver<double> {
public:
    using LinSysSolver<double>::setMatrix;

    // The type only changes what type() reports; the base class reads it, for example to ask for
    // dissection block sizes only when it is GPU_CUDSS.
    explicit RecordingSolver(LinSysSolverType t = LinSysSolverType::CPU_CHOLMOD) : type_(t) {}

    LinSysSolverType type() const override { return type_; }
    // Records the pattern through the base class as a host CSC matrix, which also drops any stored
    // ordering, then sets N and NNZ here; the values go to the test's own field, so view().values
    // stays null.
    void setMatrix(int* p, int* i, double* x, int A_N, int NNZ_in) override {
        recordMatrixPattern(p, i, A_N, NNZ_in, SparseFormat::CSC, MemoryLocation::HOST);
        N = A_N;
        NNZ = NNZ_in;
        values = x;
    }
    // initVariables puts the solver back to its state before setMatrix: N zero, an empty view, and
    // ordering() refused.
    void resetSolver() override { initVariables(); }

    bool orderingDone() const { return ordering_done_; }
    const SparseMatrixView<double>& view() const { return matrix_view_; }

    std::vector<int> reorder_sizes;   // perm size of every innerOrdering call
    std::vector<int> analyse_sizes;   // perm size of every innerAnalyze_pattern call
    std::vector<int> solved_columns;  // nrhs of every innerSolveRaw call
    int failing_reorders = 0;         // innerOrdering throws this many times
    // Points into the caller's array; the solver does not own it.
    double* values = nullptr;

protected:
    // The size is recorded before the throw, so a failed reorder still shows in reorder_sizes; the
    // counter runs down, so only the first failing_reorders calls fail.
    void innerOrdering(std::vector<int>& perm, std::vector<int>&) override {
        reorder_sizes.push_back(static_cast<int>(perm.size()));
        if (failing_reorders > 0) {
            --failing_reorders;
            throw std::runtime_error("reordering failed");
        }
    }
    void innerAnalyze_pattern(std::vector<int>& perm, std::vector<int>&) override {
        analyse_sizes.push_back(static_cast<int>(perm.size()));
    }
    void innerFactorize() override {}
    // The Eigen overloads copy rhs through unchanged while innerSolveRaw doubles it, so a test can
    // tell which path a solve took.
    void innerSolve(Vector& rhs, Vector& result) override { result = rhs; }
    void innerSolve(Matrix& rhs, Matrix& result) override { result = rhs; }
    // Treats rhs and result as packed column-major blocks of rows * nrhs entries; rows 36 and nrhs
    // 2 write 72 values.
    void innerSolveRaw(const double* rhs, int rows, int nrhs, double* result) override {
        solved_columns.push_back(nrhs);
        for (int k = 0; k < rows * nrhs; ++k) result[k] = 2.0 * rhs[k];
    }

private:
    LinSysSolverType type_;
};

// A solver with the 2D grid Laplacian of n = 36 vertices recorded.
struct RecordedGrid {
    // Full symmetric storage of a 6x6x1 grid with a 5-point stencil; a is declared before solver,
    // so its arrays exist when the constructor records them.
    Csr a = grid_laplacian(6, 6, 1, 5, 0.1);
    RecordingSolver solver;
    explicit RecordedGrid(LinSysSolverType t = LinSysSolverType::CPU_CHOLMOD) : solver(t) {
        // The solver keeps pointers into a's arrays, so later edits to a are seen by later calls,
        // as the bad pattern test relies on.
        solver.setMatrix(a.indptr.data(), a.indices.data(), a.values.data(), a.n,
                         static_cast<int>(a.indices.size()));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Matrix intake
// ---------------------------------------------------------------------------

// One bad intake, the exception type it must raise and the exact text.
struct IntakeCase {
    std::string name;
    std::function<void(LinSysSolver<double>&, TypedCsc<double>&)> call;
    std::string text;
};

// Lets gtest print the case name instead of the raw bytes of the struct.
inline void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

class IntakeErrors : public ::testing::TestWithParam<std::tuple<LinSysSolverType, IntakeCase>> {};

// A rejected intake must leave no trace: N and NNZ stay zero, and ordering() still fails as if
// setMatrix had never been called.
TEST_P(IntakeErrors, AreRejectedWithTheirTextBeforeAnythingChanges) {
    const auto& [type, c] = GetParam();
    // A valid 16-vertex lower triangle, so only each case's edit makes the input bad; lower
    // storage keeps PARDISO's triangle check from firing first.
    TypedCsc<double> m = typed<double>(lower_triangle(grid_laplacian(4, 4, 1, 5, 0.1)));
    auto solver = make_solver<double>(type);
    try {
        c.call(*solver, m);
        // Reached only if nothing was thrown; an exception of another type passes the catch below
        // and fails the test too.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(solver->N, 0);
    EXPECT_EQ(solver->NNZ, 0);
    EXPECT_EQ(message_of([&] { solver->ordering(Options{}); }),
              "LinSysSolver::ordering called before setMatrix");
}

namespace {

// A square view over m's arrays; format and location keep the view's defaults, which the intake
// cases below rely on being accepted.
SparseMatrixView<double> view_of(TypedCsc<double>& m) {
    SparseMatrixView<double> v;
    v.rows = v.cols = m.n;
    v.nnz = m.nnz();
    v.outer = m.indptr.data();
    v.inner = m.indices.data();
    v.values = m.values.data();
    return v;
}

std::vector<IntakeCase> intake_cases() {
    using S = LinSysSolver<double>;
    using M = TypedCsc<double>;
    const std::string dims = "LinSysSolver::setMatrix received invalid matrix dimensions";
    const std::string null_ptr = "LinSysSolver::setMatrix received a null matrix pointer";
    // Wraps an edit of an otherwise valid view, so each case breaks only the fields it names.
    auto with_view = [](std::function<void(SparseMatrixView<double>&)> edit) {
        return [edit](S& s, M& m) {
            auto v = view_of(m);
            edit(v);
            s.setMatrix(v);
        };
    };
    // The paired edits pin down the order of checks: location before dimensions (device_view also
    // has rows -3) and dimensions before null pointers (view_not_square also nulls outer); any
    // location other than HOST, even the value 7 outside the enum, gets the device text.
    return {
        {"device_view", with_view([](auto& v) { v.location = MemoryLocation::DEVICE; v.rows = -3; }),
         "This solver backend does not accept device matrix pointers"},
        {"other_location_value",
         with_view([](auto& v) { v.location = static_cast<MemoryLocation>(7); }),
         "This solver backend does not accept device matrix pointers"},
        {"view_not_square", with_view([](auto& v) { v.rows = 4; v.cols = 5; v.outer = nullptr; }), dims},
        {"view_zero_rows", with_view([](auto& v) { v.rows = v.cols = 0; }), dims},
        {"view_zero_nnz", with_view([](auto& v) { v.nnz = 0; }), dims},
        {"view_null_values", with_view([](auto& v) { v.values = nullptr; }), null_ptr},
        {"view_null_outer", with_view([](auto& v) { v.outer = nullptr; }), null_ptr},
        {"view_null_inner", with_view([](auto& v) { v.inner = nullptr; }), null_ptr},
        {"raw_null_offsets",
         [](S& s, M& m) { s.setMatrix(nullptr, m.indices.data(), m.values.data(), m.n, m.nnz()); },
         "LinSysSolver::recordMatrixPattern received a null pointer"},
        {"raw_null_indices",
         [](S& s, M& m) { s.setMatrix(m.indptr.data(), nullptr, m.values.data(), m.n, m.nnz()); },
         "LinSysSolver::recordMatrixPattern received a null pointer"},
        {"raw_zero_n",
         [](S& s, M& m) { s.setMatrix(m.indptr.data(), m.indices.data(), m.values.data(), 0, m.nnz()); },
         "LinSysSolver::recordMatrixPattern received invalid dimensions"},
        {"raw_negative_nnz",
         [](S& s, M& m) { s.setMatrix(m.indptr.data(), m.indices.data(), m.values.data(), m.n, -1); },
         "LinSysSolver::recordMatrixPattern received invalid dimensions"},
        {"eigen_not_square",
         [](S& s, M&) {
             // A 3x4 matrix is refused for its shape alone.
             LinSysSolver<double>::SparseMatrix a(3, 4);
             a.makeCompressed();
             s.setMatrix(a);
         },
         "LinSysSolver::setMatrix expects a square matrix"},
        {"eigen_uncompressed",
         [](S& s, M&) {
             LinSysSolver<double>::SparseMatrix a(3, 3);
             // insert() without makeCompressed() leaves the matrix uncompressed, which is refused
             // with its own text.
             a.insert(0, 0) = 1.0;
             s.setMatrix(a);
         },
         "LinSysSolver::setMatrix expects a compressed Eigen::SparseMatrix; call "
         "makeCompressed() first"},
        {"eigen_empty",
         [](S& s, M&) {
             // An empty square matrix passes the square and compressed checks and only fails in
             // recordMatrixPattern, on a null pointer rather than on dimensions.
             LinSysSolver<double>::SparseMatrix a(0, 0);
             a.makeCompressed();
             s.setMatrix(a);
         },
         "LinSysSolver::recordMatrixPattern received a null pointer"},
    };
}

}  // namespace

// Every case runs on both CPU backends; the generator prefixes each test name with MKL_ or
// CHOLMOD_.
INSTANTIATE_TEST_SUITE_P(
    CpuBackends, IntakeErrors,
    ::testing::Combine(::testing::Values(LinSysSolverType::CPU_CHOLMOD, LinSysSolverType::CPU_MKL),
                       ::testing::ValuesIn(intake_cases())),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == LinSysSolverType::CPU_MKL ? "MKL_" : "CHOLMOD_") +
               std::get<1>(info.param).name;
    });

// PARDISO refuses full storage that includes upper entries and leaves N at zero; CHOLMOD takes the
// full matrix, and both then solve to a small residual.
TEST(EigenIntake, UpperEntriesAreRefusedByPardisoOnlyAndTheLowerTriangleSolves) {
    Csr full = grid_laplacian(5, 5, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(full);
    // Map wraps the fixture's CSC arrays without copying; the assignment below makes an owning
    // copy to take the lower triangle from.
    Eigen::Map<LinSysSolver<double>::SparseMatrix> map(m.n, m.n, m.nnz(), m.indptr.data(),
                                                        m.indices.data(), m.values.data());
    LinSysSolver<double>::SparseMatrix a = map;
    LinSysSolver<double>::SparseMatrix lower = a.triangularView<Eigen::Lower>();
    lower.makeCompressed();

    auto mkl = make_solver<double>(LinSysSolverType::CPU_MKL);
    EXPECT_EQ(message_of([&] { mkl->setMatrix(a); }),
              "LinSysSolver::setMatrix with CPU_MKL expects lower-triangular storage; pass "
              "A.triangularView<Eigen::Lower>().makeCompressed()");
    EXPECT_EQ(mkl->N, 0);

    auto cholmod = make_solver<double>(LinSysSolverType::CPU_CHOLMOD);
    for (auto* solver : {mkl.get(), cholmod.get()}) {
        // Each backend gets the storage it accepts, and NNZ must match the stored nonzeros of
        // exactly that matrix.
        solver->setMatrix(solver == mkl.get() ? lower : a);
        EXPECT_EQ(solver->N, full.n);
        EXPECT_EQ(solver->NNZ, solver == mkl.get() ? lower.nonZeros() : a.nonZeros());
        solver->analyze_pattern();
        solver->factorize();
        LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::LinSpaced(full.n, -1.0, 1.0);
        LinSysSolver<double>::Vector x;
        solver->solve(b, x);
        // The residual is measured against the full matrix even when only its lower triangle was
        // passed.
        EXPECT_LT(relative_residual(full, x.data(), b.data(), 1), 1e-12);
    }
}

TEST(ViewIntake, FormatLabelDoesNotChangeTheSolution) {
    Csr full = grid_laplacian(6, 5, 1, 5, 0.1);
    for (auto type : {LinSysSolverType::CPU_CHOLMOD, LinSysSolverType::CPU_MKL}) {
        TypedCsc<double> m = typed<double>(lower_triangle(full));
        std::vector<double> b = test_rhs<double>(full.n, 1);
        std::vector<std::vector<double>> solutions;
        // The same lower-triangle arrays are labelled CSC and then CSR; the two solutions must be
        // bit-identical, not just close.
        for (SparseFormat format : {SparseFormat::CSC, SparseFormat::CSR}) {
            auto solver = make_solver<double>(type);
            SparseMatrixView<double> v = view_of(m);
            v.format = format;
            solver->setMatrix(v);
            solver->analyze_pattern();
            solver->factorize();
            solutions.push_back(solve_columns(*solver, b, full.n, 1));
        }
        EXPECT_EQ(solutions[0], solutions[1]);
        EXPECT_LT(relative_residual(full, solutions[1].data(), b.data(), 1), 1e-12);
    }
}

TEST(Intake, RecordsThePatternAndANewMatrixDropsTheOrdering) {
    RecordedGrid g;
    EXPECT_EQ(g.solver.N, 36);
    // The view points at the caller's offset array, so the pattern is not copied.
    EXPECT_EQ(g.solver.view().outer, g.a.indptr.data());
    // Null because this backend's setMatrix passes no values to recordMatrixPattern.
    EXPECT_EQ(g.solver.view().values, nullptr);
    g.solver.ordering(Options{});
    ASSERT_TRUE(is_permutation(g.solver.orderingResult().perm, 36));
    EXPECT_TRUE(g.solver.orderingDone());

    // Recording a matrix again, even the same one, clears the stored permutation and the done
    // flag.
    g.solver.setMatrix(g.a.indptr.data(), g.a.indices.data(), g.a.values.data(), g.a.n,
                       static_cast<int>(g.a.indices.size()));
    EXPECT_TRUE(g.solver.orderingResult().perm.empty());
    EXPECT_FALSE(g.solver.orderingDone());

    // After a reset the solver is back to before setMatrix, with an empty view and ordering()
    // refused.
    g.solver.resetSolver();
    EXPECT_EQ(g.solver.N, 0);
    EXPECT_EQ(g.solver.view().outer, nullptr);
    EXPECT_EQ(g.solver.view().nnz, 0);
    EXPECT_EQ(message_of([&] { g.solver.ordering(Options{}); }),
              "LinSysSolver::ordering called before setMatrix");
}

// ---------------------------------------------------------------------------
// Ordering protocol
// ---------------------------------------------------------------------------

TEST(OrderingProtocol, SystemOrderingIsStoredAndHandedToTheBackend) {
    // RecordingSolver only reports the GPU type, so this runs without a device.
    for (auto type : {LinSysSolverType::CPU_CHOLMOD, LinSysSolverType::GPU_CUDSS}) {
        RecordedGrid g(type);
        Options options;
        options.patch_size = 8;
        options.nd_levels = 2;
        g.solver.ordering(options);
        // ordering() works on its own copy of the options: compute_etree stays false here even for
        // cuDSS, which does get an etree.
        EXPECT_FALSE(options.compute_etree);  // the caller's record is not changed
        const OrderingResult& r = g.solver.orderingResult();
        EXPECT_TRUE(is_permutation(r.perm, 36));
        // Only the cuDSS backend asks for the block sizes of the dissection tree.
        EXPECT_EQ(r.etree.empty(), type != LinSysSolverType::GPU_CUDSS);
        if (!r.etree.empty()) {
            // The block sizes must add up to N, 36 here, so every vertex falls in some block.
            long total = 0;
            for (int s : r.etree) total += s;
            EXPECT_EQ(total, 36);
        }
        // ordering() already handed the permutation to the backend once, so the analysis reuses it
        // without reordering: one call of each, both with 36 entries.
        g.solver.analyze_pattern();
        EXPECT_EQ(g.solver.reorder_sizes, std::vector<int>({36}));
        EXPECT_EQ(g.solver.analyse_sizes, std::vector<int>({36}));
    }
}

TEST(OrderingProtocol, DiagonalMatrixFallsBackToTheBackendOrdering) {
    // A diagonal matrix has no off-diagonal entries, so system ordering stores no permutation and
    // the backend falls back to its own.
    Csr d = diagonal_matrix(10);
    RecordingSolver s;
    // One entry per column, so NNZ equals n.
    s.setMatrix(d.indptr.data(), d.indices.data(), d.values.data(), d.n, d.n);
    s.ordering(Options{});
    EXPECT_TRUE(s.orderingResult().perm.empty());
    s.analyze_pattern();
    // The backend is asked once to reorder, and once to analyse, with an empty permutation.
    EXPECT_EQ(s.reorder_sizes, std::vector<int>({0}));
    EXPECT_EQ(s.analyse_sizes, std::vector<int>({0}));
}

// A sequence of protocol calls on the 36-vertex grid and what the backend saw.
struct ProtocolCase {
    std::string name;
    std::function<void(RecordingSolver&)> calls;
    std::vector<int> reorder_sizes;
    std::vector<int> analyse_sizes;
    // Size of orderingResult().perm after the calls.
    std::size_t stored_perm_size;
};

inline void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class OrderingProtocolTable : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(OrderingProtocolTable, BackendSeesTheExpectedSteps) {
    const ProtocolCase& c = GetParam();
    RecordedGrid g;
    // Each case starts from a freshly recorded grid, so nothing is ordered yet.
    c.calls(g.solver);
    EXPECT_EQ(g.solver.reorder_sizes, c.reorder_sizes);
    EXPECT_EQ(g.solver.analyse_sizes, c.analyse_sizes);
    EXPECT_EQ(g.solver.orderingResult().perm.size(), c.stored_perm_size);
    // Every sequence, including the ones whose reorder throws, must end with the ordering marked
    // done.
    EXPECT_TRUE(g.solver.orderingDone());
}

namespace {

// 0..n-1 in order, a valid permutation of any size n.
std::vector<int> identity(int n) {
    std::vector<int> p(n);
    for (int k = 0; k < n; ++k) p[k] = k;
    return p;
}

std::vector<ProtocolCase> protocol_cases() {
    return {
        {"analyse_twice_without_ordering",
         [](RecordingSolver& s) {
             // With no ordering, the first analysis reorders with an empty permutation and marks
             // the ordering done, so the second skips the reorder: {0} and {0, 0}.
             s.analyze_pattern();
             s.analyze_pattern();
         },
         {0}, {0, 0}, 0},
        {"caller_ordering_of_wrong_size_is_not_stored",
         [](RecordingSolver& s) {
             // A caller permutation of 35 entries for N 36 is still given to the backend but not
             // stored, so the analysis receives an empty one.
             std::vector<int> perm = identity(35), etree;
             s.ordering(perm, etree);
             s.analyze_pattern();
         },
         {35}, {0}, 0},
        {"caller_ordering_of_n_entries",
         [](RecordingSolver& s) {
             // An N-entry permutation is stored and used by the analysis; the etree {1, 2}, which
             // does not sum to N, is not refused.
             std::vector<int> perm = identity(36), etree{1, 2};
             s.ordering(perm, etree);
             s.analyze_pattern();
         },
         {36}, {36}, 36},
        {"set_ordering_of_wrong_size_is_stored_but_unused",
         [](RecordingSolver& s) {
             // setOrdering stores a 40-entry permutation as given and reorders with it, yet the
             // analysis for N 36 gets an empty one.
             OrderingResult r;
             r.perm = identity(40);
             s.setOrdering(r);
             s.analyze_pattern();
         },
         {40}, {0}, 40},
        {"analyse_with_perm_reorders_even_when_done",
         [](RecordingSolver& s) {
             // Passing a permutation to analyze_pattern reorders again even after ordering(),
             // giving two reorders of 36.
             s.ordering(Options{});
             std::vector<int> perm = identity(36), etree;
             s.analyze_pattern(perm, etree);
         },
         {36, 36}, {36}, 36},
        {"analyse_with_short_perm_reorders_once_with_empty_vectors",
         [](RecordingSolver& s) {
             // A 3-entry permutation is not stored: the backend reorders once with empty vectors,
             // while each analysis still receives the caller's 3-entry vector.
             std::vector<int> perm = identity(3), etree;
             s.analyze_pattern(perm, etree);
             s.analyze_pattern(perm, etree);
         },
         {0}, {3, 3}, 0},
        {"failed_reordering_runs_again_before_the_analysis",
         [](RecordingSolver& s) {
             // The first reorder throws out of setOrdering; the permutation is kept but the
             // ordering is not done, so the analysis reorders it again before analysing.
             s.failing_reorders = 1;
             OrderingResult r;
             r.perm = identity(36);
             EXPECT_THROW(s.setOrdering(r), std::runtime_error);
             EXPECT_FALSE(s.orderingDone());
             s.analyze_pattern();
         },
         {36, 36}, {36}, 36},
        {"failed_system_reordering_runs_again_before_the_analysis",
         [](RecordingSolver& s) {
             // The failing reorder still leaves the computed 36-entry permutation stored; the
             // first analysis reorders again and succeeds, and the second does not reorder.
             s.failing_reorders = 1;
             EXPECT_THROW(s.ordering(Options{}), std::runtime_error);
             EXPECT_EQ(s.orderingResult().perm.size(), 36u);
             s.analyze_pattern();
             s.analyze_pattern();
         },
         {36, 36}, {36, 36}, 36},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, OrderingProtocolTable, ::testing::ValuesIn(protocol_cases()),
                         [](const auto& info) { return info.param.name; });

// The pattern is re-read before any stored state is replaced, so a failure keeps the earlier
// caller ordering and the done flag.
TEST(OrderingProtocol, BadPatternFailsInTheNormalisationAndKeepsTheOldOrdering) {
    RecordedGrid g;
    std::vector<int> perm = identity(36), etree;
    g.solver.ordering(perm, etree);
    // 1000 is beyond N 36; the solver holds pointers into g.a, so ordering() sees the edit.
    g.a.indices[3] = 1000;  // the recorded arrays are read again by ordering()
    EXPECT_THROW(g.solver.ordering(Options{}), std::invalid_argument);
    EXPECT_EQ(g.solver.orderingResult().perm, perm);
    EXPECT_TRUE(g.solver.orderingDone());
}

// ---------------------------------------------------------------------------
// Solves
// ---------------------------------------------------------------------------

struct ViewCase {
    std::string name;
    std::function<void(DenseMatrixView<double>&, DenseMatrixView<double>&)> edit;
    std::string text;  // empty: accepted
};

inline void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class DenseViewChecks : public ::testing::TestWithParam<ViewCase> {};

// Accepted views reach the backend in one call with all columns; rejected ones throw before it and
// leave the output zeroed.
TEST_P(DenseViewChecks, RejectOrSolve) {
    const ViewCase& c = GetParam();
    RecordedGrid g;
    std::vector<double> b(36 * 2, 1.0), x(36 * 2, 0.0);
    // ld is 0 here; the ld_zero and ld_rows cases show that both 0 and the row count are taken as
    // packed.
    DenseMatrixView<double> rhs{b.data(), 36, 2, 0, MemoryLocation::HOST};
    DenseMatrixView<double> out{x.data(), 36, 2, 0, MemoryLocation::HOST};
    c.edit(rhs, out);
    if (c.text.empty()) {
        g.solver.solve(rhs, out);
        // zero_columns is accepted and still makes one backend call with nrhs 0.
        EXPECT_EQ(g.solver.solved_columns, std::vector<int>({out.cols}));
        return;
    }
    try {
        g.solver.solve(rhs, out);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(g.solver.solved_columns.empty());
    EXPECT_EQ(x, std::vector<double>(72, 0.0));
}

namespace {

std::vector<ViewCase> view_cases() {
    using V = DenseMatrixView<double>;
    const std::string dims = "LinSysSolver::solve received incompatible dense dimensions";
    const std::string packed = "LinSysSolver::solve expects packed column-major dense views";
    // device_rhs_with_null_pointer gets the location text, so location is checked before null
    // pointers; equal row counts other than N are still refused.
    return {
        {"ld_zero", [](V&, V&) {}, ""},
        {"ld_rows", [](V& r, V& o) { r.ld = 36; o.ld = 36; }, ""},
        {"zero_columns", [](V& r, V& o) { r.cols = 0; o.cols = 0; }, ""},
        {"device_rhs_with_null_pointer",
         [](V& r, V&) { r.location = MemoryLocation::DEVICE; r.values = nullptr; },
         "This solver backend only accepts host dense vectors/matrices"},
        {"device_result", [](V&, V& o) { o.location = MemoryLocation::DEVICE; },
         "This solver backend only accepts host dense vectors/matrices"},
        {"null_result", [](V&, V& o) { o.values = nullptr; },
         "LinSysSolver::solve received a null dense pointer"},
        {"rhs_rows_not_n", [](V& r, V& o) { r.rows = 35; o.rows = 35; }, dims},
        {"result_rows_differ", [](V&, V& o) { o.rows = 35; }, dims},
        {"result_cols_differ", [](V&, V& o) { o.cols = 1; }, dims},
        {"result_ld_not_packed", [](V&, V& o) { o.ld = 37; }, packed},
        {"rhs_ld_not_packed", [](V& r, V&) { r.ld = 72; }, packed},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, DenseViewChecks, ::testing::ValuesIn(view_cases()),
                         [](const auto& info) { return info.param.name; });

// innerSolve(Matrix) would copy b, yet x equals 2b, so this overload goes through innerSolveRaw
// after resizing x from 2x7 to 36x3.
TEST(Solve, EigenMatrixOverloadResizesTheResult) {
    RecordedGrid g;
    LinSysSolver<double>::Matrix b = LinSysSolver<double>::Matrix::Ones(36, 3);
    LinSysSolver<double>::Matrix x(2, 7);
    g.solver.solve(b, x);
    EXPECT_EQ(x.rows(), 36);
    EXPECT_EQ(x.cols(), 3);
    EXPECT_EQ(x, 2.0 * b);
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------

template <typename Scalar>
void check_factory() {
    for (auto type : {LinSysSolverType::CPU_CHOLMOD, LinSysSolverType::CPU_MKL}) {
        // Stderr is captured to show that building a known backend prints nothing.
        testing::internal::CaptureStderr();
        std::unique_ptr<LinSysSolver<Scalar>> s(LinSysSolver<Scalar>::create(type));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type(), type);
        EXPECT_EQ(s->N, 0);
        // No factorization yet, so the factor nonzero count is zero.
        EXPECT_EQ(s->getFactorNNZ(), 0);
        EXPECT_EQ(s->ordering_method, "METIS");
    }
    // The GPU backend is built; without a device its construction fails cleanly.
    if (cuda_device_count() == 0) {
        EXPECT_THROW(std::unique_ptr<LinSysSolver<Scalar>>(
                         LinSysSolver<Scalar>::create(LinSysSolverType::GPU_CUDSS)),
                     std::runtime_error);
    } else {
        std::unique_ptr<LinSysSolver<Scalar>> s(
            LinSysSolver<Scalar>::create(LinSysSolverType::GPU_CUDSS));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type(), LinSysSolverType::GPU_CUDSS);
    }

    // Values outside the enumerators make create() print a line to stderr and return nullptr, so
    // there is nothing to free.
    for (int value : {3, -1}) {
        testing::internal::CaptureStderr();
        LinSysSolver<Scalar>* s = LinSysSolver<Scalar>::create(static_cast<LinSysSolverType>(value));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Uknown linear system solver type\n");
        EXPECT_EQ(s, nullptr);
    }
}

TEST(Factory, BuildsEachBackendAndRejectsUnknownValues) {
    // Both precisions are instantiated, since the factory is a template per scalar type.
    check_factory<double>();
    check_factory<float>();
}
