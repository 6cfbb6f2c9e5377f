"""Data safety beside other volumes and other clients: local-cache copies stay with the
volume that wrote them across a kill -9, a file replaced by another client reads whole (the
old version or the new one, never a mix), and a store that flips a byte is caught."""

import errno
import os
import subprocess
import time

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


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def read_or_stale(path):
    """The whole file, or None when the read found the object changed under its handle."""
    try:
        return read_all(path)
    except OSError as e:
        assert e.errno == errno.ESTALE, e
        return None


def test_a_replaced_file_reads_whole_after_the_attribute_timeout(store, tmp_path):
    """Two volumes of one bucket: what one writes (shorter or longer than before) the other
    reads whole once the attribute time-out has passed since it last asked, never the old
    bytes cut to the new length or the new ones cut to the old."""
    args = ["--file_info_timeout", "1", "--retry", "2"]
    a = Volume(store, tmp_path / "a", args=args).mount()
    b = Volume(store, tmp_path / "b", args=args).mount()
    try:
        versions = [payload(20, 1), b"SHORT", payload(300_000, 2), payload(4 * 1024 * 1024 + 3, 3)]
        for i, data in enumerate(versions):
            if i > 0:
                os.remove(a.path("f"))
            write_file(a.path("f"), data)
            before = versions[i - 1] if i > 0 else data

            def whole():
                got = read_or_stale(b.path("f"))
                assert got in (None, before, data), "a mix or a cut of two versions"
                return got == data

            wait_until(whole, timeout=10, what=f"version {i} read whole in the other volume")
            assert os.stat(b.path("f")).st_size == len(data)
    finally:
        assert a.unmount() == 0 and b.unmount() == 0


@pytest.mark.parametrize("change", ["append", "in place"])
def test_a_file_grown_in_place_reads_whole_at_the_next_open(store, tmp_path, change):
    """The other volume's kernel took the old size at the lookup before its open; the open
    that finds the new version must make the kernel ask again, or reads stop at the old
    size (the new bytes cut, no error)."""
    args = ["--file_info_timeout", "1", "--dir_info_timeout", "1"]
    a = Volume(store, tmp_path / "a", args=args).mount()
    b = Volume(store, tmp_path / "b", args=args).mount()
    try:
        old = payload(1092, 1)
        write_file(a.path("f"), old)
        assert read_all(b.path("f")) == old
        new = b"XX" + old if change == "in place" else old + payload(17, 2)
        with open(a.path("f"), "r+b" if change == "in place" else "ab") as f:
            f.write(new if change == "in place" else new[len(old):])
        time.sleep(1.5)  # past both kernel time-outs: the next access asks veskfs again
        assert read_all(b.path("f")) == new
    finally:
        assert a.unmount() == 0 and b.unmount() == 0


@pytest.mark.parametrize("new_size", [5 * 1024 * 1024, 9 * 1024 * 1024 + 7, 12 * 1024 * 1024],
                         ids=["shorter", "same size", "longer"])
def test_a_handle_opened_before_a_change_reads_the_old_version_or_estale(store, tmp_path,
                                                                          new_size):
    """A handle reads the version it opened on, or gets ESTALE: never a mix of the two and
    never a cut; the next open reads the new version whole."""
    client = store.client()
    old, new = payload(9 * 1024 * 1024 + 7, 4), payload(new_size, 5)
    client.put("big.bin", old)
    b = Volume(store, tmp_path / "b", args=["--file_info_timeout", "1", "--retry", "2"]).mount()
    try:
        got = b""
        with open(b.path("big.bin"), "rb", buffering=0) as f:
            got += f.read(1024 * 1024)
            client.put("big.bin", new)  # another client replaces it
            try:
                while True:
                    piece = f.read(1024 * 1024)
                    if not piece:
                        break
                    got += piece
            except OSError as e:
                assert e.errno == errno.ESTALE, e
            else:
                assert got == old, "read to the end: it must be the old version whole"
        assert got == old[:len(got)], "only bytes of the version the handle opened on"
        wait_until(lambda: read_or_stale(b.path("big.bin")) == new, timeout=10,
                   what="the new version read whole by a new open")
    finally:
        assert b.unmount() == 0
    assert "the store holds another version" in b.log() or got == old


def test_a_flipped_byte_fails_a_change_in_place(store, tmp_path):
    """A change in place stages the object; a one-block object whose GET bodies have a byte
    flipped (framing and ETag intact) fails the change with EIO and stays as it was. Three
    objects, because the ETag's first digest nibble varies with the bytes."""
    client = store.client()
    objects = {f"d/stage{seed}.bin": payload(300_000, 20 + seed) for seed in range(3)}
    for key, data in objects.items():
        client.put(key, data)
    vol = Volume(store, tmp_path / "v", args=["--retry", "2"]).mount()
    try:
        for key, data in objects.items():
            store.set_fault(f"get:flip,key={key}")
            with pytest.raises(OSError) as e:
                with open(vol.path(*key.split("/")), "r+b") as f:
                    f.seek(10)
                    f.write(b"new")
            assert e.value.errno == errno.EIO, key
            store.clear_faults()
            assert_object(client, key, data)
    finally:
        assert vol.unmount() == 0


@pytest.mark.parametrize("size", [300_000, 9 * 1024 * 1024 + 5], ids=["one block", "three blocks"])
def test_a_flipped_byte_fails_the_read_with_eio(store, tmp_path, size):
    """A store that flips a byte of every GET body of an object (framing and ETag intact):
    reading it fails with EIO and an error line naming the key, and once the store is honest
    again the next read is exact. An object of one block is checked before any of its bytes
    is handed out; of a larger one, the blocks before the last may have been (the store's
    ETag covers the whole object only), but no read after the failed check serves it until a
    whole read of it matches."""
    client = store.client()
    data = payload(size, 6)
    client.put("d/flip.bin", data)
    vol = Volume(store, tmp_path / "v", args=["--retry", "2"]).mount()
    try:
        store.set_fault("get:flip,key=d/flip.bin")
        for attempt in range(2):
            r = run(["cat", vol.path("d", "flip.bin")], check=False)
            assert r.returncode != 0 and b"Input/output error" in r.stderr, attempt
            if size <= 4 * 1024 * 1024 or attempt > 0:
                assert r.stdout == data[:len(r.stdout)], "a flipped byte reached the reader"
        assert "d/flip.bin: the bytes read do not match the store's ETag" in vol.log()
        store.clear_faults()
        assert read_all(vol.path("d", "flip.bin")) == data
    finally:
        assert vol.unmount() == 0
