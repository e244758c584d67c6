// Python solver classes _SolverD and _SolverF.

#include "bindings.h"

namespace tarvo::python {

void bind_solvers(nanobind::module_&) {}

}  // namespace tarvo::python
