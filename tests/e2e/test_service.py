"""veskfs as a service: in the background as mount(8) starts it (the command returns once the
volume is mounted, its log goes to files, umount ends it), and under a service manager that
waits for READY=1 and hears STOPPING=1 (the notify socket played by the test)."""

import errno
import glob
import os
import signal
import socket
import subprocess

from veskfs_mount import is_mounted, run, wait_until


def daemon_pids(mountpoint):
    """veskfs processes serving mountpoint."""
    pids = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if mountpoint.encode() in words and any(w.endswith(b"veskfs") for w in words[:1]):
            pids.append(int(cmdline.split("/")[2]))
    return pids


def test_in_the_background_the_command_returns_once_mounted_and_umount_ends_it(
        mount, client, tmp_path):
    vol = mount(mounted=False)
    vol.write_settings()
    logs = tmp_path / "logs"
    helper = tmp_path / "mount.fuse.veskfs"  # the name mount(8) looks for
    os.symlink(vol.binary, helper)
    r = subprocess.run([str(helper), vol.bucket, vol.mountpoint, "-o",
                        f"rw,_netdev,passwd={vol.settings_path},log_dir={logs},"
                        "pprof_addr=127.0.0.1:0"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert is_mounted(vol.mountpoint), "mounted before the command returned"
    assert r.stdout == b"" and r.stderr == b""
    pids = daemon_pids(vol.mountpoint)
    assert len(pids) == 1, pids
    with open(vol.path("f.txt"), "wb") as f:
        f.write(b"from the background")
    run(["umount", vol.mountpoint])
    wait_until(lambda: not os.path.exists(f"/proc/{pids[0]}"), what="veskfs to end")
    assert client.get("f.txt").body == b"from the background"
    log = (logs / f"veskfs-{vol.bucket}.log").read_text()
    assert " INFO mount point, bool:true " in log and " INFO putBlob f.txt " in log, log


def test_a_failure_in_the_background_exits_1_with_the_reason(mount, tmp_path):
    vol = mount(mounted=False)
    vol.write_settings()
    missing = str(tmp_path / "missing")
    r = subprocess.run([vol.binary, "--passwd", vol.settings_path, "--log_dir",
                        str(tmp_path / "logs"), vol.bucket, missing],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.decode() == \
        f"veskfs: mount failed: mount point {missing}: No such file or directory\n"


def test_the_notify_socket_hears_ready_after_the_mount_and_stopping_at_the_unmount(
        mount, client, tmp_path):
    vol = mount(mounted=False)
    vol.write_settings()
    path = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(30)
    # As systemd starts it (no -f): in the foreground, since the manager waits for READY=1.
    proc = subprocess.Popen([vol.binary, "--passwd", vol.settings_path, "--pprof_addr",
                             "127.0.0.1:0", vol.bucket, vol.mountpoint],
                            env={**os.environ, "NOTIFY_SOCKET": path},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert sock.recv(4096) == b"READY=1"
        assert is_mounted(vol.mountpoint), "ready means mounted"
        with open(vol.path("g.txt"), "wb") as f:
            f.write(b"up")
        proc.send_signal(signal.SIGTERM)
        assert sock.recv(4096) == b"STOPPING=1"
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        sock.close()
    assert not is_mounted(vol.mountpoint)
    assert client.get("g.txt").body == b"up"


def test_ro_mounts_a_volume_the_kernel_keeps_unchanged(mount, client):
    client.put("kept.txt", b"as it was")
    vol = mount("-o", "ro")
    with open(vol.path("kept.txt"), "rb") as f:
        assert f.read() == b"as it was"
    for change in (lambda: open(vol.path("new.txt"), "wb"), lambda: os.mkdir(vol.path("d")),
                   lambda: os.unlink(vol.path("kept.txt"))):
        try:
            change()
        except OSError as e:
            assert e.errno == errno.EROFS
        else:
            raise AssertionError("a change of a read-only volume went through")
    assert sorted(c["Key"] for c in client.list_objects().json()["Contents"]) == ["kept.txt"]
