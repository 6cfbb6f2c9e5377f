"""The benchmark's own peak memory: the resident memory of its processes (itself and every
descendant: stores, mounts, workload children) plus the bytes on the tmpfs it mounted for the
ceiling's input, sampled on a thread. Page cache of its files on disk is left out (the kernel
takes it back under pressure), and so is the kernel's own memory (FUSE inodes, dentries)."""

import os
import threading
import time

MiB = 1 << 20


def children_of(names=None):
    """{pid: [child pids]} of every process now; `names`, if given, gets {pid: command name}."""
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
        head, _, tail = text.rpartition(")")
        fields = tail.split()
        if len(fields) > 1:
            out.setdefault(int(fields[1]), []).append(int(name))
            if names is not None:
                names[int(name)] = head.partition("(")[2]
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
        self.peak_parts = {}  # command name (or "tmpfs") -> bytes, at the peak
        self.highest = {}  # command name (or "tmpfs") -> (its own highest bytes, phase)
        self._stop = threading.Event()
        self._thread = None

    def mark(self, phase):
        self.phase = phase

    def sample(self):
        names = {}
        parts = {}
        for pid in tree(self.root, children_of(names)):
            rss = rss_bytes(pid)
            if rss:
                key = names.get(pid, "?")
                parts[key] = parts.get(key, 0) + rss
        tmpfs = sum(tmpfs_used(p) for p in self.tmpfs)
        if tmpfs:
            parts["tmpfs"] = tmpfs
        total = sum(parts.values())
        if total > self.peak:
            self.peak, self.peak_phase, self.peak_parts = total, self.phase, parts
        for key, value in parts.items():
            if value > self.highest.get(key, (0, None))[0]:
                self.highest[key] = (value, self.phase)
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

    def parts_text(self, parts):
        """"name N MiB, ..." largest first, leaving out what is under 1 MiB."""
        return ", ".join(f"{k} {v / MiB:.0f} MiB" for k, v in
                         sorted(parts.items(), key=lambda kv: -kv[1]) if v >= MiB)

    def notes(self):
        """What the peak was made of, and each part's own highest sample with its phase."""
        return [f"at the peak: {self.parts_text(self.peak_parts)}",
                "highest of each part (processes summed by command name): " + "; ".join(
                    f"{k} {v / MiB:.0f} MiB in \"{phase}\"" for k, (v, phase) in
                    sorted(self.highest.items(), key=lambda kv: -kv[1][0]) if v >= MiB)]
