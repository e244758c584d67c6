/*
 * Turns data files into BenchCases. A Matrix Market file with symmetric coordinate storage becomes
 * a lower-triangular matrix built from its entries, or, for a pattern file, a Laplacian of the
 * listed edges with weight 1.0. Mesh formats (OFF, OBJ, Medit and METIS graph) are each reduced to
 * an edge list by their own reader, renumbered down to the vertices that some edge touches, and
 * turned into a Laplacian with weight 1.0. Both routes derive the graph from the matrix with
 * normalised_graph. Every error is thrown as a runtime_error that names the path.
 */
#include "file_cases.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo::bench {

std::string case_name_of(const std::string& path) {
    // For example "data/meshes/bunny.obj" gives "bunny_obj"; a path with no '/' gives find_last_of
    // npos, and npos + 1 wraps to 0, so the whole string is used.
    std::string base = path.substr(path.find_last_of('/') + 1);
    std::replace(base.begin(), base.end(), '.', '_');
    return base;
}

static std::string lowercase(std::string s) {
    // The char is cast to unsigned char because passing a negative char value to std::tolower is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

static std::ifstream open_or_throw(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return in;
}

BenchCase read_matrix_market_case(const std::string& path) {
    std::ifstream in = open_or_throw(path);
    std::string line;
    std::getline(in, line);
    // The banner is lowercased first, so "%%MatrixMarket matrix coordinate real symmetric" matches
    // the lowercase literals below.
    std::istringstream banner(lowercase(line));
    std::string tag, object, format, field, symmetry;
    banner >> tag >> object >> format >> field >> symmetry;
    if (tag != "%%matrixmarket" || object != "matrix" || format != "coordinate")
        throw std::runtime_error(path + ": not a Matrix Market coordinate matrix");
    if (symmetry != "symmetric")
        throw std::runtime_error(path + ": only symmetric storage is benchmarked");
    const bool pattern = field == "pattern";
    if (!pattern && field != "real" && field != "integer")
        throw std::runtime_error(path + ": unsupported field '" + field + "'");
    // Comment lines and blank lines before the size line are skipped. If the file ends first,
    // getline leaves line empty, and the parse below fails as a bad size line.
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '%') break;
    long long nr = 0, nc = 0, nz = 0;
    std::istringstream header(line);
    // The upper limit of 2e9 keeps n within int, since the values are then narrowed to int.
    if (!(header >> nr >> nc >> nz) || nr != nc || nr <= 0 || nr > 2000000000LL || nz < 0)
        throw std::runtime_error(path + ": bad size line");
    const int n = static_cast<int>(nr);
    std::vector<int> rows, cols;
    std::vector<double> vals;
    EdgeList edges;
    for (long long k = 0; k < nz; ++k) {
        long long i = 0, j = 0;
        // The value stays 1.0 for pattern entries, because no value is read for them.
        double v = 1.0;
        if (!(in >> i >> j) || (!pattern && !(in >> v)))
            throw std::runtime_error(path + ": truncated entry list");
        // Matrix Market indices are 1-based; they are checked against n here and then shifted to
        // 0-based.
        if (i < 1 || i > n || j < 1 || j > n) throw std::runtime_error(path + ": index out of range");
        if (pattern) {
            edges.emplace_back(static_cast<int>(i - 1), static_cast<int>(j - 1));
        } else {
            rows.push_back(static_cast<int>(i - 1));
            cols.push_back(static_cast<int>(j - 1));
            vals.push_back(v);
        }
    }
    BenchCase c;
    c.name = case_name_of(path);
    c.family = "matrix";
    c.kind = pattern ? "pattern" : "matrix";
    c.matrix = pattern ? laplacian_from_edges(n, std::move(edges), 1.0)
                       : lower_from_triplets(n, rows, cols, vals);
    c.graph = normalised_graph(c.matrix);
    return c;
}

// Reads whitespace-separated tokens, skipping '#' comments to the end of a line.
class TokenReader {
public:
    explicit TokenReader(const std::string& path) : path_(path), in_(open_or_throw(path)) {}
    // When the current line is used up, next reads the following file line, cuts it at '#', and
    // clears line_'s eof and fail flags before reusing it. It returns false only at the end of the
    // file, and blank or comment-only lines are passed over.
    bool next(std::string& tok) {
        while (!(line_ >> tok)) {
            std::string raw;
            if (!std::getline(in_, raw)) return false;
            raw = raw.substr(0, raw.find('#'));
            line_.clear();
            line_.str(raw);
        }
        return true;
    }
    long long next_int() {
        std::string tok;
        if (!next(tok)) throw std::runtime_error(path_ + ": unexpected end of file");
        try {
            size_t used = 0;
            const long long v = std::stoll(tok, &used);
            // stoll accepts a prefix, so "12abc" or "3.5" would stop early; comparing used against
            // the token's length rejects them.
            if (used != tok.size()) throw std::invalid_argument(tok);
            return v;
        } catch (const std::exception&) {
            throw std::runtime_error(path_ + ": expected an integer, found '" + tok + "'");
        }
    }
    // Used to step over coordinates, which are counted as tokens and never parsed.
    void skip(long long count) {
        std::string tok;
        for (long long k = 0; k < count; ++k)
            if (!next(tok)) throw std::runtime_error(path_ + ": unexpected end of file");
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ifstream in_;
    std::istringstream line_;
};

// Adds the edges of the closed polygon v[0] .. v[k-1].
static void add_polygon(EdgeList& edges, const std::vector<int>& v) {
    // The polygon is closed, so k vertices give k edges including last-to-first: a triangle gives
    // 3 edges, while a 2-vertex face gives the same pair twice, once in each direction.
    for (size_t a = 0; a < v.size(); ++a) edges.emplace_back(v[a], v[(a + 1) % v.size()]);
}

// Adds every edge between the vertices of one element (a tetrahedron's six).
static void add_clique(EdgeList& edges, const std::vector<int>& v) {
    // Adds k(k-1)/2 edges: 6 for a tetrahedron and 1 for a 2-vertex element.
    for (size_t a = 0; a < v.size(); ++a)
        for (size_t b = a + 1; b < v.size(); ++b) edges.emplace_back(v[a], v[b]);
}

static void check_vertex(const std::string& path, long long v, long long nv) {
    if (v < 0 || v >= nv) throw std::runtime_error(path + ": vertex index out of range");
}

static EdgeList read_off(const std::string& path, int& nv) {
    TokenReader r(path);
    std::string tok;
    // The OFF header is followed by the vertex, face and edge counts; the edge count is read and
    // ignored.
    if (!r.next(tok) || tok != "OFF") throw std::runtime_error(path + ": missing OFF header");
    const long long n = r.next_int(), nf = r.next_int();
    r.next_int();
    if (n <= 0 || n > 2000000000LL || nf < 0) throw std::runtime_error(path + ": bad counts");
    nv = static_cast<int>(n);
    // Each vertex line holds three coordinates, so 3n tokens are skipped; the face indices that
    // follow are 0-based.
    r.skip(3 * n);
    EdgeList edges;
    std::vector<int> face;
    for (long long f = 0; f < nf; ++f) {
        const long long k = r.next_int();
        if (k < 2 || k > 1000) throw std::runtime_error(path + ": bad face size");
        face.clear();
        for (long long a = 0; a < k; ++a) {
            const long long v = r.next_int();
            check_vertex(path, v, n);
            face.push_back(static_cast<int>(v));
        }
        add_polygon(edges, face);
    }
    return edges;
}

static EdgeList read_obj(const std::string& path, int& nv) {
    std::ifstream in = open_or_throw(path);
    std::string line;
    std::vector<std::vector<long long>> faces;
    long long n = 0;
    EdgeList edges;
    // The file is read in one pass, with range checks deferred until the total vertex count is
    // known. A relative (negative) index resolves against the vertices seen so far: with 5 "v"
    // lines read, -1 becomes 4. Polylines ("l") are closed like faces.
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kw;
        if (!(ls >> kw)) continue;
        if (kw == "v") {
            ++n;
        } else if (kw == "f" || kw == "l") {
            std::vector<long long> f;
            std::string ref;
            while (ls >> ref) {
                // "v", "v/vt", "v//vn", "v/vt/vn"; negative values count back from the end.
                long long v = 0;
                try {
                    v = std::stoll(ref.substr(0, ref.find('/')));
                } catch (const std::exception&) {
                    throw std::runtime_error(path + ": bad face entry '" + ref + "'");
                }
                if (v == 0) throw std::runtime_error(path + ": face index 0");
                // A positive index is 1-based, so 3 becomes 2, while a negative one counts back
                // from the current n.
                f.push_back(v < 0 ? n + v : v - 1);
            }
            faces.push_back(std::move(f));
        }
    }
    if (n <= 0 || n > 2000000000LL) throw std::runtime_error(path + ": no vertices");
    nv = static_cast<int>(n);
    std::vector<int> face;
    for (const auto& f : faces) {
        face.clear();
        for (long long v : f) {
            check_vertex(path, v, n);
            face.push_back(static_cast<int>(v));
        }
        // Faces with fewer than two vertices add no edges.
        if (face.size() >= 2) add_polygon(edges, face);
    }
    return edges;
}

static EdgeList read_medit(const std::string& path, int& nv) {
    TokenReader r(path);
    std::string kw;
    long long n = -1, dim = 3;
    EdgeList edges;
    std::vector<int> elem;
    // Dimension has to come before Vertices for the skip count to be right, since dim defaults to
    // 3; reading stops at "End" or at the end of the file.
    while (r.next(kw)) {
        if (kw == "End") break;
        if (kw == "MeshVersionFormatted") {
            r.next_int();
        } else if (kw == "Dimension") {
            dim = r.next_int();
            if (dim != 2 && dim != 3) throw std::runtime_error(path + ": bad dimension");
        } else if (kw == "Vertices") {
            n = r.next_int();
            if (n <= 0 || n > 2000000000LL) throw std::runtime_error(path + ": bad vertex count");
            // Each vertex has dim coordinates plus one reference tag, so a 3-D file skips 4 tokens
            // per vertex.
            r.skip(n * (dim + 1));
        } else {
            int per = 0;
            if (kw == "Edges") per = 2;
            else if (kw == "Triangles") per = 3;
            else if (kw == "Quadrilaterals" || kw == "Tetrahedra") per = 4;
            else if (kw == "Hexahedra") per = 8;
            else throw std::runtime_error(path + ": unsupported section '" + kw + "'");
            if (n < 0) throw std::runtime_error(path + ": elements before vertices");
            const long long count = r.next_int();
            for (long long e = 0; e < count; ++e) {
                elem.clear();
                for (int a = 0; a < per; ++a) {
                    const long long v = r.next_int() - 1;
                    check_vertex(path, v, n);
                    elem.push_back(static_cast<int>(v));
                }
                r.next_int();  // reference tag
                // Quadrilaterals and hexahedra add only the closed cycle through their listed
                // vertices, in the order listed; edges, triangles and tetrahedra add every pair of
                // their vertices.
                if (per == 8 || (per == 4 && kw == "Quadrilaterals")) add_polygon(edges, elem);
                else add_clique(edges, elem);
            }
        }
    }
    if (n <= 0) throw std::runtime_error(path + ": no vertices");
    nv = static_cast<int>(n);
    return edges;
}

static EdgeList read_metis_graph(const std::string& path, int& nv) {
    std::ifstream in = open_or_throw(path);
    std::string line;
    auto next_line = [&](std::string& out) {
        while (std::getline(in, out))
            if (out.empty() || out[0] != '%') return true;
        return false;
    };
    if (!next_line(line)) throw std::runtime_error(path + ": empty file");
    std::istringstream header(line);
    long long n = 0, m = 0;
    std::string fmt = "0";
    long long ncon = 1;
    // The header is "n m [fmt [ncon]]"; a missing fmt keeps "0", and a missing ncon keeps 1.
    header >> n >> m;
    header >> fmt >> ncon;
    if (n <= 0 || n > 2000000000LL) throw std::runtime_error(path + ": bad header");
    while (fmt.size() < 3) fmt.insert(fmt.begin(), '0');
    // fmt is padded on the left to three digits, so "1" becomes "001" (edge weights only) and "11"
    // becomes "011" (vertex and edge weights).
    const bool vsize = fmt[0] == '1', vwgt = fmt[1] == '1', ewgt = fmt[2] == '1';
    nv = static_cast<int>(n);
    EdgeList edges;
    // m counts each undirected edge once, while each adjacency list repeats it from both ends, so
    // this reserve covers about half of the final size.
    edges.reserve(static_cast<size_t>(m));
    for (long long v = 0; v < n; ++v) {
        // Line v holds vertex v's neighbours, which are 1-based. Empty lines are kept because they
        // stand for isolated vertices, and only '%' lines are skipped.
        if (!next_line(line)) line.clear();  // trailing isolated vertices may be missing
        std::istringstream ls(line);
        long long x = 0;
        if (vsize) ls >> x;
        if (vwgt)
            for (long long c = 0; c < ncon; ++c) ls >> x;
        while (ls >> x) {
            check_vertex(path, x - 1, n);
            edges.emplace_back(static_cast<int>(v), static_cast<int>(x - 1));
            // The edge weight that follows each neighbour is read and thrown away.
            if (ewgt) ls >> x;
        }
    }
    return edges;
}

// Renumbers the vertices that some edge touches densely, keeping their order.
static int drop_unreferenced(int n, EdgeList& edges) {
    std::vector<int> newid(n, -1);
    for (const auto& e : edges) newid[e.first] = newid[e.second] = 0;
    int count = 0;
    for (int v = 0; v < n; ++v)
        if (newid[v] == 0) newid[v] = count++;
    for (auto& e : edges) e = {newid[e.first], newid[e.second]};
    return count;
}

BenchCase read_mesh_case(const std::string& path) {
    // The extension is lowercased, so dispatching on it here is case-insensitive.
    const std::string ext = lowercase(path.substr(path.find_last_of('.') + 1));
    int n = 0;
    EdgeList edges;
    BenchCase c;
    if (ext == "off") {
        edges = read_off(path, n);
        c.kind = "surface";
    } else if (ext == "obj") {
        edges = read_obj(path, n);
        c.kind = "surface";
    } else if (ext == "mesh") {
        edges = read_medit(path, n);
        c.kind = "volume";
    } else if (ext == "graph") {
        edges = read_metis_graph(path, n);
        c.kind = "graph";
    } else {
        throw std::runtime_error(path + ": unknown mesh format");
    }
    n = drop_unreferenced(n, edges);
    if (n == 0) throw std::runtime_error(path + ": no element references a vertex");
    c.name = case_name_of(path);
    c.family = "mesh";
    c.matrix = laplacian_from_edges(n, std::move(edges), 1.0);
    c.graph = normalised_graph(c.matrix);
    return c;
}

}  // namespace tarvo::bench
