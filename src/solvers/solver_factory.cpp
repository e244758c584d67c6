// Solver factory: one backend object per LinSysSolverType value.
#include <iostream>

#include "solvers/cholmod_solver.h"
#include "solvers/cudss_solver.h"
#include "solvers/lin_sys_solver.h"
#include "solvers/mkl_solver.h"

namespace tarvo {

// Builds a new solver of the requested backend, owned by the caller. Null,
// with a line on standard error, for a value outside LinSysSolverType. A
// failing backend constructor (no CUDA device for cuDSS) throws.
template <typename Scalar>
LinSysSolver<Scalar>* LinSysSolver<Scalar>::create(LinSysSolverType type) {
    switch (type) {
        case LinSysSolverType::CPU_CHOLMOD:
            return new CHOLMODSolver<Scalar>();
        case LinSysSolverType::CPU_MKL:
            return new MKLSolver<Scalar>();
        case LinSysSolverType::GPU_CUDSS:
            return new CUDSSSolver<Scalar>();
    }
    std::cerr << "Uknown linear system solver type" << std::endl;
    return nullptr;
}

template LinSysSolver<float>* LinSysSolver<float>::create(LinSysSolverType);
template LinSysSolver<double>* LinSysSolver<double>::create(LinSysSolverType);

}  // namespace tarvo
