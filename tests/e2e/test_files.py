"""File contents through the volume: copies of new files of every upload size read back after
a remount and checked against the store, writes into an existing empty object, and a reader
next to a writer. Changes of existing files are in test_changes.py."""

import errno
import os
import subprocess
import sys

import pytest

from veskfs_mount import (UPLOAD_SIZES, MiB, assert_object, local_copies, payload, run,
                          wait_until, write_file)


@pytest.mark.parametrize("size", UPLOAD_SIZES.values(), ids=UPLOAD_SIZES.keys())
def test_cp_of_a_new_file_reads_back_after_remount(volume, copy_check, size):
    copy_check(volume, size)


def test_an_existing_empty_object_can_be_written(volume, store, tmp_path):
    client = store.client()
    client.put("empty.bin", b"")
    data = payload(5 * MiB + 17, 4)
    run(["cp", str(write_file(tmp_path / "src.bin", data)), volume.path("empty.bin")])
    assert_object(client, "empty.bin", data)
    volume.remount()
    run(["cmp", str(tmp_path / "src.bin"), volume.path("empty.bin")])


READER = """
import sys
with open(sys.stdin.readline().strip(), "rb") as f:
    print(len(f.read()), flush=True)
"""


def test_a_new_file_is_stored_by_its_close_in_one_request(volume, store):
    """The create stores nothing: the close's upload stores the object with its data and
    metadata. Meanwhile the name is this volume's alone, and refused to new creates."""
    client = store.client()
    os.mkdir(volume.path("d"))
    held = volume.path("d", "held")
    # Started first: a fork while the file is open would close a copy of its descriptor,
    # and every close uploads.
    reader = subprocess.Popen([sys.executable, "-c", READER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    store.reset_stats()
    with open(held, "wb") as f:
        assert os.listdir(volume.path("d")) == ["held"]
        reader.stdin.write(held.encode() + b"\n")  # another process of this volume opens it
        reader.stdin.flush()
        assert reader.stdout.readline() == b"0\n"
        assert reader.wait(30) == 0
        with pytest.raises(FileExistsError):
            os.open(held, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        with pytest.raises(FileExistsError):
            os.mkdir(held)
        assert client.head("d/held").status == 404, "other clients see it at close"
        f.write(b"abc")
    assert store.stats() == {"head": {"404": 1}, "put": {"200": 1}}, "the close's PUT, and ours"
    assert_object(client, "d/held", b"abc")
    store.reset_stats()
    os.close(os.open(volume.path("d", "empty"), os.O_WRONLY | os.O_CREAT, 0o640))
    os.mkfifo(volume.path("d", "fifo"))  # no close to wait for: stored at once
    assert store.stats() == {"put": {"200": 2}}, "one PUT each, no probe"
    h = client.head("d/empty")
    assert (h.status, h.header("content-length")) == (200, "0")
    mode = os.stat(volume.path("d", "empty")).st_mode
    assert int(h.header("x-zorb-meta-fsperm")) & 0o7777 == mode & 0o7777
    assert h.header("x-zorb-meta-fsuid") == str(os.getuid())
    run(["touch", volume.path("d", "touched")])
    assert client.head("d/touched").header("content-length") == "0"
    volume.remount()
    assert sorted(os.listdir(volume.path("d"))) == ["empty", "fifo", "held", "touched"]


WRITER = """
import sys
path, size = sys.argv[1], int(sys.argv[2])
data = __import__("random").Random(5).randbytes(size)
with open(path, "wb") as f:
    f.write(data[:size // 2])
    f.flush()
    print("half", flush=True)
    sys.stdin.readline()
    f.write(data[size // 2:])
print("done", flush=True)
"""


def test_a_reader_of_a_file_being_written_sees_a_prefix_and_uploads_nothing(volume, store):
    size = 2 * MiB
    data = payload(size, 5)
    path = volume.path("growing.bin")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(size)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"half\n"
        seen = run(["cat", path]).stdout  # a read-only open, read and close beside the writer
        assert data.startswith(seen), "the reader must see the bytes written so far or less"
        assert store.client().head("growing.bin").status == 404, \
            "only the close of the writer stores the new file"
        writer.stdin.write(b"go\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == b"done\n"
        assert writer.wait(60) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert_object(store.client(), "growing.bin", data)
    volume.remount()
    with open(path, "rb") as f:
        assert f.read() == data


def test_fsync_puts_the_data_in_the_store_before_close(volume, store):
    data = payload(300_000, 6)
    with open(volume.path("f.bin"), "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
        assert_object(store.client(), "f.bin", data)
    assert_object(store.client(), "f.bin", data)


@pytest.mark.parametrize("size,operation", [(100_000, "put"), (6 * MiB, "mppart"),
                                            (6 * MiB, "mpfinish")],
                         ids=["one request", "last part", "completion"])
def test_a_failed_upload_fails_the_writers_close(mount, store, size, operation):
    """The upload runs before close() returns, so its failure is the writer's to see."""
    vol = mount("--retry", "1")
    f = open(vol.path("f.bin"), "wb")
    try:
        f.write(payload(size, 8))
        f.flush()
        store.set_fault(f"{operation}:status=500,key=f.bin")
    except BaseException:
        f.close()
        raise
    with pytest.raises(OSError) as e:
        f.close()
    assert e.value.errno == errno.EIO
    store.clear_faults()
    # The create stored nothing, and nothing reached the store: the new name goes with the
    # release that follows the close.
    assert store.client().head("f.bin").status == 404
    wait_until(lambda: os.listdir(vol.path()) == [], what="the name to go")
    assert not os.path.exists(vol.path("f.bin"))



PAUSING_WRITER = """
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
def write(n):
    data = memoryview(b"w" * n)
    while data:
        data = data[os.write(fd, data):]
write(size // 2)
print("half", flush=True)
sys.stdin.readline()
write(size - size // 2)
os.close(fd)
print("closed", flush=True)
"""


def write_with_a_pause(path, size, between):
    """PAUSING_WRITER writes `path`; the command `between` runs between its halves; its close
    must succeed."""
    writer = subprocess.Popen([sys.executable, "-c", PAUSING_WRITER, path, str(size)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"half\n"
        run(between)
        writer.stdin.write(b"go\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == b"closed\n", "the close failed"
        assert writer.wait(60) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()


@pytest.mark.parametrize("args,size", [((), 100_000), ((), 6 * MiB),
                                       (("--disable_writeback",), 6 * MiB),
                                       (("-l", "-p", "{cache}"), 100_000)],
                         ids=["write-back", "write-back multipart", "sequential multipart",
                              "local cache"])
def test_a_file_removed_while_open_is_not_uploaded_at_close(mount, store, tmp_path, args, size):
    """As on a local file system the data of an unlinked file goes with its last close: the
    close succeeds and the name does not come back. The writer is a process of its own, so
    that no fork of it closes a copy of its handle (which the kernel reports as a close)."""
    cache = tmp_path / "cache"
    vol = mount(*[a.format(cache=cache) for a in args])
    path = vol.path("gone.bin")
    write_with_a_pause(path, size, ["rm", path])
    assert store.client().head("gone.bin").status == 404
    assert not os.path.exists(path)
    if size > 4 * MiB:
        assert (store.count("mpabort", 204), store.count("mpfinish")) == (1, 0)
    if "-l" in args:
        assert not local_copies(cache), "a copy left in the cache"


def test_a_file_renamed_while_its_upload_runs_lands_under_the_new_name(volume, store):
    """12 MiB written in two halves: the multipart upload starts under the old name during
    the first, the rename comes between them, and the data must end under the new name."""
    size = 12 * MiB
    old, new = volume.path("old.bin"), volume.path("new.bin")
    write_with_a_pause(old, size, ["mv", old, new])
    client = store.client()
    assert client.head("old.bin").status == 404
    got = client.get("new.bin")
    assert got.status == 200 and got.body == b"w" * size
