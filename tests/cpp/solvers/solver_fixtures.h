// Fixtures shared by the solver tests: typed copies of test matrices, lower
// triangles, arrow matrices, right-hand sides and residuals.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "solvers/lin_sys_solver.h"
#include "test_support.h"

namespace tarvo::test {

// A matrix in compressed columns with values of the solver's precision.
template <typename Scalar>
struct TypedCsc {
    int n = 0;
    std::vector<int> indptr;
    std::vector<int> indices;
    std::vector<Scalar> values;
    int nnz() const { return static_cast<int>(indices.size()); }
};

template <typename Scalar>
TypedCsc<Scalar> typed(const Csr& a) {
    TypedCsc<Scalar> t;
    t.n = a.n;
    t.indptr = a.indptr;
    t.indices = a.indices;
    t.values.assign(a.values.begin(), a.values.end());
    return t;
}

// Lower triangle (diagonal included) of a symmetric matrix in compressed columns.
inline Csr lower_triangle(const Csr& a) {
    Csr l;
    l.n = a.n;
    l.indptr.assign(a.n + 1, 0);
    for (int j = 0; j < a.n; ++j) {
        for (int k = a.indptr[j]; k < a.indptr[j + 1]; ++k) {
            if (a.indices[k] >= j) {
                l.indices.push_back(a.indices[k]);
                l.values.push_back(a.values[k]);
            }
        }
        l.indptr[j + 1] = static_cast<int>(l.indices.size());
    }
    return l;
}

// SPD arrow matrix: vertex 0 is coupled to every other vertex.
inline Csr arrow_matrix(int n) {
    std::vector<int> r, c;
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        r.push_back(i);
        c.push_back(i);
        v.push_back(i == 0 ? static_cast<double>(n) : 2.0);
        if (i > 0) {
            r.insert(r.end(), {0, i});
            c.insert(c.end(), {i, 0});
            v.insert(v.end(), {-1.0, -1.0});
        }
    }
    return from_triplets(n, r, c, v);
}

// Diagonal SPD matrix diag(1, 2, ..., n).
inline Csr diagonal_matrix(int n) {
    std::vector<int> idx(n);
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) {
        idx[i] = i;
        v[i] = i + 1.0;
    }
    return from_triplets(n, idx, idx, v);
}

// Symmetric indefinite matrix: the 1D Laplacian with one negative diagonal entry.
inline Csr indefinite_matrix(int n) {
    Csr a = grid_laplacian(n, 1, 1, 5, 0.5);
    for (int j = 0; j < n; ++j)
        for (int k = a.indptr[j]; k < a.indptr[j + 1]; ++k)
            if (a.indices[k] == j && j == n / 2) a.values[k] = -4.0;
    return a;
}

// Deterministic right-hand sides: ncols packed columns of n entries in [-1, 1].
template <typename Scalar>
std::vector<Scalar> test_rhs(int n, int ncols, std::uint32_t seed = 12345u) {
    std::vector<Scalar> b(static_cast<std::size_t>(n) * ncols);
    std::uint32_t s = seed;
    for (auto& x : b) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<Scalar>(static_cast<double>(s >> 8) / 8388608.0 - 1.0);
    }
    return b;
}

// Largest relative residual ||A x - b|| / ||b|| over the packed columns; `a`
// holds the full symmetric matrix, the products run in double precision.
template <typename Scalar>
double relative_residual(const Csr& a, const Scalar* x, const Scalar* b, int ncols) {
    double worst = 0.0;
    for (int c = 0; c < ncols; ++c) {
        const std::size_t off = static_cast<std::size_t>(c) * a.n;
        std::vector<double> r(a.n, 0.0);
        for (int j = 0; j < a.n; ++j)
            for (int k = a.indptr[j]; k < a.indptr[j + 1]; ++k)
                r[a.indices[k]] += a.values[k] * static_cast<double>(x[off + j]);
        double rn = 0.0, bn = 0.0;
        for (int i = 0; i < a.n; ++i) {
            const double bi = static_cast<double>(b[off + i]);
            rn += (r[i] - bi) * (r[i] - bi);
            bn += bi * bi;
        }
        worst = std::max(worst, std::sqrt(rn) / std::sqrt(bn));
    }
    return worst;
}

template <typename Scalar>
std::unique_ptr<LinSysSolver<Scalar>> make_solver(LinSysSolverType type) {
    return std::unique_ptr<LinSysSolver<Scalar>>(LinSysSolver<Scalar>::create(type));
}

// Hands a typed matrix to the raw-array intake (the arrays stay with `m`).
template <typename Scalar>
void set_matrix(LinSysSolver<Scalar>& solver, TypedCsc<Scalar>& m) {
    solver.setMatrix(m.indptr.data(), m.indices.data(), m.values.data(), m.n, m.nnz());
}

// Solves packed columns through the dense-view interface.
template <typename Scalar>
std::vector<Scalar> solve_columns(LinSysSolver<Scalar>& solver, std::vector<Scalar>& b, int n,
                                  int ncols) {
    std::vector<Scalar> x(b.size(), Scalar(0));
    DenseMatrixView<Scalar> rhs{b.data(), n, ncols, n, MemoryLocation::HOST};
    DenseMatrixView<Scalar> out{x.data(), n, ncols, 0, MemoryLocation::HOST};
    solver.solve(rhs, out);
    return x;
}

// Solves ncols test right-hand sides of `a` through the dense-view interface
// and returns the largest relative residual.
template <typename Scalar>
double columns_residual(LinSysSolver<Scalar>& solver, const Csr& a, int ncols,
                        std::uint32_t seed = 12345u) {
    std::vector<Scalar> b = test_rhs<Scalar>(a.n, ncols, seed);
    std::vector<Scalar> x = solve_columns(solver, b, a.n, ncols);
    return relative_residual(a, x.data(), b.data(), ncols);
}

// Records m, orders it with the default options, analyses and factorizes.
template <typename Scalar>
void order_and_factor(LinSysSolver<Scalar>& solver, TypedCsc<Scalar>& m) {
    set_matrix(solver, m);
    solver.ordering(Options{});
    solver.analyze_pattern();
    solver.factorize();
}

}  // namespace tarvo::test

namespace tarvo::test {

// A test system for the residual tables, with the largest relative residual
// accepted in each precision (they follow the matrix's condition).
struct ResidualCase {
    std::string name;  // a file in data_dir()/matrices (without .mtx) or a grid
    double tol_double;
    double tol_float;
    double tolerance(bool single) const { return single ? tol_float : tol_double; }
};

inline void PrintTo(const ResidualCase& c, std::ostream* os) { *os << c.name; }

// The residual table every CPU backend is run on.
std::vector<ResidualCase> residual_cases();

// Loads a named test matrix once per process (full symmetric storage).
const Csr& case_matrix(const std::string& name);

// Solves A x = b through `type` for one vector (Eigen overload) and a block of
// `ncols` columns (view overload) and returns the largest relative residual.
// `lower` passes only the lower triangle; `system_ordering` runs ordering()
// with default options before the analysis.
template <typename Scalar>
double backend_residual(LinSysSolverType type, const Csr& full, bool lower, bool system_ordering,
                        int ncols) {
    TypedCsc<Scalar> m = typed<Scalar>(lower ? lower_triangle(full) : full);
    auto solver = make_solver<Scalar>(type);
    set_matrix(*solver, m);
    if (system_ordering) {
        solver->ordering(Options{});
        if (!is_permutation(solver->orderingResult().perm, full.n))
            throw std::runtime_error("the system's ordering is not a permutation");
    }
    solver->analyze_pattern();
    solver->factorize();

    std::vector<Scalar> b1 = test_rhs<Scalar>(full.n, 1, 7u);
    typename LinSysSolver<Scalar>::Vector rhs = Eigen::Map<typename LinSysSolver<Scalar>::Vector>(
        b1.data(), full.n);
    typename LinSysSolver<Scalar>::Vector x1;
    solver->solve(rhs, x1);
    double worst = relative_residual(full, x1.data(), b1.data(), 1);

    return std::max(worst, columns_residual(*solver, full, ncols, 99u));
}

// backend_residual on a table case with 4 right-hand-side columns, in single
// or double precision.
double case_residual(LinSysSolverType type, const ResidualCase& c, bool single, bool lower,
                     bool system_ordering);

// Test name part of a residual case: "<matrix>_float" or "<matrix>_double".
std::string residual_case_label(const ResidualCase& c, bool single);

// One call of a call-order table and the exact exception text it must raise
// (empty: it must not throw).
struct CallStep {
    std::string what;
    std::function<void()> call;
    std::string text;
};

// Runs the steps in order and checks each outcome.
void expect_call_steps(const std::vector<CallStep>& steps);

// Exception texts of one backend for the call-order steps all backends share.
struct ProtocolTexts {
    std::string analysis_without_matrix;
    std::string not_analysed;    // factorize before analyze_pattern
    std::string not_factorized;  // solve before factorize
    std::string wrong_size;      // right-hand side of the wrong size
};

// The shared call-order steps on a fresh solver `s`: analysis and
// factorization without a matrix, set m, factorization before the analysis,
// analysis, solve before factorize, factorization, a right-hand side one entry
// short. b holds m.n entries; x receives solutions. The steps refer to s, m, b
// and x, which must outlive them.
std::vector<CallStep> protocol_steps(LinSysSolver<double>& s, TypedCsc<double>& m,
                                     LinSysSolver<double>::Vector& b,
                                     LinSysSolver<double>::Vector& x, const ProtocolTexts& t);

// Ordering of an arrow matrix of n vertices with the hub (vertex 0) last:
// 1, 2, ..., n-1, 0.
OrderingResult hub_last_ordering(int n);

// The inverse permutation of r.perm (etree dropped).
OrderingResult inverse_ordering(const OrderingResult& r);

}  // namespace tarvo::test
