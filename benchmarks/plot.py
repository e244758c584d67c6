#!/usr/bin/env python3
"""Turns the results.json of tarvo_bench into the report: a markdown table
(results.md), a flat CSV (results.csv), the scaling plot (ordering_scaling.png)
and one PASS/MISS line per target on standard output. Exits 0 whether the
targets pass or not; non-zero only when the results cannot be read.

    python3 benchmarks/plot.py RESULTS_DIR
"""
import csv
import json
import math
import os
import sys

SYSTEM = "tarvo"
VARIANTS = ["tarvo", "tarvo_auto", "tarvo_direct_metis", "tarvo_local_metis"]
# The Options settings whose fill the report sets side by side: (method, label).
FILL_SETTINGS = [("tarvo", "default"), ("tarvo_direct_metis", "DIRECT_METIS"),
                 ("tarvo_local_metis", "local METIS")]
TINY_PIPELINE_MS = 5.0  # below this end to end, fixed library overheads decide the speedup
GRID_FAMILIES = [("grid2d", "2D 5-point"), ("grid3d7", "3D 7-point"), ("grid3d27", "3D 27-point")]
# Graph classes of the time target: (label, families).
TIME_CLASSES = [("grids", ("grid2d", "grid3d7", "grid3d27")), ("meshes", ("mesh",)),
                ("shared matrices", ("matrix",))]
# Groups of the fill summary: (family, label).
FILL_GROUPS = [("grid2d", "2D grids"), ("grid3d7", "3D 7-point grids"),
               ("grid3d27", "3D 27-point grids"), ("mesh", "meshes"), ("matrix", "shared matrices")]
TIME_LIMIT = 1.0 / 8.0       # ordering time over METIS_NodeND's, per graph class
MILLION = 1_000_000          # grids of at least this many unknowns: time <= AMD's
PIPELINE_FAMILY = "grid3d7"  # CHOLMOD end to end with the system's ordering <= CHOLMOD's own


def ratio(a, b):
    """a / b, or None when either side is missing or b is zero."""
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt_ratio(r, digits=2):
    return "n/a" if r is None else f"{r:.{digits}f}"


def fmt_ms(ms):
    if ms is None:
        return "n/a"
    return f"{ms:.2f}" if ms < 10 else f"{ms:.0f}"


def ordering(case, name, key):
    """Field of one ordering of a case, None when it is missing or failed."""
    o = case["orderings"].get(name)
    if not o or not o.get("ok"):
        return None
    return o.get(key)


def pipeline_pairs(case):
    """{(backend, precision): {"system": run, "default": run}} of a case."""
    pairs = {}
    for run in case.get("pipeline", []):
        pairs.setdefault((run["backend"], run["precision"]), {})[run["mode"]] = run
    return pairs


def speedup(pair):
    """default total / system total when both runs are valid, else None."""
    s, d = pair.get("system"), pair.get("default")
    if not s or not d or not s["ok"] or not d["ok"]:
        return None
    return ratio(d["total_ms"], s["total_ms"])


def over(value, limit):
    """How far a value lies above its limit, as text."""
    return f"{(value / limit - 1) * 100:.0f}% over the limit"


def median(values):
    """Median of the values that are not None; None when there are none."""
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    m = len(v) // 2
    return v[m] if len(v) % 2 else 0.5 * (v[m - 1] + v[m])


def class_time(cases, method=SYSTEM):
    """Time of a method over METIS_NodeND's on a set of cases, both summed over the
    cases: (method ms, METIS ms, ratio, per-case ratios as (ratio, name), names of
    cases where either ordering failed)."""
    total, total_metis, per_case, failed = 0.0, 0.0, [], []
    for c in cases:
        t, m = ordering(c, method, "median_ms"), ordering(c, "metis", "median_ms")
        if t is None or m is None:
            failed.append(c["name"])
            continue
        total += t
        total_metis += m
        if ratio(t, m) is not None:
            per_case.append((ratio(t, m), c["name"]))
    return total, total_metis, ratio(total, total_metis), per_case, failed


def time_target_rows(doc):
    """Ordering time <= METIS_NodeND's / 8 on each graph class, judged on the class
    totals so that cases of a few microseconds, where fixed call overheads decide,
    do not outweigh the rest."""
    rows = []
    label = f"ordering time <= METIS_NodeND/{1 / TIME_LIMIT:.0f} (class total)"
    for name, families in TIME_CLASSES:
        cases = [c for c in doc["cases"] if c["family"] in families]
        if not cases:
            rows.append(("NOT RUN", label, name, "no case of this class in the run"))
            continue
        total, total_metis, r, per_case, failed = class_time(cases)
        where = f"{name} ({len(cases)} cases)"
        if failed:
            rows.append(("MISS", label, where, "an ordering failed on " + ", ".join(failed)))
            continue
        if r is None:
            rows.append(("MISS", label, where, "METIS_NodeND took no measurable time"))
            continue
        detail = (f"{fmt_ms(total)} ms vs METIS {fmt_ms(total_metis)} ms: {r:.3f} "
                  f"(limit {TIME_LIMIT:.3f}" + ("" if r <= TIME_LIMIT else f", {over(r, TIME_LIMIT)}") + ")")
        if per_case:
            within = sum(1 for q, _ in per_case if q <= TIME_LIMIT)
            lo, hi = min(per_case), max(per_case)
            detail += (f"; per case {lo[0]:.3f} to {hi[0]:.3f} (highest {hi[1]}), "
                       f"{within} of {len(per_case)} within the limit")
        rows.append(("PASS" if r <= TIME_LIMIT else "MISS", label, where, detail))
    return rows


def amd_target_rows(doc):
    """Ordering time <= AMD's on every grid of a million unknowns or more."""
    label = "ordering time <= AMD on a million-unknown grid"
    big = [c for c in doc["cases"] if c["family"].startswith("grid") and c["n"] >= MILLION]
    if not big:
        return [("NOT RUN", label, "grids of 10^6 unknowns", "none in this run (full run only)")]
    rows = []
    for c in big:
        t, a = ordering(c, SYSTEM, "median_ms"), ordering(c, "amd", "median_ms")
        r = ratio(t, a)
        if r is None:
            rows.append(("MISS", label, c["name"], "an ordering failed"))
            continue
        detail = f"{fmt_ms(t)} ms vs AMD {fmt_ms(a)} ms: {r:.2f}" + ("" if r <= 1 else f" ({over(r, 1.0)})")
        rows.append(("PASS" if r <= 1 else "MISS", label, c["name"], detail))
    return rows


def pipeline_target_rows(doc):
    """CHOLMOD with the system's ordering at least as fast end to end as CHOLMOD with
    its own, on every 3D 7-point grid and in both precisions."""
    rows = []
    grids = [c for c in doc["cases"] if c["family"] == PIPELINE_FAMILY]
    if not grids:
        return [("NOT RUN", "CHOLMOD: system ordering end to end <= CHOLMOD's own", "3D 7-point grids",
                 "none in this run")]
    for c in grids:
        pairs = {k: v for k, v in pipeline_pairs(c).items() if k[0] == "CHOLMOD"}
        if not pairs:
            rows.append(("NOT RUN", "CHOLMOD: system ordering end to end <= CHOLMOD's own", c["name"],
                         c.get("pipeline_note", "pipeline not run")))
            continue
        for (backend, precision), pair in sorted(pairs.items()):
            label = f"CHOLMOD {precision}: system ordering end to end <= CHOLMOD's own"
            sp = speedup(pair)
            if sp is None:
                why = "; ".join(r.get("error", "") for r in pair.values() if not r["ok"]) or "run missing"
                rows.append(("MISS", label, c["name"], f"invalid run: {why}"))
                continue
            s, d = pair["system"]["total_ms"], pair["default"]["total_ms"]
            detail = f"system {fmt_ms(s)} ms vs CHOLMOD's own {fmt_ms(d)} ms, speedup {sp:.2f}x"
            if sp < 1:
                detail += f" (system {(s / d - 1) * 100:.0f}% slower)"
            if min(s, d) < TINY_PIPELINE_MS:
                detail += f"; under {TINY_PIPELINE_MS:.0f} ms, fixed library overheads weigh in"
            rows.append(("PASS" if sp >= 1 else "MISS", label, c["name"], detail))
    return rows


def evaluate_targets(doc):
    """One (verdict, target, case, detail) tuple per target row. Only speed is
    judged: the fill follows from the method and is reported beside METIS's and
    AMD's (fill_table), as is the PARDISO pipeline."""
    return time_target_rows(doc) + amd_target_rows(doc) + pipeline_target_rows(doc)


def fill_ratio(case, method, key, reference):
    """nnz(L) or flops (key) of a method over the reference's, None when either is missing."""
    return ratio(ordering(case, method, key), ordering(case, reference, key))


def setting_figures(cases, method):
    """(median nnz(L)/METIS, median flops/METIS, total time/METIS) of one Options
    setting over the cases; entries are None without data."""
    lnz = median(fill_ratio(c, method, "lnz", "metis") for c in cases)
    flops = median(fill_ratio(c, method, "flops", "metis") for c in cases)
    return lnz, flops, class_time(cases, method)[2]


def summary_paragraph(doc):
    """The report's opening paragraph: what the default ordering trades and which
    Options come close to METIS's fill, with this run's figures."""
    cases = doc["cases"]
    if not cases:
        return "No case finished in this run."
    lnz, flops, t = setting_figures(cases, SYSTEM)
    lnz_amd = median(fill_ratio(c, SYSTEM, "lnz", "amd") for c in cases)
    by_class = []
    for name, families in TIME_CLASSES:
        members = [c for c in cases if c["family"] in families]
        r = class_time(members)[2] if members else None
        if r is not None:
            by_class.append(f"{name} {r:.3f}")
    text = (f"The default ordering trades fill for time. With default `Options` it took "
            f"{fmt_ratio(t, 3)} × METIS_NodeND's total time over the {len(cases)} cases of this run"
            + (f" ({', '.join(by_class)})" if by_class else "")
            + f", and its factors hold a median {fmt_ratio(lnz)} × METIS's nnz(L) and "
            f"{fmt_ratio(flops)} × its flops ({fmt_ratio(lnz_amd)} × AMD's nnz(L)).")
    others = []
    for method, label in FILL_SETTINGS[1:]:
        o_lnz, o_flops, o_t = setting_figures(cases, method)
        option = ("`separator_method = DIRECT_METIS`" if method == "tarvo_direct_metis"
                  else "`local_method = METIS`")
        others.append(f"{option} gives {fmt_ratio(o_lnz)} × METIS's nnz(L) ({fmt_ratio(o_flops)} × flops) "
                      f"at {fmt_ratio(o_t, 3)} × its time")
    text += " For METIS-like fill, " + "; ".join(others) + "."
    closest = {}
    for family, group in FILL_GROUPS:
        members = [c for c in cases if c["family"] == family]
        best = None
        for method, label in FILL_SETTINGS[1:]:
            m = median(fill_ratio(c, method, "lnz", "metis") for c in members)
            if m is not None and (best is None or m < best[1]):
                best = (label, m)
        if best:
            closest.setdefault(best[0], []).append(f"{group} ({best[1]:.2f})")
    if closest:
        text += (" Closest to METIS's nnz(L), by median: "
                 + "; ".join(f"{label} on {', '.join(groups)}" for label, groups in closest.items()) + ".")
    return text


def fill_table(doc):
    """Fill and time of the three Options settings side by side, per case."""
    labels = " / ".join(label for _, label in FILL_SETTINGS)
    out = [f"## Fill by Options setting ({labels})\n",
           "Each cell gives the three settings in this order; ratios over METIS_NodeND's or AMD's "
           "ordering of the same graph. Reported, not judged: the fill follows from the method.\n",
           "| case | n | nnz(L)/METIS | flops/METIS | nnz(L)/AMD | flops/AMD | time/METIS |",
           "|---|---:|---|---|---|---|---|"]
    for c in doc["cases"]:
        cells = []
        for key, reference, digits in (("lnz", "metis", 2), ("flops", "metis", 2), ("lnz", "amd", 2),
                                       ("flops", "amd", 2), ("median_ms", "metis", 3)):
            values = []
            for method, _ in FILL_SETTINGS:
                if c["orderings"].get(method, {}).get("error"):
                    values.append("FAILED")
                else:
                    values.append(fmt_ratio(fill_ratio(c, method, key, reference), digits))
            cells.append(" / ".join(values))
        out.append(f"| {c['name']} | {c['n']} | " + " | ".join(cells) + " |")
    return out


def markdown(doc, targets):
    meta = doc["meta"]
    out = []
    out.append(f"# tarvo benchmark ({'quick' if meta['quick'] else 'full'} run, {meta['date']})\n")
    if not meta.get("complete", True):
        out.append("**Incomplete run: the program stopped before the last case.**\n")
    out.append(summary_paragraph(doc) + "\n")
    out.append(f"- OpenMP threads: {meta['omp_max_threads']} (hardware threads {meta['hardware_threads']}; "
               f"OMP_NUM_THREADS={meta['OMP_NUM_THREADS'] or 'unset'}, "
               f"MKL_NUM_THREADS={meta['MKL_NUM_THREADS'] or 'unset'}, "
               f"OPENBLAS_NUM_THREADS={meta['OPENBLAS_NUM_THREADS'] or 'unset'}). "
               "METIS_NodeND and AMD run on one thread; the system's ordering on the OpenMP team.")
    out.append(f"- Libraries: {meta['library_versions']}")
    before = meta.get("other_cores_busy_before_start", -1)
    during = meta.get("other_cores_busy_during_run", -1)
    out.append(f"- Other work on the machine: {before:.1f} cores busy just before the run, {during:.1f} cores "
               f"on average during it (load average at start {meta['load_average_at_start']:.1f})")
    if max(before, during) > 0.5:
        out.append("- **Warning: other processes kept the machine busy during the run; timings, the "
                   "parallel ones above all, are unreliable. Rerun on a quiet machine.**")
    checks = ", ".join(f"{c['check']}: {'ok' if c['ok'] else 'FAILED'}" for c in doc["convention_checks"])
    out.append(f"- Permutation conventions: {checks}")
    out.append("- Times are wall-clock medians of warm calls (ms); nnz(L) and flops from CHOLMOD's "
               "symbolic analysis with each permutation given (no postorder). Ratios are the system's "
               "ordering (tarvo::compute_ordering, default Options) over the reference.\n")

    out.append("## Targets\n")
    out.append("Only speed is judged. The time target takes each graph class as a whole: the class's "
               "total ordering time over METIS_NodeND's total, so that cases of a few microseconds, "
               "where fixed call overheads decide, do not outweigh the rest; the detail gives the "
               "per-case range. Fill and the PARDISO pipeline are reported below without a verdict.\n")
    out.append("| verdict | target | case | detail |")
    out.append("|---|---|---|---|")
    for verdict, target, case, detail in targets:
        out.append(f"| {verdict} | {target} | {case} | {detail} |")
    counts = {v: sum(1 for t in targets if t[0] == v) for v in ("PASS", "MISS", "NOT RUN")}
    out.append(f"\n{counts['PASS']} pass, {counts['MISS']} miss, {counts['NOT RUN']} not run.\n")

    out.append("## Orderings\n")
    out.append("| case | n | nnz | tarvo ms | METIS ms | AMD ms | time/METIS | time/AMD | "
               "nnz(L)/METIS | flops/METIS | nnz(L)/AMD | pipeline speedup (CHOLMOD d/s, PARDISO d/s) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for c in doc["cases"]:
        t, m, a = (ordering(c, k, "median_ms") for k in (SYSTEM, "metis", "amd"))
        pairs = pipeline_pairs(c)
        sp = []
        for backend in ("CHOLMOD", "PARDISO"):
            for precision in ("double", "single"):
                pair = pairs.get((backend, precision))
                if pair is None:
                    sp.append("-")
                elif speedup(pair) is None:
                    sp.append("FAIL")
                else:
                    tiny = min(r["total_ms"] for r in pair.values()) < TINY_PIPELINE_MS
                    sp.append(fmt_ratio(speedup(pair)) + "x" + ("~" if tiny else ""))
        sp_text = f"{sp[0]} / {sp[1]}, {sp[2]} / {sp[3]}" if pairs else "not run"
        out.append(f"| {c['name']} | {c['n']} | {c['nnz']} | {fmt_ms(t)} | {fmt_ms(m)} | {fmt_ms(a)} | "
                   f"{fmt_ratio(ratio(t, m), 3)} | {fmt_ratio(ratio(t, a))} | "
                   f"{fmt_ratio(ratio(ordering(c, SYSTEM, 'lnz'), ordering(c, 'metis', 'lnz')))} | "
                   f"{fmt_ratio(ratio(ordering(c, SYSTEM, 'flops'), ordering(c, 'metis', 'flops')))} | "
                   f"{fmt_ratio(ratio(ordering(c, SYSTEM, 'lnz'), ordering(c, 'amd', 'lnz')))} | {sp_text} |")

    out.append(f"\n~ marks pipelines under {TINY_PIPELINE_MS:.0f} ms end to end in either mode: there fixed library "
               "overheads (PARDISO's analysis alone varies between 0.1 and 16 ms on the smallest matrices) "
               "decide the ratio, so read it as noise.")
    out.append("")
    out.extend(fill_table(doc))
    out.append("\n## Variants of the system's ordering (time/METIS, nnz(L)/METIS)\n")
    out.append("| case | n | " + " | ".join(VARIANTS) + " |")
    out.append("|---|---:|" + "---|" * len(VARIANTS))
    for c in doc["cases"]:
        cells = []
        for v in VARIANTS:
            rt = ratio(ordering(c, v, "median_ms"), ordering(c, "metis", "median_ms"))
            rf = ratio(ordering(c, v, "lnz"), ordering(c, "metis", "lnz"))
            err = c["orderings"].get(v, {}).get("error")
            cells.append(f"FAILED: {err}" if err else f"{fmt_ratio(rt, 3)}, {fmt_ratio(rf)}")
        out.append(f"| {c['name']} | {c['n']} | " + " | ".join(cells) + " |")

    out.append("\n## Solve pipeline per phase (ms; system = ordering by tarvo, default = backend's own)\n")
    out.append("| case | backend | precision | mode | ordering | analyze | factorize | solve | total | "
               "speedup | factor nnz | backward error | runs |")
    out.append("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for c in doc["cases"]:
        if c.get("pipeline_note"):
            out.append(f"| {c['name']} | | | | | | | | | | | {c['pipeline_note']} | |")
        for (backend, precision), pair in sorted(pipeline_pairs(c).items()):
            for mode in ("system", "default"):
                r = pair.get(mode)
                if r is None:
                    continue
                sp = fmt_ratio(speedup(pair)) + "x" if mode == "system" and speedup(pair) else ""
                be = f"{r['backward_error']:.1e}" if r["backward_error"] is not None else "n/a"
                if not r["ok"]:
                    be += f" FAILED: {r.get('error', '')}"
                out.append(f"| {c['name']} | {backend} | {precision} | {mode} | {fmt_ms(r['ordering_ms'])} | "
                           f"{fmt_ms(r['analyze_ms'])} | {fmt_ms(r['factorize_ms'])} | {fmt_ms(r['solve_ms'])} | "
                           f"{fmt_ms(r['total_ms'])} | {sp} | {r['factor_nnz']} | {be} | {r['runs']} |")
    out.append("\n![ordering time and fill against n](ordering_scaling.png)\n")
    return "\n".join(out) + "\n"


def write_csv(doc, path):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["case", "family", "kind", "n", "nnz", "method", "median_ms", "warmup_ms", "runs",
                    "lnz", "flops", "ok", "error"])
        for c in doc["cases"]:
            for name, o in c["orderings"].items():
                w.writerow([c["name"], c["family"], c["kind"], c["n"], c["nnz"], name, o["median_ms"],
                            o["warmup_ms"], len(o["samples_ms"]), o["lnz"], o["flops"], o["ok"],
                            o.get("error", "")])


def plot(doc, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = {SYSTEM: "tab:red", "metis": "tab:blue", "amd": "tab:green"}
    labels = {SYSTEM: "tarvo", "metis": "METIS_NodeND", "amd": "AMD"}
    markers = {"grid2d": "o", "grid3d7": "s", "grid3d27": "^"}
    styles = {"grid2d": "-", "grid3d7": "--", "grid3d27": ":"}
    fig, (ax_t, ax_f) = plt.subplots(1, 2, figsize=(13, 5.2))
    for family, fam_label in GRID_FAMILIES:
        cases = sorted((c for c in doc["cases"] if c["family"] == family), key=lambda c: c["n"])
        if not cases:
            continue
        for method in (SYSTEM, "metis", "amd"):
            pts = [(c["n"], ordering(c, method, "median_ms")) for c in cases]
            pts = [(n, t) for n, t in pts if t]
            if pts:
                ax_t.plot(*zip(*pts), color=colors[method], marker=markers[family], linestyle=styles[family],
                          label=f"{labels[method]}, {fam_label}")
        for method in (SYSTEM, "amd"):
            pts = [(c["n"], ratio(ordering(c, method, "lnz"), ordering(c, "metis", "lnz"))) for c in cases]
            pts = [(n, r) for n, r in pts if r]
            if pts:
                ax_f.plot(*zip(*pts), color=colors[method], marker=markers[family], linestyle=styles[family],
                          label=f"{labels[method]}, {fam_label}")
    ax_t.set(xscale="log", yscale="log", xlabel="n (unknowns)", ylabel="ordering time (ms, median)",
             title="Ordering time on grid Laplacians")
    ax_f.set(xscale="log", xlabel="n (unknowns)", ylabel="nnz(L) / nnz(L) with METIS_NodeND",
             title="Fill relative to METIS_NodeND")
    ax_f.axhline(1.0, color="gray", linewidth=0.8)
    for ax in (ax_t, ax_f):
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    meta = doc["meta"]
    fig.suptitle(f"tarvo benchmark, {meta['omp_max_threads']} OpenMP threads ({meta['date']})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = argv[1]
    with open(os.path.join(folder, "results.json")) as f:
        doc = json.load(f)
    targets = evaluate_targets(doc)
    report = markdown(doc, targets)
    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write(report)
    write_csv(doc, os.path.join(folder, "results.csv"))
    try:
        plot(doc, os.path.join(folder, "ordering_scaling.png"))
    except ImportError as e:
        print(f"plot skipped: {e}", file=sys.stderr)
    print(report)
    print("Targets:")
    for verdict, target, case, detail in targets:
        print(f"  {verdict:7s} {target} [{case}]: {detail}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
