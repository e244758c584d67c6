import contextlib
import os
import pathlib
import sys
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def data_dir() -> pathlib.Path:
    """Folder with the shared test matrices and meshes."""
    return pathlib.Path(os.environ.get("TARVO_DATA_DIR", REPO.parent / "shared" / "data"))


@pytest.fixture(scope="session")
def shared_data() -> pathlib.Path:
    d = data_dir()
    if not d.is_dir():
        pytest.skip(f"shared test data not found at {d}")
    return d


@contextlib.contextmanager
def _inside_worker_call(work):
    """Runs work() on a new thread and yields once that thread has given up the
    interpreter lock by itself, that is, inside a call that releases it: with a
    huge switch interval, threads change hands nowhere else. Joins on exit."""
    started = threading.Event()

    def run():
        started.set()
        work()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=run)
    try:
        thread.start()
        started.wait()
        yield
    finally:
        sys.setswitchinterval(old)
        thread.join()


@pytest.fixture
def inside_worker_call():
    """`with inside_worker_call(work):` runs its body while a worker thread is
    inside the first call of work() that releases the interpreter lock."""
    return _inside_worker_call
