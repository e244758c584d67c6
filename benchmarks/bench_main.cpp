// tarvo_bench: times the system's ordering against METIS_NodeND and AMD on the
// same graphs, compares their fill, and runs the CPU solve pipeline with the
// system's ordering and with each backend's own. Writes results.json into the
// output folder; benchmarks/plot.py turns it into the table and the plots.
//
//   tarvo_bench [--quick] [--out DIR] [--data DIR] [--only NAME[,NAME...]]
//               [--no-pipeline] [--pipeline-cap FLOPS]

#include <omp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <chrono>
#include <thread>

#include "case_list.h"
#include "case_result.h"
#include "common/timer.h"
#include "convention_checks.h"
#include "grid_cases.h"
#include "machine_load.h"
#include "fill_analysis.h"
#include "ordering_runs.h"
#include "pipeline_runs.h"
#include "solvers/library_versions.h"

#ifndef TARVO_BENCH_DATA_DIR
// The default is a relative path, so it resolves against the working directory unless the build
// defines the macro.
#define TARVO_BENCH_DATA_DIR "../shared/data"
#endif

namespace tb = tarvo::bench;

namespace {

// Command-line settings of one run.
struct Settings {
    bool quick = false;
    bool pipeline = true;
    std::string out_dir = "benchmarks/results";
    std::string data_dir = TARVO_BENCH_DATA_DIR;
    // Name fragments from --only, split on commas; a case runs when its name contains any of them,
    // and an empty list selects every case.
    std::vector<std::string> only;
    // A value of -1 means unset, and parse_args replaces it with a default that depends on quick.
    double pipeline_cap = -1.0;  // largest METIS flop count that still gets the pipeline
};

void usage() {
    std::fprintf(stderr,
                 "usage: tarvo_bench [--quick] [--out DIR] [--data DIR] [--only NAME[,NAME...]]\n"
                 "                   [--no-pipeline] [--pipeline-cap FLOPS]\n");
}

// Walks argv once; options that take a value get it through next(), which advances k so the value
// is not read again as an option. Errors are thrown as invalid_argument, which main reports
// together with the usage text before returning 1.
Settings parse_args(int argc, char** argv) {
    Settings s;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto next = [&]() -> std::string {
            // For example, "--out" given as the last argument throws "--out needs a value".
            if (k + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++k];
        };
        if (a == "--quick") s.quick = true;
        else if (a == "--no-pipeline") s.pipeline = false;
        else if (a == "--out") s.out_dir = next();
        else if (a == "--data") s.data_dir = next();
        else if (a == "--pipeline-cap") {
            const std::string v = next();
            char* end = nullptr;
            s.pipeline_cap = std::strtod(v.c_str(), &end);
            // This rejects an empty value, trailing characters such as "1e9x", negative numbers,
            // and NaN, since !(NaN >= 0) is true; "2e10" is accepted as 2e10.
            if (v.empty() || *end != '\0' || !(s.pipeline_cap >= 0))
                throw std::invalid_argument("--pipeline-cap needs a non-negative number");
        }
        else if (a == "--only") {
            // "--only a,,b" yields the fragments a and b; empty items are dropped, and repeated
            // --only flags add to the same list.
            std::stringstream list(next());
            for (std::string item; std::getline(list, item, ',');)
                if (!item.empty()) s.only.push_back(item);
        } else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    // The default cap is 5e9 flops in a quick run and 1.5e12 otherwise. An explicit 0 stays 0,
    // which skips the pipeline on every case that needs any flops.
    if (s.pipeline_cap < 0) s.pipeline_cap = s.quick ? 5e9 : 1.5e12;
    return s;
}

// True when the case name contains one of the --only fragments (or none was given).
bool selected(const Settings& s, const std::string& name) {
    if (s.only.empty()) return true;
    // The match is a case-sensitive substring test, so "--only grid" selects every name that
    // contains "grid".
    for (const auto& o : s.only)
        if (name.find(o) != std::string::npos) return true;
    return false;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty yields "", not the fallback.
    return v ? v : fallback;
}

// One-minute load average, to tell a quiet machine from a busy one; -1 if unknown.
double load_average() {
    // Only the first field of /proc/loadavg is read, which is the one-minute average.
    std::ifstream in("/proc/loadavg");
    double load = -1.0;
    in >> load;
    return load;
}

std::string now_iso() {
    char buf[32];
    std::time_t t = std::time(nullptr);
    // The time is local, with no zone offset; the 19 characters plus the terminator fit in buf.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
    return buf;
}

// Runs every ordering method on the case's graph and measures its fill.
void run_orderings(const Settings& s, const tb::BenchCase& c, tb::CaseResult& r) {
    // Quick runs take 1 to 3 samples within 300 ms, full runs 3 to 5 within 6 s; the budget is
    // passed to run_ordering unchanged.
    tb::RepeatPolicy policy;
    policy.max_runs = s.quick ? 3 : 5;
    policy.min_runs = s.quick ? 1 : 3;
    policy.budget_ms = s.quick ? 300.0 : 6000.0;
    tb::FillAnalyzer fill;
    for (const auto& m : tb::ordering_methods()) {
        tb::OrderingRow row;
        row.method = m.name;
        // Each method adds a row even when it fails; a failed row keeps ok false, zero timings and
        // the exception text.
        try {
            tb::OrderingRun run = tb::run_ordering(m, c.graph, policy);
            // The output is rejected before fill is measured, because the fill analysis needs a
            // valid permutation.
            if (!tb::is_permutation(run.perm, c.graph.n))
                throw std::runtime_error("result is not a permutation of the graph");
            row.warmup_ms = run.warmup_ms;
            row.samples_ms = run.samples_ms;
            row.median_ms = run.median_ms();
            row.fill = fill.given(c.graph, run.perm);
            row.ok = true;
        } catch (const std::exception& e) {
            row.error = e.what();
        }
        // Progress is printed only for graphs with at least 200000 vertices, so the many small
        // cases stay quiet.
        if (c.graph.n >= 200000)
            std::fprintf(stderr, "    %-20s %10.1f ms  nnz(L) %.4g%s%s\n", m.name.c_str(),
                         row.median_ms, row.fill.lnz, row.ok ? "" : "  FAILED: ",
                         row.error.c_str());
        r.orderings.push_back(row);
    }
}

// The flop count the pipeline cap is judged by: METIS's, else AMD's.
double reference_flops(const tb::CaseResult& r) {
    // The outer loop runs over the names, so METIS is chosen whenever its row succeeded, whatever
    // the row order; -1 tells run_pipelines that neither method succeeded.
    for (const char* name : {"metis", "amd"})
        for (const auto& o : r.orderings)
            if (o.method == name && o.ok) return o.fill.flops;
    return -1.0;
}

// Runs the CPU pipeline in both precisions, with the system's and the default ordering.
void run_pipelines(const Settings& s, const tb::BenchCase& c, tb::CaseResult& r) {
    const double flops = reference_flops(r);
    if (flops < 0) {
        r.pipeline_note = "pipeline skipped: neither METIS nor AMD ordered the graph";
        return;
    }
    // For example, 2e12 flops against the full-run cap of 1.5e12 skips the case; the note is cut
    // to fit the 160-byte buffer.
    if (flops > s.pipeline_cap) {
        char note[160];
        std::snprintf(note, sizeof note,
                      "pipeline skipped: the factorization needs %.3g flops with METIS's ordering "
                      "(cap %.3g, --pipeline-cap)",
                      flops, s.pipeline_cap);
        r.pipeline_note = note;
        return;
    }
    tb::RepeatPolicy policy;
    policy.min_runs = 1;
    policy.max_runs = 3;
    policy.budget_ms = s.quick ? 150.0 : 3000.0;
    const tarvo::Options options{};
    // There are 2 backends x 2 precisions x 2 orderings, so each case gets 8 PipelineRuns, failed
    // ones included. single = false is double precision; system = true uses the system's ordering
    // and false the backend's own.
    for (auto backend : {tarvo::LinSysSolverType::CPU_CHOLMOD, tarvo::LinSysSolverType::CPU_MKL}) {
        for (bool single : {false, true}) {
            for (bool system : {true, false}) {
                tb::PipelineRun p = tb::run_pipeline(backend, single, system, c.matrix, options, policy);
                if (c.graph.n >= 200000 || !p.ok)
                    std::fprintf(stderr, "    %-8s %-6s %-7s total %10.1f ms%s%s\n",
                                 p.backend.c_str(), p.precision.c_str(), p.mode.c_str(),
                                 p.total_ms, p.ok ? "" : "  FAILED: ", p.error.c_str());
                r.pipeline.push_back(p);
            }
        }
    }
}

// Warms the solver libraries up (library loading, MKL dispatch, BLAS threads)
// on a small grid so that the first measured case is not charged for it.
void warm_up_solvers() {
    // The grid is 20 x 20 x 20 with a 7-point stencil, 8000 unknowns. The same 8 combinations as
    // in run_pipelines run once each, and their results are discarded.
    const tb::BenchCase c = tb::grid_case(20, 20, 20, 7);
    tb::RepeatPolicy once;
    once.max_runs = 1;
    for (auto backend : {tarvo::LinSysSolverType::CPU_CHOLMOD, tarvo::LinSysSolverType::CPU_MKL})
        for (bool single : {false, true})
            for (bool system : {true, false})
                tb::run_pipeline(backend, single, system, c.matrix, tarvo::Options{}, once);
}

void write_file(const std::string& path, const std::string& text) {
    // Writing to "path.tmp" and then renaming it means a reader sees either the previous complete
    // file or the new one, never a partly written file. The inner scope closes the stream so the
    // data is flushed before the rename.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        if (!out) throw std::runtime_error("cannot write " + tmp);
        out << text << '\n';
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

// The whole results document: run settings, convention checks, finished cases.
std::string results_document(const Settings& s, const std::string& versions,
                             double load_at_start, double idle_cores_busy, double run_cores_busy,
                             const std::string& checks, bool checks_ok,
                             const std::vector<tb::CaseResult>& results, bool complete) {
    // The document is rebuilt from scratch on each call with every result so far; "complete" tells
    // the final write apart from the intermediate ones.
    tb::JsonWriter json;
    json.begin_object();
    json.begin_object("meta");
    json.value("date", now_iso());
    json.value("quick", s.quick);
    json.value("complete", complete);
    json.value("omp_max_threads", omp_get_max_threads());
    json.value("hardware_threads", static_cast<int>(std::thread::hardware_concurrency()));
    json.value("OMP_NUM_THREADS", env_or("OMP_NUM_THREADS", ""));
    json.value("MKL_NUM_THREADS", env_or("MKL_NUM_THREADS", ""));
    json.value("OPENBLAS_NUM_THREADS", env_or("OPENBLAS_NUM_THREADS", ""));
    json.value("OPENBLAS_CORETYPE", env_or("OPENBLAS_CORETYPE", ""));
    json.value("MKL_PARDISO_OOC_MAX_CORE_SIZE", env_or("MKL_PARDISO_OOC_MAX_CORE_SIZE", ""));
    json.value("library_versions", versions);
    json.value("load_average_at_start", load_at_start);
    json.value("load_average_now", load_average());
    json.value("other_cores_busy_before_start", idle_cores_busy);
    json.value("other_cores_busy_during_run", run_cores_busy);
    json.value("pipeline_cap_flops", s.pipeline_cap);
    json.value("backward_error_bound_double", tb::backward_error_bound(false));
    json.value("backward_error_bound_single", tb::backward_error_bound(true));
    json.value("conventions_ok", checks_ok);
    json.end_object();
    // checks is already-serialised JSON array text, so it is inserted verbatim.
    json.raw("convention_checks", checks);
    json.begin_array("cases");
    for (const auto& r : results) tb::write_case(json, r);
    json.end_array();
    json.end_object();
    return json.str();
}

int run(const Settings& s) {
    // Library progress lines would cost time inside the measured calls.
    spdlog::set_level(spdlog::level::warn);
    // The return value is ignored: an existing folder is fine, and if the folder cannot be made,
    // write_file throws later. Only the last path component is created.
    mkdir(s.out_dir.c_str(), 0755);
    const double load_at_start = load_average();
    // One quiet second: how many cores other processes keep busy before we start.
    const tb::CpuSnapshot idle_start = tb::CpuSnapshot::take();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_cores_busy = tb::other_cores_busy(idle_start, 1000.0);
    const tb::CpuSnapshot run_start = tb::CpuSnapshot::take();
    const tarvo::Timer run_timer;
    const std::string versions = tarvo::linked_library_versions();
    std::fprintf(stderr, "tarvo_bench: %d OpenMP threads; %s\n", omp_get_max_threads(),
                 versions.c_str());

    tb::JsonWriter checks_json;
    checks_json.begin_object();
    const bool checks_ok = tb::check_conventions(checks_json);
    checks_json.end_object();
    std::string checks = checks_json.str();
    // check_conventions writes its array as the only member of an object; cutting the leading
    // {"convention_checks": and the closing } leaves the bare array. This assumes the writer's
    // output starts exactly with that prefix.
    checks = checks.substr(std::string("{\"convention_checks\":").size());
    checks.pop_back();
    // The run goes on after a failed check, and the failure shows up in the exit code of 2.
    if (!checks_ok)
        std::fprintf(stderr, "tarvo_bench: a permutation convention check failed; the fill "
                             "comparison below cannot be trusted\n");

    if (s.pipeline) warm_up_solvers();

    std::vector<tb::CaseSpec> cases;
    // Specs are filtered by name before any matrix is built, so unselected cases cost nothing.
    for (auto& bench_case : tb::case_list(s.quick, s.data_dir))
        if (selected(s, bench_case.name)) cases.push_back(std::move(bench_case));
    const std::string json_path = s.out_dir + "/results.json";
    std::vector<tb::CaseResult> results;
    tarvo::Timer total;
    for (size_t k = 0; k < cases.size(); ++k) {
        tarvo::Timer timer;
        tb::CaseResult r;
        // If building the case or running its pipelines throws, the case is left out of results
        // and the file is not rewritten for it; failures inside an ordering are caught per method
        // in run_orderings.
        try {
            const tb::BenchCase c = cases[k].build();
            r.name = c.name;
            r.family = c.family;
            r.kind = c.kind;
            r.n = c.matrix.n;
            r.nnz = c.matrix.full_nnz();
            std::fprintf(stderr, "[%zu/%zu] %s: n=%d nnz=%lld\n", k + 1, cases.size(),
                         c.name.c_str(), r.n, r.nnz);
            run_orderings(s, c, r);
            if (s.pipeline) run_pipelines(s, c, r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[%zu/%zu] %s: skipped: %s\n", k + 1, cases.size(),
                         cases[k].name.c_str(), e.what());
            continue;
        }
        r.seconds = timer.elapsed_ms() / 1000.0;
        // A method that is absent or failed is reported as 0 ms.
        double t_tarvo = 0, t_metis = 0, t_amd = 0;
        for (const auto& o : r.orderings) {
            if (o.method == "tarvo") t_tarvo = o.median_ms;
            if (o.method == "metis") t_metis = o.median_ms;
            if (o.method == "amd") t_amd = o.median_ms;
        }
        std::fprintf(stderr,
                     "[%zu/%zu] %s done in %.1f s: tarvo %.1f ms, METIS %.1f ms, AMD %.1f ms%s%s\n",
                     k + 1, cases.size(), r.name.c_str(), r.seconds, t_tarvo, t_metis, t_amd,
                     r.pipeline_note.empty() ? "" : "; ", r.pipeline_note.c_str());
        results.push_back(std::move(r));
        // The file is rewritten after every case, so an interrupted run still leaves valid JSON,
        // with complete set to false.
        write_file(json_path,
                   results_document(s, versions, load_at_start, idle_cores_busy,
                                    tb::other_cores_busy(run_start, run_timer.elapsed_ms()), checks,
                                    checks_ok, results, false));
    }
    // The final write sets complete to true, even when no case ran and the cases array is empty.
    write_file(json_path, results_document(s, versions, load_at_start, idle_cores_busy,
                                          tb::other_cores_busy(run_start, run_timer.elapsed_ms()),
                                          checks, checks_ok, results, true));
    std::fprintf(stderr, "tarvo_bench: %zu cases in %.1f s; results in %s\n", results.size(),
                 total.elapsed_ms() / 1000.0, json_path.c_str());
    // 0 means success, 2 means a failed convention check; main returns 1 on errors.
    return checks_ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Any exception from run, such as a failed write, also prints the usage text.
        return run(parse_args(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo_bench: %s\n", e.what());
        usage();
        return 1;
    }
}
