import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mount_hooks import pytest_collection_modifyitems, pytest_runtest_makereport  # noqa: E402,F401
from vesk_store import BLOCK, StoreProcess  # noqa: E402
from veskfs_mount import (Volume, assert_object, payload, run, sha256_hex,  # noqa: E402
                          write_file)


@pytest.fixture
def store():
    with StoreProcess() as s:
        yield s


@pytest.fixture
def client(store):
    c = store.client()
    yield c
    c.close()


@pytest.fixture
def mount(store, tmp_path, request):
    """Makes volumes of the store's bucket: mount("--prefix", "a/", settings={...}) returns a
    mounted Volume (mounted=False leaves it to the test). Every volume still running at the end
    is unmounted, also when the test fails, and must then exit with status 0."""
    volumes = []
    request.node.veskfs_volumes = volumes

    def make(*args, settings=None, mounted=True):
        workdir = tmp_path / f"vol{len(volumes)}"
        workdir.mkdir()
        vol = Volume(store, workdir, args=args, settings=settings)
        volumes.append(vol)
        if mounted:
            vol.mount()
        return vol

    yield make
    running = [v for v in volumes if v.proc is not None]
    bad = [(v.workdir, status) for v in running for status in [v.unmount()] if status != 0]
    assert not bad, f"veskfs did not exit with 0 at unmount: {bad}"


@pytest.fixture
def volume(mount):
    """A fresh mount of the store's bucket with the default flags."""
    return mount()


@pytest.fixture
def copy_check(store, tmp_path):
    """copy_check(vol, size): cp of a new file of `size` bytes into the volume, then checks of
    the upload requests, the object and, after a remount, the contents read by cmp and
    sha256sum."""

    def check(vol, size, key="deep/er/file.bin"):
        data = payload(size, size)
        src = write_file(tmp_path / "src.bin", data)
        path = vol.path(*key.split("/"))
        run(["mkdir", "-p", os.path.dirname(path)])
        store.reset_stats()
        run(["cp", str(src), path])
        client = store.client()
        assert_object(client, key, data)
        if size <= BLOCK:
            assert store.count("mpinit") == 0, "a file of at most 4 MiB goes up in one request"
        else:
            assert (store.count("mpinit", 200), store.count("mpfinish", 200)) == (1, 1)
            assert store.count("mppart", 200) == -(-size // BLOCK), "one upload per 4 MiB part"
        vol.remount()
        run(["cmp", str(src), path])
        assert run(["sha256sum", path]).stdout.split()[0].decode() == sha256_hex(data)
        parts = key.split("/")[:-1]
        for d in ["/".join(parts[:i + 1]) + "/" for i in range(len(parts))]:
            assert client.head(d).header("content-length") == "0", f"directory object {d}"

    return check
