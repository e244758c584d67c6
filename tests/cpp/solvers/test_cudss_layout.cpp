// The user permutation and elimination tree the cuDSS stand-in takes, anchored
// to METIS (stand-in build only: the data calls and phases need a device).
//
// cuDSS's own nested dissection gives its tree in the layout of
// METIS_NodeNDP: `sizes` lists the 2^L - 1 node sizes with entry j the size
// of heap node T - 1 - j (root last), and the permutation (new-to-old: row k
// of the reordered matrix is row perm[k], as the METIS manual defines perm)
// lays the blocks out in post-order, right child first. METIS's output on a
// grid is handed straight to the stand-in through the cuDSS API and must be
// accepted and solve; the same blocks laid in descending node order must be
// refused. The reading itself is checked on METIS's output. Also here: the
// user data the backend never sends (a tree without a permutation, a
// permutation alone) and the SPD matrix read as its upper triangle.
#if defined(TARVO_GPU_STANDIN)

#include <gtest/gtest.h>
#include <metis.h>

#include <cuda_runtime_api.h>
#include <cudss.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu_standin/control.h"
#include "test_support.h"
#include "tree_layout_fixtures.h"

using namespace tarvo::test;

namespace {

// A device copy of a host array, freed with the object.
class DeviceCopy {
public:
    template <typename T>
    explicit DeviceCopy(const std::vector<T>& host) : bytes_(host.size() * sizeof(T)) {
        EXPECT_EQ(cudaMalloc(&p_, bytes_), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(p_, host.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceCopy() { cudaFree(p_); }
    DeviceCopy(const DeviceCopy&) = delete;
    DeviceCopy& operator=(const DeviceCopy&) = delete;
    void* get() const { return p_; }
    template <typename T>
    std::vector<T> to_host() const {
        std::vector<T> host(bytes_ / sizeof(T));
        EXPECT_EQ(cudaMemcpy(host.data(), p_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    void* p_ = nullptr;
    std::size_t bytes_ = 0;
};

// A cuDSS handle, config, data object and SPD/FULL CSR matrix over device
// copies of the given arrays (double values).
class CudssRun {
public:
    CudssRun(int n, const std::vector<int>& ptr, const std::vector<int>& idx,
             const std::vector<double>& val)
        : n_(n), ptr_(ptr), idx_(idx), val_(val) {
        EXPECT_EQ(cudssCreate(&handle_), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssConfigCreate(&config_), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssDataCreate(handle_, &data_), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssMatrixCreateCsr(&matrix_, n, n, static_cast<int64_t>(idx.size()), ptr_.get(),
                                       nullptr, idx_.get(), val_.get(), CUDA_R_32I, CUDA_R_64F,
                                       CUDSS_MTYPE_SPD, CUDSS_MVIEW_FULL, CUDSS_BASE_ZERO),
                  CUDSS_STATUS_SUCCESS);
    }
    explicit CudssRun(const Csr& a) : CudssRun(a.n, a.indptr, a.indices, a.values) {}
    ~CudssRun() {
        cudssMatrixDestroy(matrix_);
        cudssDataDestroy(handle_, data_);
        cudssConfigDestroy(config_);
        cudssDestroy(handle_);
    }
    CudssRun(const CudssRun&) = delete;
    CudssRun& operator=(const CudssRun&) = delete;

    cudssStatus_t levels(int levels) {
        return cudssConfigSet(config_, CUDSS_CONFIG_ND_NLEVELS, &levels, sizeof(int));
    }
    cudssStatus_t perm(std::vector<int> p) {
        return cudssDataSet(handle_, data_, CUDSS_DATA_USER_PERM, p.data(), p.size() * sizeof(int));
    }
    cudssStatus_t tree(std::vector<int> t) {
        return cudssDataSet(handle_, data_, CUDSS_DATA_USER_ELIMINATION_TREE, t.data(),
                            t.size() * sizeof(int));
    }
    cudssStatus_t phase(int phase) {
        return cudssExecute(handle_, phase, config_, data_, matrix_, nullptr, nullptr);
    }
    // Reordering, symbolic factorization and factorization; the first
    // status that is not a success, or the success of the last.
    cudssStatus_t factor() {
        for (int p : {CUDSS_PHASE_REORDERING, CUDSS_PHASE_SYMBOLIC_FACTORIZATION,
                      CUDSS_PHASE_FACTORIZATION}) {
            const cudssStatus_t status = phase(p);
            if (status != CUDSS_STATUS_SUCCESS) return status;
        }
        int info = -1;
        size_t written = 0;
        EXPECT_EQ(cudssDataGet(handle_, data_, CUDSS_DATA_INFO, &info, sizeof(int), &written),
                  CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(info, 0);
        return CUDSS_STATUS_SUCCESS;
    }
    // x = A^-1 b through the solve phase.
    std::vector<double> solve(const std::vector<double>& b) {
        DeviceCopy bd(b), xd(std::vector<double>(b.size(), 0.0));
        cudssMatrix_t bm = nullptr, xm = nullptr;
        EXPECT_EQ(cudssMatrixCreateDn(&bm, n_, 1, n_, bd.get(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
                  CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssMatrixCreateDn(&xm, n_, 1, n_, xd.get(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
                  CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(cudssExecute(handle_, CUDSS_PHASE_SOLVE, config_, data_, matrix_, xm, bm),
                  CUDSS_STATUS_SUCCESS);
        cudssMatrixDestroy(bm);
        cudssMatrixDestroy(xm);
        return xd.to_host<double>();
    }

private:
    int n_;
    DeviceCopy ptr_, idx_, val_;
    cudssHandle_t handle_ = nullptr;
    cudssConfig_t config_ = nullptr;
    cudssData_t data_ = nullptr;
    cudssMatrix_t matrix_ = nullptr;
};

std::vector<double> test_rhs(int n) {
    std::vector<double> b(n);
    for (int i = 0; i < n; ++i) b[i] = std::sin(0.7 * i + 0.3);
    return b;
}

// |A x - b| / |b| for the full matrix a.
double residual(const Csr& a, const std::vector<double>& x, const std::vector<double>& b) {
    double r2 = 0, b2 = 0;
    for (int i = 0; i < a.n; ++i) {
        double ax = 0;
        for (int k = a.indptr[i]; k < a.indptr[i + 1]; ++k) ax += a.values[k] * x[a.indices[k]];
        r2 += (ax - b[i]) * (ax - b[i]);
        b2 += b[i] * b[i];
    }
    return std::sqrt(r2 / b2);
}

// The misuse the stand-in logged (then cleared): exactly one line with `what`.
void expect_one_misuse(const std::string& what) {
    const std::vector<std::string> log = gpu_standin::misuse();
    gpu_standin::reset();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(what), std::string::npos) << log[0];
}

// Upper (keep_upper) or lower triangle of a, diagonal included, in CSR.
Csr triangle(const Csr& a, bool keep_upper) {
    Csr t;
    t.n = a.n;
    t.indptr.assign(a.n + 1, 0);
    for (int r = 0; r < a.n; ++r) {
        for (int k = a.indptr[r]; k < a.indptr[r + 1]; ++k) {
            const int c = a.indices[k];
            if (keep_upper ? c >= r : c <= r) {
                t.indices.push_back(c);
                t.values.push_back(a.values[k]);
            }
        }
        t.indptr[r + 1] = static_cast<int>(t.indices.size());
    }
    return t;
}

constexpr int kParts = 8;   // METIS_NodeNDP parts: T = 15 nodes
constexpr int kLevels = 4;  // ND_NLEVELS for T = 15

}  // namespace

// The reading itself, on METIS's own output: with the post-order layout no
// grid edge joins two subtrees of one separator; read in descending node
// order, some do.
TEST(CudssTreeLayout, MetisNodeNdpIsPostOrderRightChildFirst) {
    const Csr a = grid_laplacian(24, 24, 1, 5, 0.1);
    const NodeNdp nd = node_ndp(a, kParts);
    ASSERT_EQ(nd.sizes.size(), 15u);
    for (int k = 0; k < a.n; ++k) ASSERT_EQ(nd.iperm[nd.perm[k]], k);
    for (int s : nd.sizes) EXPECT_GT(s, 0);  // every node holds vertices on this grid

    EXPECT_EQ(crossing_entries(a, nd.perm, node_of_position(nd.sizes, post_order(15))), 0);
    EXPECT_GT(crossing_entries(a, nd.perm, node_of_position(nd.sizes, descending(15))), 0);
    // perm is new-to-old: read the other way round it is no dissection.
    EXPECT_GT(crossing_entries(a, nd.iperm, node_of_position(nd.sizes, post_order(15))), 0);
}

// METIS_NodeNDP's permutation and sizes, handed straight to cuDSS, are
// accepted and solve; the same blocks re-laid in descending node order are
// refused at the reordering.
TEST(CudssTreeLayout, MetisOutputIsAcceptedAndDescendingIsRefused) {
    const Csr a = grid_laplacian(24, 24, 1, 5, 0.1);
    const NodeNdp nd = node_ndp(a, kParts);
    const std::vector<double> b = test_rhs(a.n);
    {
        CudssRun run(a);
        ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.perm(nd.perm), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
        EXPECT_LT(residual(a, run.solve(b), b), 1e-10);
    }
    EXPECT_EQ(gpu_standin::misuse(), std::vector<std::string>{});
    {
        CudssRun run(a);
        ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.perm(relaid(nd.perm, nd.sizes, post_order(15), descending(15))),
                  CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(run.phase(CUDSS_PHASE_REORDERING), CUDSS_STATUS_INVALID_VALUE);
        expect_one_misuse("joins two subtrees of separator node");
        // Nothing to analyse after a refused reordering.
        EXPECT_EQ(run.phase(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), CUDSS_STATUS_INVALID_VALUE);
        expect_one_misuse("before the reordering");
    }
}

// The tree's size must be 2^L - 1 for the configured ND_NLEVELS (default 10).
TEST(CudssTreeLayout, TreeSizeFollowsNdLevels) {
    const Csr a = grid_laplacian(24, 24, 1, 5, 0.1);
    const NodeNdp nd = node_ndp(a, kParts);
    CudssRun run(a);
    ASSERT_EQ(run.perm(nd.perm), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(run.phase(CUDSS_PHASE_REORDERING), CUDSS_STATUS_INVALID_VALUE);
    expect_one_misuse("not 2^L - 1 for ND_NLEVELS L = 10");
    ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
}

// A tree needs a permutation; a permutation alone is one separator block.
TEST(CudssTreeLayout, TreeWithoutPermutationAndPermutationAlone) {
    const Csr a = grid_laplacian(24, 24, 1, 5, 0.1);
    const NodeNdp nd = node_ndp(a, kParts);
    const std::vector<double> b = test_rhs(a.n);
    {
        CudssRun run(a);
        ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(run.phase(CUDSS_PHASE_REORDERING), CUDSS_STATUS_INVALID_VALUE);
        expect_one_misuse("User elimination tree defined without a user permutation");
    }
    for (const std::vector<int>& perm :
         {nd.perm, relaid(nd.perm, nd.sizes, post_order(15), descending(15))}) {
        CudssRun run(a);
        ASSERT_EQ(run.perm(perm), CUDSS_STATUS_SUCCESS);
        ASSERT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
        EXPECT_LT(residual(a, run.solve(b), b), 1e-10);
    }
    {
        std::vector<int> not_a_permutation = nd.perm;
        not_a_permutation[1] = not_a_permutation[0];
        CudssRun run(a);
        ASSERT_EQ(run.perm(not_a_permutation), CUDSS_STATUS_SUCCESS);
        EXPECT_EQ(run.phase(CUDSS_PHASE_REORDERING), CUDSS_STATUS_INVALID_VALUE);
        expect_one_misuse("is not a permutation");
    }
}

// An SPD matrix with the full view is read as its upper triangle: upper-only
// arrays are the whole matrix, lower-only arrays its diagonal, and entries
// below the diagonal change nothing (with their own ordering and with METIS's).
TEST(CudssTreeLayout, SpdFullViewReadsTheUpperTriangle) {
    const Csr a = grid_laplacian(24, 24, 1, 5, 0.1);
    const NodeNdp nd = node_ndp(a, kParts);
    const std::vector<double> b = test_rhs(a.n);
    const Csr upper = triangle(a, true), lower = triangle(a, false);
    for (bool user : {false, true}) {
        SCOPED_TRACE(user ? "METIS ordering" : "own ordering");
        {
            CudssRun run(upper);
            if (user) {
                ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
                ASSERT_EQ(run.perm(nd.perm), CUDSS_STATUS_SUCCESS);
                ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
            }
            ASSERT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
            EXPECT_LT(residual(a, run.solve(b), b), 1e-10);
        }
        {
            CudssRun run(lower);
            if (user) {
                ASSERT_EQ(run.levels(kLevels), CUDSS_STATUS_SUCCESS);
                ASSERT_EQ(run.perm(nd.perm), CUDSS_STATUS_SUCCESS);
                ASSERT_EQ(run.tree(nd.sizes), CUDSS_STATUS_SUCCESS);
            }
            ASSERT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
            const std::vector<double> x = run.solve(b);
            for (int i = 0; i < a.n; ++i) {
                double d = 0;
                for (int k = lower.indptr[i]; k < lower.indptr[i + 1]; ++k)
                    if (lower.indices[k] == i) d += lower.values[k];
                EXPECT_NEAR(x[i], b[i] / d, 1e-12 * std::abs(b[i] / d) + 1e-15);
            }
        }
    }
    // Entries below the diagonal are read by no phase: garbage there changes nothing.
    Csr noisy = a;
    for (int r = 0; r < a.n; ++r)
        for (int k = a.indptr[r]; k < a.indptr[r + 1]; ++k)
            if (a.indices[k] < r) noisy.values[k] = 1e6 * (r % 7 - 3);
    CudssRun run(noisy);
    ASSERT_EQ(run.factor(), CUDSS_STATUS_SUCCESS);
    EXPECT_LT(residual(a, run.solve(b), b), 1e-10);
}

// Entries below the diagonal are still bounds-checked when a phase reads the
// arrays.
TEST(CudssTreeLayout, EntriesBelowTheDiagonalAreBoundsChecked) {
    Csr a = grid_laplacian(5, 1, 1, 5, 0.5);
    for (int k = a.indptr[1]; k < a.indptr[2]; ++k)
        if (a.indices[k] == 0) a.indices[k] = -1;  // row 1's entry (1, 0)
    CudssRun run(a);
    EXPECT_EQ(run.phase(CUDSS_PHASE_REORDERING), CUDSS_STATUS_INVALID_VALUE);
    expect_one_misuse("column index outside 0 .. n-1");
}

#endif  // TARVO_GPU_STANDIN
