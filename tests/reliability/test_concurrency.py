"""Sixteen processes at once creating, writing, reading, listing, renaming and removing, in
shared and separate directories: nothing hangs, nothing fails but the races between them,
and afterwards the tree of a fresh mount is the tree in the store, with every file's bytes as
written."""

import json
import os
import subprocess
import sys
import threading
import time

from conftest import SOAK, thread_stacks
from churn_worker import content
from veskfs_mount import store_keys

# VESKFS_WORKERS raises it for a run that measures the volume under more load.
WORKERS = int(os.environ.get("VESKFS_WORKERS", "16"))
SECONDS = 300 if SOAK else 20
# Past this the run counts as hung and the watchdog dumps the file system's threads.
GRACE = 60
# No single operation may take longer (a read of a file removed meanwhile retries for seconds).
OP_BOUND = 30
# A directory nobody writes, listed (ls -l) while the load runs: its time shows whether a
# listing waits behind the others' uploads.
QUIET_FILES = 1000
# How long the volume idles after the load before its threads, descriptors and memory are
# read: long enough for idle pools to shrink. VESKFS_FIGURES=1 (or the soak) waits longer.
IDLE = 70 if SOAK or os.environ.get("VESKFS_FIGURES") == "1" else 3


def process_figures(pid):
    """Threads, open descriptors and resident memory (MiB) of a process."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    return {"threads": int(status["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_mib": int(status["VmRSS"].split()[0]) // 1024}


class LoadSampler(threading.Thread):
    """Samples the volume's figures and times a listing of the quiet directory once a second
    until stopped; keeps the peaks and the listing times."""

    def __init__(self, pid, quiet):
        super().__init__(daemon=True)
        self.pid, self.quiet = pid, quiet
        self.peak = {"threads": 0, "fds": 0, "rss_mib": 0}
        self.listings = []
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            for k, v in process_figures(self.pid).items():
                self.peak[k] = max(self.peak[k], v)
            start = time.monotonic()
            for name in os.listdir(self.quiet):
                os.lstat(os.path.join(self.quiet, name))
            self.listings.append(time.monotonic() - start)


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
    client = store.client()
    for i in range(QUIET_FILES):
        name = f"q_{i}_1"  # named as the workers name theirs, for the check at the end
        client.put(f"quiet/{name}", content(name))
    quiet = volume.path("quiet")
    idle_before = process_figures(volume.proc.pid)
    sampler = LoadSampler(volume.proc.pid, quiet)
    sampler.start()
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

    sampler.done.set()
    sampler.join()
    time.sleep(IDLE)
    after = process_figures(volume.proc.pid)
    times = sorted(sampler.listings) or [0.0]
    print(f"\nbefore the load: {idle_before}; peak under load: {sampler.peak}; "
          f"{IDLE}s after it: {after}; ls -l of {QUIET_FILES} quiet entries under load: "
          f"median {times[len(times) // 2] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms "
          f"({len(sampler.listings)} listings)")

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
