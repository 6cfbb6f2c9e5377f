"""The mounts the benchmark measures: veskfs, the pass-through FUSE ceiling and s3fs.

All three are the test suite's `Volume` (one foreground process per mount, its log in a file,
fresh process on remount) with their own command lines; the kernel side (the volume's
read-ahead, its FUSE connection) is reached through the mount's device number, never through
the mount itself, so that a mount that stopped answering cannot hang the harness."""

import os
import re
import subprocess

from stores import BenchError
from veskfs_mount import Volume, force_unmount, is_mounted


def mount_device(path):
    """The "MAJOR:MINOR" of the file system mounted at `path`, from mountinfo; None if none."""
    path = os.path.realpath(path)
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == path:
                found = fields[2]  # the last one is the one on top
    return found


def read_ahead_kb(path):
    dev = mount_device(path)
    try:
        with open(f"/sys/class/bdi/{dev}/read_ahead_kb") as f:
            return int(f.read())
    except (OSError, ValueError, TypeError):
        return None


def set_read_ahead_kb(path, kb):
    with open(f"/sys/class/bdi/{mount_device(path)}/read_ahead_kb", "w") as f:
        f.write(str(kb))


def abort_connection(path):
    """Aborts the FUSE connection of the mount at `path`: every waiting request fails at once."""
    dev = mount_device(path)
    if dev is None:
        return
    try:
        with open(f"/sys/fs/fuse/connections/{dev.split(':')[1]}/abort", "w") as f:
            f.write("1")
    except OSError:
        pass


def reset_peak_rss(pid):
    """Starts a new peak: the kernel resets VmHWM to the current RSS."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User plus system time of a process so far, all its threads together (utime and stime
    of /proc/PID/stat); None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[-1].split()
    except (OSError, TypeError):
        return None
    # After the name: state is field 3, utime and stime fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class BenchMount:
    """What the workloads need of a mount, on top of `Volume` (the next class in the order of
    every mount class below)."""

    exact_read_ahead = False  # set the volume's read-ahead to exactly the value, not at least
    stop_by_unmount = False  # end it with umount(8) instead of SIGINT

    def __init__(self, column, backing, store, workdir, read_ahead_kb=None, **volume_args):
        super().__init__(store, workdir, **volume_args)
        self.column = column  # the results column it fills; also names its files in stores
        self.backing = backing  # mounts of one backing share the workloads' input
        self.raise_read_ahead_kb = read_ahead_kb  # applied after every mount
        self.broken = False  # a workload aborted its connection: remount before the next one
        self.bad_exits = []  # exit statuses other than 0 at unmounts

    def pid(self):
        return self.proc.pid if self.proc else None

    def mount(self, timeout=20):
        super().mount(timeout)
        self.after_mount()
        return self

    def after_mount(self):
        want = self.raise_read_ahead_kb
        if want and (self.exact_read_ahead or (read_ahead_kb(self.mountpoint) or 0) < want):
            set_read_ahead_kb(self.mountpoint, want)

    def fresh(self):
        """A new process over the same store: nothing served from the last one's memory."""
        if self.proc is not None:
            if self.broken:
                abort_connection(self.mountpoint)
            status = self.unmount()
            if status not in (0, None) and not self.broken:
                self.bad_exits.append(status)
        self.broken = False
        try:
            self.mount()
        except RuntimeError:
            raise BenchError(f"{self.column} does not mount again: {self.why_not_mounted()}")
        except OSError as e:
            raise BenchError(f"{self.column} does not mount again: {e}")
        return self

    def unmount(self, timeout=30):
        if self.stop_by_unmount and self.proc is not None and self.proc.poll() is None \
                and is_mounted(self.mountpoint):
            subprocess.run(["umount", self.mountpoint], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        return super().unmount(timeout)

    def why_not_mounted(self):
        """The last error line of the log with a message, without its time stamp and call
        site; else its last line."""
        lines = [l for l in self.log().splitlines() if l.strip()]
        for line in reversed(lines):
            for level in (" FATAL ", " ERROR "):
                if level in line:
                    text = re.sub(r"\s*\S+\.(cc|h):\d+$", "", line.split(level, 1)[1]).strip()
                    if text:
                        return text[:200]
        return lines[-1][:200] if lines else "no log"

    def read_ahead_kb(self):
        return read_ahead_kb(self.mountpoint)

    def abort(self):
        abort_connection(self.mountpoint)
        self.broken = True


class VeskfsMount(BenchMount, Volume):
    def __init__(self, column, store, workdir, args=(), raise_read_ahead_kb=None, binary=None,
                 settings=None, backing="vesk-store"):
        super().__init__(column, backing, store, workdir, raise_read_ahead_kb, args=args,
                         binary=binary, settings=settings)

    def host_options(self):
        """The option word handed to the FUSE host, from the mount log line."""
        found = re.findall(r"mount point: .*, options: (\S+)", self.log())
        return found[-1] if found else None



class PassthroughMount(BenchMount, Volume):
    """The FUSE ceiling: bench_passthrough over a local directory, with veskfs's host options."""

    exact_read_ahead = True
    stop_by_unmount = True  # libfuse's loop reports a signal as a failure

    def __init__(self, column, root, workdir, binary, options, read_ahead_kb=None,
                 writeback_cache=False):
        super().__init__(column, root, None, workdir, read_ahead_kb, bucket="-", binary=binary)
        self.root = root
        self.options = options
        self.flags = ["--writeback-cache"] if writeback_cache else []

    def write_settings(self):
        pass

    def command(self):
        return [self.binary, *self.flags, self.root, self.mountpoint, "-f", "-o", self.options]


class S3fsMount(BenchMount, Volume):
    """s3fs over s3rver with its default tuning; only what reaching a local server needs."""

    stop_by_unmount = True  # it does not leave on SIGINT

    def __init__(self, column, s3rver, workdir, binary="s3fs"):
        super().__init__(column, "s3rver", s3rver, workdir, binary=binary)
        self.settings_path = os.path.join(self.workdir, "s3fs.passwd")

    def write_settings(self):
        fd = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{self.store.access_key}:{self.store.secret_key}\n")

    def command(self):
        opts = (f"url=http://127.0.0.1:{self.store.port},use_path_request_style,"
                f"passwd_file={self.settings_path}")
        return [self.binary, self.bucket, self.mountpoint, "-f", "-o", opts]
