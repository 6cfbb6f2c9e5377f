#!/usr/bin/env python3
"""Raw throughput of vesk-store, beside nginx serving the same bytes from /dev/shm.

Scenarios: one stream of 4 MiB ranged GETs, 16 parallel streams of them, 4 MiB PUTs from one
stream (vesk-store: multipart part uploads) and from 16. Builds the libcurl client
(throughput.cc) with g++ first. nginx (Debian package nginx) is skipped when absent.

    VESK_STORE_BIN=build/tools/vesk-store/vesk-store bench/store/run.py [--seconds 3] [--data DIR]
"""

import argparse
import email.utils
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from vesk_store import StoreProcess, authorization, encode_query, signed_url_query  # noqa

MiB = 1024 * 1024
OBJECT = 256 * MiB
PART = 4 * MiB


def build_client(workdir):
    out = os.path.join(workdir, "throughput")
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", os.path.join(HERE, "throughput.cc"),
                    "-o", out, "-lcurl"], check=True)
    return out


def measure(binary, mode, url, size, threads, seconds, headers=()):
    r = subprocess.run([binary, mode, url, str(size), str(threads), str(seconds), *headers],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{mode} {url}: {r.stdout} {r.stderr}")
    return json.loads(r.stdout)


def vesk_store_targets(store):
    c = store.client()
    data = os.urandom(OBJECT)
    assert c.put("bench/object", data).status == 200
    q = signed_url_query(c.public_key, c.private_key, c.bucket, "bench/object",
                         int(time.time()) + 3600)
    get_url = f"http://{c.bucket}.localhost:{store.port}/bench/object?{encode_query(q)}"
    upload_id = c.start_upload("bench/parts").json()["UploadId"]
    part_url = (f"http://{c.bucket}.localhost:{store.port}/bench/parts?"
                + encode_query({"partNumber": "0", "uploadId": upload_id}))
    # The signed Date stays within the store's clock skew for the run's few minutes.
    date = email.utils.formatdate(usegmt=True)
    auth = authorization(c.public_key, c.private_key, "PUT", c.bucket, "bench/parts",
                         {"Content-Type": "application/octet-stream", "Date": date})
    c.close()
    return get_url, part_url, ["Content-Type: application/octet-stream", f"Date: {date}",
                               f"Authorization: {auth}"]


def start_nginx(workdir, root):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        return None, None
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 4;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile off;
  output_buffers 2 1m;
  client_max_body_size 0;
  client_body_buffer_size 4m;
  client_body_temp_path {root}/tmp;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:0;
    root {root};
    location / {{ dav_methods PUT; }}
  }}
}}""")
    # nginx cannot bind port 0 portably; pick a free port first.
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with open(conf) as f:
        text = f.read().replace("127.0.0.1:0", f"127.0.0.1:{port}")
    with open(conf, "w") as f:
        f.write(text)
    proc = subprocess.Popen([nginx, "-c", conf, "-p", workdir])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--data", help="measure vesk-store --data DIR instead of --memory")
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="vesk-bench-")
    shm = tempfile.mkdtemp(prefix="vesk-bench-", dir="/dev/shm")
    rows = []
    try:
        client = build_client(workdir)
        scenarios = [("get", 1), ("get", 16), ("put", 1), ("put", 16)]
        store_args = ["--log-level", "warn"] + (["--data", args.data] if args.data else [])
        label = f"vesk-store --data" if args.data else "vesk-store --memory"
        with StoreProcess(store_args) as store:
            get_url, part_url, headers = vesk_store_targets(store)
            for mode, threads in scenarios:
                url, size, h = (get_url, OBJECT, []) if mode == "get" else (part_url, PART, headers)
                rows.append((label, mode, threads,
                             measure(client, mode, url, size, threads, args.seconds, h)))
        with open(os.path.join(shm, "object"), "wb") as f:
            f.write(os.urandom(OBJECT))
        os.mkdir(os.path.join(shm, "tmp"))
        for path in (shm, os.path.join(shm, "tmp")):  # nginx workers run as another user
            os.chmod(path, 0o777)
        os.chmod(os.path.join(shm, "object"), 0o644)
        nginx, port = start_nginx(workdir, shm)
        if nginx:
            try:
                for mode, threads in scenarios:
                    url = f"http://127.0.0.1:{port}/" + ("object" if mode == "get" else "part")
                    size = OBJECT if mode == "get" else PART
                    rows.append(("nginx /dev/shm", mode, threads,
                                 measure(client, mode, url, size, threads, args.seconds)))
            finally:
                nginx.terminate()
                nginx.wait()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)
    print(f"{'server':22} {'operation':28} {'MB/s':>8} {'requests':>9}")
    for server, mode, threads, r in rows:
        what = f"4 MiB {'ranged GET' if mode == 'get' else 'PUT'} x{threads}"
        print(f"{server:22} {what:28} {r['MBps']:8.0f} {r['requests']:9d}")


if __name__ == "__main__":
    main()
