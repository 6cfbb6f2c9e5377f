"""Browsing: trees made with mkdir -p and cp, find, ls -l and stat, a directory of 2,500
files, and listings that follow objects added, changed or removed in the store."""

import errno
import os
import time
from pathlib import Path

import pytest

from veskfs_mount import MiB, payload, run, store_keys, wait_until, write_file

# A tree as relative paths: a trailing "/" is a directory, anything else a file of that size.
TREE = {"a/b/c/one.txt": 10, "a/b/two.bin": 70_000, "a/empty": 0, "a/b/c/d/": None,
        "x/y/z/": None, "top.bin": 5 * MiB + 3, "x/with space.txt": 1234}


def build_tree(root, tmp_path):
    """Makes TREE under root with mkdir -p and cp."""
    for i, (rel, size) in enumerate(TREE.items()):
        path = os.path.join(root, rel)
        if size is None:
            run(["mkdir", "-p", path])
            continue
        run(["mkdir", "-p", os.path.dirname(path)])
        src = write_file(tmp_path / f"src{i}", payload(size, i))
        run(["cp", str(src), path])


def find_listing(root):
    """find's view of a tree: type, path and (for files) size, then the contents' digests."""
    shape = run(["find", ".", "-mindepth", "1", "-printf", r"%y %P %s\n"], cwd=root).stdout
    lines = sorted(ln if ln.startswith(b"f ") else ln.rsplit(b" ", 1)[0]
                   for ln in shape.splitlines())
    sums = run(["find", ".", "-type", "f", "-exec", "sha256sum", "{}", "+"], cwd=root).stdout
    return lines, sorted(sums.splitlines())


def test_a_tree_made_with_mkdir_p_and_cp_lists_like_a_local_copy(volume, client, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    build_tree(str(local), tmp_path)
    build_tree(volume.path(), tmp_path)
    assert find_listing(volume.path()) == find_listing(local), "before the remount"
    volume.remount()
    assert find_listing(volume.path()) == find_listing(local), "after the remount"
    want = set()
    for rel in TREE:
        parts = rel.rstrip("/").split("/")
        want |= {"/".join(parts[:i]) + "/" for i in range(1, len(parts))}
        want.add(rel)
    assert sorted(store_keys(client)) == sorted(want), "every directory has its own object"


OBJECTS = {"s/zero": 0, "s/one": 1, "s/64k": 65536, "s/64k+1": 65537, "s/owned": 10}


def test_ls_l_and_stat_show_sizes_blocks_owners_and_times(volume, client):
    for key, size in OBJECTS.items():
        meta = {"X-Zorb-Meta-Fsuid": "1234", "X-Zorb-Meta-Fsgid": "5678"} if key == "s/owned" \
            else {}
        assert client.put(key, payload(size, size), headers=meta).status == 200
    client.put("s/sub/", b"")
    mtimes = {c["Key"]: c["LastModified"] for c in client.list_objects("s/").json()["Contents"]}
    uid, gid = os.getuid(), os.getgid()

    fmt = "%n|%s|%b|%B|%o|%F|%u|%g|%a|%Y"
    for key, size in OBJECTS.items():
        out = run(["stat", "-c", fmt, volume.path(key)]).stdout.decode().strip()
        owner = (1234, 5678) if key == "s/owned" else (uid, gid)
        kind = "regular empty file" if size == 0 else "regular file"
        blocks = (size + 65535) // 65536 * 128  # 64 KiB units counted in 512-byte blocks
        assert out == (f"{volume.path(key)}|{size}|{blocks}|512|65536|{kind}|{owner[0]}|"
                       f"{owner[1]}|777|{mtimes[key]}")
    out = run(["stat", "-c", "%F|%a|%u|%g", volume.path("s/sub")]).stdout.decode().strip()
    assert out == f"directory|777|{uid}|{gid}"
    out = run(["stat", "-c", "%F|%a|%i", volume.path()]).stdout.decode().strip()
    assert out == "directory|777|1", "the root shows 0777 like any object without a mode"

    rows = {}
    for line in run(["ls", "-ln", "--time-style=+%s", volume.path("s")]).stdout.decode() \
            .splitlines()[1:]:
        perms, _links, u, g, size, mtime, name = line.split(maxsplit=6)
        rows[name] = (perms, int(u), int(g), int(size), int(mtime))
    assert rows.pop("sub")[:3] == ("drwxrwxrwx", uid, gid)
    assert rows == {k.split("/")[1]: ("-rwxrwxrwx", *((1234, 5678) if k == "s/owned" else
                                                      (uid, gid)), size, mtimes[k])
                    for k, size in OBJECTS.items()}


def test_a_directory_of_2500_files(volume, client):
    names = [f"f{i:04d}" for i in range(1, 2501)]
    run(["mkdir", volume.path("d")])
    run(["sh", "-c", 'cd "$1" && for i in $(seq -w 1 2500); do echo "$i" > "f$i"; done',
         "sh", volume.path("d")], timeout=600)

    def check():
        listed = run(["ls", "-1", volume.path("d")], env={**os.environ, "LC_ALL": "C"}).stdout
        assert listed.decode().splitlines() == names
        found = run(["find", volume.path("d"), "-type", "f"]).stdout.decode().splitlines()
        assert len(found) == 2500
        assert Path(volume.path("d", "f1234")).read_text() == "1234\n"

    check()
    volume.remount()
    check()
    keys = store_keys(client, "d/")
    assert len(keys) == 2501 and keys[0] == "d/"


def test_listings_follow_objects_added_changed_and_removed_in_the_store(mount, client):
    for key, body in (("d/", b""), ("d/a", b"first a"), ("d/b", b"b")):
        client.put(key, body)
    vol = mount("--dcache_timeout", "1s")
    assert sorted(os.listdir(vol.path("d"))) == ["a", "b"]
    assert Path(vol.path("d", "b")).read_bytes() == b"b"

    client.put("d/c", b"new c")
    client.put("d/b", b"b, longer now")
    client.delete("d/a")
    wait_until(lambda: sorted(os.listdir(vol.path("d"))) == ["b", "c"], timeout=30,
               what="the listing to show the store's changes")
    wait_until(lambda: Path(vol.path("d", "b")).read_bytes() == b"b, longer now", timeout=30,
               what="the changed object to be read")
    assert Path(vol.path("d", "c")).read_bytes() == b"new c"
    wait_until(lambda: not os.path.exists(vol.path("d", "a")), timeout=30,
               what="the removed object to be gone")


def test_another_clients_name_in_a_directory_known_whole_shows_after_dcache_timeout(mount, client):
    vol = mount("--dcache_timeout", "3s")
    start = time.monotonic()
    os.mkdir(vol.path("d"))  # made here: known whole, so misses are answered from memory
    write_file(vol.path("d", "mine"), b"mine")
    client.put("d/theirs", b"theirs")
    if time.monotonic() - start < 2:  # still within the mark on a slow machine
        assert not os.path.exists(vol.path("d", "theirs"))
        assert os.listdir(vol.path("d")) == ["mine"]
    wait_until(lambda: os.path.exists(vol.path("d", "theirs")), timeout=30,
               what="another client's name to show")
    assert Path(vol.path("d", "theirs")).read_bytes() == b"theirs"
    assert sorted(os.listdir(vol.path("d"))) == ["mine", "theirs"]


def test_own_creations_show_at_once_where_the_kernel_remembers_the_name_missing(volume):
    """The kernel keeps misses in a directory known whole as negative entries: every way of
    making the name through this volume must replace them at once."""
    os.mkdir(volume.path("d"))  # known whole: misses become negative entries
    os.mkdir(volume.path("d", "sub"))
    write_file(volume.path("d", "src"), b"moved")
    makers = {
        "created": lambda p: write_file(p, b"new"),
        "exclusive": lambda p: os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY)),
        "dir": os.mkdir,
        "link": lambda p: os.symlink("created", p),
        "fifo": os.mkfifo,
        "renamed": lambda p: os.rename(volume.path("d", "src"), p),
    }
    for name in makers:
        assert not os.path.lexists(volume.path("d", name))
    assert not os.path.lexists(volume.path("d", "sub", "x"))
    os.rename(volume.path("d", "sub"), volume.path("d", "moved"))  # its misses move with it
    for name, make in makers.items():
        make(volume.path("d", name))
    write_file(volume.path("d", "moved", "x"), b"x")
    for name in makers:
        assert os.path.lexists(volume.path("d", name)), name
    assert Path(volume.path("d", "renamed")).read_bytes() == b"moved"
    assert Path(volume.path("d", "moved", "x")).read_bytes() == b"x"
    assert sorted(os.listdir(volume.path("d"))) == sorted(
        ["created", "exclusive", "dir", "link", "fifo", "renamed", "moved"])


def test_a_name_whose_store_write_failed_is_asked_again(mount, store):
    """A write whose reply was lost may have been carried out: the name is not answered
    missing from memory, by the volume or the kernel, after it failed."""
    vol = mount("--dir_info_timeout", "60")  # the kernel's entries outlive the retries
    os.mkdir(vol.path("d"))
    assert not os.path.exists(vol.path("d", "x"))  # a negative entry now
    store.set_fault("put:drop,key=d/x/")  # stored, the answer lost
    store.set_fault("head:status=500,key=d/x/")  # and the check whether it was, failing
    with pytest.raises(OSError) as failed:
        os.mkdir(vol.path("d", "x"))
    assert failed.value.errno == errno.EIO
    store.clear_faults()
    assert os.path.isdir(vol.path("d", "x")), "the directory the store made"
