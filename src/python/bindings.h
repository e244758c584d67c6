// Registration steps of the _tarvopy module, one per source file.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvo::python {

// Adds compute_ordering(indptr, indices, n, options).
void bind_compute_ordering(nanobind::module_& m);

// Adds the solver classes _SolverD and _SolverF, double precision first.
void bind_solvers(nanobind::module_& m);

}  // namespace tarvo::python
