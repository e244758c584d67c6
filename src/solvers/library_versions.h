// Versions of the libraries the native core was linked against.
#pragma once

#include <string>

namespace tarvo {

// One line naming CHOLMOD, AMD, METIS, oneMKL, the CUDA runtime and cuDSS with
// the versions found at run time, for reports and benchmark headers.
std::string linked_library_versions();

}  // namespace tarvo
