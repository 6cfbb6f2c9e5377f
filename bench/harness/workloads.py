"""The workloads and the repetition loop.

Every operation on a mount runs in a child process (dd, ls, fileops.py) with a time-out; a
child that overruns has its mount's FUSE connection aborted, so that a file system that stops
answering costs one time-out, not the whole run. Each figure is repeated up to `reps` times
within its time budget and the run's deadline; the table shows the median."""

import contextlib
import copy
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

from mounts import cpu_seconds, peak_rss_mib, reset_peak_rss
from perf_profile import Profiler
from stores import MiB, BenchError

FILEOPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fileops.py")
GiB = 1 << 30


@dataclass(frozen=True)
class Sizes:
    seq_mib: int = 1024
    par_files: int = 8
    par_mib: int = 256
    small_count: int = 2000
    small_size: int = 4096
    append_mib: int = 256  # the file that 1 MiB is appended to
    ls_count: int = 10000
    rename_count: int = 2500
    list_page: int = 1000
    ls_big_count: int = 100_000  # the large listing (names.py), beside the pass-throughs
    name_counts: tuple = (100_000, 1_000_000)  # directories whose memory per name is read
    reps: int = 5
    min_reps: int = 3  # runs of a figure whatever their time: one slow run is not a median
    figure_budget: float = 60.0  # seconds of runs of one figure past min_reps
    step_timeout: float = 600.0  # one child process, at most


FULL = Sizes()
QUICK = Sizes(seq_mib=64, par_mib=16, append_mib=16, small_count=200, ls_count=1000, rename_count=250, reps=3,
              ls_big_count=5000, name_counts=(5000, 20_000), figure_budget=20.0,
              step_timeout=120.0)


class Results:
    """Samples by (column, figure); a figure that failed keeps the reason instead."""

    def __init__(self):
        self.samples = {}
        self.errors = {}
        self.unavailable = {}  # column -> why it has no figures at all

    def add(self, column, figure, value):
        if value is not None:
            self.samples.setdefault((column, figure), []).append(value)

    def fail(self, column, figure, why):
        self.errors.setdefault((column, figure), why)

    def median(self, column, figure):
        values = self.samples.get((column, figure))
        return statistics.median(values) if values else None

    def runs(self, column, figure):
        return len(self.samples.get((column, figure), []))

    def status(self, column, figure):
        """"n/a", "err", "skip" or None when there is a value."""
        if (column, figure) in self.samples:
            return None
        if column in self.unavailable:
            return "n/a"
        if (column, figure) in self.errors:
            return "skip" if self.errors[(column, figure)] == "skipped: out of time" else "err"
        return "n/a"


class Watch:
    cpu = None  # seconds of CPU the mount's process spent in the block; None if unknown

    def per_gib(self, size):
        return None if self.cpu is None else self.cpu / (size / GiB)


class Session:
    def __init__(self, sizes, deadline, results, log=print):
        self.sizes = sizes
        self.deadline = deadline
        self.results = results
        self.log = log
        self.renamed_to = {}  # backing -> where the rename workload's directory is now
        self.profiler = None  # set in the copy that profile runs use

    @contextlib.contextmanager
    def watch(self, m, step):
        """The CPU time of the mount's process over the block, and its profile when this is
        a profile run."""
        w = Watch()
        pid = m.pid()
        recording = self.profiler.start(pid, step) if self.profiler and pid else None
        before = cpu_seconds(pid)
        try:
            yield w
        finally:
            after = cpu_seconds(pid)
            if recording:
                recording.stop()
        if before is not None and after is not None:
            w.cpu = after - before

    def profiling(self, directory, workload):
        """This session for one profile run of a workload: every watched step recorded."""
        p = copy.copy(self)
        p.profiler = Profiler(directory, workload)
        # After the measured runs: the run's deadline does not cut its steps short.
        p.deadline = max(self.deadline, time.monotonic() + self.sizes.step_timeout)
        return p

    def left(self):
        return self.deadline - time.monotonic()

    def measure(self, entries):
        """Runs each entry (column, figures, run), run(rep) -> {figure: value}, up to `reps`
        times, taking turns: run 1 of every entry, then run 2 of every entry, and so on, so
        that the figures that are divided by each other saw the same load on the machine. An
        entry stops at its first failure, or after `min_reps` runs once it has spent its time
        budget; nothing new starts after the deadline."""
        spent = [0.0] * len(entries)
        active = [True] * len(entries)
        for rep in range(self.sizes.reps):
            for i, (column, figures, run) in enumerate(entries):
                if not active[i]:
                    continue
                if self.left() <= 0:
                    if rep == 0:
                        for f in figures:
                            self.results.fail(column, f, "skipped: out of time")
                    active[i] = False
                    continue
                if rep >= self.sizes.min_reps and spent[i] > self.sizes.figure_budget:
                    active[i] = False
                    continue
                start = time.monotonic()
                try:
                    out = run(rep)
                except BenchError as e:
                    self.log(f"  {column} {'/'.join(figures)}: {e}")
                    for f in figures:
                        self.results.fail(column, f, str(e))
                    active[i] = False
                    continue
                spent[i] += time.monotonic() - start
                for f, v in out.items():
                    self.results.add(column, f, v)
                shown = ", ".join(f"{f} {v:.4g}" for f, v in out.items() if v is not None)
                self.log(f"  {column} run {rep + 1}: {shown}")

    # --- children with time-outs ---------------------------------------------------------

    def timeout(self):
        return max(5.0, min(self.sizes.step_timeout, self.left() + 30))

    def children(self, mount, commands, capture=False):
        """Runs the commands at once; returns the seconds until the last one ended and each
        one's (stdout, stderr). A time-out aborts the mount's connection."""
        timeout = self.timeout()
        start = time.perf_counter()
        procs = [subprocess.Popen(c, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for c in commands]
        outs, failure = [], None
        for p, c in zip(procs, commands):
            try:
                out, err = p.communicate(timeout=max(0.1, timeout - (time.perf_counter() - start)))
            except subprocess.TimeoutExpired:
                failure = f"{os.path.basename(c[0])} timed out after {timeout:.0f}s"
                break
            outs.append((out, err))
            if p.returncode != 0 and failure is None:
                words = " ".join(os.path.basename(w) for w in c[:2])
                failure = f"{words}: {(err or '').strip()[-300:] or f'exit {p.returncode}'}"
        seconds = time.perf_counter() - start
        if len(outs) < len(procs):
            if mount is not None:
                mount.abort()
            for p in procs:
                p.kill()
            for p in procs:
                try:
                    p.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
        if failure:
            raise BenchError(failure)
        return seconds, outs

    def fileops(self, mount, *words):
        _, [(out, _)] = self.children(mount, [[sys.executable, FILEOPS, *map(str, words)]],
                                      capture=True)
        return json.loads(out)

    def dd(self, mount, pairs, size):
        """dd bs=1M of each (input, output) at once; the seconds until the last one ended.
        Each must move `size` bytes."""
        cmds = []
        for src, dst in pairs:
            cmd = ["dd", f"if={src}", f"of={dst}", "bs=1M"]
            if src == "/dev/zero":
                cmd.append(f"count={size // MiB}")
            cmds.append(cmd)
        seconds, outs = self.children(mount, cmds)
        for (i, o), (_, err) in zip(pairs, outs):
            got = dd_bytes(err)
            if got != size:
                raise BenchError(f"dd {os.path.basename(i)} to {os.path.basename(o)}: "
                                 f"moved {got} of {size} bytes")
        return seconds


def dd_bytes(text):
    """The byte count of dd's final report line."""
    for line in reversed((text or "").splitlines()):
        if " bytes" in line:
            return int(line.split()[0])
    return None


# --- the workloads: each returns {figure: value} for one run ------------------------------

def seq_write(s, m, rep):
    m.fresh()
    reset_peak_rss(m.pid())
    target = m.path(f"seqw-{m.column}-{rep}")
    size = s.sizes.seq_mib * MiB
    with s.watch(m, "write") as w:
        seconds = s.dd(m, [("/dev/zero", target)], size)
    rss = peak_rss_mib(m.pid())
    s.fileops(m, "rm", target)  # the stores do not grow from run to run
    return {"seq_write": size / seconds / 1e6, "rss_write": rss, "cpu_write": w.per_gib(size)}


def seq_read(s, m, rep):
    m.fresh()
    reset_peak_rss(m.pid())
    size = s.sizes.seq_mib * MiB
    with s.watch(m, "read") as w:
        seconds = s.dd(m, [(m.path("seqr", "big"), "/dev/null")], size)
    return {"seq_read": size / seconds / 1e6, "rss_read": peak_rss_mib(m.pid()),
            "cpu_read": w.per_gib(size)}


def par_read(s, m, rep):
    m.fresh()
    size = s.sizes.par_mib * MiB
    pairs = [(m.path("par", f"p{i}"), "/dev/null") for i in range(s.sizes.par_files)]
    with s.watch(m, "read") as w:
        seconds = s.dd(m, pairs, size)
    return {"par_read": len(pairs) * size / seconds / 1e6,
            "cpu_par_read": w.per_gib(len(pairs) * size)}


def replace_write(s, m, rep):
    """dd over an existing file (O_TRUNC, as `cp` over it): against the new-file write."""
    m.fresh()
    target = m.path(f"repl-{m.column}-{rep}")
    size = s.sizes.seq_mib * MiB
    s.dd(m, [("/dev/zero", target)], size)  # the file to replace
    reset_peak_rss(m.pid())
    seconds = s.dd(m, [("/dev/zero", target)], size)
    rss = peak_rss_mib(m.pid())
    s.fileops(m, "rm", target)
    return {"replace_write": size / seconds / 1e6, "rss_replace": rss}


def append_staged(s, m, rep):
    """1 MiB appended to a file on a fresh mount: the write downloads the file first (the
    staging rate, against the store's one-stream GET), the close uploads it whole."""
    target = m.path(f"app-{m.column}-{rep}")
    size = s.sizes.append_mib * MiB
    m.fresh()
    s.dd(m, [("/dev/zero", target)], size)
    m.fresh()
    reset_peak_rss(m.pid())
    out = s.fileops(m, "append", target, MiB)
    rss = peak_rss_mib(m.pid())
    s.fileops(m, "rm", target)
    return {"append_stage": size / out["write_seconds"] / 1e6,
            "append_total": out["write_seconds"] + out["close_seconds"], "rss_append": rss}


def small_files(s, m, rep):
    n, size = s.sizes.small_count, s.sizes.small_size
    directory = m.path(f"small-{m.column}-{rep}")
    m.fresh()
    with s.watch(m, "create"):
        created = s.fileops(m, "create", directory, n, size)["seconds"]
    m.fresh()
    with s.watch(m, "read"):
        read = s.fileops(m, "read", directory, n, size)["seconds"]
    return {"small_create": n / created, "small_read": n / read}


def ls_cold_warm(s, m, rel, count, figures):
    """`ls -l` of a directory of `count` files on a fresh mount, then again: {cold, warm}."""
    m.fresh()
    directory = m.path(rel)
    expected = count + 1  # the "total" line
    out = {}
    for figure in figures:
        with s.watch(m, figure):
            seconds, [(text, _)] = s.children(m, [["ls", "-l", directory]], capture=True)
        lines = text.count("\n")
        if lines != expected:
            raise BenchError(f"ls -l showed {lines - 1} of {expected - 1} files")
        out[figure] = seconds
    return out


def list_dir(s, m, rep):
    return ls_cold_warm(s, m, "ls", s.sizes.ls_count, ("ls_cold", "ls_warm"))


def rename_dir(s, m, rep):
    m.fresh()
    src = s.renamed_to.get(m.backing, "a")
    dst = "b" if src == "a" else "a"
    seconds = s.fileops(m, "rename", m.path("ren", src), m.path("ren", dst),
                        s.sizes.rename_count)["seconds"]
    s.renamed_to[m.backing] = dst
    return {"rename": seconds}


def tls_entries(s, m):
    """(workload, entry) pairs measuring the mount `m` over TLS in the turns of the plain
    sequential write, sequential read and small-file workloads: figures NAME_tls of the
    veskfs column, held against the plain ones."""
    def pick(fn, figure):
        return lambda rep: {f"{figure}_tls": fn(s, m, rep)[figure]}
    column = "veskfs"
    return [("seq_write", (column, ["seq_write_tls"], pick(seq_write, "seq_write"))),
            ("seq_read", (column, ["seq_read_tls"], pick(seq_read, "seq_read"))),
            ("small_create", (column, ["small_create_tls"], pick(small_files, "small_create")))]


WORKLOADS = [
    (["seq_write", "rss_write", "cpu_write"], seq_write),
    (["seq_read", "rss_read", "cpu_read"], seq_read),
    (["replace_write", "rss_replace"], replace_write),
    (["append_stage", "append_total", "rss_append"], append_staged),
    (["par_read", "cpu_par_read"], par_read),
    (["small_create", "small_read"], small_files),
    (["ls_cold", "ls_warm"], list_dir),
    (["rename"], rename_dir),
]


def prepare_seq(loader, sizes):
    """The input of the sequential read alone."""
    loader.directory("seqr")
    loader.file("seqr/big", sizes.seq_mib * MiB)


def prepare(loader, sizes):
    """The input every tool reads, at the same paths below each mount."""
    prepare_seq(loader, sizes)
    loader.directory("par")
    for i in range(sizes.par_files):
        loader.file(f"par/p{i}", sizes.par_mib * MiB)
    loader.files("ls", sizes.ls_count, 0)
    loader.directory("ren")
    loader.files("ren/a", sizes.rename_count, 0)


def run_workloads(s, mounts, extra=(), only=None):
    """Every workload (or those named in `only`) on every mount, taking turns. `extra` adds
    (figures of a workload, entry) pairs: an entry measured in the turns of that workload."""
    for figures, fn in WORKLOADS:
        if only and fn.__name__ not in only:
            continue
        entries = [(m.column, figures, lambda rep, m=m, fn=fn: fn(s, m, rep)) for m in mounts]
        entries += [e for f, e in extra if f == figures[0]]
        s.measure(entries)


def profile_run(s, m, directory, fn):
    """One extra run of a workload on the mount `m` with perf recording its process in every
    watched step; its figures are not kept."""
    s.log(f"profile: {fn.__name__} on {m.column}")
    try:
        fn(s.profiling(directory, fn.__name__), m, "profile")
    except BenchError as e:
        s.log(f"  profile of {fn.__name__}: {e}")


def profile_workloads(s, m, directory, only):
    for _, fn in WORKLOADS:
        if fn.__name__ in only:
            profile_run(s, m, directory, fn)


# The store figures each workload's limits need.
REFERENCES_OF = {"seq_read": ["get1"], "par_read": ["get16"], "seq_write": ["part1"],
                 "append_staged": ["get1"],
                 "small_files": ["put4k"], "list_dir": ["list"]}


def store_references(s, benches, only=None):
    """The store figures of each (column, StoreBench), taking turns; with `only`, those of
    the workloads it names."""
    z = s.sizes
    size = z.seq_mib * MiB
    key = "seqr/big"
    figures = {
        "get1": lambda b, rep: b.get_mbps(key, size, 1),
        "get16": lambda b, rep: b.get_mbps(key, size, 16),
        "part1": lambda b, rep: b.parts_mbps(size // (4 * MiB)),
        # The same keys every run: the stores do not grow from run to run.
        "put4k": lambda b, rep: b.puts_per_second("refput/", z.small_count, z.small_size),
        "list": lambda b, rep: b.list_seconds("ls/", z.ls_count, z.list_page),
    }
    for figure, fn in figures.items():
        if only and not any(figure in REFERENCES_OF.get(w, []) for w in only):
            continue
        s.measure([(column, [figure], lambda rep, b=b, f=figure, fn=fn: {f: fn(b, rep)})
                   for column, b in benches])
