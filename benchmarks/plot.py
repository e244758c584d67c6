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
TINY_PIPELINE_MS = 5.0  # below this end to end, fixed library overheads decide the speedup
GRID_FAMILIES = [("grid2d", "2D 5-point"), ("grid3d7", "3D 7-point"), ("grid3d27", "3D 27-point")]
TARGET_3D_CASE = "grid3d_7pt_100x100x100"
TARGET_3D_TIME = 1.0 / 8.0
TARGET_3D_FILL = 1.10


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


def evaluate_targets(doc):
    """One (verdict, target, case, detail) tuple per target row."""
    rows = []
    cases = {c["name"]: c for c in doc["cases"]}

    c = cases.get(TARGET_3D_CASE)
    if c is None:
        rows.append(("NOT RUN", "3D 7pt 1M: time <= METIS/8, nnz(L) <= 1.10 METIS", TARGET_3D_CASE,
                     "case not in this run (full run only)"))
    else:
        rt = ratio(ordering(c, SYSTEM, "median_ms"), ordering(c, "metis", "median_ms"))
        rf = ratio(ordering(c, SYSTEM, "lnz"), ordering(c, "metis", "lnz"))
        if rt is None or rf is None:
            rows.append(("MISS", "3D 7pt 1M", TARGET_3D_CASE, "an ordering failed"))
        else:
            notes = []
            notes.append(f"time/METIS {rt:.3f} (limit {TARGET_3D_TIME:.3f}"
                         + ("" if rt <= TARGET_3D_TIME else f", {over(rt, TARGET_3D_TIME)}") + ")")
            notes.append(f"nnz(L)/METIS {rf:.3f} (limit {TARGET_3D_FILL:.2f}"
                         + ("" if rf <= TARGET_3D_FILL else f", {over(rf, TARGET_3D_FILL)}") + ")")
            ok = rt <= TARGET_3D_TIME and rf <= TARGET_3D_FILL
            rows.append(("PASS" if ok else "MISS", "3D 7pt 1M: time <= METIS/8, nnz(L) <= 1.10 METIS",
                         TARGET_3D_CASE, "; ".join(notes)))

    for c in doc["cases"]:
        if not (c["family"] == "grid2d" or c["kind"] == "surface"):
            continue
        rt = ratio(ordering(c, SYSTEM, "median_ms"), ordering(c, "amd", "median_ms"))
        rf = ratio(ordering(c, SYSTEM, "lnz"), ordering(c, "amd", "lnz"))
        if rt is None or rf is None:
            rows.append(("MISS", "2D/surface: time <= AMD, nnz(L) <= AMD", c["name"], "an ordering failed"))
            continue
        notes = [f"time/AMD {rt:.2f}" + ("" if rt <= 1 else f" ({over(rt, 1.0)})"),
                 f"nnz(L)/AMD {rf:.2f}" + ("" if rf <= 1 else f" ({over(rf, 1.0)})")]
        rows.append(("PASS" if rt <= 1 and rf <= 1 else "MISS", "2D/surface: time <= AMD, nnz(L) <= AMD",
                     c["name"], "; ".join(notes)))

    for c in doc["cases"]:
        if c["family"] not in ("grid3d7", "grid3d27"):
            continue
        pairs = pipeline_pairs(c)
        if not pairs:
            rows.append(("NOT RUN", "pipeline: system ordering end to end <= backend default", c["name"],
                         c.get("pipeline_note", "pipeline not run")))
            continue
        for (backend, precision), pair in sorted(pairs.items()):
            sp = speedup(pair)
            label = f"pipeline {backend} {precision}: system <= default end to end"
            if sp is None:
                why = "; ".join(r.get("error", "") for r in pair.values() if not r["ok"]) or "run missing"
                rows.append(("MISS", label, c["name"], f"invalid run: {why}"))
                continue
            s, d = pair["system"]["total_ms"], pair["default"]["total_ms"]
            detail = f"system {fmt_ms(s)} ms vs default {fmt_ms(d)} ms, speedup {sp:.2f}x"
            if sp < 1:
                detail += f" (system {(s / d - 1) * 100:.0f}% slower)"
            rows.append(("PASS" if sp >= 1 else "MISS", label, c["name"], detail))
    return rows


def markdown(doc, targets):
    meta = doc["meta"]
    out = []
    out.append(f"# tarvo benchmark ({'quick' if meta['quick'] else 'full'} run, {meta['date']})\n")
    if not meta.get("complete", True):
        out.append("**Incomplete run: the program stopped before the last case.**\n")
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
    ax_f.axhline(TARGET_3D_FILL, color="gray", linewidth=0.8, linestyle="--")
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
