#!/usr/bin/env bash
# Installs the dependencies, builds and installs tarvopy, then runs every test:
# the C++ tests (GoogleTest through CTest), the C++ tests once more in the GPU
# stand-in build under ASan and UBSan (the GPU code run on the host, see the
# README's "GPU paths"), and the Python tests (pytest, including the seeded
# generated-input test).
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
bash scripts/setup.sh

jobs="$(nproc)"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/tests -j"$jobs"

status=0
(cd build/tests && ctest --output-on-failure -j"$jobs") || status=1

# The same tests with the CUDA runtime and cuDSS replaced by the host stand-in
# under tests/gpu_standin (no device test skips there), built with
# AddressSanitizer and UndefinedBehaviorSanitizer: any finding fails its test.
cmake -S . -B build/standin -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_PYTHON=OFF -DTARVO_GPU_STANDIN=ON -DTARVO_SANITIZE=ON \
      -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/standin -j"$jobs"
(cd build/standin && ctest --output-on-failure -j"$jobs") || status=1

"$PY" -m pip install -q --no-build-isolation --disable-pip-version-check \
      --root-user-action=ignore . || exit 1
"$PY" -m pytest -q tests/python || status=1
exit $status
