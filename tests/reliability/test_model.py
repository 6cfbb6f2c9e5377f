"""Seeded random sequences of namespace and file operations, run on the mount and on a local
directory side by side: each step must give the same result or the same error, and the two
trees must stay equal, also after a remount. Files are only ever written whole when new."""

import errno
import os
import random
import shutil

import pytest

from conftest import SOAK

STEPS = 3000 if SOAK else 250
SEEDS = range(3) if SOAK else [1, 2]


def tree(root):
    """{relative path: size, or None for a directory}."""
    out = {}
    for top, dnames, fnames in os.walk(root):
        rel = os.path.relpath(top, root)
        for d in dnames:
            out[os.path.normpath(os.path.join(rel, d))] = None
        for f in fnames:
            out[os.path.normpath(os.path.join(rel, f))] = os.path.getsize(os.path.join(top, f))
    return out


def outcome(fn, *args):
    """The value, or the errno of the failure."""
    try:
        return ("ok", fn(*args))
    except OSError as e:
        return ("error", errno.errorcode.get(e.errno, e.errno))


def write_new(path, data):
    with open(path, "xb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Steps:
    """Picks the next operation from the reference tree, so most steps touch what exists and
    some ask for errors (names that exist, names that do not, directories that are not
    empty)."""

    def __init__(self, seed, ref):
        self.rng = random.Random(seed)
        self.ref = ref
        self.counter = 0

    def pick(self, kind):
        t = tree(self.ref)
        dirs = ["."] + [p for p, s in t.items() if s is None]
        files = [p for p, s in t.items() if s is not None]
        pool = {"dir": dirs, "file": files or dirs, "any": dirs + files}[kind]
        return self.rng.choice(pool)

    def new_name(self):
        self.counter += 1
        # Now and then a name that exists already.
        if self.rng.random() < 0.1:
            return os.path.basename(self.pick("any"))
        return f"n{self.counter}"

    def next(self):
        r = self.rng
        op = r.choice(["mkdir", "write", "write", "read", "rename", "rename", "unlink", "rmdir",
                       "listdir"])
        if op == "mkdir":
            return op, (os.path.join(self.pick("dir"), self.new_name()),)
        if op == "write":
            size = r.choice([0, 1, r.randrange(100_000)])
            return op, (os.path.join(self.pick("dir"), self.new_name()), r.randbytes(size))
        if op == "rename":
            src = self.pick(r.choice(["file", "file", "any"]))
            dst_dir = self.pick("dir")
            # Over an existing file, or to a new name.
            dst = self.pick("file") if r.random() < 0.2 else os.path.join(dst_dir,
                                                                          self.new_name())
            return op, (src, dst)
        if op in ("read", "unlink"):
            return op, (self.pick("file"),)
        return op, (self.pick("dir"),)


OPS = {
    "mkdir": lambda root, p: os.mkdir(os.path.join(root, p)),
    "write": lambda root, p, data: write_new(os.path.join(root, p), data),
    "read": lambda root, p: read(os.path.join(root, p)),
    "rename": lambda root, a, b: os.rename(os.path.join(root, a), os.path.join(root, b)),
    "unlink": lambda root, p: os.unlink(os.path.join(root, p)),
    "rmdir": lambda root, p: os.rmdir(os.path.join(root, p)),
    "listdir": lambda root, p: sorted(os.listdir(os.path.join(root, p))),
}


@pytest.mark.parametrize("seed", SEEDS)
def test_random_operations_match_a_local_directory(volume, tmp_path, seed):
    ref = tmp_path / "ref"
    ref.mkdir()
    steps = Steps(seed, str(ref))
    history, tally = [], {}
    for i in range(STEPS):
        op, args = steps.next()
        if op == "rmdir" and args[0] == ".":
            continue
        history.append((op, *[a if isinstance(a, str) else f"<{len(a)} bytes>" for a in args]))
        want = outcome(OPS[op], str(ref), *args)
        got = outcome(OPS[op], volume.mountpoint, *args)
        label = f"{op} {want[1]}" if want[0] == "error" else op
        tally[label] = tally.get(label, 0) + 1
        assert got == want, f"step {i} {history[-1]}; last steps: {history[-10:]}"
        assert tree(volume.mountpoint) == tree(str(ref)), f"step {i} {history[-1]}"
    volume.remount()
    assert tree(volume.mountpoint) == tree(str(ref)), "after the remount"
    for p, size in tree(str(ref)).items():
        if size is not None:
            assert read(os.path.join(volume.mountpoint, p)) == read(os.path.join(ref, p)), p
    print(f"\nseed {seed}: {len(history)} operations, trees equal after each: {tally}")
    shutil.rmtree(ref)
