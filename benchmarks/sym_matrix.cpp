/*
 * Builds and uses symmetric matrices stored as their lower triangle in compressed columns. Edge
 * lists and triplets are folded into the lower triangle as (column, row, value) entries and handed
 * to pack_lower, which sorts, merges and packs them. The matvec and the infinity norm expand each
 * stored off-diagonal to both triangles. normalised_graph turns the pattern into the graph the
 * orderings use.
 */
#include "sym_matrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "ordering/remove_diagonal.h"

namespace tarvo::bench {

std::int64_t SymMatrix::full_nnz() const {
    std::int64_t diag = 0;
    for (int j = 0; j < n; ++j)
        for (int k = colptr[j]; k < colptr[j + 1]; ++k)
            if (rowind[k] == j) ++diag;
    // Each stored off-diagonal stands for two entries and each diagonal for one. Example: 3 lower
    // entries, 2 of them on the diagonal, give 2 * 3 - 2 = 4.
    return 2 * lower_nnz() - diag;
}

// Sorts (col, row, value) entries, sums duplicates and packs them by column.
static SymMatrix pack_lower(int n, std::vector<std::tuple<int, int, double>>& entries) {
    // Ordering by column, then row, puts duplicates side by side and lets the columns be packed in
    // one pass.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    SymMatrix m;
    m.n = n;
    m.colptr.assign(static_cast<size_t>(n) + 1, 0);
    m.rowind.reserve(entries.size());
    m.values.reserve(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
        const auto [c, r, v] = entries[k];
        // A repeat of the previous (col, row) adds its value to the entry just written instead of
        // storing a second one.
        if (!m.rowind.empty() && k > 0 && std::get<0>(entries[k - 1]) == c &&
            std::get<1>(entries[k - 1]) == r) {
            m.values.back() += v;
            continue;
        }
        m.rowind.push_back(r);
        m.values.push_back(v);
        // Entries are counted per column first; the prefix sum below turns the counts into start
        // offsets.
        m.colptr[static_cast<size_t>(c) + 1]++;
    }
    for (int j = 0; j < n; ++j) m.colptr[j + 1] += m.colptr[j];
    return m;
}

SymMatrix laplacian_from_edges(int n, EdgeList edges, double shift) {
    for (auto& e : edges) {
        if (e.first < 0 || e.first >= n || e.second < 0 || e.second >= n)
            throw std::out_of_range("laplacian_from_edges: vertex index out of range");
        // Swapping to row >= col makes (a, b) and (b, a) the same pair, so sort and unique drop
        // the repeat and each edge is counted once in both degrees.
        if (e.first < e.second) std::swap(e.first, e.second);  // row > col: lower triangle
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<double> degree(n, 0.0);
    std::vector<std::tuple<int, int, double>> entries;
    entries.reserve(edges.size() + n);
    for (const auto& [r, c] : edges) {
        // A self loop adds neither an off-diagonal nor a degree.
        if (r == c) continue;
        degree[r] += 1.0;
        degree[c] += 1.0;
        entries.emplace_back(c, r, -1.0);
    }
    // Example: n = 2, edges (0, 1) and (1, 0), shift 1. This gives one edge and degrees 1 and 1,
    // so column 0 holds 2 and -1, column 1 holds 2, and colptr is {0, 2, 3}.
    for (int i = 0; i < n; ++i) entries.emplace_back(i, i, degree[i] + shift);
    return pack_lower(n, entries);
}

SymMatrix lower_from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                              const std::vector<double>& vals) {
    std::vector<std::tuple<int, int, double>> entries;
    entries.reserve(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        // rows, cols and vals are read at the same index, so they must be equally long.
        int r = rows[k], c = cols[k];
        if (r < 0 || r >= n || c < 0 || c >= n)
            throw std::out_of_range("lower_from_triplets: index out of range");
        // Upper entries are mirrored into the lower triangle, so a value given at both (i, j) and
        // (j, i) is summed by pack_lower.
        if (r < c) std::swap(r, c);
        entries.emplace_back(c, r, vals[k]);
    }
    return pack_lower(n, entries);
}

void symmetric_matvec(const SymMatrix& a, const std::vector<double>& x, std::vector<double>& y) {
    y.assign(a.n, 0.0);
    for (int j = 0; j < a.n; ++j) {
        for (int k = a.colptr[j]; k < a.colptr[j + 1]; ++k) {
            const int i = a.rowind[k];
            y[i] += a.values[k] * x[j];
            // The stored off-diagonal also stands for its mirror at (j, i), so it adds to y[j] as
            // well.
            if (i != j) y[j] += a.values[k] * x[i];
        }
    }
}

double symmetric_norm_inf(const SymMatrix& a) {
    std::vector<double> rowsum(a.n, 0.0);
    for (int j = 0; j < a.n; ++j) {
        for (int k = a.colptr[j]; k < a.colptr[j + 1]; ++k) {
            const int i = a.rowind[k];
            rowsum[i] += std::abs(a.values[k]);
            // The mirror entry adds the same absolute value to row j's sum.
            if (i != j) rowsum[j] += std::abs(a.values[k]);
        }
    }
    double norm = 0.0;
    for (double s : rowsum) norm = std::max(norm, s);
    return norm;
}

Graph normalised_graph(const SymMatrix& a) {
    Graph g;
    g.n = a.n;
    // Only the matrix pattern is passed here; its values are not read.
    tarvo::remove_diagonal(a.n, a.colptr.data(), a.rowind.data(), g.indptr, g.indices);
    return g;
}

}  // namespace tarvo::bench
