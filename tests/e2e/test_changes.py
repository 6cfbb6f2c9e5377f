"""Changes of existing files with ordinary programs: replacing by truncation, appending, editing
in place (staged on local disk and uploaded at close), sparse copies, and files that are used
after their name went. Every result is checked in the store and again after a remount."""

import errno
import os
import subprocess
import sys

import pytest

from veskfs_mount import MiB, assert_object, payload, run, store_keys, write_file

OLD = payload(100_000, 3)


def check(volume, client, key, want):
    """The object holds `want`, and so does the file after a remount."""
    assert_object(client, key, want)
    volume.remount()
    with open(volume.path(key), "rb") as f:
        assert f.read() == want


def sh(script, *args):
    return run(["bash", "-c", script, "bash", *args])


def py(code, *args):
    return run([sys.executable, "-c", code, *args])


# (what, command on the path, expected content from the old one)
CHANGES = [
    ("append", lambda p, t: sh('echo x >> "$1"', p), lambda old: old + b"x\n"),
    ("cp over it", lambda p, t: run(["cp", str(write_file(t / "o.bin", b"other")), p]),
     lambda old: b"other"),
    ("python open w", lambda p, t: py("import sys; open(sys.argv[1], 'w').write('new')", p),
     lambda old: b"new"),
    ("colon redirect", lambda p, t: sh(': > "$1"', p), lambda old: b""),
    ("truncate -s 0", lambda p, t: run(["truncate", "-s", "0", p]), lambda old: b""),
    ("truncate -s grows", lambda p, t: run(["truncate", "-s", str(len(OLD) + 100), p]),
     lambda old: old + bytes(100)),
    ("truncate -s 3", lambda p, t: run(["truncate", "-s", "3", p]), lambda old: old[:3]),
    ("update in place", lambda p, t: py("import sys; f = open(sys.argv[1], 'r+b'); "
                                        "f.seek(10); f.write(b'new'); f.close()", p),
     lambda old: old[:10] + b"new" + old[13:]),
    ("vim -es", lambda p, t: run(["vim", "-es", "-u", "/usr/share/vim/vim90/defaults.vim",
                                  "-c", "1s/^/edited /", "-c", "wq", p]),
     lambda old: b"edited " + old),
]


@pytest.mark.parametrize("origin", ["store", "volume"])
@pytest.mark.parametrize("what,change,want", CHANGES, ids=[c[0] for c in CHANGES])
def test_programs_change_existing_files(volume, store, tmp_path, origin, what, change, want):
    client = store.client()
    old = OLD if what != "vim -es" else b"line one\nline two\n"
    if origin == "store":
        client.put("f.bin", old)
    else:
        run(["cp", str(write_file(tmp_path / "f.bin", old)), volume.path("f.bin")])
    change(volume.path("f.bin"), tmp_path)
    check(volume, client, "f.bin", want(old))


def test_appends_to_a_multipart_object(volume, store, tmp_path):
    client = store.client()
    old = payload(9 * MiB + 5, 4)
    run(["cp", str(write_file(tmp_path / "big.bin", old)), volume.path("big.bin")])
    volume.remount()
    add = payload(MiB, 5)
    with open(volume.path("big.bin"), "ab") as f:
        f.write(add)
    check(volume, client, "big.bin", old + add)


def test_cp_a_twice_and_rsync_inplace(volume, store, tmp_path):
    client = store.client()
    src = tmp_path / "src"
    src.mkdir()
    write_file(src / "a.txt", b"first\n")
    write_file(src / "b.bin", payload(5 * MiB, 6))
    dst = volume.path("tree")
    run(["cp", "-a", str(src), dst])
    write_file(src / "a.txt", b"second version\n")
    run(["cp", "-a", str(src) + "/.", dst])
    assert_object(client, "tree/a.txt", b"second version\n")
    changed = bytearray(payload(5 * MiB, 6))
    changed[3 * MiB:3 * MiB + 4] = b"RSYN"
    write_file(src / "b.bin", bytes(changed))
    # -I: the volume keeps no mtimes yet, so the quick check would skip the file.
    run(["rsync", "-I", "--inplace", "--no-whole-file", str(src / "b.bin"),
         volume.path("tree/b.bin")])
    check(volume, client, "tree/b.bin", bytes(changed))
    run(["diff", "-r", str(src), dst])


@pytest.mark.parametrize("origin", ["store", "volume"])
def test_a_change_through_a_read_write_handle_reads_back_at_once(volume, store, origin):
    """The handle read the stored version before it wrote: the next open on this volume reads
    the new content, not a stale-handle error (sqlite3 then cat does this)."""
    old = b"hello world\n"
    if origin == "store":
        store.client().put("rw.txt", old)
    else:
        write_file(volume.path("rw.txt"), old)
    with open(volume.path("rw.txt"), "rb") as f:
        assert f.read() == old
    with open(volume.path("rw.txt"), "r+b") as f:
        assert f.read(5) == old[:5]
        f.seek(0)
        f.write(b"HELLO")
    for _ in range(2):
        with open(volume.path("rw.txt"), "rb") as f:
            assert f.read() == b"HELLO world\n"
    check(volume, store.client(), "rw.txt", b"HELLO world\n")


def test_sqlite_database_survives_a_remount(volume):
    db = volume.path("app.db")
    run(["sqlite3", db, "create table t(k integer primary key, v text);"
         "insert into t(v) values ('one'), ('two');"])
    run(["sqlite3", db, "insert into t(v) values ('three'); update t set v = 'TWO' where k = 2;"])
    volume.remount()
    out = run(["sqlite3", db, "select k, v from t order by k;"]).stdout
    assert out == b"1|one\n2|TWO\n3|three\n"
    assert run(["sqlite3", db, "pragma integrity_check;"]).stdout == b"ok\n"


def test_git_clone_branch_commit_and_status_after_remount(volume, tmp_path):
    origin = tmp_path / "origin"
    origin.mkdir()
    env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@x",
           "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@x", "HOME": str(tmp_path)}
    git = lambda *a, cwd: run(["git", *a], cwd=cwd, env=env)  # noqa: E731
    git("init", "-q", "-b", "main", cwd=origin)
    write_file(origin / "readme", b"hello\n")
    git("add", "readme", cwd=origin)
    git("commit", "-q", "-m", "first", cwd=origin)
    clone = volume.path("clone")
    git("clone", "-q", str(origin), clone, cwd=tmp_path)
    git("checkout", "-q", "-b", "topic", cwd=clone)
    write_file(os.path.join(clone, "readme"), b"hello again\n")
    git("commit", "-q", "-am", "second", cwd=clone)
    volume.remount()
    assert git("status", "--porcelain", cwd=clone).stdout == b""
    assert git("log", "--format=%s", cwd=clone).stdout == b"second\nfirst\n"
    assert git("rev-parse", "--abbrev-ref", "HEAD", cwd=clone).stdout == b"topic\n"
    run(["git", "-C", clone, "fsck", "--no-progress"], env=env)


@pytest.mark.parametrize("how", ["cp --sparse=always", "dd seek"])
def test_files_with_holes(volume, store, tmp_path, how):
    """100 MiB with a 90 MiB hole: every part the writer skipped goes up as zeros."""
    client = store.client()
    if how == "dd seek":
        run(["dd", "if=/dev/zero", f"of={volume.path('h.bin')}", "bs=1M", "seek=10", "count=1",
             "status=none"])
        want = bytes(11 * MiB)
    else:
        src = tmp_path / "sparse.bin"
        with open(src, "wb") as f:
            f.write(payload(5 * MiB, 7))
            f.seek(95 * MiB)
            f.write(payload(5 * MiB, 8))
        want = src.read_bytes()
        run(["cp", "--sparse=always", str(src), volume.path("h.bin")])
    assert client.head("h.bin").header("content-length") == str(len(want))
    got = client.get("h.bin").body
    assert got == want
    volume.remount()
    run(["cmp", "-", volume.path("h.bin")], input=want)


def test_open_files_outlive_their_name(volume, store):
    """TemporaryFile unlinks at once; a reader keeps a removed object's bytes; nothing goes up."""
    code = """
import os, sys, tempfile
with tempfile.TemporaryFile(dir=sys.argv[1]) as f:
    data = os.urandom(6 * 1024 * 1024 + 11)
    f.write(data)
    f.flush()
    assert os.fstat(f.fileno()).st_nlink == 0
    assert os.fstat(f.fileno()).st_size == len(data)
    assert f.seek(0, os.SEEK_END) == len(data)
    f.seek(0)
    assert f.read() == data
    assert os.pread(f.fileno(), 4, 100) == data[100:104]
old = open(os.path.join(sys.argv[1], "kept.bin"), "rb")
os.unlink(os.path.join(sys.argv[1], "kept.bin"))
assert old.read() == b"kept bytes"
assert os.fstat(old.fileno()).st_nlink == 0
old.close()
over = open(os.path.join(sys.argv[1], "over.bin"), "rb")
os.rename(os.path.join(sys.argv[1], "new.bin"), os.path.join(sys.argv[1], "over.bin"))
assert over.read() == b"replaced bytes"
over.close()
print("ok")
"""
    client = store.client()
    client.put("kept.bin", b"kept bytes")
    client.put("over.bin", b"replaced bytes")
    client.put("new.bin", b"new")
    assert py(code, volume.mountpoint).stdout == b"ok\n"
    assert store_keys(client) == ["over.bin"]
    assert_object(client, "over.bin", b"new")
    volume.remount()
    assert os.listdir(volume.mountpoint) == ["over.bin"]


def test_a_staged_file_renamed_while_open_goes_up_under_its_new_name(volume, store):
    client = store.client()
    client.put("a.bin", OLD)
    with open(volume.path("a.bin"), "r+b") as f:
        f.write(b"changed")
        os.rename(volume.path("a.bin"), volume.path("b.bin"))
        f.write(b" again")
    assert client.head("a.bin").status == 404
    check(volume, client, "b.bin", b"changed again" + OLD[13:])


def test_a_full_staging_disk_fails_the_write_and_keeps_the_object(mount, store, tmp_path):
    local = tmp_path / "small-disk"
    local.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", str(local)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs mount here")
    try:
        vol = mount(settings={"local_path": str(local) + "/"})
        client = store.client()
        old = payload(5 * MiB, 12)
        client.put("f.bin", old)
        r = run(["bash", "-c", 'echo more >> "$1"', "bash", vol.path("f.bin")], check=False)
        assert r.returncode != 0 and b"No space left on device" in r.stderr, r.stderr
        check(vol, client, "f.bin", old)
        vol.unmount()
    finally:
        subprocess.run(["umount", str(local)])


def test_staged_copies_live_in_the_volume_directory_and_the_old_one_goes_when_empty(
        mount, store, tmp_path):
    local = tmp_path / "local"
    vol = mount(settings={"local_path": str(local) + "/"}, mounted=False)
    old = local / "staging" / vol.bucket  # where earlier versions staged
    old.mkdir(parents=True)
    (old / "stray").write_bytes(b"not ours to remove")
    vol.mount()
    staging = list(local.glob("v-*/staging"))
    assert len(staging) == 1, sorted(str(p) for p in local.rglob("*"))
    assert os.stat(staging[0]).st_mode & 0o777 == 0o700
    assert os.stat(staging[0].parent).st_mode & 0o777 == 0o700
    assert (old / "stray").exists(), "an old directory with anything in it stays"

    client = store.client()
    client.put("f.bin", OLD)
    sh('echo x >> "$1"', vol.path("f.bin"))
    assert_object(client, "f.bin", OLD + b"x\n")

    (old / "stray").unlink()
    vol.remount()
    assert not (local / "staging").exists(), "the empty old directory goes"
    assert list(local.glob("v-*/staging")) == staging


def test_staging_off_refuses_changes_in_place(mount, store):
    vol = mount("--staging_limit", "0")
    client = store.client()
    client.put("f.bin", OLD)
    r = run(["bash", "-c", 'echo more >> "$1"', "bash", vol.path("f.bin")], check=False)
    assert r.returncode != 0 and b"Operation not supported" in r.stderr
    assert "change of an existing file refused: staging is off" in vol.log()
    # Replacing needs no staging.
    sh('echo new > "$1"', vol.path("f.bin"))
    check(vol, client, "f.bin", b"new\n")


def test_sequential_mode_refuses_what_it_cannot_do(mount, store):
    """Handles write from their start only: a truncation to 0 through a handle replaces the
    file at its close; a cut, an append or a truncation by name fail, never silently."""
    vol = mount("--disable_writeback")
    client = store.client()
    client.put("f.bin", OLD)
    path = vol.path("f.bin")
    for cmd in (["truncate", "-s", "3", path], ["bash", "-c", 'echo x >> "$1"', "bash", path],
                [sys.executable, "-c", "import os, sys; os.truncate(sys.argv[1], 0)", path]):
        r = run(cmd, check=False)
        assert r.returncode != 0 and b"Operation not supported" in r.stderr, cmd
    assert_object(client, "f.bin", OLD)
    run(["truncate", "-s", "0", path])
    assert_object(client, "f.bin", b"")
    sh('echo new > "$1"', path)
    check(vol, client, "f.bin", b"new\n")


@pytest.mark.parametrize("operation", ["put", "mppart", "mpfinish"])
def test_a_failed_replacing_upload_keeps_the_old_object(mount, store, tmp_path, operation):
    vol = mount("--retry", "1")
    client = store.client()
    # One request or a multipart upload, for the replacement and the change in place alike.
    old = payload(9 * MiB if operation != "put" else 100_000, 9)
    run(["cp", str(write_file(tmp_path / "f.bin", old)), vol.path("f.bin")])
    new = payload(6 * MiB if operation != "put" else 1000, 10)
    store.set_fault(f"{operation}:status=500,key=f.bin")
    try:
        r = run(["cp", str(write_file(tmp_path / "n.bin", new)), vol.path("f.bin")], check=False)
        assert r.returncode != 0, "the close must report the failed upload"
        # A change in place fails the same way at its fsync.
        with pytest.raises(OSError) as e:
            with open(vol.path("f.bin"), "r+b") as f:
                f.write(b"x")
                os.fsync(f.fileno())
        assert e.value.errno == errno.EIO
    finally:
        store.clear_faults()
    check(vol, client, "f.bin", old)


KILLED_WRITER = """
import os, sys
f = open(sys.argv[1], sys.argv[2])
f.seek(0, 2)
f.write(b"n" * int(sys.argv[3]))
print("written", flush=True)
sys.stdin.readline()
f.close()
"""


@pytest.mark.parametrize("mode", ["wb", "r+b"], ids=["replace", "change in place"])
def test_kill_during_a_change_leaves_the_old_object(volume, store, tmp_path, mode):
    client = store.client()
    old = payload(9 * MiB, 11)
    run(["cp", str(write_file(tmp_path / "f.bin", old)), volume.path("f.bin")])
    writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, volume.path("f.bin"), mode,
                               str(5 * MiB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"written\n"
        volume.proc.kill()
        volume.proc.wait()
    finally:
        writer.kill()
        writer.wait()
    volume.unmount()
    assert_object(client, "f.bin", old)
    volume.mount()
    with open(volume.path("f.bin"), "rb") as f:
        assert f.read() == old
