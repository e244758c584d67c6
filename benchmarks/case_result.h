// Measurements of one case and their serialisation into the results file.
#pragma once

#include <string>
#include <vector>

#include "fill_analysis.h"
#include "json_writer.h"
#include "pipeline_runs.h"

namespace tarvo::bench {

// One ordering method on one case: timings, fill, and any failure.
struct OrderingRow {
    std::string method;
    double warmup_ms = 0.0;
    std::vector<double> samples_ms;
    double median_ms = 0.0;
    FillStats fill;
    bool ok = false;
    std::string error;
};

// Everything measured on one case.
struct CaseResult {
    std::string name, family, kind;
    int n = 0;
    long long nnz = 0;  // entries of the full matrix
    std::vector<OrderingRow> orderings;
    std::vector<PipelineRun> pipeline;
    std::string pipeline_note;  // why the pipeline was not run, if it was not
    double seconds = 0.0;       // wall time spent on the case
};

// Appends the case as one JSON object.
void write_case(JsonWriter& json, const CaseResult& r);

}  // namespace tarvo::bench
