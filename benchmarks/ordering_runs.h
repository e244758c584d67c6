// The orderings compared on one normalised graph, each timed around its own call.
#pragma once

#include <string>
#include <vector>

#include "ordering/options.h"
#include "repeat_timer.h"
#include "sym_matrix.h"

namespace tarvo::bench {

// One ordering under test: a name for the report and how to call it.
struct OrderingMethod {
    std::string name;       // tarvo, tarvo_auto, tarvo_direct_metis, tarvo_local_metis, metis, amd
    bool is_tarvo = false;
    tarvo::Options options; // read for tarvo orderings only
};

// The system's ordering with default Options and its variants, METIS_NodeND, AMD.
std::vector<OrderingMethod> ordering_methods();

// Result of one method on one graph: the permutation of the warm-up call
// (new-to-old) and the wall times of the timed calls in milliseconds.
struct OrderingRun {
    std::vector<int> perm;
    double warmup_ms = 0.0;
    std::vector<double> samples_ms;
    double median_ms() const { return median(samples_ms); }
};

// Runs the method once as warm-up and then as often as the policy allows (a long
// warm-up is kept as a sample, see RepeatPolicy). Only
// the ordering call itself is inside the timer; input copies are made before.
// Throws std::runtime_error when the library reports a failure.
OrderingRun run_ordering(const OrderingMethod& m, const Graph& g, const RepeatPolicy& policy);

// One call of METIS_NodeND with default options; returns METIS's perm and iperm.
void metis_nodend(const Graph& g, std::vector<int>& perm, std::vector<int>& iperm,
                  double* elapsed_ms);

}  // namespace tarvo::bench
