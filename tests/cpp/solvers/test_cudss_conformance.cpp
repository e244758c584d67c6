// cuDSS conformance: the statuses of the calls that need no device, as the
// real libcudss 0.7.1 returns them on a machine without a GPU (measured with
// CUDSS_LOG_LEVEL=5, which prints each refusal's reason). The normal build
// links the real library and the stand-in build the host stand-in
// (tests/gpu_standin): the same assertions hold for both, so the stand-in
// answers these calls as the library does. Only the stand-in's control calls
// (device count, misuse log) are build-specific.
//
// What the real library does at creation: matrix objects read no array
// (host, null or short arrays, any nnz, rows != cols pass), a CSR row-end
// array is not supported (4), negative dimensions and unknown index or value
// types are invalid (3); ND_NLEVELS defaults to 10 and must be at least 2.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>
#include <cudss.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/control.h"
#endif

namespace {

constexpr cudssStatus_t kSuccess = CUDSS_STATUS_SUCCESS;             // 0
constexpr cudssStatus_t kInvalid = CUDSS_STATUS_INVALID_VALUE;       // 3
constexpr cudssStatus_t kNotSupported = CUDSS_STATUS_NOT_SUPPORTED;  // 4
constexpr cudssStatus_t kExecution = CUDSS_STATUS_EXECUTION_FAILED;  // 5

static_assert(kInvalid == 3 && kNotSupported == 4 && kExecution == 5,
              "status numbers of cudss.h 0.7.1");

// Stand-in build: the misuse the refused calls logged since the last take,
// which clears it (a test must end with an empty log). Normal build: none.
std::vector<std::string> take_misuse() {
#if defined(TARVO_GPU_STANDIN)
    std::vector<std::string> log = gpu_standin::misuse();
    gpu_standin::reset();
    return log;
#else
    return {};
#endif
}

// Stand-in build: exactly `count` misuse records, each containing `what`.
void expect_misuse(std::size_t count, const std::string& what) {
    const std::vector<std::string> log = take_misuse();
#if defined(TARVO_GPU_STANDIN)
    EXPECT_EQ(log.size(), count);
    for (const std::string& line : log) EXPECT_NE(line.find(what), std::string::npos) << line;
#else
    (void)log;
    (void)count;
    (void)what;
#endif
}

// A 3 x 3 SPD matrix (tridiagonal 2, -1) in host arrays: the creation does
// not read them.
struct HostCsr {
    std::vector<int> row_start{0, 2, 5, 7};
    std::vector<int> row_end{2, 5, 7};
    std::vector<int> col_indices{0, 1, 0, 1, 2, 1, 2};
    std::vector<double> values_d{2, -1, -1, 2, -1, -1, 2};
    std::vector<float> values_f{2, -1, -1, 2, -1, -1, 2};
};

// The status of a matrix creation that wrote `m`: a created matrix is
// destroyed at once (status 0 required), a refused one left null.
cudssStatus_t destroy_if_created(cudssStatus_t status, cudssMatrix_t m) {
    if (status == kSuccess) {
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(cudssMatrixDestroy(m), kSuccess);
    } else {
        EXPECT_EQ(m, nullptr);
    }
    return status;
}

// Status of cudssMatrixCreateCsr (SPD, full view, zero-based).
cudssStatus_t create_csr(int64_t nrows, int64_t ncols, int64_t nnz, void* row_start, void* row_end,
                         void* col_indices, void* values, cudaDataType_t index_type,
                         cudaDataType_t value_type) {
    cudssMatrix_t m = nullptr;
    const cudssStatus_t status =
        cudssMatrixCreateCsr(&m, nrows, ncols, nnz, row_start, row_end, col_indices, values,
                             index_type, value_type, CUDSS_MTYPE_SPD, CUDSS_MVIEW_FULL,
                             CUDSS_BASE_ZERO);
    return destroy_if_created(status, m);
}

cudssStatus_t create_dense(int64_t rows, int64_t cols, int64_t ld, void* values,
                           cudaDataType_t value_type, cudssLayout_t layout) {
    cudssMatrix_t m = nullptr;
    const cudssStatus_t status =
        cudssMatrixCreateDn(&m, rows, cols, ld, values, value_type, layout);
    return destroy_if_created(status, m);
}

int nd_nlevels(cudssConfig_t config) {
    int value = -7;
    size_t written = 0;
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int), &written),
              kSuccess);
    EXPECT_EQ(written, sizeof(int));
    return value;
}

}  // namespace

TEST(CudssConformance, LibraryVersion) {
    int major = -1, minor = -1, patch = -1;
    EXPECT_EQ(cudssGetProperty(MAJOR_VERSION, &major), kSuccess);
    EXPECT_EQ(cudssGetProperty(MINOR_VERSION, &minor), kSuccess);
    EXPECT_EQ(cudssGetProperty(PATCH_LEVEL, &patch), kSuccess);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(patch, 1);
    EXPECT_EQ(cudssGetProperty(MAJOR_VERSION, nullptr), kInvalid);
    expect_misuse(1, "null");
}

// The handle needs the device: without one cudssCreate returns 5 and no handle.
TEST(CudssConformance, CreateWithoutDevice) {
#if defined(TARVO_GPU_STANDIN)
    gpu_standin::set_device_count(0);
#else
    int devices = 0;
    if (cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0)
        GTEST_SKIP() << "a CUDA device is present";
    cudaGetLastError();
#endif
    cudssHandle_t handle = nullptr;
    EXPECT_EQ(cudssCreate(&handle), kExecution);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(cudssCreate(nullptr), kInvalid);
    expect_misuse(1, "null handle pointer");
}

TEST(CudssConformance, ConfigNdLevels) {
    cudssConfig_t config = nullptr;
    ASSERT_EQ(cudssConfigCreate(&config), kSuccess);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(nd_nlevels(config), 10);  // the default

    // Below 2: refused ("must be greater than one"), the value kept.
    for (int levels : {-1, 0, 1}) {
        SCOPED_TRACE(levels);
        int value = levels;
        EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int)), kInvalid);
        EXPECT_EQ(nd_nlevels(config), 10);
    }
    expect_misuse(3, "ND_NLEVELS must be greater than one");

    for (int levels : {2, 3, 4}) {
        SCOPED_TRACE(levels);
        int value = levels;
        EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int)), kSuccess);
        EXPECT_EQ(nd_nlevels(config), levels);
    }
    EXPECT_EQ(cudssConfigDestroy(config), kSuccess);
    expect_misuse(0, "");
}

// cudssConfigSet and cudssConfigGet take exactly sizeof(int) for ND_NLEVELS;
// a get of size 0 only reports the size.
TEST(CudssConformance, ConfigSizes) {
    cudssConfig_t config = nullptr;
    ASSERT_EQ(cudssConfigCreate(&config), kSuccess);
    std::int64_t wide = 3;
    short narrow = 3;
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, &wide, sizeof(wide)), kInvalid);
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, &narrow, sizeof(narrow)), kInvalid);
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_ND_NLEVELS, nullptr, sizeof(int)), kInvalid);
    size_t written = 0;
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, &wide, sizeof(wide), &written),
              kInvalid);
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, &narrow, sizeof(narrow), &written),
              kInvalid);
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, nullptr, sizeof(int), &written),
              kInvalid);
    expect_misuse(6, "cudssConfig");

    written = 0;
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, nullptr, 0, &written), kSuccess);
    EXPECT_EQ(written, sizeof(int));
    int value = -7;
    EXPECT_EQ(cudssConfigGet(config, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int), nullptr),
              kSuccess);
    EXPECT_EQ(value, 10);  // the refused calls changed nothing
    EXPECT_EQ(cudssConfigDestroy(config), kSuccess);

    EXPECT_EQ(cudssConfigCreate(nullptr), kInvalid);
    EXPECT_EQ(cudssConfigDestroy(nullptr), kInvalid);
    EXPECT_EQ(cudssConfigSet(nullptr, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int)), kInvalid);
    EXPECT_EQ(cudssConfigGet(nullptr, CUDSS_CONFIG_ND_NLEVELS, &value, sizeof(int), &written),
              kInvalid);
    expect_misuse(4, "cudssConfig");
}

// SPD with the full view, zero-based 32-bit indices: accepted over host
// arrays in both precisions; a row-end array is not supported.
TEST(CudssConformance, CsrCreation) {
    HostCsr a;
    EXPECT_EQ(create_csr(3, 3, 7, a.row_start.data(), nullptr, a.col_indices.data(),
                         a.values_d.data(), CUDA_R_32I, CUDA_R_64F),
              kSuccess);
    EXPECT_EQ(create_csr(3, 3, 7, a.row_start.data(), nullptr, a.col_indices.data(),
                         a.values_f.data(), CUDA_R_32I, CUDA_R_32F),
              kSuccess);
    expect_misuse(0, "");

    EXPECT_EQ(create_csr(3, 3, 7, a.row_start.data(), a.row_end.data(), a.col_indices.data(),
                         a.values_d.data(), CUDA_R_32I, CUDA_R_64F),
              kNotSupported);
    EXPECT_EQ(create_csr(3, 3, 7, a.row_start.data(), a.row_end.data(), a.col_indices.data(),
                         a.values_f.data(), CUDA_R_32I, CUDA_R_32F),
              kNotSupported);
    expect_misuse(2, "4-array CSR format is not supported");
}

// The creation reads no array and checks little else.
TEST(CudssConformance, CsrCreationEdgeCases) {
    HostCsr a;
    int* rs = a.row_start.data();
    int* ci = a.col_indices.data();
    double* v = a.values_d.data();
    EXPECT_EQ(create_csr(3, 3, 7, rs, nullptr, ci, nullptr, CUDA_R_32I, CUDA_R_64F), kSuccess);
    EXPECT_EQ(create_csr(3, 3, 7, nullptr, nullptr, nullptr, nullptr, CUDA_R_32I, CUDA_R_64F),
              kSuccess);
    EXPECT_EQ(create_csr(3, 4, 7, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kSuccess);
    EXPECT_EQ(create_csr(3, 3, 0, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kSuccess);
    EXPECT_EQ(create_csr(0, 0, 0, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kSuccess);
    EXPECT_EQ(create_csr(3, 3, 100, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kSuccess);
    expect_misuse(0, "");

    EXPECT_EQ(create_csr(-1, -1, 7, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kInvalid);
    EXPECT_EQ(create_csr(3, -1, 7, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F), kInvalid);
    EXPECT_EQ(create_csr(3, 3, 7, rs, nullptr, ci, v, CUDA_R_32F, CUDA_R_64F), kInvalid);
    EXPECT_EQ(create_csr(3, 3, 7, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_32I), kInvalid);
    EXPECT_EQ(cudssMatrixCreateCsr(nullptr, 3, 3, 7, rs, nullptr, ci, v, CUDA_R_32I, CUDA_R_64F,
                                   CUDSS_MTYPE_SPD, CUDSS_MVIEW_FULL, CUDSS_BASE_ZERO),
              kInvalid);
    EXPECT_EQ(cudssMatrixDestroy(nullptr), kInvalid);
    expect_misuse(6, "cudssMatrix");
}

// Column-major dense blocks: neither the values nor ld are checked at creation.
TEST(CudssConformance, DenseCreation) {
    std::vector<double> b(16, 1.0);
    std::vector<float> bf(16, 1.0f);
    EXPECT_EQ(create_dense(3, 2, 3, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(3, 2, 3, bf.data(), CUDA_R_32F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(3, 2, 5, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(3, 2, 2, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(3, 2, 3, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(3, 0, 3, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    EXPECT_EQ(create_dense(0, 2, 1, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kSuccess);
    expect_misuse(0, "");

    EXPECT_EQ(create_dense(3, -1, 3, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kInvalid);
    EXPECT_EQ(create_dense(-1, 2, 3, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR), kInvalid);
    EXPECT_EQ(create_dense(3, 2, 3, b.data(), CUDA_R_32I, CUDSS_LAYOUT_COL_MAJOR), kInvalid);
    EXPECT_EQ(cudssMatrixCreateDn(nullptr, 3, 2, 3, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
              kInvalid);
    expect_misuse(4, "cudssMatrixCreateDn");

    EXPECT_EQ(create_dense(3, 2, 2, b.data(), CUDA_R_64F, CUDSS_LAYOUT_ROW_MAJOR), kNotSupported);
    expect_misuse(1, "Row-major layout is not supported");
}
