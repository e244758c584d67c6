/*
 * Runs each compared ordering on a normalised graph and times it. ordering_methods lists the
 * variants. call_once dispatches one call to tarvo::compute_ordering, amd_order or METIS_NodeND.
 * run_ordering repeats that call under a RepeatPolicy, keeping the warm-up's permutation and the
 * timed samples.
 */
#include "ordering_runs.h"

#include <amd.h>
#include <metis.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/timer.h"
#include "ordering/compute_ordering.h"

namespace tarvo::bench {

// perm and iperm are plain int vectors handed to METIS as idx_t pointers, which works only when
// the two types match.
static_assert(std::is_same<idx_t, int>::value, "the benchmark expects METIS with 32-bit idx_t");

std::vector<OrderingMethod> ordering_methods() {
    std::vector<OrderingMethod> methods;
    // One OrderingMethod is reused, and each push_back copies its current state, so later edits do
    // not touch earlier entries.
    OrderingMethod m;
    m.is_tarvo = true;
    m.name = "tarvo";
    methods.push_back(m);
    m.name = "tarvo_auto";
    m.options.separator_method = tarvo::Options::SeparatorMethod::AUTO;
    methods.push_back(m);
    m.name = "tarvo_direct_metis";
    m.options.separator_method = tarvo::Options::SeparatorMethod::DIRECT_METIS;
    methods.push_back(m);
    m.name = "tarvo_local_metis";
    // Options is reset so that the DIRECT_METIS separator set above does not carry into this
    // variant.
    m.options = tarvo::Options{};
    m.options.local_method = tarvo::Options::LocalMethod::METIS;
    methods.push_back(m);
    // For metis and amd, options stay default and are never read.
    methods.push_back(OrderingMethod{"metis", false, {}});
    methods.push_back(OrderingMethod{"amd", false, {}});
    return methods;
}

void metis_nodend(const Graph& g, std::vector<int>& perm, std::vector<int>& iperm,
                  double* elapsed_ms) {
    idx_t n = g.n;
    // The copies are made before the timer starts, so only the ordering call itself is timed.
    std::vector<idx_t> xadj(g.indptr.begin(), g.indptr.end());
    std::vector<idx_t> adjncy(g.indices.begin(), g.indices.end());
    if (adjncy.empty()) adjncy.push_back(0);  // METIS wants a valid pointer
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    // Zero-based numbering matches the graph's arrays.
    options[METIS_OPTION_NUMBERING] = 0;
    perm.assign(g.n, 0);
    iperm.assign(g.n, 0);
    tarvo::Timer timer;
    const int status =
        METIS_NodeND(&n, xadj.data(), adjncy.data(), nullptr, options, perm.data(), iperm.data());
    // The time is reported even when METIS fails, before the throw.
    if (elapsed_ms) *elapsed_ms = timer.elapsed_ms();
    if (status != METIS_OK)
        throw std::runtime_error("METIS_NodeND failed with status " + std::to_string(status));
}

// One call of amd_order with default control parameters.
static std::vector<int> amd_call(const Graph& g, double* elapsed_ms) {
    std::vector<int> perm(g.n);
    double info[AMD_INFO];
    // Unlike metis_nodend, this writes through elapsed_ms without a check; call_once always passes
    // a valid pointer. Passing no control array makes amd_order use its defaults, and info is
    // filled but not read.
    tarvo::Timer timer;
    const int status =
        amd_order(g.n, g.indptr.data(), g.indices.data(), perm.data(), nullptr, info);
    *elapsed_ms = timer.elapsed_ms();
    // AMD_OK_BUT_JUMBLED, which amd_order returns for unsorted or duplicated column entries, still
    // comes with a usable ordering.
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED)
        throw std::runtime_error("amd_order failed with status " + std::to_string(status));
    return perm;
}

// One call of tarvo::compute_ordering on the normalised graph.
static std::vector<int> tarvo_call(const Graph& g, const tarvo::Options& options,
                                   double* elapsed_ms) {
    tarvo::Timer timer;
    tarvo::OrderingResult r =
        tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), options);
    *elapsed_ms = timer.elapsed_ms();
    return std::move(r.perm);
}

// One call of the method; returns the new-to-old permutation.
static std::vector<int> call_once(const OrderingMethod& m, const Graph& g, double* elapsed_ms) {
    if (m.is_tarvo) return tarvo_call(g, m.options, elapsed_ms);
    // Any non-tarvo method not named amd goes to METIS, and its iperm is discarded.
    if (m.name == "amd") return amd_call(g, elapsed_ms);
    std::vector<int> perm, iperm;
    metis_nodend(g, perm, iperm, elapsed_ms);
    return perm;
}

OrderingRun run_ordering(const OrderingMethod& m, const Graph& g, const RepeatPolicy& policy) {
    OrderingRun run;
    // Only the warm-up call's permutation is kept; the timed calls discard theirs.
    run.perm = call_once(m, g, &run.warmup_ms);
    int runs = policy.runs_after(run.warmup_ms);
    // Example with the default policy: a 2500 ms warm-up counts, so samples hold it alone and
    // min_runs - 1 = 0 more calls follow. A 300 ms warm-up gives 10000 / 300 = 33 fitting calls,
    // clamped to 5.
    if (policy.warmup_counts(run.warmup_ms)) {
        run.samples_ms.push_back(run.warmup_ms);
        runs = policy.min_runs - 1;
    }
    for (int r = 0; r < runs; ++r) {
        double ms = 0.0;
        call_once(m, g, &ms);
        run.samples_ms.push_back(ms);
    }
    return run;
}

}  // namespace tarvo::bench
