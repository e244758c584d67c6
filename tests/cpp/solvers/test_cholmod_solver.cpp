// CHOLMOD backend: residuals, factor size and permutation convention, call
// order, failures and the factor file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "solver_fixtures.h"
#include "solvers/cholmod_solver.h"

using namespace tarvo;
using namespace tarvo::test;

// (matrix, single precision, lower triangle only, system ordering)
class CholmodResiduals
    : public ::testing::TestWithParam<std::tuple<ResidualCase, bool, bool, bool>> {};

TEST_P(CholmodResiduals, AreSmall) {
    const auto& [c, single, lower, system_ordering] = GetParam();
    EXPECT_LT(case_residual(LinSysSolverType::CPU_CHOLMOD, c, single, lower, system_ordering),
              c.tolerance(single));
}

std::string residual_case_name(
    const ::testing::TestParamInfo<std::tuple<ResidualCase, bool, bool, bool>>& info) {
    return residual_case_label(std::get<0>(info.param), std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_lower" : "_full") +
           (std::get<3>(info.param) ? "_system" : "_own");
}

INSTANTIATE_TEST_SUITE_P(Matrices, CholmodResiduals,
                         ::testing::Combine(::testing::ValuesIn(residual_cases()), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()),
                         residual_case_name);

// The same matrix is given whole and as its lower triangle. Both the factor count and the solution
// are compared exactly, not within a tolerance, so the two inputs must lead to identical
// arithmetic.
TEST(CholmodSolver, FullAndLowerInputGiveTheSameFactorAndSolution) {
    Csr full = grid_laplacian(9, 8, 1, 9, 0.1);
    std::vector<double> b = test_rhs<double>(full.n, 2);
    std::vector<std::vector<double>> x;
    std::vector<int> nnz;
    // Each pass builds a fresh solver, so no analysis carries over. Index 0 of nnz and x holds the
    // full input and index 1 the lower triangle.
    for (bool lower : {false, true}) {
        TypedCsc<double> m = typed<double>(lower ? lower_triangle(full) : full);
        CHOLMODSolver<double> s;
        set_matrix(s, m);
        s.analyze_pattern();
        s.factorize();
        nnz.push_back(s.getFactorNNZ());
        x.push_back(solve_columns(s, b, full.n, 2));
    }
    EXPECT_EQ(nnz[0], nnz[1]);
    EXPECT_EQ(x[0], x[1]);
}

// An arrow matrix whose hub is ordered last factors without fill: L has N
// diagonal entries and N - 1 in the last row, so 2 lnz - N = 3N - 2. The hub
// given as the inverse permutation (old-to-new by mistake) lands second and
// fills L almost completely: 2 lnz - N = N^2 - 2N + 4.
TEST(CholmodSolver, PermutationConventionOnAnArrowMatrix) {
    const int n = 50;
    Csr full = arrow_matrix(n);
    const OrderingResult hub_last = hub_last_ordering(n);
    const OrderingResult inverse = inverse_ordering(hub_last);

    // With n = 50, the hub-last ordering expects 3·50 − 2 = 148, and the inverse ordering expects
    // 2500 − 100 + 4 = 2404.
    for (const auto& [r, expected] : {std::pair{hub_last, 3 * n - 2}, std::pair{inverse, n * n - 2 * n + 4}}) {
        TypedCsc<double> m = typed<double>(full);
        CHOLMODSolver<double> s;
        set_matrix(s, m);
        LogCapture log;
        s.setOrdering(r);
        s.analyze_pattern();
        EXPECT_TRUE(log.contains("Using user provided permutation (CPU mode)"));
        // The count is checked right after analyze_pattern and before factorize, so it comes from
        // the symbolic analysis alone.
        EXPECT_EQ(s.getFactorNNZ(), expected);
        s.factorize();
        // The inverse ordering still has to solve to full accuracy; only the fill differs.
        EXPECT_LT(columns_residual(s, full, 1), 1e-13);
    }
}

TEST(CholmodSolver, FactorNnzOfADiagonalMatrixIsN) {
    Csr d = diagonal_matrix(17);
    TypedCsc<float> m = typed<float>(d);
    CHOLMODSolver<float> s;
    set_matrix(s, m);
    s.ordering(Options{});  // no edges: no permutation, CHOLMOD orders itself
    EXPECT_TRUE(s.orderingResult().perm.empty());
    LogCapture log;
    s.analyze_pattern();
    // An empty perm from ordering() takes analyze_pattern down the METIS branch, the counterpart
    // of the user-permutation message in the arrow test.
    EXPECT_TRUE(log.contains("Using METIS permutation (CPU mode)"));
    // A diagonal L has exactly 17 entries, and 2·17 − 17 = 17. The count must not change when
    // factorize runs.
    EXPECT_EQ(s.getFactorNNZ(), 17);
    s.factorize();
    EXPECT_EQ(s.getFactorNNZ(), 17);
}

// Counts past the 32-bit range (lnz beyond about 1.07e9) neither wrap nor
// overflow: they stop at INT_MAX.
TEST(CholmodSolver, FactorNnzIsCountedIn64Bits) {
    constexpr int int_max = std::numeric_limits<int>::max();
    const struct {
        double lnz;
        int n;
        int expected;
    } cases[] = {
        {17.0, 17, 17},
        {1073741824.0, 1, int_max},            // 2^31 - 1: the largest that fits
        {1073741824.0, 0, int_max},            // 2^31
        {1.5e9, 1000, int_max},                // 3e9 - 1000
        {2147483647.0, int_max, int_max},      // 2^32 - 2 - (2^31 - 1)
        {1.5e9, 2000000000, 1000000000},
    };
    // The cases trace 2·lnz − n clamped at INT_MAX. For example, 2·1073741824 − 1 is exactly
    // INT_MAX. The last case, 3e9 − 2e9 = 1e9, fits in an int only if the subtraction happens in
    // 64 bits before the clamp.
    for (const auto& c : cases)
        EXPECT_EQ(cholmodFactorEntryCount(c.lnz, c.n), c.expected) << c.lnz << " " << c.n;
}

TEST(CholmodSolver, LogsItsStepsInOrder) {
    LogCapture log;
    Csr full = grid_laplacian(4, 4, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(full);
    CHOLMODSolver<double> s;
    set_matrix(s, m);
    s.analyze_pattern();
    s.factorize();
    // A 4 x 4 grid gives the 16x16 in the allocation line. The NNZ text uses m.nnz(), so it
    // follows whatever the conversion stored.
    std::vector<std::string> expected = {
        "CHOLMOD initialized in CPU-only mode", "CPU-only mode - GPU support not required",
        "Matrix allocated for CPU mode: 16x16, NNZ=" + std::to_string(m.nnz()),
        "Using METIS permutation (CPU mode)", "CHOLMOD symbolic analysis complete in CPU mode"};
    std::vector<std::string> lines = log.lines();
    // Requiring one more line than expected lets lines[5] be read safely. The ASSERT stops the
    // test before any out-of-range index.
    ASSERT_GE(lines.size(), expected.size() + 1);
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(lines[k], expected[k]);
    EXPECT_TRUE(lines[5] == "CHOLMOD Choose simplicial computation" ||
                lines[5] == "CHOLMOD Choose Supernodal computation (CPU)")
        << lines[5];
}

// Calls out of order and bad inputs: each fails with its own text.
TEST(CholmodSolver, CallOrderAndInputErrors) {
    Csr full = grid_laplacian(5, 5, 1, 5, 0.1);
    // other has the same 5 x 5 grid dimensions, so it passes the size checks but still needs its
    // own analysis and factor.
    Csr other = grid_laplacian(5, 5, 1, 9, 0.2);
    TypedCsc<double> m = typed<double>(full);
    TypedCsc<double> m2 = typed<double>(other);
    CHOLMODSolver<double> s;
    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(full.n), x;

    // protocol_steps supplies the generic order checks with these four messages. The extra steps
    // are appended after them and act on the same solver s, each starting from the state the
    // previous step left. An empty message stands where the call is meant to succeed.
    std::vector<CallStep> steps =
        protocol_steps(s, m, b, x,
                       {"CHOLMODSolver::analyze_pattern called before setMatrix",
                        "CHOLMODSolver::factorize called before analyze_pattern",
                        "CHOLMODSolver::solve called before factorize",
                        "CHOLMODSolver::solve received a right-hand side of the wrong size"});
    steps.insert(steps.end(), {
        {"short block",
         [&] {
             // A 3-row block against the 25-unknown system is refused with the same text as a
             // wrong-size vector.
             LinSysSolver<double>::Matrix short_b = LinSysSolver<double>::Matrix::Ones(3, 2);
             LinSysSolver<double>::Matrix short_x;
             s.solve(short_b, short_x);
         },
         "CHOLMODSolver::solve received a right-hand side of the wrong size"},
        {"solve", [&] { s.solve(b, x); }, ""},
        {"new matrix, not analysed", [&] { set_matrix(s, m2); }, ""},
        {"solve with the old factor", [&] { s.solve(b, x); },
         "CHOLMODSolver::solve called before factorize"},
        {"factorize with the old analysis", [&] { s.factorize(); },
         "CHOLMODSolver::factorize called before analyze_pattern"},
    });
    expect_call_steps(steps);
    // After all the refused steps, the full sequence on m2 must still work, and the residual is
    // measured against other.
    s.analyze_pattern();
    s.factorize();
    s.solve(b, x);
    EXPECT_LT(relative_residual(other, x.data(), b.data(), 1), 1e-12);
}

TEST(CholmodSolver, IndefiniteMatrixFailsAndRecoversAfterCorrectedValues) {
    const int n = 21;
    Csr a = indefinite_matrix(n);
    TypedCsc<float> m = typed<float>(a);
    CHOLMODSolver<float> s;
    set_matrix(s, m);
    s.analyze_pattern();
    {
        LogCapture log;
        // The exception text is short, while the log carries a longer error line plus the size and
        // NNZ.
        EXPECT_EQ(message_of([&] { s.factorize(); }),
                  "Numerical factorization failed - matrix not positive definite");
        EXPECT_TRUE(log.contains("ERROR during numerical factorization - matrix not positive definite"));
        EXPECT_TRUE(log.contains("Matrix size: 21, NNZ: " + std::to_string(m.nnz())));
    }
    LinSysSolver<float>::Vector b = LinSysSolver<float>::Vector::Ones(n), x;
    // A failed factorization leaves no usable factor behind, so solve refuses.
    EXPECT_EQ(message_of([&] { s.solve(b, x); }), "CHOLMODSolver::solve called before factorize");

    // Same pattern, values corrected in place: the analysis is reused.
    Csr fixed = grid_laplacian(n, 1, 1, 5, 0.5);
    // Copying by index requires fixed to store its entries in the same order as a. No set_matrix
    // or analyze_pattern follows, so factorize reruns on the kept analysis.
    for (std::size_t k = 0; k < m.values.size(); ++k) m.values[k] = static_cast<float>(fixed.values[k]);
    s.factorize();
    s.solve(b, x);
    EXPECT_LT(relative_residual(fixed, x.data(), b.data(), 1), 1e-5);
}

TEST(CholmodSolver, InvalidGivenPermutationFailsTheAnalysis) {
    Csr full = grid_laplacian(4, 4, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(full);
    CHOLMODSolver<double> s;
    set_matrix(s, m);
    OrderingResult r;
    // Sixteen copies of 3 are not a permutation. The refused analysis leaves none behind, so
    // factorize then reports a missing analyze_pattern.
    r.perm.assign(16, 3);
    s.setOrdering(r);
    LogCapture log;
    EXPECT_EQ(message_of([&] { s.analyze_pattern(); }), "Symbolic factorization failed");
    EXPECT_TRUE(log.contains("ERROR during symbolic factorization:"));
    EXPECT_EQ(message_of([&] { s.factorize(); }),
              "CHOLMODSolver::factorize called before analyze_pattern");
}

namespace {

// These replacement allocators return null on every call. No free function is replaced.
void* failing_malloc(std::size_t) { return nullptr; }
void* failing_calloc(std::size_t, std::size_t) { return nullptr; }
void* failing_realloc(void*, std::size_t) { return nullptr; }

// Looks up a function of SuiteSparse_config, which CHOLMOD brought into the
// process (the test is not linked against it directly).
template <typename Fn>
Fn suitesparse_function(const char* name) {
    // RTLD_DEFAULT searches the symbols already loaded in the process. A missing name throws
    // instead of yielding a null function to call.
    void* f = dlsym(RTLD_DEFAULT, name);
    if (f == nullptr) throw std::runtime_error(std::string("missing ") + name);
    // Fn must match the real signature, because the cast is unchecked.
    return reinterpret_cast<Fn>(f);
}

// While alive, every SuiteSparse allocation fails (CHOLMOD reports
// CHOLMOD_OUT_OF_MEMORY); frees still work.
class SuiteSparseMemoryExhausted {
    using MallocFn = void* (*)(std::size_t);
    using CallocFn = void* (*)(std::size_t, std::size_t);
    using ReallocFn = void* (*)(void*, std::size_t);

public:
    SuiteSparseMemoryExhausted() {
        // Each getter is looked up, called at once, and its current allocator is saved before the
        // failing ones are installed.
        malloc_ = suitesparse_function<MallocFn (*)()>("SuiteSparse_config_malloc_func_get")();
        calloc_ = suitesparse_function<CallocFn (*)()>("SuiteSparse_config_calloc_func_get")();
        realloc_ = suitesparse_function<ReallocFn (*)()>("SuiteSparse_config_realloc_func_get")();
        set(failing_malloc, failing_calloc, failing_realloc);
    }
    // The destructor restores the saved allocators on every scope exit, including when an
    // exception leaves the scope.
    ~SuiteSparseMemoryExhausted() { set(malloc_, calloc_, realloc_); }
    // Copying is deleted so the restore happens exactly once.
    SuiteSparseMemoryExhausted(const SuiteSparseMemoryExhausted&) = delete;
    SuiteSparseMemoryExhausted& operator=(const SuiteSparseMemoryExhausted&) = delete;

private:
    static void set(MallocFn m, CallocFn c, ReallocFn r) {
        suitesparse_function<void (*)(MallocFn)>("SuiteSparse_config_malloc_func_set")(m);
        suitesparse_function<void (*)(CallocFn)>("SuiteSparse_config_calloc_func_set")(c);
        suitesparse_function<void (*)(ReallocFn)>("SuiteSparse_config_realloc_func_set")(r);
    }

    MallocFn malloc_ = nullptr;
    CallocFn calloc_ = nullptr;
    ReallocFn realloc_ = nullptr;
};

}  // namespace

// An analysis without a factor is a failed analysis, whatever the cause; a
// factorization that runs out of memory is reported as std::bad_alloc and
// leaves the analysis usable.
TEST(CholmodSolver, ExhaustedMemoryInAnalysisAndFactorization) {
    Csr full = grid_laplacian(6, 6, 1, 9, 0.1);
    TypedCsc<double> m = typed<double>(full);
    CHOLMODSolver<double> s;
    set_matrix(s, m);
    {
        LogCapture log;
        // Locals are destroyed in reverse order, so the allocators are restored before the log
        // capture ends.
        SuiteSparseMemoryExhausted no_memory;
        EXPECT_EQ(message_of<std::runtime_error>([&] { s.analyze_pattern(); }),
                  "Symbolic factorization failed");
        EXPECT_TRUE(log.contains("ERROR during symbolic factorization:"));
    }
    // Retrying on the same solver succeeds once memory is back, so a failed analysis leaves the
    // solver retryable.
    s.analyze_pattern();
    {
        SuiteSparseMemoryExhausted no_memory;
        // Running out of memory in factorize surfaces as std::bad_alloc, not the runtime_error
        // that the analysis throws.
        EXPECT_THROW(s.factorize(), std::bad_alloc);
    }
    // There is no new analyze_pattern here: the analysis survived the failed factorization.
    s.factorize();
    EXPECT_LT(columns_residual(s, full, 2), 1e-12);
}

TEST(CholmodSolver, ResetAndANewMatrixWorkAsOnAFreshSolver) {
    Csr first = grid_laplacian(6, 6, 1, 5, 0.1);
    Csr second = grid_laplacian(3, 3, 3, 27, 0.1);
    TypedCsc<double> m1 = typed<double>(first);
    // The second matrix has a different size and comes as a lower triangle, so the reset must
    // clear both the dimensions and the input form.
    TypedCsc<double> m2 = typed<double>(lower_triangle(second));
    CHOLMODSolver<double> s;
    order_and_factor(s, m1);
    // The reset clears the dimensions, factor count and ordering, and removes the analysis, as the
    // factorize check below shows.
    s.resetSolver();
    EXPECT_EQ(s.N, 0);
    EXPECT_EQ(s.NNZ, 0);
    EXPECT_EQ(s.getFactorNNZ(), 0);
    EXPECT_TRUE(s.orderingResult().perm.empty());
    EXPECT_EQ(message_of([&] { s.factorize(); }),
              "CHOLMODSolver::factorize called before analyze_pattern");

    order_and_factor(s, m2);
    EXPECT_LT(columns_residual(s, second, 3), 1e-12);
}

// With the identity given as ordering, the saved factor satisfies L L^T = A.
TEST(CholmodSolver, SavedFactorReproducesTheMatrix) {
    Csr full = grid_laplacian(5, 4, 1, 9, 0.3);
    const int n = full.n;
    TypedCsc<double> m = typed<double>(full);
    CHOLMODSolver<double> s;
    set_matrix(s, m);
    OrderingResult natural;
    // The identity ordering makes L the factor of A itself rather than of a permuted A, which is
    // why L L^T is compared with A directly.
    for (int k = 0; k < n; ++k) natural.perm.push_back(k);
    s.setOrdering(natural);
    s.analyze_pattern();
    // Saving before factorize is refused even though the analysis is done.
    EXPECT_EQ(message_of([&] { s.save_factor(::testing::TempDir() + "unused.mtx"); }),
              "CHOLMODSolver::save_factor called before factorize");
    s.factorize();

    const std::string path = ::testing::TempDir() + "cholmod_factor.mtx";
    s.save_factor(path);
    // Read as compressed rows, row i of L may only hold columns up to i.
    Csr l = read_matrix_market(path);  // compressed rows of L
    ASSERT_EQ(l.n, n);
    std::vector<double> dense(static_cast<std::size_t>(n) * n, 0.0);  // L L^T
    for (int i = 0; i < n; ++i)
        for (int k = l.indptr[i]; k < l.indptr[i + 1]; ++k)
            ASSERT_LE(l.indices[k], i) << "factor is not lower triangular";
    // Entry (i, j) of L L^T is the sum over k of L_ik·L_jk. The loops pair entries of rows i and j
    // that share a column.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int p = l.indptr[i]; p < l.indptr[i + 1]; ++p)
                for (int q = l.indptr[j]; q < l.indptr[j + 1]; ++q)
                    if (l.indices[p] == l.indices[q]) sum += l.values[p] * l.values[q];
            dense[static_cast<std::size_t>(i) * n + j] = sum;
        }
    // A is symmetric, so row j of the compressed-row arrays also serves as column j.
    for (int j = 0; j < n; ++j) {
        std::vector<double> column(n, 0.0);
        for (int k = full.indptr[j]; k < full.indptr[j + 1]; ++k) column[full.indices[k]] = full.values[k];
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(dense[static_cast<std::size_t>(i) * n + j], column[i], 1e-12);
    }
    std::remove(path.c_str());

    // The values have moved into the file: solving needs a new factorization.
    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(n), x;
    // After save_factor the solver has no factor values left, so solve refuses until the next
    // factorize.
    EXPECT_EQ(message_of([&] { s.solve(b, x); }), "CHOLMODSolver::solve called before factorize");
    s.factorize();
    s.solve(b, x);
    EXPECT_LT(relative_residual(full, x.data(), b.data(), 1), 1e-12);

    // The directory does not exist, so the open fails, and the message carries the full path.
    const std::string bad = ::testing::TempDir() + "no/such/dir/factor.mtx";
    EXPECT_EQ(message_of([&] { s.save_factor(bad); }),
              "CHOLMODSolver::save_factor cannot open " + bad);
    s.solve(b, x);  // a failed open leaves the factor intact
}
