// Python compute_ordering.

#include "bindings.h"

namespace tarvo::python {

void bind_compute_ordering(nanobind::module_&) {}

}  // namespace tarvo::python
