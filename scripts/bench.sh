#!/usr/bin/env bash
# Runs the benchmarks: installs the dependencies, builds tarvo_bench, runs it and
# writes the report into benchmarks/results/<date-time>/ (results.json, results.md,
# results.csv, ordering_scaling.png), then prints the table and one PASS/MISS line
# per speed target (fill is reported, not judged). Exits 0 whether targets pass or miss.
#
#   bash scripts/bench.sh [--quick] [--threads N] [tarvo_bench arguments...]
#
# --quick    small cases only (under a minute); the full run takes about 15 minutes
#            on 8 cores.
# --threads  sets OMP_NUM_THREADS, MKL_NUM_THREADS and OPENBLAS_NUM_THREADS;
#            default: the libraries' own default (all cores).
# Other arguments go to tarvo_bench (--only NAME[,NAME], --no-pipeline,
# --pipeline-cap FLOPS, --data DIR); see `tarvo_bench --help`.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
args=()
while (($#)); do
    case "$1" in
        --threads)
            [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --threads needs a positive integer" >&2; exit 2; }
            export OMP_NUM_THREADS="$2" MKL_NUM_THREADS="$2" OPENBLAS_NUM_THREADS="$2"
            shift 2 ;;
        *)
            args+=("$1")
            shift ;;
    esac
done

bash scripts/setup.sh

build="${TARVO_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVO_BUILD_BENCHMARKS=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_PYTHON=OFF \
      -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" --target tarvo_bench -j"$(nproc)"

out="benchmarks/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
status=0
"$build/benchmarks/tarvo_bench" --out "$out" ${args[@]+"${args[@]}"} || status=$?
if [[ ! -f "$out/results.json" ]]; then
    echo "bench.sh: tarvo_bench wrote no results (exit $status)" >&2
    exit 1
fi
"$PY" benchmarks/plot.py "$out"
echo "Report: $out/results.md, plot: $out/ordering_scaling.png"
if ((status != 0)); then
    echo "bench.sh: tarvo_bench exited with status $status; see the convention checks above" >&2
    exit "$status"
fi
