"""Mount and shutdown: stop signals, a busy mount point, the access check with a wrong secret
key, and the layout of the program's log lines."""

import datetime
import os
import re
import signal
import subprocess

import pytest

from veskfs_mount import is_mounted, run, wait_until

# time stamp with microseconds, level word, message, call site dir/file:line (may be empty)
ENTRY = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) "
                   r"(PANIC|FATAL|ERROR|WARNING|INFO|DEBUG|TRACE|UNKNOWN) "
                   r"(.*) ((?:[^/\s]+/[^/\s]+:\d+)?)", re.S)
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} ")


def log_entries(text):
    """The log split into entries: a line without a time stamp continues the entry before it
    (a message may hold line breaks)."""
    entries = []
    for line in text.splitlines():
        if STAMP.match(line) or not entries:
            entries.append(line)
        else:
            entries[-1] += "\n" + line
    return entries


def signal_pending(pid, sig):
    """Whether sig waits, sent to process pid and not yet taken by any of its threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


def mount_fields(path):
    """(file system type, source) of the mount at path."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            if left.split()[4] == os.path.realpath(path):
                return tuple(right.split()[:2])
    return None


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_unmounts_and_the_program_exits_0(mount, sig):
    vol = mount()
    assert mount_fields(vol.mountpoint) == ("fuse.veskfs", "veskfs")
    os.mkdir(vol.path("d"))
    vol.proc.send_signal(sig)
    assert vol.proc.wait(30) == 0
    assert not is_mounted(vol.mountpoint)
    log = vol.log()
    assert "try to umount" in log and "umount succ" in log, log[-3000:]
    vol.unmount()


def test_a_busy_mount_point_is_unmounted_once_it_is_left(mount):
    vol = mount()
    os.mkdir(vol.path("d"))
    sleeper = subprocess.Popen(["sleep", "120"], cwd=vol.path("d"))
    try:
        vol.proc.send_signal(signal.SIGINT)
        # The stop handler takes the signal and tries to unmount at once.
        wait_until(lambda: not signal_pending(vol.proc.pid, signal.SIGINT),
                   what="the stop handler to take the signal")
        with pytest.raises(subprocess.TimeoutExpired):
            vol.proc.wait(2)  # the first attempts find the volume busy
        assert is_mounted(vol.mountpoint)
        assert os.listdir(vol.path()) == ["d"], "the volume keeps serving meanwhile"
    finally:
        sleeper.kill()
        sleeper.wait()
    assert vol.proc.wait(15) == 0, "a later attempt unmounts"
    assert not is_mounted(vol.mountpoint)
    assert "umount succ" in vol.log()
    vol.unmount()


def test_a_wrong_secret_key_ends_the_program_with_1_before_mounting(mount, store):
    vol = mount("--retry", "1", settings={"secret_key": "wrong" + store.secret_key},
                mounted=False)
    with pytest.raises(RuntimeError, match="exited with 1"):
        vol.mount()
    assert not is_mounted(vol.mountpoint)
    assert "See log for defail reason" in vol.log()
    assert store.secret_key not in vol.log()
    vol.unmount()


def test_without_the_access_check_a_wrong_key_mounts_and_requests_fail(mount, store):
    vol = mount("-n", "--retry", "1", settings={"secret_key": "wrong" + store.secret_key})
    assert run(["ls", vol.path()], check=False).returncode != 0


def test_log_lines_follow_the_layout(mount, store, tmp_path):
    vol = mount()
    os.mkdir(vol.path("d"))
    with open(vol.path("d", "f"), "wb") as f:
        f.write(b"x" * 1000)
    assert os.listdir(vol.path("d")) == ["f"]
    assert not os.path.exists(vol.path("missing"))
    os.unlink(vol.path("d", "f"))
    assert vol.unmount() == 0

    entries = log_entries(vol.log())
    assert len(entries) >= 5
    bad = [e for e in entries if not ENTRY.fullmatch(e)]
    assert not bad, f"entries off the layout: {bad[:5]}"
    first = datetime.datetime.strptime(ENTRY.fullmatch(entries[0]).group(1),
                                       "%Y-%m-%d %H:%M:%S.%f")
    assert abs(datetime.datetime.now() - first) < datetime.timedelta(minutes=10), \
        "time stamps are local time"
    messages = [ENTRY.fullmatch(e).group(3) for e in entries]
    options = [m for m in messages if m.startswith(f"mount point: {vol.mountpoint}, options: ")]
    assert options and "fsname=veskfs" in options[0] and "subtype=veskfs" in options[0], messages
    assert any(m.startswith("startup params: ") for m in messages)
    assert "try to umount" in messages
    assert any(m.startswith("umount succ") for m in messages)
    sites = [ENTRY.fullmatch(e).group(4) for e in entries]
    assert all(sites), "every line of the program names its call site"
    assert store.secret_key not in vol.log()
