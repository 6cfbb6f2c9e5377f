import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mount_hooks import pytest_collection_modifyitems, pytest_runtest_makereport  # noqa: E402,F401
from vesk_store import StoreProcess  # noqa: E402
from veskfs_mount import Volume  # noqa: E402

SOAK = os.environ.get("VESKFS_SOAK") == "1"


@pytest.fixture
def store(tmp_path):
    """A store on disk, so that it keeps its objects across a restart."""
    data = tmp_path / "store-data"
    data.mkdir()
    with StoreProcess(extra_args=["--data", str(data)], stderr=subprocess.DEVNULL) as s:
        yield s


@pytest.fixture
def volume(store, tmp_path, request):
    workdir = tmp_path / "vol"
    workdir.mkdir()
    # Stalled replies are cut sooner than by default, so that the stall faults cost seconds.
    vol = Volume(store, workdir, args=["--retry", "3", "--stall_timeout", "2s"])
    request.node.veskfs_volume = vol
    vol.mount()
    yield vol
    if vol.proc is not None:
        assert vol.unmount() == 0, "veskfs did not exit with 0 at unmount"


def thread_stacks(pid):
    """Every thread's stack of a running process, for a report of a hang."""
    try:
        r = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                           capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"(no stacks: {e})"
    return r.stdout.decode(errors="replace")[-20000:]
