"""Generated inputs from Python, run in child processes.

A few thousand seeded cases: random and malformed patterns in many array forms,
with random option values, for compute_ordering; and random call sequences on
_SolverD / _SolverF over CHOLMOD and PARDISO, with random and malformed
matrices, in-place changes of the arrays the solver keeps, and random
solve_host arguments. Every call must end in a clean exception or in a result
that passes its check: a permutation of 0 .. n-1, an etree summing to n, a small
residual against the matrix last factorized. Inputs that are plainly invalid
must be refused, and valid ones accepted.

The cases run in batches, each batch in a child process, so that a crash is
reported with the case that caused it. A case is rebuilt from (SEED, batch,
index) alone; to rerun one in this process:

    python tests/python/test_generated_inputs.py BATCH INDEX
"""
import collections
import concurrent.futures
import gc
import os
import subprocess
import sys
import tempfile

import numpy as np

SEED = 20261214
BATCHES = 10
CASES_PER_BATCH = 300
BATCH_TIMEOUT = 600  # seconds; a batch normally takes a few

# Exceptions a call may end with: the translations of native failures and the
# binding's own argument errors.
CLEAN = (ValueError, TypeError, RuntimeError, MemoryError, IndexError, OverflowError)

I32 = np.int32


class CheckFailed(Exception):
    """A call returned, or raised, where its check says it must not."""


# ---------------------------------------------------------------------------
# Case generation (pure NumPy: the parent rebuilds a case to describe it)
# ---------------------------------------------------------------------------

def case_rng(batch, index):
    return np.random.default_rng([SEED, batch, index])


def random_pattern(rng, n):
    """Compressed pattern (indptr, indices) of a random n x n sparse matrix,
    sometimes unsymmetric, unsorted, without diagonal or with repeated entries."""
    density = rng.choice([0.0, 0.05, 0.2, 0.5, 1.0])
    cols = []
    for j in range(n):
        rows = np.flatnonzero(rng.random(n) < density)
        if rng.random() < 0.8:
            rows = np.union1d(rows, [j])
        if rows.size and rng.random() < 0.1:
            rows = np.append(rows, rng.choice(rows))  # a repeated entry
        if rng.random() < 0.2:
            rows = rng.permutation(rows)
        cols.append(rows)
    if rng.random() < 0.5:  # symmetric pattern
        dense = np.zeros((n, n), bool)
        for j, rows in enumerate(cols):
            dense[rows, j] = True
        dense |= dense.T
        cols = [np.flatnonzero(dense[:, j]) for j in range(n)]
    indptr = np.concatenate([[0], np.cumsum([c.size for c in cols])]).astype(I32)
    indices = (np.concatenate(cols) if cols else np.zeros(0)).astype(I32)
    return indptr, indices


def break_pattern(rng, n, indptr, indices):
    """One change that makes the pattern unreadable: (name, indptr, indices)."""
    indptr, indices = indptr.copy(), indices.copy()
    kinds = ["index >= n", "negative index", "indptr decreasing", "indptr[n] too large",
             "indptr[0] negative", "indices too short"]
    if indices.size == 0:
        kinds = ["indptr[n] too large", "indptr[0] negative"]
    kind = kinds[rng.integers(len(kinds))]
    if kind == "index >= n":
        indices[rng.integers(indices.size)] = rng.choice([n, n + 1, 2**31 - 1])
    elif kind == "negative index":
        indices[rng.integers(indices.size)] = rng.choice([-1, -(2**31)])
    elif kind == "indptr decreasing":
        j = int(rng.integers(1, n + 1))
        indptr[j] = indptr[j - 1] - 1 - int(rng.integers(3))
    elif kind == "indptr[n] too large":
        indptr[n] = indices.size + 1 + int(rng.integers(2**20))
    elif kind == "indptr[0] negative":
        indptr[0] = -1
    elif kind == "indices too short":
        indices = indices[: int(rng.integers(0, indptr[n]))]
    return kind, indptr, indices


def array_form(rng, a):
    """The int32 array `a` in another form: (form name, object, outcome) where the
    outcome is 'same' (converted without loss), 'TypeError' or 'ValueError'."""
    forms = ["int32", "int32", "int32", "int64", "uint32", "strided", "reversed copy",
             "read-only", "big-endian", "float64", "bool", "list", "2-d", "out of int32"]
    form = forms[rng.integers(len(forms))]
    if form == "int32":
        return form, a, "same"
    if form == "int64":
        return form, a.astype(np.int64), "same"
    if form == "uint32":
        return (form, a.astype(np.uint32), "same") if a.size == 0 or a.min() >= 0 else \
            ("int64", a.astype(np.int64), "same")
    if form == "strided":
        big = np.zeros(2 * a.size + 1, a.dtype)
        big[::2][: a.size] = a
        return form, big[: 2 * a.size : 2], "same"
    if form == "reversed copy":
        r = a[::-1].copy()
        return form, r[::-1], "same"
    if form == "read-only":
        r = a.copy()
        r.flags.writeable = False
        return form, r, "same"
    if form == "big-endian":
        return form, a.astype(">i4"), "same"
    if form == "float64":
        return form, a.astype(np.float64), "TypeError"
    if form == "bool":
        return form, a.astype(bool), "TypeError"
    if form == "list":
        return form, a.tolist(), "TypeError"
    if form == "2-d":
        return form, a.reshape(1, -1), "TypeError"
    # int64 with one value beyond int32 that would wrap to a valid one
    r = a.astype(np.int64)
    if r.size == 0:
        return "int32", a, "same"
    r[rng.integers(r.size)] += 2**32
    return form, r, "ValueError"


OPTION_VALUES = {
    "nd_levels": [0, 1, 2, 3, 5, 9, 12, 31, -1],
    "patch_size": [1, 2, 3, 4, 8, 16, 64, 512, 2**31 - 1, 0, -1],
    "direct_separator_max_level": [-5, -1, 0, 1, 2, 5, 100],
    "direct_separator_min_nodes": [-1, 0, 1, 4, 100, 4096],
    "lloyd_iters": [0, 1, 2, 5],
    "lloyd_seed": [0, 1, 42, 2**31 - 1, -7],
}
BAD_INT_VALUES = [None, 1.5, "3", 2**31, -(2**31) - 1]


def random_options(rng):
    """A list of (field, value) assignments, at most one of them invalid."""
    fields = []
    for name, values in OPTION_VALUES.items():
        if rng.random() < 0.5:
            fields.append((name, values[rng.integers(len(values))]))
    for name, members in (("separator_method", 3), ("local_method", 3),
                          ("lloyd_seed_method", 3)):
        if rng.random() < 0.5:
            fields.append((name, ("enum", int(rng.integers(members)))))
    if rng.random() < 0.5:
        fields.append(("patch_method", ("enum", int(rng.choice([1, 2, 1, 2, 1, 2, 0])))))
    for name in ("compute_etree", "use_gpu"):
        if rng.random() < 0.5:
            fields.append((name, bool(rng.integers(2))))
    if rng.random() < 0.05:
        name = list(OPTION_VALUES)[rng.integers(len(OPTION_VALUES))]
        fields.append((name, ("bad", BAD_INT_VALUES[rng.integers(len(BAD_INT_VALUES))])))
    return fields


def options_refused(fields):
    """True when the native ordering may refuse these options."""
    d = dict(fields)
    pm = d.get("patch_method", ("enum", 2))[1]
    ps = d.get("patch_size", 512)
    return d.get("nd_levels", 9) < 0 or ps == 0 or (ps < 0 and pm != 1)


def uses_lloyd(fields):
    return dict(fields).get("patch_method", ("enum", 2))[1] == 0


def spd_matrix(rng, n, storage="lower"):
    """Strictly diagonally dominant SPD matrix as CSC arrays in `storage`
    ('lower', 'full' or 'upper'), rows sorted within each column."""
    a = np.zeros((n, n))
    density = rng.choice([0.0, 0.1, 0.3, 0.7])
    for j in range(n):
        for i in range(j + 1, n):
            if rng.random() < density:
                a[i, j] = a[j, i] = rng.uniform(-1, 1)
    a[np.diag_indices(n)] = np.abs(a).sum(axis=1) + rng.uniform(0.5, 2.0, n)
    keep = {"lower": np.tril(np.ones((n, n), bool)), "full": np.ones((n, n), bool),
            "upper": np.triu(np.ones((n, n), bool))}[storage]
    cols = [np.flatnonzero(keep[:, j] & (a[:, j] != 0)) for j in range(n)]
    indptr = np.concatenate([[0], np.cumsum([c.size for c in cols])]).astype(I32)
    indices = np.concatenate(cols).astype(I32)
    values = np.concatenate([a[c, j] for j, c in enumerate(cols)])
    return indptr, indices, values


def effective_matrix(n, indptr, indices, values):
    """The symmetric matrix both CPU backends read from CSC arrays: the entries
    on and below the diagonal (rows >= column), mirrored."""
    a = np.zeros((n, n))
    for j in range(n):
        for k in range(indptr[j], indptr[j + 1]):
            i = indices[k]
            if i >= j:
                a[i, j] = a[j, i] = float(values[k])
    return a


def holds_the_unread_half(backend, n, indptr, indices):
    """True when a CPU backend must refuse CSC arrays for the half they hold:
    CHOLMOD reads the lower triangle and takes an entry above the diagonal
    only where its mirror below is present; PARDISO takes exactly the lower
    triangle with each column's rows increasing."""
    cols = [indices[indptr[j]:indptr[j + 1]] for j in range(n)]
    if backend == 1:
        return any((rows < j).any() or (np.diff(rows) <= 0).any() for j, rows in enumerate(cols))
    below = {(int(i), j) for j, rows in enumerate(cols) for i in rows if i > j}
    return any((j, int(i)) not in below for j, rows in enumerate(cols) for i in rows if i < j)


class OrderingCase:
    """compute_ordering on one generated pattern, array form and option set."""

    def __init__(self, rng):
        self.n = n = int(rng.choice([1, 2, 3, 5, 8, 13, 21, 40, 90]))
        indptr, indices = random_pattern(rng, n)
        self.fault = None
        if rng.random() < 0.3:
            self.fault, indptr, indices = break_pattern(rng, n, indptr, indices)
        if self.fault is None and rng.random() < 0.1:  # entries past indptr[n] are never read
            indices = np.concatenate([indices, rng.integers(-5, n + 5, 3)]).astype(I32)
        self.indptr, self.indices = indptr, indices
        self.indptr_form = array_form(rng, indptr)
        self.indices_form = array_form(rng, indices)
        self.n_arg = n
        if rng.random() < 0.1:
            self.n_arg = [0, -1, n + 1, 2**31, 2.0][rng.integers(5)]
        self.options = random_options(rng)

    def describe(self):
        return (f"compute_ordering n={self.n} n_arg={self.n_arg!r} fault={self.fault} "
                f"indptr({self.indptr_form[0]})={self.indptr.tolist()} "
                f"indices({self.indices_form[0]})={self.indices.tolist()} "
                f"options={self.options}")

    def run(self, t, record):
        try:
            o = make_options(t, self.options)
        except TypeError:
            record("TypeError")  # an invalid option value, refused at assignment
            return
        outcome_forms = {self.indptr_form[2], self.indices_form[2]}
        n_bad = not isinstance(self.n_arg, int) or isinstance(self.n_arg, bool) \
            or self.n_arg != self.n
        try:
            perm, etree = t.compute_ordering(self.indptr_form[1], self.indices_form[1],
                                             self.n_arg, o)
        except CLEAN as e:
            record(type(e).__name__)
            must_succeed = (self.fault is None and outcome_forms == {"same"} and not n_bad
                            and not options_refused(self.options)
                            and not uses_lloyd(self.options))
            if must_succeed:
                raise CheckFailed(f"valid input refused: {type(e).__name__}: {e}") from e
            return
        record("ok")
        if self.fault is not None or outcome_forms != {"same"} or n_bad:
            raise CheckFailed("invalid input accepted")
        check_ordering(self.n, self.indptr, self.indices, perm, etree,
                       dict(self.options).get("compute_etree", False))


def make_options(t, fields):
    o = t.Options()
    enums = {"separator_method": t.SeparatorMethod, "local_method": t.LocalMethod,
             "lloyd_seed_method": t.LloydSeedMethod, "patch_method": t.PatchMethod}
    for name, value in fields:
        if isinstance(value, tuple) and value[0] == "enum":
            value = [m for m in enums[name] if m.value == value[1]][0]
        elif isinstance(value, tuple):  # ("bad", value): must raise TypeError
            setattr(o, name, value[1])
            raise CheckFailed(f"Options.{name} accepted {value[1]!r}")
        setattr(o, name, value)
        if getattr(o, name) != value:
            raise CheckFailed(f"Options.{name} reads {getattr(o, name)!r} after {value!r}")
    return o


def check_ordering(n, indptr, indices, perm, etree, compute_etree):
    if perm.dtype != I32 or perm.ndim != 1 or etree.dtype != I32 or etree.ndim != 1:
        raise CheckFailed(f"result arrays {perm.dtype}/{perm.ndim}, {etree.dtype}/{etree.ndim}")
    off_diagonal = any(indices[k] != j for j in range(n)
                       for k in range(indptr[j], indptr[j + 1]))
    if perm.size == 0:
        if off_diagonal:
            raise CheckFailed("empty permutation for a pattern with off-diagonal entries")
    elif not np.array_equal(np.sort(perm), np.arange(n)):
        raise CheckFailed(f"not a permutation of 0..{n - 1}: {perm.tolist()}")
    if compute_etree and perm.size:
        size = etree.size
        if size & (size + 1) or etree.sum() != n or (etree < 0).any():
            raise CheckFailed(f"etree {etree.tolist()} does not lay out {n} vertices")
    elif not compute_etree and etree.size:
        raise CheckFailed("etree filled without compute_etree")


# --- solver cases -----------------------------------------------------------

# Calls and changes inserted at random around the main road (set, [ordering],
# analyze, factorize, solve); the ones that start over are rarer.
OPS = ["set", "set_new", "reset"] + 3 * [
    "ordering", "analyze", "factorize", "solve", "solve", "n", "scale_values", "bad_value",
    "restore_values", "change_pattern", "restore_pattern", "drop_arrays", "set_device",
    "solve_device"]


class SolverCase:
    """A call sequence on one solver object."""

    def __init__(self, rng):
        self.backend = int(rng.integers(2))  # CPU_CHOLMOD, CPU_MKL
        self.single = bool(rng.integers(2))
        self.dtype = np.float32 if self.single else np.float64
        self.n = n = int(rng.choice([1, 2, 3, 4, 6, 9, 15, 30]))
        storage = ["lower"] * 6 + ["full", "upper"]
        self.storage = storage[rng.integers(len(storage))]
        p, i, x = spd_matrix(rng, n, self.storage)
        self.fault = None
        r = rng.random() * 1.4  # a fault in about a quarter of the cases
        if r < 0.15:
            self.fault, p, i = break_pattern(rng, n, p, i)
            if self.fault == "indices too short":
                x = x[: i.size]
        elif r < 0.2 and np.diff(p).max(initial=0) >= 1:
            self.fault = "repeated row"
            j = int(np.argmax(np.diff(p)))
            i = np.insert(i, p[j], i[p[j]]).astype(I32)
            x = np.insert(x, p[j], x[p[j]])
            p = p.copy()
            p[j + 1:] += 1
        elif r < 0.25:
            self.fault = "non-finite value"
            x = x.copy()
            x[rng.integers(x.size)] = rng.choice([np.nan, np.inf, -np.inf])
        elif r < 0.3:
            self.fault = "indefinite"
            x = x.copy()
            diag = [k for j in range(n) for k in range(p[j], p[j + 1]) if i[k] == j]
            x[rng.choice(diag)] *= -1
        elif r < 0.33:
            self.fault = "values too short"
            x = x[:-1]
        elif r < 0.36:
            self.fault = "int64 indptr"
        self.matrix = (p, i, x.astype(self.dtype))
        self.n_arg = n if rng.random() > 0.05 else [0, -1, n + 1][rng.integers(3)]
        self.ops = self._ops(rng)
        self.other = spd_matrix(rng, int(rng.choice([1, 3, 7])), "lower")

    def _ops(self, rng):
        main = ["set", "analyze", "factorize", "solve", "solve"]
        if rng.random() < 0.5:
            main.insert(1, "ordering")
        ops = []
        for op in main:
            while rng.random() < 0.25:
                ops.append(OPS[rng.integers(len(OPS))])
            if rng.random() < 0.95:
                ops.append(op)
        ops += [OPS[rng.integers(len(OPS))] for _ in range(int(rng.integers(0, 6)))]
        return [(op, int(rng.integers(2**31))) for op in ops]

    def describe(self):
        p, i, x = self.matrix
        return (f"solver backend={['CPU_CHOLMOD', 'CPU_MKL'][self.backend]} "
                f"{'float' if self.single else 'double'} n={self.n} n_arg={self.n_arg} "
                f"storage={self.storage} fault={self.fault} indptr={p.tolist()} "
                f"indices={i.tolist()} values={x.tolist()} ops={self.ops}")

    def run(self, t, record):
        SolverRun(self, t, record).run()


class SolverRun:
    """Executes a SolverCase and checks every call against a model of the solver:
    which matrix a successful solve must have solved, and what must be refused."""

    def __init__(self, case, t, record):
        self.case, self.t, self.record = case, t, record
        self.dtype = case.dtype
        cls = t._SolverF if case.single else t._SolverD
        self.s = cls([t.Backend.CPU_CHOLMOD, t.Backend.CPU_MKL][case.backend])
        self.arrays = None      # our references to the arrays the solver keeps
        self.intake = None      # (n, indptr, indices) as handed over
        self.dropped = None     # private copy once our references are dropped
        self.snapshot = None    # effective matrix of the latest factorization
        self.tol = 2e-3 if case.single else 1e-8

    # -- helpers --
    def call(self, name, f, *, must_fail=None, must_succeed=False):
        try:
            result = f()
        except CLEAN as e:
            self.record(type(e).__name__)
            if must_succeed:
                raise CheckFailed(f"{name}: refused: {type(e).__name__}: {e}") from e
            return e
        self.record("ok")
        if must_fail:
            raise CheckFailed(f"{name}: accepted although {must_fail}")
        return result

    def kept(self):
        if self.arrays is not None:
            return self.arrays
        return self.dropped

    def pattern_changed(self):
        if self.intake is None:
            return False
        n, p, i = self.intake
        kp, ki, _ = self.kept()
        return not (np.array_equal(kp, p) and np.array_equal(ki, i))

    def values_bad(self):
        if self.intake is None:
            return False
        n, p, _ = self.intake
        x = self.kept()[2]
        return not np.isfinite(x[p[0]:p[n]]).all()

    @staticmethod
    def binding_refusal(e):
        text = str(e)
        return isinstance(e, ValueError) and (
            "set_matrix_host changed" in text or text.startswith("factorize: values["))

    # -- operations --
    def run(self):
        for op, seed in self.case.ops:
            getattr(self, "op_" + op)(np.random.default_rng(seed))

    def set_arrays(self, p, i, x, n, expect_ok):
        e = self.call("set_matrix_host", lambda: self.s.set_matrix_host(p, i, x, n),
                      must_fail=None if expect_ok else "the matrix is invalid",
                      must_succeed=expect_ok)
        if e is None:
            self.arrays, self.dropped = (p, i, x), None
            self.intake = (n, p.copy(), i.copy())
            self.snapshot = None
        self.after_set_failure(e)

    def after_set_failure(self, e):
        # PARDISO releases its factor before its own intake checks run; the
        # binding's refusals and the backends' checks of the stored half come
        # first and change nothing
        binding = isinstance(e, TypeError) or str(e).startswith(
            ("LinSysSolver::setMatrix:", "CHOLMODSolver::setMatrix:", "MKLSolver::setMatrix:"))
        if e is not None and self.case.backend == 1 and not binding:
            self.snapshot = None

    def op_set(self, rng):
        c = self.case
        p, i, x = (a.copy() for a in c.matrix)
        structural = c.fault in ("index >= n", "negative index", "indptr decreasing",
                                 "indptr[n] too large", "indptr[0] negative",
                                 "indices too short", "repeated row", "values too short",
                                 "int64 indptr")
        expect_ok = not holds_the_unread_half(c.backend, c.n, p, i)
        if structural or c.n_arg != c.n:
            p_arg = p.astype(np.int64) if c.fault == "int64 indptr" else p
            e = self.call("set_matrix_host", lambda: self.s.set_matrix_host(p_arg, i, x, c.n_arg),
                          must_fail="the matrix or n is invalid")
            self.after_set_failure(e)
            return
        self.set_arrays(p, i, x, c.n, expect_ok)

    def op_set_new(self, rng):
        p, i, x = (a.copy() for a in self.case.other)
        self.set_arrays(p, i, x.astype(self.dtype), p.size - 1, True)

    def phase_expectation(self, phase):
        if self.intake is None:
            return None
        if self.pattern_changed():
            return "the kept pattern changed"
        if phase == "factorize" and self.values_bad():
            return "a kept value is not finite"
        return None

    def after_phase(self, e):
        # a refusal by the binding leaves the solver as it was; a failure
        # inside the solver leaves no factor
        if e is not None and not self.binding_refusal(e):
            self.snapshot = None

    def op_ordering(self, rng):
        fields = random_options(rng)
        fields = [f for f in fields if not (isinstance(f[1], tuple) and f[1][0] == "bad")]
        o = make_options(self.t, fields)
        must_fail = self.phase_expectation("ordering")
        if self.intake is None:
            must_fail = None  # no matrix (or after reset): RuntimeError
        e = self.call("ordering", lambda: self.s.ordering(o), must_fail=must_fail)
        if must_fail is None and self.intake is not None and not options_refused(fields) \
                and not uses_lloyd(fields) and e is not None:
            raise CheckFailed(f"ordering refused: {e}")

    def op_analyze(self, rng):
        must_fail = self.phase_expectation("analyze_pattern")
        e = self.call("analyze_pattern", self.s.analyze_pattern, must_fail=must_fail)
        self.snapshot = None if e is None else self.snapshot
        self.after_phase(e)

    def op_factorize(self, rng):
        must_fail = self.phase_expectation("factorize")
        e = self.call("factorize", self.s.factorize, must_fail=must_fail)
        self.after_phase(e)
        if e is None:
            n = self.intake[0]
            p, i, x = self.kept()
            self.snapshot = effective_matrix(n, p, i, x)

    def op_solve(self, rng):
        n = self.s.n
        b, out, valid, bvals = solve_arguments(rng, n if n > 0 else int(rng.integers(1, 5)),
                                               self.dtype)
        before = out.copy() if isinstance(out, np.ndarray) else None
        must_fail = None
        if self.snapshot is None:
            must_fail = "there is no factorization to solve with"
        elif not valid:
            must_fail = "the arguments do not describe matching blocks"
        e = self.call("solve_host", lambda: self.s.solve_host(b, out), must_fail=must_fail,
                      must_succeed=valid and self.snapshot is not None)
        if e is not None:
            if before is not None and not np.array_equal(out, before, equal_nan=True):
                raise CheckFailed("a refused solve_host wrote into out")
            return
        a = self.snapshot
        if a.shape[0] != n:
            raise CheckFailed(f"solved with n = {n}, factorized a matrix of {a.shape[0]}")
        x = np.asarray(out, np.float64).reshape(n, -1)
        rhs = bvals
        for col in range(rhs.shape[1]):
            bn = np.linalg.norm(rhs[:, col])
            r = np.linalg.norm(a @ x[:, col] - rhs[:, col])
            if not r <= self.tol * max(bn, 1e-30) * max(1.0, np.abs(a).max()):
                raise CheckFailed(f"residual {r:.3g} for |b| {bn:.3g} in column {col}")

    def op_reset(self, rng):
        self.call("reset", self.s.reset, must_succeed=True)
        self.arrays = self.dropped = self.intake = self.snapshot = None

    def op_n(self, rng):
        n = self.call("n", lambda: self.s.n, must_succeed=True)
        want = self.intake[0] if self.intake is not None else 0
        if n != want:
            raise CheckFailed(f"n reads {n}, the matrix has {want}")

    def op_scale_values(self, rng):
        if self.arrays is not None:
            self.arrays[2][:] *= self.dtype(rng.uniform(0.5, 2.0))

    def op_bad_value(self, rng):
        if self.arrays is not None and self.arrays[2].size:
            x = self.arrays[2]
            x[rng.integers(x.size)] = rng.choice([np.nan, np.inf, -np.inf])

    def op_restore_values(self, rng):
        if self.arrays is not None and self.intake is not None:
            n, p, i = self.intake
            fresh = effective_matrix(n, p, i, np.ones(i.size))  # pattern only
            x = self.arrays[2]
            for j in range(n):
                for k in range(p[j], p[j + 1]):
                    r = i[k]
                    x[k] = (fresh[r].sum() + 1.0) if r == j else -0.5 / max(n, 1)

    def op_change_pattern(self, rng):
        if self.arrays is None or self.intake is None:
            return
        n, p0, _ = self.intake
        p, i, _ = self.arrays
        choice = rng.integers(4)
        if choice == 0 and i.size:
            i[rng.integers(i.size)] = rng.choice([n, -1, 2**30])
        elif choice == 1:
            p[-1] = 2**30
        elif choice == 2 and n >= 1:
            p[int(rng.integers(1, n + 1))] = -3
        elif i.size:
            k = int(rng.integers(i.size))
            i[k] = (i[k] + 1) % n if n > 1 else i[k] + 1  # another row, maybe repeated

    def op_restore_pattern(self, rng):
        if self.arrays is not None and self.intake is not None:
            self.arrays[0][:] = self.intake[1]
            self.arrays[1][:] = self.intake[2]

    def op_drop_arrays(self, rng):
        if self.arrays is not None:
            self.dropped = tuple(a.copy() for a in self.arrays)
            self.arrays = None
            gc.collect()
            junk = [np.full(64, 7, I32) for _ in range(50)]  # reuse freed memory if any
            del junk

    def op_set_device(self, rng):
        self.call("set_matrix_device", lambda: self.s.set_matrix_device(1, 2, 3, 4, 5),
                  must_fail="a CPU backend takes no device matrix")

    def op_solve_device(self, rng):
        self.call("solve_device", lambda: self.s.solve_device(1, 2, 4, 1),
                  must_fail="a CPU backend takes no device vectors")


def solve_arguments(rng, n, dtype):
    """(b, out, valid, b's values as float64 n x k) for solve_host on an n x n
    system; `valid` tells whether the binding must accept the pair."""
    k = int(rng.choice([1, 1, 2, 3]))
    vals = rng.standard_normal((n, k))
    other = np.float32 if dtype == np.float64 else np.float64
    sane = rng.random() < 0.5  # the forms that fit, more often
    form = rng.choice(["vector", "block F", "block C", "strided", "reversed", "other dtype",
                       "int"] + ([] if sane else ["short", "0-d", "3-d", "None", "list"]))
    if form == "vector":
        b = vals[:, 0].astype(dtype)
    elif form == "block F":
        b = np.asfortranarray(vals.astype(dtype))
    elif form == "block C":
        b = np.ascontiguousarray(vals.astype(dtype))
    elif form == "strided":
        big = np.zeros((2 * n, k), dtype, order="F")
        big[::2] = vals
        b = big[::2]
    elif form == "reversed":
        b = vals[::-1].astype(dtype)[::-1]
    elif form == "other dtype":
        b = np.asfortranarray(vals.astype(other))
    elif form == "int":
        b = np.asfortranarray(np.rint(vals * 3).astype(np.int64))
    elif form == "short":
        b = np.asfortranarray(vals[:-1].astype(dtype))
    elif form == "0-d":
        b = np.array(1.0, dtype)
    elif form == "3-d":
        b = vals.reshape(n, k, 1).astype(dtype)
    elif form == "None":
        b = None
    else:
        b = vals.astype(dtype).tolist()
    b_ok = isinstance(b, np.ndarray) and b.ndim in (1, 2) and b.shape[0] == n
    cols = (1 if b.ndim == 1 else b.shape[1]) if b_ok else k

    shape = (n,) if (b_ok and b.ndim == 1 and rng.random() < 0.7) else (n, cols)
    oform = rng.choice(["F"] if sane else
                       ["F", "F", "F", "C", "strided", "dtype", "short", "read-only", "None"])
    if oform == "F":
        out = np.full(shape, 7.0, dtype, order="F")
    elif oform == "C":
        out = np.full(shape, 7.0, dtype)
    elif oform == "strided":
        out = np.full((2 * n,) + shape[1:], 7.0, dtype, order="F")[::2]
    elif oform == "dtype":
        out = np.full(shape, 7.0, other, order="F")
    elif oform == "short":
        out = np.full((max(n - 1, 0),) + shape[1:], 7.0, dtype, order="F")
    elif oform == "read-only":
        out = np.full(shape, 7.0, dtype, order="F")
        out.flags.writeable = False
    else:
        out = None
    out_ok = (isinstance(out, np.ndarray) and out.dtype == dtype and out.flags.writeable
              and out.flags.f_contiguous and out.ndim in (1, 2) and out.shape[0] == n
              and (1 if out.ndim == 1 else out.shape[1]) == cols)
    bvals = np.asarray(b, dtype=dtype).astype(np.float64).reshape(n, cols) if b_ok else None
    return b, out, b_ok and out_ok, bvals


def build_case(batch, index):
    rng = case_rng(batch, index)
    return OrderingCase(rng) if rng.random() < 0.4 else SolverCase(rng)


# ---------------------------------------------------------------------------
# Child process: runs one batch and logs every case as it goes
# ---------------------------------------------------------------------------

def run_batch(batch, first, count, log_path):
    import tarvopy as t
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def log(line):
        os.write(fd, (line + "\n").encode())

    for index in range(first, first + count):
        log(f"start {index}")
        outcomes = []
        try:
            build_case(batch, index).run(t, outcomes.append)
            log(f"done {index} " + " ".join(outcomes))
        except CheckFailed as e:
            log(f"fail {index} {e}".replace("\n", " "))
        except Exception as e:  # an exception no call may raise
            log(f"fail {index} unexpected {type(e).__name__}: {e}".replace("\n", " "))
    log("end")
    os.close(fd)


# ---------------------------------------------------------------------------
# The test
# ---------------------------------------------------------------------------

def _run_child(batch):
    with tempfile.TemporaryDirectory() as d:
        log_path = os.path.join(d, "cases.log")
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   OPENBLAS_NUM_THREADS="1")
        try:
            proc = subprocess.run(
                [sys.executable, __file__, "--batch", str(batch), "0", str(CASES_PER_BATCH),
                 log_path],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                timeout=BATCH_TIMEOUT)
            returncode, stderr = proc.returncode, proc.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            returncode = "timeout"
            stderr = (e.stderr or b"").decode(errors="replace")
        with open(log_path) as f:
            lines = f.read().splitlines()
    return batch, returncode, stderr, lines


def test_generated_inputs_end_cleanly():
    counts = collections.Counter()
    problems = []
    cases = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for batch, returncode, stderr, lines in pool.map(_run_child, range(BATCHES)):
            started = None
            for line in lines:
                kind, _, rest = line.partition(" ")
                if kind == "start":
                    started = int(rest)
                elif kind == "done":
                    cases += 1
                    counts.update(o for o in rest.split(" ")[1:] if o)
                    started = None
                elif kind == "fail":
                    cases += 1
                    index, _, message = rest.partition(" ")
                    problems.append(f"batch {batch} case {index}: {message}\n    "
                                    f"{build_case(batch, int(index)).describe()}")
                    started = None
            if returncode != 0 or not lines or lines[-1] != "end":
                where = (f"case {started}: {build_case(batch, started).describe()}"
                         if started is not None else "outside any case")
                problems.append(f"batch {batch} ended with {returncode} in {where}\n"
                                f"{stderr[-2000:]}")
    summary = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
    print(f"\n{cases} generated cases, {sum(counts.values())} calls: {summary}")
    assert not problems, "\n".join(problems[:10])
    assert cases == BATCHES * CASES_PER_BATCH


if __name__ == "__main__":
    if sys.argv[1] == "--batch":
        run_batch(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        import tarvopy

        case = build_case(int(sys.argv[1]), int(sys.argv[2]))
        print(case.describe())
        seen = []
        case.run(tarvopy, seen.append)
        print("outcomes:", " ".join(seen))
