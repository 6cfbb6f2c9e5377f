"""Fixtures: a fresh in-memory vesk-store per test and a signed client for its bucket."""

import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))

from vesk_store import (StoreProcess, encode_path, encode_query,  # noqa: E402
                        signed_url_query)


@pytest.fixture
def store():
    with StoreProcess() as s:
        yield s


@pytest.fixture
def client(store):
    c = store.client()
    yield c
    c.close()


def raw_exchange(port, request, read_timeout=5):
    """Sends raw request bytes and reads until the server closes; returns (data, error)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(read_timeout)
    data, error = b"", None
    try:
        s.sendall(request)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        error = e
    finally:
        s.close()
    return data, error


def split_reply(data):
    """(status, lower-case headers, body) of one raw reply."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict((k.lower(), v.strip()) for k, v in (ln.split(":", 1) for ln in lines[1:]))
    return int(lines[0].split()[1]), headers, body


def signed_get_request_bytes(client, key, extra=""):
    """A raw GET of key through a signed URL, as the client downloads."""
    q = signed_url_query(client.public_key, client.private_key, client.bucket, key,
                         int(time.time()) + 60)
    return (f"GET {encode_path(key)}?{encode_query(q)} HTTP/1.1\r\n"
            f"Host: {client.bucket}.localhost\r\n{extra}\r\n").encode()
