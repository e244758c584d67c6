/*
 * Checks, on a 40 x 40 grid with a 5-point stencil (1600 unknowns), which way round each
 * ordering's permutation must be read. Each check computes nnz(L) under a permutation and under an
 * alternative, writes one JSON object into the "convention_checks" array and one line to stderr,
 * and ANDs its verdict into the returned flag. The checks run in this order: METIS, AMD fed to
 * CHOLMOD, then tarvo's own ordering. A failing check does not stop the ones after it.
 */
#include "convention_checks.h"

#include <amd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "fill_analysis.h"
#include "grid_cases.h"
#include "ordering/compute_ordering.h"
#include "ordering_runs.h"

namespace tarvo::bench {

// Writes one check: the fill of the permutation as used, of the alternative, and the verdict.
static bool record(JsonWriter& json, const char* name, double used, double other, bool ok) {
    // Returns ok unchanged, so each caller can fold the verdict into all_ok with &=.
    json.begin_object();
    json.value("check", name);
    json.value("lnz_used", used);
    json.value("lnz_other", other);
    json.value("ok", ok);
    json.end_object();
    std::fprintf(stderr, "convention check %-28s lnz used %.0f, other %.0f: %s\n", name, used,
                 other, ok ? "ok" : "FAILED");
    return ok;
}

bool check_conventions(JsonWriter& json) {
    const BenchCase c = grid_case(40, 40, 1, 5);
    const Graph& g = c.graph;
    FillAnalyzer fill;
    bool all_ok = true;
    json.begin_array("convention_checks");

    std::vector<int> perm, iperm;
    metis_nodend(g, perm, iperm, nullptr);
    const double metis_perm = fill.given(g, perm).lnz, metis_iperm = fill.given(g, iperm).lnz;
    all_ok &= record(json, "metis perm is new-to-old", metis_perm, metis_iperm,
                     metis_perm < metis_iperm);

    std::vector<int> p(g.n);
    double info[AMD_INFO];
    // A null Control argument makes AMD use its default parameters; p receives AMD's permutation,
    // which is then handed to CHOLMOD as a given ordering.
    amd_order(g.n, g.indptr.data(), g.indices.data(), p.data(), nullptr, info);
    const double amd_given = fill.given(g, p).lnz;
    const double amd_own = fill.cholmod_amd(g).lnz;
    const double amd_inverse = fill.given(g, inverse_permutation(p)).lnz;
    // The two must agree within 1%: if CHOLMOD's own AMD gives 10000 entries, a given fill between
    // 9900 and 10100 passes.
    all_ok &= record(json, "cholmod given = own amd", amd_given, amd_own,
                     std::abs(amd_given - amd_own) <= 0.01 * amd_own);
    all_ok &= record(json, "cholmod reads new-to-old", amd_given, amd_inverse,
                     amd_given < amd_inverse);

    // An exception from tarvo's ordering is recorded as a failed check rather than propagated, so
    // the other checks still reach the results file.
    try {
        const auto r = tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(),
                                               tarvo::Options{});
        // When the output is not a permutation, its inverse is meaningless, so the failure is
        // recorded with zero fills.
        if (!is_permutation(r.perm, g.n)) {
            all_ok &= record(json, "tarvo perm is a permutation", 0, 0, false);
        } else {
            const double t = fill.given(g, r.perm).lnz;
            const double t_inv = fill.given(g, inverse_permutation(r.perm)).lnz;
            all_ok &= record(json, "tarvo perm is new-to-old", t, t_inv, t < t_inv);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convention check tarvo: %s\n", e.what());
        all_ok &= record(json, "tarvo ordering runs", 0, 0, false);
    }
    json.end_array();
    return all_ok;
}

}  // namespace tarvo::bench
