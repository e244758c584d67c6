#!/usr/bin/env bash
# Installs the dependencies and tarvopy, then runs the demo: a 3D Poisson problem
# ordered by tarvopy beside METIS's own nested dissection. Arguments are passed
# to the demo (the grid size, see `demo/poisson_demo.py --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
bash scripts/setup.sh
"$PY" -m pip install -q --no-build-isolation --disable-pip-version-check \
      --root-user-action=ignore .
exec "$PY" demo/poisson_demo.py "$@"
