// cuDSS backend: clean failure without a CUDA device; with a device,
// residuals of every solve form, device views, the environment switches,
// intake checks, new matrices without a reset, a matrix that is not SPD and
// reset. In the stand-in build (TARVO_GPU_STANDIN) the device is the host
// stand-in of the CUDA runtime and cuDSS: every test then also checks that the
// backend used both only as documented, and failure injection makes each
// call fail in turn.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "solver_fixtures.h"
#include "solvers/cuda_services.h"
#include "solvers/cudss_solver.h"

#if defined(TARVO_GPU_STANDIN)
#include "gpu_standin/control.h"
#endif

using namespace tarvo;
using namespace tarvo::test;

namespace {

const char* const kFatal = "CUDSSSolver: fatal error (see log above for details)";

// Sets (or, with nullopt, removes) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Removes the four variables the backend reads, so a test starts from none.
struct CleanEnv {
    ScopedEnv a{"ZT_CUDSS_THREADING_LIB", std::nullopt};
    ScopedEnv b{"CUDSS_THREADING_LIB", std::nullopt};
    ScopedEnv c{"ZT_CUDSS_MT_STRICT", std::nullopt};
    ScopedEnv d{"ZT_CUDSS_HOST_NTHREADS", std::nullopt};
};

bool has_device() { return cuda_device_count() > 0; }

#define SKIP_WITHOUT_DEVICE() \
    if (!has_device()) GTEST_SKIP() << "no CUDA device"

// Stand-in build: starts each test from clean failure plans, counts and
// misuse log.
void reset_standin() {
#if defined(TARVO_GPU_STANDIN)
    gpu_standin::reset();
#endif
}

// Stand-in build: watches one device test. At its end the backend has used
// the CUDA runtime and cuDSS only as documented (no invalid pointer, size,
// phase order, ordering or matrix) and left no buffer or library object.
class DocumentedUse {
public:
    void start() {
        reset_standin();
#if defined(TARVO_GPU_STANDIN)
        buffers_ = gpu_standin::live_buffers();
        objects_ = gpu_standin::live_objects();
#endif
    }
    void check() const {
#if defined(TARVO_GPU_STANDIN)
        EXPECT_EQ(gpu_standin::misuse(), std::vector<std::string>{});
        EXPECT_EQ(gpu_standin::live_buffers(), buffers_);
        EXPECT_EQ(gpu_standin::live_objects(), objects_);
#endif
    }

private:
    std::size_t buffers_ = 0, objects_ = 0;
};

// Tests that need a device (Base: the gtest fixture base).
template <typename Base>
class DeviceTest : public Base {
protected:
    void SetUp() override {
        use_.start();
        if (!has_device()) GTEST_SKIP() << "no CUDA device";
    }
    void TearDown() override { use_.check(); }
    DocumentedUse use_;
};

class CudssSolver : public DeviceTest<::testing::Test> {};

// Tests of the paths without a device; the stand-in build reports none.
class CudssWithoutDevice : public ::testing::Test {
protected:
    void SetUp() override {
        reset_standin();
#if defined(TARVO_GPU_STANDIN)
        gpu_standin::set_device_count(0);
#endif
        if (has_device()) GTEST_SKIP() << "a CUDA device is present";
    }
    void TearDown() override { reset_standin(); }
};

// Gives the tests read access to the solver's device-side members.
template <typename Scalar>
class CudssProbe : public CUDSSSolver<Scalar> {
public:
    using CUDSSSolver<Scalar>::rowOffsets_dev;
    using CUDSSSolver<Scalar>::colIndices_dev;
    using CUDSSSolver<Scalar>::values_dev;
    using CUDSSSolver<Scalar>::matA;
    using CUDSSSolver<Scalar>::matB;
    using CUDSSSolver<Scalar>::matX;
    using CUDSSSolver<Scalar>::bvalues_dev;
    using CUDSSSolver<Scalar>::xvalues_dev;
    using CUDSSSolver<Scalar>::matrixSet;
    using CUDSSSolver<Scalar>::ownsMatrixBuffers;
    using CUDSSSolver<Scalar>::owned_host_outer_;
    using CUDSSSolver<Scalar>::owned_host_inner_;
    using CUDSSSolver<Scalar>::copyDeviceMatrixPatternToHost;

    int levelCount() {
        int levels = -1;
        size_t written = 0;
        cudssConfigGet(this->config, CUDSS_CONFIG_ND_NLEVELS, &levels, sizeof(int), &written);
        return levels;
    }
};

// A device copy of a host array, freed with the object.
template <typename T>
class DeviceArray {
public:
    explicit DeviceArray(const std::vector<T>& host) : n_(host.size()) {
        if (cudaMalloc(reinterpret_cast<void**>(&ptr_), n_ * sizeof(T)) != cudaSuccess)
            throw std::runtime_error("cudaMalloc failed in the test");
        cudaMemcpy(ptr_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~DeviceArray() { cudaFree(ptr_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    T* get() { return ptr_; }
    std::vector<T> to_host() const {
        std::vector<T> h(n_);
        cudaMemcpy(h.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost);
        return h;
    }

private:
    T* ptr_ = nullptr;
    size_t n_;
};

template <typename Scalar>
SparseMatrixView<Scalar> device_view(DeviceArray<int>& p, DeviceArray<int>& i,
                                     DeviceArray<Scalar>& x, int n, int nnz,
                                     SparseFormat format = SparseFormat::CSR) {
    return SparseMatrixView<Scalar>{n, n, nnz, p.get(), i.get(), x.get(), format,
                                    MemoryLocation::DEVICE};
}

}  // namespace

// ---------------------------------------------------------------------------
// Without a device: construction stops at the handle with one error line.
// ---------------------------------------------------------------------------

template <typename Scalar>
void expect_clean_construction_failure(bool through_factory) {
    LogCapture log;
    const std::string text = message_of<std::runtime_error>([&] {
        if (through_factory)
            delete LinSysSolver<Scalar>::create(LinSysSolverType::GPU_CUDSS);
        else
            CUDSSSolver<Scalar> s;
    });
    EXPECT_EQ(text, kFatal);
    const auto records = log.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, spdlog::level::err);
    EXPECT_TRUE(std::regex_match(
        records[0].second,
        std::regex("CUDSSSolver::constructor - cudssCreate failed with status: -?[0-9]+")))
        << records[0].second;
}

TEST_F(CudssWithoutDevice, ConstructionThrowsTheFatalErrorAfterOneLine) {
    CleanEnv clean;
    expect_clean_construction_failure<double>(true);
    expect_clean_construction_failure<float>(true);
    expect_clean_construction_failure<double>(false);
    expect_clean_construction_failure<float>(false);
}

// The environment is read only after the handle exists: with every variable
// set, the failed handle is still the only line and nothing else is tried.
TEST_F(CudssWithoutDevice, EnvironmentIsNotReadBeforeTheHandle) {
    ScopedEnv a("ZT_CUDSS_THREADING_LIB", "/nonexistent/libcudss_mtlayer.so");
    ScopedEnv b("CUDSS_THREADING_LIB", "/nonexistent/other.so");
    ScopedEnv c("ZT_CUDSS_MT_STRICT", "1");
    ScopedEnv d("ZT_CUDSS_HOST_NTHREADS", "4");
    expect_clean_construction_failure<double>(true);
}

TEST_F(CudssWithoutDevice, RepeatedFailuresStayClean) {
    CleanEnv clean;
    for (int k = 0; k < 20; ++k)
        EXPECT_THROW(CUDSSSolver<double>(), std::runtime_error);
}

// ---------------------------------------------------------------------------
// With a device
// ---------------------------------------------------------------------------

// (grid case, single precision, system ordering)
class CudssResiduals
    : public DeviceTest<::testing::TestWithParam<std::tuple<std::string, bool, bool>>> {};

TEST_P(CudssResiduals, AreSmall) {
    SKIP_WITHOUT_DEVICE();
    const auto& [name, single, system_ordering] = GetParam();
    for (const ResidualCase& c : residual_cases()) {
        if (c.name != name) continue;
        EXPECT_LT(case_residual(LinSysSolverType::GPU_CUDSS, c, single, false, system_ordering),
                  c.tolerance(single));
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, CudssResiduals,
                         ::testing::Combine(::testing::Values("grid2d_40x40",
                                                              "grid3d_12x12x12_27pt"),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "_float" : "_double") +
                                    (std::get<2>(info.param) ? "_system" : "_own");
                         });

TEST_F(CudssSolver, FactoryTypeAndFactorSize) {
    SKIP_WITHOUT_DEVICE();
    auto s = make_solver<double>(LinSysSolverType::GPU_CUDSS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type(), LinSysSolverType::GPU_CUDSS);
    EXPECT_NE(dynamic_cast<CUDSSSolver<double>*>(s.get()), nullptr);
    TypedCsc<double> m = typed<double>(grid_laplacian(6, 5, 1, 5, 0.1));
    EXPECT_EQ(s->getFactorNNZ(), 0);
    order_and_factor(*s, m);
    EXPECT_EQ(s->getFactorNNZ(), 0);
}

namespace {

// SPD Laplacian of a mesh's vertex graph, shifted by 0.5 on the diagonal.
Csr mesh_laplacian(const std::string& path) {
    const Csr g = read_off_mesh(path);
    std::vector<int> r, c;
    std::vector<double> v;
    for (int i = 0; i < g.n; ++i) {
        r.push_back(i);
        c.push_back(i);
        v.push_back(g.indptr[i + 1] - g.indptr[i] + 0.5);
        for (int k = g.indptr[i]; k < g.indptr[i + 1]; ++k) {
            if (g.indices[k] == i) continue;
            r.push_back(i);
            c.push_back(g.indices[k]);
            v.push_back(-1.0);
        }
    }
    return from_triplets(g.n, r, c, v);
}

}  // namespace

// The system's ordering reaches cuDSS with its tree: trees of 3 to 1023
// nodes go with the level count floor(log2(tree size + 1)), which survives a
// reset; the one-node tree of a single patch goes as the permutation alone,
// leaving the level count as it was (cuDSS refuses levels below 2). Every
// case solves, and the stand-in saw a permutation whose blocks agree with
// the tree in cuDSS's layout.
TEST_F(CudssSolver, SystemOrderingPassesTreeAndLevelCount) {
    SKIP_WITHOUT_DEVICE();
    CleanEnv clean;
    struct Case {
        std::string name;
        Csr a;
        int nd_levels, patch_size, tree_size;
    };
    const std::vector<Case> cases = {
        {"one patch", grid_laplacian(12, 12, 1, 5, 0.1), 9, 512, 1},
        {"2D grid, 3 nodes", grid_laplacian(20, 20, 1, 5, 0.1), 1, 64, 3},
        {"2D grid, 7 nodes", grid_laplacian(40, 30, 1, 9, 0.1), 2, 64, 7},
        {"2D grid, 63 nodes", grid_laplacian(60, 60, 1, 5, 0.1), 5, 16, 63},
        {"3D grid, 1023 nodes", grid_laplacian(16, 16, 16, 7, 0.1), 9, 4, 1023},
        {"mesh", mesh_laplacian(data_dir() + "/meshes/bunny_small.off"), 4, 32, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypedCsc<double> m = typed<double>(c.a);
        CudssProbe<double> s;
        const int default_levels = s.levelCount();
        LogCapture log;
        set_matrix(s, m);
        Options opts;
        opts.nd_levels = c.nd_levels;
        opts.patch_size = c.patch_size;
        s.ordering(opts);
        const auto& r = s.orderingResult();
        ASSERT_TRUE(is_permutation(r.perm, c.a.n));
        ASSERT_EQ(static_cast<int>(r.etree.size()), c.tree_size);
        EXPECT_TRUE(log.contains("CUDSS: Reusing user-defined permutation (size=" +
                                 std::to_string(c.a.n) + ") and etree (size=" +
                                 std::to_string(c.tree_size) + ")"));
        const int levels =
            c.tree_size == 1 ? default_levels : static_cast<int>(std::log2(c.tree_size + 1.0));
        EXPECT_EQ(log.contains("CUDSS: Number of levels in the etree: " + std::to_string(levels)),
                  c.tree_size > 1);
        EXPECT_EQ(log.contains("CUDSS: One-node etree: passing the user permutation alone"),
                  c.tree_size == 1);
        EXPECT_EQ(s.levelCount(), levels);
        s.analyze_pattern();
        s.factorize();
        EXPECT_LT(columns_residual(s, c.a, 2), 1e-10);

        s.resetSolver();
        EXPECT_EQ(s.N, 0);
        set_matrix(s, m);
        s.analyze_pattern();  // default reordering, level count kept
        EXPECT_TRUE(log.contains("CUDSS: Using default reordering"));
        EXPECT_EQ(s.levelCount(), levels);
        s.factorize();
        EXPECT_LT(columns_residual(s, c.a, 2), 1e-10);
    }
}

// A second reordering of the same matrix never inherits the first one's
// tree: a tree ordering, then a one-node ordering, then cuDSS's own ordering,
// then a tree ordering again all solve.
TEST_F(CudssSolver, ReorderingsOfOneMatrixDoNotMix) {
    SKIP_WITHOUT_DEVICE();
    const Csr a = grid_laplacian(30, 30, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    CudssProbe<double> s;
    set_matrix(s, m);
    Options tree;
    tree.patch_size = 32;
    tree.nd_levels = 3;
    Options one_node;
    one_node.nd_levels = 0;
    std::vector<int> no_perm, no_tree;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        if (step == 2)
            s.ordering(no_perm, no_tree);
        else
            s.ordering(step == 1 ? one_node : tree);
        s.analyze_pattern();
        s.factorize();
        EXPECT_LT(columns_residual(s, a, 1), 1e-10);
    }
}

// A user ordering that cuDSS would read unchecked is refused before cuDSS
// sees it: a permutation that is not one, a tree that is not complete or
// whose sizes do not sum to N.
TEST_F(CudssSolver, UserOrderingIsCheckedBeforeCuDSS) {
    SKIP_WITHOUT_DEVICE();
    const Csr path = grid_laplacian(5, 1, 1, 5, 0.5);
    TypedCsc<double> m = typed<double>(path);
    const std::vector<std::tuple<std::string, std::vector<int>, std::vector<int>, std::string>>
        cases = {
            {"repeated entry", {3, 4, 0, 1, 1}, {2, 2, 1}, "not a permutation"},
            {"entry out of range", {3, 4, 0, 1, 5}, {2, 2, 1}, "not a permutation"},
            {"sizes sum to 6", {3, 4, 0, 1, 2}, {2, 2, 2}, "sum to N"},
            {"two entries", {3, 4, 0, 1, 2}, {4, 1}, "2^L - 1"},
            {"negative size", {3, 4, 0, 1, 2}, {3, 3, -1}, "non-negative"},
        };
    for (auto [name, perm, etree, what] : cases) {
        SCOPED_TRACE(name);
        CudssProbe<double> s;
        set_matrix(s, m);
        const std::string text =
            message_of<std::invalid_argument>([&] { s.ordering(perm, etree); });
        EXPECT_NE(text.find(what), std::string::npos) << text;
    }
}

// Which triangle cuDSS reads: upper-only CSR arrays (the lower triangle in
// CSC terms, as the CPU backends take it) solve the full matrix; arrays that
// cuDSS would misread (lower-only CSR arrays, unequal triangles) are refused
// at the host and the device intake, and the previous matrix stays in use.
TEST_F(CudssSolver, IntakeReadsTheUpperTriangleOfTheRows) {
    SKIP_WITHOUT_DEVICE();
    const Csr full = grid_laplacian(7, 6, 1, 9, 0.1);
    Csr lower_rows;  // CSR arrays of the part on and below the diagonal
    lower_rows.n = full.n;
    for (int r = 0; r < full.n; ++r) {
        for (int k = full.indptr[r]; k < full.indptr[r + 1]; ++k)
            if (full.indices[k] <= r) {
                lower_rows.indices.push_back(full.indices[k]);
                lower_rows.values.push_back(full.values[k]);
            }
        lower_rows.indptr.push_back(static_cast<int>(lower_rows.indices.size()));
    }
    Csr unequal = full;
    for (int k = full.indptr[5]; k < full.indptr[6]; ++k)
        if (unequal.indices[k] < 5) unequal.values[k] *= 0.5;
    const std::string rule =
        ": cuDSS reads the upper triangle of the CSR arrays (the lower triangle in CSC terms); "
        "an entry below the diagonal is allowed only where its mirror above holds the same "
        "value: entry (row ";
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device intake" : "host intake");
        const std::string who =
            device ? "CUDSSSolver::setMatrix(device)" : "CUDSSSolver::setMatrix";
        // Every array handed over outlives the solvers (declared first).
        std::deque<TypedCsc<double>> host;
        std::deque<DeviceArray<int>> dev_index;
        std::deque<DeviceArray<double>> dev_values;
        auto intake = [&](CudssProbe<double>& s, const Csr& a) {
            TypedCsc<double>& m = host.emplace_back(typed<double>(a));
            if (!device) return set_matrix(s, m);
            DeviceArray<int>& p = dev_index.emplace_back(m.indptr);
            DeviceArray<int>& i = dev_index.emplace_back(m.indices);
            DeviceArray<double>& x = dev_values.emplace_back(m.values);
            SparseMatrixView<double> v = device_view(p, i, x, m.n, m.nnz());
            s.setMatrix(v);
        };
        auto expect_solves_full = [&](CudssProbe<double>& s) {
            s.ordering(Options{});
            s.analyze_pattern();
            s.factorize();
            EXPECT_LT(columns_residual(s, full, 2), 1e-10);
        };
        CudssProbe<double> s, upper;
        intake(s, full);
        expect_solves_full(s);
        intake(upper, lower_triangle(full));
        expect_solves_full(upper);
        for (const auto& [name, bad] : std::vector<std::pair<std::string, Csr>>{
                 {"lower-only rows", lower_rows}, {"unequal triangles", unequal}}) {
            SCOPED_TRACE(name);
            const std::string text =
                message_of<std::invalid_argument>([&] { intake(upper, bad); });
            EXPECT_EQ(text.rfind(who + rule, 0), 0u) << text;
            EXPECT_EQ(upper.N, full.n);
            EXPECT_LT(columns_residual(upper, full, 1), 1e-10);  // previous matrix in use
        }
    }
}

// ZT_CUDSS_MT_STRICT accepts exactly 1, true, TRUE, on, ON: with a threading
// library cuDSS rejects, strict mode makes construction fail, otherwise a
// warning is written and the solver works single-threaded.
TEST_F(CudssSolver, StrictModeSpellings) {
    SKIP_WITHOUT_DEVICE();
    CleanEnv clean;
    ScopedEnv lib("ZT_CUDSS_THREADING_LIB", "/nonexistent/libno_threading_layer.so");
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true},     {"true", true},  {"TRUE", true}, {"on", true},  {"ON", true},
        {"True", false}, {"yes", false},  {"0", false},   {"", false},   {"1 ", false},
        {std::nullopt, false}};
    for (const auto& [value, strict] : cases) {
        SCOPED_TRACE(value ? "'" + *value + "'" : "unset");
        ScopedEnv env("ZT_CUDSS_MT_STRICT", value);
        LogCapture log;
        if (strict) {
            EXPECT_EQ(message_of<std::runtime_error>([] { CUDSSSolver<double> s; }), kFatal);
            EXPECT_TRUE(log.contains("with strict mode enabled"));
        } else {
            EXPECT_NO_THROW(CUDSSSolver<double>());
            EXPECT_TRUE(log.contains("; falling back to single-threaded reordering"));
        }
    }
}

TEST_F(CudssSolver, EnvironmentLines) {
    SKIP_WITHOUT_DEVICE();
    {
        CleanEnv clean;
        LogCapture log;
        CUDSSSolver<float> s;
        EXPECT_TRUE(log.contains(
            "CUDSSSolver: MT mode not configured (set CUDSS_THREADING_LIB or "
            "ZT_CUDSS_THREADING_LIB to enable)"));
        EXPECT_FALSE(log.contains("ZT_CUDSS_HOST_NTHREADS"));
    }
    {
        CleanEnv clean;
        ScopedEnv n("ZT_CUDSS_HOST_NTHREADS", "");
        LogCapture log;
        CUDSSSolver<float> s;
        EXPECT_TRUE(log.contains(
            "CUDSSSolver: ZT_CUDSS_HOST_NTHREADS is set but this cuDSS build does not expose "
            "CUDSS_CONFIG_HOST_NTHREADS"));
    }
}

// Host intake checks, array reuse and the host intake after a device intake.
TEST_F(CudssSolver, HostIntake) {
    SKIP_WITHOUT_DEVICE();
    Csr a = grid_laplacian(5, 5, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    CudssProbe<double> s;
    set_matrix(s, m);
    int* rows_dev = s.rowOffsets_dev;
    {
        LogCapture log;
        EXPECT_EQ(message_of<std::runtime_error>([&] { s.setMatrix(nullptr, nullptr, nullptr, 0, 5); }),
                  kFatal);
        EXPECT_TRUE(log.contains("CUDSSSolver::setMatrix - Invalid dimensions: N=0, NNZ=5"));
        EXPECT_FALSE(log.contains("Null pointer"));
        EXPECT_EQ(message_of<std::runtime_error>(
                      [&] { s.setMatrix(m.indptr.data(), nullptr, m.values.data(), m.n, m.nnz()); }),
                  kFatal);
        EXPECT_TRUE(log.contains("CUDSSSolver::setMatrix - Null pointer passed"));
    }
    SparseMatrixView<double> wide{m.n, m.n + 1, m.nnz(), m.indptr.data(), m.indices.data(),
                                  m.values.data(), SparseFormat::CSR, MemoryLocation::HOST};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.setMatrix(wide); }),
              "LinSysSolver::setMatrix received invalid matrix dimensions");
    EXPECT_EQ(s.N, a.n);
    EXPECT_EQ(s.rowOffsets_dev, rows_dev);  // previous matrix untouched
    SparseMatrixView<double> host = wide;
    host.cols = m.n;
    s.setMatrix(host);  // same N and NNZ: arrays reused
    EXPECT_EQ(s.rowOffsets_dev, rows_dev);
    EXPECT_TRUE(s.ownsMatrixBuffers);

    // Device intake, then a host intake: the caller's arrays are never freed.
    DeviceArray<int> p(m.indptr), i(m.indices);
    DeviceArray<double> x(m.values);
    SparseMatrixView<double> v = device_view(p, i, x, m.n, m.nnz());
    s.setMatrix(v);
    EXPECT_EQ(s.rowOffsets_dev, p.get());
    EXPECT_FALSE(s.ownsMatrixBuffers);
    set_matrix(s, m);
    EXPECT_NE(s.rowOffsets_dev, p.get());
    EXPECT_TRUE(s.ownsMatrixBuffers);
    EXPECT_EQ(p.to_host(), m.indptr);  // still valid device memory
    s.analyze_pattern();
    s.factorize();
    EXPECT_LT(columns_residual(s, a, 1), 1e-10);
}

// Device CSR matrix with device dense views (rhs ld = rows + 8), and the
// host copy of its pattern for the system's ordering.
TEST_F(CudssSolver, DeviceMatrixAndDeviceViews) {
    SKIP_WITHOUT_DEVICE();
    Csr a = grid_laplacian(8, 7, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    DeviceArray<int> p(m.indptr), i(m.indices);
    DeviceArray<double> x(m.values);
    CudssProbe<double> s;
    SparseMatrixView<double> v = device_view(p, i, x, m.n, m.nnz());
    s.setMatrix(v);
    s.copyDeviceMatrixPatternToHost();
    EXPECT_EQ(s.owned_host_outer_, m.indptr);
    EXPECT_EQ(s.owned_host_inner_, m.indices);
    s.ordering(Options{});
    EXPECT_TRUE(is_permutation(s.orderingResult().perm, a.n));
    s.analyze_pattern();
    s.factorize();

    const int n = a.n, k = 3, ld = n + 8;
    std::vector<double> b = test_rhs<double>(n, k);
    std::vector<double> b_padded(static_cast<size_t>(ld) * k, 0.0);
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < n; ++r) b_padded[static_cast<size_t>(c) * ld + r] = b[c * n + r];
    DeviceArray<double> b_dev(b_padded), x_dev(std::vector<double>(b.size(), 0.0));
    DenseMatrixView<double> rhs{b_dev.get(), n, k, ld, MemoryLocation::DEVICE};
    DenseMatrixView<double> out{x_dev.get(), n, k, n, MemoryLocation::DEVICE};
    s.solve(rhs, out);
    std::vector<double> sol = x_dev.to_host();
    EXPECT_LT(relative_residual(a, sol.data(), b.data(), k), 1e-10);
    EXPECT_EQ(s.matB, nullptr);
    EXPECT_EQ(s.bvalues_dev, nullptr);

    // Device rhs with a host result: only the result is staged.
    std::vector<double> host_sol(b.size(), 0.0);
    DenseMatrixView<double> host_out{host_sol.data(), n, k, 0, MemoryLocation::HOST};
    s.solve(rhs, host_out);
    EXPECT_LT(relative_residual(a, host_sol.data(), b.data(), k), 1e-10);
    EXPECT_EQ(b_dev.to_host(), b_padded);

    s.resetSolver();
    s.copyDeviceMatrixPatternToHost();  // nothing to copy after a reset
    EXPECT_TRUE(s.owned_host_outer_.empty());
    EXPECT_EQ(p.to_host(), m.indptr);  // the caller's arrays survive the reset
}

TEST_F(CudssSolver, DeviceIntakeChecks) {
    SKIP_WITHOUT_DEVICE();
    TypedCsc<double> m = typed<double>(grid_laplacian(4, 4, 1, 5, 0.1));
    DeviceArray<int> p(m.indptr), i(m.indices);
    DeviceArray<double> x(m.values);
    CudssProbe<double> s;
    set_matrix(s, m);
    SparseMatrixView<double> csc = device_view(p, i, x, m.n, m.nnz(), SparseFormat::CSC);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.setMatrix(csc); }),
              "CUDSSSolver::setMatrix(device) expects CSR device matrix views");
    EXPECT_TRUE(s.ownsMatrixBuffers);  // previous host matrix still in place

    SparseMatrixView<double> bad = device_view(p, i, x, 4, 10);
    bad.cols = 5;
    LogCapture log;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.setMatrix(bad); }), kFatal);
    EXPECT_TRUE(log.contains("CUDSSSolver::setMatrix(device) - Invalid dimensions: 4x5, NNZ=10"));
    SparseMatrixView<double> null_values = device_view(p, i, x, m.n, m.nnz());
    null_values.values = nullptr;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.setMatrix(null_values); }), kFatal);
    EXPECT_TRUE(log.contains("CUDSSSolver::setMatrix(device) - Null pointer passed"));
    EXPECT_EQ(s.N, m.n);
}

// Size and packing checks of the solves.
TEST_F(CudssSolver, SolveChecks) {
    SKIP_WITHOUT_DEVICE();
    Csr a = grid_laplacian(5, 4, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    CudssProbe<double> s;
    order_and_factor(s, m);
    const int n = a.n;
    LogCapture log;

    LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(n + 1);
    LinSysSolver<double>::Vector x = LinSysSolver<double>::Vector::Constant(2, 7.0);
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.solve(b, x); }), kFatal);
    EXPECT_TRUE(log.contains("CUDSSSolver::solve - RHS size " + std::to_string(n + 1) +
                             " doesn't match matrix size " + std::to_string(n)));
    EXPECT_EQ(x.size(), 2);

    LinSysSolver<double>::Matrix B = LinSysSolver<double>::Matrix::Ones(n + 1, 2), X;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.solve(B, X); }), kFatal);
    EXPECT_EQ(X.rows(), n + 1);
    EXPECT_TRUE(log.contains("CUDSSSolver::solve - RHS rows " + std::to_string(n + 1) +
                             " doesn't match matrix size " + std::to_string(n)));

    std::vector<double> hb(static_cast<size_t>(n + 1) * 2, 1.0), hx(hb.size(), 0.0);
    DenseMatrixView<double> rhs{hb.data(), n, 2, n + 1, MemoryLocation::HOST};
    DenseMatrixView<double> res{hx.data(), n, 2, n + 1, MemoryLocation::HOST};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.solve(rhs, res); }),
              "CUDSSSolver::solve host RHS views must be packed column-major");
    rhs.ld = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.solve(rhs, res); }),
              "CUDSSSolver::solve host result views must be packed column-major");
    res.cols = 1;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.solve(rhs, res); }), kFatal);
    EXPECT_TRUE(log.contains("CUDSSSolver::solve - incompatible dense dimensions"));
    res.cols = 2;
    res.values = nullptr;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.solve(rhs, res); }), kFatal);
    EXPECT_TRUE(log.contains("CUDSSSolver::solve - Null dense pointer passed"));

    // Packed views (ld 0 and ld rows) and the Eigen block give the same solution.
    res.values = hx.data();
    res.ld = n;
    s.solve(rhs, res);
    LinSysSolver<double>::Matrix B2 =
        Eigen::Map<LinSysSolver<double>::Matrix>(hb.data(), n, 2), X2;
    s.solve(B2, X2);
    for (int k = 0; k < 2 * n; ++k) EXPECT_NEAR(X2.data()[k], hx[k], 1e-10 * std::abs(hx[k]));
    EXPECT_LT(relative_residual(a, hx.data(), hb.data(), 2), 1e-10);
}

TEST_F(CudssSolver, ResetTwice) {
    SKIP_WITHOUT_DEVICE();
    TypedCsc<float> m = typed<float>(grid_laplacian(4, 4, 1, 5, 0.1));
    CudssProbe<float> s;
    order_and_factor(s, m);
    LogCapture log;
    s.resetSolver();
    s.resetSolver();
    EXPECT_EQ(s.N, 0);
    EXPECT_EQ(s.matA, nullptr);
    EXPECT_FALSE(s.matrixSet);
    EXPECT_TRUE(s.orderingResult().perm.empty());
    EXPECT_TRUE(log.contains("CUDSSSolver::resetSolver - Solver state reset successfully"));
    order_and_factor(s, m);
    EXPECT_LT(columns_residual(s, grid_laplacian(4, 4, 1, 5, 0.1), 1), 1e-4);
}

// The vector solve writes its five lines in order; the block solve writes
// only its size line. Both solve correctly.
TEST_F(CudssSolver, SolveLogLines) {
    SKIP_WITHOUT_DEVICE();
    Csr a = grid_laplacian(6, 6, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    CudssProbe<double> s;
    order_and_factor(s, m);
    const std::string n = std::to_string(a.n);
    std::vector<double> b = test_rhs<double>(a.n, 2);

    LinSysSolver<double>::Vector bv = Eigen::Map<LinSysSolver<double>::Vector>(b.data(), a.n), xv;
    {
        LogCapture log;
        s.solve(bv, xv);
        const std::vector<std::string> expected = {
            "CUDSSSolver::solve - Matrix size: " + n + ", RHS size: " + n,
            "Creating RHS dense matrix: N=" + n + ", ncols=1, ld=" + n,
            "Creating solution dense matrix: N=" + n + ", ncols=1, ld=" + n,
            "Executing CUDSS solve phase...", "CUDSS solve completed successfully"};
        EXPECT_EQ(log.lines(), expected);
    }
    EXPECT_LT(relative_residual(a, xv.data(), b.data(), 1), 1e-10);
    EXPECT_EQ(s.bvalues_dev, nullptr);
    EXPECT_EQ(s.xvalues_dev, nullptr);

    LinSysSolver<double>::Matrix B = Eigen::Map<LinSysSolver<double>::Matrix>(b.data(), a.n, 2), X;
    {
        LogCapture log;
        s.solve(B, X);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"CUDSSSolver::solve - Matrix size: " + n + ", nrhs: 2"});
    }
    EXPECT_LT(relative_residual(a, X.data(), b.data(), 2), 1e-10);
}

// A permutation without a tree, or a tree whose permutation has another
// length, leaves the reordering to cuDSS.
TEST_F(CudssSolver, DefaultReorderingWithoutUsableTree) {
    SKIP_WITHOUT_DEVICE();
    Csr a = grid_laplacian(5, 6, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    std::vector<int> identity(a.n);
    for (int k = 0; k < a.n; ++k) identity[k] = k;
    std::vector<int> short_perm(identity.begin(), identity.end() - 1);
    const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
        {identity, {}}, {short_perm, {a.n}}};
    for (auto [perm, etree] : cases) {
        SCOPED_TRACE("perm size " + std::to_string(perm.size()));
        CudssProbe<double> s;
        set_matrix(s, m);
        LogCapture log;
        s.ordering(perm, etree);
        EXPECT_TRUE(log.contains("CUDSS: Using default reordering"));
        EXPECT_FALSE(log.contains("CUDSS: Reusing user-defined permutation"));
        s.analyze_pattern();
        s.factorize();
        EXPECT_LT(columns_residual(s, a, 1), 1e-10);
    }
}

// ---------------------------------------------------------------------------
// Every solve form, new matrices without a reset, a matrix that is not SPD
// ---------------------------------------------------------------------------

namespace {

enum class SolveForm {
    Vector,
    Block,
    HostViews,
    DeviceViews,
    DeviceRhsHostResult,
    HostRhsDeviceResult
};

// Solves the k packed columns of b (n rows) through one solve form; device
// right-hand sides get a padded leading dimension n + 3.
template <typename Scalar>
std::vector<Scalar> solve_form(LinSysSolver<Scalar>& s, SolveForm form, std::vector<Scalar>& b,
                               int n, int k) {
    using Vector = typename LinSysSolver<Scalar>::Vector;
    using Matrix = typename LinSysSolver<Scalar>::Matrix;
    std::vector<Scalar> x(b.size(), Scalar(0));
    if (form == SolveForm::Vector) {
        Vector bv = Eigen::Map<Vector>(b.data(), n), xv;
        s.solve(bv, xv);
        std::copy(xv.data(), xv.data() + n, x.begin());
        return x;
    }
    if (form == SolveForm::Block) {
        Matrix B = Eigen::Map<Matrix>(b.data(), n, k), X;
        s.solve(B, X);
        std::copy(X.data(), X.data() + static_cast<size_t>(n) * k, x.begin());
        return x;
    }
    if (form == SolveForm::HostViews) return solve_columns(s, b, n, k);

    const int ld = n + 3;
    std::vector<Scalar> padded(static_cast<size_t>(ld) * k, Scalar(0));
    for (int c = 0; c < k; ++c)
        std::copy(b.begin() + static_cast<size_t>(c) * n,
                  b.begin() + static_cast<size_t>(c + 1) * n,
                  padded.begin() + static_cast<size_t>(c) * ld);
    DeviceArray<Scalar> b_dev(padded), x_dev(x);
    DenseMatrixView<Scalar> rhs_dev{b_dev.get(), n, k, ld, MemoryLocation::DEVICE};
    DenseMatrixView<Scalar> out_dev{x_dev.get(), n, k, n, MemoryLocation::DEVICE};
    DenseMatrixView<Scalar> rhs_host{b.data(), n, k, n, MemoryLocation::HOST};
    DenseMatrixView<Scalar> out_host{x.data(), n, k, 0, MemoryLocation::HOST};
    if (form == SolveForm::DeviceViews) {
        s.solve(rhs_dev, out_dev);
        return x_dev.to_host();
    }
    if (form == SolveForm::DeviceRhsHostResult) {
        s.solve(rhs_dev, out_host);
        return x;
    }
    s.solve(rhs_host, out_dev);
    return x_dev.to_host();
}

template <typename Scalar>
double tolerance() {
    return std::is_same_v<Scalar, float> ? 1e-4 : 1e-10;
}

// Every solve form, with the system's ordering and with cuDSS's own.
template <typename Scalar>
void expect_small_residuals_of_every_form() {
    const Csr a = grid_laplacian(9, 8, 1, 5, 0.1);
    TypedCsc<Scalar> m = typed<Scalar>(a);
    const int k = 3;
    for (bool system_ordering : {true, false}) {
        CUDSSSolver<Scalar> s;
        set_matrix(s, m);
        if (system_ordering) s.ordering(Options{});
        s.analyze_pattern();
        s.factorize();
        for (SolveForm form : {SolveForm::Vector, SolveForm::Block, SolveForm::HostViews,
                               SolveForm::DeviceViews, SolveForm::DeviceRhsHostResult,
                               SolveForm::HostRhsDeviceResult}) {
            SCOPED_TRACE(std::string(system_ordering ? "system" : "own") + " ordering, form " +
                         std::to_string(static_cast<int>(form)));
            const int cols = form == SolveForm::Vector ? 1 : k;
            std::vector<Scalar> b = test_rhs<Scalar>(a.n, cols, 31u);
            std::vector<Scalar> x = solve_form(s, form, b, a.n, cols);
            EXPECT_LT(relative_residual(a, x.data(), b.data(), cols), tolerance<Scalar>());
        }
    }
}

}  // namespace

TEST_F(CudssSolver, EverySolveFormHasSmallResiduals) {
    expect_small_residuals_of_every_form<double>();
    expect_small_residuals_of_every_form<float>();
}

// After the system's ordering of one matrix, a new matrix of another size, or
// of the same size with another pattern (the same N and NNZ reuse the device
// arrays), is ordered afresh: nothing of the first ordering reaches cuDSS.
TEST_F(CudssSolver, NewMatrixWithoutResetIsOrderedAfresh) {
    const Csr first = grid_laplacian(8, 6, 1, 5, 0.1);
    const std::vector<std::pair<std::string, Csr>> cases = {
        {"smaller", grid_laplacian(5, 4, 1, 5, 0.1)},
        {"same size, 9-point pattern", grid_laplacian(8, 6, 1, 9, 0.1)},
        {"same size and nnz, other pattern", grid_laplacian(6, 8, 1, 5, 0.1)},
    };
    for (const auto& [name, second] : cases) {
        SCOPED_TRACE(name);
        TypedCsc<double> m1 = typed<double>(first), m2 = typed<double>(second);
        CUDSSSolver<double> s;
        order_and_factor(s, m1);
        EXPECT_LT(columns_residual(s, first, 1), 1e-10);

        set_matrix(s, m2);  // cuDSS's own ordering
        s.analyze_pattern();
        s.factorize();
        EXPECT_LT(columns_residual(s, second, 2), 1e-10);

        order_and_factor(s, m2);  // the system's ordering of the new matrix
        EXPECT_LT(columns_residual(s, second, 2), 1e-10);
    }
}

// A symmetric matrix that is not positive definite: the factorization fails
// with the line and the fatal error (cuDSS reports it only through
// CUDSS_DATA_INFO); the solver then takes a new matrix and solves it.
template <typename Scalar>
void expect_indefinite_matrix_refused(bool system_ordering) {
    TypedCsc<Scalar> bad = typed<Scalar>(indefinite_matrix(20));
    const Csr good = grid_laplacian(5, 5, 1, 5, 0.1);
    TypedCsc<Scalar> m = typed<Scalar>(good);
    CUDSSSolver<Scalar> s;
    set_matrix(s, bad);
    if (system_ordering) s.ordering(Options{});
    s.analyze_pattern();
    LogCapture log;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.factorize(); }), kFatal);
    const auto records = log.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, spdlog::level::err);
    EXPECT_EQ(records[0].second, "CUDSSSolver::factorization failed!");

    set_matrix(s, m);
    if (system_ordering) s.ordering(Options{});
    s.analyze_pattern();
    s.factorize();
    EXPECT_LT(columns_residual(s, good, 2), tolerance<Scalar>());
}

TEST_F(CudssSolver, MatrixNotPositiveDefiniteFailsFactorization) {
    for (bool system_ordering : {true, false}) {
        SCOPED_TRACE(system_ordering ? "system ordering" : "own ordering");
        expect_indefinite_matrix_refused<double>(system_ordering);
        expect_indefinite_matrix_refused<float>(system_ordering);
    }
}

// ---------------------------------------------------------------------------
// Stand-in build only: the threading layer, failure injection, and what the
// stand-in refuses in place of a device.
// ---------------------------------------------------------------------------

#if defined(TARVO_GPU_STANDIN)

namespace {

// A file the stand-in's threading layer accepts (it loads any readable file).
std::string threading_library() {
    const std::string path = ::testing::TempDir() + "libcudss_mtlayer_standin.so";
    std::ofstream(path) << "";
    return path;
}

const char* const kMissingLibrary = "/nonexistent/libcudss_mtlayer.so";

}  // namespace

// ZT_CUDSS_THREADING_LIB is passed when set; otherwise CUDSS_THREADING_LIB
// makes the backend pass null, and cuDSS reads that variable itself.
TEST_F(CudssSolver, ThreadingLayerVariables) {
    const std::string lib = threading_library();
    const std::string fallback =
        "CUDSSSolver: Failed to enable MT mode (status: 3); falling back to single-threaded "
        "reordering";
    struct Case {
        std::optional<std::string> zt, cudss;
        int calls;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 0,
         "CUDSSSolver: MT mode not configured (set CUDSS_THREADING_LIB or ZT_CUDSS_THREADING_LIB "
         "to enable)"},
        {lib, std::nullopt, 1,
         "CUDSSSolver: MT mode enabled using ZT_CUDSS_THREADING_LIB='" + lib + "'"},
        {std::nullopt, lib, 1,
         "CUDSSSolver: MT mode enabled using CUDSS_THREADING_LIB='" + lib + "'"},
        {lib, std::string(kMissingLibrary), 1,
         "CUDSSSolver: MT mode enabled using ZT_CUDSS_THREADING_LIB='" + lib + "'"},
        {std::string(kMissingLibrary), lib, 1, fallback},
        {std::nullopt, std::string(kMissingLibrary), 1, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ZT_CUDSS_THREADING_LIB=" + c.zt.value_or("<unset>") +
                     " CUDSS_THREADING_LIB=" + c.cudss.value_or("<unset>"));
        CleanEnv clean;
        ScopedEnv zt("ZT_CUDSS_THREADING_LIB", c.zt);
        ScopedEnv cudss("CUDSS_THREADING_LIB", c.cudss);
        gpu_standin::reset();
        LogCapture log;
        CUDSSSolver<double> s;
        EXPECT_EQ(gpu_standin::calls("cudssSetThreadingLayer"), c.calls);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

namespace {

// One pass through every cuDSS and CUDA runtime call the backend makes:
// construction with a threading layer, a host intake with the system's
// ordering, the phases and the three solve forms, a device intake with device
// views, a reset, and a host intake with cuDSS's own ordering whose arrays the
// destructor frees. The caller's device arrays are allocated beforehand.
struct FullRun {
    Csr a = grid_laplacian(6, 5, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    DeviceArray<int> p{m.indptr}, i{m.indices};
    DeviceArray<double> x{m.values};
    std::vector<double> b = test_rhs<double>(a.n, 2);
    DeviceArray<double> b_dev{b}, x_dev{std::vector<double>(b.size(), 0.0)};

    // A tree of more than one node, so that cuDSS gets a tree and a level
    // count; a second ordering renews the data object.
    Options tree_options() const {
        Options o;
        o.patch_size = 8;
        o.nd_levels = 2;
        return o;
    }

    void run() {
        CUDSSSolver<double> s;
        set_matrix(s, m);
        s.ordering(Options{});
        s.ordering(tree_options());
        s.analyze_pattern();
        s.factorize();
        for (SolveForm form : {SolveForm::Vector, SolveForm::Block, SolveForm::HostViews})
            solve_form(s, form, b, a.n, 2);

        SparseMatrixView<double> v = device_view(p, i, x, m.n, m.nnz());
        s.setMatrix(v);
        s.ordering(tree_options());
        s.analyze_pattern();
        s.factorize();
        DenseMatrixView<double> rhs{b_dev.get(), a.n, 2, a.n, MemoryLocation::DEVICE};
        DenseMatrixView<double> out{x_dev.get(), a.n, 2, a.n, MemoryLocation::DEVICE};
        s.solve(rhs, out);

        s.resetSolver();
        set_matrix(s, m);
        s.analyze_pattern();
        s.factorize();
        solve_form(s, SolveForm::HostViews, b, a.n, 2);
    }
};

// Error line each failing cuDSS call may give (its status is the stand-in's:
// 2 for a failed creation, 3 for a refused setting, 5 for a failed phase).
const std::map<std::string, std::string>& cudss_error_lines() {
    static const std::map<std::string, std::string> lines = {
        {"cudssCreate", "CUDSSSolver::constructor - cudssCreate failed with status: 2"},
        {"cudssConfigCreate", "CUDSSSolver::constructor - cudssConfigCreate failed with status: 2"},
        {"cudssDataCreate",
         "CUDSSSolver::(constructor|resetSolver|reordering|setMatrix|setMatrix\\(device\\)) - "
         "cudssDataCreate failed with status: 2"},
        {"cudssMatrixCreateCsr", "CUDSSSolver::(device )?matrix creation failed with status: 2"},
        {"cudssMatrixCreateDn",
         "CUDSSSolver::(RHS|solution) matrix creation failed with status: 2"},
        {"cudssDataSet",
         "CUDSSSolver::cudssDataSet for user (permutation|elimination tree) failed with status: 3"},
        {"cudssConfigSet", "CUDSSSolver::cudssConfigSet for ND_NLEVELS failed with status: 3"},
        {"cudssExecute",
         "CUDSSSolver::(reordering failed with status: 5|symbolic factorization failed with "
         "status: 5|factorization failed!|solve failed with status: 5 ?)"},
        {"cudssDataGet", "CUDSSSolver::factorization failed!"},
    };
    return lines;
}

std::vector<std::string> error_lines(LogCapture& log) {
    std::vector<std::string> errors;
    for (const auto& [level, text] : log.sink().records())
        if (level == spdlog::level::err) errors.push_back(text);
    return errors;
}

}  // namespace

// Each call of the full run fails in turn. A failed cuDSS call gives its one
// error line and the fatal error; a failed CUDA call the CUDA error text and
// no error line; a failed free in the destructor a warning. The threading
// layer only warns, and failed destroy calls are ignored. After the solver is
// gone, no buffer or object of it is left (a failed destroy call keeps its
// object in the stand-in, so those runs are not counted).
TEST(CudssFailureInjection, EveryCallFailsCleanly) {
    CleanEnv clean;
    ScopedEnv lib("ZT_CUDSS_THREADING_LIB", threading_library());
    FullRun full;
    gpu_standin::reset();
    full.run();
    ASSERT_EQ(gpu_standin::misuse(), std::vector<std::string>{});
    const std::vector<std::string> cuda = {"cudaMalloc", "cudaMemcpy", "cudaFree"};
    const std::vector<std::string> ignored = {"cudssMatrixDestroy", "cudssDataDestroy",
                                              "cudssConfigDestroy", "cudssDestroy"};
    std::vector<std::string> functions = cuda;
    functions.push_back("cudssSetThreadingLayer");
    for (const auto& [name, line] : cudss_error_lines()) functions.push_back(name);
    functions.insert(functions.end(), ignored.begin(), ignored.end());
    std::map<std::string, int> counts;
    for (const std::string& f : functions) {
        counts[f] = gpu_standin::calls(f);
        EXPECT_GT(counts[f], 0) << f << " is not called by the full run";
    }

    for (const std::string& f : functions) {
        for (int k = 1; k <= counts[f]; ++k) {
            SCOPED_TRACE(f + " call " + std::to_string(k) + " of " + std::to_string(counts[f]));
            gpu_standin::reset();
            const std::size_t buffers = gpu_standin::live_buffers();
            const std::size_t objects = gpu_standin::live_objects();
            LogCapture log;
            gpu_standin::fail_call(f, k);
            const std::string what = message_of<std::runtime_error>([&] { full.run(); });
            const std::vector<std::string> errors = error_lines(log);
            const bool is_cuda = std::find(cuda.begin(), cuda.end(), f) != cuda.end();
            const bool is_ignored = std::find(ignored.begin(), ignored.end(), f) != ignored.end();

            if (is_ignored) {
                EXPECT_EQ(what, "<no exception>");
                continue;
            }
            if (f == "cudssSetThreadingLayer") {
                EXPECT_EQ(what, "<no exception>");
                EXPECT_TRUE(log.contains("CUDSSSolver: Failed to enable MT mode (status: 3); "
                                         "falling back to single-threaded reordering"));
            } else if (is_cuda) {
                EXPECT_TRUE(errors.empty()) << errors.front();
                if (what == "<no exception>") {
                    EXPECT_EQ(f, "cudaFree");  // only the destructor absorbs a failure
                    EXPECT_TRUE(log.contains(
                        "CUDSSSolver: releasing the matrix failed: CUDA error at "));
                } else {
                    EXPECT_EQ(what.rfind("CUDA error at ", 0), 0u) << what;
                    EXPECT_NE(what.find(" in " + f + "("), std::string::npos) << what;
                }
            } else {
                EXPECT_EQ(what, kFatal);
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_TRUE(std::regex_match(errors[0], std::regex(cudss_error_lines().at(f))))
                    << errors[0];
            }
            EXPECT_EQ(gpu_standin::live_buffers(), buffers);
            EXPECT_EQ(gpu_standin::live_objects(), objects);
            EXPECT_EQ(gpu_standin::bad_frees(), 0u);
            EXPECT_EQ(gpu_standin::misuse(), std::vector<std::string>{});
        }
    }
    gpu_standin::reset();
}

// A solve that fails leaves its staged buffers; when the destructor's free of
// the staged solution then fails, it is tried again, so nothing is left.
TEST(CudssFailureInjection, DestructorRetriesTheStagedBuffers) {
    CleanEnv clean;
    const Csr a = grid_laplacian(4, 4, 1, 5, 0.1);
    TypedCsc<double> m = typed<double>(a);
    gpu_standin::reset();
    const std::size_t buffers = gpu_standin::live_buffers();
    {
        CUDSSSolver<double> s;
        order_and_factor(s, m);
        LinSysSolver<double>::Matrix B = LinSysSolver<double>::Matrix::Ones(a.n, 2), X;
        gpu_standin::fail_call("cudssExecute", 1);
        EXPECT_EQ(message_of<std::runtime_error>([&] { s.solve(B, X); }), kFatal);
        // The destructor frees the three matrix arrays, then the staged solution.
        gpu_standin::fail_call("cudaFree", 4);
    }
    EXPECT_EQ(gpu_standin::live_buffers(), buffers);
    EXPECT_EQ(gpu_standin::misuse(), std::vector<std::string>{});
    gpu_standin::reset();
}

// What the stand-in refuses in place of a device, each through the backend:
// the error line, the fatal error and the misuse the stand-in logged. A path
// 0-1-2-3-4 with the separator {2}: the ordering 3 4 | 0 1 | 2 with the tree
// {2, 2, 1} (root last) is valid; its inverse permutation is not. cuDSS reads
// the upper triangle of an SPD matrix only, so upper-only CSR arrays are the
// whole matrix. (A permutation or tree that is malformed never reaches
// cuDSS: the backend refuses it first. Trees of more levels, whose block
// layout matters, and what the backend never sends are checked against the
// cuDSS API directly in test_cudss_layout.cpp.)
TEST(CudssStandin, RefusesWhatCudssWouldRefuse) {
    const Csr path = grid_laplacian(5, 1, 1, 5, 0.5);
    const Csr upper_only = from_triplets(3, {0, 0, 1, 1, 2}, {0, 1, 1, 2, 2}, {2, -1, 2, -1, 2});
    const Csr upper_full =
        from_triplets(3, {0, 0, 1, 1, 1, 2, 2}, {0, 1, 0, 1, 2, 1, 2}, {2, -1, -1, 2, -1, -1, 2});
    using Action = std::function<void(CUDSSSolver<double>&)>;
    auto order = [](std::vector<int> perm, std::vector<int> etree) -> Action {
        return [perm, etree](CUDSSSolver<double>& s) mutable {
            s.ordering(perm, etree);
            s.analyze_pattern();
            s.factorize();
        };
    };
    struct Case {
        std::string name;
        Csr matrix;
        Action action;
        std::string line, misuse;  // empty: accepted
        std::optional<Csr> solves;  // accepted: the matrix the solve must invert
    };
    const std::string reordering = "CUDSSSolver::reordering failed with status: 3";
    const std::vector<Case> cases = {
        {"valid ordering and tree", path, order({3, 4, 0, 1, 2}, {2, 2, 1}), "", ""},
        {"inverse permutation", path, order({2, 3, 4, 0, 1}, {2, 2, 1}), reordering,
         "joins two subtrees of separator node 0"},
        {"upper triangle only", upper_only,
         [](CUDSSSolver<double>& s) {
             s.analyze_pattern();
             s.factorize();
         },
         "", "", upper_full},
        {"factorization before the analysis", path,
         [](CUDSSSolver<double>& s) { s.factorize(); }, "CUDSSSolver::factorization failed!",
         "factorization before the symbolic factorization"},
        {"solve before the factorization", path,
         [](CUDSSSolver<double>& s) {
             s.analyze_pattern();
             LinSysSolver<double>::Vector b = LinSysSolver<double>::Vector::Ones(5), x;
             s.solve(b, x);
         },
         "CUDSSSolver::solve failed with status: 3 ", "solve without a successful factorization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CleanEnv clean;
        gpu_standin::reset();
        TypedCsc<double> m = typed<double>(c.matrix);
        CUDSSSolver<double> s;
        set_matrix(s, m);
        LogCapture log;
        const std::string what = message_of<std::runtime_error>([&] { c.action(s); });
        const std::vector<std::string> misuse = gpu_standin::misuse();
        if (c.line.empty()) {
            EXPECT_EQ(what, "<no exception>");
            EXPECT_EQ(misuse, std::vector<std::string>{});
            EXPECT_LT(columns_residual(s, c.solves.value_or(c.matrix), 1), 1e-10);
            continue;
        }
        EXPECT_EQ(what, kFatal);
        EXPECT_EQ(error_lines(log), std::vector<std::string>{c.line});
        ASSERT_EQ(misuse.size(), 1u);
        EXPECT_NE(misuse[0].find(c.misuse), std::string::npos) << misuse[0];
    }
    gpu_standin::reset();
}

#endif  // TARVO_GPU_STANDIN
