/*
 * Implements the out-of-line solver fixtures: the residual table, a per-process cache of test
 * matrices, precision dispatch for residual runs, a runner for call-order tables and two orderings
 * used with arrow matrices. case_residual reaches its matrix through case_matrix, so every backend
 * and precision run on one name shares a single loaded copy.
 */
#include "solver_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace tarvo::test {

std::vector<ResidualCase> residual_cases() {
    return {
        {"bcsstk01", 1e-11, 1e-3},
        {"LFAT5", 1e-11, 1e-3},
        {"494_bus", 1e-10, 1e-2},
        {"1138_bus", 1e-9, 5e-2},
        {"bcsstk13", 1e-9, 5e-2},
        {"bcsstk18", 1e-10, 1e-2},
        {"fv1", 1e-13, 1e-5},
        {"grid2d_40x40", 1e-12, 1e-4},
        {"grid3d_12x12x12_27pt", 1e-12, 5e-4},
    };
}

// std::map does not move existing nodes when it inserts, so references returned earlier stay valid
// after later loads. The mutex covers both the lookup and the load, so concurrent callers load
// each name only once.
const Csr& case_matrix(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, Csr> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Csr a;
    if (name == "grid2d_40x40")
        a = grid_laplacian(40, 40, 1, 5, 1e-2);
    else if (name == "grid3d_12x12x12_27pt")
        a = grid_laplacian(12, 12, 12, 27, 1e-2);
    else
        a = read_matrix_market(data_dir() + "/matrices/" + name + ".mtx");
    // emplace returns the new element, and the returned reference points into the cache, not the
    // local copy.
    return cache.emplace(name, std::move(a)).first->second;
}

double case_residual(LinSysSolverType type, const ResidualCase& c, bool single, bool lower,
                     bool system_ordering) {
    const Csr& a = case_matrix(c.name);
    return single ? backend_residual<float>(type, a, lower, system_ordering, 4)
                  : backend_residual<double>(type, a, lower, system_ordering, 4);
}

std::string residual_case_label(const ResidualCase& c, bool single) {
    return c.name + (single ? "_float" : "_double");
}

void expect_call_steps(const std::vector<CallStep>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // An empty expected text means the call must finish without throwing, which is compared as
        // "<no exception>".
        EXPECT_EQ(message_of(step.call), step.text.empty() ? "<no exception>" : step.text);
    }
}

std::vector<CallStep> protocol_steps(LinSysSolver<double>& s, TypedCsc<double>& m,
                                     LinSysSolver<double>::Vector& b,
                                     LinSysSolver<double>::Vector& x, const ProtocolTexts& t) {
    return {
        {"analysis without a matrix", [&s] { s.analyze_pattern(); }, t.analysis_without_matrix},
        {"factorize without a matrix", [&s] { s.factorize(); }, t.not_analysed},
        {"set the matrix", [&s, &m] { set_matrix(s, m); }, ""},
        {"factorize before the analysis", [&s] { s.factorize(); }, t.not_analysed},
        {"analyse", [&s] { s.analyze_pattern(); }, ""},
        {"solve before factorize", [&s, &b, &x] { s.solve(b, x); }, t.not_factorized},
        {"factorize", [&s] { s.factorize(); }, ""},
        {"short right-hand side",
         [&s, &m, &x] {
             LinSysSolver<double>::Vector short_b = LinSysSolver<double>::Vector::Ones(m.n - 1);
             s.solve(short_b, x);
         },
         t.wrong_size},
    };
}

// For n = 4 this gives perm {1,2,3,0}, which places the hub after all its neighbours.
OrderingResult hub_last_ordering(int n) {
    OrderingResult r;
    for (int k = 1; k < n; ++k) r.perm.push_back(k);
    r.perm.push_back(0);
    return r;
}

// Sends each vertex r.perm[k] back to its position k. For example, {1,2,3,0} gives {3,0,1,2}.
// r.perm must be a permutation of 0..size-1, or the writes go out of range.
OrderingResult inverse_ordering(const OrderingResult& r) {
    OrderingResult inverse;
    inverse.perm.assign(r.perm.size(), 0);
    for (std::size_t k = 0; k < r.perm.size(); ++k) inverse.perm[r.perm[k]] = static_cast<int>(k);
    return inverse;
}

}  // namespace tarvo::test
