// PARDISO backend: residuals, factor size and permutation convention, call
// order and failures with PARDISO's error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "solver_fixtures.h"
#include "solvers/mkl_solver.h"

using namespace tarvo;
using namespace tarvo::test;

// (matrix, single precision, system ordering); PARDISO takes the lower triangle.
class PardisoResiduals : public ::testing::TestWithParam<std::tuple<ResidualCase, bool, bool>> {};

// Each case has its own tolerance, looser in single precision; the last flag picks system ordering
// or the backend's own.
TEST_P(PardisoResiduals, AreSmall) {
    const auto& [c, single, system_ordering] = GetParam();
    EXPECT_LT(case_residual(LinSysSolverType::CPU_MKL, c, single, true, system_ordering),
              c.tolerance(single));
}

std::string residual_case_name(
    const ::testing::TestParamInfo<std::tuple<ResidualCase, bool, bool>>& info) {
    // Names join the case and precision label with _system or _own.
    return residual_case_label(std::get<0>(info.param), std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_system" : "_own");
}

INSTANTIATE_TEST_SUITE_P(Matrices, PardisoResiduals,
                         ::testing::Combine(::testing::ValuesIn(residual_cases()), ::testing::Bool(),
                                            ::testing::Bool()),
                         residual_case_name);

// An arrow matrix whose hub is ordered last factors without fill (about 2N - 1
// nonzeros); the inverse permutation puts the hub second and fills L.
TEST(MklSolver, PermutationConventionOnAnArrowMatrix) {
    // With n 50 the hub-last factor holds 99 to 102 nonzeros, and the inverse at least 50 * 49 / 2
    // = 1225.
    const int n = 50;
    Csr full = arrow_matrix(n);
    const OrderingResult hub_last = hub_last_ordering(n);
    const OrderingResult inverse = inverse_ordering(hub_last);

    for (const OrderingResult* r : {&hub_last, &inverse}) {
        TypedCsc<double> m = typed<double>(lower_triangle(full));
        MKLSolver<double> s;
        set_matrix(s, m);
        // Setting the ordering before the analysis makes PARDISO take the permutation, which the
        // log line confirms.
        s.setOrdering(*r);
        // The capture must start before analyze_pattern to catch its log lines.
        LogCapture log;
        s.analyze_pattern();
        EXPECT_TRUE(log.contains("MKL PARDISO: Using user-provided permutation"));
        // Still zero after the analysis, since only factorize() sets the count.
        EXPECT_EQ(s.getFactorNNZ(), 0);  // set by the factorization only
        s.factorize();
        if (r == &hub_last) {
            EXPECT_GE(s.getFactorNNZ(), 2 * n - 1);
            EXPECT_LE(s.getFactorNNZ(), 2 * n + 2);
        } else {
            EXPECT_GE(s.getFactorNNZ(), n * (n - 1) / 2);
        }
        EXPECT_TRUE(log.contains("MKL PARDISO: Numerical factorization complete, L_NNZ = " +
                                 std::to_string(s.getFactorNNZ())));
        // Only the fill differs between the two orderings; both must solve to the same accuracy.
        EXPECT_LT(columns_residual(s, full, 1), 1e-13);
    }
}

TEST(MklSolver, DefaultOrderingIsLoggedWhenNoPermutationHasNEntries) {
    Csr full = grid_laplacian(6, 6, 1, 5, 0.1);
    TypedCsc<float> m = typed<float>(lower_triangle(full));
    MKLSolver<float> s;
    set_matrix(s, m);
    OrderingResult wrong_size;
    // Three entries for N 36 cannot be used, so PARDISO falls back to its default ordering.
    wrong_size.perm = {0, 1, 2};
    s.setOrdering(wrong_size);
    LogCapture log;
    s.analyze_pattern();
    EXPECT_TRUE(log.contains("MKL PARDISO: Using DEFAULT ordering"));
    EXPECT_TRUE(log.contains("MKL PARDISO: Symbolic analysis complete"));
    s.factorize();
    const int nnz = s.getFactorNNZ();
    EXPECT_GT(nnz, 0);
    s.analyze_pattern();  // a new analysis keeps the count until the next factorization
    EXPECT_EQ(s.getFactorNNZ(), nnz);
}

// Calls out of order and bad inputs: each fails with its own text.
TEST(MklSolver, CallOrderAndInputErrors) {
    Csr full = grid_laplacian(5, 5, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(lower_triangle(full));
    MKLSolver<double> s;
    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(full.n), x;

    // Fixture steps for calls made too early and for a short right-hand side, each with the
    // PARDISO text it must raise.
    std::vector<CallStep> steps =
        protocol_steps(s, m, b, x,
                       {"MKL PARDISO analyze_pattern called before setMatrix",
                        "MKL PARDISO factorize called before analyze_pattern",
                        "MKL PARDISO solve called before factorize",
                        "MKL PARDISO solve received a right-hand side of the wrong size"});
    steps.insert(steps.end(), {
        {"long block",
         [&] {
             // A block with 4 extra rows is refused with the same text as the wrong-size vector.
             LinSysSolver<double>::Matrix long_b = LinSysSolver<double>::Matrix::Ones(full.n + 4, 2);
             LinSysSolver<double>::Matrix long_x;
             s.solve(long_b, long_x);
         },
         "MKL PARDISO solve received a right-hand side of the wrong size"},
        {"solve", [&] { s.solve(b, x); }, ""},
        {"new matrix releases the analysis", [&] { set_matrix(s, m); }, ""},
        {"factorize after the new matrix", [&] { s.factorize(); },
         "MKL PARDISO factorize called before analyze_pattern"},
    });
    // Runs the steps in order; a step with empty text must succeed, and after the new matrix
    // factorize fails because no analysis exists.
    expect_call_steps(steps);
    // x comes from the successful solve step.
    EXPECT_LT(relative_residual(full, x.data(), b.data(), 1), 1e-12);
}

// PARDISO reads a given permutation unchecked: a bad one is refused first.
TEST(MklSolver, InvalidGivenPermutationIsRefused) {
    Csr full = grid_laplacian(4, 4, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(lower_triangle(full));
    // One table of duplicates and one of negatives, each with its first entry far out of range;
    // both are refused before PARDISO reads them.
    for (std::vector<int> perm : {std::vector<int>(16, 3), std::vector<int>(16, -1)}) {
        MKLSolver<double> s;
        set_matrix(s, m);
        perm[0] = 1 << 30;
        std::vector<int> etree;
        EXPECT_EQ(message_of([&] { s.analyze_pattern(perm, etree); }),
                  "MKL PARDISO: the user-provided permutation is not a permutation of 0..N-1");
        // The refused analysis leaves no symbolic state to factorize with.
        EXPECT_EQ(message_of([&] { s.factorize(); }),
                  "MKL PARDISO factorize called before analyze_pattern");
    }
}

TEST(MklSolver, IndefiniteMatrixFailsWithPardisoCode) {
    const int n = 21;
    Csr a = indefinite_matrix(n);
    TypedCsc<double> m = typed<double>(lower_triangle(a));
    MKLSolver<double> s;
    set_matrix(s, m);
    s.analyze_pattern();
    LogCapture log;
    const std::string text = message_of([&] { s.factorize(); });
    const std::string prefix = "Numerical factorization failed with error code: ";
    // The text must start with the prefix; the rest is PARDISO's error code, which must be nonzero
    // and match the logged one.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string code = text.substr(prefix.size());
    EXPECT_NE(code, "0");
    EXPECT_TRUE(log.contains("MKL PARDISO: ERROR during numerical factorization - code: " + code));
    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(n), x;
    // A failed factorization leaves nothing to solve with.
    EXPECT_EQ(message_of([&] { s.solve(b, x); }), "MKL PARDISO solve called before factorize");
}

TEST(MklSolver, ResetAndANewMatrixWorkAsOnAFreshSolver) {
    Csr first = grid_laplacian(6, 6, 1, 5, 0.1);
    Csr second = grid_laplacian(3, 3, 3, 27, 0.1);
    TypedCsc<float> m1 = typed<float>(lower_triangle(first));
    TypedCsc<float> m2 = typed<float>(lower_triangle(second));
    MKLSolver<float> s;
    // Factors a 36-vertex float system before the reset.
    order_and_factor(s, m1);
    s.resetSolver();
    EXPECT_EQ(s.N, 0);
    EXPECT_EQ(s.getFactorNNZ(), 0);
    EXPECT_TRUE(s.orderingResult().perm.empty());
    EXPECT_EQ(message_of([&] { s.factorize(); }),
              "MKL PARDISO factorize called before analyze_pattern");
    EXPECT_EQ(message_of([&] { s.analyze_pattern(); }),
              "MKL PARDISO analyze_pattern called before setMatrix");

    order_and_factor(s, m2);
    // The second matrix (3x3x3, 27-point) has a different size, so nothing from the first may
    // linger; 1e-5 suits float.
    EXPECT_LT(columns_residual(s, second, 3), 1e-5);
}

// A refactorization that fails leaves no factor to solve with: the earlier
// factor is partly overwritten, and solving with it gave a wrong answer.
TEST(MklSolver, FailedRefactorizationLeavesNoFactorToSolveWith) {
    const int n = 21;
    Csr spd = grid_laplacian(n, 1, 1, 5, 0.5);
    TypedCsc<double> m = typed<double>(lower_triangle(spd));
    const std::vector<double> good = m.values;
    MKLSolver<double> s;
    set_matrix(s, m);
    s.analyze_pattern();
    s.factorize();
    // Negating the second half of the values in the caller's array makes the matrix fail to
    // factorize, because the solver reads this array on the next factorize.
    for (std::size_t k = m.values.size() / 2; k < m.values.size(); ++k) m.values[k] = -m.values[k];
    EXPECT_EQ(message_of([&] { s.factorize(); }).rfind("Numerical factorization failed", 0), 0u);
    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(n), x;
    EXPECT_EQ(message_of([&] { s.solve(b, x); }), "MKL PARDISO solve called before factorize");
    // Restoring the values is enough: factorize succeeds again without a new analysis.
    std::copy(good.begin(), good.end(), m.values.begin());  // corrected in place
    s.factorize();
    EXPECT_LT(columns_residual(s, spd, 1), 1e-12);
}

// New values in the caller's array with the same pattern: factorize again.
TEST(MklSolver, RefactorizationReadsTheNewValues) {
    Csr a = grid_laplacian(7, 7, 1, 5, 0.1);
    Csr shifted = grid_laplacian(7, 7, 1, 5, 3.0);
    TypedCsc<double> m = typed<double>(lower_triangle(a));
    MKLSolver<double> s;
    set_matrix(s, m);
    s.analyze_pattern();
    s.factorize();
    Csr lower_shifted = lower_triangle(shifted);
    // Same pattern, so the lower triangles have equal sizes and only the values change in the
    // array the solver reads.
    m.values.assign(lower_shifted.values.begin(), lower_shifted.values.end());
    s.factorize();
    EXPECT_LT(columns_residual(s, shifted, 2), 1e-12);
}
