"""Sixteen processes at once creating, writing, reading, listing, renaming and removing, in
shared and separate directories: nothing hangs, nothing fails but the races between them,
and afterwards the tree of a fresh mount is the tree in the store, with every file's bytes as
written."""

import json
import os
import subprocess
import sys
import time

from conftest import SOAK, thread_stacks
from churn_worker import content
from veskfs_mount import store_keys

WORKERS = 16
SECONDS = 300 if SOAK else 20
# Past this the run counts as hung and the watchdog dumps the file system's threads.
GRACE = 60
# No single operation may take longer (a read of a file removed meanwhile retries for seconds).
OP_BOUND = 30


def mount_tree(root):
    dirs, files = set(), {}
    for top, dnames, fnames in os.walk(root):
        rel = os.path.relpath(top, root)
        for d in dnames:
            dirs.add(d if rel == "." else f"{rel}/{d}")
        for f in fnames:
            key = f if rel == "." else f"{rel}/{f}"
            files[key] = os.path.getsize(os.path.join(top, f))
    return dirs, files


def store_tree(client):
    dirs, files = set(), {}
    for key in store_keys(client):
        if key.endswith("/"):
            dirs.add(key[:-1])
        else:
            files[key] = int(client.head(key).header("content-length"))
        parts = key.rstrip("/").split("/")
        dirs.update("/".join(parts[:n]) for n in range(1, len(parts)))
    return dirs, files


def test_sixteen_processes_at_once_leave_the_mount_equal_to_the_store(store, volume):
    for d in ["shared", *[f"w{i}" for i in range(WORKERS)]]:
        os.mkdir(volume.path(d))
    worker = os.path.join(os.path.dirname(__file__), "churn_worker.py")
    procs = [subprocess.Popen([sys.executable, worker, volume.mountpoint, str(i), str(SECONDS),
                               "7"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for i in range(WORKERS)]
    deadline = time.monotonic() + SECONDS + GRACE
    hung = []
    for p in procs:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            hung.append(p)
    if hung:
        stacks = thread_stacks(volume.proc.pid)
        for p in hung:
            p.kill()
        raise AssertionError(f"{len(hung)} workers still running after {SECONDS + GRACE}s; "
                             f"veskfs threads:\n{stacks}")

    summaries = []
    for p in procs:
        out, err = p.communicate()
        assert p.returncode == 0, err.decode(errors="replace")[-2000:]
        summaries.append(json.loads(out))
    total = sum(sum(s["ops"].values()) for s in summaries)
    longest = max(tuple(s["longest"]) for s in summaries)
    errors = [e for s in summaries for e in s["errors"]]
    by_kind = {}
    for s in summaries:
        for k, n in s["ops"].items():
            by_kind[k] = by_kind.get(k, 0) + n
    print(f"\n{WORKERS} processes, {SECONDS}s: {total} operations {by_kind}, "
          f"longest {longest[0]:.2f}s ({longest[1:]}), unexpected errors: {len(errors)}")
    assert not errors, errors
    assert longest[0] < OP_BOUND, f"an operation took {longest}"

    volume.remount()
    dirs, files = mount_tree(volume.mountpoint)
    want_dirs, want_files = store_tree(store.client())
    assert dirs == want_dirs
    assert files == want_files
    corrupt = []
    for key in files:
        with open(volume.path(*key.split("/")), "rb") as f:
            if f.read() != content(os.path.basename(key)):
                corrupt.append(key)
    print(f"files checked after remount: {len(files)}, corrupt: {len(corrupt)}")
    assert not corrupt
