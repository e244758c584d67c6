#!/usr/bin/env python3
"""Orders and solves a 3D Poisson problem with tarvopy.

Builds the 7-point Laplacian of a k x k x k grid (about 300,000 unknowns by
default), orders it with tarvopy.compute_ordering under the default Options,
orders the same graph with METIS_NodeND, and compares time and fill: the number
of nonzeros of the Cholesky factor under each permutation, from a symbolic
elimination-tree analysis. Then solves the system with CHOLMOD and PARDISO in
double and single precision, with tarvopy's ordering and with each backend's
own, and prints the time of every phase and the residual.

    python demo/poisson_demo.py            # 67^3 = 300,763 unknowns
    python demo/poisson_demo.py 40         # grid side 40 (64,000 unknowns)
    python demo/poisson_demo.py 1000000    # about a million unknowns (side 100)
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np
import scipy.sparse as sp

import tarvopy

DEFAULT_SIDE = 67            # 67^3 = 300,763 unknowns
SIDE_LIMIT = 1000            # arguments below this are a grid side, others a count of unknowns


@dataclass
class Problem:
    """The linear system A x = b of the Poisson problem on a side^3 grid."""
    side: int
    A: sp.csr_matrix
    b: np.ndarray

    @property
    def n(self) -> int:
        return self.A.shape[0]


@dataclass
class OrderingRun:
    """One ordering of the problem's graph and what is known about it."""
    name: str
    perm: np.ndarray
    seconds: float
    patches: Optional[int] = None
    tree_levels: Optional[int] = None
    factor_nnz: Optional[int] = None
    etree_height: Optional[int] = None
    log: List[str] = field(default_factory=list)


# --------------------------------------------------------------------------- problem

def build_problem(side: int) -> Problem:
    """7-point finite-difference Laplacian on a side^3 grid with Dirichlet boundary
    (SPD), and a right-hand side of ones."""
    e = np.ones(side)
    lap1 = sp.diags([-e[:-1], 2 * e, -e[:-1]], [-1, 0, 1], format="csr")
    eye = sp.identity(side, format="csr")
    a = (sp.kron(sp.kron(eye, eye), lap1)
         + sp.kron(sp.kron(eye, lap1), eye)
         + sp.kron(sp.kron(lap1, eye), eye))
    a = sp.csr_matrix(a)
    a.eliminate_zeros()  # kron stores the zeros of its blocks
    a.sort_indices()
    return Problem(side=side, A=a, b=np.ones(a.shape[0]))


def adjacency(a: sp.spmatrix) -> sp.csr_matrix:
    """Pattern of A + A^T without diagonal, as sorted int32 compressed rows."""
    pattern = sp.csr_matrix((np.ones(a.nnz, dtype=np.int8), a.indices, a.indptr), shape=a.shape)
    g = sp.csr_matrix(pattern + pattern.T)
    g.setdiag(0)
    g.eliminate_zeros()
    g.sort_indices()
    g.indptr = g.indptr.astype(np.int32)
    g.indices = g.indices.astype(np.int32)
    return g


# --------------------------------------------------------------------------- orderings

class _CapturedStdout:
    """Sends everything written to file descriptor 1 (the native log goes there)
    into a temporary file for the length of a with-block; `lines` holds it after."""

    def __enter__(self):
        sys.stdout.flush()
        self._file = tempfile.TemporaryFile(mode="w+b")
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        _libc_fflush()
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.lines = self._file.read().decode(errors="replace").splitlines()
        self._file.close()
        if exc[0] is not None:  # show the native log of a failed call
            print("\n".join(self.lines), file=sys.stderr)
        return False


def _libc_fflush():
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


def _last_int(lines: List[str], pattern: str) -> Optional[int]:
    """Integer of the last log line matching pattern (one group), if any."""
    found = None
    for line in lines:
        m = re.search(pattern, line)
        if m:
            found = int(m.group(1))
    return found


def order_with_tarvo(problem: Problem, options: Optional[tarvopy.Options] = None) -> OrderingRun:
    """Orders the problem with tarvopy.compute_ordering (default Options unless
    given). Patch count and tree depth are read from the native log."""
    options = options if options is not None else tarvopy.Options()
    a = problem.A
    with _CapturedStdout() as out:
        t0 = time.perf_counter()
        perm, _ = tarvopy.compute_ordering(a.indptr, a.indices, problem.n, options)
        seconds = time.perf_counter() - t0
    patches = _last_int(out.lines, r"quotient compact=.* patches=(\d+)")
    if patches is None:
        patches = _last_int(out.lines, r"Patcher: .*patches=(\d+)")
    levels = _last_int(out.lines, r"The final number of levels is: (\d+)")
    return OrderingRun("tarvopy (default Options)", perm, seconds, patches=patches,
                       tree_levels=levels, log=out.lines)


METIS_NOPTIONS = 40
METIS_OPTION_NUMBERING = 17
METIS_OK = 1


def _load_metis() -> ctypes.CDLL:
    candidates = [ctypes.util.find_library("metis"), "/usr/lib/x86_64-linux-gnu/libmetis.so",
                  "libmetis.so.5"]
    for name in candidates:
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise RuntimeError("libmetis not found (install libmetis-dev)")


def order_with_metis(problem: Problem) -> OrderingRun:
    """Orders the problem's graph with METIS_NodeND (default METIS options,
    idx_t = int32). perm is new-to-old, as tarvopy's."""
    metis = _load_metis()
    g = adjacency(problem.A)
    n = problem.n
    i32p = ctypes.POINTER(ctypes.c_int32)
    options = (ctypes.c_int32 * METIS_NOPTIONS)()
    metis.METIS_SetDefaultOptions(options)
    options[METIS_OPTION_NUMBERING] = 0
    nvtxs = ctypes.c_int32(n)
    perm = np.empty(n, dtype=np.int32)
    iperm = np.empty(n, dtype=np.int32)
    t0 = time.perf_counter()
    status = metis.METIS_NodeND(ctypes.byref(nvtxs), g.indptr.ctypes.data_as(i32p),
                                g.indices.ctypes.data_as(i32p), None, options,
                                perm.ctypes.data_as(i32p), iperm.ctypes.data_as(i32p))
    seconds = time.perf_counter() - t0
    if status != METIS_OK:
        raise RuntimeError(f"METIS_NodeND failed (status {status})")
    return OrderingRun("METIS_NodeND", perm, seconds)


# --------------------------------------------------------------------------- fill

def factor_fill(a: sp.spmatrix, perm: np.ndarray):
    """nnz of the Cholesky factor L (diagonal included) of A(perm, perm) and the
    height of its elimination tree, by the elimination tree and the column
    counts of Gilbert, Ng and Peyton (time about linear in nnz(A))."""
    g = adjacency(a)
    p = g[perm][:, perm].tocsr()
    n = p.shape[0]
    indptr = p.indptr.tolist()
    indices = p.indices.tolist()

    # Elimination tree (Liu), with path compression through `ancestor`.
    parent = [-1] * n
    ancestor = [-1] * n
    for k in range(n):
        for q in range(indptr[k], indptr[k + 1]):
            i = indices[q]
            while i != -1 and i < k:
                inext = ancestor[i]
                ancestor[i] = k
                if inext == -1:
                    parent[i] = k
                i = inext

    # Postorder by depth-first search from every root.
    head = [-1] * n
    nxt = [-1] * n
    for j in range(n - 1, -1, -1):
        pj = parent[j]
        if pj != -1:
            nxt[j] = head[pj]
            head[pj] = j
    post = []
    for root in range(n):
        if parent[root] != -1:
            continue
        stack = [root]
        while stack:
            j = stack[-1]
            c = head[j]
            if c == -1:
                stack.pop()
                post.append(j)
            else:
                head[j] = nxt[c]
                stack.append(c)

    # Column counts: first descendants, then one pass over the lower entries
    # with least common ancestors found by path-compressed set union.
    first = [-1] * n
    delta = [0] * n
    for k, j in enumerate(post):
        delta[j] = 1 if first[j] == -1 else 0
        while j != -1 and first[j] == -1:
            first[j] = k
            j = parent[j]
    maxfirst = [-1] * n
    prevleaf = [-1] * n
    ancestor = list(range(n))
    for j in post:
        pj = parent[j]
        if pj != -1:
            delta[pj] -= 1
        fj = first[j]
        for q in range(indptr[j], indptr[j + 1]):
            i = indices[q]
            if i <= j or fj <= maxfirst[i]:
                continue
            maxfirst[i] = fj
            jprev = prevleaf[i]
            prevleaf[i] = j
            delta[j] += 1
            if jprev == -1:
                continue
            r = jprev
            while r != ancestor[r]:
                r = ancestor[r]
            s = jprev
            while s != r:
                up = ancestor[s]
                ancestor[s] = r
                s = up
            delta[r] -= 1
        if pj != -1:
            ancestor[j] = pj

    height = [1] * n
    for j in post:  # children come before parents
        pj = parent[j]
        if pj != -1:
            delta[pj] += delta[j]
            if height[j] + 1 > height[pj]:
                height[pj] = height[j] + 1
    return int(sum(delta)), max(height) if n else 0


# --------------------------------------------------------------------------- solves

@dataclass
class SolveRun:
    """One solve of the problem: backend, precision, ordering, phase times."""
    backend: str
    precision: str
    ordering: str
    phases: dict
    residual: float


SOLVER_CLASSES = {"double": (tarvopy._SolverD, np.float64), "single": (tarvopy._SolverF, np.float32)}
BACKENDS = {"CHOLMOD": tarvopy.Backend.CPU_CHOLMOD, "PARDISO": tarvopy.Backend.CPU_MKL}


def solve_with(problem: Problem, backend: str, precision: str, use_tarvo_ordering: bool) -> SolveRun:
    """Solves A x = b through one backend in one precision, with tarvopy's ordering
    or the backend's own, timing every phase. Both backends read the lower
    triangle in compressed columns."""
    cls, dtype = SOLVER_CLASSES[precision]
    lower = sp.tril(problem.A).tocsc()
    lower.sort_indices()
    indptr = lower.indptr.astype(np.int32)
    indices = lower.indices.astype(np.int32)
    values = lower.data.astype(dtype)
    b = problem.b.astype(dtype)
    x = np.zeros_like(b)
    phases = {}
    with _CapturedStdout():
        solver = cls(BACKENDS[backend])
        solver.set_matrix_host(indptr, indices, values, problem.n)
        steps = [("ordering", lambda: solver.ordering(tarvopy.Options()))] if use_tarvo_ordering else []
        steps += [("analyze", solver.analyze_pattern), ("factorize", solver.factorize),
                  ("solve", lambda: solver.solve_host(b, x))]
        for name, step in steps:
            t0 = time.perf_counter()
            step()
            phases[name] = time.perf_counter() - t0
    residual = float(np.linalg.norm(problem.A @ x.astype(np.float64) - problem.b)
                     / np.linalg.norm(problem.b))
    return SolveRun(backend, precision, "tarvopy" if use_tarvo_ordering else "backend's own",
                    phases, residual)


def report_solves(runs: List[SolveRun], out=sys.stdout) -> None:
    """One line per solve: phase times, total and relative residual."""
    header = (f"{'backend':<9}{'precision':<10}{'ordering':<15}{'ordering [s]':>13}"
              f"{'analyze [s]':>12}{'factorize [s]':>14}{'solve [s]':>10}{'total [s]':>10}"
              f"{'|Ax-b|/|b|':>12}")
    print(header, file=out)
    print("-" * len(header), file=out)
    for r in runs:
        ph = r.phases
        order = ph.get("ordering")
        print(f"{r.backend:<9}{r.precision:<10}{r.ordering:<15}"
              f"{_fmt(order, '{:.3f}'):>13}{ph['analyze']:>12.3f}{ph['factorize']:>14.3f}"
              f"{ph['solve']:>10.3f}{sum(ph.values()):>10.3f}{r.residual:>12.2e}", file=out)


# --------------------------------------------------------------------------- report

def _fmt(value, pattern="{:,}"):
    return "-" if value is None else pattern.format(value)


def report(problem: Problem, runs: List[OrderingRun], out=sys.stdout) -> None:
    """Prints the problem and one line per ordering, then the fill comparison."""
    a = problem.A
    lower = (a.nnz + problem.n) // 2
    print(f"3D Poisson problem: {problem.side} x {problem.side} x {problem.side} grid, "
          f"7-point stencil", file=out)
    print(f"  n = {problem.n:,} unknowns, nnz(A) = {a.nnz:,} "
          f"({lower:,} in the lower triangle)", file=out)
    print(file=out)
    header = (f"{'ordering':<28}{'time [s]':>10}{'patches':>10}{'tree levels':>13}"
              f"{'nnz(L)':>16}{'fill nnz(L)/nnz(tril A)':>25}{'etree height':>14}")
    print(header, file=out)
    print("-" * len(header), file=out)
    for r in runs:
        fill = None if r.factor_nnz is None else r.factor_nnz / lower
        print(f"{r.name:<28}{r.seconds:>10.3f}{_fmt(r.patches):>10}{_fmt(r.tree_levels):>13}"
              f"{_fmt(r.factor_nnz):>16}{_fmt(fill, '{:.2f}'):>25}{_fmt(r.etree_height):>14}",
              file=out)
    with_fill = [r for r in runs if r.factor_nnz is not None]
    if len(with_fill) >= 2:
        base = with_fill[-1]
        print(file=out)
        for r in with_fill[:-1]:
            print(f"nnz(L) of {r.name} is {r.factor_nnz / base.factor_nnz:.3f} x that of "
                  f"{base.name}; ordering time {r.seconds / base.seconds:.2f} x.", file=out)


def _side_from_argument(value: int) -> int:
    if value < 2:
        raise argparse.ArgumentTypeError("the size must be at least 2")
    if value < SIDE_LIMIT:
        return value
    return max(2, round(value ** (1.0 / 3.0)))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description="Order a 3D Poisson problem with tarvopy and with METIS_NodeND and "
                    "compare the fill of the Cholesky factor.")
    parser.add_argument("size", nargs="?", type=int, default=DEFAULT_SIDE,
                        help=f"grid side when below {SIDE_LIMIT}, otherwise the number of "
                             f"unknowns (the grid side is its cube root); default "
                             f"{DEFAULT_SIDE} (= {DEFAULT_SIDE ** 3:,} unknowns)")
    parser.add_argument("--no-fill", action="store_true",
                        help="skip the symbolic factorisation (fill comparison)")
    parser.add_argument("--log", action="store_true", help="also print tarvopy's native log")
    parser.add_argument("--no-solve", action="store_true",
                        help="only order; skip the solves with CHOLMOD and PARDISO")
    args = parser.parse_args(argv)
    try:
        side = _side_from_argument(args.size)
    except argparse.ArgumentTypeError as e:
        parser.error(str(e))

    t0 = time.perf_counter()
    problem = build_problem(side)
    print(f"built the problem in {time.perf_counter() - t0:.2f} s", flush=True)

    runs = [order_with_tarvo(problem), order_with_metis(problem)]
    for r in runs:
        if not np.array_equal(np.sort(r.perm), np.arange(problem.n)):
            raise RuntimeError(f"{r.name} did not return a permutation of 0..n-1")
    if args.log:
        print("\n".join(runs[0].log))
    if not args.no_fill:
        t0 = time.perf_counter()
        for r in runs:
            r.factor_nnz, r.etree_height = factor_fill(problem.A, r.perm)
        print(f"symbolic factorisations took {time.perf_counter() - t0:.2f} s", flush=True)
    print()
    report(problem, runs)

    if not args.no_solve:
        print()
        print("Solving A x = b (lower triangle, compressed columns) with each CPU backend:",
              flush=True)
        solves = []
        for backend in BACKENDS:
            for precision in SOLVER_CLASSES:
                for use_tarvo in (True, False):
                    solves.append(solve_with(problem, backend, precision, use_tarvo))
        print()
        report_solves(solves)
    return 0


if __name__ == "__main__":
    sys.exit(main())
