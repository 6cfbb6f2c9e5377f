"""Mounts veskfs over a vesk-store for end-to-end tests and benchmarks.

    with StoreProcess() as store, Volume(store, tmpdir) as vol:
        open(vol.path("a.txt"), "w").write("hi")
        vol.remount()

The settings file is written 0600 next to the mount point; the program's log goes to a
file so a test can read it after the fact."""

import os
import signal
import subprocess
import time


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
        fd = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for k, v in values.items():
                f.write(f"{k}: {v}\n")

    def command(self):
        return [self.binary, "--passwd", self.settings_path, "--pprof_addr", "127.0.0.1:0",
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
