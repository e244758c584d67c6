// Ordering entry points: argument errors (thrown before any log line), patcher
// choice, timing line, and end-to-end results on test matrices in every form.
#include <gtest/gtest.h>

#include <Eigen/SparseCore>

#include <climits>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "lloyd_ordering.h"
#include "ordering/compute_ordering.h"
#include "test_support.h"

using tarvo::Options;
using tarvo::OrderingResult;
using tarvo::test::Csr;
using tarvo::test::LogCapture;
using tarvo::test::message_of;

namespace {

// Builds a non-owning view over the arrays of `a`, so `a` must outlive every use of the view.
// Tagging the same arrays CSC makes them read as compressed columns, which describes A^T instead
// of A.
tarvo::SparseMatrixView<double> view_of(const Csr& a,
                                        tarvo::SparseFormat f = tarvo::SparseFormat::CSR) {
    tarvo::SparseMatrixView<double> v;
    v.rows = v.cols = a.n;
    v.nnz = static_cast<int>(a.indices.size());
    v.outer = a.indptr.data();
    v.inner = a.indices.data();
    v.values = a.values.data();
    v.format = f;
    return v;
}

// Transpose of a compressed matrix: CSR arrays of A read as CSC arrays of A^T.
Csr transpose(const Csr& a) {
    // Gathers each stored entry (i, indices[k]) as the swapped triplet (indices[k], i). The values
    // go in storage order k, the same order as the triplets, so each value stays with its swapped
    // entry.
    std::vector<int> rows, cols;
    for (int i = 0; i < a.n; ++i)
        for (int k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
            rows.push_back(a.indices[k]);
            cols.push_back(i);
        }
    return tarvo::test::from_triplets(a.n, rows, cols, a.values);
}

// Checks the result's shape: a permutation of 0..n-1 and, with an etree, 2^(L+1)-1
// block sizes adding up to n.
void expect_valid(const OrderingResult& r, int n, const Options& o) {
    EXPECT_TRUE(tarvo::test::is_permutation(r.perm, n));
    // Without an etree request the result must carry no block sizes at all.
    if (!o.compute_etree) {
        EXPECT_TRUE(r.etree.empty());
        return;
    }
    const std::size_t t = r.etree.size();
    // t & (t + 1) is 0 only when t is one less than a power of two, for example 7 & 8 = 0 but 6 &
    // 7 = 6. A size of 0 also passes here, but then the sum check below fails for any n > 0.
    EXPECT_EQ(t & (t + 1), 0u) << "etree size " << t << " is not 2^(L+1) - 1";
    // The tree may stop shallower than asked, so this is only an upper bound. With nd_levels = 3
    // it is (2 << 3) - 1 = 15.
    EXPECT_LE(t, (std::size_t{2} << o.nd_levels) - 1);
    // The 0LL start makes the sum run in long long rather than int.
    EXPECT_EQ(std::accumulate(r.etree.begin(), r.etree.end(), 0LL), n);
}

}  // namespace

TEST(ComputeOrdering, ArgumentErrorsComeBeforeAnyLogLine) {
    const Csr a = tarvo::test::grid_laplacian(4, 4, 1, 5);
    const Csr g = tarvo::test::normalised_graph(a);
    const Options ok;
    Options bad_levels;
    bad_levels.nd_levels = -1;
    Options bad_method;
    bad_method.patch_method = static_cast<Options::PatchMethod>(7);
    const std::vector<int> ids(g.n, 0);
    // Each call starts from a fresh valid view of `a` and applies one edit, so each case breaks
    // exactly one field.
    auto view = [&](std::function<void(tarvo::SparseMatrixView<double>&)> edit) {
        auto v = view_of(a);
        edit(v);
        return v;
    };
    using Eigen3x4 = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* what;
    };
    // Each case needs std::invalid_argument with exactly this text. The Eigen 0 x 0 case shows
    // squareness is checked before positivity, since it reports n, not squareness.
    const Case cases[] = {
        {"n = 0", [&] { tarvo::compute_ordering(0, g.indptr.data(), g.indices.data(), ok); },
         "tarvo::compute_ordering: n must be positive"},
        {"n < 0", [&] { tarvo::compute_ordering(-4, g.indptr.data(), g.indices.data(), ok); },
         "tarvo::compute_ordering: n must be positive"},
        {"negative nd_levels",
         [&] { tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), bad_levels); },
         "tarvo::compute_ordering: nd_levels must not be negative"},
        {"patch method outside the enumeration",
         [&] { tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), bad_method); },
         "tarvo::compute_ordering: node_to_patch.size() != n"},
        {"given assignment, n = 0",
         [&] { tarvo::compute_ordering(0, g.indptr.data(), g.indices.data(), ids, ok); },
         "tarvo::compute_ordering: n must be positive"},
        {"given assignment too short",
         [&] {
             // One id short of n.
             const std::vector<int> short_ids(g.n - 1, 0);
             tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), short_ids, ok);
         },
         "tarvo::compute_ordering: node_to_patch.size() != n"},
        {"given assignment with a negative id",
         [&] {
             std::vector<int> neg(g.n, 1);
             neg[3] = -1;
             tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), neg, ok);
         },
         "tarvo::compute_ordering: node_to_patch ids must not be negative"},
        {"given assignment, negative nd_levels",
         [&] { tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), ids, bad_levels); },
         "tarvo::compute_ordering: nd_levels must not be negative"},
        {"device view, checked before the dimensions",
         [&] {
             // Only the location is set. The device message is the one expected, so location must
             // be checked before the dimensions that a default view fails.
             tarvo::SparseMatrixView<double> v;
             v.location = tarvo::MemoryLocation::DEVICE;
             tarvo::compute_ordering(v, ok);
         },
         "tarvo::compute_ordering: device matrix views are not supported"},
        {"view with zero rows",
         [&] { tarvo::compute_ordering(view([](auto& v) { v.rows = 0; }), ok); },
         "tarvo::compute_ordering: invalid sparse matrix dimensions"},
        {"view not square",
         [&] { tarvo::compute_ordering(view([](auto& v) { v.cols = v.rows + 1; }), ok); },
         "tarvo::compute_ordering: invalid sparse matrix dimensions"},
        {"view with nnz = 0",
         [&] { tarvo::compute_ordering(view([](auto& v) { v.nnz = 0; }), ok); },
         "tarvo::compute_ordering: invalid sparse matrix dimensions"},
        {"view with null outer",
         [&] { tarvo::compute_ordering(view([](auto& v) { v.outer = nullptr; }), ok); },
         "tarvo::compute_ordering: sparse matrix view has null pattern pointers"},
        {"view with null inner",
         [&] { tarvo::compute_ordering(view([](auto& v) { v.inner = nullptr; }), ok); },
         "tarvo::compute_ordering: sparse matrix view has null pattern pointers"},
        {"view with negative nd_levels",
         [&] { tarvo::compute_ordering(view_of(a), bad_levels); },
         "tarvo::compute_ordering: nd_levels must not be negative"},
        {"float view with zero dimensions",
         [&] { tarvo::compute_ordering(tarvo::SparseMatrixView<float>{}, ok); },
         "tarvo::compute_ordering: invalid sparse matrix dimensions"},
        {"Eigen 3 x 4", [&] { tarvo::compute_ordering(Eigen3x4(3, 4), ok); },
         "tarvo::compute_ordering: sparse matrix must be square"},
        {"Eigen 0 x 0", [&] { tarvo::compute_ordering(Eigen3x4(0, 0), ok); },
         "tarvo::compute_ordering: n must be positive"},
        {"float Eigen 2 x 1",
         [&] {
             // A float matrix with 2 rows and 1 column.
             tarvo::compute_ordering(Eigen::SparseMatrix<float, Eigen::ColMajor, int>(2, 1), ok);
         },
         "tarvo::compute_ordering: sparse matrix must be square"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the lines seen belong to this call only.
        LogCapture log;
        EXPECT_EQ(message_of<std::invalid_argument>(c.call), c.what);
        // front() is streamed only when the expectation fails, that is when there is at least one
        // line, so it never reads an empty vector.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
}

TEST(ComputeOrdering, LloydPatcherFailsCleanlyWithoutDevice) {
    // The Lloyd patcher always asks for the GPU clustering; without a device
    // the CUDA failure must come back as an exception.
    TARVO_NEED_NO_CUDA_DEVICE();
    // A 4 x 4 x 1 grid gives the n = 16 in the expected patcher line.
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(4, 4, 1, 5));
    Options o;
    o.patch_method = Options::PatchMethod::LLOYD;
    o.use_gpu = false;  // not read: the GPU clustering is requested anyway
    LogCapture log;
    // The optional is set only when the ordering threw, and its text starts with the CUDA prefix,
    // which the helper checks.
    EXPECT_TRUE(tarvo::test::lloyd_ordering_error(g, o));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TARVO patcher: using LloydPatcher");
    // patch_size = 512 and lloyd_iters = 2 are what the untouched options log.
    EXPECT_EQ(lines[1], "LloydPatcher: n=16 patch_size=512 lloyd_iters=2");
    EXPECT_TRUE(log.contains("CUDA error at "));
    // The run fails before the timing line is written.
    EXPECT_FALSE(log.contains("TARVO CPU ordering timing"));
}

TEST(ComputeOrdering, PatcherErrorsPassThrough) {
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(4, 4, 1, 5));
    Options o;
    o.patch_size = 0;
    // patch_size = 0 is rejected with the default patch method here, then again with METIS below.
    EXPECT_THROW(tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o),
                 std::invalid_argument);
    o.patch_method = Options::PatchMethod::METIS;
    EXPECT_THROW(tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o),
                 std::invalid_argument);
}

TEST(ComputeOrdering, PatcherLineAndTimingLine) {
    // A 10 x 10 x 1 grid gives the n = 100 in the expected lines.
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(10, 10, 1, 5));
    Options o;
    o.patch_size = 16;
    struct Case {
        Options::PatchMethod method;
        const char* line;
        const char* patcher_line;  // start of the patcher's own line
    };
    for (const Case& c :
         {Case{Options::PatchMethod::GREEDY, "TARVO patcher: using GreedyPatcher",
               "GreedyPatcher: use_parallel= false, n=100 patch_size=16 patches="},
          Case{Options::PatchMethod::METIS, "TARVO patcher: using MetisPatcher",
               "MetisPatcher: n=100 -> 7 patches, objval="}}) {
        SCOPED_TRACE(c.line);
        o.patch_method = c.method;
        LogCapture log;
        expect_valid(tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o), g.n, o);
        // Each record is a (level, text) pair in the order logged.
        const auto records = log.sink().records();
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records.front(), std::make_pair(spdlog::level::info, std::string(c.line)));
        EXPECT_EQ(records[1].first, spdlog::level::info);
        // rfind(prefix, 0) == 0 checks that the line starts with the prefix; the patch count and
        // objective that follow vary.
        EXPECT_EQ(records[1].second.rfind(c.patcher_line, 0), 0u) << records[1].second;
        const auto& last = records.back();
        EXPECT_EQ(last.first, spdlog::level::info);
        // The timing summary must be the last line written.
        EXPECT_EQ(last.second.rfind("TARVO CPU ordering timing: compute_ordering total=", 0), 0u)
            << last.second;
        EXPECT_NE(last.second.find(" ms etree_reorder=0.000 ms"), std::string::npos);
    }

    // A given assignment runs no patcher and reports 0 for it.
    LogCapture log;
    std::vector<int> ids(g.n);
    // v / 20 gives 5 patches of 20 consecutive vertices each.
    for (int v = 0; v < g.n; ++v) ids[v] = v / 20;
    expect_valid(tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), ids, o), g.n, o);
    // With ids given, no patcher line appears and the timing line reports 0.000 ms for the
    // patcher.
    EXPECT_FALSE(log.contains("TARVO patcher:"));
    EXPECT_TRUE(log.contains(" ms patcher=0.000 ms cpu_ordering="));
}

TEST(ComputeOrdering, GivenAssignmentWithLargeIdsOrdersLikeItsDenseForm) {
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(12, 12, 1, 5));
    std::vector<int> huge(g.n), dense(g.n);
    for (int v = 0; v < g.n; ++v) {
        // In the 12 x 12 grid, (v % 12) / 4 picks one of 3 column bands and v / 48 one of 3 row
        // bands. This gives ids 0..8, nine 4 x 4 boxes of 16 vertices.
        dense[v] = (v % 12) / 4 + 3 * (v / 48);
        // Id 0 stays 0 and the others go near INT_MAX: d = 1 becomes INT_MAX - 8 and d = 8 becomes
        // INT_MAX - 1. The test needs the same perm and etree as with the dense ids, so only which
        // vertices share an id may matter.
        huge[v] = dense[v] == 0 ? 0 : INT_MAX - 9 + dense[v];
    }
    Options o;
    o.compute_etree = true;
    o.nd_levels = 3;
    const OrderingResult a = tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), huge, o);
    const OrderingResult b =
        tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), dense, o);
    expect_valid(a, g.n, o);
    EXPECT_EQ(a.perm, b.perm);
    EXPECT_EQ(a.etree, b.etree);
}

TEST(ComputeOrdering, TestMatricesGiveValidOrderings) {
    const char* names[] = {"494_bus", "1138_bus", "bcsstk01", "LFAT5", "jagmesh7", "bcsstk13"};
    for (const char* name : names) {
        // Reads each named Matrix Market file from the matrices folder of the test data.
        const Csr a = tarvo::test::read_matrix_market(tarvo::test::data_dir() + "/matrices/" +
                                                      name + ".mtx");
        // Six matrices, two patchers and etree on or off make 24 runs, each through the CSR view
        // form.
        for (auto method : {Options::PatchMethod::GREEDY, Options::PatchMethod::METIS}) {
            for (bool etree : {false, true}) {
                SCOPED_TRACE(std::string(name) + (etree ? " with etree" : "") +
                             (method == Options::PatchMethod::METIS ? " METIS" : " greedy"));
                Options o;
                o.patch_size = 64;
                o.patch_method = method;
                o.compute_etree = etree;
                expect_valid(tarvo::compute_ordering(view_of(a), o), a.n, o);
            }
        }
    }
}

TEST(ComputeOrdering, DiagonalMatrixGivesNoPermutation) {
    // A 5 x 5 diagonal matrix has no off-diagonal entries, so its graph has no edges.
    Csr d = tarvo::test::from_triplets(5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1});
    for (auto method : {Options::PatchMethod::GREEDY, Options::PatchMethod::METIS}) {
        Options o;
        o.patch_size = 2;
        o.patch_method = method;
        const OrderingResult r = tarvo::compute_ordering(view_of(d), o);
        // Both patchers must return an empty perm and an empty etree here.
        EXPECT_TRUE(r.perm.empty());
        EXPECT_TRUE(r.etree.empty());
    }
}

TEST(ComputeOrdering, EveryMatrixFormGivesTheSamePermutation) {
    // A pattern that is not symmetric: A + A^T is what is ordered.
    const Csr grid = tarvo::test::grid_laplacian(9, 7, 3, 7);
    std::vector<int> rows, cols;
    std::vector<double> vals;
    for (int i = 0; i < grid.n; ++i)
        for (int k = grid.indptr[i]; k < grid.indptr[i + 1]; ++k)
            if (grid.indices[k] <= i || (i + grid.indices[k]) % 3 == 0) {
                rows.push_back(i);
                cols.push_back(grid.indices[k]);
                vals.push_back(grid.values[k]);
            }
    const Csr csr = tarvo::test::from_triplets(grid.n, rows, cols, vals);
    // from_triplets builds CSR arrays of A^T, and these are the CSC arrays of `csr`'s matrix.
    // Tagged CSC below, they describe the same matrix.
    const Csr csc = transpose(csr);  // the same matrix in compressed columns

    Options o;
    o.patch_size = 24;
    o.compute_etree = true;
    o.nd_levels = 4;
    const OrderingResult from_csr = tarvo::compute_ordering(view_of(csr), o);
    expect_valid(from_csr, grid.n, o);
    EXPECT_EQ(tarvo::compute_ordering(view_of(csc, tarvo::SparseFormat::CSC), o).perm,
              from_csr.perm);

    Eigen::SparseMatrix<double, Eigen::ColMajor, int> uncompressed(grid.n, grid.n);
    // Reserving 12 slots per column and inserting one by one keeps the matrix in Eigen's
    // uncompressed mode. The assertion below confirms it, so that this form really is exercised.
    uncompressed.reserve(Eigen::VectorXi::Constant(grid.n, 12));
    for (std::size_t k = 0; k < rows.size(); ++k) uncompressed.insert(rows[k], cols[k]) = vals[k];
    ASSERT_FALSE(uncompressed.isCompressed());
    // A copy that is compressed, so that both Eigen storage modes are ordered.
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> compressed = uncompressed;
    compressed.makeCompressed();
    EXPECT_EQ(tarvo::compute_ordering(uncompressed, o).perm, from_csr.perm);
    EXPECT_FALSE(uncompressed.isCompressed());  // the caller's matrix is not modified
    EXPECT_EQ(tarvo::compute_ordering(compressed, o).perm, from_csr.perm);
    // A float copy; the perm must not depend on the value type.
    const Eigen::SparseMatrix<float, Eigen::ColMajor, int> single = compressed.cast<float>();
    EXPECT_EQ(tarvo::compute_ordering(single, o).perm, from_csr.perm);

    // The raw-graph entry point, given the normalised graph of the same matrix, must give the same
    // perm as every matrix form.
    const Csr g = tarvo::test::normalised_graph(csr);
    EXPECT_EQ(tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o).perm,
              from_csr.perm);
}

TEST(ComputeOrdering, EtreeSizeFollowsTheTreeDepth) {
    // The small grid has 20 * 20 * 5 = 2000 vertices and the large one 32 * 32 * 16 = 16384.
    const Csr small = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(20, 20, 5, 7));
    const Csr large = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(32, 32, 16, 7));
    struct Case {
        const char* name;
        const Csr* graph;
        int nd_levels;
        bool etree;
        std::size_t etree_size;
    };
    // 16384 vertices in patches of at most 8 give far more than 2^9 patches.
    const Case cases[] = {{"one level", &small, 0, true, 1},
                          {"nine levels", &large, 9, true, 1023},
                          {"no etree asked", &large, 9, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.nd_levels = c.nd_levels;
        o.compute_etree = c.etree;
        o.patch_size = 8;
        const Csr& g = *c.graph;
        const OrderingResult r = tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o);
        expect_valid(r, g.n, o);
        EXPECT_EQ(r.etree.size(), c.etree_size);
        // With no dissection, the single block holds every vertex.
        if (c.nd_levels == 0) EXPECT_EQ(r.etree, std::vector<int>{g.n});
    }
}

TEST(ComputeOrdering, UseGpuChangesNoResult) {
    // Small enough for every step to be deterministic.
    const Csr g = tarvo::test::normalised_graph(tarvo::test::grid_laplacian(20, 20, 5, 7));
    for (auto method : {Options::PatchMethod::GREEDY, Options::PatchMethod::METIS}) {
        Options on;
        on.patch_method = method;
        on.patch_size = 32;
        on.compute_etree = true;
        // Identical options except use_gpu, for each patcher; perm and etree must match exactly.
        Options off = on;
        off.use_gpu = false;
        const OrderingResult a =
            tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), on);
        const OrderingResult b =
            tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), off);
        EXPECT_EQ(a.perm, b.perm);
        EXPECT_EQ(a.etree, b.etree);
    }
}
