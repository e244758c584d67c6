"""Python solver classes _SolverD / _SolverF over the CHOLMOD and PARDISO backends."""
import gc

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg

import tarvopy as t

CPU_BACKENDS = [t.Backend.CPU_CHOLMOD, t.Backend.CPU_MKL]
PRECISIONS = [(t._SolverD, np.float64, 1e-9), (t._SolverF, np.float32, 2e-3)]


def grid_laplacian_3d(k, shift=0.0):
    """7-point Laplacian of a k x k x k grid (SPD), as a CSC matrix."""
    one = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.eye(k)
    a = (sp.kron(sp.kron(one, eye), eye) + sp.kron(sp.kron(eye, one), eye)
         + sp.kron(sp.kron(eye, eye), one))
    return (a + shift * sp.eye(k**3)).tocsc()


def arrays(a, dtype):
    """indptr, indices, values of a CSC matrix with the solver's dtypes."""
    a = sp.csc_matrix(a)
    a.sort_indices()
    return (a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data.astype(dtype))


def solve_system(cls, dtype, backend, a, b, *, lower, order):
    s = cls(backend)
    stored = sp.tril(a).tocsc() if lower else sp.csc_matrix(a)
    p, i, x = arrays(stored, dtype)
    s.set_matrix_host(p, i, x, a.shape[0])
    if order:
        s.ordering(t.Options())
    s.analyze_pattern()
    s.factorize()
    out = np.zeros(b.shape, dtype=dtype, order="F")
    s.solve_host(np.asfortranarray(b.astype(dtype)), out)
    return out


def rel_residual(a, x, b):
    x = x.astype(np.float64)
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


def data_matrix(shared_data, name):
    a = sp.csc_matrix(scipy.io.mmread(shared_data / "matrices" / name))
    return a


# matrix name -> (double limit, single limit); the bus matrices and bcsstk13 are
# badly conditioned, so single precision only gets a loose bound there.
DATA_CASES = {
    "bcsstk01.mtx": (1e-9, 5e-3),
    "494_bus.mtx": (1e-8, 0.5),
    "fv1.mtx": (1e-10, 1e-4),
    "jagmesh7.mtx": None,  # pattern of a mesh: used shifted below
}


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
@pytest.mark.parametrize("cls,dtype,tol", PRECISIONS, ids=["double", "float"])
@pytest.mark.parametrize("order", [False, True], ids=["own-order", "tarvo-order"])
def test_grid_residuals_single_and_block(backend, cls, dtype, tol, order):
    a = grid_laplacian_3d(12, shift=0.1)
    rng = np.random.default_rng(0)
    for b in (rng.standard_normal(a.shape[0]), rng.standard_normal((a.shape[0], 3))):
        x = solve_system(cls, dtype, backend, a, b, lower=True, order=order)
        assert rel_residual(a, x, b) < tol


@pytest.mark.parametrize("name", ["bcsstk01.mtx", "494_bus.mtx", "fv1.mtx"])
@pytest.mark.parametrize("backend,lower", [(t.Backend.CPU_CHOLMOD, False),
                                           (t.Backend.CPU_CHOLMOD, True),
                                           (t.Backend.CPU_MKL, True)],
                         ids=["cholmod-full", "cholmod-lower", "mkl-lower"])
@pytest.mark.parametrize("precision", [0, 1], ids=["double", "float"])
@pytest.mark.parametrize("order", [False, True], ids=["own-order", "tarvo-order"])
def test_shared_matrices_residuals(shared_data, name, backend, lower, precision, order):
    cls, dtype, _ = PRECISIONS[precision]
    tol = DATA_CASES[name][precision]
    a = data_matrix(shared_data, name)
    b = np.random.default_rng(1).standard_normal((a.shape[0], 2))
    x = solve_system(cls, dtype, backend, a, b, lower=lower, order=order)
    assert rel_residual(a, x, b) < tol


def test_mesh_laplacian_with_shift(shared_data):
    pattern = data_matrix(shared_data, "jagmesh7.mtx")
    adj = (abs(pattern) + abs(pattern.T)).tocsr()
    adj.setdiag(0)
    adj.eliminate_zeros()
    adj.data[:] = 1.0
    a = (sp.diags(np.asarray(adj.sum(axis=1)).ravel() + 1.0) - adj).tocsc()
    b = np.ones(a.shape[0])
    for backend in CPU_BACKENDS:
        x = solve_system(t._SolverD, np.float64, backend, a, b, lower=True, order=True)
        assert rel_residual(a, x, b) < 1e-10


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_constructor_and_n_property(backend):
    s = t._SolverD(backend)
    assert s.n == 0
    s2 = t._SolverD(backend.value)  # an int equal to a member's value converts
    assert s2.n == 0
    a = grid_laplacian_3d(3)
    p, i, x = arrays(sp.tril(a), np.float64)
    s.set_matrix_host(p, i, x, 27)
    assert s.n == 27
    s.reset()
    assert s.n == 0


@pytest.mark.parametrize("arg", [3, -1, None, "CPU_MKL", t.LocalMethod.AMD])
def test_constructor_rejects_non_backends(arg):
    with pytest.raises(TypeError):
        t._SolverD(arg)


def test_gpu_backend_without_a_device_raises_runtime_error():
    import ctypes
    try:
        driver, count = ctypes.CDLL("libcuda.so.1"), ctypes.c_int(0)
        if driver.cuInit(0) == 0 and driver.cuDeviceGetCount(ctypes.byref(count)) == 0 \
                and count.value > 0:
            pytest.skip("a CUDA device is present")
    except OSError:
        pass  # no driver
    # cuDSS cannot create its handle: the constructor fails cleanly, every time.
    for cls in (t._SolverD, t._SolverF):
        for _ in range(2):
            with pytest.raises(RuntimeError,
                               match=r"^CUDSSSolver: fatal error \(see log above for details\)$"):
                cls(t.Backend.GPU_CUDSS)


def test_uninitialised_object_raises_instead_of_crashing():
    s = t._SolverD.__new__(t._SolverD)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        s.factorize()


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_call_order_and_backend_errors(backend):
    s = t._SolverD(backend)
    with pytest.raises(RuntimeError, match="LinSysSolver::ordering called before setMatrix"):
        s.ordering(t.Options())
    with pytest.raises(ValueError, match="This solver backend does not accept device matrix pointers"):
        s.set_matrix_device(1, 2, 3, 4, 5)
    with pytest.raises(ValueError, match="This solver backend only accepts host dense vectors/matrices"):
        s.solve_device(1, 2, 4, 1)
    a = grid_laplacian_3d(3, shift=1.0)
    p, i, x = arrays(sp.tril(a), np.float64)
    s.set_matrix_host(p, i, x, 27)
    s.reset()
    with pytest.raises(RuntimeError, match="LinSysSolver::ordering called before setMatrix"):
        s.ordering(t.Options())


@pytest.mark.parametrize("backend,message", [
    (t.Backend.CPU_CHOLMOD, "Numerical factorization failed - matrix not positive definite"),
    (t.Backend.CPU_MKL, "Numerical factorization failed with error code: "),
], ids=["cholmod", "mkl"])
def test_indefinite_matrix_fails_cleanly(backend, message):
    a = sp.csc_matrix(np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
    s = t._SolverD(backend)
    p, i, x = arrays(sp.tril(a), np.float64)
    s.set_matrix_host(p, i, x, 3)
    s.analyze_pattern()
    with pytest.raises(RuntimeError, match=message):
        s.factorize()


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_reset_then_new_matrix(backend):
    rng = np.random.default_rng(2)
    s = t._SolverD(backend)
    for k in (4, 6):
        a = grid_laplacian_3d(k, shift=0.5)
        p, i, x = arrays(sp.tril(a), np.float64)
        s.set_matrix_host(p, i, x, a.shape[0])
        s.ordering(t.Options())
        s.analyze_pattern()
        s.factorize()
        b = rng.standard_normal(a.shape[0])
        out = np.zeros_like(b)
        s.solve_host(b, out)
        assert rel_residual(a, out, b) < 1e-10
        s.reset()
        assert s.n == 0


@pytest.fixture
def factored():
    """A factorized double CHOLMOD solver of a small grid, with its matrix."""
    a = grid_laplacian_3d(4, shift=0.3)
    s = t._SolverD(t.Backend.CPU_CHOLMOD)
    p, i, x = arrays(sp.tril(a), np.float64)
    s.set_matrix_host(p, i, x, a.shape[0])
    s.analyze_pattern()
    s.factorize()
    return s, a, (p, i, x)


def test_solve_host_layouts(factored):
    s, a, _ = factored
    n = a.shape[0]
    rng = np.random.default_rng(3)
    block = rng.standard_normal((n, 3))
    expected = np.linalg.solve(a.toarray(), block)
    cases = {
        "fortran block": np.asfortranarray(block),
        "C-ordered block (copied)": np.ascontiguousarray(block),
        "strided view (copied)": np.asfortranarray(np.repeat(block, 2, axis=0))[::2],
        "float32 b (converted)": np.asfortranarray(block.astype(np.float32)),
    }
    for name, b in cases.items():
        out = np.zeros((n, 3), order="F")
        s.solve_host(b, out)
        tol = 1e-5 if b.dtype == np.float32 else 1e-10
        assert np.allclose(out, expected, atol=tol), name
    # a vector b with an (n, 1) out describes the same block
    out = np.zeros((n, 1), order="F")
    s.solve_host(block[:, 0].copy(), out)
    assert np.allclose(out[:, 0], expected[:, 0])
    # a reversed vector is read in its logical order
    out = np.zeros(n)
    s.solve_host(block[::-1, 0], out)
    assert np.allclose(out, np.linalg.solve(a.toarray(), block[::-1, 0]))


def _block_views(n, b_cols, out_cols):
    """b and out as column windows of one Fortran-ordered (n, 3) buffer."""
    buf = np.zeros((n, 3), order="F")
    return buf[:, b_cols], buf[:, out_cols]


def _flat_views(n, k, b_at, out_at):
    """b and out as (n, k) column-major windows of one vector buffer, starting
    b_at and out_at entries into it (k = 0: plain vectors of n entries)."""
    size = n * max(k, 1)
    buf = np.zeros(size + max(b_at, out_at))

    def view(at):
        flat = buf[at:at + size]
        return flat if k == 0 else flat.reshape((n, k), order="F")
    return view(b_at), view(out_at)


def _same_array(n, k):
    """out is b."""
    buf = np.zeros((n, k), order="F") if k else np.zeros(n)
    return buf, buf


def _reversed_vector(n):
    """b reads the buffer backwards, out forwards."""
    buf = np.zeros(n)
    return buf[::-1], buf


# name -> builder of (b, out), views of one buffer, given n.
SHARED_BUFFER_VIEWS = {
    "block, out one column right of b": lambda n: _block_views(n, slice(0, 2), slice(1, 3)),
    "block, out one column left of b": lambda n: _block_views(n, slice(1, 3), slice(0, 2)),
    "block, out one entry past b": lambda n: _flat_views(n, 2, 0, 1),
    "block, out one entry before b": lambda n: _flat_views(n, 2, 1, 0),
    "block, out is b": lambda n: _same_array(n, 2),
    "vector, out one entry past b": lambda n: _flat_views(n, 0, 0, 1),
    "vector, out one entry before b": lambda n: _flat_views(n, 0, 1, 0),
    "vector, out is b": lambda n: _same_array(n, 0),
    "vector, b reversed over out": _reversed_vector,
    "vectors side by side": lambda n: _flat_views(n, 0, 0, n),
}


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
@pytest.mark.parametrize("case", list(SHARED_BUFFER_VIEWS))
def test_solve_host_with_out_sharing_memory_with_b(backend, case):
    # Both CPU backends solve column after column: without staging b, the
    # solution of one column overwrote the right-hand side of the next.
    a = grid_laplacian_3d(4, shift=0.3)
    n = a.shape[0]
    s, _ = solver_holding(backend, a)
    s.analyze_pattern()
    s.factorize()
    b, out = SHARED_BUFFER_VIEWS[case](n)
    b[...] = np.random.default_rng(6).standard_normal(b.shape)
    expected = scipy.sparse.linalg.spsolve(a, b.copy()).reshape(b.shape)
    s.solve_host(b, out)
    assert np.allclose(out, expected, rtol=1e-10, atol=1e-12)


def test_solve_host_refusals_leave_out_untouched(factored):
    s, a, _ = factored
    n = a.shape[0]
    b = np.ones(n)
    cases = [
        ("out one shorter", b, np.full(n - 1, 7.0), ValueError),
        ("out C-ordered block", np.ones((n, 2), order="F"), np.full((n, 2), 7.0), ValueError),
        ("out strided", b, np.full(2 * n, 7.0)[::2], ValueError),
        ("out float32", b, np.full(n, 7.0, dtype=np.float32), TypeError),
        ("b 0-d", np.array(1.0), np.full(n, 7.0), ValueError),
        ("b 3-d", np.ones((n, 1, 1)), np.full(n, 7.0), ValueError),
        ("b wrong rows", np.ones(n + 1), np.full(n + 1, 7.0), ValueError),
    ]
    for name, rhs, out, error in cases:
        before = out.copy()
        with pytest.raises(error):
            s.solve_host(rhs, out)
        assert np.array_equal(out, before), name


def test_set_matrix_host_checks_its_arrays():
    a = grid_laplacian_3d(3, shift=1.0)
    p, i, x = arrays(sp.tril(a), np.float64)
    n = a.shape[0]
    s = t._SolverD(t.Backend.CPU_CHOLMOD)
    type_errors = [
        (p.astype(np.int64), i, x),        # would need a converted temporary
        (p, i.astype(np.int16), x),
        (p, i, x.astype(np.float32)),
        (p, np.asfortranarray(np.stack([i, i]))[0], x),  # strided view
        (None, i, x),
    ]
    for args in type_errors:
        with pytest.raises(TypeError):
            s.set_matrix_host(*args, n)
    bad_i = i.copy()
    bad_i[3] = n
    bad_p = p.copy()
    bad_p[2], bad_p[3] = bad_p[3], bad_p[2]
    value_errors = [
        (p[:-1], i, x, n),                 # indptr too short
        (p, i, x[:-1], n),                 # values shorter than indices
        (p, bad_i, x, n),                  # index out of range
        (bad_p, i, x, n),                  # decreasing offsets
        (p, i[:-2], x[:-2], n),            # indptr[n] beyond indices
        (p, i, x, 0),                      # the intake's own check
        (p, i, x, -3),
        (np.zeros(n + 1, np.int32), np.zeros(0, np.int32), np.zeros(0), n),  # empty pattern
    ]
    for args in value_errors:
        with pytest.raises(ValueError):
            s.set_matrix_host(*args)


@pytest.mark.parametrize("cls,dtype", [(t._SolverD, "float64"), (t._SolverF, "float32")],
                         ids=["double", "float"])
def test_signatures(cls, dtype):
    index = "ndarray[dtype=int32, shape=(*), order='C', device='cpu']"
    values = f"ndarray[dtype={dtype}, shape=(*), order='C', device='cpu']"
    dense = f"ndarray[dtype={dtype}, device='cpu']"
    mod = t.Backend.__module__
    expected = {
        "__init__": f"def __init__(self, backend: {mod}.Backend) -> None",
        "set_matrix_host": f"def set_matrix_host(self, indptr: {index}, indices: {index}, "
                           f"values: {values}, n: int) -> None",
        "set_matrix_device": "def set_matrix_device(self, indptr: int, indices: int, values: int, "
                             "n: int, nnz: int) -> None",
        "ordering": f"def ordering(self, options: {mod}.Options) -> None",
        "analyze_pattern": "def analyze_pattern(self) -> None",
        "factorize": "def factorize(self) -> None",
        "solve_host": f"def solve_host(self, b: {dense}, out: {dense}) -> None",
        "solve_device": "def solve_device(self, b: int, x: int, n: int, k: int) -> None",
        "reset": "def reset(self) -> None",
    }
    members = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert members == list(expected) + ["n"]
    for name, text in expected.items():
        assert getattr(cls, name).__nb_signature__[0][0] == text, name
    assert cls.n.fget.__nb_signature__[0][0] == "def (self) -> int"


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_read_only_arrays_are_accepted(backend):
    a = grid_laplacian_3d(4, shift=0.3)
    p, i, x = arrays(sp.tril(a), np.float64)
    b = np.random.default_rng(4).standard_normal(a.shape[0])
    for array in (p, i, x, b):
        array.flags.writeable = False
    s = t._SolverD(backend)
    s.set_matrix_host(p, i, x, a.shape[0])
    s.analyze_pattern()
    s.factorize()
    out = np.zeros_like(b)
    s.solve_host(b, out)
    assert rel_residual(a, out, b) < 1e-10


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_host_arrays_outlive_the_call(backend):
    a = grid_laplacian_3d(10, shift=0.2)
    s = t._SolverD(backend)
    s.set_matrix_host(*arrays(sp.tril(a), np.float64), a.shape[0])  # caller keeps no reference
    gc.collect()
    junk = [np.full(a.nnz, 1e300) for _ in range(50)]  # reuse freed memory if it was freed
    s.ordering(t.Options())
    s.analyze_pattern()
    s.factorize()
    del junk
    b = np.ones(a.shape[0])
    out = np.zeros_like(b)
    s.solve_host(b, out)
    assert rel_residual(a, out, b) < 1e-10


def test_float_solver_uses_float32_arrays():
    a = grid_laplacian_3d(5, shift=0.5)
    s = t._SolverF(t.Backend.CPU_MKL)
    p, i, x = arrays(sp.tril(a), np.float32)
    with pytest.raises(TypeError):
        s.set_matrix_host(p, i, x.astype(np.float64), a.shape[0])
    s.set_matrix_host(p, i, x, a.shape[0])
    s.analyze_pattern()
    s.factorize()
    b = np.ones(a.shape[0], np.float32)
    out = np.zeros_like(b)
    s.solve_host(b, out)
    assert rel_residual(a, out, b) < 1e-4


def test_pardiso_factorizes_in_core_whatever_its_out_of_core_limit(monkeypatch):
    # PARDISO's out-of-core fallback fails ("not enough memory for OOC") once
    # its core-size limit is hit; the backend keeps every factor in core.
    monkeypatch.setenv("MKL_PARDISO_OOC_MAX_CORE_SIZE", "1")
    a = grid_laplacian_3d(20, shift=0.1)
    b = np.ones(a.shape[0])
    x = solve_system(t._SolverD, np.float64, t.Backend.CPU_MKL, a, b, lower=True, order=True)
    assert rel_residual(a, x, b) < 1e-10


BUSY = "the solver object is in use by another thread"


def solver_holding(backend, a):
    """A double solver given the lower triangle of a; also returns its arrays."""
    p, i, x = arrays(sp.tril(a), np.float64)
    s = t._SolverD(backend)
    s.set_matrix_host(p, i, x, a.shape[0])
    return s, (p, i, x)


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_a_call_from_a_second_thread_is_refused_while_one_runs(backend, inside_worker_call):
    a = grid_laplacian_3d(12, shift=0.1)
    s, (p, i, x) = solver_holding(backend, a)
    s.analyze_pattern()
    errors = []

    def worker():
        try:
            s.factorize()
        except Exception as e:  # reported below
            errors.append(e)

    b = np.ones(a.shape[0])
    out = np.zeros_like(b)
    calls = {
        "set_matrix_host": lambda: s.set_matrix_host(p, i, x, a.shape[0]),
        "ordering": lambda: s.ordering(t.Options()),
        "analyze_pattern": s.analyze_pattern,
        "factorize": s.factorize,
        "solve_host": lambda: s.solve_host(b, out),
        "solve_device": lambda: s.solve_device(1, 2, a.shape[0], 1),
        "set_matrix_device": lambda: s.set_matrix_device(1, 2, 3, 4, 5),
        "reset": s.reset,
        "n": lambda: s.n,
    }
    refused = []
    with inside_worker_call(worker):  # the worker is inside factorize
        for name, call in calls.items():
            with pytest.raises(RuntimeError, match=BUSY):
                call()
            refused.append(name)
    assert refused == list(calls) and not errors
    # Once the worker is done, the object takes calls again, failed ones included.
    s.solve_host(b, out)
    assert rel_residual(a, out, b) < 1e-10
    with pytest.raises(ValueError, match="incompatible dense dimensions"):
        s.solve_host(b[:-1], out[:-1])
    assert s.n == a.shape[0]


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
def test_two_threads_sharing_one_solver_get_results_or_busy_errors(backend):
    import threading
    a = grid_laplacian_3d(5, shift=0.2)
    s, _ = solver_holding(backend, a)
    b = np.random.default_rng(5).standard_normal(a.shape[0])
    outcomes, unexpected = [], []

    def worker():
        out = np.zeros_like(b)
        for _ in range(30):
            try:
                s.analyze_pattern()
                s.factorize()
                s.solve_host(b, out)
                outcomes.append(rel_residual(a, out, b))
            except RuntimeError as e:
                # the other thread was inside a call, or reanalysed in between
                if BUSY not in str(e) and "before" not in str(e):
                    unexpected.append(e)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not unexpected
    assert all(r < 1e-10 for r in outcomes)


# Changes to the kept arrays of the 6 x 6 tridiagonal lower triangle below
# (column j holds rows j, j + 1): (array, position, new value, error text).
PATTERN_CHANGES = {
    "indices all 2**30": ("indices", slice(None), 2**30, "index out of range"),
    "indptr[-1] = 2**30": ("indptr", -1, 2**30, "indptr[n] exceeds the length of indices"),
    "negative index": ("indices", 1, -1, "index out of range"),
    "decreasing offsets": ("indptr", 1, 6, "indptr must be non-decreasing"),
    "repeated row": ("indices", 1, 0, "column 0 repeats row index 0"),
    "another valid row": ("indices", 1, 2, "indices was modified"),
    "last column emptied": ("indptr", -1, 10, "indptr was modified"),
}


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
@pytest.mark.parametrize("phase", ["ordering", "analyze_pattern", "factorize"])
@pytest.mark.parametrize("change", list(PATTERN_CHANGES))
def test_kept_arrays_changed_after_the_intake_are_refused(backend, phase, change):
    import re
    n = 6
    a = sp.diags([1.0, 4.0, 1.0], [-1, 0, 1], shape=(n, n)).tocsc()
    s, (p, i, _) = solver_holding(backend, a)
    s.analyze_pattern()
    which, where, value, text = PATTERN_CHANGES[change]
    kept = {"indptr": p, "indices": i}[which]
    saved = kept.copy()
    kept[where] = value
    call = (lambda: s.ordering(t.Options())) if phase == "ordering" else getattr(s, phase)
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{phase}: the arrays given to set_matrix_host changed: {text}") + "$"):
        call()
    kept[:] = saved  # put back as they were: the solver carries on
    call()
    if phase == "factorize":
        b, out = np.ones(n), np.zeros(n)
        s.solve_host(b, out)
        assert rel_residual(a, out, b) < 1e-12


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
@pytest.mark.parametrize("cls,dtype", [(t._SolverD, np.float64), (t._SolverF, np.float32)],
                         ids=["double", "float"])
def test_a_column_with_a_repeated_row_index_is_refused(backend, cls, dtype):
    # CHOLMOD kept only the last of the two (0.5) entries and solved another matrix
    s = cls(backend)
    p, i = np.array([0, 3, 4], np.int32), np.array([0, 1, 1, 1], np.int32)
    x = np.array([4, 0.5, 0.5, 3], dtype)
    with pytest.raises(ValueError, match="^LinSysSolver::setMatrix: column 0 repeats row index 1$"):
        s.set_matrix_host(p, i, x, 2)
    assert s.n == 0


@pytest.mark.parametrize("backend", CPU_BACKENDS, ids=["cholmod", "mkl"])
@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_non_finite_values_are_refused_at_factorize(backend, bad):
    a = grid_laplacian_3d(3, shift=1.0)
    p, i, x = arrays(sp.tril(a), np.float64)
    s = t._SolverD(backend)
    good = x.copy()
    x[0] = bad  # the first diagonal entry: both backends solved with x_0 = 0
    s.set_matrix_host(p, i, x, 27)  # values may still change before factorize
    s.analyze_pattern()
    with pytest.raises(ValueError, match=r"^factorize: values\[0\] is not finite$"):
        s.factorize()
    x[:] = good
    s.factorize()
    x[5] = bad  # a change after one factorization is checked on the next
    with pytest.raises(ValueError, match=r"^factorize: values\[5\] is not finite$"):
        s.factorize()
    x[:] = good
    s.factorize()
    b, out = np.ones(27), np.zeros(27)
    s.solve_host(b, out)
    assert rel_residual(a, out, b) < 1e-12


def test_cudss_refuses_non_finite_values_at_the_intake():
    try:
        s = t._SolverD(t.Backend.GPU_CUDSS)
    except RuntimeError:
        pytest.skip("no CUDA device")
    a = grid_laplacian_3d(3, shift=1.0)
    p, i, x = arrays(a, np.float64)
    x[0] = np.nan
    with pytest.raises(ValueError, match=r"^LinSysSolver::setMatrix: values\[0\] is not finite$"):
        s.set_matrix_host(p, i, x, 27)


# --- which half of the matrix each CPU backend reads ---------------------------

def _intake_matrix():
    """5 x 5 SPD matrix with a coupling (0, 3) besides the tridiagonal."""
    a = sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(5, 5)).tolil()
    a[0, 3] = a[3, 0] = -0.5
    return sp.csc_matrix(a)


def _csc_arrays(indptr, indices, values):
    return (np.asarray(indptr, np.int32), np.asarray(indices, np.int32),
            np.asarray(values, np.float64))


def _intake_arrays(name):
    a = _intake_matrix()
    if name == "lower only":
        return arrays(sp.tril(a), np.float64)
    if name == "full symmetric":
        return arrays(a, np.float64)
    if name == "upper only":
        return arrays(sp.triu(a), np.float64)
    if name == "one upper entry without mirror":
        extra = sp.tril(a).tolil()
        extra[1, 4] = -0.25  # above the diagonal; (4, 1) is absent
        return arrays(extra, np.float64)
    if name == "rows of a column unsorted":
        p, i, x = arrays(sp.tril(a), np.float64)
        i[p[0]:p[1]], x[p[0]:p[1]] = i[p[0]:p[1]][::-1].copy(), x[p[0]:p[1]][::-1].copy()
        return p, i, x
    raise KeyError(name)


# (arrays, backend) -> None when the backend reads them as the matrix, else a
# piece of the ValueError that names the rule and the offending entry.
INTAKE_CASES = [
    ("lower only", t.Backend.CPU_CHOLMOD, None),
    ("lower only", t.Backend.CPU_MKL, None),
    ("full symmetric", t.Backend.CPU_CHOLMOD, None),
    ("full symmetric", t.Backend.CPU_MKL,
     "PARDISO reads exactly the lower triangle of the CSC arrays, each column's rows in "
     "increasing order; pass nothing above the diagonal: entry (row 0, column 1) lies above"),
    ("upper only", t.Backend.CPU_CHOLMOD,
     "CHOLMOD reads the lower triangle of the CSC arrays; an entry above the diagonal is "
     "allowed only where its mirror below is present: entry (row 0, column 1) above the "
     "diagonal has no mirror (row 1, column 0) below it"),
    ("upper only", t.Backend.CPU_MKL, "entry (row 0, column 1) lies above the diagonal"),
    ("one upper entry without mirror", t.Backend.CPU_CHOLMOD,
     "entry (row 1, column 4) above the diagonal has no mirror (row 4, column 1) below it"),
    ("one upper entry without mirror", t.Backend.CPU_MKL,
     "entry (row 1, column 4) lies above the diagonal"),
    ("rows of a column unsorted", t.Backend.CPU_CHOLMOD, None),
    ("rows of a column unsorted", t.Backend.CPU_MKL, "column 0 lists index 1 after 3"),
]


@pytest.mark.parametrize("name,backend,refusal", INTAKE_CASES,
                         ids=[f"{c[0]}-{c[1].name}" for c in INTAKE_CASES])
def test_arrays_are_read_as_the_matrix_or_refused_at_the_intake(name, backend, refusal):
    a = _intake_matrix()
    p, i, x = _intake_arrays(name)
    s = t._SolverD(backend)
    if refusal is not None:
        with pytest.raises(ValueError) as err:
            s.set_matrix_host(p, i, x, 5)
        assert refusal in str(err.value)
        assert s.n == 0
        return
    s.set_matrix_host(p, i, x, 5)
    s.analyze_pattern()
    s.factorize()
    b = np.arange(1.0, 11.0).reshape(5, 2, order="F")
    out = np.zeros((5, 2), order="F")
    s.solve_host(b, out)
    np.testing.assert_allclose(out, np.linalg.solve(a.toarray(), b), rtol=1e-12, atol=1e-12)
