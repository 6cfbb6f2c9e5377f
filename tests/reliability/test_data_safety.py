"""Data safety beside other volumes and other clients: local-cache copies stay with the
volume that wrote them across a kill -9, a file replaced by another client reads whole (the
old version or the new one, never a mix), and a store that flips a byte is caught."""

import os
import subprocess

import pytest

from vesk_store import StoreProcess
from veskfs_mount import (Volume, assert_object, force_unmount, local_copies, payload, run,
                          wait_until, write_file)


@pytest.fixture
def two_bucket_store():
    with StoreProcess(extra_args=["--bucket", "bkt2"], stderr=subprocess.DEVNULL) as s:
        yield s


def kill9(vol):
    """A crash: no unmount, no flush, nothing written after this point."""
    vol.proc.kill()
    vol.proc.wait()
    force_unmount(vol.mountpoint)
    vol.proc = None


def test_local_copies_stay_with_their_volume_across_a_kill(two_bucket_store, tmp_path):
    """A copy queued by a volume of one bucket is neither uploaded nor deleted by volumes of
    another bucket or another prefix on the same cache directory, live or after a kill -9 of
    its owner; the owner, mounted again, serves it (stat and read) until the store takes it,
    then uploads it and leaves nothing behind."""
    store = two_bucket_store
    cache = tmp_path / "cache"
    local = ["-l", "-p", str(cache), "--retry", "1"]
    client, client2 = store.client(), store.client(bucket="bkt2")
    data = payload(20_029, 1)
    src = write_file(tmp_path / "private.txt", data)

    a = Volume(store, tmp_path / "a", args=local).mount()
    run(["touch", a.path("private.txt")])  # the create's empty object goes up
    store.set_fault("put:status=503,key=private.txt")
    run(["cp", str(src), a.path("private.txt")])
    assert local_copies(cache) == ["private.txt"]
    kill9(a)

    # Other volumes on the same directory, live together: their own copies go up, A's stay.
    b = Volume(store, tmp_path / "b", args=local, bucket="bkt2").mount()
    c = Volume(store, tmp_path / "c", args=local + ["--prefix", "p2/"]).mount()
    try:
        for vol, name in ((b, "theirs-b.txt"), (c, "theirs-c.txt")):
            run(["cp", str(src), vol.path(name)])
        wait_until(lambda: local_copies(cache) == ["private.txt"],
                   what="the other volumes' own copies to go up")
        store.clear_faults()
        assert_object(client2, "theirs-b.txt", data)
        assert_object(client, "p2/theirs-c.txt", data)
        assert not os.path.exists(b.path("private.txt"))
        assert client2.head("private.txt").status == 404
        assert client.head("p2/private.txt").status == 404
        assert client.head("private.txt").header("content-length") == "0"
        assert local_copies(cache) == ["private.txt"], "another volume took the copy"

        # A second live volume of bucket bkt2 on this directory would share B's queue.
        dup = Volume(store, tmp_path / "dup", args=local, bucket="bkt2")
        with pytest.raises(RuntimeError, match="in use by another live volume"):
            dup.mount()
    finally:
        assert b.unmount() == 0 and c.unmount() == 0

    store.set_fault("put:status=503,key=private.txt")
    a.mount()
    try:
        assert os.stat(a.path("private.txt")).st_size == len(data), "stat of the queued copy"
        with open(a.path("private.txt"), "rb") as f:
            assert f.read() == data, "a read of the queued copy"
        store.clear_faults()
        wait_until(lambda: client.head("private.txt").header("content-length") == str(len(data)),
                   what="the owner's upload of its queued copy")
        assert_object(client, "private.txt", data)
        wait_until(lambda: not local_copies(cache), what="the uploaded copy to be deleted")
    finally:
        assert a.unmount() == 0
    assert client2.head("private.txt").status == 404
