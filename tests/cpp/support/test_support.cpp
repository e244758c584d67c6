/*
 * Builds the test matrices and graphs the C++ tests share, and checks permutations. Matrix paths
 * end in from_triplets, which sums duplicates and sorts rows through a per-row map, or in
 * grid_laplacian, which builds sorted rows directly; normalised_graph reduces a matrix to its
 * pattern. LogCapture hooks an extra sink onto spdlog's default logger while it lives.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "ordering/remove_diagonal.h"

namespace tarvo::test {

std::string data_dir() {
    // An unset or empty $TARVO_DATA_DIR falls back to the build-time TARVO_TEST_DATA_DIR.
    const char* override_dir = std::getenv("TARVO_DATA_DIR");
    return override_dir != nullptr && *override_dir != '\0' ? override_dir : TARVO_TEST_DATA_DIR;
}

Csr from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                  const std::vector<double>& vals) {
    // One ordered map per row gives sorted columns and sums repeated (row, col) pairs; a sum of
    // zero stays as an explicit entry. Indices must lie in 0 .. n-1.
    std::vector<std::map<int, double>> acc(n);
    for (size_t k = 0; k < rows.size(); ++k) acc[rows[k]][cols[k]] += vals[k];
    Csr a;
    a.n = n;
    a.indptr.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) {
        for (auto& [j, v] : acc[i]) {
            a.indices.push_back(j);
            a.values.push_back(v);
        }
        a.indptr[i + 1] = static_cast<int>(a.indices.size());
    }
    return a;
}

Csr read_matrix_market(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    std::getline(in, line);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Only the banner line is searched, after lower-casing, for the symmetry and pattern words.
    const bool symmetric = lower.find("symmetric") != std::string::npos;
    const bool pattern = lower.find("pattern") != std::string::npos;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '%') break;
    std::istringstream header(line);
    long nr = 0, nc = 0, nz = 0;
    header >> nr >> nc >> nz;
    std::vector<int> r, c;
    std::vector<double> v;
    for (long k = 0; k < nz; ++k) {
        long i, j;
        double x = 1.0;
        in >> i >> j;
        if (!pattern) in >> x;
        r.push_back(static_cast<int>(i - 1));
        c.push_back(static_cast<int>(j - 1));
        v.push_back(x);
        // A symmetric file stores one triangle, so each off-diagonal entry is mirrored with the
        // same value; diagonal entries are kept once so they are not doubled.
        if (symmetric && i != j) {
            r.push_back(static_cast<int>(j - 1));
            c.push_back(static_cast<int>(i - 1));
            v.push_back(x);
        }
    }
    // The matrix is taken as square with nr rows; the 1-based file indices were shifted to 0-based
    // above.
    return from_triplets(static_cast<int>(nr), r, c, v);
}

Csr grid_laplacian(int nx, int ny, int nz, int stencil, double shift) {
    const int n = nx * ny * nz;
    auto id = [&](int x, int y, int z) { return x + nx * (y + ny * z); };
    // Stencils 9 and 27 keep every neighbour in the 3x3(x3) box; any other value keeps only
    // neighbours at Manhattan distance 1.
    const bool full_box = stencil == 27 || stencil == 9;
    Csr a;
    a.n = n;
    a.indptr.assign(n + 1, 0);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const int row = id(x, y, z);
                std::vector<int> cols;
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int manhattan = std::abs(dx) + std::abs(dy) + std::abs(dz);
                            if (manhattan == 0) continue;
                            if (!full_box && manhattan != 1) continue;
                            const int xx = x + dx, yy = y + dy, zz = z + dz;
                            if (xx < 0 || yy < 0 || zz < 0 || xx >= nx || yy >= ny || zz >= nz)
                                continue;
                            cols.push_back(id(xx, yy, zz));
                        }
                cols.push_back(row);
                std::sort(cols.begin(), cols.end());
                for (int c : cols) {
                    a.indices.push_back(c);
                    if (c == row) {
                        // cols still holds the diagonal, so cols.size() - 1 is the neighbour
                        // count: an interior point of a 5-point grid has diagonal 4 + shift, a
                        // corner 2 + shift.
                        a.values.push_back(static_cast<double>(cols.size() - 1) + shift);
                    } else {
                        a.values.push_back(-1.0);
                    }
                }
                a.indptr[row + 1] = static_cast<int>(a.indices.size());
            }
    return a;
}

Csr normalised_graph(const Csr& a) {
    Csr g;
    g.n = a.n;
    // values stays empty: the graph is a pattern only.
    remove_diagonal(a.n, a.indptr.data(), a.indices.data(), g.indptr, g.indices);
    return g;
}

Csr graph_from_edges(int n, const std::vector<std::pair<int, int>>& edges) {
    std::vector<int> rows, cols;
    std::vector<double> vals;
    // Only the (a, b) direction is stored here; a repeated edge sums into one entry, and the other
    // direction is left to normalised_graph.
    for (auto [a, b] : edges) {
        rows.push_back(a);
        cols.push_back(b);
        vals.push_back(1.0);
    }
    return normalised_graph(from_triplets(n, rows, cols, vals));
}

bool is_permutation(const std::vector<int>& p, int n) {
    if (static_cast<int>(p.size()) != n) return false;
    std::vector<char> seen(n, 0);
    for (int v : p) {
        if (v < 0 || v >= n || seen[v]) return false;
        seen[v] = 1;
    }
    return true;
}

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto logger = spdlog::default_logger();
    // The sink joins the logger's own sinks, and the global level is saved before being lowered so
    // the destructor can restore it.
    logger->sinks().push_back(sink_);
    old_level_ = spdlog::get_level();
    spdlog::set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    // Removes only this capture's sink, matched by pointer, leaving any sinks other code added.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::set_level(old_level_);
}

Csr read_off_mesh(const std::string& path,
                  std::vector<std::tuple<double, double, double>>* positions) {
    std::ifstream in(path);
    std::string header;
    if (!in || !(in >> header) || header != "OFF") throw std::runtime_error("not an OFF mesh: " + path);
    int nv = 0, nf = 0, ne = 0;
    in >> nv >> nf >> ne;
    if (positions) positions->clear();
    for (int v = 0; v < nv; ++v) {
        double x, y, z;
        in >> x >> y >> z;
        if (positions) positions->emplace_back(x, y, z);
    }
    std::vector<std::pair<int, int>> edges;
    for (int f = 0; f < nf; ++f) {
        int k = 0;
        in >> k;
        std::vector<int> corner(static_cast<size_t>(k));
        for (int& c : corner) in >> c;
        // Each face closes its polygon: corners 4, 7, 9 give edges (4,7), (7,9), (9,4). An edge
        // shared by two faces is summed into one entry.
        for (int j = 0; j < k; ++j) edges.emplace_back(corner[j], corner[(j + 1) % k]);
    }
    // A failed read anywhere above leaves the stream failed, so this one check covers a file cut
    // short.
    if (!in) throw std::runtime_error("truncated OFF mesh: " + path);
    return graph_from_edges(nv, edges);
}

}  // namespace tarvo::test
