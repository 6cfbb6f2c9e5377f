"""What programs keep for their users: errors they look for, modes, owners, times, symbolic
links and special files, each checked on the mount that made it and again after a remount,
where the attributes come from a fresh listing of the store."""

import errno
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from veskfs_mount import Volume, payload, run, write_file

NOBODY = 65534


def as_nobody(cmd, **kw):
    return run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd],
               **kw)


def attrs(root):
    """Every name below root (the root too, as "."), found by listing, with its lstat."""
    out, root = {}, str(root)
    for d, dirs, files in os.walk(root):
        for name in ["."] if d == root else []:
            st = os.lstat(d)
            out[name] = ("d", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, 0, st.st_mtime_ns,
                         None)
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            kind = stat.filemode(st.st_mode)[0]
            size = st.st_size if kind == "-" else 0
            target = os.readlink(p) if kind == "l" else None
            # Linux keeps no mode for a link: it always shows 0777.
            mode = stat.S_IMODE(st.st_mode) if kind != "l" else 0o777
            out[os.path.relpath(p, root)] = (kind, mode, st.st_uid, st.st_gid, size,
                                             st.st_mtime_ns, target)
    return out


def make_tree(root, files=40):
    """A tree with modes, owners, times and links of every kind: files in three levels,
    links to files, to directories and dangling, an empty directory."""
    for i in range(files):
        d = root / f"d{i % 4}" / f"s{i % 3}"
        d.mkdir(parents=True, exist_ok=True)
        p = write_file(d / f"f{i}.txt", payload(i * 37 % 3000, i))
        os.chmod(p, [0o644, 0o600, 0o755, 0o640, 0o4755][i % 5])
        os.chown(p, 1000 + i % 3, 2000 + i % 2)
        os.utime(p, ns=(1_500_000_000_123_456_789 + i * 1_000_000_007,) * 2)
    (root / "empty").mkdir()
    os.symlink("d0/s0/f0.txt", root / "to-file")
    os.symlink("d1", root / "to-dir")
    os.symlink("../nowhere", root / "d2" / "dangling")
    os.chmod(root / "d3", 0o750)
    for i, link in enumerate(["to-file", "to-dir", "d2/dangling"]):
        os.utime(root / link, ns=(1_300_000_000_000_000_003 + i,) * 2, follow_symlinks=False)
    for d, dirs, _ in os.walk(root, topdown=False):
        for name in dirs:
            if not os.path.islink(os.path.join(d, name)):
                os.utime(os.path.join(d, name), ns=(1_400_000_000_000_000_001,) * 2)
    os.utime(root, ns=(1_400_000_000_000_000_002,) * 2)
    return root


def test_errors_programs_look_for(volume, client):
    with pytest.raises(OSError) as e:
        os.mkdir(volume.path("n" * 256))
    assert e.value.errno == errno.ENAMETOOLONG
    with pytest.raises(OSError) as e:
        open(volume.path("n" * 256), "w")
    assert e.value.errno == errno.ENAMETOOLONG
    with pytest.raises(OSError) as e:
        os.unlink(volume.path("n" * 256))
    assert e.value.errno == errno.ENAMETOOLONG
    os.mkdir(volume.path("n" * 255))
    run(["touch", volume.path("f")])
    with pytest.raises(OSError) as e:
        os.link(volume.path("f"), volume.path("g"))
    assert e.value.errno == errno.EPERM
    volume.remount()
    assert sorted(os.listdir(volume.path())) == ["f", "n" * 255]


def test_rsync_a_twice_sends_nothing_the_second_time(volume, tmp_path):
    src = make_tree(tmp_path / "src", files=300)
    dst = volume.path("dst")
    run(["rsync", "-a", f"{src}/", f"{dst}/"])
    want = attrs(src)
    assert attrs(dst) == want
    assert run(["rsync", "-ai", f"{src}/", f"{dst}/"]).stdout == b""
    volume.remount()
    assert attrs(dst) == want
    out = run(["rsync", "-ai", "--stats", f"{src}/", f"{dst}/"]).stdout.decode()
    assert "Number of regular files transferred: 0" in out, out
    assert run(["rsync", "-ai", f"{src}/", f"{dst}/"]).stdout == b""


def test_tar_x_reproduces_times_links_and_modes(volume, tmp_path):
    src = make_tree(tmp_path / "src")
    archive = tmp_path / "a.tar"
    run(["tar", "--format=posix", "-cf", str(archive), "-C", str(src), "."])
    os.mkdir(volume.path("x"))
    run(["tar", "-xpf", str(archive), "-C", volume.path("x")])
    assert run(["tar", "-df", str(archive), "-C", volume.path("x")]).stdout == b""
    volume.remount()
    assert run(["tar", "-df", str(archive), "-C", volume.path("x")]).stdout == b""
    assert attrs(volume.path("x")) == attrs(src)


def test_cp_keeps_times_and_touch_sets_them(volume, tmp_path):
    src = write_file(tmp_path / "src", payload(5000, 3))
    os.utime(src, ns=(1_600_000_000_000_000_000, 1_600_000_000_987_654_321))
    big = write_file(tmp_path / "big", payload(9 * 1024 * 1024, 4))  # a multipart upload
    os.utime(big, ns=(1_600_000_000_000_000_000, 1_600_000_001_000_000_001))
    os.chmod(big, 0o640)
    run(["cp", "-p", str(src), volume.path("copy")])
    run(["cp", "-p", str(big), volume.path("big")])
    run(["touch", "-d", "2020-01-01 00:00:00 UTC", volume.path("touched")])
    run(["touch", volume.path("copy2")])
    run(["touch", "-d", "2020-01-01 00:00:00 UTC", volume.path("copy2")])
    for remounted in (False, True):
        assert os.stat(volume.path("copy")).st_mtime_ns == 1_600_000_000_987_654_321
        st = os.stat(volume.path("big"))
        assert (st.st_mtime_ns, stat.S_IMODE(st.st_mode)) == (1_600_000_001_000_000_001, 0o640)
        for name in ("touched", "copy2"):
            st = os.stat(volume.path(name))
            assert (st.st_mtime, st.st_atime) == (1577836800, 1577836800), name
        out = run(["ls", "-l", "--time-style=+%F", volume.path()]).stdout.decode()
        assert out.count(" 2020-01-01 ") == 2, out
        volume.remount()


@pytest.mark.parametrize("args,size", [(("--disable_writeback",), 5000),
                                       (("--disable_writeback",), 9 * 1024 * 1024),
                                       (("-l", "-p", "{cache}"), 5000)],
                         ids=["sequential", "sequential multipart", "local cache"])
def test_the_other_write_paths_keep_them_too(mount, tmp_path, args, size):
    vol = mount(*[a.format(cache=tmp_path / "cache") for a in args])
    src = write_file(tmp_path / "src", payload(size, 5))
    os.chmod(src, 0o604)
    os.utime(src, ns=(1_600_000_000_000_000_000, 1_600_000_002_000_000_002))
    run(["cp", "-p", str(src), vol.path("f")])
    vol.remount()
    st = os.stat(vol.path("f"))
    assert (st.st_size, st.st_mtime_ns, stat.S_IMODE(st.st_mode)) == \
        (size, 1_600_000_002_000_000_002, 0o604)


@pytest.fixture
def shared_volume(store):
    """A volume mounted with allow_other and default_permissions where other users can reach
    it: pytest's own temporary directories are its user's only, and it resets their modes."""
    workdir = tempfile.mkdtemp(prefix="veskfs-e2e-", dir="/tmp")
    os.chmod(workdir, 0o711)
    vol = Volume(store, workdir, args=("-o", "allow_other,default_permissions"))
    try:
        vol.mount()
        yield vol
        assert vol.unmount() == 0
    finally:
        if vol.proc is not None:
            vol.unmount()
        shutil.rmtree(workdir, ignore_errors=True)


def test_modes_and_owners_and_other_users(shared_volume):
    vol = shared_volume
    run(["sh", "-c", f"echo secret > {vol.path('f')}; echo open > {vol.path('g')}"])
    run(["chmod", "600", vol.path("f")])
    run(["chmod", "644", vol.path("g")])
    os.mkdir(vol.path("pub"))
    os.chmod(vol.path("pub"), 0o777)
    as_nobody(["touch", vol.path("pub", "theirs")])
    as_nobody(["mkdir", vol.path("pub", "their-dir")])
    for remounted in (False, True):
        assert stat.S_IMODE(os.stat(vol.path("f")).st_mode) == 0o600
        assert "-rw------- " in run(["ls", "-l", vol.path("f")]).stdout.decode()
        refused = as_nobody(["cat", vol.path("f")], check=False)
        assert refused.returncode != 0 and b"Permission denied" in refused.stderr
        assert as_nobody(["cat", vol.path("g")]).stdout == b"open\n"
        for name in ("theirs", "their-dir"):
            st = os.stat(vol.path("pub", name))
            assert (st.st_uid, st.st_gid) == (NOBODY, NOBODY), name
        assert as_nobody(["touch", vol.path("f")], check=False).returncode != 0
        vol.remount()


def test_links_cp_a_and_a_venv(volume, tmp_path):
    os.symlink("some/where/else", volume.path("l"))
    assert os.readlink(volume.path("l")) == "some/where/else"
    assert run(["readlink", volume.path("l")]).stdout == b"some/where/else\n"
    src = make_tree(tmp_path / "src")
    run(["cp", "-a", str(src), volume.path("copy")])
    want = attrs(src)
    assert attrs(volume.path("copy")) == want
    assert open(volume.path("copy", "to-file"), "rb").read() == \
        open(src / "d0" / "s0" / "f0.txt", "rb").read()
    run(["/usr/bin/python3", "-m", "venv", "--without-pip", volume.path("venv")])
    assert os.readlink(volume.path("venv", "lib64")) == "lib"
    prefix = run([volume.path("venv", "bin", "python"), "-c", "import sys; print(sys.prefix)"])
    assert prefix.stdout.decode().strip() == volume.path("venv")
    os.rename(volume.path("l"), volume.path("m"))
    volume.remount()
    assert os.readlink(volume.path("m")) == "some/where/else"
    assert not os.path.lexists(volume.path("l"))
    assert attrs(volume.path("copy")) == want
    assert os.readlink(volume.path("venv", "lib64")) == "lib"
    run([volume.path("venv", "bin", "python"), "-c", "import sys"])
    os.unlink(volume.path("m"))
    volume.remount()
    assert not os.path.lexists(volume.path("m"))


def test_a_fifo_carries_data_between_a_writer_and_a_reader(volume, client):
    run(["mkfifo", "-m", "640", volume.path("p")])
    for remounted in (False, True):
        st = os.stat(volume.path("p"))
        assert stat.S_ISFIFO(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o640
        writer = subprocess.Popen(["sh", "-c", f"echo through the pipe > {volume.path('p')}"])
        got = run(["cat", volume.path("p")], timeout=20).stdout
        assert writer.wait(timeout=20) == 0
        assert got == b"through the pipe\n"
        volume.remount()
    assert client.head("p").status == 200, "another client sees an empty object"
    run(["mknod", "-m", "600", volume.path("null"), "c", "1", "3"])
    volume.remount()
    st = os.lstat(volume.path("null"))
    assert stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 1 and os.minor(st.st_rdev) == 3


def test_objects_of_other_clients_keep_0777_and_the_stores_time(volume, client):
    assert client.put("other/file.txt", b"data").status == 200
    stored = {c["Key"]: c["LastModified"] for c in client.list_objects("other/").json()["Contents"]}
    for remounted in (False, True):
        st = os.stat(volume.path("other", "file.txt"))
        assert stat.S_IMODE(st.st_mode) == 0o777
        assert st.st_mtime == stored["other/file.txt"]
        assert stat.S_IMODE(os.stat(volume.path("other")).st_mode) == 0o777
        assert stat.S_IMODE(os.stat(volume.path()).st_mode) == 0o777
        volume.remount()
