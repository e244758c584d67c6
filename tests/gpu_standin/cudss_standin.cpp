// Host stand-in for the cuDSS calls the project makes: handle, configuration,
// solver data, CSR and dense matrix objects, the threading layer and the four
// phases (reordering, symbolic factorization, factorization, solve).
//
// Held to what the real libcudss 0.7.1 answers without a device (measured;
// tests/cpp/solvers/test_cudss_conformance.cpp asserts it against both):
// - cudssCreate without a device returns 5 (CUDSS_STATUS_EXECUTION_FAILED);
//   a null pointer argument or object returns 3 (CUDSS_STATUS_INVALID_VALUE);
// - CUDSS_CONFIG_ND_NLEVELS defaults to 10; setting a value below 2 returns 3
//   ("must be greater than one") and keeps the old value; cudssConfigSet/Get
//   take exactly sizeof(int) bytes (3 otherwise), except that cudssConfigGet
//   with sizeInBytes 0 only reports the size through sizeWritten;
// - cudssMatrixCreateCsr reads no array: host, null or short arrays, any
//   nrows, ncols and nnz that are not negative rows or columns, any mtype,
//   view and index base are accepted at creation; a row-end array returns 4
//   (CUDSS_STATUS_NOT_SUPPORTED), a negative row or column count, an index
//   type other than 32/64-bit int and a value type other than real or
//   complex float/double return 3;
// - cudssMatrixCreateDn likewise reads nothing and checks no leading
//   dimension: a row-major layout returns 4, negative rows or columns and a
//   value type other than real or complex float/double return 3.
// Whatever the creation accepts is checked here when a phase reads it.
//
// What it assumes of cuDSS beyond that (from the library's documentation,
// messages and the layout of METIS_NodeNDP, which cuDSS's nested dissection
// follows; only a device can confirm it):
// - the matrix is CUDSS_MTYPE_SPD with CUDSS_MVIEW_FULL (or UPPER) in
//   zero-based CSR with 32-bit indices, float or double values; for a
//   non-general matrix FULL is read as UPPER (the library logs so): entries
//   with column < row are ignored entirely (still bounds-checked), so
//   upper-only arrays describe the whole symmetric matrix and lower-only ones
//   a diagonal matrix; every array is device memory of the size its
//   dimensions give, read when a phase runs;
// - CUDSS_DATA_USER_PERM is a new-to-old permutation of the rows and columns:
//   entry k is the original index placed at position k (the reordered matrix
//   is A(perm, perm)); the value is copied by cudssDataSet and may be host or
//   device memory;
// - CUDSS_DATA_USER_ELIMINATION_TREE holds the T = 2^L - 1 node sizes of a
//   complete nested-dissection tree with L = CUDSS_CONFIG_ND_NLEVELS: entry j
//   is the size of heap node T - 1 - j (root last, empty nodes 0). The blocks
//   lie over the permutation in post-order, right child first, as
//   METIS_NodeNDP lays them: for node c the whole block of subtree 2c + 2,
//   then subtree 2c + 1, then c's own separator block. No matrix entry may
//   join two different subtrees of one separator;
// - the reordering uses the user permutation with its tree, a user
//   permutation alone with a one-node tree, and its own ordering (AMD here)
//   when neither is set; a tree without a permutation is refused (status 3,
//   "User elimination tree defined without a user permutation"); both stay
//   in the data object until it is destroyed;
// - a non-positive pivot of the factorization is not an error status:
//   cudssExecute returns success and CUDSS_DATA_INFO holds the (1-based)
//   position of the first failing pivot in elimination order, 0 otherwise;
// - a solve needs a successful factorization of the same data object.
//
// Refused here although the real library accepts it (our backend never does
// it; each is logged as misuse): config and data parameters other than
// ND_NLEVELS, USER_PERM, USER_ELIMINATION_TREE and INFO (status 4); at a
// phase, a matrix that is not SPD, a view other than FULL/UPPER, one-based
// indices, 64-bit indices, complex values (status 4), rows != cols, no rows
// or negative nnz (status 3); at a solve, a dense operand that is not
// column-major with ld >= rows and at least one column (status 3).
//
// Each object is counted through gpu_standin::object_created/destroyed, each
// call can be made to fail through gpu_standin::fail_call, and every invalid
// use is logged through gpu_standin::record_misuse with an error status.
// Every definition is checked by the compiler against cudss.h.
#include <cudss.h>
#include <unistd.h>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu_standin/control.h"

// ---- The opaque objects of cudss.h ----

struct cudssContext {
    int data_objects = 0;  // live data objects created with this handle
};

struct cudssConfig {
    int nd_nlevels = 10;  // the real library's default
};

struct cudssMatrix {
    bool dense = false;
    int64_t rows = 0, cols = 0, ld = 0, nnz = 0;
    void* row_start = nullptr;
    void* col_indices = nullptr;
    void* values = nullptr;
    cudaDataType_t value_type = CUDA_R_64F;
    // CSR: as given at creation, checked when a phase reads the matrix
    cudaDataType_t index_type = CUDA_R_32I;
    cudssMatrixType_t mtype = CUDSS_MTYPE_SPD;
    cudssMatrixViewType_t mview = CUDSS_MVIEW_FULL;
    cudssIndexBase_t base = CUDSS_BASE_ZERO;
    // dense: as given at creation, checked by the solve
    cudssLayout_t layout = CUDSS_LAYOUT_COL_MAJOR;
};

namespace {

// Cholesky factor L of the permuted matrix in compressed columns, the
// diagonal first in each column, values of the matrix's own precision.
template <typename T>
struct Factor {
    std::vector<int> colptr, rows;
    std::vector<T> values;
};

}  // namespace

struct cudssData {
    cudssHandle_t handle = nullptr;
    std::vector<int> user_perm;
    std::vector<int> user_tree;
    bool has_user_perm = false;
    bool has_user_tree = false;
    int info = 0;
    // 0: nothing, 1: reordered, 2: symbolic factorization, 3: factorized
    int stage = 0;
    std::vector<int> perm;                      // new-to-old order of the reordering
    std::vector<int> pattern_ptr, pattern_idx;  // CSR pattern the reordering saw
    std::vector<int> parent;                    // elimination tree of the permuted matrix
    cudaDataType_t factor_type = CUDA_R_64F;
    Factor<float> factor_f;
    Factor<double> factor_d;
};

namespace {

using gpu_standin::record_misuse;

// Live objects of each kind; one mutex guards them and every object.
struct Registry {
    std::mutex mutex;
    std::set<const void*> handles, configs, data, matrices;
};

// Never destroyed: objects a caller leaves alive (a destroy call made to fail)
// stay reachable through it until the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Logs an invalid use and returns the status cuDSS gives for it.
cudssStatus_t misuse(const std::string& what) {
    record_misuse("cuDSS: " + what);
    return CUDSS_STATUS_INVALID_VALUE;
}

// Logs an invalid use; false for the check that found it.
bool rejected(const std::string& what) {
    record_misuse("cuDSS: " + what);
    return false;
}

std::size_t value_size(cudaDataType_t type) {
    return type == CUDA_R_32F ? sizeof(float) : sizeof(double);
}

// The upper triangle (column >= row) of a CSR matrix read from "device"
// memory: what cuDSS reads of an SPD matrix with the FULL or UPPER view.
struct HostCsr {
    int n = 0;
    std::vector<int> ptr, idx;
    std::vector<double> val;  // float values widened for the checks only
};

// Checks what a phase needs of the matrix description, which the creation
// does not check: the kind of matrix the stand-in covers (status 4) and
// dimensions it can read (status 3). Records the misuse.
cudssStatus_t check_csr_description(const cudssMatrix* m, const char* phase) {
    if (m->mtype != CUDSS_MTYPE_SPD ||
        (m->mview != CUDSS_MVIEW_FULL && m->mview != CUDSS_MVIEW_UPPER) ||
        m->base != CUDSS_BASE_ZERO || m->index_type != CUDA_R_32I ||
        (m->value_type != CUDA_R_32F && m->value_type != CUDA_R_64F)) {
        record_misuse(std::string("cuDSS: ") + phase +
                      ": only SPD matrices with the full or upper view, zero-based 32-bit "
                      "indices and float or double values are covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (m->rows <= 0 || m->rows != m->cols || m->nnz < 0 || m->rows > INT32_MAX ||
        m->nnz > INT32_MAX)
        return misuse(std::string(phase) +
                      ": an SPD matrix needs n = rows = cols > 0 and nnz >= 0");
    return CUDSS_STATUS_SUCCESS;
}

// Reads and checks the CSR arrays of a matrix object at execution time: the
// buffers it reads (the values only when with_values) must still be live and
// large enough, the offsets a valid zero-based CSR layout, every column index
// in 0 .. n-1. Keeps the upper triangle only. Returns false after recording
// the misuse.
bool read_csr(const cudssMatrix* m, HostCsr& out, bool with_values, const char* phase) {
    const auto n = static_cast<std::size_t>(m->rows);
    const auto nnz = static_cast<std::size_t>(m->nnz);
    const std::size_t vsize = value_size(m->value_type);
    if (!gpu_standin::is_device_range(m->row_start, (n + 1) * sizeof(int)) ||
        !gpu_standin::is_device_range(m->col_indices, nnz * sizeof(int)) ||
        (with_values && !gpu_standin::is_device_range(m->values, nnz * vsize)))
        return rejected(std::string(phase) +
                        ": the CSR arrays are no longer live device buffers of their size");

    const int* ptr = static_cast<const int*>(m->row_start);
    const int* idx = static_cast<const int*>(m->col_indices);
    if (ptr[0] != 0 || ptr[n] != static_cast<int>(nnz))
        return rejected(std::string(phase) + ": row offsets do not run from 0 to nnz");

    for (std::size_t r = 0; r < n; ++r) {
        if (ptr[r + 1] < ptr[r]) return rejected(std::string(phase) + ": row offsets decrease");
    }
    for (std::size_t k = 0; k < nnz; ++k) {
        if (idx[k] < 0 || idx[k] >= static_cast<int>(n))
            return rejected(std::string(phase) + ": column index outside 0 .. n-1");
    }
    out.n = static_cast<int>(n);
    out.ptr.assign(n + 1, 0);
    out.idx.clear();
    out.val.clear();
    for (std::size_t r = 0; r < n; ++r) {
        for (int k = ptr[r]; k < ptr[r + 1]; ++k) {
            if (idx[k] < static_cast<int>(r)) continue;  // below the diagonal: not read
            out.idx.push_back(idx[k]);
            if (!with_values) continue;
            if (m->value_type == CUDA_R_32F)
                out.val.push_back(static_cast<const float*>(m->values)[k]);
            else
                out.val.push_back(static_cast<const double*>(m->values)[k]);
        }
        out.ptr[r + 1] = static_cast<int>(out.idx.size());
    }
    return true;
}

// The stand-in's own fill-reducing ordering (AMD), new-to-old.
std::vector<int> own_ordering(const HostCsr& a) {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(a.n, a.n);
    std::vector<Eigen::Triplet<double, int>> t;
    t.reserve(2 * a.idx.size());
    for (int r = 0; r < a.n; ++r)
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) {
            t.emplace_back(r, a.idx[k], 1.0);
            if (a.idx[k] != r) t.emplace_back(a.idx[k], r, 1.0);
        }
    m.setFromTriplets(t.begin(), t.end());
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> p;
    Eigen::AMDOrdering<int>()(m, p);  // indices()[new] = old
    return std::vector<int>(p.indices().data(), p.indices().data() + a.n);
}

// Heap depth of node x (root 0 at depth 0).
int depth(int x) {
    int d = 0;
    while (x > 0) {
        x = (x - 1) / 2;
        ++d;
    }
    return d;
}

// Checks that the user permutation is a permutation of 0 .. n-1 and returns
// its inverse (empty after recording the misuse).
std::vector<int> check_user_permutation(const cudssData& d, int n) {
    if (static_cast<int>(d.user_perm.size()) != n) {
        rejected("reordering: user permutation has " + std::to_string(d.user_perm.size()) +
                 " entries for a matrix of size " + std::to_string(n));
        return {};
    }
    std::vector<int> pinv(n, -1);
    for (int k = 0; k < n; ++k) {
        const int v = d.user_perm[k];
        if (v < 0 || v >= n || pinv[v] != -1) {
            rejected("reordering: user permutation is not a permutation of 0 .. n-1");
            return {};
        }
        pinv[v] = k;
    }
    return pinv;
}

// Heap nodes of a complete tree of `nodes` nodes in the order their blocks
// lie over the permutation: post-order, right child first (METIS_NodeNDP's).
std::vector<int> block_order(int nodes) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(nodes));
    std::vector<std::pair<int, bool>> stack{{0, false}};
    while (!stack.empty()) {
        const auto [c, expanded] = stack.back();
        stack.pop_back();
        if (c >= nodes) continue;
        if (expanded) {
            order.push_back(c);
            continue;
        }
        stack.push_back({c, true});
        stack.push_back({2 * c + 1, false});  // left subtree second
        stack.push_back({2 * c + 2, false});  // right subtree first
    }
    return order;
}

// Checks the user elimination tree against the matrix and the permutation
// (inverse pinv): 2^L - 1 non-negative block sizes with L = nlevels, summing
// to n; laid over the permutation in post-order, right child first, no entry
// joins two different subtrees of one separator.
bool check_user_tree(const cudssData& d, const HostCsr& a, const std::vector<int>& pinv,
                     int nlevels) {
    const int n = a.n;
    const long long nodes = static_cast<long long>(d.user_tree.size());
    if (nlevels < 1 || nlevels > 30 || nodes != (1LL << nlevels) - 1)
        return rejected("reordering: elimination tree has " + std::to_string(nodes) +
                        " entries, not 2^L - 1 for ND_NLEVELS L = " + std::to_string(nlevels));
    long long total = 0;
    for (int s : d.user_tree) {
        if (s < 0) return rejected("reordering: negative block size in the elimination tree");
        total += s;
    }
    if (total != n)
        return rejected("reordering: elimination tree block sizes sum to " + std::to_string(total) +
                        ", not to the matrix size " + std::to_string(n));
    // Node of every position: entry j of the tree is the size of heap node
    // T - 1 - j; the blocks follow block_order.
    std::vector<int> node_at(n);
    int pos = 0;
    for (int c : block_order(static_cast<int>(nodes)))
        for (int k = 0; k < d.user_tree[static_cast<std::size_t>(nodes - 1 - c)]; ++k)
            node_at[pos++] = c;
    for (int r = 0; r < n; ++r) {
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) {
            int x = node_at[pinv[r]], y = node_at[pinv[a.idx[k]]];
            int dx = depth(x), dy = depth(y);
            while (dx > dy) x = (x - 1) / 2, --dx;
            while (dy > dx) y = (y - 1) / 2, --dy;
            if (x == y) continue;
            while (x != y) x = (x - 1) / 2, y = (y - 1) / 2;
            return rejected("reordering: entry (" + std::to_string(r) + ", " +
                            std::to_string(a.idx[k]) + ") joins two subtrees of separator node " +
                            std::to_string(x));
        }
    }
    return true;
}

// Upper triangle of A(perm, perm) in compressed columns.
struct Permuted {
    std::vector<int> ptr, idx;
    std::vector<double> val;
};

// From the upper triangle of A (an entry (r, c) stands for (c, r) too).
Permuted permute_upper(const HostCsr& a, const std::vector<int>& perm, bool with_values) {
    const int n = a.n;
    std::vector<int> pinv(n);
    for (int k = 0; k < n; ++k) pinv[perm[k]] = k;
    std::vector<std::vector<std::pair<int, double>>> cols(n);
    for (int r = 0; r < n; ++r)
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) {
            const int i = pinv[r], j = pinv[a.idx[k]];
            cols[std::max(i, j)].push_back({std::min(i, j), with_values ? a.val[k] : 0.0});
        }
    Permuted c;
    c.ptr.assign(n + 1, 0);
    for (int j = 0; j < n; ++j) {
        for (const auto& e : cols[j]) {
            c.idx.push_back(e.first);
            c.val.push_back(e.second);
        }
        c.ptr[j + 1] = static_cast<int>(c.idx.size());
    }
    return c;
}

// Elimination tree of a symmetric matrix given by its upper triangle.
std::vector<int> elimination_tree(const Permuted& c) {
    const int n = static_cast<int>(c.ptr.size()) - 1;
    std::vector<int> parent(n, -1), ancestor(n, -1);
    for (int k = 0; k < n; ++k)
        for (int p = c.ptr[k]; p < c.ptr[k + 1]; ++p)
            for (int i = c.idx[p]; i != -1 && i < k;) {
                const int next = ancestor[i];
                ancestor[i] = k;
                if (next == -1) parent[i] = k;
                i = next;
            }
    return parent;
}

// Pattern of row k of L (without the diagonal) in topological order, in
// s[top .. n-1]; returns top.
int row_pattern(const Permuted& c, int k, const std::vector<int>& parent, std::vector<int>& s,
                std::vector<int>& mark, int stamp) {
    const int n = static_cast<int>(parent.size());
    int top = n;
    mark[k] = stamp;
    for (int p = c.ptr[k]; p < c.ptr[k + 1]; ++p) {
        int i = c.idx[p];
        if (i > k) continue;
        int len = 0;
        for (; mark[i] != stamp; i = parent[i]) {
            s[len++] = i;
            mark[i] = stamp;
        }
        while (len > 0) s[--top] = s[--len];
    }
    return top;
}

// Up-looking Cholesky in precision T. Returns 0, or the 1-based elimination
// step whose pivot is not positive.
template <typename T>
int cholesky(const Permuted& c, const std::vector<int>& parent, Factor<T>& f) {
    const int n = static_cast<int>(parent.size());
    std::vector<int> s(n), mark(n, -1), counts(n, 1);
    for (int k = 0; k < n; ++k) {
        const int top = row_pattern(c, k, parent, s, mark, k);
        for (int t = top; t < n; ++t) ++counts[s[t]];
    }
    f.colptr.assign(n + 1, 0);
    for (int j = 0; j < n; ++j) f.colptr[j + 1] = f.colptr[j] + counts[j];
    f.rows.assign(f.colptr[n], 0);
    f.values.assign(f.colptr[n], T(0));
    std::vector<int> next(f.colptr.begin(), f.colptr.end() - 1);
    std::vector<T> x(n, T(0));
    std::fill(mark.begin(), mark.end(), -1);
    for (int k = 0; k < n; ++k) {
        const int top = row_pattern(c, k, parent, s, mark, k);
        for (int p = c.ptr[k]; p < c.ptr[k + 1]; ++p)
            if (c.idx[p] <= k) x[c.idx[p]] += static_cast<T>(c.val[p]);
        T d = x[k];
        x[k] = T(0);
        for (int t = top; t < n; ++t) {
            const int i = s[t];
            const T lki = x[i] / f.values[f.colptr[i]];
            x[i] = T(0);
            for (int p = f.colptr[i] + 1; p < next[i]; ++p) x[f.rows[p]] -= f.values[p] * lki;
            d -= lki * lki;
            const int p = next[i]++;
            f.rows[p] = k;
            f.values[p] = lki;
        }
        if (!(d > T(0))) return k + 1;
        const int p = next[k]++;
        f.rows[p] = k;
        f.values[p] = std::sqrt(d);
    }
    return 0;
}

// x = A^-1 b for one column through the factor of A(perm, perm).
template <typename T>
void solve_column(const Factor<T>& f, const std::vector<int>& perm, const T* b, T* x) {
    const int n = static_cast<int>(perm.size());
    std::vector<T> y(n);
    for (int k = 0; k < n; ++k) y[k] = b[perm[k]];
    for (int j = 0; j < n; ++j) {
        y[j] /= f.values[f.colptr[j]];
        for (int p = f.colptr[j] + 1; p < f.colptr[j + 1]; ++p) y[f.rows[p]] -= f.values[p] * y[j];
    }
    for (int j = n - 1; j >= 0; --j) {
        for (int p = f.colptr[j] + 1; p < f.colptr[j + 1]; ++p) y[j] -= f.values[p] * y[f.rows[p]];
        y[j] /= f.values[f.colptr[j]];
    }
    for (int k = 0; k < n; ++k) x[perm[k]] = y[k];
}

template <typename T>
void solve_block(const Factor<T>& f, const std::vector<int>& perm, const cudssMatrix* b,
                 cudssMatrix* x) {
    const T* bv = static_cast<const T*>(b->values);
    T* xv = static_cast<T*>(x->values);
    std::vector<T> column(static_cast<std::size_t>(b->rows));
    for (int64_t c = 0; c < b->cols; ++c) {
        solve_column(f, perm, bv + c * b->ld, column.data());
        std::copy(column.begin(), column.end(), xv + c * x->ld);
    }
}

bool live(const std::set<const void*>& objects, const void* p) { return objects.count(p) != 0; }

// Bytes a dense column-major block of rows x cols with leading dimension ld spans.
std::size_t dense_bytes(int64_t rows, int64_t cols, int64_t ld, cudaDataType_t t) {
    if (rows <= 0 || cols <= 0) return 0;
    return static_cast<std::size_t>(ld * (cols - 1) + rows) * value_size(t);
}

// Dense operand of a solve: live, dense, column-major with ld >= rows and at
// least one column, N rows, the matrix's value type, and its buffer still a
// live device range of the block's size.
bool check_dense_operand(const Registry& reg, const cudssMatrix* d, const cudssMatrix* a,
                         const char* which) {
    if (d == nullptr || !live(reg.matrices, d) || !d->dense)
        return rejected(std::string("solve: ") + which + " is not a live dense matrix object");

    if (d->layout != CUDSS_LAYOUT_COL_MAJOR || d->cols <= 0 || d->ld < d->rows)
        return rejected(std::string("solve: ") + which +
                        " is not a column-major block with ld >= rows and at least one column");

    if (d->rows != a->rows || d->value_type != a->value_type)
        return rejected(std::string("solve: ") + which +
                        " does not match the matrix's rows or value type");

    if (!gpu_standin::is_device_range(d->values,
                                      dense_bytes(d->rows, d->cols, d->ld, d->value_type)))
        return rejected(std::string("solve: ") + which +
                        " buffer is no longer a live device range of its size");

    return true;
}

// True when the CSR pattern (upper triangle) is the one the reordering saw.
bool same_pattern(const cudssData& d, const HostCsr& a) {
    return a.ptr == d.pattern_ptr && a.idx == d.pattern_idx;
}

cudssStatus_t reorder(cudssData* d, const cudssConfig* cfg, const cudssMatrix* m) {
    HostCsr a;
    if (!read_csr(m, a, false, "reordering")) return CUDSS_STATUS_INVALID_VALUE;
    d->stage = 0;
    d->info = 0;
    if (d->has_user_tree && !d->has_user_perm)
        return misuse("reordering: User elimination tree defined without a user permutation");
    if (d->has_user_perm) {
        const std::vector<int> pinv = check_user_permutation(*d, a.n);
        if (pinv.empty()) return CUDSS_STATUS_INVALID_VALUE;
        // A permutation alone is one separator block: a one-node tree.
        if (d->has_user_tree && !check_user_tree(*d, a, pinv, cfg->nd_nlevels))
            return CUDSS_STATUS_INVALID_VALUE;
        d->perm = d->user_perm;
    } else {
        d->perm = own_ordering(a);
    }
    d->pattern_ptr = std::move(a.ptr);
    d->pattern_idx = std::move(a.idx);
    d->stage = 1;
    return CUDSS_STATUS_SUCCESS;
}

// Start of the phases after the reordering: the phase before has run on this
// data object (stage), and the matrix still has the reordered pattern.
bool read_reordered(const cudssData& d, const cudssMatrix* m, int stage, bool with_values,
                    const std::string& phase, HostCsr& a) {
    if (d.stage < stage)
        return rejected(phase + " before the " +
                        (stage == 1 ? "reordering" : "symbolic factorization"));
    if (!read_csr(m, a, with_values, phase.c_str())) return false;
    if (!same_pattern(d, a))
        return rejected(phase + ": the matrix pattern differs from the reordered one");
    return true;
}

cudssStatus_t analyse(cudssData* d, const cudssMatrix* m) {
    HostCsr a;
    if (!read_reordered(*d, m, 1, false, "symbolic factorization", a))
        return CUDSS_STATUS_INVALID_VALUE;
    d->parent = elimination_tree(permute_upper(a, d->perm, false));
    d->stage = 2;
    d->info = 0;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t factorize(cudssData* d, const cudssMatrix* m) {
    HostCsr a;
    if (!read_reordered(*d, m, 2, true, "factorization", a)) return CUDSS_STATUS_INVALID_VALUE;
    const Permuted c = permute_upper(a, d->perm, true);
    d->factor_type = m->value_type;
    d->info = m->value_type == CUDA_R_32F ? cholesky(c, d->parent, d->factor_f)
                                          : cholesky(c, d->parent, d->factor_d);
    // A failed pivot leaves no usable factor; the status stays a success.
    d->stage = d->info == 0 ? 3 : 2;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t solve(const Registry& reg, cudssData* d, const cudssMatrix* m, cudssMatrix* x,
                    cudssMatrix* b) {
    if (d->stage < 3) return misuse("solve without a successful factorization");
    if (!check_dense_operand(reg, b, m, "right-hand side") ||
        !check_dense_operand(reg, x, m, "solution"))
        return CUDSS_STATUS_INVALID_VALUE;
    if (b->cols != x->cols)
        return misuse("solve: right-hand side and solution column counts differ");
    if (m->value_type != d->factor_type)
        return misuse("solve: value type differs from the factorized matrix");
    if (d->factor_type == CUDA_R_32F)
        solve_block(d->factor_f, d->perm, b, x);
    else
        solve_block(d->factor_d, d->perm, b, x);
    return CUDSS_STATUS_SUCCESS;
}

// Copies an int array given to cudssDataSet (host or device memory).
bool copy_int_array(const void* value, size_t bytes, std::vector<int>& out, const char* what) {
    if (value == nullptr || bytes == 0 || bytes % sizeof(int) != 0)
        return rejected(std::string("cudssDataSet: ") + what + " needs a non-empty int array");

    if (gpu_standin::is_device_address(value) && !gpu_standin::is_device_range(value, bytes))
        return rejected(std::string("cudssDataSet: ") + what +
                        " runs past the end of its device buffer");

    const int* v = static_cast<const int*>(value);
    out.assign(v, v + bytes / sizeof(int));
    return true;
}

// Records a new live object of one kind (registry lock held).
template <typename T>
T* adopt(std::set<const void*>& kind, T* object) {
    kind.insert(object);
    gpu_standin::object_created();
    return object;
}

// Ends a live object of one kind (registry lock held).
template <typename T>
cudssStatus_t release(std::set<const void*>& kind, T* object) {
    kind.erase(object);
    delete object;
    gpu_standin::object_destroyed();
    return CUDSS_STATUS_SUCCESS;
}

// Hands out a new live matrix object holding the description m.
cudssStatus_t register_matrix(const cudssMatrix& m, cudssMatrix_t* matrix) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    *matrix = adopt(registry().matrices, new cudssMatrix(m));
    return CUDSS_STATUS_SUCCESS;
}

}  // namespace

// ---- Library and handle ----

cudssStatus_t cudssGetProperty(libraryPropertyType propertyType, int* value) {
    if (value == nullptr) return misuse("cudssGetProperty: null value");
    switch (propertyType) {
        case MAJOR_VERSION:
            *value = CUDSS_VERSION_MAJOR;
            break;
        case MINOR_VERSION:
            *value = CUDSS_VERSION_MINOR;
            break;
        case PATCH_LEVEL:
            *value = CUDSS_VERSION_PATCH;
            break;
        default:
            return misuse("cudssGetProperty: unknown property");
    }
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssCreate(cudssHandle_t* handle) {
    if (gpu_standin::planned_failure("cudssCreate")) return CUDSS_STATUS_ALLOC_FAILED;
    if (handle == nullptr) return misuse("cudssCreate: null handle pointer");
    // The handle needs the device's context; the real library returns 5
    // without a device.
    if (gpu_standin::device_count() <= 0) return CUDSS_STATUS_EXECUTION_FAILED;
    std::lock_guard<std::mutex> lock(registry().mutex);
    *handle = adopt(registry().handles, new cudssContext);
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDestroy(cudssHandle_t handle) {
    if (gpu_standin::planned_failure("cudssDestroy")) return CUDSS_STATUS_INTERNAL_ERROR;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().handles, handle)) return misuse("cudssDestroy: not a live handle");
    if (handle->data_objects != 0)
        return misuse("cudssDestroy: data objects of this handle are still alive");
    return release(registry().handles, handle);
}

// Loads the threading layer: the named library, or with a null name the one
// CUDSS_THREADING_LIB names. The stand-in accepts any readable file.
cudssStatus_t cudssSetThreadingLayer(cudssHandle_t handle, const char* thrLibFileName) {
    if (gpu_standin::planned_failure("cudssSetThreadingLayer")) return CUDSS_STATUS_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().handles, handle))
        return misuse("cudssSetThreadingLayer: not a live handle");
    const char* name =
        thrLibFileName != nullptr ? thrLibFileName : std::getenv("CUDSS_THREADING_LIB");
    if (name == nullptr || name[0] == '\0' || access(name, R_OK) != 0)
        return CUDSS_STATUS_INVALID_VALUE;
    return CUDSS_STATUS_SUCCESS;
}

// ---- Configuration ----

cudssStatus_t cudssConfigCreate(cudssConfig_t* solverConfig) {
    if (gpu_standin::planned_failure("cudssConfigCreate")) return CUDSS_STATUS_ALLOC_FAILED;
    if (solverConfig == nullptr) return misuse("cudssConfigCreate: null pointer");
    std::lock_guard<std::mutex> lock(registry().mutex);
    *solverConfig = adopt(registry().configs, new cudssConfig);
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigDestroy(cudssConfig_t solverConfig) {
    if (gpu_standin::planned_failure("cudssConfigDestroy")) return CUDSS_STATUS_INTERNAL_ERROR;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().configs, solverConfig))
        return misuse("cudssConfigDestroy: not a live config");
    return release(registry().configs, solverConfig);
}

cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, void* value,
                             size_t sizeInBytes) {
    if (gpu_standin::planned_failure("cudssConfigSet")) return CUDSS_STATUS_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().configs, config)) return misuse("cudssConfigSet: not a live config");
    if (param != CUDSS_CONFIG_ND_NLEVELS) {
        record_misuse("cuDSS: cudssConfigSet: parameter not covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (value == nullptr) return misuse("cudssConfigSet: null value pointer");
    if (sizeInBytes != sizeof(int)) return misuse("cudssConfigSet: ND_NLEVELS takes one int");
    int levels = 0;
    std::memcpy(&levels, value, sizeof(int));
    if (levels < 2)
        return misuse("cudssConfigSet: Config parameter ND_NLEVELS must be greater than one");
    config->nd_nlevels = levels;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigGet(cudssConfig_t config, cudssConfigParam_t param, void* value,
                             size_t sizeInBytes, size_t* sizeWritten) {
    if (gpu_standin::planned_failure("cudssConfigGet")) return CUDSS_STATUS_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().configs, config)) return misuse("cudssConfigGet: not a live config");
    if (param != CUDSS_CONFIG_ND_NLEVELS) {
        record_misuse("cuDSS: cudssConfigGet: parameter not covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (sizeInBytes == 0) {  // a size query: nothing is written but the size
        if (sizeWritten != nullptr) *sizeWritten = sizeof(int);
        return CUDSS_STATUS_SUCCESS;
    }
    if (value == nullptr) return misuse("cudssConfigGet: null value pointer");
    if (sizeInBytes != sizeof(int))
        return misuse("cudssConfigGet: ND_NLEVELS takes exactly one int");
    std::memcpy(value, &config->nd_nlevels, sizeof(int));
    if (sizeWritten != nullptr) *sizeWritten = sizeof(int);
    return CUDSS_STATUS_SUCCESS;
}

// ---- Solver data ----

cudssStatus_t cudssDataCreate(cudssHandle_t handle, cudssData_t* solverData) {
    if (gpu_standin::planned_failure("cudssDataCreate")) return CUDSS_STATUS_ALLOC_FAILED;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().handles, handle)) return misuse("cudssDataCreate: not a live handle");
    if (solverData == nullptr) return misuse("cudssDataCreate: null pointer");
    *solverData = adopt(registry().data, new cudssData);
    (*solverData)->handle = handle;
    ++handle->data_objects;
    return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t solverData) {
    if (gpu_standin::planned_failure("cudssDataDestroy")) return CUDSS_STATUS_INTERNAL_ERROR;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().data, solverData))
        return misuse("cudssDataDestroy: not a live data object");
    if (solverData->handle != handle)
        return misuse("cudssDataDestroy: data object belongs to another handle");
    --handle->data_objects;
    return release(registry().data, solverData);
}

cudssStatus_t cudssDataSet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param,
                           void* value, size_t sizeInBytes) {
    if (gpu_standin::planned_failure("cudssDataSet")) return CUDSS_STATUS_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().data, data) || data->handle != handle)
        return misuse("cudssDataSet: not a live data object of this handle");
    switch (param) {
        case CUDSS_DATA_USER_PERM:
            if (!copy_int_array(value, sizeInBytes, data->user_perm, "USER_PERM"))
                return CUDSS_STATUS_INVALID_VALUE;
            data->has_user_perm = true;
            return CUDSS_STATUS_SUCCESS;
        case CUDSS_DATA_USER_ELIMINATION_TREE:
            if (!copy_int_array(value, sizeInBytes, data->user_tree, "USER_ELIMINATION_TREE"))
                return CUDSS_STATUS_INVALID_VALUE;
            data->has_user_tree = true;
            return CUDSS_STATUS_SUCCESS;
        default:
            record_misuse("cuDSS: cudssDataSet: parameter not covered by the stand-in");
            return CUDSS_STATUS_NOT_SUPPORTED;
    }
}

cudssStatus_t cudssDataGet(cudssHandle_t handle, cudssData_t data, cudssDataParam_t param,
                           void* value, size_t sizeInBytes, size_t* sizeWritten) {
    if (gpu_standin::planned_failure("cudssDataGet")) return CUDSS_STATUS_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().data, data) || data->handle != handle)
        return misuse("cudssDataGet: not a live data object of this handle");
    if (param != CUDSS_DATA_INFO) {
        record_misuse("cuDSS: cudssDataGet: parameter not covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (value == nullptr || sizeInBytes < sizeof(int))
        return misuse("cudssDataGet: INFO needs room for one int");
    std::memcpy(value, &data->info, sizeof(int));
    if (sizeWritten != nullptr) *sizeWritten = sizeof(int);
    return CUDSS_STATUS_SUCCESS;
}

// ---- Matrix objects ----

// Value types the real library accepts at creation (real and complex float
// and double); the phases cover the real ones only.
bool is_creatable_value_type(cudaDataType_t t) {
    return t == CUDA_R_32F || t == CUDA_R_64F || t == CUDA_C_32F || t == CUDA_C_64F;
}

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   void* rowStart, void* rowEnd, void* colIndices, void* values,
                                   cudaDataType_t indexType, cudaDataType_t valueType,
                                   cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase) {
    if (gpu_standin::planned_failure("cudssMatrixCreateCsr")) return CUDSS_STATUS_ALLOC_FAILED;
    // As the real library: the arrays are not read here, so host, null or
    // short arrays and any nnz pass; the phases check what they read.
    if (matrix == nullptr) return misuse("cudssMatrixCreateCsr: null matrix pointer");
    if (nrows < 0 || ncols < 0)
        return misuse("cudssMatrixCreateCsr: negative number of rows or columns");
    if (indexType != CUDA_R_32I && indexType != CUDA_R_64I)
        return misuse("cudssMatrixCreateCsr: invalid index type");
    if (!is_creatable_value_type(valueType))
        return misuse("cudssMatrixCreateCsr: invalid value type");
    if (rowEnd != nullptr) {
        record_misuse("cuDSS: cudssMatrixCreateCsr: 4-array CSR format is not supported");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    cudssMatrix m;
    m.rows = nrows;
    m.cols = ncols;
    m.nnz = nnz;
    m.row_start = rowStart;
    m.col_indices = colIndices;
    m.values = values;
    m.value_type = valueType;
    m.index_type = indexType;
    m.mtype = mtype;
    m.mview = mview;
    m.base = indexBase;
    return register_matrix(m, matrix);
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  void* values, cudaDataType_t valueType, cudssLayout_t layout) {
    if (gpu_standin::planned_failure("cudssMatrixCreateDn")) return CUDSS_STATUS_ALLOC_FAILED;
    // As the real library: neither the values nor the leading dimension are
    // checked here; the solve checks its operands.
    if (matrix == nullptr) return misuse("cudssMatrixCreateDn: null matrix pointer");
    if (nrows < 0 || ncols < 0)
        return misuse("cudssMatrixCreateDn: negative number of rows or columns");
    if (!is_creatable_value_type(valueType))
        return misuse("cudssMatrixCreateDn: invalid value type");
    if (layout == CUDSS_LAYOUT_ROW_MAJOR) {
        record_misuse("cuDSS: cudssMatrixCreateDn: Row-major layout is not supported");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    cudssMatrix m;
    m.dense = true;
    m.rows = nrows;
    m.cols = ncols;
    m.ld = ld;
    m.values = values;
    m.value_type = valueType;
    m.layout = layout;
    return register_matrix(m, matrix);
}

cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix) {
    if (gpu_standin::planned_failure("cudssMatrixDestroy")) return CUDSS_STATUS_INTERNAL_ERROR;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (!live(registry().matrices, matrix)) return misuse("cudssMatrixDestroy: not a live matrix");
    return release(registry().matrices, matrix);
}

// ---- Phases ----

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, cudssConfig_t solverConfig,
                           cudssData_t solverData, cudssMatrix_t inputMatrix,
                           cudssMatrix_t solution, cudssMatrix_t rhs) {
    if (gpu_standin::planned_failure("cudssExecute")) return CUDSS_STATUS_EXECUTION_FAILED;
    std::lock_guard<std::mutex> lock(registry().mutex);
    Registry& reg = registry();
    if (!live(reg.handles, handle)) return misuse("cudssExecute: not a live handle");
    if (!live(reg.configs, solverConfig)) return misuse("cudssExecute: not a live config");
    if (!live(reg.data, solverData) || solverData->handle != handle)
        return misuse("cudssExecute: not a live data object of this handle");
    if (!live(reg.matrices, inputMatrix) || inputMatrix->dense)
        return misuse("cudssExecute: the input matrix is not a live CSR matrix object");
    if (phase == CUDSS_PHASE_REORDERING || phase == CUDSS_PHASE_SYMBOLIC_FACTORIZATION ||
        phase == CUDSS_PHASE_FACTORIZATION || phase == CUDSS_PHASE_SOLVE) {
        const cudssStatus_t described = check_csr_description(inputMatrix, "cudssExecute");
        if (described != CUDSS_STATUS_SUCCESS) return described;
    }
    switch (phase) {
        case CUDSS_PHASE_REORDERING:
            return reorder(solverData, solverConfig, inputMatrix);
        case CUDSS_PHASE_SYMBOLIC_FACTORIZATION:
            return analyse(solverData, inputMatrix);
        case CUDSS_PHASE_FACTORIZATION:
            return factorize(solverData, inputMatrix);
        case CUDSS_PHASE_SOLVE:
            return solve(reg, solverData, inputMatrix, solution, rhs);
        default:
            record_misuse("cuDSS: cudssExecute: phase not covered by the stand-in");
            return CUDSS_STATUS_NOT_SUPPORTED;
    }
}
