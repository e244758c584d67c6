#!/usr/bin/env bash
# Installs every build and test dependency of tarvopy on a fresh Debian 12 machine.
# Idempotent: each step checks first and is silent when there is nothing to do.
#
#   Debian packages  : compilers' companions, METIS, OpenBLAS, Eigen, spdlog/fmt, GoogleTest
#   PyPI packages    : nanobind, scikit-build-core, NumPy, SciPy, pytest, oneMKL, cuDSS
#   SuiteSparse      : 7.10.1 built from Debian's source package into a cache prefix
#
# The SuiteSparse prefix is printed by `scripts/setup.sh --prefix` and exported to
# CMake through CMAKE_PREFIX_PATH by the callers.
set -euo pipefail

SS_VERSION=7.10.1
SS_DEB_VERSION="1:7.10.1+dfsg-1"
SS_SHA256=f33dc4dbbaa16711861bb986604ac7ea15d949276951c706c6997d5567cebfcc
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/tarvopy"
SS_PREFIX="$CACHE_ROOT/suitesparse-$SS_VERSION"

if [[ "${1:-}" == "--prefix" ]]; then
    echo "$SS_PREFIX"
    exit 0
fi

PY="${PYTHON:-python3}"
log() { echo "[setup] $*" >&2; }

# ---------------------------------------------------------------- Debian packages
APT_PKGS=(build-essential cmake ninja-build pkg-config xz-utils
          libmetis-dev libopenblas-dev libopenblas0-pthread liblapack-dev
          libeigen3-dev libspdlog-dev libfmt-dev libgtest-dev libgmock-dev)
missing=()
for p in "${APT_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    log "installing Debian packages: ${missing[*]}"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# ---------------------------------------------------------------- PyPI packages
PIP_REQS=("nanobind>=2.4,<3" "scikit-build-core>=0.10" numpy scipy pytest
          "mkl-devel==2025.2.0" "nvidia-cudss-cu13==0.7.1.6" matplotlib)
if ! "$PY" - "${PIP_REQS[@]}" >/dev/null 2>&1 <<'PYEOF'
import sys
from importlib.metadata import version, PackageNotFoundError
import re
for req in sys.argv[1:]:
    m = re.match(r"([A-Za-z0-9_.-]+)(.*)", req)
    name, wanted = m.group(1), m.group(2)
    v = version(name)  # raises when absent
    if wanted.startswith("=="):
        assert v == wanted[2:], (name, v)
    elif wanted:
        from packaging.specifiers import SpecifierSet
        assert v in SpecifierSet(wanted), (name, v)
PYEOF
then
    log "installing PyPI packages"
    "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore packaging "${PIP_REQS[@]}"
fi

# ---------------------------------------------------------------- SuiteSparse
if [[ ! -f "$SS_PREFIX/.complete" ]]; then
    log "building SuiteSparse $SS_VERSION into $SS_PREFIX (one-time)"
    src_dir="$CACHE_ROOT/src"
    mkdir -p "$src_dir"
    tarball="$src_dir/suitesparse_${SS_VERSION}+dfsg.orig.tar.xz"
    if [[ ! -f "$tarball" ]] || ! echo "$SS_SHA256  $tarball" | sha256sum -c --status; then
        # A deb-src entry for trixie, mirroring the machine's own Debian entry.
        srcs=/etc/apt/sources.list.d/debian.sources
        uris=$(awk '/^URIs:/{print $2; exit}' "$srcs")
        signed=$(awk '/^Signed-By:/{print $2; exit}' "$srcs")
        cat > /etc/apt/sources.list.d/tarvopy-trixie-src.sources <<SRC
Types: deb-src
URIs: $uris
Suites: trixie
Components: main
Signed-By: $signed
SRC
        apt-get update -qq >/dev/null
        (cd "$src_dir" && apt-get source -qq --download-only --tar-only "suitesparse=$SS_DEB_VERSION" >/dev/null)
        echo "$SS_SHA256  $tarball" | sha256sum -c --status || { log "checksum mismatch for $tarball"; exit 1; }
    fi
    build_dir="$CACHE_ROOT/build-suitesparse"
    rm -rf "$build_dir" && mkdir -p "$build_dir"
    tar -xf "$tarball" -C "$build_dir"
    top=$(find "$build_dir" -mindepth 1 -maxdepth 1 -type d | head -1)
    cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DSUITESPARSE_ENABLE_PROJECTS=cholmod -DSUITESPARSE_USE_CUDA=OFF \
        -DSUITESPARSE_DEMOS=OFF -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF \
        -DSUITESPARSE_USE_OPENMP=OFF -DBLA_VENDOR=OpenBLAS \
        -DSUITESPARSE_USE_FORTRAN=OFF \
        -DCMAKE_INSTALL_PREFIX="$SS_PREFIX" >"$build_dir/configure.log" 2>&1 \
        || { tail -40 "$build_dir/configure.log"; exit 1; }
    cmake --build "$top/build" -j"$(nproc)" >"$build_dir/build.log" 2>&1 \
        || { tail -40 "$build_dir/build.log"; exit 1; }
    cmake --install "$top/build" >/dev/null
    touch "$SS_PREFIX/.complete"
    rm -rf "$build_dir"
fi
