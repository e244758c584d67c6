// Parallel level-synchronous breadth-first search shared by the assignment
// search of the Lloyd iterations and the farthest-point seeding.
#pragma once

#include <omp.h>

#include <vector>

#include "clustering/lloyd_common.h"
#include "common/omp_exception.h"

namespace Lloyd {

// Expands frontier level by level in one OpenMP parallel region with the
// default team. Each level is cut into contiguous chunks, one per thread (the
// first F mod T threads take one entry more). For every frontier vertex u and
// each neighbour v of u in stored order, claim(u, v) decides whether v joins
// the next level; claim must do its own atomic test-and-set of v. Each thread
// appends its claims to the next level inside a critical section; one thread
// swaps the levels between two barriers. An exception thrown by claim ends
// the search and is rethrown on the calling thread.
template <typename Claim>
void level_synchronous_bfs(const int* indptr, const int* indices, std::vector<int> frontier,
                           Claim claim) {
    std::vector<int> next_frontier;
    tarvo::OmpExceptionCarrier carrier;
#pragma omp parallel
    {
        std::vector<int> local;
        const int T = omp_get_num_threads();
        const int t = omp_get_thread_num();
        while (!frontier.empty()) {
            int begin, end;
            thread_chunk(static_cast<int>(frontier.size()), T, t, begin, end);
            carrier.run([&] {
                for (int i = begin; i < end; ++i) {
                    const int u = frontier[i];
                    for (int e = indptr[u]; e < indptr[u + 1]; ++e) {
                        const int v = indices[e];
                        if (claim(u, v)) local.push_back(v);
                    }
                }
            });
#pragma omp critical(lloyd_level_sync_bfs)
            carrier.run([&] { next_frontier.insert(next_frontier.end(), local.begin(), local.end()); });
            local.clear();
#pragma omp barrier
#pragma omp single
            {
                frontier.swap(next_frontier);
                next_frontier.clear();
                if (carrier.failed()) frontier.clear();
            }
        }
    }
    carrier.rethrow();
}

}  // namespace Lloyd
