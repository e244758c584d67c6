// Per-thread membership map over ids, reset in O(1) by a stamp counter.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

namespace tarvo::detail {

// An id belongs to the current set exactly when its stamps entry equals
// `stamp`; its positions entry is then valid. Stale entries are never read.
struct StampMap {
    int stamp = 0;
    std::vector<int> stamps;
    std::vector<int> positions;

    // Starts a new, empty set over ids 0 .. size-1.
    void begin(std::size_t size) {
        if (stamps.size() < size) {
            stamps.assign(size, 0);
            positions.assign(size, -1);
            stamp = 1;
        } else if (stamp == INT_MAX) {
            std::fill(stamps.begin(), stamps.end(), 0);
            stamp = 1;
        } else {
            ++stamp;
        }
    }
    void set(int id, int pos) {
        stamps[id] = stamp;
        positions[id] = pos;
    }
    bool contains(int id) const { return stamps[id] == stamp; }
    int position(int id) const { return positions[id]; }
};

// The calling thread's map over graph vertices, shared by the separator
// refinement and the induced subgraphs of vertex-graph splits (never nested).
// It lives as long as the thread and is reused by later orderings.
inline StampMap& separator_scratch() {
    thread_local StampMap scratch;
    return scratch;
}

}  // namespace tarvo::detail
