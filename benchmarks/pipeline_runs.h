// The solve pipeline on a CPU backend: ordering, analysis, factorization and
// one solve, timed per phase, with the solution checked.
#pragma once

#include <string>

#include "ordering/options.h"
#include "repeat_timer.h"
#include "solvers/types.h"
#include "sym_matrix.h"

namespace tarvo::bench {

// Phase times (medians over the runs, milliseconds) and the check of one
// configuration. ok is false when the solve failed or its backward error is
// above the precision's bound; error then says why.
struct PipelineRun {
    std::string backend;    // CHOLMOD or PARDISO
    std::string precision;  // double or single
    std::string mode;       // system (tarvo ordering) or default (backend's own)
    double ordering_ms = 0.0;
    double analyze_ms = 0.0;
    double factorize_ms = 0.0;
    double solve_ms = 0.0;
    double total_ms = 0.0;
    int runs = 0;
    long long factor_nnz = 0;   // getFactorNNZ(), the backend's own convention
    double backward_error = 0.0;
    bool ok = false;
    std::string error;
};

// Runs the pipeline on the matrix's lower triangle: create, setMatrix, then the
// timed phases ordering (system mode only, with `options`), analyze_pattern,
// factorize and one solve of A x = b for a known x. Exceptions of the solver are
// caught and reported in the result.
PipelineRun run_pipeline(tarvo::LinSysSolverType backend, bool single, bool system_ordering,
                         const SymMatrix& a, const tarvo::Options& options,
                         const RepeatPolicy& policy);

// Largest backward error accepted for the precision.
double backward_error_bound(bool single);

}  // namespace tarvo::bench
