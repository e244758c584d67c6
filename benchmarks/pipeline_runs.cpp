/*
 * Benchmarks the CPU solve pipeline for one backend, precision and ordering mode. run_pipeline
 * forms b = A x in double from a fixed known x and then repeats one_pass. Each pass creates a
 * fresh solver, hands it copies of the lower triangle and times ordering, analysis, factorization
 * and solve. The first pass's solution is checked by a normwise backward error, and per-phase
 * medians over all passes are reported.
 */
#include "pipeline_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/timer.h"
#include "solvers/lin_sys_solver.h"

namespace tarvo::bench {

// The bound is looser for single precision, whose rounding alone leaves errors far above 1e-10.
double backward_error_bound(bool single) { return single ? 1e-4 : 1e-10; }

// Phase times of one pass through the pipeline.
struct PhaseTimes {
    double ordering = 0.0, analyze = 0.0, factorize = 0.0, solve = 0.0;
    double total() const { return ordering + analyze + factorize + solve; }
};

// Deterministic solution vector with entries in [0.5, 1.5).
static std::vector<double> known_solution(int n) {
    std::vector<double> x(n);
    // A fixed seed and linear congruential steps give every run and backend the same x; the top 53
    // bits of s, scaled into [0, 1), are shifted up by 0.5.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < n; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x[i] = 0.5 + static_cast<double>(s >> 11) / 9007199254740992.0;
    }
    return x;
}

// Normwise backward error ||b - A x|| / (||A|| ||x|| + ||b||), infinity norms.
static double backward_error(const SymMatrix& a, double a_norm, const std::vector<double>& x,
                             const std::vector<double>& b) {
    std::vector<double> ax;
    symmetric_matvec(a, x, ax);
    double r = 0.0, xn = 0.0, bn = 0.0;
    for (int i = 0; i < a.n; ++i) {
        // A non-finite solution entry makes the error infinite, so the run fails the bound.
        if (!std::isfinite(x[i])) return INFINITY;
        r = std::max(r, std::abs(b[i] - ax[i]));
        xn = std::max(xn, std::abs(x[i]));
        bn = std::max(bn, std::abs(b[i]));
    }
    // Example: r = 1e-12, a_norm = 4, xn = 1.5, bn = 6 gives 1e-12 / 12, about 8.3e-14.
    return r / (a_norm * xn + bn);
}

// One pass in the Scalar precision; returns the phase times and the solution.
template <typename Scalar>
static PhaseTimes one_pass(tarvo::LinSysSolverType backend, bool system_ordering,
                           const SymMatrix& a, const tarvo::Options& options,
                           const std::vector<double>& b, std::vector<double>& x,
                           long long& factor_nnz) {
    // The copies give the solver its own non-const arrays and convert the values to Scalar. The
    // solver is declared after them, so it is destroyed first and never outlives the arrays it was
    // given.
    std::vector<int> p(a.colptr), i(a.rowind);
    std::vector<Scalar> v(a.values.begin(), a.values.end());
    typename tarvo::LinSysSolver<Scalar>::Vector rhs(a.n), sol;
    for (int k = 0; k < a.n; ++k) rhs[k] = static_cast<Scalar>(b[k]);

    std::unique_ptr<tarvo::LinSysSolver<Scalar>> solver(
        tarvo::LinSysSolver<Scalar>::create(backend));
    // A null from create becomes an exception, which run_pipeline reports as the run's error.
    if (!solver) throw std::runtime_error("backend not available");
    solver->setMatrix(p.data(), i.data(), v.data(), a.n, static_cast<int>(i.size()));

    PhaseTimes t;
    tarvo::Timer timer;
    // In default mode no ordering call is made, and the ordering time stays 0.
    if (system_ordering) {
        solver->ordering(options);
        t.ordering = timer.elapsed_ms();
    }
    // The timer restarts before each phase, so each time covers only its own call.
    timer.restart();
    solver->analyze_pattern();
    t.analyze = timer.elapsed_ms();
    timer.restart();
    solver->factorize();
    t.factorize = timer.elapsed_ms();
    timer.restart();
    solver->solve(rhs, sol);
    t.solve = timer.elapsed_ms();

    // This is overwritten by every pass, so the last pass's count is the one reported.
    factor_nnz = solver->getFactorNNZ();
    // The size is checked before sol is read back into x as double.
    if (sol.size() != a.n) throw std::runtime_error("solution has the wrong size");
    x.assign(a.n, 0.0);
    for (int k = 0; k < a.n; ++k) x[k] = static_cast<double>(sol[k]);
    return t;
}

PipelineRun run_pipeline(tarvo::LinSysSolverType backend, bool single, bool system_ordering,
                         const SymMatrix& a, const tarvo::Options& options,
                         const RepeatPolicy& policy) {
    PipelineRun run;
    run.backend = backend == tarvo::LinSysSolverType::CPU_CHOLMOD ? "CHOLMOD" : "PARDISO";
    run.precision = single ? "single" : "double";
    run.mode = system_ordering ? "system" : "default";

    // b is formed in double from the exact x; in single precision the solver sees it rounded to
    // float.
    const std::vector<double> x_true = known_solution(a.n);
    std::vector<double> b, x;
    symmetric_matvec(a, x_true, b);
    const double a_norm = symmetric_norm_inf(a);

    std::vector<PhaseTimes> passes;
    try {
        auto pass = [&]() {
            return single ? one_pass<float>(backend, system_ordering, a, options, b, x,
                                            run.factor_nnz)
                          : one_pass<double>(backend, system_ordering, a, options, b, x,
                                             run.factor_nnz);
        };
        // The error is checked on the first pass only; later passes overwrite x but leave
        // backward_error unchanged.
        passes.push_back(pass());
        run.backward_error = backward_error(a, a_norm, x, b);
        // There is no separate warm-up here: the first pass is a sample and sets the count.
        // Example: a 4000 ms first pass gives 10000 / 4000 = 2 runs, so one more pass follows.
        const int more = policy.runs_after(passes.front().total()) - 1;
        for (int r = 0; r < more; ++r) passes.push_back(pass());
    } catch (const std::exception& e) {
        // Any exception, in the first pass or a later one, ends the run with ok false and every
        // phase time left at 0.
        run.error = e.what();
        run.ok = false;
        return run;
    }
    auto med = [&](double PhaseTimes::*field) {
        std::vector<double> v;
        for (const auto& p : passes) v.push_back(p.*field);
        return median(v);
    };
    std::vector<double> totals;
    for (const auto& p : passes) totals.push_back(p.total());
    run.ordering_ms = med(&PhaseTimes::ordering);
    run.analyze_ms = med(&PhaseTimes::analyze);
    run.factorize_ms = med(&PhaseTimes::factorize);
    run.solve_ms = med(&PhaseTimes::solve);
    // The median of the totals is taken over whole passes, so it can differ from the sum of the
    // phase medians.
    run.total_ms = median(totals);
    run.runs = static_cast<int>(passes.size());
    // A run that solved without throwing can still fail here on accuracy alone.
    run.ok = run.backward_error <= backward_error_bound(single);
    if (!run.ok) run.error = "backward error above bound";
    return run;
}

}  // namespace tarvo::bench
