"""Runs vesk-store for tests and talks to it over HTTP.

The signer here is written from the wire rules alone (hmac, hashlib, base64), independent
of the C++ client library, so that a signing mistake in the client cannot be mirrored by
the tests.

    with StoreProcess() as store:
        c = store.client()
        c.put("a.txt", b"hi")
        assert c.get("a.txt").body == b"hi"
"""

import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import secrets
import select
import signal
import subprocess
import time
import urllib.parse

BLOCK = 4 * 1024 * 1024


# --- signing and checksums ---------------------------------------------------------------

def string_to_sign(method, bucket, key, content_md5="", content_type="", date=""):
    return f"{method.upper()}\n{content_md5}\n{content_type}\n{date}\n/{bucket}/{key}"


def signature(private_key, text):
    mac = hmac.new(private_key.encode(), text.encode("utf-8", "surrogateescape"), hashlib.sha1)
    return base64.b64encode(mac.digest()).decode()


def authorization(public_key, private_key, method, bucket, key, headers=None):
    """The "Authorization" value for a request with these headers."""
    h = {k.lower(): v for k, v in (headers or {}).items()}
    text = string_to_sign(method, bucket, key, h.get("content-md5", ""),
                          h.get("content-type", ""), h.get("date", ""))
    return f"Vireo {public_key}:{signature(private_key, text)}"


def signed_headers(public_key, private_key, method, bucket, key, headers=None):
    """"Date" (now) and the "Authorization" signed over it: headers to add to a request."""
    date = email.utils.formatdate(usegmt=True)
    h = {**(headers or {}), "Date": date}
    return {"Date": date,
            "Authorization": authorization(public_key, private_key, method, bucket, key, h)}


def signed_lines(public_key, private_key, method, bucket, key, headers=None):
    """The same as raw header lines, each ending in CRLF."""
    return "".join(f"{k}: {v}\r\n" for k, v in
                   signed_headers(public_key, private_key, method, bucket, key, headers).items())


def signed_url_query(public_key, private_key, bucket, key, expires, method="GET"):
    """The query values of a signed URL valid until `expires` (Unix seconds)."""
    text = string_to_sign(method, bucket, key, "", "", str(expires))
    return {"Expires": str(expires), "Signature": signature(private_key, text),
            "VireoPublicKey": public_key}


def encode_path(key):
    """"/" + key percent-encoded for a URL path, as the client renders it."""
    return "/" + urllib.parse.quote(key, safe="$&+,/:;=@~")


def encode_query(values, bare=()):
    """Bare words first, then the named values in key order, form-encoded."""
    named = urllib.parse.urlencode(sorted(values.items())) if values else ""
    return "&".join([*bare, named] if named else list(bare))


def object_etag(data):
    """Whole-object ETag: block count (4 bytes LE), then SHA-1 of the content (one block) or of
    the concatenated block digests (more), URL-safe Base64."""
    digests = [hashlib.sha1(data[i:i + BLOCK]).digest() for i in range(0, len(data), BLOCK)]
    if not digests:
        digests = [hashlib.sha1(b"").digest()]
    inner = digests[0] if len(digests) == 1 else hashlib.sha1(b"".join(digests)).digest()
    return base64.urlsafe_b64encode(len(digests).to_bytes(4, "little") + inner).decode()


def part_etags(data):
    """A part's ETag list: one URL-safe Base64 SHA-1 per 4 MiB block."""
    return [base64.urlsafe_b64encode(hashlib.sha1(data[i:i + BLOCK]).digest()).decode()
            for i in range(0, len(data), BLOCK)]


# --- HTTP --------------------------------------------------------------------------------

class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


class Client:
    """Signed requests to one bucket over one keep-alive connection."""

    def __init__(self, port, bucket, public_key, private_key, host="localhost", tls=None):
        self.port, self.bucket, self.host = port, bucket, host
        self.public_key, self.private_key = public_key, private_key
        self.tls = tls  # an ssl.SSLContext for https
        self._conn = None

    def close(self):
        if self._conn:
            self._conn.close()
            self._conn = None

    def raw(self, method, target, headers=None, body=b""):
        """Sends exactly this request line target and headers; reconnects once if the kept-alive
        connection was closed by the server."""
        for attempt in (0, 1):
            if self._conn is None and self.tls:
                self._conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30,
                                                         context=self.tls)
            elif self._conn is None:
                self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self._conn.request(method, target, body=body, headers=headers or {})
                r = self._conn.getresponse()
                data = r.read()
                reply = Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
                if r.will_close:
                    self.close()
                return reply
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.close()
                if attempt:
                    raise

    def request(self, method, key="", query=None, bare=(), headers=None, body=b"", sign=True,
                bucket=None, absolute=False, private_key=None):
        bucket = bucket or self.bucket
        headers = dict(headers or {})
        headers.setdefault("Host", f"{bucket}.{self.host}:{self.port}")
        if sign:
            headers.setdefault("Date", email.utils.formatdate(usegmt=True))
            headers["Authorization"] = authorization(
                self.public_key, private_key or self.private_key, method, bucket, key, headers)
        target = encode_path(key)
        q = encode_query(query or {}, bare)
        if q:
            target += "?" + q
        if absolute:
            target = f"http://{bucket}.{self.host}{target}"
        return self.raw(method, target, headers, body)

    # Shorthands for the operations.
    def put(self, key, data=b"", content_type="application/octet-stream", headers=None):
        h = {"Content-Type": content_type, **(headers or {})}
        return self.request("PUT", key, headers=h, body=data)

    def head(self, key):
        return self.request("HEAD", key)

    def delete(self, key):
        return self.request("DELETE", key)

    def get(self, key, range_=None, expires_in=60, public_key=None, private_key=None):
        """A GET through a signed URL, as the client downloads."""
        q = signed_url_query(public_key or self.public_key, private_key or self.private_key,
                             self.bucket, key, int(time.time()) + expires_in)
        headers = {"Host": f"{self.bucket}.{self.host}:{self.port}"}
        if range_:
            headers["Range"] = range_
        return self.raw("GET", encode_path(key) + "?" + encode_query(q), headers)

    def list_files(self, prefix="", marker="", limit=20):
        return self.request("GET", "", {"limit": str(limit), "marker": marker, "prefix": prefix},
                            bare=("list",))

    def list_objects(self, prefix="", marker="", delimiter="", max_keys=100):
        return self.request("GET", "", {"delimiter": delimiter, "marker": marker,
                                        "max-keys": str(max_keys), "prefix": prefix},
                            bare=("listobjects",))

    def rename(self, key, new_key, force="true"):
        return self.request("PUT", key, {"force": force, "newFileName": new_key})

    def restore(self, key):
        return self.request("PUT", key, bare=("restore",))

    def copy(self, src_key, dst_key, headers=None, directive="REPLACE"):
        h = {"X-Zorb-Copy-Source": f"/{self.bucket}/{src_key}",
             "Content-Type": "application/octet-stream", **(headers or {})}
        if directive:
            h["X-Zorb-Metadata-Directive"] = directive
        return self.request("PUT", dst_key, headers=h)

    def start_upload(self, key, content_type="application/octet-stream", headers=None):
        return self.request("POST", key, bare=("uploads",),
                            headers={"Content-Type": content_type, **(headers or {})})

    def upload_part(self, key, upload_id, number, data, md5=None,
                    content_type="application/octet-stream"):
        h = {"Content-Type": content_type}
        if md5 is not None:
            h["Content-MD5"] = md5
        return self.request("PUT", key, {"partNumber": str(number), "uploadId": upload_id},
                            headers=h, body=data)

    def finish_upload(self, key, upload_id, etags, content_type="application/octet-stream"):
        return self.request("POST", key, {"uploadId": upload_id},
                            headers={"Content-Type": content_type}, body=",".join(etags).encode())

    def abort_upload(self, key, upload_id):
        return self.request("DELETE", key, {"uploadId": upload_id})


# --- the process -------------------------------------------------------------------------

class StoreProcess:
    """A vesk-store child with a generated account and bucket, in memory by default.

    `extra_args` go on the command line (for example ["--data", dir] instead of memory, or
    ["--blk-size", "1048576"]). The endpoint is "localhost:PORT": buckets are reached as
    BUCKET.localhost:PORT. With `tls` (a pki.Pki) it serves https and the endpoint is
    "https://store.localhost:PORT"."""

    def __init__(self, extra_args=(), bucket="test-bucket", binary=None, memory=True,
                 stderr=None, tls=None):
        self.binary = binary or os.environ.get("VESK_STORE_BIN", "vesk-store")
        self.bucket = bucket
        self.access_key = "AK" + secrets.token_hex(8)
        self.secret_key = secrets.token_urlsafe(24)
        self.extra_args = list(extra_args)
        self.memory = memory and "--data" not in self.extra_args
        self.port = 0
        self.admin_port = 0
        self.listen = []
        self.proc = None
        self.stderr = stderr  # where the server's log goes; inherited when None
        self.tls = tls

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def endpoint(self):
        return f"https://store.localhost:{self.port}" if self.tls else f"localhost:{self.port}"

    def args(self):
        a = [self.binary, "--listen", f"127.0.0.1:{self.port}",
             "--admin", f"127.0.0.1:{self.admin_port}",
             "--account", f"{self.access_key}:{self.secret_key}", "--bucket", self.bucket]
        if self.memory:
            a.append("--memory")
        if self.tls:
            a += ["--tls-cert", self.tls.cert, "--tls-key", self.tls.key]
        return a + self.extra_args

    def start(self, timeout=15):
        self.proc = subprocess.Popen(self.args(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=self.stderr)
        line = self._read_line(timeout)
        fields = dict(f.split("=", 1) for f in line.split()[2:])
        if not line.startswith("vesk-store ready"):
            raise RuntimeError(f"vesk-store did not get ready: {line!r}")
        self.listen = [v for f in line.split()[2:] for k, v in [f.split("=", 1)] if k == "listen"]
        self.port = int(self.listen[0].rsplit(":", 1)[1])
        self.admin_port = int(fields["admin"].rsplit(":", 1)[1])
        return self

    def _read_line(self, timeout):
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.proc.kill()
                raise RuntimeError("vesk-store: no ready line in time")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"vesk-store exited with {self.proc.wait()} before ready")
            data += chunk
        return data.decode().strip()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Stops the child; returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        status, self.proc = self.proc.returncode, None
        return status

    def restart(self):
        """Stops and starts again on the same ports (memory contents are lost)."""
        self.stop()
        return self.start()

    def client(self, **kw):
        if self.tls:
            kw.setdefault("tls", self.tls.context())
            kw.setdefault("host", "store.localhost")
        return Client(self.port, kw.pop("bucket", self.bucket), self.access_key, self.secret_key,
                      **kw)

    # Admin calls.
    def admin(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=10)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body))
            r = conn.getresponse()
            data = r.read()
            if r.status >= 300:
                raise RuntimeError(f"admin {method} {path}: {r.status} {data!r}")
            return json.loads(data) if data else None
        finally:
            conn.close()

    def set_fault(self, fault):
        """A fault as its text form ("get:status=503,count=1") or as a JSON dict; returns its id."""
        body = {"spec": fault} if isinstance(fault, str) else fault
        return self.admin("POST", "/faults", body)["id"]

    def faults(self):
        return self.admin("GET", "/faults")

    def clear_faults(self):
        self.admin("DELETE", "/faults")

    def stats(self):
        return self.admin("GET", "/stats")["requests"]

    def count(self, operation, status=None):
        """Requests of an operation, with one status or any."""
        by_status = self.stats().get(operation, {})
        if status is None:
            return sum(by_status.values())
        return by_status.get(str(status), 0)

    def reset_stats(self):
        self.admin("DELETE", "/stats")
