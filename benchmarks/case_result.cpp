/*
 * Serialises one CaseResult as a JSON object: first the case fields, then an "orderings" object
 * keyed by method name, then a "pipeline" array in the order the runs were made, and last the
 * optional pipeline note. Failed ordering rows still write their timings and fill, which keep
 * their zero defaults. Their error is added only when ok is false, and a pipeline run's error only
 * when it is non-empty.
 */
#include "case_result.h"

namespace tarvo::bench {

void write_case(JsonWriter& json, const CaseResult& r) {
    json.begin_object();
    json.value("name", r.name);
    json.value("family", r.family);
    json.value("kind", r.kind);
    json.value("n", r.n);
    json.value("nnz", r.nnz);
    json.value("seconds", r.seconds);
    json.begin_object("orderings");
    for (const auto& o : r.orderings) {
        // The method name becomes the key, so the rows appear as members of one object rather than
        // as array elements.
        json.begin_object(o.method.c_str());
        json.value("ok", o.ok);
        if (!o.ok) json.value("error", o.error);
        json.value("median_ms", o.median_ms);
        json.value("warmup_ms", o.warmup_ms);
        json.array("samples_ms", o.samples_ms);
        json.value("lnz", o.fill.lnz);
        json.value("flops", o.fill.flops);
        json.end_object();
    }
    json.end_object();
    json.begin_array("pipeline");
    for (const auto& p : r.pipeline) {
        json.begin_object();
        json.value("backend", p.backend);
        json.value("precision", p.precision);
        json.value("mode", p.mode);
        json.value("ok", p.ok);
        if (!p.error.empty()) json.value("error", p.error);
        json.value("runs", p.runs);
        json.value("ordering_ms", p.ordering_ms);
        json.value("analyze_ms", p.analyze_ms);
        json.value("factorize_ms", p.factorize_ms);
        json.value("solve_ms", p.solve_ms);
        json.value("total_ms", p.total_ms);
        json.value("factor_nnz", p.factor_nnz);
        json.value("backward_error", p.backward_error);
        json.end_object();
    }
    json.end_array();
    if (!r.pipeline_note.empty()) json.value("pipeline_note", r.pipeline_note);
    json.end_object();
}

}  // namespace tarvo::bench
