"""The log at the default level reports trouble only: ordinary use (copying a tree, looking up
names that do not exist yet, listing, renaming, removing) writes no ERROR or WARNING line, one
INFO line per change, and per-probe lines only at debug level."""

import collections
import errno
import os
import re
import tempfile

from veskfs_mount import run, write_file

TROUBLE = re.compile(r"^\S+ \S+ (ERROR|WARNING|FATAL|PANIC) ", re.M)


def make_tree(root, dirs, per_dir):
    for d in range(dirs):
        sub = os.path.join(root, f"d{d:02}", "sub")
        os.makedirs(sub)
        for i in range(per_dir):
            write_file(os.path.join(sub if i % 2 else os.path.dirname(sub), f"f{i:03}.txt"),
                       f"{d} {i}\n".encode() * (i % 7))


def trouble(vol):
    """The ERROR/WARNING lines of the volume's log, counted by call site."""
    sites = collections.Counter(ln.split(" ", 3)[2] + " " + ln.rsplit(" ", 1)[-1]
                                for ln in vol.log().splitlines() if TROUBLE.match(ln))
    return dict(sites)


def test_copying_a_1000_file_tree_logs_no_error_or_warning(volume, tmp_path):
    src = tmp_path / "tree"
    make_tree(str(src), 20, 50)
    run(["cp", "-r", str(src), volume.path("tree")], timeout=600)
    # Expected misses and ordinary calls: stat of missing names, listings, renames, removals.
    for name in ("nothing", "tree/nothing", "tree/d00/nothing/deeper"):
        assert not os.path.exists(volume.path(*name.split("/")))
    run(["ls", "-lR", volume.path("tree")])
    run(["diff", "-r", str(src), volume.path("tree")])
    os.rename(volume.path("tree", "d00", "f000.txt"), volume.path("tree", "d00", "moved.txt"))
    os.rename(volume.path("tree", "d01"), volume.path("tree", "d01-moved"))
    run(["rm", "-r", volume.path("tree", "d02")])
    # Refusals the caller asked for, and a file used after its name went (a temporary file).
    try:
        os.rename(volume.path("tree", "d03"), volume.path("tree", "d04"))
        raise AssertionError("a rename over a non-empty directory went through")
    except OSError as e:
        assert e.errno in (errno.ENOTEMPTY, errno.EEXIST), e
    with tempfile.TemporaryFile(dir=volume.path()) as f:
        f.write(b"scratch")
        f.seek(0)
        assert f.read() == b"scratch"
    volume.remount()
    run(["diff", "-r", str(src / "d03"), volume.path("tree", "d03")])
    assert volume.unmount() == 0
    assert not trouble(volume), trouble(volume)
    log = volume.log()
    # One line per change stays at info: the creations and the upload of the files.
    assert len(re.findall(r" INFO create \[\d+ tree/\S+\] dir\?:false ", log)) == 1000
    assert len(re.findall(r" INFO putBlob ", log)) >= 1000
    assert not re.search(r" INFO send headfile req", log), "probes are debug lines"


def test_a_debug_run_still_shows_the_probes(mount):
    vol = mount("--level", "debug")
    assert not os.path.exists(vol.path("missing.txt"))
    with open(vol.path("new.txt"), "w") as f:
        f.write("x")
    assert vol.unmount() == 0
    log = vol.log()
    assert re.search(r" DEBUG send headfile req to check missing\.txt", log), log[-3000:]
    assert not trouble(vol), trouble(vol)
