"""Smoke tests of a real mount: it comes up, directories and files work through ordinary
system calls, data outlives the process, and Ctrl-C unmounts with exit status 0."""

import os
import signal
import stat

from veskfs_mount import is_mounted


def test_mkdir_and_ls(volume, store):
    os.mkdir(volume.path("d"))
    os.mkdir(volume.path("d", "e"))
    assert os.listdir(volume.path()) == ["d"]
    assert os.listdir(volume.path("d")) == ["e"]
    st = os.stat(volume.path("d"))
    assert stat.S_ISDIR(st.st_mode) and st.st_nlink >= 2
    assert store.client().head("d/e/").status == 200


def test_reads_an_object_put_in_the_store(volume, store):
    data = os.urandom(9 * 1024 * 1024 + 17)
    store.client().put("in/object.bin", data)
    path = volume.path("in", "object.bin")
    st = os.stat(path)
    assert stat.S_ISREG(st.st_mode) and st.st_size == len(data) and st.st_nlink == 1
    with open(path, "rb") as f:
        assert f.read() == data
    with open(path, "rb") as f:
        f.seek(4 * 1024 * 1024 - 3)
        assert f.read(10) == data[4 * 1024 * 1024 - 3:4 * 1024 * 1024 + 7]


def test_a_written_file_is_read_back_after_a_remount(volume, store):
    small, large = os.urandom(1000), os.urandom(6 * 1024 * 1024 + 5)
    os.mkdir(volume.path("w"))
    with open(volume.path("w", "small"), "wb") as f:
        f.write(small)
    with open(volume.path("w", "large"), "wb") as f:
        f.write(large)
    assert store.client().get("w/large").body == large, "close() returned after the upload"
    volume.remount()
    with open(volume.path("w", "small"), "rb") as f:
        assert f.read() == small
    with open(volume.path("w", "large"), "rb") as f:
        assert f.read() == large
    assert sorted(os.listdir(volume.path("w"))) == ["large", "small"]


def test_sigint_unmounts_and_exits_0(volume):
    volume.proc.send_signal(signal.SIGINT)
    assert volume.proc.wait(30) == 0
    assert not is_mounted(volume.mountpoint)
    log = volume.log()
    assert "try to umount" in log and "umount succ interrupt" in log
    assert "mount point, bool:true" in log
