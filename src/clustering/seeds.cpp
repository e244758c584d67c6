// Seed selection of the Lloyd clustering: random, farthest point, Morton.
#include "clustering/seeds.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "clustering/create_clusters.h"
#include "clustering/level_sync_bfs.h"
#include "clustering/lloyd_common.h"

namespace Lloyd {

namespace {

// Members of every component, each list in increasing vertex order.
std::vector<std::vector<int>> component_members(const std::vector<int>& cc_labels,
                                                const std::vector<int>& cc_sizes) {
    std::vector<std::vector<int>> members(cc_sizes.size());
    for (size_t c = 0; c < cc_sizes.size(); ++c) members[c].reserve(cc_sizes[c]);
    for (size_t v = 0; v < cc_labels.size(); ++v) members[cc_labels[v]].push_back(static_cast<int>(v));
    return members;
}

}  // namespace

// ceil(size / patch_size) in double precision, truncated to int.
int seed_count(int size, int patch_size) {
    return static_cast<int>(std::ceil(static_cast<double>(size) / static_cast<double>(patch_size)));
}

// Shuffles each component's members with one engine and keeps the first k.
void initialize_seeds_random(const std::vector<int>& cc_labels, const std::vector<int>& cc_sizes,
                             int patch_size, const LloydOptions& options,
                             std::vector<int>& seeds) {
    seeds.clear();
    std::mt19937 engine(static_cast<uint32_t>(options.seed));
    const auto members = component_members(cc_labels, cc_sizes);
    std::vector<int> slots;
    for (size_t c = 0; c < members.size(); ++c) {
        const int s = static_cast<int>(members[c].size());
        const int k = seed_count(s, patch_size);
        slots.resize(static_cast<size_t>(s));
        std::iota(slots.begin(), slots.end(), 0);
        std::shuffle(slots.begin(), slots.end(), engine);
        for (int j = 0; j < k && j < s; ++j) seeds.push_back(members[c][slots[j]]);
    }
}

// Level-synchronous search from source that lowers dist wherever the source is
// nearer than every earlier one, then reports the farthest vertex.
void furthest_point_bfs(const int* indptr, const int* indices, int n, const int& source,
                        std::vector<int>& dist, int& max_dist, int& farthest) {
    const int src = source;
    std::vector<char> visited = empty_bits(n);
    atomic_test_and_set(visited, src);
    dist[src] = 0;
    level_synchronous_bfs(indptr, indices, {src}, [&](int u, int v) {
        if (atomic_test_bit(visited, v) || !atomic_test_and_set(visited, v)) return false;
        if (dist[u] + 1 >= dist[v]) return false;
        dist[v] = dist[u] + 1;
        return true;
    });
    max_dist = 0;
    farthest = src;
    for (int v = 0; v < n; ++v) {
        if (dist[v] != INT_MAX && dist[v] > max_dist) {
            max_dist = dist[v];
            farthest = v;
        }
    }
}

// k farthest-point searches per component, starting at its lowest vertex.
void initialize_seeds_FPS_based(const int* indptr, const int* indices, int n,
                                const std::vector<int>& cc_labels,
                                const std::vector<int>& cc_sizes,
                                const std::vector<std::tuple<double, double, double>>& /*positions*/,
                                int patch_size, const LloydOptions& /*options*/,
                                std::vector<int>& seeds) {
    seeds.clear();
    const int num_cc = static_cast<int>(cc_sizes.size());
    std::vector<int> first(static_cast<size_t>(num_cc), -1);
    for (int v = n - 1; v >= 0; --v) first[cc_labels[v]] = v;
    std::vector<int> dist;
    for (int c = 0; c < num_cc; ++c) {
        if (first[c] < 0) continue;  // a component without members gives no seeds
        const int k = seed_count(cc_sizes[c], patch_size);
        dist.assign(static_cast<size_t>(n), INT_MAX);
        int start = first[c];
        int max_dist = 0;
        for (int j = 0; j < k; ++j) {
            furthest_point_bfs(indptr, indices, n, start, dist, max_dist, start);
            seeds.push_back(start);
        }
    }
}

// Interleaves bit b of x, y, z into bits 3b, 3b+1, 3b+2 (at most 10 bits per
// axis, so that the code fits 32 bits).
uint32_t morton_code(int x, int y, int z, int bits) {
    uint32_t code = 0;
    const int b_end = std::min(bits, 10);
    for (int b = 0; b < b_end; ++b) {
        code |= ((static_cast<uint32_t>(x) >> b) & 1u) << (3 * b);
        code |= ((static_cast<uint32_t>(y) >> b) & 1u) << (3 * b + 1);
        code |= ((static_cast<uint32_t>(z) >> b) & 1u) << (3 * b + 2);
    }
    return code;
}

// Sorts each component along a Morton curve and picks the middle vertex of
// each of k equal runs.
void initialize_seeds_morton_code(const std::vector<int>& cc_labels,
                                  const std::vector<int>& cc_sizes,
                                  const std::vector<std::tuple<double, double, double>>& positions,
                                  int patch_size, const LloydOptions& options,
                                  std::vector<int>& seeds, std::vector<int>& morton_order) {
    seeds.clear();
    const int bits = std::clamp(options.morton_bits, 0, 10);
    const double grid = static_cast<double>((1 << bits) - 1);
    const auto members = component_members(cc_labels, cc_sizes);
    std::vector<int32_t> codes;
    for (size_t c = 0; c < members.size(); ++c) {
        const std::vector<int>& m = members[c];
        const int s = static_cast<int>(m.size());
        if (s == 0) continue;
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a) { lo[a] = INFINITY; hi[a] = -INFINITY; }
        for (int v : m) {
            const double p[3] = {std::get<0>(positions[v]), std::get<1>(positions[v]),
                                 std::get<2>(positions[v])};
            for (int a = 0; a < 3; ++a) {
                // A NaN or infinite coordinate has no place on the grid (its
                // conversion to int would be undefined).
                if (!std::isfinite(p[a]))
                    throw std::invalid_argument(
                        "initialize_seeds_morton_code: vertex positions must be finite");
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
        }
        // Halved coordinates give the same quotients below, but their
        // differences stay finite for any finite range (full ones may overflow).
        double extent[3];
        for (int a = 0; a < 3; ++a) {
            extent[a] = hi[a] / 2 - lo[a] / 2;
            if (extent[a] == 0.0) extent[a] = 1.0;
        }
        codes.resize(static_cast<size_t>(s));
        for (int j = 0; j < s; ++j) {
            const int v = m[j];
            const double p[3] = {std::get<0>(positions[v]), std::get<1>(positions[v]),
                                 std::get<2>(positions[v])};
            int q[3];
            for (int a = 0; a < 3; ++a)
                q[a] = static_cast<int>((p[a] / 2 - lo[a] / 2) / extent[a] * grid);
            codes[j] = static_cast<int32_t>(morton_code(q[0], q[1], q[2], bits));
        }
        morton_order.resize(static_cast<size_t>(s));
        std::iota(morton_order.begin(), morton_order.end(), 0);
        std::sort(morton_order.begin(), morton_order.end(),
                  [&](int a, int b) { return codes[a] < codes[b]; });
        const int k = seed_count(s, patch_size);
        if (s > k) {
            const int stride = s / k;
            for (int j = 0; j < k; ++j) seeds.push_back(m[morton_order[stride / 2 + j * stride]]);
        } else {
            for (int j = 0; j < s; ++j) seeds.push_back(m[morton_order[j]]);
        }
    }
}

}  // namespace Lloyd

// Picks the seeding method from options.seed_method and fills seeds.
void select_seeds(int n, const int* indptr, const int* indices, const std::vector<int>& cc_labels,
                  const std::vector<int>& cc_sizes, int patch_size, const LloydOptions& options,
                  const std::vector<std::tuple<double, double, double>>* positions,
                  std::vector<int>& seeds) {
    if (patch_size < 1) throw std::invalid_argument("select_seeds: patch_size must be at least 1");
    if (options.seed_method == 1 && positions != nullptr) {
        if (positions->size() != static_cast<size_t>(n > 0 ? n : 0))
            throw std::invalid_argument("select_seeds: positions must hold one entry per vertex");
        spdlog::info("Seed selection: Morton code");
        std::vector<int> morton_order;
        Lloyd::initialize_seeds_morton_code(cc_labels, cc_sizes, *positions, patch_size, options,
                                            seeds, morton_order);
    } else if (options.seed_method == 2) {
        spdlog::info("Seed selection: FPS");
        const std::vector<std::tuple<double, double, double>> copy =
            positions ? *positions : std::vector<std::tuple<double, double, double>>();
        Lloyd::initialize_seeds_FPS_based(indptr, indices, n, cc_labels, cc_sizes, copy,
                                          patch_size, options, seeds);
    } else {
        if (options.seed_method == 1)
            spdlog::warn("Morton requested but no positions provided; falling back to random");
        spdlog::info("Seed selection: Random");
        Lloyd::initialize_seeds_random(cc_labels, cc_sizes, patch_size, options, seeds);
    }
}
