"""Mistakes at mount time end the program with 1 and their reason as one line on standard
error, before anything is mounted: a mount point that is a file, missing, not empty or
mounted already; a settings file others can read or with a line that is not "key: value";
a store where nothing listens."""

import os
import socket
import subprocess

import pytest

from veskfs_mount import Volume, is_mounted


def start(vol, *extra, write=True):
    """Runs veskfs for vol as Volume does (its settings written first unless write is
    false), with the flags and arguments given; returns (exit status, standard error)."""
    if write:
        vol.write_settings()
    cmd = [vol.binary, "--passwd", vol.settings_path, "--pprof_addr", "127.0.0.1:0",
           "--retry", "1", *extra]
    r = subprocess.run(cmd, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    return r.returncode, r.stderr.decode()


def one_line(err):
    lines = err.splitlines()
    assert len(lines) == 1, err
    return lines[0]


@pytest.fixture
def vol(store, tmp_path):
    return Volume(store, tmp_path / "v")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_each_mount_point_mistake_exits_1_with_its_reason(vol, store, tmp_path):
    afile = tmp_path / "afile"
    afile.write_text("x")
    full = tmp_path / "full"
    full.mkdir()
    (full / "kept.txt").write_text("mine")
    cases = {
        "a regular file": (str(afile), "is not a directory"),
        "a missing path": (str(tmp_path / "missing"), ": No such file or directory"),
        "a non-empty directory": (str(full), "is not empty"),
    }
    for what, (path, reason) in cases.items():
        status, err = start(vol, store.bucket, path)
        assert status == 1, what
        line = one_line(err)
        assert line.startswith(f"veskfs: mount failed: mount point {path}") and reason in line, \
            (what, line)
        assert not is_mounted(path)
    assert (full / "kept.txt").read_text() == "mine"


def test_nonempty_mounts_over_files_and_a_mounted_path_is_refused(mount, store):
    first = mount()
    status, err = start(first, store.bucket, first.mountpoint)
    assert status == 1
    assert one_line(err) == f"veskfs: mount failed: mount point {first.mountpoint} is a " \
                            "mount point already"
    assert first.unmount() == 0

    with open(os.path.join(first.mountpoint, "local.txt"), "w") as f:
        f.write("hidden while mounted")
    again = mount("-o", "nonempty", mounted=False)
    again.mountpoint = first.mountpoint
    again.mount()
    assert os.listdir(again.mountpoint) == []
    assert again.unmount() == 0
    assert os.listdir(first.mountpoint) == ["local.txt"]


def test_settings_mistakes_exit_1_with_their_reason(vol, store):
    vol.write_settings()
    os.chmod(vol.settings_path, 0o644)
    status, err = start(vol, store.bucket, vol.mountpoint, write=False)
    assert status == 1
    assert one_line(err) == (f"veskfs: settings: settings file {vol.settings_path} has mode "
                             "0644: others can read the secret key in it; chmod 600 "
                             f"{vol.settings_path}")

    for lines in (["level error"], ["level error", "retry: 2"]):  # last line, or any other
        os.chmod(vol.settings_path, 0o600)
        vol.write_settings()
        with open(vol.settings_path) as f:
            bad = len(f.read().splitlines()) + 1  # the first appended line
        with open(vol.settings_path, "a") as f:
            f.write("".join(ln + "\n" for ln in lines))
        status, err = start(vol, store.bucket, vol.mountpoint, write=False)
        assert status == 1, lines
        assert one_line(err) == f"veskfs: settings: yaml: line {bad}: could not find expected ':'"
    assert not is_mounted(vol.mountpoint)


def test_a_store_where_nothing_listens_names_the_host_and_the_cause(vol, store):
    port = free_port()
    vol.extra_settings = {"endpoint": f"localhost:{port}"}
    status, err = start(vol, store.bucket, vol.mountpoint)
    assert status == 1
    line = one_line(err)
    assert f"localhost port {port}" in line and "Couldn't connect to server" in line, line
