import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from vesk_store import StoreProcess  # noqa: E402
from veskfs_mount import Volume  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if not os.path.exists("/dev/fuse"):
        skip = pytest.mark.skip(reason="no /dev/fuse on this machine")
        for item in items:
            item.add_marker(skip)


@pytest.fixture
def store():
    with StoreProcess() as s:
        yield s


@pytest.fixture
def volume(store, tmp_path):
    """A fresh mount of the store's bucket with the default flags."""
    vol = Volume(store, tmp_path)
    try:
        vol.mount()
        yield vol
    finally:
        vol.unmount()
