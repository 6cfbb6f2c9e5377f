"""Checks of the benchmark's own tools: the ratios and targets of the table, the store client
against vesk-store (and s3rver when installed), the workloads on both pass-through ceilings,
the rows of many names on veskfs, and the run's peak memory sampler. They measure nothing;
they keep the benchmark runnable as the code around it changes."""

import dataclasses
import importlib.util
import os
import shutil
import subprocess
import sys
import time

import pytest

import names
from mounts import PassthroughMount, VeskfsMount, cpu_seconds, read_ahead_kb
from peak import PeakMemory, tmpfs_used
from perf_profile import merge_unresolved, perf_problem
from pki import Pki
from report import BENCH, DEFAULTS, FUSE, FUSE_HL, S3FS, S3RVER, VESKFS, Report, flag_value
from report import VESK_STORE as STORE_COLUMN
from report import parse_size
from stores import MiB, BenchError, LocalLoader, S3rverProcess, StoreBench, StoreLoader
from vesk_store import StoreProcess
from workloads import QUICK, Results, Session, prepare, prepare_seq, profile_run, run_workloads
from workloads import seq_read, store_references

BUILD = os.environ.get("BENCH_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                        "build"))
STORE_BENCH = os.path.join(BUILD, "bench", "store_bench")
PASSTHROUGHS = {FUSE: os.path.join(BUILD, "bench", "bench_ll_passthrough"),
                FUSE_HL: os.path.join(BUILD, "bench", "bench_passthrough")}
VESKFS_BIN = os.path.join(BUILD, "src", "app", "veskfs")
VESK_STORE = os.environ.get("VESK_STORE_BIN", os.path.join(BUILD, "tools", "vesk-store",
                                                          "vesk-store"))
TINY = dataclasses.replace(QUICK, seq_mib=8, par_files=2, par_mib=4, small_count=20,
                          ls_count=1500, rename_count=10, reps=2, figure_budget=30,
                          step_timeout=60, ls_big_count=300, name_counts=(200, 500))
CEILING_OPTIONS = "fsname=bench,subtype=passthrough,entry_timeout=5,attr_timeout=5"
needs_fuse = pytest.mark.skipif(not os.path.exists("/dev/fuse") or os.geteuid() != 0,
                                reason="needs /dev/fuse and root")


def results_with(values):
    r = Results()
    for (column, figure), v in values.items():
        r.add(column, figure, v)
    return r


def test_limits_ratios_and_targets():
    r = results_with({
        (FUSE, "seq_write"): 600, (STORE_COLUMN, "part1"): 500, (S3RVER, "part1"): 200,
        (VESKFS, "seq_write"): 420, (S3FS, "seq_write"): 80,
        (FUSE, "ls_cold"): 0.7, (STORE_COLUMN, "list"): 0.2, (VESKFS, "ls_cold"): 1.4,
        (STORE_COLUMN, "put4k"): 4000, (S3RVER, "put4k"): 400,
        (VESKFS, "small_create"): 1000, (S3FS, "small_create"): 40,
        (VESKFS, "rss_read"): 100, (DEFAULTS, "rss_read"): 70,
    })
    rep = Report(r, TINY, ["--readahead", "32m", "--parallel=0"], [], [])
    assert rep.limit(VESKFS, "seq_write") == 500  # the store is the lower one
    assert rep.limit(S3FS, "seq_write") == 200
    assert rep.ratio(VESKFS, "seq_write") == pytest.approx(0.84)
    assert rep.met(VESKFS, "seq_write") is True
    assert rep.limit(VESKFS, "ls_cold") == pytest.approx(0.9)
    assert rep.met(VESKFS, "ls_cold") is False  # 1.4 / 0.9 = 1.56, above 1.5
    # 0.25 of the PUT rate is met, but not five times s3fs's ratio (0.06 * 5 = 0.3).
    assert rep.ratio(VESKFS, "small_create") == pytest.approx(0.25)
    assert rep.ratio(S3FS, "small_create") == pytest.approx(0.1)
    r.add(S3FS, "small_create", 16)  # the median of 40 and 16: a ratio of 0.07
    assert rep.met(VESKFS, "small_create") is False
    r.samples[(S3FS, "small_create")] = [20]
    assert rep.met(VESKFS, "small_create") is True  # exactly five times
    # Memory: the window of --readahead, 20 parts for a parallel below 1, defaults without.
    assert rep.limit(VESKFS, "rss_read") == 96
    assert rep.limit(VESKFS, "rss_write") == 20 * 4 + 64
    assert rep.limit(DEFAULTS, "rss_read") == 64
    assert rep.met(DEFAULTS, "rss_read") is False
    assert rep.limit(VESKFS, "seq_read") is None  # a part is missing
    # Eight readers: the lower of the ceiling with eight readers and the store's 16 streams.
    r.add(FUSE, "par_read", 10000)
    assert rep.limit(VESKFS, "par_read") is None
    r.add(STORE_COLUMN, "get16", 8000)
    r.add(VESKFS, "par_read", 6500)
    assert rep.limit(VESKFS, "par_read") == 8000 and rep.met(VESKFS, "par_read") is True
    # Sequential read: at least 0.9 of the lower of the ceiling and the one-stream GET.
    r.add(FUSE, "seq_read", 1200)
    r.add(STORE_COLUMN, "get1", 1100)
    r.add(VESKFS, "seq_read", 980)
    assert rep.limit(VESKFS, "seq_read") == 1100 and rep.met(VESKFS, "seq_read") is False
    r.samples[(VESKFS, "seq_read")] = [1000]
    assert rep.met(VESKFS, "seq_read") is True
    # Over TLS: held against the same figure over plain HTTP.
    r.add(VESKFS, "seq_read_tls", 690)
    assert rep.ratio(VESKFS, "seq_read_tls") == pytest.approx(0.69)
    assert rep.met(VESKFS, "seq_read_tls") is False
    assert rep.limit(DEFAULTS, "seq_read_tls") is None
    # Each target is a line with its limit's parts, the ratio and the verdict.
    r.add(VESKFS, "cpu_read", 0.75)
    lines = rep.targets()
    assert any(l.startswith("  2 readers: limit min(FUSE ceiling with 2 readers 10000, store "
                            "16-stream GET 8000) MB/s; veskfs 6500 MB/s, ratio 0.81 (target "
                            ">= 0.8): met; veskfs_defaults n/a") for l in lines), lines
    assert any("sequential read" in l and "ratio 0.91 (target >= 0.9): met" in l for l in lines)
    assert any("veskfs: 5.0 times s3fs's ratio" in l and l.endswith(": met") for l in lines)
    r.samples[(S3FS, "small_create")] = [40]  # 0.25 of the PUT rate, only 2.5 times s3fs's
    lines = rep.targets()
    assert any("small files" in l and "ratio 0.25 (target >= 0.25): met" in l for l in lines)
    assert any("veskfs: 2.5 times s3fs's ratio" in l and l.endswith("NOT met") for l in lines)
    assert any("peak of a sequential read" in l and "veskfs 100 MiB, ratio 1.04 (target <= 1): "
               "NOT met" in l for l in lines), lines
    assert "    veskfs: ?, 0.75, ?" in lines  # CPU seconds a GiB: write, read, 8 readers


def test_unavailable_and_failed_columns_in_the_table():
    r = results_with({(FUSE, "seq_write"): 600, (STORE_COLUMN, "part1"): 500})
    r.unavailable[VESKFS] = "does not mount: not built"
    r.fail(DEFAULTS, "seq_write", "dd: Input/output error")
    rep = Report(r, TINY, [], [], [])
    line = next(l for l in rep.table().splitlines() if l.startswith("sequential write"))
    assert " n/a " in line and " err " in line
    assert "veskfs: n/a, does not mount: not built" in rep.footnotes()
    assert "veskfs_defaults seq_write: dd: Input/output error" in rep.footnotes()


def test_measure_takes_turns_and_stops_entries():
    calls = []

    def run(name, fail_at=None):
        def one(rep):
            calls.append((name, rep))
            if rep == fail_at:
                raise BenchError(f"{name} broke")
            return {name: float(rep)}
        return one

    # No time budget: every entry stops after min_reps runs, a failing one at its failure.
    sizes = dataclasses.replace(TINY, reps=5, min_reps=3, figure_budget=0)
    s = Session(sizes, float("inf"), Results(), log=lambda _: None)
    s.measure([("a", ["a"], run("a")), ("b", ["b"], run("b", fail_at=1))])
    assert calls == [("a", 0), ("b", 0), ("a", 1), ("b", 1), ("a", 2)]
    assert s.results.samples == {("a", "a"): [0.0, 1.0, 2.0], ("b", "b"): [0.0]}
    assert s.results.errors == {("b", "b"): "b broke"}
    assert s.results.median("a", "a") == 1.0

    # Past the deadline nothing starts, and the figures say so.
    late = Session(sizes, 0.0, Results(), log=lambda _: None)
    late.measure([("a", ["a"], run("a"))])
    assert late.results.status("a", "a") == "skip"


@pytest.mark.parametrize("args,value", [
    (["--readahead", "32m"], "32m"), (["-readahead=4k"], "4k"), (["--retry", "3"], None),
    (["--readahead", "1m", "--readahead", "2m"], "2m"),
])
def test_flag_value(args, value):
    assert flag_value(args, "readahead") == value


def test_parse_size():
    assert [parse_size(t) for t in ("0", "4096", "64k", "32M", "x")] == [0, 4096, 65536,
                                                                        32 << 20, 0]


@pytest.fixture
def store():
    with StoreProcess(binary=VESK_STORE) as s:
        yield s


def test_store_bench_against_vesk_store(store):
    bench = StoreBench.for_vesk_store(STORE_BENCH, store)
    loader = StoreLoader(bench)
    loader.file("seqr/big", 6 * MiB)  # two parts
    loader.files("ls", 1500, 0)  # two listing pages
    c = store.client()
    assert c.head("seqr/big").header("content-length") == str(6 * MiB)
    assert c.head("ls/").status == 200 and c.head("ls/f01499").status == 200
    assert bench.get_mbps("seqr/big", 6 * MiB, 4) > 0
    assert bench.parts_mbps(2) > 0
    assert bench.puts_per_second("p/", 5, 4096) > 0
    assert c.head("p/f00004").header("content-length") == "4096"
    assert bench.list_seconds("ls/", 1500) > 0
    with pytest.raises(BenchError, match="expected 2000"):
        bench.list_seconds("ls/", 2000)
    with pytest.raises(BenchError, match="status 404"):
        bench.get_mbps("missing", 4 * MiB, 1)


def test_store_bench_over_tls(tmp_path):
    with StoreProcess(binary=VESK_STORE, tls=Pki(tmp_path)) as store:
        bench = StoreBench.for_vesk_store(STORE_BENCH, store)
        StoreLoader(bench).file("seqr/big", 6 * MiB)
        assert store.client().head("seqr/big").header("content-length") == str(6 * MiB)
        assert bench.get_mbps("seqr/big", 6 * MiB, 2) > 0


S3RVER_SCRIPT = os.environ.get("S3RVER_SCRIPT", os.path.expanduser(
    "~/.cache/veskfs-bench/s3rver-3.7.1/node_modules/s3rver/bin/s3rver.js"))


@pytest.mark.skipif(not os.path.exists(S3RVER_SCRIPT) or not shutil.which("node"),
                    reason="s3rver is installed by bench/run.sh")
def test_store_bench_against_s3rver(tmp_path):
    s3 = S3rverProcess(S3RVER_SCRIPT, str(tmp_path / "s3")).start()
    try:
        bench = StoreBench.for_s3rver(STORE_BENCH, s3)
        sizes = dataclasses.replace(TINY, ls_count=150, list_page=100, reps=1)
        s = Session(sizes, float("inf"), Results(), log=lambda _: None)
        prepare(StoreLoader(bench), sizes)
        store_references(s, [(S3RVER, bench)])
        for figure in ("get1", "get16", "part1", "put4k", "list"):
            assert s.results.runs(S3RVER, figure) == 1, s.results.errors
    finally:
        s3.stop()


@needs_fuse
@pytest.mark.parametrize("column", [FUSE, FUSE_HL])
def test_workloads_on_the_ceiling(tmp_path, column):
    root = tmp_path / "root"
    root.mkdir()
    prepare(LocalLoader(str(root)), TINY)
    m = PassthroughMount(column, str(root), str(tmp_path / "w"), PASSTHROUGHS[column],
                         CEILING_OPTIONS, 512)
    s = Session(TINY, float("inf"), Results(), log=lambda _: None)
    m.mount()
    try:
        assert read_ahead_kb(m.mountpoint) == 512
        run_workloads(s, [m])
        assert read_ahead_kb(m.mountpoint) == 512  # set again on every fresh mount
    finally:
        m.unmount()
    assert m.bad_exits == [] and m.exit_status == 0
    assert not s.results.errors
    for figure in ("seq_write", "seq_read", "par_read", "small_create", "small_read",
                   "ls_cold", "ls_warm", "rename", "rss_write", "rss_read", "cpu_write",
                   "cpu_read", "cpu_par_read"):
        assert s.results.runs(column, figure) == TINY.reps, figure
    assert 0 <= s.results.median(column, "cpu_read") < 30  # in clock ticks: 0 at this size
    assert sorted(os.listdir(root / "ren")) == ["a"]  # renamed there and back


@needs_fuse
@pytest.mark.skipif(perf_problem() is not None, reason="perf cannot record here")
def test_profile_run_records_each_step(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    sizes = dataclasses.replace(TINY, seq_mib=128)  # long enough to be sampled
    prepare_seq(LocalLoader(str(root)), sizes)
    m = PassthroughMount(FUSE, str(root), str(tmp_path / "w"), PASSTHROUGHS[FUSE],
                         CEILING_OPTIONS, 1024)
    s = Session(sizes, 0.0, Results(), log=lambda _: None)  # past the run's deadline
    with m:
        profile_run(s, m, str(tmp_path / "prof"), seq_read)
    assert not s.results.samples  # a profile run is not measured
    text = (tmp_path / "prof" / "seq_read-read.txt").read_text().splitlines()
    assert text[0] == "# seq_read-read: self time by library"
    assert "%" in text[1] and "[kernel.kallsyms]" in "".join(text[1:11]), text
    at = next(i for i, l in enumerate(text) if l.startswith("# by symbol, top 30"))
    assert 2 <= at <= 11 and at + 1 < len(text) <= at + 31 and "%" in text[at + 1], text
    assert (tmp_path / "prof" / "seq_read-read.perf.data").stat().st_size > 0


def test_profile_text_merges_addresses_of_stripped_libraries():
    lines = ["  5.00%  libcrypto.so.3  [.] 0x000000000028ee11", "  4.00%  veskfs  [.] Foo::bar",
             "  3.50%  libcrypto.so.3  [.] 0x000000000028eec0",
             "  1.00%  [kernel.kallsyms]  [k] 0xff"]
    assert merge_unresolved(lines) == [
        "  8.50%  libcrypto.so.3  [.] (addresses without symbols)",
        "  4.00%  veskfs  [.] Foo::bar", "  1.00%  [kernel.kallsyms]  [k] 0xff"]


def test_cpu_seconds_of_a_busy_process():
    child = subprocess.Popen([sys.executable, "-c", "import time, sys; t = time.process_time()\n"
                              "while time.process_time() - t < 0.5: pass\nsys.stdin.read()"],
                             stdin=subprocess.PIPE)
    try:
        for _ in range(200):  # until it has burnt its half second
            if (cpu_seconds(child.pid) or 0) >= 0.5:
                break
            time.sleep(0.05)
        assert 0.5 <= cpu_seconds(child.pid) < 1.5
    finally:
        child.communicate(b"")
    assert cpu_seconds(child.pid) is None  # gone


def test_rows_of_many_names_and_the_second_ceiling_in_the_table():
    r = results_with({
        (FUSE, "lsbig_cold"): 0.4, (STORE_COLUMN, "list_big"): 0.6, (VESKFS, "lsbig_cold"): 1.6,
        (FUSE, "lsbig_warm"): 0.3, (VESKFS, "lsbig_warm"): 0.42, (DEFAULTS, "lsbig_warm"): 0.5,
        (VESKFS, "name_mem"): 380, (VESKFS, "name_mem_big"): 450,
        (FUSE, "seq_read"): 900, (FUSE_HL, "seq_read"): 700, (BENCH, "peak_mem"): 5000,
    })
    rep = Report(r, TINY, [], [], [])
    # Cold: the ceiling's listing plus the store's; warm: the ceiling's alone; both <= 1.5.
    assert rep.limit(VESKFS, "lsbig_cold") == pytest.approx(1.0)
    assert rep.met(VESKFS, "lsbig_cold") is False
    assert rep.ratio(VESKFS, "lsbig_warm") == pytest.approx(1.4)
    assert rep.met(VESKFS, "lsbig_warm") is True
    assert rep.met(DEFAULTS, "lsbig_warm") is False
    assert rep.limit(S3FS, "lsbig_cold") is None  # s3rver has no large listing
    # At most 400 bytes a name.
    assert (rep.met(VESKFS, "name_mem"), rep.met(VESKFS, "name_mem_big")) == (True, False)
    lines = rep.table().splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith("FUSE ceiling: sequential read"))
    assert lines[at].split()[-1] == "900"
    assert lines[at + 1].startswith("  high-level pass-through") and "700" in lines[at + 1]
    assert any(l.startswith("benchmark: peak memory") and "5000" in l for l in lines)
    assert any(l.startswith("memory per cached name, 200 names") for l in lines)
    assert not any("name_mem" in n or "peak_mem" in n for n in rep.footnotes())  # one run each


def test_peak_memory_counts_descendants_and_only_mounted_tmpfs(tmp_path):
    assert tmpfs_used(str(tmp_path)) == 0  # not a mount point
    child = subprocess.Popen([sys.executable, "-c", "import sys; b = bytearray(300 << 20); "
                              "b[::4096] = b'x' * len(b[::4096]); print(flush=True); "
                              "sys.stdin.read()"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        child.stdout.readline()  # its memory is touched
        peak = PeakMemory(interval=60)
        peak.mark("holding")
        peak.sample()
        assert peak.peak_mib() > 300 and peak.peak_phase == "holding"
        name = next(k for k, v in peak.peak_parts.items() if v > 300 << 20)
        assert name.startswith("python") and peak.highest[name][1] == "holding"
        assert f"{name} 3" in peak.notes()[0]
    finally:
        child.communicate(b"")


@needs_fuse
@pytest.mark.skipif(not os.access(VESKFS_BIN, os.X_OK), reason="veskfs is not built")
def test_rows_of_many_names(tmp_path, store):
    bench = StoreBench.for_vesk_store(STORE_BENCH, store)
    names.prepare_store(StoreLoader(bench), TINY)
    root = tmp_path / "root"
    root.mkdir()
    names.prepare_local(LocalLoader(str(root)), TINY)
    ceiling = PassthroughMount(FUSE, str(root), str(tmp_path / "c"), PASSTHROUGHS[FUSE],
                               CEILING_OPTIONS)
    volume = VeskfsMount(VESKFS, store, str(tmp_path / "v"), binary=VESKFS_BIN)
    s = Session(TINY, float("inf"), Results(), log=lambda _: None)
    with ceiling, volume:
        names.run(s, [ceiling], [volume], STORE_COLUMN, bench)
    assert not s.results.errors
    assert s.results.runs(STORE_COLUMN, "list_big") == TINY.reps
    for column in (FUSE, VESKFS):
        for figure in names.LS_FIGURES:
            assert s.results.runs(column, figure) == TINY.reps, (column, figure)
    for figure in names.MEMORY_FIGURES:
        assert s.results.runs(VESKFS, figure) == 1
        assert 0 < s.results.median(VESKFS, figure) < 1 << 20  # bytes a name


def load_bench_script():
    spec = importlib.util.spec_from_file_location(
        "bench_script", os.path.join(os.path.dirname(__file__), "..", "bench.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(not os.access(VESKFS_BIN, os.X_OK), reason="veskfs is not built")
def test_command_line_sizes_of_the_rows_of_many_names():
    script = load_bench_script()
    b = script.Bench(script.parse_args(["--quick", "--build", BUILD, "--only", "names",
                                        "--ls-big", "700", "--names", "300,900"]))
    assert (b.sizes.ls_big_count, b.sizes.name_counts) == (700, (300, 900))
    assert (b.main, b.many_names) == (False, True)
    assert b.bin["passthrough"].endswith("bench_ll_passthrough")
    with pytest.raises(SystemExit, match="two sizes"):
        script.Bench(script.parse_args(["--build", BUILD, "--names", "300"]))
