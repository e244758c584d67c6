import os
import pathlib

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
