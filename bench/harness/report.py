"""The one table of a run: workloads of veskfs and s3fs beside their limits, the ratios and
the targets; written as text, CSV and a PNG chart (gnuplot)."""

import csv
import os
import re
import shutil
import subprocess
from dataclasses import dataclass

# Columns of the results. FUSE is the low-level pass-through, the ceiling every ratio is held
# against; FUSE_HL the high-level one beside it; BENCH the benchmark's own figures.
VESKFS, DEFAULTS, FUSE, VESK_STORE, S3FS, S3RVER = (
    "veskfs", "veskfs_defaults", "fuse", "vesk-store", "s3fs", "s3rver")
FUSE_HL, BENCH = "fuse_hl", "bench"
NAME_BYTES = 400  # the most memory a cached name may take
STORE_OF = {VESKFS: VESK_STORE, DEFAULTS: VESK_STORE, S3FS: S3RVER}
# Lowest ratio to the limit that meets the target of a throughput figure.
AT_LEAST = {"seq_write": 0.8, "seq_read": 0.9, "par_read": 0.8, "replace_write": 0.8,
            "append_stage": 0.8, "seq_read_tls": 0.7}
SMALL_SHARE, SMALL_PEER_TIMES = 0.25, 5  # of the PUT rate, and times s3fs's ratio
CPU_FIGURES = ("cpu_write", "cpu_read", "cpu_par_read")  # CPU seconds of the process a GiB


def size_text(mib):
    return f"{mib // 1024} GiB" if mib >= 1024 and mib % 1024 == 0 else f"{mib} MiB"


def parse_size(text):
    """A read-ahead value as veskfs reads it: digits, then nothing (bytes), k or m."""
    m = re.fullmatch(r"(\d+)([km]?)", text.strip().lower())
    if not m:
        return 0
    return int(m.group(1)) * {"": 1, "k": 1 << 10, "m": 1 << 20}[m.group(2)]


def flag_value(args, name):
    """The value of --name (or -name, with = or as the next word) in a veskfs command line."""
    value = None
    for i, a in enumerate(args):
        bare = a.lstrip("-")
        if bare == name and i + 1 < len(args):
            value = args[i + 1]
        elif bare.startswith(name + "="):
            value = bare.split("=", 1)[1]
    return value


def read_window_mib(args):
    return parse_size(flag_value(args, "readahead") or "0") / (1 << 20)


def parallel_parts(args):
    try:
        n = int(flag_value(args, "parallel") or 32)
    except ValueError:
        n = 32
    return n if n >= 1 else 20


@dataclass
class Row:
    key: str
    label: str
    unit: str
    target: str = ""  # shown as is; the check is in Report.met


class Report:
    def __init__(self, results, sizes, veskfs_args, defaults_args, notes):
        self.r = results
        self.z = sizes
        self.args = {VESKFS: veskfs_args, DEFAULTS: defaults_args}
        self.notes = notes
        z = sizes
        self.rows = [
            Row("seq_write", f"sequential write {size_text(z.seq_mib)}, dd bs=1M", "MB/s",
                ">= 0.8"),
            Row("cpu_write", "  CPU of the file system's process", "s/GiB"),
            Row("seq_read", "sequential read of it, fresh mount", "MB/s", ">= 0.9"),
            Row("cpu_read", "  CPU of the file system's process", "s/GiB"),
            Row("replace_write", f"replace {size_text(z.seq_mib)} (O_TRUNC) (limit: new file)",
                "MB/s", ">= 0.8"),
            Row("append_stage", f"append 1 MiB to {size_text(z.append_mib)}: staging download",
                "MB/s", ">= 0.8"),
            Row("append_total", "  the whole append, upload at close included", "s"),
            Row("par_read", f"{z.par_files} readers x {size_text(z.par_mib)}", "MB/s", ">= 0.8"),
            Row("cpu_par_read", "  CPU of the file system's process", "s/GiB"),
            Row("small_create", f"{z.small_count} x {z.small_size // 1024} KiB create+write+close",
                "files/s", f">= {SMALL_SHARE}, {SMALL_PEER_TIMES}x s3fs"),
            Row("small_read", "  read back, fresh mount", "files/s"),
            Row("seq_write_tls", "sequential write over TLS (limit: plain)", "MB/s"),
            Row("seq_read_tls", "sequential read over TLS (limit: plain)", "MB/s", ">= 0.7"),
            Row("small_create_tls", "small files created over TLS (limit: plain)", "files/s"),
            Row("ls_cold", f"ls -l of {z.ls_count} files, fresh mount", "s", "<= 1.5"),
            Row("ls_warm", "  again, warm", "s", "<= 2"),
            Row("rename", f"rename of a directory of {z.rename_count} objects", "s"),
            Row("rss_write", "peak RSS, sequential write", "MiB", "<= 1"),
            Row("rss_read", "peak RSS, sequential read", "MiB", "<= 1"),
            Row("rss_replace", "peak RSS, replace", "MiB", "<= 1"),
            Row("rss_append", "peak RSS, append", "MiB", "<= 1"),
        ]
        self.limit_rows = [
            (FUSE, Row("seq_write", "FUSE ceiling: sequential write", "MB/s")),
            (FUSE, Row("cpu_write", "  CPU of the pass-through's process", "s/GiB")),
            (FUSE, Row("seq_read", "FUSE ceiling: sequential read", "MB/s")),
            (FUSE, Row("cpu_read", "  CPU of the pass-through's process", "s/GiB")),
            (FUSE, Row("seq_read_ra128", "  at the kernel's default read-ahead", "MB/s")),
            (FUSE, Row("par_read", f"FUSE ceiling: {z.par_files} readers", "MB/s")),
            (FUSE, Row("cpu_par_read", "  CPU of the pass-through's process", "s/GiB")),
            (FUSE, Row("small_create", "FUSE ceiling: small files created", "files/s")),
            (FUSE, Row("small_read", "FUSE ceiling: small files read back", "files/s")),
            (FUSE, Row("ls_cold", "FUSE ceiling: ls -l, fresh mount", "s")),
            (FUSE, Row("ls_warm", "FUSE ceiling: ls -l, warm", "s")),
            (FUSE, Row("rename", "FUSE ceiling: rename of the directory", "s")),
            (None, Row("get1", "store: 4 MiB ranged GETs, 1 stream", "MB/s")),
            (None, Row("get16", "store: 4 MiB ranged GETs, 16 streams", "MB/s")),
            (None, Row("part1", "store: 4 MiB part uploads, 1 stream", "MB/s")),
            (None, Row("put4k", "store: 4 KiB PUTs, 1 stream", "PUT/s")),
            (None, Row("list", f"store: listing {z.ls_count} keys, pages of {z.list_page}", "s")),
        ]
        self.rows += names_rows(z)
        self.limit_rows = with_high_level(self.limit_rows) + names_limit_rows(z)

    # --- figures -------------------------------------------------------------------------

    def value(self, column, key):
        return self.r.median(column, key)

    def limit(self, column, key):
        """The limit a column's figure is held against; None when it has none (or lacks one
        of its parts)."""
        store = STORE_OF[column]
        m = self.r.median
        if key in NAMES_LIMITS:
            return NAMES_LIMITS[key](m, store)

        def both(a, b, op):
            return None if a is None or b is None else op(a, b)

        if key.endswith("_tls"):  # the same figure over plain HTTP
            return m(column, key[:-len("_tls")])
        if key == "seq_write":
            return both(m(FUSE, "seq_write"), m(store, "part1"), min)
        if key == "seq_read":
            return both(m(FUSE, "seq_read"), m(store, "get1"), min)
        if key == "replace_write":
            return m(column, "seq_write")
        if key == "append_stage":
            return m(store, "get1")
        if key == "par_read":
            return both(m(FUSE, "par_read"), m(store, "get16"), min)
        if key == "small_create":
            return m(store, "put4k")
        if key == "ls_cold":
            return both(m(store, "list"), m(FUSE, "ls_cold"), lambda a, b: a + b)
        if key == "ls_warm":
            return m(FUSE, "ls_warm")
        if key in ("rss_write", "rss_read", "rss_replace", "rss_append") and column in self.args:
            args = self.args[column]
            if key in ("rss_write", "rss_replace", "rss_append"):
                return parallel_parts(args) * 4 + 64
            return read_window_mib(args) + 64
        return None

    def ratio(self, column, key):
        v, lim = self.value(column, key), self.limit(column, key)
        return None if v is None or not lim else v / lim

    def met(self, column, key):
        ratio = self.ratio(column, key)
        if ratio is None:
            return None
        if key in AT_LEAST:
            return ratio >= AT_LEAST[key]
        if key == "small_create":
            peer = self.ratio(S3FS, key)
            return ratio >= SMALL_SHARE and (peer is None or ratio >= SMALL_PEER_TIMES * peer)
        if key == "ls_cold":
            return ratio <= 1.5
        if key == "ls_warm":
            return ratio <= 2
        if key in ("rss_write", "rss_read", "rss_replace", "rss_append"):
            return ratio <= 1
        if key in NAMES_TARGETS:
            return ratio <= NAMES_TARGETS[key]
        return None

    # --- text ----------------------------------------------------------------------------

    def cell(self, column, key, unit):
        status = self.r.status(column, key)
        if status:
            return status
        return number(self.value(column, key), unit)

    def table(self):
        head = ["figure", "unit", "limit", "veskfs", "ratio", "target", "met", "defaults",
                "ratio", "s3fs limit", "s3fs", "ratio"]
        lines = []
        for row in self.rows:
            k = row.key
            met = self.met(VESKFS, k)
            lines.append([
                row.label, row.unit, number(self.limit(VESKFS, k), row.unit),
                self.cell(VESKFS, k, row.unit), ratio_text(self.ratio(VESKFS, k)), row.target,
                "" if met is None else ("yes" if met else "NO"),
                self.cell(DEFAULTS, k, row.unit), ratio_text(self.ratio(DEFAULTS, k)),
                number(self.limit(S3FS, k), row.unit), self.cell(S3FS, k, row.unit),
                ratio_text(self.ratio(S3FS, k))])
        lines.append(None)
        for column, row in self.limit_rows:
            vesk = self.cell(column or VESK_STORE, row.key, row.unit)
            peer = self.cell(column or S3RVER, row.key, row.unit)
            lines.append([row.label, row.unit, vesk, "", "", "", "", "", "", peer, "", ""])
        widths = [max(len(h), *(len(l[i]) for l in lines if l)) for i, h in enumerate(head)]
        out = [fmt_line(head, widths), "-" * (sum(widths) + 2 * (len(widths) - 1))]
        for l in lines:
            out.append("-" * len(out[1]) if l is None else fmt_line(l, widths))
        return "\n".join(out)

    def targets(self):
        """Each target as one line: the figure against its limit and what the limit is made
        of, the ratio and the verdict, for the recommended settings and for the defaults."""
        m, z = self.r.median, self.z

        def n(v, unit=""):
            return "?" if v is None else number(v, unit) + (f" {unit}" if unit else "")

        def verdict(column, key, target):
            ratio, met = self.ratio(column, key), self.met(column, key)
            if key == "small_create":  # s3fs's part has a line of its own
                met = ratio is not None and ratio >= SMALL_SHARE
            if ratio is None:
                return f"{column} n/a"
            value = n(self.value(column, key), UNITS.get(key, ""))
            return f"{column} {value}, ratio {ratio:.2f} (target {target}): " + (
                "met" if met else "NOT met")

        def line(title, key, limit_text, target):
            if self.ratio(VESKFS, key) is None and self.ratio(DEFAULTS, key) is None:
                return f"  {title}: n/a (not measured, or its limit is missing)"
            both = [verdict(VESKFS, key, target), verdict(DEFAULTS, key, target)]
            return f"  {title}: limit {limit_text}; " + "; ".join(both)

        s16, s1 = m(VESK_STORE, "get16"), m(VESK_STORE, "get1")
        out = ["targets (ratio = figure / limit; the recommended settings, then the defaults):",
               line(f"{z.par_files} readers", "par_read",
                    f"min(FUSE ceiling with {z.par_files} readers {n(m(FUSE, 'par_read'))}, "
                    f"store 16-stream GET {n(s16)}) MB/s", ">= 0.8"),
               line("sequential read", "seq_read",
                    f"min(FUSE ceiling {n(m(FUSE, 'seq_read'))}, store one-stream GET {n(s1)}) "
                    "MB/s", ">= 0.9"),
               line(f"creation of {z.small_count} small files", "small_create",
                    f"store 4 KiB PUTs {n(m(VESK_STORE, 'put4k'))}/s", f">= {SMALL_SHARE}")]
        peer = self.ratio(S3FS, "small_create")
        for column in (VESKFS, DEFAULTS):
            ratio = self.ratio(column, "small_create")
            if ratio is not None and peer:
                out.append(f"    {column}: {ratio / peer:.1f} times s3fs's ratio to its store "
                           f"({peer:.3f}), target >= {SMALL_PEER_TIMES}: "
                           + ("met" if ratio >= SMALL_PEER_TIMES * peer else "NOT met"))
        if not peer and self.ratio(VESKFS, "small_create") is not None:
            out.append("    against s3fs: n/a (no s3fs ratio in this run)")
        warm, cold = m(FUSE, "lsbig_warm"), m(FUSE, "lsbig_cold")
        listing = m(VESK_STORE, "list_big")
        out += [
            line(f"ls -l of {z.ls_big_count} files, warm", "lsbig_warm",
                 f"low-level pass-through warm {n(warm, 's')}", "<= 1.5"),
            line(f"ls -l of {z.ls_big_count} files, cold", "lsbig_cold",
                 f"low-level pass-through cold {n(cold, 's')} + store listing "
                 f"{n(listing, 's')} (1.5 times each)", "<= 1.5"),
            line(f"memory per cached name ({z.name_counts[1]} names)", "name_mem_big",
                 f"{NAME_BYTES} B", "<= 1"),
            line(f"memory per cached name ({z.name_counts[0]} names)", "name_mem",
                 f"{NAME_BYTES} B", "<= 1"),
            line("peak of a sequential read", "rss_read",
                 f"read-ahead window + 64 MiB ({n(self.limit(VESKFS, 'rss_read'), 'MiB')}; "
                 f"defaults {n(self.limit(DEFAULTS, 'rss_read'), 'MiB')})", "<= 1"),
            line("peak of a sequential write", "rss_write",
                 f"`parallel` 4 MiB parts + 64 MiB ({n(self.limit(VESKFS, 'rss_write'), 'MiB')}"
                 f"; defaults {n(self.limit(DEFAULTS, 'rss_write'), 'MiB')})", "<= 1"),
            "  CPU seconds per GiB (utime + stime of the file system's process; write, read, "
            f"{z.par_files} readers):"]
        for column in (VESKFS, DEFAULTS, S3FS, FUSE, FUSE_HL):
            values = [m(column, k) for k in CPU_FIGURES]
            if any(v is not None for v in values):
                out.append(f"    {column}: " + ", ".join(n(v) for v in values))
        return out

    def footnotes(self):
        out = list(self.notes)
        for column, why in self.r.unavailable.items():
            out.append(f"{column}: n/a, {why}")
        for (column, key), why in sorted(self.r.errors.items()):
            if column not in self.r.unavailable:
                out.append(f"{column} {key}: {why}")
        short = [f"{column} {key} {len(v)}" for (column, key), v in sorted(self.r.samples.items())
                 if len(v) < self.z.reps and (column, key) not in self.r.errors
                 and key not in ONE_RUN]
        if short:
            out.append(f"fewer runs than {self.z.reps} (time budget of a figure): "
                       + ", ".join(short))
        return out

    # --- files ---------------------------------------------------------------------------

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["section", "figure", "label", "unit", "limit", "veskfs", "ratio",
                        "target", "met", "veskfs_defaults", "defaults_ratio", "s3fs_limit",
                        "s3fs", "s3fs_ratio", "runs_veskfs", "runs_s3fs"])
            for row in self.rows:
                k = row.key
                w.writerow(["workload", k, row.label.strip(), row.unit,
                            raw(self.limit(VESKFS, k)), raw(self.value(VESKFS, k)),
                            raw(self.ratio(VESKFS, k)), row.target,
                            {None: "", True: "yes", False: "no"}[self.met(VESKFS, k)],
                            raw(self.value(DEFAULTS, k)), raw(self.ratio(DEFAULTS, k)),
                            raw(self.limit(S3FS, k)), raw(self.value(S3FS, k)),
                            raw(self.ratio(S3FS, k)), self.r.runs(VESKFS, k),
                            self.r.runs(S3FS, k)])
            for column, row in self.limit_rows:
                vesk, peer = column or VESK_STORE, column or S3RVER
                w.writerow(["limit", row.key, row.label.strip(), row.unit,
                            raw(self.value(vesk, row.key)), "", "", "", "", "", "",
                            raw(self.value(peer, row.key)), "", "", self.r.runs(vesk, row.key),
                            self.r.runs(peer, row.key)])

    def write_samples(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["column", "figure", "run", "value"])
            for (column, key), values in sorted(self.r.samples.items()):
                for i, v in enumerate(values):
                    w.writerow([column, key, i + 1, raw(v)])

    def write_chart(self, path):
        """Bars of the share of its limit each tool reaches (limit / time for times and
        memory, so that higher is always better), with the target as a mark."""
        if not shutil.which("gnuplot"):
            return "gnuplot is not installed"
        short = {"seq_write": "seq write", "seq_read": "seq read", "par_read": "8 readers",
                 "small_create": "small create", "ls_cold": "ls cold", "ls_warm": "ls warm",
                 "rss_write": "RSS write", "rss_read": "RSS read", "lsbig_cold": "ls big cold",
                 "lsbig_warm": "ls big warm", "name_mem_big": "bytes/name"}
        targets = {"seq_write": 0.8, "seq_read": 0.8, "par_read": 0.8, "small_create": 0.25,
                   "ls_cold": 1 / 1.5, "ls_warm": 0.5, "rss_write": 1, "rss_read": 1,
                   **{k: 1 / v for k, v in NAMES_TARGETS.items()}}
        up = {"seq_write", "seq_read", "par_read", "small_create"}

        def share(column, key):
            r = self.ratio(column, key)
            if r is None or r == 0:
                return "-"
            return f"{r if key in up else 1 / r:.4f}"

        data = path + ".dat"
        with open(data, "w") as f:
            for key, label in short.items():
                f.write(f'"{label}" {share(VESKFS, key)} {share(DEFAULTS, key)} '
                        f'{share(S3FS, key)} {targets[key]:.4f}\n')
        script = f"""
set terminal pngcairo size 1100,560 font ",10"
set output "{path}"
set datafile missing "-"
set title "Share of each limit reached in one run (higher is better; times and memory as limit / value; cut at 2)"
set style data histograms
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xrange [-0.6:{len(short) - 0.4}]
set yrange [0:2]
set grid ytics
set key below horizontal
set ylabel "figure / limit"
plot "{data}" using 2:xtic(1) title "veskfs" lc rgb "#2b6cb0", \\
     "" using 3 title "veskfs defaults" lc rgb "#90cdf4", \\
     "" using 4 title "s3fs over s3rver" lc rgb "#dd6b20", \\
     "" using 0:5 with points pt 9 ps 2 lc rgb "black" title "target"
"""
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        os.unlink(data)
        return None if r.returncode == 0 else r.stderr.strip()[:300]


# --- the rows of many names (names.py) and the second ceiling ------------------------------

# Limits of the rows of many names: (median(column, figure), the store's column) -> limit.
NAMES_LIMITS = {
    "lsbig_cold": lambda m, store: (None if m(store, "list_big") is None
                                    or m(FUSE, "lsbig_cold") is None
                                    else m(store, "list_big") + m(FUSE, "lsbig_cold")),
    "lsbig_warm": lambda m, store: m(FUSE, "lsbig_warm"),
    "name_mem": lambda m, store: NAME_BYTES,
    "name_mem_big": lambda m, store: NAME_BYTES,
}
NAMES_TARGETS = {"lsbig_cold": 1.5, "lsbig_warm": 1.5, "name_mem": 1, "name_mem_big": 1}
ONE_RUN = {"name_mem", "name_mem_big", "peak_mem"}  # figures measured once by design


def names_rows(z):
    small, big = z.name_counts
    return [
        Row("lsbig_cold", f"ls -l of {z.ls_big_count} files, fresh mount", "s", "<= 1.5"),
        Row("lsbig_warm", "  again, warm", "s", "<= 1.5"),
        Row("name_mem", f"memory per cached name, {small} names", "B", "<= 1"),
        Row("name_mem_big", f"  {big} names", "B", "<= 1"),
    ]


def names_limit_rows(z):
    return with_high_level([
        (FUSE, Row("lsbig_cold", f"FUSE ceiling: ls -l of {z.ls_big_count}, fresh mount", "s")),
        (FUSE, Row("lsbig_warm", f"FUSE ceiling: ls -l of {z.ls_big_count}, warm", "s")),
    ]) + [
        (None, Row("list_big", f"store: listing {z.ls_big_count} keys, pages of {z.list_page}",
                   "s")),
        (BENCH, Row("peak_mem", "benchmark: peak memory (processes + its tmpfs)", "MiB")),
    ]


def with_high_level(limit_rows):
    """Each FUSE ceiling row followed by the same figure of the high-level pass-through."""
    out = []
    for column, row in limit_rows:
        out.append((column, row))
        if column == FUSE and row.key != "seq_read_ra128" and row.key not in CPU_FIGURES:
            out.append((FUSE_HL, Row(row.key, "  high-level pass-through", row.unit)))
    return out


UNITS = {"par_read": "MB/s", "seq_read": "MB/s", "small_create": "files/s", "lsbig_warm": "s",
         "lsbig_cold": "s", "name_mem": "B", "name_mem_big": "B", "rss_read": "MiB",
         "rss_write": "MiB"}


def number(v, unit):
    if v is None:
        return ""
    if unit == "s":
        return f"{v:.4f}" if v < 0.01 else f"{v:.3f}" if v < 10 else f"{v:.1f}"
    return f"{v:.0f}" if v >= 10 else f"{v:.2f}"


def ratio_text(r):
    return "" if r is None else f"{r:.2f}"


def raw(v):
    return "" if v is None else f"{v:.6g}"


def fmt_line(cells, widths):
    first = cells[0].ljust(widths[0])
    rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
    return "  ".join([first, *rest]).rstrip()
