"""Mount options: --prefix, the local cache (-l), --direct_read, --readahead, and the default
owner (--uid, --gid)."""

import os
import random
import stat
import threading
from pathlib import Path

import pytest

from veskfs_mount import (MiB, assert_object, local_copies, payload, run, sha256_hex, store_keys,
                          wait_until, write_file)


def test_prefix_mounts_only_the_sub_tree(mount, client, tmp_path):
    client.put("outside.txt", b"out")
    client.put("pre/other.txt", b"other")
    client.put("pre/fix/inside.txt", b"in")
    vol = mount("--prefix", "pre/fix/")
    assert os.listdir(vol.path()) == ["inside.txt"]
    assert Path(vol.path("inside.txt")).read_bytes() == b"in"
    small, big = payload(1000, 1), payload(6 * MiB + 9, 2)
    run(["mkdir", vol.path("d")])
    run(["cp", str(write_file(tmp_path / "small", small)), vol.path("d", "small")])
    run(["cp", str(write_file(tmp_path / "big", big)), vol.path("big")])
    run(["mv", vol.path("big"), vol.path("d", "big")])
    run(["rm", vol.path("inside.txt")])
    assert sorted(store_keys(client)) == ["outside.txt", "pre/fix/d/", "pre/fix/d/big",
                                          "pre/fix/d/small", "pre/other.txt"]
    assert_object(client, "pre/fix/d/big", big)
    vol.remount()
    assert os.listdir(vol.path()) == ["d"]
    assert Path(vol.path("d", "big")).read_bytes() == big


def test_local_cache_uploads_small_files_in_the_background(mount, store, client, tmp_path):
    cache = tmp_path / "cache"
    vol = mount("-l", "-p", str(cache))
    small, big = payload(100_000, 1), payload(5 * MiB, 2)
    run(["mkdir", vol.path("d")])
    store.set_fault("put:latency=2000,key=d/small")  # the upload is still under way after cp
    run(["cp", str(write_file(tmp_path / "small", small)), vol.path("d", "small")])
    assert client.head("d/small").header("content-length") == "0", "cp waited for the upload"
    copies = [d for d in cache.glob("v-*/copies")]
    assert len(copies) == 1, "one directory of the volume's own"
    assert (copies[0] / "d" / "small").read_bytes() == small, "the copy waiting for its upload"
    run(["cp", str(write_file(tmp_path / "big", big)), vol.path("big")])
    assert_object(client, "big", big)  # larger files go up before close returns
    wait_until(lambda: client.head("d/small").header("content-length") == str(len(small)),
               what="the background upload of the small file")
    assert_object(client, "d/small", small)
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o700, "the cache holds data for the mount"
    wait_until(lambda: not local_copies(cache),
               what="the cache copy to be removed after its upload")
    vol.remount()
    assert Path(vol.path("d", "small")).read_bytes() == small


@pytest.mark.parametrize("when", ["retried", "after a restart"])
def test_a_queued_copy_goes_up_with_the_files_mode_and_time(mount, store, client, tmp_path,
                                                             when):
    cache = tmp_path / "cache"
    vol = mount("-l", "-p", str(cache), "--retry", "1")
    path = vol.path("f.txt")
    run(["touch", path])
    os.chmod(path, 0o640)
    store.set_fault("put:status=503,key=f.txt")  # the upload from memory fails
    data = payload(5000, 7)
    with open(path, "wb") as f:
        f.write(data)
    # Both attempts of the upload from memory failed: from here on only the copy can go up.
    wait_until(lambda: store.count("put", 503) >= 2, what="the upload from memory to fail")
    assert local_copies(cache) == ["f.txt"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    # Changes meanwhile go up with the copy (the store's older object is not touched).
    os.chmod(path, 0o600)
    os.utime(path, ns=(1_700_000_000_123_456_789,) * 2)
    before = os.stat(path)
    assert stat.S_IMODE(before.st_mode) == 0o600
    if when == "after a restart":
        assert vol.unmount() == 0
        store.clear_faults()
        vol.mount()  # the copy left on disk goes up at start-up
    else:
        store.clear_faults()  # the next attempt from disk goes up
    wait_until(lambda: not local_copies(cache), what="the upload of the queued copy")
    assert_object(client, "f.txt", data)
    vol.remount()
    after = os.stat(path)
    assert stat.S_IMODE(after.st_mode) == 0o600, "the mode went up with the copy"
    assert after.st_mtime_ns == before.st_mtime_ns, "so did the time of the last write"
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)


def read_patterns(path, data):
    """Reads the file as programs do: whole by sha256sum and dd, and by preads at offsets
    around the 4 MiB spans, from two threads at once, and past the end."""
    assert run(["sha256sum", path]).stdout.split()[0].decode() == sha256_hex(data)
    out = run(["dd", f"if={path}", "bs=64k", "skip=70", "count=100", "status=none"]).stdout
    assert out == data[70 * 65536:170 * 65536]
    rnd = random.Random(3)
    spans = [(4 * MiB - 6, 10), (0, 1), (len(data) - 5, 5), (len(data) - 5, 100),
             (len(data), 10), (len(data) + 4096, 10)]
    spans += [(rnd.randrange(len(data)), rnd.randrange(1, 3 * MiB)) for _ in range(20)]
    errors = []

    def reader(part):
        fd = os.open(path, os.O_RDONLY)
        try:
            for off, n in part:
                got = os.pread(fd, n, off)
                if got != data[off:off + n]:
                    errors.append((off, n, len(got)))
        finally:
            os.close(fd)

    threads = [threading.Thread(target=reader, args=(spans[i::2],)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, f"(offset, length, bytes read) of wrong reads: {errors}"


@pytest.mark.parametrize("args", [(), ("--direct_read",), ("--readahead", "8m")],
                         ids=["cached", "direct", "readahead"])
def test_reads_return_the_objects_bytes(mount, client, args):
    data = payload(21 * MiB + 123, 9)
    client.put("f.bin", data)
    vol = mount(*args)
    read_patterns(vol.path("f.bin"), data)


def volume_read_ahead_kb(path):
    dev = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == os.path.realpath(path):
                dev = fields[2]
    with open(f"/sys/class/bdi/{dev}/read_ahead_kb") as f:
        return int(f.read())


@pytest.mark.parametrize("args", [(), ("--readahead", "32m")], ids=["default", "32m"])
def test_kernel_read_ahead_is_one_mib_whatever_the_window(mount, args):
    # The kernel's own read-ahead far past 1 MiB cut sequential reads to a third.
    vol = mount(*args)
    wait_until(lambda: volume_read_ahead_kb(vol.mountpoint) == 1024, timeout=10,
               what="the volume's read-ahead")


@pytest.mark.parametrize("args,owner", [((), None), (("--uid", "4321", "--gid", "8765"),
                                                      (4321, 8765))], ids=["default", "set"])
def test_objects_without_owner_get_the_configured_owner(mount, client, args, owner):
    client.put("plain", b"x")
    client.put("owned", b"x", headers={"X-Zorb-Meta-Fsuid": "11", "X-Zorb-Meta-Fsgid": "22"})
    vol = mount(*args)
    owner = owner or (os.getuid(), os.getgid())
    st = os.stat(vol.path("plain"))
    assert (st.st_uid, st.st_gid) == owner
    st = os.stat(vol.path("owned"))
    assert (st.st_uid, st.st_gid) == (11, 22)
    st = os.stat(vol.path())
    assert (st.st_uid, st.st_gid) == owner
