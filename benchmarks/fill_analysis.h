// Fill of a permutation: nnz(L) and the factorization flop count from CHOLMOD's
// symbolic analysis with the permutation given.
#pragma once

#include <cholmod.h>

#include <vector>

#include "sym_matrix.h"

namespace tarvo::bench {

// nnz(L) (diagonal included) and CHOLMOD's Cholesky flop count.
struct FillStats {
    double lnz = 0.0;
    double flops = 0.0;
};

// Owns one cholmod_common and runs simplicial symbolic analyses on normalised
// graphs; the graph's arrays are wrapped, not copied.
class FillAnalyzer {
public:
    FillAnalyzer();
    ~FillAnalyzer();
    FillAnalyzer(const FillAnalyzer&) = delete;
    FillAnalyzer& operator=(const FillAnalyzer&) = delete;

    // Fill of P A P^T for the new-to-old permutation perm (perm[k] = vertex at k),
    // without postordering. Throws std::runtime_error when CHOLMOD fails.
    FillStats given(const Graph& g, const std::vector<int>& perm);

    // Fill of CHOLMOD's own AMD ordering of the same graph (convention check).
    FillStats cholmod_amd(const Graph& g);

private:
    FillStats analyze(const Graph& g, int ordering, const std::vector<int>* perm);
    cholmod_common common_;
};

// Inverse of a permutation.
std::vector<int> inverse_permutation(const std::vector<int>& perm);

// True when p holds every value 0 .. n-1 once.
bool is_permutation(const std::vector<int>& p, int n);

}  // namespace tarvo::bench
