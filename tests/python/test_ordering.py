"""compute_ordering from Python: argument errors, malformed patterns, results on
test matrices and grids in every input form, and the released interpreter lock."""
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import tarvopy
from tarvopy import _tarvopy as m

MATRICES = ["494_bus", "1138_bus", "bcsstk01", "LFAT5", "jagmesh7", "bcsstk13", "fv1"]


def grid_laplacian(nx, ny, nz=1):
    """7-point (5-point for nz = 1) Laplacian of an nx x ny x nz grid, CSR."""
    def lap1(k):
        return sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    ix, iy, iz = sp.identity(nx), sp.identity(ny), sp.identity(nz)
    a = sp.kron(iz, sp.kron(iy, lap1(nx))) + sp.kron(iz, sp.kron(lap1(ny), ix))
    if nz > 1:
        a = a + sp.kron(lap1(nz), sp.kron(iy, ix))
    return sp.csr_matrix(a)


def order(a, options=None, **fields):
    o = options if options is not None else m.Options()
    for k, v in fields.items():
        setattr(o, k, v)
    return m.compute_ordering(a.indptr, a.indices, a.shape[0], o)


def check_result(perm, etree, n, options):
    assert perm.dtype == np.int32 and perm.ndim == 1 and perm.flags.c_contiguous
    assert np.array_equal(np.sort(perm), np.arange(n))
    if options.compute_etree:
        t = etree.size
        assert t & (t + 1) == 0 and t <= 2 ** (options.nd_levels + 1) - 1
        assert etree.sum() == n
    else:
        assert etree.shape == (0,) and etree.dtype == np.int32


@pytest.fixture(scope="module")
def path3():
    """Path 0 - 1 - 2 in compressed rows, with diagonal."""
    return sp.csr_matrix(np.array([[2, -1, 0], [-1, 2, -1], [0, -1, 2]], dtype=float))


I32 = np.int32


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([0, 1, 2], [1, 0], 0), ValueError, "compute_ordering: n must be positive"),
        (([0, 1, 2], [1, 0], -3), ValueError, "compute_ordering: n must be positive"),
        (([0, 1], [1, 0], 2), ValueError, "compute_ordering: indptr length must be n+1"),
        (([0, 1, 2, 2], [1, 0], 2), ValueError, "compute_ordering: indptr length must be n+1"),
        (([0, 1, 2], [1, 2], 2), ValueError, "compute_ordering: index out of range"),
        (([0, 1, 2], [1, -1], 2), ValueError, "compute_ordering: index out of range"),
        (([-1, 1, 2], [1, 0], 2), ValueError, "compute_ordering: indptr[0] must not be negative"),
        (([0, 2, 1], [1, 0], 2), ValueError, "compute_ordering: indptr must be non-decreasing"),
        (([0, 1, 3], [1, 0], 2), ValueError, "compute_ordering: indptr[n] exceeds the length"),
        (([0, 1, 2**31 - 1], [1, 0], 2), ValueError, "compute_ordering: indptr[n] exceeds"),
    ],
)
def test_argument_and_pattern_errors(args, exc, text):
    indptr, indices, n = args
    with pytest.raises(exc, match=r"^" + text.replace("[", r"\[").replace("]", r"\]")
                       .replace("+", r"\+")):
        m.compute_ordering(np.array(indptr, I32), np.array(indices, I32), n, m.Options())


@pytest.mark.parametrize(
    "call",
    [
        lambda p, o: m.compute_ordering(p.indptr, p.indices, 3, None),
        lambda p, o: m.compute_ordering(None, p.indices, 3, o),
        lambda p, o: m.compute_ordering(p.indptr, None, 3, o),
        lambda p, o: m.compute_ordering(p.indptr, p.indices, 3.0, o),
        lambda p, o: m.compute_ordering(p.indptr, p.indices, 2**31, o),
        lambda p, o: m.compute_ordering(p.indptr, p.indices, "3", o),
        lambda p, o: m.compute_ordering(p.indptr, p.indices, 3, "options"),
        lambda p, o: m.compute_ordering(p.indptr.reshape(2, 2), p.indices, 3, o),
        lambda p, o: m.compute_ordering(p.indptr, p.indices, 3),
    ],
)
def test_wrong_argument_types_raise_type_error(path3, call):
    with pytest.raises(TypeError):
        call(path3, m.Options())


@pytest.mark.parametrize(
    "field, value, exc, text",
    [
        ("patch_size", 0, ValueError, "GreedyPatcher: patch_size must be positive"),
        ("nd_levels", -1, ValueError, "tarvo::compute_ordering: nd_levels must not be negative"),
    ],
)
def test_option_errors(path3, field, value, exc, text):
    with pytest.raises(exc) as info:
        order(path3, **{field: value})
    assert str(info.value) == text


@pytest.mark.parametrize("seed_method", [m.LloydSeedMethod.RANDOM, m.LloydSeedMethod.MORTON])
def test_lloyd_patcher_without_device_raises_runtime_error(seed_method):
    # The Lloyd patcher always runs the GPU clustering; with no CUDA device the
    # failure comes back as RuntimeError and the process goes on.
    a = grid_laplacian(6, 6)
    try:
        perm, _ = order(a, patch_method=m.PatchMethod.LLOYD, patch_size=8,
                        lloyd_seed_method=seed_method, use_gpu=False)
    except RuntimeError as e:
        assert str(e).startswith("CUDA error at ")
    else:
        check_result(perm, None, 36, m.Options())  # a device is present
    perm, _ = order(a)
    assert np.array_equal(np.sort(perm), np.arange(36))


def test_lloyd_patcher_rejects_patch_size_zero(path3):
    with pytest.raises(ValueError, match="^LloydPatcher: patch_size must be positive$"):
        order(path3, patch_method=m.PatchMethod.LLOYD, patch_size=0)


def test_metis_patcher_rejects_patch_size_zero(path3):
    with pytest.raises(ValueError, match="^MetisPatcher: patch_size must be positive$"):
        order(path3, patch_method=m.PatchMethod.METIS, patch_size=0)


def test_random_malformed_patterns_never_crash():
    rng = np.random.default_rng(7)
    outcomes = set()
    for _ in range(400):
        n = int(rng.integers(1, 12))
        nnz = int(rng.integers(0, 25))
        indptr = np.sort(rng.integers(0, nnz + 1, n + 1)).astype(I32)
        indices = rng.integers(0, n, nnz).astype(I32)
        fault = rng.integers(0, 5)
        if fault == 1:
            indices = np.append(indices, rng.choice([-1, n, 2**31 - 1])).astype(I32)
            indptr[-1] = indices.size
        elif fault == 2:
            indptr[rng.integers(0, n + 1)] = rng.integers(-5, nnz + 5)
        elif fault == 3:
            indices = indices[: int(rng.integers(0, nnz + 1))]
        try:
            perm, _ = m.compute_ordering(indptr, indices, n, m.Options())
            assert perm.size == 0 or np.array_equal(np.sort(perm), np.arange(n))
            outcomes.add("ok")
        except ValueError:
            outcomes.add("ValueError")
    assert outcomes == {"ok", "ValueError"}


@pytest.fixture(scope="module", params=MATRICES)
def matrix(request, shared_data):
    a = scipy.io.mmread(str(shared_data / "matrices" / f"{request.param}.mtx"))
    return sp.csr_matrix(a)


@pytest.mark.parametrize("etree", [False, True])
@pytest.mark.parametrize("method", [m.PatchMethod.GREEDY, m.PatchMethod.METIS])
def test_test_matrices_give_valid_orderings(matrix, method, etree):
    o = m.Options()
    o.patch_method, o.compute_etree, o.patch_size = method, etree, 64
    perm, tree = order(matrix, o)
    check_result(perm, tree, matrix.shape[0], o)


@pytest.mark.parametrize("shape", [(60, 50, 1), (18, 17, 16)])
@pytest.mark.parametrize("separator", list(m.SeparatorMethod))
def test_grids_give_valid_orderings_and_etrees(shape, separator):
    a = grid_laplacian(*shape)
    o = m.Options()
    o.compute_etree, o.separator_method, o.nd_levels, o.patch_size = True, separator, 5, 32
    perm, tree = order(a, o)
    check_result(perm, tree, a.shape[0], o)
    assert tree.size == 2 ** (5 + 1) - 1


def test_default_options_result_arrays(matrix):
    perm, etree = order(matrix)
    check_result(perm, etree, matrix.shape[0], m.Options())
    assert perm.flags.writeable
    perm[:] = -1  # the arrays belong to the caller alone
    again, _ = order(matrix)
    assert np.array_equal(np.sort(again), np.arange(matrix.shape[0]))


def test_other_array_forms_give_the_same_result(matrix):
    o = m.Options()
    o.compute_etree = True
    n = matrix.shape[0]
    want = m.compute_ordering(matrix.indptr.astype(I32), matrix.indices.astype(I32), n, o)

    def strided(x):
        big = np.zeros(2 * x.size, I32)
        big[::2] = x
        return big[::2]

    forms = {
        "int64": (matrix.indptr.astype(np.int64), matrix.indices.astype(np.int64)),
        "strided": (strided(matrix.indptr), strided(matrix.indices)),
        "read-only": tuple(np.frombuffer(x.astype(I32).tobytes(), I32)
                           for x in (matrix.indptr, matrix.indices)),
        "trailing indices": (matrix.indptr, np.concatenate([matrix.indices, [n + 5, -1]])),
    }
    for name, (indptr, indices) in forms.items():
        got = m.compute_ordering(indptr, indices, n, o)
        assert np.array_equal(got[0], want[0]), name
        assert np.array_equal(got[1], want[1]), name


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int64, np.uint8, np.uint16, np.uint32,
                                   np.uint64, ">i4", ">i8"])
def test_integer_arrays_whose_values_fit_in_int32_are_converted(dtype):
    a = grid_laplacian(4, 4)  # 64 entries: offsets fit in int8
    o = m.Options()
    o.compute_etree, o.patch_size = True, 4
    want = m.compute_ordering(a.indptr.astype(I32), a.indices.astype(I32), 16, o)
    assert want[0].size == 16
    got = m.compute_ordering(a.indptr.astype(dtype), a.indices.astype(dtype), 16, o)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def _path3_arrays(indices_value=None, dtype=I32, indptr_dtype=I32):
    """indptr, indices of the path 0 - 1 - 2 (with diagonal); entry 1 of indices
    (row 1 of column 0) replaced by indices_value when given."""
    indices = np.array([0, 1, 0, 1, 2, 1, 2], dtype=object)
    if indices_value is not None:
        indices[1] = indices_value
    return np.array([0, 2, 5, 7]).astype(indptr_dtype), indices.astype(dtype)


# Arrays that only a lossy conversion would turn into int32; each used to come
# back as a valid-looking ordering of another pattern.
@pytest.mark.parametrize("arrays, exc, text", [
    (_path3_arrays(2**32 + 1, np.int64), ValueError,
     "compute_ordering: indices holds a value outside the int32 range"),
    (_path3_arrays(-2**40, np.int64), ValueError,
     "compute_ordering: indices holds a value outside the int32 range"),
    (_path3_arrays(2**63, np.uint64), ValueError,
     "compute_ordering: indices holds a value outside the int32 range"),
    (_path3_arrays(1.9, np.float64), TypeError,
     "compute_ordering: indices must be an integer array, not float64"),
    (_path3_arrays(1, np.float32), TypeError,
     "compute_ordering: indices must be an integer array, not float32"),
    (_path3_arrays(True, bool), TypeError,
     "compute_ordering: indices must be an integer array, not bool"),
    (_path3_arrays(1, np.complex128), TypeError,
     "compute_ordering: indices must be an integer array, not complex128"),
    (_path3_arrays(None, I32, np.float64), TypeError,
     "compute_ordering: indptr must be an integer array, not float64"),
    (_path3_arrays(None, I32, ">f8"), TypeError,
     "compute_ordering: indptr must be a one-dimensional integer array in CPU memory"),
], ids=["int64 2**32+1", "int64 -2**40", "uint64 2**63", "float64", "float32", "bool",
        "complex", "float indptr", "big-endian float indptr"])
def test_lossy_conversions_are_refused(arrays, exc, text):
    indptr, indices = arrays
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        m.compute_ordering(indptr, indices, 3, m.Options())


def test_csc_and_csr_of_one_matrix_give_the_same_perm():
    rng = np.random.default_rng(3)
    a = sp.random(400, 400, density=0.01, random_state=rng, format="coo")
    a = sp.csr_matrix(a + sp.identity(400))  # unsymmetric pattern
    csc = a.tocsc()
    o = m.Options()
    o.patch_size = 16
    p_csr, _ = m.compute_ordering(a.indptr, a.indices, 400, o)
    p_csc, _ = m.compute_ordering(csc.indptr, csc.indices, 400, o)
    sym = sp.csr_matrix(a + a.T)
    p_sym, _ = m.compute_ordering(sym.indptr, sym.indices, 400, o)
    assert np.array_equal(p_csr, p_csc)
    assert np.array_equal(p_csr, p_sym)


def test_diagonal_matrix_gives_no_permutation():
    a = sp.identity(6, format="csr")
    perm, etree = order(a)
    assert perm.shape == (0,) and etree.shape == (0,)


def test_diagonal_matrix_with_lloyd_patcher_is_no_value_error():
    # A graph without edges is a valid input of the clustering: without a
    # device it fails like every other Lloyd ordering (RuntimeError, CUDA
    # error); with one, the single seed cannot reach the other vertices.
    with pytest.raises(RuntimeError, match="^(CUDA error at |LloydPatcher: unassigned vertex)"):
        order(sp.identity(3, format="csr"), patch_method=m.PatchMethod.LLOYD)


def test_signature_and_keyword_arguments(path3):
    array = "ndarray[dtype=int32, shape=(*), order='C', device='cpu']"
    assert m.compute_ordering.__doc__ == (
        f"compute_ordering(indptr: {array}, indices: {array}, n: int, "
        f"options: {m.Options.__module__}.Options) -> object")
    by_keyword = m.compute_ordering(options=m.Options(), n=3, indices=path3.indices,
                                    indptr=path3.indptr)
    by_position = m.compute_ordering(path3.indptr, path3.indices, 3, m.Options())
    assert np.array_equal(by_keyword[0], by_position[0])


def test_package_reexports_compute_ordering():
    assert tarvopy.compute_ordering is m.compute_ordering


def test_interpreter_lock_is_released_during_the_ordering(inside_worker_call):
    a = grid_laplacian(30, 30, 30)
    done = []

    def worker():
        done.append(m.compute_ordering(a.indptr, a.indices, a.shape[0], m.Options()))

    # This thread can run before the worker is done only if the ordering
    # releases the lock.
    with inside_worker_call(worker):
        ran_during_ordering = not done
    assert ran_during_ordering
    assert np.array_equal(np.sort(done[0][0]), np.arange(a.shape[0]))


def test_concurrent_orderings_are_all_valid():
    a = grid_laplacian(40, 40, 8)
    results = [None] * 4

    def worker(i):
        o = m.Options()
        o.compute_etree = i % 2 == 1
        o.patch_method = m.PatchMethod.METIS if i >= 2 else m.PatchMethod.GREEDY
        results[i] = (o, order(a, o))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for o, (perm, etree) in results:
        check_result(perm, etree, a.shape[0], o)


# Child process for the test below: one thread keeps rewriting indptr in place,
# one entry at a time (set far beyond indices, then back to its true offset),
# while the main thread orders the pattern again and again. Each call must
# either order the snapshot it took (a valid permutation) or refuse it with
# ValueError; the process must end normally.
_REWRITER_CHILD = r"""
import sys, threading, time
import numpy as np, scipy.sparse as sp
from tarvopy import _tarvopy as m

k = 60
lap = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
a = sp.csr_matrix(sp.kron(sp.identity(k), lap) + sp.kron(lap, sp.identity(k)))
n = a.shape[0]
indptr, indices = a.indptr.astype(np.int32), a.indices.astype(np.int32)
true = indptr.copy()
spots = np.random.default_rng(int(sys.argv[1])).integers(1, n, 4096)
stop = threading.Event()

def rewrite():
    for i in range(10**7):
        if stop.is_set():
            return
        j = spots[i % spots.size]
        indptr[j] = 2**30
        indptr[j] = true[j]

thread = threading.Thread(target=rewrite)
thread.start()
try:
    end = time.monotonic() + 1.5
    for _ in range(200):
        if time.monotonic() > end:
            break
        try:
            perm, _ = m.compute_ordering(indptr, indices, n, m.Options())
        except ValueError:
            continue
        if not np.array_equal(np.sort(perm), np.arange(n)):
            sys.exit("not a permutation")
finally:
    stop.set()
    thread.join()
"""


def test_indptr_rewritten_by_another_thread_during_the_call():
    # The arrays used to be read in place without the interpreter lock, in
    # two passes: a rewrite between them crashed the process.
    for seed in range(5):
        proc = subprocess.run([sys.executable, "-c", _REWRITER_CHILD, str(seed)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        assert proc.returncode == 0, f"seed {seed}: {proc.returncode}\n{proc.stderr[-2000:]}"
