// Host stand-in for the cuDSS calls the project makes: handle, configuration,
// solver data, CSR and dense matrix objects, the threading layer and the four
// phases (reordering, symbolic factorization, factorization, solve).
//
// What it assumes of cuDSS, written from the library's documentation:
// - the matrix is CUDSS_MTYPE_SPD with CUDSS_MVIEW_FULL in zero-based CSR with
//   32-bit indices, float or double values; every array of a matrix object is
//   device memory of the size its dimensions give, read when a phase runs;
// - CUDSS_DATA_USER_PERM is a new-to-old permutation of the rows and columns:
//   entry k is the original index placed at position k (the reordered matrix
//   is A(perm, perm)); the value is copied by cudssDataSet and may be host or
//   device memory;
// - CUDSS_DATA_USER_ELIMINATION_TREE holds 2^L - 1 node sizes of a complete
//   nested-dissection tree with L = CUDSS_CONFIG_ND_NLEVELS, laid over the
//   permutation as consecutive blocks in descending heap order (deepest level
//   first, the root separator last), empty nodes as 0;
// - the reordering uses the user permutation and tree when both are set and
//   its own ordering (AMD here) otherwise; both stay in the data object until
//   it is destroyed;
// - a non-positive pivot of the factorization is not an error status:
//   cudssExecute returns success and CUDSS_DATA_INFO holds the (1-based)
//   position of the first failing pivot in elimination order, 0 otherwise;
// - a solve needs a successful factorization of the same data object.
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
    int nd_nlevels = 10;  // level count before any cudssConfigSet (assumed)
};

struct cudssMatrix {
    bool dense = false;
    int64_t rows = 0, cols = 0, ld = 0, nnz = 0;
    void* row_start = nullptr;
    void* col_indices = nullptr;
    void* values = nullptr;
    cudaDataType_t value_type = CUDA_R_64F;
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

// A CSR matrix read from "device" memory.
struct HostCsr {
    int n = 0;
    std::vector<int> ptr, idx;
    std::vector<double> val;  // float values widened for the checks only
};

// Reads and checks the CSR arrays of a matrix object at execution time: the
// buffers must still be live and large enough, the offsets a valid zero-based
// CSR layout. Returns false after recording the misuse.
bool read_csr(const cudssMatrix* m, HostCsr& out, bool with_values, const char* phase) {
    const auto n = static_cast<std::size_t>(m->rows);
    const auto nnz = static_cast<std::size_t>(m->nnz);
    const std::size_t vsize = value_size(m->value_type);
    if (!gpu_standin::is_device_range(m->row_start, (n + 1) * sizeof(int)) ||
        !gpu_standin::is_device_range(m->col_indices, nnz * sizeof(int)) ||
        !gpu_standin::is_device_range(m->values, nnz * vsize))
        return rejected(std::string(phase) +
                        ": the CSR arrays are no longer live device buffers of their size");

    out.n = static_cast<int>(n);
    out.ptr.assign(static_cast<const int*>(m->row_start),
                   static_cast<const int*>(m->row_start) + n + 1);
    out.idx.assign(static_cast<const int*>(m->col_indices),
                   static_cast<const int*>(m->col_indices) + nnz);
    if (out.ptr[0] != 0 || out.ptr[n] != static_cast<int>(nnz))
        return rejected(std::string(phase) + ": row offsets do not run from 0 to nnz");

    for (std::size_t r = 0; r < n; ++r) {
        if (out.ptr[r + 1] < out.ptr[r])
            return rejected(std::string(phase) + ": row offsets decrease");
    }
    for (int c : out.idx) {
        if (c < 0 || c >= static_cast<int>(n))
            return rejected(std::string(phase) + ": column index outside 0 .. n-1");
    }
    if (with_values) {
        out.val.resize(nnz);
        if (m->value_type == CUDA_R_32F) {
            const float* v = static_cast<const float*>(m->values);
            std::copy(v, v + nnz, out.val.begin());
        } else {
            const double* v = static_cast<const double*>(m->values);
            std::copy(v, v + nnz, out.val.begin());
        }
    }
    return true;
}

// True when the full matrix is symmetric: in pattern, and in values when the
// CSR holds them. Entries of one position are summed before the comparison.
bool is_symmetric(const HostCsr& a) {
    std::vector<std::vector<std::pair<int, double>>> rows(a.n), cols(a.n);
    for (int r = 0; r < a.n; ++r)
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) {
            const double v = a.val.empty() ? 0.0 : a.val[k];
            rows[r].push_back({a.idx[k], v});
            cols[a.idx[k]].push_back({r, v});
        }
    auto normalise = [](std::vector<std::pair<int, double>>& e) {
        std::sort(e.begin(), e.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::pair<int, double>> merged;
        for (const auto& p : e) {
            if (!merged.empty() && merged.back().first == p.first)
                merged.back().second += p.second;
            else
                merged.push_back(p);
        }
        e.swap(merged);
    };
    for (int r = 0; r < a.n; ++r) {
        normalise(rows[r]);
        normalise(cols[r]);
        if (rows[r] != cols[r]) return false;
    }
    return true;
}

// The stand-in's own fill-reducing ordering (AMD), new-to-old.
std::vector<int> own_ordering(const HostCsr& a) {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(a.n, a.n);
    std::vector<Eigen::Triplet<double, int>> t;
    t.reserve(a.idx.size());
    for (int r = 0; r < a.n; ++r)
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) t.emplace_back(r, a.idx[k], 1.0);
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

// Checks the user permutation and elimination tree against the matrix:
// a permutation of 0 .. n-1; 2^L - 1 non-negative block sizes with
// L = nlevels, summing to n; laid over the permutation deepest level first,
// no entry joins two different subtrees of one separator.
bool check_user_ordering(const cudssData& d, const HostCsr& a, int nlevels) {
    const int n = a.n;
    if (static_cast<int>(d.user_perm.size()) != n)
        return rejected("reordering: user permutation has " + std::to_string(d.user_perm.size()) +
                        " entries for a matrix of size " + std::to_string(n));
    std::vector<int> pinv(n, -1);
    for (int k = 0; k < n; ++k) {
        const int v = d.user_perm[k];
        if (v < 0 || v >= n || pinv[v] != -1)
            return rejected("reordering: user permutation is not a permutation of 0 .. n-1");
        pinv[v] = k;
    }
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
    // Node of every position: block j of the layout is heap node T - 1 - j.
    std::vector<int> node_at(n);
    int pos = 0;
    for (std::size_t j = 0; j < d.user_tree.size(); ++j)
        for (int c = 0; c < d.user_tree[j]; ++c)
            node_at[pos++] = static_cast<int>(nodes - 1 - static_cast<long long>(j));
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

Permuted permute_upper(const HostCsr& a, const std::vector<int>& perm, bool with_values) {
    const int n = a.n;
    std::vector<int> pinv(n);
    for (int k = 0; k < n; ++k) pinv[perm[k]] = k;
    std::vector<std::vector<std::pair<int, double>>> cols(n);
    for (int r = 0; r < n; ++r)
        for (int k = a.ptr[r]; k < a.ptr[r + 1]; ++k) {
            const int i = pinv[r], j = pinv[a.idx[k]];
            if (i <= j) cols[j].push_back({i, with_values ? a.val[k] : 0.0});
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

bool is_value_type(cudaDataType_t t) { return t == CUDA_R_32F || t == CUDA_R_64F; }

// Bytes a dense column-major block of rows x cols with leading dimension ld spans.
std::size_t dense_bytes(int64_t rows, int64_t cols, int64_t ld, cudaDataType_t t) {
    if (rows <= 0 || cols <= 0) return 0;
    return static_cast<std::size_t>(ld * (cols - 1) + rows) * value_size(t);
}

// Dense operand of a solve: live, dense, N rows, the matrix's value type, and
// its buffer still a live device range of the block's size.
bool check_dense_operand(const Registry& reg, const cudssMatrix* d, const cudssMatrix* a,
                         const char* which) {
    if (d == nullptr || !live(reg.matrices, d) || !d->dense)
        return rejected(std::string("solve: ") + which + " is not a live dense matrix object");

    if (d->rows != a->rows || d->value_type != a->value_type)
        return rejected(std::string("solve: ") + which +
                        " does not match the matrix's rows or value type");

    if (!gpu_standin::is_device_range(d->values,
                                      dense_bytes(d->rows, d->cols, d->ld, d->value_type)))
        return rejected(std::string("solve: ") + which +
                        " buffer is no longer a live device range of its size");

    return true;
}

// True when the CSR pattern is the one the reordering saw.
bool same_pattern(const cudssData& d, const HostCsr& a) {
    return a.ptr == d.pattern_ptr && a.idx == d.pattern_idx;
}

cudssStatus_t reorder(cudssData* d, const cudssConfig* cfg, const cudssMatrix* m) {
    HostCsr a;
    if (!read_csr(m, a, false, "reordering")) return CUDSS_STATUS_INVALID_VALUE;
    if (!is_symmetric(a))
        return misuse("reordering: the pattern of the full matrix is not symmetric");
    d->stage = 0;
    d->info = 0;
    if (d->has_user_perm && d->has_user_tree) {
        if (!check_user_ordering(*d, a, cfg->nd_nlevels)) return CUDSS_STATUS_INVALID_VALUE;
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
    if (!is_symmetric(a)) return misuse("factorization: the full matrix is not symmetric");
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
    // The handle needs the device's context.
    if (gpu_standin::device_count() <= 0) return CUDSS_STATUS_NOT_INITIALIZED;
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
    if (value == nullptr || sizeInBytes != sizeof(int))
        return misuse("cudssConfigSet: ND_NLEVELS takes one int");
    int levels = 0;
    std::memcpy(&levels, value, sizeof(int));
    if (levels < 0) return misuse("cudssConfigSet: negative ND_NLEVELS");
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
    if (value == nullptr || sizeInBytes < sizeof(int))
        return misuse("cudssConfigGet: ND_NLEVELS needs room for one int");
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

cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   void* rowStart, void* rowEnd, void* colIndices, void* values,
                                   cudaDataType_t indexType, cudaDataType_t valueType,
                                   cudssMatrixType_t mtype, cudssMatrixViewType_t mview,
                                   cudssIndexBase_t indexBase) {
    if (gpu_standin::planned_failure("cudssMatrixCreateCsr")) return CUDSS_STATUS_ALLOC_FAILED;
    if (matrix == nullptr) return misuse("cudssMatrixCreateCsr: null matrix pointer");
    if (mtype != CUDSS_MTYPE_SPD || mview != CUDSS_MVIEW_FULL || indexBase != CUDSS_BASE_ZERO ||
        indexType != CUDA_R_32I || rowEnd != nullptr) {
        record_misuse(
            "cuDSS: cudssMatrixCreateCsr: only SPD, full view, zero-based, 32-bit "
            "indices and no row ends are covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (!is_value_type(valueType))
        return misuse("cudssMatrixCreateCsr: value type not float or double");
    if (nrows <= 0 || nrows != ncols || nnz <= 0 || nrows > INT32_MAX || nnz > INT32_MAX)
        return misuse("cudssMatrixCreateCsr: an SPD matrix needs n = rows = cols > 0 and nnz > 0");
    const auto n = static_cast<std::size_t>(nrows);
    const auto entries = static_cast<std::size_t>(nnz);
    if (!gpu_standin::is_device_range(rowStart, (n + 1) * sizeof(int)))
        return misuse("cudssMatrixCreateCsr: row offsets are not a device buffer of n + 1 ints");
    if (!gpu_standin::is_device_range(colIndices, entries * sizeof(int)))
        return misuse("cudssMatrixCreateCsr: column indices are not a device buffer of nnz ints");
    if (!gpu_standin::is_device_range(values, entries * value_size(valueType)))
        return misuse("cudssMatrixCreateCsr: values are not a device buffer of nnz values");
    cudssMatrix m;
    m.rows = nrows;
    m.cols = ncols;
    m.nnz = nnz;
    m.row_start = rowStart;
    m.col_indices = colIndices;
    m.values = values;
    m.value_type = valueType;
    return register_matrix(m, matrix);
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  void* values, cudaDataType_t valueType, cudssLayout_t layout) {
    if (gpu_standin::planned_failure("cudssMatrixCreateDn")) return CUDSS_STATUS_ALLOC_FAILED;
    if (matrix == nullptr) return misuse("cudssMatrixCreateDn: null matrix pointer");
    if (layout != CUDSS_LAYOUT_COL_MAJOR) {
        record_misuse(
            "cuDSS: cudssMatrixCreateDn: only column-major blocks are covered by the stand-in");
        return CUDSS_STATUS_NOT_SUPPORTED;
    }
    if (!is_value_type(valueType))
        return misuse("cudssMatrixCreateDn: value type not float or double");
    if (nrows <= 0 || ncols <= 0 || ld < nrows)
        return misuse("cudssMatrixCreateDn: needs rows > 0, cols > 0 and ld >= rows");
    if (!gpu_standin::is_device_range(values, dense_bytes(nrows, ncols, ld, valueType)))
        return misuse("cudssMatrixCreateDn: values are not a device buffer of the block's size");
    cudssMatrix m;
    m.dense = true;
    m.rows = nrows;
    m.cols = ncols;
    m.ld = ld;
    m.values = values;
    m.value_type = valueType;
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
