// The native core is linked against every backend library.
#include <gtest/gtest.h>

#include "solvers/cuda_services.h"
#include "solvers/library_versions.h"

TEST(LibraryVersions, NamesEveryLinkedLibrary) {
    const std::string v = tarvo::linked_library_versions();
    // Substring checks, some pinned to a major version; a failure prints the full string so the
    // missing name is easy to find.
    for (const char* name : {"CHOLMOD 5.", "AMD 3.", "METIS 5.", "Intel", "CUDA runtime", "cuDSS 0."})
        EXPECT_NE(v.find(name), std::string::npos) << name << " missing from: " << v;
}

TEST(CudaServices, DeviceCountIsNeverNegative) {
    EXPECT_GE(tarvo::cuda_device_count(), 0);
    EXPECT_GT(tarvo::cuda_runtime_version(), 12000);
}
