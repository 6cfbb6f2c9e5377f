#!/usr/bin/env python3
"""The veskfs benchmark: veskfs beside the limits of this machine and beside s3fs, in one run.

It starts vesk-store (objects on disk, `--data`) and s3rver (on disk too) and loads the
workloads' input into both and into a tmpfs of its own, mounts veskfs (with the settings the
README recommends, and with the defaults), the FUSE ceiling (a pass-through file system on
libfuse's low-level API with veskfs's host options and read-ahead, and the high-level one
beside it) and s3fs, then takes the stores' references and runs the workloads, the tools
taking turns run by run. Then the rows of many names (names.py) over a store in memory of
their own. One table, also as CSV and as a PNG chart, with the run's own peak memory. Run it
through bench/run.sh, which installs and builds what it needs."""

import argparse
import contextlib
import dataclasses
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(HERE, "harness"), os.path.join(ROOT, "tests", "support")]

import names  # noqa: E402
from mounts import PassthroughMount, S3fsMount, VeskfsMount  # noqa: E402
from peak import PeakMemory  # noqa: E402
from pki import Pki  # noqa: E402
from report import BENCH, DEFAULTS, FUSE, FUSE_HL, S3FS, S3RVER, VESK_STORE, VESKFS  # noqa
from report import Report  # noqa: E402
from stores import (MiB, BenchError, LocalLoader, S3rverProcess, StoreBench,  # noqa: E402
                    StoreLoader)
from vesk_store import StoreProcess  # noqa: E402
from workloads import FULL, QUICK, WORKLOADS, Session, prepare, prepare_seq  # noqa: E402
from workloads import Results, run_workloads, seq_read, store_references  # noqa: E402
from workloads import profile_run, profile_workloads, tls_entries  # noqa: E402
from perf_profile import perf_problem  # noqa: E402

WORKLOAD_NAMES = [fn.__name__ for _, fn in WORKLOADS]
# What --profile records unless --profile-workloads says otherwise: the steps of the targets.
PROFILED = "seq_write,seq_read,par_read,small_files,list_big"

# The settings the README recommends: a read-ahead window of 8 MiB (two 4 MiB downloads in
# flight). veskfs sets the volume's kernel read-ahead itself (1 MiB); --read-ahead-kb can raise
# it for a trial.
RECOMMENDED_ARGS = ["--readahead", "8m"]
RECOMMENDED_READ_AHEAD_KB = 0
# The host options of the ceiling when veskfs's own cannot be read from its mount log.
CEILING_OPTIONS = "entry_timeout=5,attr_timeout=5"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="small sizes, 3 runs: a smoke run")
    p.add_argument("--reps", type=int, help="runs of each figure (default 5, quick 3)")
    p.add_argument("--max-minutes", type=float, help="stop starting runs after this long "
                   "(default 28, quick 10; the whole run ends within about 12 minutes more)")
    p.add_argument("--veskfs-args", help="veskfs flags instead of the recommended "
                   f"{' '.join(RECOMMENDED_ARGS)!r}")
    p.add_argument("--read-ahead-kb", type=int, default=RECOMMENDED_READ_AHEAD_KB,
                   help="raise veskfs's volume read-ahead to at least this after mounting "
                   "(0 leaves it; default %(default)s)")
    p.add_argument("--ceiling-writeback-cache", action="store_true",
                   help="the FUSE ceiling with the kernel's write-back cache (for a veskfs "
                   "that asks for it)")
    p.add_argument("--no-defaults", action="store_true", help="skip veskfs with its defaults")
    p.add_argument("--no-peer", action="store_true", help="skip s3rver and s3fs")
    p.add_argument("--only", choices=["main", "names"],
                   help="only the main rows, or only the rows of many names")
    p.add_argument("--workloads", help="of the main rows, only these workloads (comma-"
                   f"separated: {', '.join(WORKLOAD_NAMES)}) and the store figures they need")
    p.add_argument("--seq-mib", type=int, help="size of the sequential write and read in MiB")
    p.add_argument("--par-mib", type=int, help="size of each parallel reader's file in MiB")
    p.add_argument("--no-tls", action="store_true", help="skip the rows over TLS (a second "
                   "vesk-store serving https with a CA made for the run)")
    p.add_argument("--names-minutes", type=float, help="time of the rows of many names, on "
                   "top of --max-minutes (default 8, quick 5)")
    p.add_argument("--ls-big", type=int, help="files of the large ls -l (default 100000)")
    p.add_argument("--names", help="sizes of the directories whose memory per name is read, "
                   "two numbers with a comma (default 100000,1000000)")
    p.add_argument("--profile", metavar="DIR", help="after the measured runs, one more run of "
                   "each workload of --profile-workloads on veskfs (recommended settings) with "
                   "`perf record -g` on its process; DIR gets NAME-STEP.perf.data and the top "
                   "30 symbols of each as NAME-STEP.txt")
    p.add_argument("--profile-workloads", default=PROFILED,
                   help=f"workloads --profile records (list_big: the ls -l of the rows of many "
                   f"names; default %(default)s)")
    p.add_argument("--work-dir", default="/var/tmp", help="where the stores keep their input "
                   "and the mount points are (on disk; default %(default)s)")
    p.add_argument("--ceiling-dir", help="the ceilings' input in this directory instead of on "
                   "a tmpfs of the run's own")
    p.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    p.add_argument("--veskfs", help="the veskfs program (default: the one in the build)")
    p.add_argument("--s3rver", help="the s3rver script (bench/run.sh installs it)")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--keep", action="store_true", help="keep the work directories")
    return p.parse_args(argv)


def log(text):
    print(text, flush=True)


def first_line(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        return (r.stdout or r.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def machine_notes():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return (f"machine: {os.cpu_count()} cores ({cpu}), {mem:.0f} GiB, Linux "
            f"{platform.release()}, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def ceiling_options(veskfs_word):
    """veskfs's option word with the ceiling's own names."""
    words = [w for w in (veskfs_word or CEILING_OPTIONS).split(",")
             if w and not w.startswith(("fsname=", "subtype="))]
    return ",".join(["fsname=bench", "subtype=passthrough", *words])


class Bench:
    def __init__(self, a):
        self.a = a
        self.sizes = QUICK if a.quick else FULL
        if a.reps:
            self.sizes = dataclasses.replace(self.sizes, reps=a.reps)
        if a.ls_big:
            self.sizes = dataclasses.replace(self.sizes, ls_big_count=a.ls_big)
        if a.seq_mib:
            self.sizes = dataclasses.replace(self.sizes, seq_mib=a.seq_mib)
        if a.par_mib:
            self.sizes = dataclasses.replace(self.sizes, par_mib=a.par_mib)
        self.workloads = set(a.workloads.split(",")) if a.workloads else None
        unknown = (self.workloads or set()) - set(WORKLOAD_NAMES)
        if unknown:
            raise SystemExit(f"bench: no workload {', '.join(sorted(unknown))}")
        if a.names:
            counts = tuple(int(n) for n in a.names.split(","))
            if len(counts) != 2:
                raise SystemExit("bench: --names takes two sizes, e.g. 10000,100000")
            self.sizes = dataclasses.replace(self.sizes, name_counts=counts)
        self.profile = set(a.profile_workloads.split(",")) if a.profile else set()
        unknown = self.profile - set(WORKLOAD_NAMES) - {"list_big"}
        if unknown:
            raise SystemExit(f"bench: no workload {', '.join(sorted(unknown))} to profile")
        self.main = a.only in (None, "main")
        self.many_names = a.only in (None, "names")
        self.peak = PeakMemory()
        self.started = time.monotonic()
        self.phases = []  # (monotonic time, text) of each top-level log line
        minutes = a.max_minutes or (10 if a.quick else 28)
        self.results = Results()
        self.session = Session(self.sizes, time.monotonic() + minutes * 60, self.results,
                               self.log)
        self.veskfs_args = shlex.split(a.veskfs_args) if a.veskfs_args else RECOMMENDED_ARGS
        b = a.build
        self.bin = {
            "vesk-store": os.path.join(b, "tools", "vesk-store", "vesk-store"),
            "veskfs": a.veskfs or os.path.join(b, "src", "app", "veskfs"),
            "store_bench": os.path.join(b, "bench", "store_bench"),
            "passthrough": os.path.join(b, "bench", "bench_ll_passthrough"),
            "passthrough_hl": os.path.join(b, "bench", "bench_passthrough"),
        }
        for name, path in self.bin.items():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"bench: {name} is not built at {path} (run bench/run.sh)")
        self.notes = [machine_notes()]
        self.logs = {}  # mount name -> log file of its mount
        self.why = {}  # column -> why its last mount failed
        self.veskfs_word = None  # the host option word of the recommended veskfs mount
        self.veskfs_read_ahead = None  # its volume's read-ahead once mounted

    def tmpfs_bytes(self):
        """The ceiling's input and what its workloads write beside it."""
        z = self.sizes
        inputs = (z.seq_mib + z.par_files * z.par_mib) * MiB if self.main else 0
        return inputs + 2 * z.seq_mib * MiB + 256 * MiB

    def check_room(self):
        """Stops before loading anything when the disk or the memory cannot hold the run: the
        stores' input lives on disk, the ceiling's on a tmpfs; the names of names.py in a store
        in memory, and in veskfs's and the kernel's caches while they are listed."""
        z = self.sizes
        inputs = (z.seq_mib + z.par_files * z.par_mib) * MiB if self.main else 0
        disk = 2 * (inputs + 2 * z.seq_mib * MiB)  # vesk-store and s3rver
        os.makedirs(self.a.work_dir, exist_ok=True)
        st = os.statvfs(self.a.work_dir)
        if st.f_bavail * st.f_frsize < disk:
            raise SystemExit(f"bench: {self.a.work_dir} has {st.f_bavail * st.f_frsize >> 30} "
                             f"GiB free, the run needs {disk >> 30} GiB (try --quick)")
        with open("/proc/meminfo") as f:
            avail = next(int(l.split()[1]) << 10 for l in f if l.startswith("MemAvailable:"))
        names_need = 0
        if self.many_names:
            # About 0.6 KiB a name in the store, and up to 2 KiB a name in veskfs and the kernel.
            names_need = (sum(z.name_counts) + z.ls_big_count) * 600 + max(z.name_counts) * 2048
        need = max(self.tmpfs_bytes(), names_need) + (1 << 30)
        if avail < need:
            raise SystemExit(f"bench: {avail >> 30} GiB of memory available, the run needs "
                             f"about {need >> 30} GiB (try --quick)")

    def run_profiles(self, run, *args, mounts=None):
        """run(session, mount, directory, *args) on the recommended veskfs mount, if perf
        works here; a note says where the profiles are or why there are none."""
        m = next((m for m in mounts or self.mounts if m.column == VESKFS), None)
        if m is None:
            return
        problem = perf_problem()
        if problem:
            self.notes.append(f"no profiles: {problem}")
            self.profile = set()
            return
        run(self.session, m, self.a.profile, *args)
        note = (f"profiles of {VESKFS} in {self.a.profile} (one extra run each, not in the "
                "table)")
        if note not in self.notes:
            self.notes.append(note)

    def log(self, text):
        if text.startswith(" "):
            log(text)
            return
        now = time.monotonic()
        log(f"[{(now - self.started) / 60:5.1f} min] {text}")
        self.peak.mark(text)
        self.phases.append((now, text))

    def phase_note(self):
        """Minutes of each step of the run, so that a full run's length can be planned."""
        ends = [t for t, _ in self.phases[1:]] + [time.monotonic()]
        parts = [f"{text[:48]} {(end - t) / 60:.1f}" for (t, text), end in
                 zip(self.phases, ends) if end - t >= 6]
        return (f"minutes of the run: {(ends[-1] - self.started) / 60:.1f} in all; "
                + ", ".join(parts))

    def ceiling_root(self, stack):
        """The ceilings' input directory: on a tmpfs the run mounts (so that its size is
        known to the peak), else --ceiling-dir or /dev/shm."""
        if self.a.ceiling_dir:
            return tempfile.mkdtemp(prefix="veskbench-", dir=self.a.ceiling_dir)
        root = self.dir("ceiling-tmpfs")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o",
                            f"size={self.tmpfs_bytes() // MiB}m,mode=0755", "veskbench", root],
                           capture_output=True, text=True)
        if r.returncode == 0:
            stack.callback(subprocess.run, ["umount", root], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.peak.tmpfs.append(root)
            return root
        self.notes.append(f"no tmpfs of its own ({r.stderr.strip()[:100]}): the ceiling's "
                          f"input is on /dev/shm, left out of the peak memory")
        path = tempfile.mkdtemp(prefix="veskbench-", dir="/dev/shm")
        stack.callback(shutil.rmtree, path, ignore_errors=True)
        return path

    def dir(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def run(self):
        self.check_room()
        # Mount points, logs and the stores' input.
        self.work = tempfile.mkdtemp(prefix="veskbench-", dir=self.a.work_dir)
        try:
            with self.peak, contextlib.ExitStack() as stack:
                self.ceiling = self.ceiling_root(stack)
                self.start(stack)
                if self.main:
                    self.log("store references")
                    store_references(self.session, self.benches, self.workloads)
                    self.log("workloads")
                    run_workloads(self.session, self.mounts, self.extra, self.workloads)
                    chosen = self.profile & (self.workloads or set(WORKLOAD_NAMES))
                    if chosen:
                        self.run_profiles(profile_workloads, chosen)
                if self.many_names:
                    self.run_names()
                self.log("unmounting")
                for name, server in self.servers:
                    if server.proc is not None and server.proc.poll() is not None:
                        self.notes.append(
                            f"{name} ended during the run with status {server.proc.returncode}"
                            + (" (killed: out of memory?)" if server.proc.returncode == -9
                               else "") + "; the figures after that failed")
                for m in self.mounts:
                    if m.bad_exits:
                        self.notes.append(f"{m.column}: exit status {m.bad_exits} at "
                                          f"{len(m.bad_exits)} of its unmounts")
        finally:
            self.keep_logs()
            if not self.a.keep:
                shutil.rmtree(self.work, ignore_errors=True)
        self.results.add(BENCH, "peak_mem", self.peak.peak_mib())
        self.notes.append(f"peak memory of the run: {self.peak.peak_mib():.0f} MiB during "
                          f"\"{self.peak.peak_phase}\" (resident memory of its processes plus "
                          f"its tmpfs, sampled every {self.peak.interval} s; page cache and the "
                          f"kernel's own memory left out)")
        self.notes += self.peak.notes()
        self.notes.append(self.phase_note())
        self.notes.append(f"after the run: load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        return self.report()

    # --- set-up: every store started and loaded, every mount mounted ----------------------

    def start(self, stack):
        self.benches = []  # (column, StoreBench)
        self.servers = []  # (name, the store's process holder)
        self.mounts = []  # the mounts that take turns in every workload
        self.extra = []  # (workload, entry): figures measured in a workload's turns
        self.start_vesk(stack)
        if self.main:
            self.start_vesk_tls(stack)
        self.start_ceiling(stack)
        if self.a.no_peer or not self.main:
            for column in (S3FS, S3RVER):
                self.results.unavailable[column] = ("skipped (--no-peer)" if self.main else
                                                    "no peer in the rows of many names")
        else:
            self.start_peer(stack)

    def start_vesk(self, stack):
        self.log("vesk-store (objects on disk): loading the workloads' input")
        store = stack.enter_context(StoreProcess(
            extra_args=["--log-level", "warn", "--data", self.dir("vesk-store")],
            binary=self.bin["vesk-store"]))
        self.servers.append(("vesk-store", store))
        bench = StoreBench.for_vesk_store(self.bin["store_bench"], store)
        if self.main:
            prepare(StoreLoader(bench), self.sizes)
        self.benches.append((VESK_STORE, bench))
        if self.a.no_defaults:
            self.results.unavailable[DEFAULTS] = "skipped (--no-defaults)"
        for column, args, ra in self.veskfs_configs():
            m = self.mount_veskfs(stack, column, store, args, ra, column)
            if m is None:
                self.results.unavailable[column] = f"does not mount: {self.why[column]}"
                continue
            self.mounts.append(m)
            word, ra_now = m.host_options(), m.read_ahead_kb()
            self.notes.append(f"{column}: flags {' '.join(args) or '(none)'}, host options "
                              f"{word or '?'}, volume read-ahead {ra_now} KiB")
            if column == VESKFS:
                self.veskfs_word, self.veskfs_read_ahead = word, ra_now

    def veskfs_configs(self):
        """(column, flags, read-ahead to raise the volume's to) of each veskfs mount."""
        configs = [(VESKFS, self.veskfs_args, self.a.read_ahead_kb or None)]
        if not self.a.no_defaults:
            configs.append((DEFAULTS, [], None))
        return configs

    def mount_veskfs(self, stack, column, store, args, ra, name, **volume):
        """A veskfs mount unmounted with the stack; None (the reason in self.why) when it does
        not mount."""
        m = VeskfsMount(column, store, self.dir(name), args=args, raise_read_ahead_kb=ra,
                        binary=self.bin["veskfs"], **volume)
        self.logs[name] = m.log_path
        self.log(f"{name}: mounting with {' '.join(args) or 'no flags'}")
        try:
            m.mount()
        except (RuntimeError, OSError) as e:
            self.why[column] = m.why_not_mounted() if isinstance(e, RuntimeError) else str(e)
            self.log(f"{name}: does not mount ({self.why[column]}); its rows are n/a")
            return None
        stack.callback(m.unmount)
        return m

    def start_vesk_tls(self, stack):
        """The rows over TLS: veskfs with the recommended flags over a second vesk-store
        serving https with a CA made for the run, measured in the turns of the plain rows."""
        if self.a.no_tls or VESKFS in self.results.unavailable or (
                self.workloads and not self.workloads & {"seq_write", "seq_read", "small_files"}):
            return
        pki = Pki(self.dir("pki"))
        self.log("vesk-store over TLS (objects on disk): loading the sequential read's input")
        store = stack.enter_context(StoreProcess(
            extra_args=["--log-level", "warn", "--data", self.dir("vesk-store-tls")],
            binary=self.bin["vesk-store"], tls=pki))
        self.servers.append(("vesk-store over TLS", store))
        prepare_seq(StoreLoader(StoreBench.for_vesk_store(self.bin["store_bench"], store)),
                    self.sizes)
        column = f"{VESKFS}_tls"
        m = self.mount_veskfs(stack, column, store, self.veskfs_args, self.a.read_ahead_kb or None,
                              column, settings={"ca_file": pki.ca}, backing="vesk-store-tls")
        if m is None:
            for figure in ("seq_write_tls", "seq_read_tls", "small_create_tls"):
                self.results.fail(VESKFS, figure, f"over TLS, does not mount: {self.why[column]}")
            return
        self.extra += tls_entries(self.session, m)
        self.notes.append(f"{column}: the recommended flags over https to a second vesk-store "
                          "(loopback, a CA made for the run)")

    def start_ceiling(self, stack):
        root = self.ceiling
        self.log(f"FUSE ceilings: writing their input to {root}")
        if self.main:
            prepare(LocalLoader(root), self.sizes)
        ra = self.veskfs_read_ahead or self.a.read_ahead_kb or 1024
        options = ceiling_options(self.veskfs_word)
        wb = self.a.ceiling_writeback_cache
        self.ceilings = []
        for column, binary in ((FUSE, "passthrough"), (FUSE_HL, "passthrough_hl")):
            m = PassthroughMount(column, root, self.dir(column), self.bin[binary], options, ra,
                                 writeback_cache=wb)
            self.logs[column] = m.log_path
            try:
                m.mount()
            except RuntimeError as e:
                if self.veskfs_word is None:
                    raise BenchError(f"{column}: the pass-through file system does not mount: {e}")
                self.log(f"{column}: veskfs's options {options} do not mount it; plain options")
                options = m.options = ceiling_options(None)
                m.mount()
            stack.callback(m.unmount)
            self.ceilings.append(m)
            self.notes.append(f"{column}: {os.path.basename(m.binary)} over {root}, host options "
                              f"{options}, volume read-ahead {m.read_ahead_kb()} KiB, kernel "
                              f"write-back cache {'on' if wb else 'off'}")
        self.mounts[:0] = self.ceilings
        # The low-level one at the kernel's default read-ahead, to show what raising it gives.
        m128 = PassthroughMount(FUSE, root, self.dir("fuse-ra128"), self.bin["passthrough"],
                                options, 128)
        m128.mount()
        stack.callback(m128.unmount)
        self.extra.append(("seq_read", (
            FUSE, ["seq_read_ra128"],
            lambda rep: {"seq_read_ra128": seq_read(self.session, m128, rep)["seq_read"]})))

    def run_names(self):
        """The rows of many names, over a store of their own that goes when they are done.
        The ceilings' large inputs go first: nothing reads them any more."""
        z = self.sizes
        for rel in ["seqr/big", *(f"par/p{i}" for i in range(z.par_files))]:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.ceiling, rel))
        with contextlib.ExitStack() as stack:
            count = z.ls_big_count + sum(z.name_counts)
            self.log(f"names: vesk-store (in memory) with {count} empty objects")
            store = stack.enter_context(StoreProcess(extra_args=["--log-level", "warn"],
                                                     binary=self.bin["vesk-store"]))
            self.servers.append(("vesk-store (names)", store))
            bench = StoreBench.for_vesk_store(self.bin["store_bench"], store)
            try:
                names.prepare_store(StoreLoader(bench), z)
                names.prepare_local(LocalLoader(self.ceiling), z)
            except BenchError as e:
                self.log(f"names: loading failed: {e}")
                self.notes.append(f"rows of many names: loading failed: {e}")
                return
            volumes = []
            for column, args, ra in self.veskfs_configs():
                m = self.mount_veskfs(stack, column, store, args, ra, f"{column}-names")
                if m is None:
                    for f in (*names.LS_FIGURES, *names.MEMORY_FIGURES):
                        self.results.fail(column, f, f"does not mount: {self.why[column]}")
                else:
                    volumes.append(m)
            self.log("names: listings")
            minutes = self.a.names_minutes or (5 if self.a.quick else 8)
            session = Session(z, time.monotonic() + minutes * 60, self.results, self.log)
            names.run(session, self.ceilings, volumes, VESK_STORE, bench)
            if "list_big" in self.profile:
                self.run_profiles(profile_run, names.list_big, mounts=volumes)
            self.mounts += volumes  # for the exit statuses in the notes

    def start_peer(self, stack):
        script = self.a.s3rver
        if not script or not os.path.exists(script) or not shutil.which("s3fs"):
            why = "s3fs or s3rver is not installed (bench/run.sh installs both)"
            for column in (S3FS, S3RVER):
                self.results.unavailable[column] = why
            return
        self.log("s3rver (on disk): loading the workloads' input")
        try:
            s3 = S3rverProcess(script, self.dir("s3rver")).start()
            stack.callback(s3.stop)
            self.servers.append(("s3rver", s3))
            bench = StoreBench.for_s3rver(self.bin["store_bench"], s3)
            if self.main:
                prepare(StoreLoader(bench), self.sizes)
        except BenchError as e:
            for column in (S3FS, S3RVER):
                self.results.unavailable[column] = f"s3rver: {e}"
            return
        self.benches.append((S3RVER, bench))
        m = S3fsMount(S3FS, s3, self.dir("s3fs"))
        self.logs[S3FS] = m.log_path
        self.log("s3fs: mounting")
        try:
            m.mount()
        except RuntimeError as e:
            self.results.unavailable[S3FS] = f"does not mount: {str(e)[:200]}"
            return
        stack.callback(m.unmount)
        self.mounts.append(m)
        self.notes.append(f"s3fs: {first_line(['s3fs', '--version'])}, default tuning, "
                          f"volume read-ahead {m.read_ahead_kb()} KiB")

    # --- output --------------------------------------------------------------------------

    def keep_logs(self):
        logs = os.path.join(self.a.out, "logs")
        os.makedirs(logs, exist_ok=True)
        for column, path in self.logs.items():
            if os.path.exists(path):
                shutil.copyfile(path, os.path.join(logs, f"{column}.log"))

    def report(self):
        rep = Report(self.results, self.sizes, self.veskfs_args, [], self.notes)
        os.makedirs(self.a.out, exist_ok=True)
        text = "\n".join([rep.table(), "", *rep.targets(), "", *rep.footnotes()])
        with open(os.path.join(self.a.out, "results.txt"), "w") as f:
            f.write(text + "\n")
        rep.write_csv(os.path.join(self.a.out, "results.csv"))
        rep.write_samples(os.path.join(self.a.out, "samples.csv"))
        chart = os.path.join(self.a.out, "results.png")
        problem = rep.write_chart(chart)
        print()
        print(text)
        print(f"\nwritten: {self.a.out}/results.txt, results.csv, samples.csv"
              + (", results.png" if not problem else f" (no chart: {problem})"))
        return 0


def main(argv):
    a = parse_args(argv)
    if os.geteuid() != 0:
        raise SystemExit("bench: run as root (mounts, /proc/PID/clear_refs, the volume's "
                         "read-ahead in /sys)")

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    return Bench(a).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
