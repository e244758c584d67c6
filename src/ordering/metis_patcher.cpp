// METIS patcher: one k-way partition of the graph into about n / patch_size parts.
#include "ordering/metis_patcher.h"

#include <metis.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "ordering/metis_options.h"

namespace tarvo {

// Writes the METIS part number of every vertex into node_to_patch; a graph of
// at most patch_size vertices stays in one part without calling METIS.
void MetisPatcher::compute(int n, const int* indptr, const int* indices,
                           std::vector<int>& node_to_patch) {
    if (patch_size == 0) throw std::invalid_argument("MetisPatcher: patch_size must be positive");

    const std::int64_t ps = patch_size;
    const std::int64_t parts = std::max<std::int64_t>(1, (static_cast<std::int64_t>(n) + ps - 1) / ps);
    idx_t nparts = static_cast<idx_t>(parts);

    node_to_patch.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    if (nparts == 1) {
        spdlog::info("MetisPatcher: single partition for n={}", n);
        return;
    }

    idx_t options[METIS_NOPTIONS];
    set_kway_volume_options(options);

    idx_t nvtxs = n;
    idx_t ncon = 1;
    idx_t objval = 0;
    // METIS only reads the adjacency; an edgeless graph may come with a null
    // neighbour array, which METIS must not see. A graph with edges needs both
    // arrays: METIS would read them through a null pointer.
    if (indptr == nullptr || (indices == nullptr && indptr[n] > indptr[0]))
        throw std::invalid_argument("MetisPatcher: invalid graph");
    idx_t no_neighbours = 0;
    idx_t* adjncy = indices != nullptr ? const_cast<idx_t*>(indices) : &no_neighbours;
    const int status = METIS_PartGraphKway(&nvtxs, &ncon, const_cast<idx_t*>(indptr), adjncy,
                                           nullptr, nullptr, nullptr, &nparts, nullptr, nullptr,
                                           options, &objval, node_to_patch.data());
    if (status != METIS_OK) {
        spdlog::error("MetisPatcher: METIS_PartGraphKway failed (status={})", status);
        throw std::runtime_error("METIS_PartGraphKway failed");
    }
    spdlog::info("MetisPatcher: n={} -> {} patches, objval={}", n, nparts, objval);
}

}  // namespace tarvo
