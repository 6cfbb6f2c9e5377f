"""Profiles of a mount's process during chosen workloads (--profile DIR): `perf record -g`
attached to the process for the timed part of one extra run, and the top of `perf report` as
text beside it. The extra run is not counted in the table: perf slows what it watches."""

import os
import re
import signal
import subprocess
import time

PERF = "/usr/bin/perf"
TOP = 30  # symbols kept in each text report


def perf_problem():
    """Why perf cannot record here; None when it can."""
    if not os.access(PERF, os.X_OK):
        return f"no {PERF} (Debian's linux-perf)"
    try:
        r = subprocess.run([PERF, "record", "-q", "-o", "/dev/null", "--", "true"],
                           capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"perf record: {e}"
    if r.returncode != 0:
        return f"perf record: {r.stderr.strip()[-200:]} (root, or kernel.perf_event_paranoid <= 1)"
    return None


def merge_unresolved(lines):
    """Samples in code without symbols (a stripped library) as one line per library instead of
    one per address, the lines in order of their share again."""
    out, unresolved = [], {}
    for line in lines:
        m = re.fullmatch(r"\s*([\d.]+)%\s+(\S+)\s+\[\.\]\s+0x[0-9a-f]+", line)
        if m:
            unresolved[m.group(2)] = unresolved.get(m.group(2), 0.0) + float(m.group(1))
        else:
            out.append(line)
    out += [f"  {share:.2f}%  {dso}  [.] (addresses without symbols)"
            for dso, share in unresolved.items()]
    return sorted(out, key=lambda line: -float(line.split("%")[0]))


class Recording:
    """One `perf record -g -p PID` until stop(); then the text report."""

    def __init__(self, directory, name, pid):
        self.data = os.path.join(directory, f"{name}.perf.data")
        self.text = os.path.join(directory, f"{name}.txt")
        self.name = name
        self.proc = subprocess.Popen([PERF, "record", "-g", "-q", "-p", str(pid), "-o", self.data],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        # perf writes the file's header once it is attached to every thread.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None and not (
                os.path.exists(self.data) and os.path.getsize(self.data) > 0):
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.write_report(err)

    def top(self, sort, count):
        """The first `count` lines of `perf report` by self time, sorted by `sort`; else why
        there are none."""
        r = subprocess.run([PERF, "report", "-i", self.data, "--stdio", "--no-children",
                            "--sort", sort, "-g", "none"],
                           capture_output=True, text=True, timeout=600)
        # Columns are padded to the longest (C++) symbol; keep each line to its words.
        lines = [re.sub(r"\s{3,}", "  ", re.sub(r"(\s+-)+\s*$", "", l)).rstrip()
                 for l in r.stdout.splitlines() if l.strip() and not l.startswith("#")]
        return merge_unresolved(lines)[:count] or [f"# no samples: {r.stderr.strip()[-300:]}"]

    def write_report(self, record_err):
        with open(self.text, "w") as f:
            f.write(f"# {self.name}: self time by library\n")
            f.writelines(l + "\n" for l in self.top("dso", 10))
            f.write(f"# by symbol, top {TOP} (perf report -i {os.path.basename(self.data)} "
                    "for the call graphs)\n")
            f.writelines(l + "\n" for l in self.top("dso,symbol", TOP))
            if record_err and record_err.strip():
                f.write(f"# perf record: {record_err.strip()[-300:]}\n")


class Profiler:
    """Records each watched step of the runs it is given to, one file pair per step."""

    def __init__(self, directory, workload):
        self.directory = directory
        self.workload = workload
        self.steps = 0
        os.makedirs(directory, exist_ok=True)

    def start(self, pid, step):
        self.steps += 1
        return Recording(self.directory, f"{self.workload}-{step}", pid)
