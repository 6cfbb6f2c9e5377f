"""Mounts veskfs over a vesk-store for end-to-end tests and benchmarks.

    with StoreProcess() as store, Volume(store, tmpdir) as vol:
        open(vol.path("a.txt"), "w").write("hi")
        vol.remount()

The settings file is written 0600 next to the mount point; the program's log goes to a
file so a test can read it after the fact."""

import hashlib
import os
import random
import signal
import subprocess
import time
from pathlib import Path

from vesk_store import object_etag

MiB = 1024 * 1024

# New-file sizes around the one-request limit of 4 MiB, and one of many parts.
UPLOAD_SIZES = {"0B": 0, "3MiB": 3 * MiB, "4MiB": 4 * MiB, "4MiB+1": 4 * MiB + 1,
                "50MiB": 50 * MiB}


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == path:
                return True
    return False


def force_unmount(path):
    for cmd in (["fusermount3", "-uz", path], ["umount", "-l", path]):
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return


class Volume:
    """One veskfs process with its mount point. `args` are extra command-line flags."""

    def __init__(self, store, workdir, args=(), bucket=None, binary=None, settings=None):
        self.store = store
        self.workdir = str(workdir)
        self.args = list(args)
        self.bucket = bucket or store.bucket
        self.binary = binary or os.environ.get("VESKFS_BIN", "veskfs")
        self.mountpoint = os.path.join(self.workdir, "mnt")
        self.settings_path = os.path.join(self.workdir, "veskfs.yaml")
        self.log_path = os.path.join(self.workdir, "veskfs.log")
        self.extra_settings = dict(settings or {})
        self.proc = None
        self.exit_status = None
        os.makedirs(self.mountpoint, exist_ok=True)

    def __enter__(self):
        self.mount()
        return self

    def __exit__(self, *exc):
        self.unmount()

    def path(self, *names):
        return os.path.join(self.mountpoint, *names)

    def write_settings(self):
        values = {"access_key": self.store.access_key, "secret_key": self.store.secret_key,
                  "endpoint": self.store.endpoint, **self.extra_settings}
        # Staged copies in the volume's own work directory, not in the shared default; last,
        # so that the lines of the test's own settings keep their numbers.
        values.setdefault("local_path", os.path.join(self.workdir, "local") + "/")
        fd = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for k, v in values.items():
                f.write(f"{k}: {v}\n")

    def command(self):
        # -f: in the foreground, so that the test holds the process that serves the volume.
        return [self.binary, "-f", "--passwd", self.settings_path, "--pprof_addr", "127.0.0.1:0",
                *self.args, self.bucket, self.mountpoint]

    def mount(self, timeout=20):
        self.write_settings()
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + timeout
        while not is_mounted(self.mountpoint):
            if self.proc.poll() is not None:
                raise RuntimeError(f"veskfs exited with {self.proc.returncode}:\n{self.log()}")
            if time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"veskfs did not mount in time:\n{self.log()}")
            time.sleep(0.02)
        return self

    def unmount(self, timeout=30):
        """SIGINT, as a user's Ctrl-C; returns the exit status. Forces the unmount on timeout."""
        if self.proc is None:
            return self.exit_status
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                force_unmount(self.mountpoint)
                self.proc.kill()
                self.proc.wait()
        if is_mounted(self.mountpoint):
            force_unmount(self.mountpoint)
        self.exit_status, self.proc = self.proc.returncode, None
        return self.exit_status

    def remount(self):
        """A fresh process, so nothing is served from the old one's memory."""
        status = self.unmount()
        if status != 0:
            raise RuntimeError(f"veskfs exited with {status} at unmount:\n{self.log()}")
        return self.mount()

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


# --- helpers for tests on a mounted volume -------------------------------------------------

def payload(n, seed):
    """n reproducible random bytes: no runs of zeros, so copying programs make no holes."""
    return random.Random(seed).randbytes(n)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def run(cmd, check=True, timeout=120, **kw):
    """Runs an ordinary program; on an unexpected status the failure names the command and
    shows its output."""
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{cmd} exited with {r.returncode}\nstdout: {r.stdout[-2000:]!r}"
                             f"\nstderr: {r.stderr[-2000:]!r}")
    return r


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def wait_until(condition, timeout=20, what="the condition", interval=0.05):
    """Polls until condition() is truthy and returns its value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout}s; last: {value!r:.500}")
        time.sleep(interval)


def store_keys(client, prefix=""):
    """Every key below prefix, in the store's order, page by page."""
    keys, marker = [], ""
    while True:
        page = client.list_objects(prefix=prefix, marker=marker, max_keys=1000).json()
        keys += [c["Key"] for c in page["Contents"]]
        if not page["IsTruncated"]:
            return keys
        marker = page["NextMarker"]


def assert_object(client, key, data):
    """The store holds exactly data under key, with the ETag computed here from the bytes."""
    h = client.head(key)
    assert h.status == 200, f"HEAD {key!r}: {h}"
    assert int(h.header("content-length")) == len(data), f"size of {key!r}"
    assert h.header("etag") == f'"{object_etag(data)}"', f"ETag of {key!r}"


def local_copies(cache):
    """The copies waiting in a local cache directory (-p), of every volume, as paths relative
    to their volume's copies directory."""
    out = []
    for copies in Path(cache).glob("v-*/copies"):
        out += [str(p.relative_to(copies)) for p in copies.rglob("*") if not p.is_dir()]
    return sorted(out)
