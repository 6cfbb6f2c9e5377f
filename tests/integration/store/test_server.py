"""The server process: command line, ready line, listeners, log, idle connections, stop."""

import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import signed_get_request_bytes
from pki import Pki
from vesk_store import StoreProcess, signed_lines

BIN = os.environ.get("VESK_STORE_BIN", "vesk-store")


def run(*args):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=20)


def test_help_documents_the_options_and_the_fault_syntax():
    r = run("--help")
    assert r.returncode == 0
    for word in ["--listen", "--memory", "--data", "--account", "--accounts", "--bucket",
                 "--blk-size", "--admin", "--fault", "OPS:KIND", "status=CODE", "reset",
                 "short", "latency=MS", "bandwidth=BPS", "vesk-store ready", ".local/share"]:
        assert word in r.stdout, word


@pytest.mark.parametrize("args,message", [
    ([], "no account"),
    (["--account", "AK:SK", "--memory", "--data", "/tmp/x"], "exclude"),
    (["--account", "AK:SK", "--bogus"], "unknown option"),
    (["--account", "AKSK"], "PUBLIC:PRIVATE"),
    (["--account", "AK:SK", "--bucket", "Bad_Name"], "bucket"),
    (["--account", "AK:SK", "--admin", "0.0.0.0:0"], "loopback"),
    (["--account", "AK:SK", "--fault", "get:explode"], "unknown fault kind"),
    (["--account", "AK:SK", "--blk-size", "12"], "at least 1024"),
    (["--account", "AK:SK", "--memory", "--listen", "256.0.0.1:0"], "256.0.0.1"),
    (["--account", "AK:SK", "--memory", "--tls-cert", "c.pem"], "go together"),
    (["--account", "AK:SK", "--memory", "--tls-cert", "/nonexistent.pem", "--tls-key", "k.pem"],
     "--tls-cert /nonexistent.pem"),
])
def test_bad_command_lines_are_refused(args, message):
    r = run(*args)
    assert r.returncode != 0
    assert message in r.stderr


def test_tls_listeners_serve_https_only_with_the_matching_key(tmp_path):
    pki = Pki(tmp_path)
    with StoreProcess(tls=pki) as store:
        c = store.client()
        data = os.urandom(5 * 1024 * 1024 + 1)  # several TLS records each way
        assert c.put("k", data).status == 200
        assert c.get("k").body == data
        assert c.get("k", range_="bytes=4194300-4194309").body == data[4194300:4194310]
        with socket.create_connection(("127.0.0.1", store.port)) as plain:
            plain.sendall(signed_get_request_bytes(c, "k"))
            try:
                reply = plain.recv(65536)
            except ConnectionResetError:
                reply = b""
            assert not reply.startswith(b"HTTP/"), "no plain HTTP on a TLS listener"
    wrong = run("--account", "AK:SK", "--memory", "--listen", "127.0.0.1:0",
                "--tls-cert", pki.cert, "--tls-key", pki.path("ca.key"))
    assert wrong.returncode == 1 and "--tls-key" in wrong.stderr and "mismatch" in wrong.stderr


def test_all_listeners_serve_the_same_buckets():
    with StoreProcess(["--listen", "127.0.0.2:0"]) as store:
        assert len(store.listen) == 2 and store.listen[1].startswith("127.0.0.2:")
        store.client().put("k", b"shared")
        other = store.client()
        other.port = int(store.listen[1].rsplit(":", 1)[1])
        auth = signed_lines(other.public_key, other.private_key, "GET", other.bucket, "k")
        conn = socket.create_connection(("127.0.0.2", other.port))
        conn.sendall((f"GET /k HTTP/1.1\r\nHost: {other.bucket}.localhost\r\n"
                      f"{auth}Connection: close\r\n\r\n").encode())
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"shared")


def test_the_private_key_is_not_left_in_the_process_list():
    with StoreProcess() as store:
        with open(f"/proc/{store.proc.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        assert store.access_key.encode() in cmdline
        assert store.secret_key.encode() not in cmdline


def test_debug_level_logs_one_line_per_request_without_secrets(tmp_path):
    log = open(tmp_path / "log", "w")
    with StoreProcess(["--log-level", "debug"], stderr=log) as store:
        c = store.client()
        c.put("a b", b"x")
        c.get("a b")
        c.head("nothing")
    log.close()
    text = (tmp_path / "log").read_text()
    lines = [ln for ln in text.splitlines() if " DEBUG " in ln]
    assert len(lines) == 3
    assert "put PUT /a%20b" in lines[0] and "status=200" in lines[0]
    assert "status=404" in lines[2]
    assert store.secret_key not in text and "Signature=-" in lines[1]
    assert "Vireo " not in text  # no Authorization value


def test_idle_connections_are_closed_after_the_idle_timeout():
    with StoreProcess(["--idle-timeout", "1"]) as store:
        probe = socket.create_connection(("127.0.0.1", store.port))  # like a health check
        probe.settimeout(10)
        assert probe.recv(4) == b""  # closed by the server, without a word


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_lets_a_download_in_progress_finish(sig):
    with StoreProcess() as store:
        c = store.client()
        data = os.urandom(75000)
        c.put("k", data)
        store.set_fault("get:bandwidth=150000")
        idle = socket.create_connection(("127.0.0.1", store.port))
        s = socket.create_connection(("127.0.0.1", store.port))
        s.settimeout(10)
        s.sendall(signed_get_request_bytes(c, "k"))
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 200")
        store.proc.send_signal(sig)
        while chunk := s.recv(65536):
            reply += chunk
        assert reply.endswith(data)
        idle.settimeout(10)
        assert idle.recv(1) == b""
        assert store.stop() == 0


def test_many_kept_alive_connections_are_served_at_once(store):
    clients = [store.client() for _ in range(64)]
    for i, c in enumerate(clients):  # every connection opened and left open
        assert c.put(f"k{i}", str(i).encode()).status == 200
    for i, c in reversed(list(enumerate(clients))):  # then served again, in another order
        assert c.get(f"k{i}").body == str(i).encode()
    assert all(c._conn is not None for c in clients)
    for c in clients:
        c.close()
