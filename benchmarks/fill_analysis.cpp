/*
 * Measures the fill of an ordering through CHOLMOD's symbolic analysis. FillAnalyzer keeps one
 * cholmod_common alive for its lifetime, and both given and cholmod_amd pass through analyze.
 * analyze wraps the graph's arrays as a pattern-only symmetric matrix, sums CHOLMOD's column
 * counts of L and reads the flop count from the shared common. The free functions check and invert
 * new-to-old permutations.
 */
#include "fill_analysis.h"

#include <stdexcept>
#include <string>

namespace tarvo::bench {

// cholmod_start and cholmod_finish bracket every use of common_; copying is deleted, so each
// common is finished exactly once.
FillAnalyzer::FillAnalyzer() { cholmod_start(&common_); }

FillAnalyzer::~FillAnalyzer() { cholmod_finish(&common_); }

FillStats FillAnalyzer::given(const Graph& g, const std::vector<int>& perm) {
    // A short, out-of-range or repeated entry is rejected with invalid_argument before CHOLMOD
    // sees it.
    if (!is_permutation(perm, g.n))
        throw std::invalid_argument("FillAnalyzer::given: not a permutation of the graph");
    return analyze(g, CHOLMOD_GIVEN, &perm);
}

FillStats FillAnalyzer::cholmod_amd(const Graph& g) { return analyze(g, CHOLMOD_AMD, nullptr); }

// Symbolic simplicial analysis of the graph (read as the upper triangle of a
// symmetric pattern; the normalised graph holds both) with one ordering method.
FillStats FillAnalyzer::analyze(const Graph& g, int ordering, const std::vector<int>* perm) {
    cholmod_sparse a{};
    a.nrow = a.ncol = static_cast<size_t>(g.n);
    a.nzmax = g.indices.size();
    a.p = const_cast<int*>(g.indptr.data());
    a.i = const_cast<int*>(g.indices.data());
    // With stype 1, CHOLMOD reads only entries with row <= column, so a pattern holding both
    // triangles contributes each edge once.
    a.stype = 1;
    a.itype = CHOLMOD_INT;
    a.xtype = CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;

    // Only the one requested method is tried and postordering is off, so the counts belong to
    // exactly this ordering.
    common_.nmethods = 1;
    common_.method[0].ordering = ordering;
    common_.postorder = false;
    common_.supernodal = CHOLMOD_SIMPLICIAL;
    cholmod_factor* L =
        cholmod_analyze_p(&a, perm ? const_cast<int*>(perm->data()) : nullptr, nullptr, 0, &common_);
    if (!L || common_.status < CHOLMOD_OK)
        throw std::runtime_error("CHOLMOD symbolic analysis failed, status " +
                                 std::to_string(common_.status));
    FillStats s;
    const int* colcount = static_cast<const int*>(L->ColCount);
    for (size_t j = 0; j < L->n; ++j) s.lnz += colcount[j];
    s.flops = common_.fl;
    // The factor is freed before this check can throw, so a mismatch does not leak it.
    const bool consistent = s.lnz == common_.lnz;
    cholmod_free_factor(&L, &common_);
    if (!consistent) throw std::runtime_error("CHOLMOD column counts disagree with Common->lnz");
    return s;
}

std::vector<int> inverse_permutation(const std::vector<int>& perm) {
    std::vector<int> inv(perm.size());
    // Example: perm {2,0,1} gives inv {1,2,0}; perm must be a permutation, or the writes fall out
    // of range.
    for (size_t k = 0; k < perm.size(); ++k) inv[perm[k]] = static_cast<int>(k);
    return inv;
}

bool is_permutation(const std::vector<int>& p, int n) {
    if (static_cast<long long>(p.size()) != n) return false;
    std::vector<char> seen(p.size(), 0);
    for (int v : p) {
        // Example n = 3, p = {2,0,2}: the second 2 is already seen, so the result is false.
        if (v < 0 || v >= n || seen[v]) return false;
        seen[v] = 1;
    }
    return true;
}

}  // namespace tarvo::bench
