// Shared fixtures of the C++ tests: log capture, test matrices, graph checks.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarvo::test {

// A square sparse matrix in compressed form (CSC or CSR; both orientations of
// a symmetric matrix hold the same arrays).
struct Csr {
    int n = 0;
    std::vector<int> indptr{0};
    std::vector<int> indices;
    std::vector<double> values;
};

// Folder of the shared test data (matrices/, meshes/): $TARVO_DATA_DIR when set,
// otherwise ../shared/data beside the repository.
std::string data_dir();

// Reads a Matrix Market coordinate file; symmetric files are expanded to the
// full matrix. Pattern-only files get value 1. Rows sorted, duplicates summed.
Csr read_matrix_market(const std::string& path);

// Builds a compressed matrix from triplets (duplicates summed, rows sorted).
Csr from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                  const std::vector<double>& vals);

// SPD Laplacian of an nx x ny x nz grid (nz = 1 for 2D). stencil 5/7 couples the
// axis neighbours, 27 (3D) or 9 (2D) every neighbour in the box. Diagonal is
// (neighbour count + shift).
Csr grid_laplacian(int nx, int ny, int nz, int stencil, double shift = 0.0);

// Normalised graph (pattern of A + A^T without diagonal) of a matrix.
Csr normalised_graph(const Csr& a);

// Normalised graph of n vertices with the given undirected edges.
Csr graph_from_edges(int n, const std::vector<std::pair<int, int>>& edges);

// Vertex adjacency of a polygon mesh in OFF format (edges of every face), and
// the vertex coordinates when positions is given.
Csr read_off_mesh(const std::string& path,
                  std::vector<std::tuple<double, double, double>>* positions = nullptr);

// True when p holds every value of 0 .. n-1 exactly once.
bool is_permutation(const std::vector<int>& p, int n);

// Text of the exception of type E that f throws, or "<no exception>" when it
// returns; an exception of another type passes through to the test.
template <typename E = std::exception, typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// Sink that keeps every formatted message (payload only) of the default logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string s(msg.payload.data(), msg.payload.size());
        lines_.push_back(s);
        records_.emplace_back(msg.level, s);
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

// Attaches a CaptureSink to the default logger for its lifetime (the logger's
// own sinks stay), and lowers the level to debug; restores both afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    bool contains(const std::string& text) { return sink_->contains(text); }
    std::vector<std::string> lines() { return sink_->lines(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace tarvo::test
