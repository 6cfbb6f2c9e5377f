"""The stores behind the mounts, their raw references, and loaders that put the workloads'
input in place without going through a mount."""

import json
import os
import select
import signal
import subprocess
import threading
import time

MiB = 1 << 20


class BenchError(Exception):
    """A step that failed or timed out; its text goes into the table's notes."""


class StoreBench:
    """The store_bench client against one store."""

    def __init__(self, binary, protocol, port, bucket, access_key, secret_key, ca_file=None):
        self.binary = binary
        self.account = [f"--{protocol}", "--endpoint", f"127.0.0.1:{port}", "--bucket", bucket,
                        "--keys", f"{access_key}:{secret_key}"]
        if ca_file:
            self.account += ["--ca-file", ca_file]

    @classmethod
    def for_vesk_store(cls, binary, store):
        """store_bench against a StoreProcess, over https when it serves TLS."""
        return cls(binary, "vesk", store.port, store.bucket, store.access_key, store.secret_key,
                   store.tls.ca if store.tls else None)

    @classmethod
    def for_s3rver(cls, binary, s3rver):
        return cls(binary, "s3", s3rver.port, s3rver.bucket, s3rver.access_key,
                   s3rver.secret_key)

    def run(self, *words, timeout=600):
        try:
            r = subprocess.run([self.binary, *self.account, *map(str, words)],
                               capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"store_bench {words[0]} timed out after {timeout:.0f}s")
        if r.returncode != 0:
            raise BenchError(r.stderr.strip()[:300] or f"store_bench exited {r.returncode}")
        return json.loads(r.stdout)

    # References: one value per call.
    def get_mbps(self, key, size, streams):
        # Enough requests that every stream makes at least 16 of them.
        blocks = max(1, size // (4 * MiB))
        passes = max(1, -(-16 * streams // blocks))
        m = self.run("get", key, size, streams, 4 * MiB, passes)
        return m["bytes"] / m["seconds"] / 1e6

    def parts_mbps(self, count):
        m = self.run("parts", count)
        return m["bytes"] / m["seconds"] / 1e6

    def puts_per_second(self, prefix, count, size):
        m = self.run("puts", prefix, count, size)
        return m["requests"] / m["seconds"]

    def list_seconds(self, prefix, expected_keys, page=1000):
        m = self.run("list", prefix, page)
        if m["keys"] < expected_keys:
            raise BenchError(f"listing {prefix} gave {m['keys']} keys, expected {expected_keys}")
        return m["seconds"]


class StoreLoader:
    """Puts workload input straight into a store: files as objects, directories as their
    "name/" objects, so that a mount finds them as if another client had written them."""

    def __init__(self, bench):
        self.bench = bench

    def directory(self, rel):
        self.bench.run("fill", rel.rstrip("/") + "/", 0)

    def file(self, rel, size):
        self.bench.run("fill", rel, size)

    def files(self, rel_dir, count, size):
        self.bench.run("populate", rel_dir.rstrip("/") + "/", count, size)


class LocalLoader:
    """The same input as local files, for the pass-through ceiling."""

    def __init__(self, root):
        self.root = root

    def directory(self, rel):
        os.makedirs(os.path.join(self.root, rel), exist_ok=True)

    def file(self, rel, size):
        block = os.urandom(4 * MiB)
        with open(os.path.join(self.root, rel), "wb") as f:
            left = size
            while left > 0:
                left -= f.write(block[:min(left, len(block))])

    def files(self, rel_dir, count, size):
        d = os.path.join(self.root, rel_dir)
        os.makedirs(d, exist_ok=True)
        data = os.urandom(size)
        for i in range(count):
            with open(os.path.join(d, f"f{i:05d}"), "wb") as f:
                f.write(data)


class S3rverProcess:
    """s3rver (a local S3 server on Node) serving one bucket from a directory."""

    access_key = secret_key = "S3RVER"  # s3rver's built-in account

    def __init__(self, script, directory, bucket="bench", node="node"):
        self.script, self.directory, self.bucket, self.node = script, directory, bucket, node
        self.port = 0
        self.proc = None

    def start(self, timeout=30):
        os.makedirs(self.directory, exist_ok=True)
        self.proc = subprocess.Popen(
            [self.node, self.script, "--silent", "--directory", self.directory,
             "--address", "127.0.0.1", "--port", "0", "--configure-bucket", self.bucket],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while b"listening on" not in data or not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.stop()
                raise BenchError("s3rver: no listening line in time")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise BenchError(f"s3rver exited before listening: {data.decode()[-300:]}")
            data += chunk
        self.port = int(data.split(b"listening on", 1)[1].split()[0].rsplit(b":", 1)[1])
        # Keep reading its output, so that a full pipe never stalls it.
        threading.Thread(target=self._drain, daemon=True).start()
        return self

    def _drain(self):
        try:
            for _ in iter(lambda: self.proc.stdout.read(65536), b""):
                pass
        except (OSError, ValueError, AttributeError):
            pass

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
