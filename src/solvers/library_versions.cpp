/*
 * Assembles one line of library versions: CHOLMOD and AMD fill three-integer arrays, oneMKL writes
 * text into a 256-byte buffer, cuDSS is queried once per component, and METIS contributes its
 * compile-time macros.
 */
#include "solvers/library_versions.h"

#include <amd.h>
#include <cholmod.h>
#include <cudss.h>
#include <metis.h>
#include <mkl_service.h>

#include <fmt/format.h>

#include "solvers/cuda_services.h"

namespace tarvo {

std::string linked_library_versions() {
    int cholmod[3] = {0, 0, 0};
    cholmod_version(cholmod);
    int amd[3] = {0, 0, 0};
    amd_version(amd);

    char mkl[256] = {0};
    mkl_get_version_string(mkl, sizeof(mkl));

    const int cuda = cuda_runtime_version();
    int cudss_major = 0, cudss_minor = 0, cudss_patch = 0;
    cudssGetProperty(MAJOR_VERSION, &cudss_major);
    cudssGetProperty(MINOR_VERSION, &cudss_minor);
    cudssGetProperty(PATCH_LEVEL, &cudss_patch);

    // The CUDA runtime number is split as major = v / 1000 and minor = (v % 1000) / 10, so 12040
    // prints as 12.4.
    return fmt::format(
        "CHOLMOD {}.{}.{}, AMD {}.{}.{}, METIS {}.{}.{}, {}, CUDA runtime {}.{}, cuDSS {}.{}.{}",
        cholmod[0], cholmod[1], cholmod[2], amd[0], amd[1], amd[2], METIS_VER_MAJOR,
        METIS_VER_MINOR, METIS_VER_SUBMINOR, mkl, cuda / 1000, (cuda % 1000) / 10, cudss_major,
        cudss_minor, cudss_patch);
}

}  // namespace tarvo
