"""The benchmark's own peak memory: the resident memory of its processes (itself and every
descendant: stores, mounts, workload children) plus the bytes on the tmpfs it mounted for the
ceiling's input, sampled on a thread. Page cache of its files on disk is left out (the kernel
takes it back under pressure), and so is the kernel's own memory (FUSE inodes, dentries)."""

import os
import threading
import time

MiB = 1 << 20


def children_of():
    """{pid: [child pids]} of every process now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the parent follows the last ")".
        fields = text.rsplit(")", 1)[-1].split()
        if len(fields) > 1:
            out.setdefault(int(fields[1]), []).append(int(name))
    return out


def tree(root, children):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) << 10
    except OSError:
        pass
    return 0  # a kernel thread, or gone


def tmpfs_used(path):
    if not os.path.ismount(path):  # unmounted: the directory below is another file system
        return 0
    try:
        st = os.statvfs(path)
    except OSError:
        return 0
    return (st.f_blocks - st.f_bfree) * st.f_frsize


class PeakMemory:
    """The highest sample of (processes' resident memory + tmpfs bytes) between start and stop,
    with the phase the run was in (the last `mark`)."""

    def __init__(self, root=None, interval=0.5):
        self.root = root or os.getpid()
        self.interval = interval
        self.tmpfs = []  # mount points of tmpfs the run mounted itself
        self.phase = "start"
        self.peak = 0
        self.peak_phase = None
        self._stop = threading.Event()
        self._thread = None

    def mark(self, phase):
        self.phase = phase

    def sample(self):
        processes = sum(rss_bytes(p) for p in tree(self.root, children_of()))
        total = processes + sum(tmpfs_used(p) for p in self.tmpfs)
        if total > self.peak:
            self.peak, self.peak_phase = total, self.phase
        return total

    def _loop(self):
        while not self._stop.wait(self.interval):
            self.sample()

    def __enter__(self):
        self.sample()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()

    def peak_mib(self):
        return self.peak / MiB
