"""Fault injection (each kind, by count, rate and key pattern) and the request counters."""

import json
import os
import time

import pytest

from conftest import raw_exchange, signed_get_request_bytes, split_reply
from vesk_store import StoreProcess, signed_lines


def test_status_faults_fire_as_many_times_as_counted(store, client):
    client.put("k", b"v")
    store.set_fault("head+get:status=503,count=2")
    assert [client.head("k").status, client.get("k").status, client.head("k").status] == [
        503, 503, 200]
    r = client.head("nothing")
    assert r.status == 404
    [fault] = store.faults()
    assert (fault["fired"], fault["remaining"]) == (2, 0)


def test_status_faults_apply_to_their_operations_only(store, client):
    store.set_fault({"operation": "get", "kind": "status", "status": 500})
    assert client.put("k", b"v").status == 200
    assert client.head("k").status == 200
    r = client.get("k")
    assert (r.status, r.json()["Code"]) == (500, "InjectedFault")
    assert client.list_objects().status == 200


@pytest.mark.parametrize("status", [403, 404])
def test_status_faults_for_keys_matching_a_pattern(store, client, status):
    client.put("private/deep/a", b"1")
    client.put("public/a", b"2")
    store.set_fault(f"*:status={status},key=private/*")
    assert client.head("private/deep/a").status == status
    assert client.get("private/deep/a").status == status
    assert client.head("public/a").status == 200


def test_listing_faults_match_their_prefix(store, client):
    store.set_fault("list+listobjects:status=500,key=dir/*")
    assert client.list_objects(prefix="dir/sub/").status == 500
    assert client.list_files(prefix="dir/").status == 500
    assert client.list_objects(prefix="other/").status == 200


def test_a_status_fault_on_an_upload_drops_the_body_and_keeps_the_connection(store, client):
    store.set_fault("put:status=503,count=1")
    assert client.put("k", b"x" * 100000).status == 503
    assert client.head("k").status == 404
    assert client.put("k", b"x").status == 200


def test_rate_draws_per_request(store, client):
    client.put("k", b"v")
    store.set_fault("head:status=500,rate=0")
    assert all(client.head("k").status == 200 for _ in range(20))
    store.clear_faults()
    store.set_fault("head:status=500,rate=0.5")
    codes = [client.head("k").status for _ in range(200)]
    assert 20 < codes.count(500) < 180


def test_reset_cuts_a_download_in_the_middle(store, client):
    client.put("k", b"z" * 100000)
    store.set_fault("get:reset,count=1")
    data, error = raw_exchange(client.port, signed_get_request_bytes(client, "k"))
    assert isinstance(error, ConnectionResetError)
    status, headers, body = split_reply(data)
    assert status == 200 and headers["content-length"] == "100000"
    assert len(body) <= 50000
    assert client.get("k").body == b"z" * 100000  # count used up


def test_reset_after_a_number_of_bytes(store, client):
    client.put("k", b"z" * 100000)
    store.set_fault("get:reset,after=10,count=1")
    data, error = raw_exchange(client.port, signed_get_request_bytes(client, "k"))
    assert isinstance(error, ConnectionResetError)
    assert len(split_reply(data)[2]) <= 10


def test_reset_in_the_middle_of_an_upload_stores_nothing(store, client):
    store.set_fault("put:reset,after=1000")
    auth = signed_lines(client.public_key, client.private_key, "PUT", client.bucket, "k")
    head = (f"PUT /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n{auth}"
            f"Content-Length: 1000000\r\n\r\n").encode()
    data, error = raw_exchange(client.port, head + b"u" * 1000000)
    assert data == b"" and isinstance(error, (ConnectionResetError, BrokenPipeError))
    store.clear_faults()
    assert client.head("k").status == 404


def test_reset_of_a_request_without_bodies_loses_the_answer_only(store, client):
    client.put("k", b"v")
    store.set_fault("delete:reset")
    auth = signed_lines(client.public_key, client.private_key, "DELETE", client.bucket, "k")
    data, error = raw_exchange(client.port, (
        f"DELETE /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n"
        f"{auth}\r\n").encode())
    assert data == b"" and isinstance(error, ConnectionResetError)
    store.clear_faults()
    assert client.head("k").status == 404  # the operation took effect


def test_short_sends_less_than_the_content_length_then_closes(store, client):
    client.put("k", bytes(range(256)) * 100)
    store.set_fault("get:short")
    data, error = raw_exchange(client.port, signed_get_request_bytes(client, "k"))
    assert error is None
    status, headers, body = split_reply(data)
    assert headers["content-length"] == "25600" and headers["connection"] == "close"
    assert body == (bytes(range(256)) * 100)[:12800]
    store.clear_faults()
    store.set_fault("list:short,after=5")
    data, _ = raw_exchange(client.port, (
        f"GET /?list HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n"
        f"{signed_lines(client.public_key, client.private_key, 'GET', client.bucket, '')}"
        "\r\n").encode())
    assert len(split_reply(data)[2]) == 5


def test_latency_delays_the_answer(store, client):
    client.put("k", b"v")
    store.set_fault("head:latency=300")
    t = time.monotonic()
    assert client.head("k").status == 200
    assert time.monotonic() - t >= 0.3
    t = time.monotonic()
    assert client.get("k").status == 200
    assert time.monotonic() - t < 0.3


def test_bandwidth_caps_downloads_and_uploads(store, client):
    data = os.urandom(50000)
    client.put("k", data)
    store.set_fault("get+put:bandwidth=250000")
    t = time.monotonic()
    assert client.get("k").body == data
    assert time.monotonic() - t >= 0.19
    t = time.monotonic()
    assert client.put("k2", data).status == 200
    assert time.monotonic() - t >= 0.19
    store.clear_faults()
    assert client.get("k2").body == data


def test_stall_sends_nothing_for_a_while_then_goes_on(store, client):
    client.put("k", bytes(range(256)) * 40)
    store.set_fault("head:stall=600,count=1")
    t = time.monotonic()
    assert client.head("k").status == 200
    assert time.monotonic() - t >= 0.6
    store.set_fault("get:stall=800,after=10,count=1")
    data, error = raw_exchange(client.port, signed_get_request_bytes(client, "k"), read_timeout=0.4)
    assert isinstance(error, TimeoutError)
    status, headers, body = split_reply(data)
    assert (status, headers["content-length"], body) == (200, "10240", bytes(range(10)))
    assert client.get("k").body == bytes(range(256)) * 40  # count used up


def test_drop_does_the_operation_and_loses_the_answer(store, client):
    store.set_fault("put:drop,count=1")
    auth = signed_lines(client.public_key, client.private_key, "PUT", client.bucket, "k")
    data, error = raw_exchange(client.port, (
        f"PUT /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n{auth}"
        "Content-Length: 100000\r\n\r\n").encode() + b"d" * 100000)
    assert data == b"" and isinstance(error, ConnectionResetError)
    assert client.get("k").body == b"d" * 100000  # stored all the same
    assert store.count("put", 0) == 1


def test_header_faults_send_a_lying_value_and_flip_inverts_one_byte(store, client):
    body = bytes(range(256)) * 4
    client.put("k", body)
    store.set_fault("head:header=Content-Length:18446744073709551616")
    store.set_fault({"operation": "head", "kind": "header", "header": "last-modified",
                     "value": "Mon, 99 Foo 2020 99:99:99 GMT"})
    store.set_fault("head:header=X-Zorb-Meta-Extra:1")
    r = client.head("k")
    assert r.status == 200
    assert (r.headers["content-length"], r.headers["last-modified"],
            r.headers["x-zorb-meta-extra"]) == (
        "18446744073709551616", "Mon, 99 Foo 2020 99:99:99 GMT", "1")
    store.set_fault("get:flip,after=3,count=1")
    got = client.get("k")
    assert got.status == 200 and len(got.body) == len(body)
    assert [i for i in range(len(body)) if got.body[i] != body[i]] == [3]
    assert got.body[3] == 0xff ^ body[3]
    store.set_fault("get:flip,count=1")
    got = client.get("k", range_="bytes=100-199")
    assert [i for i in range(100) if got.body[i] != body[100 + i]] == [50]
    assert client.get("k").body == body
    assert [f["spec"] for f in store.faults()][:3] == [
        "head:header=Content-Length:18446744073709551616",
        "head:header=Last-Modified:Mon, 99 Foo 2020 99:99:99 GMT", "head:header=X-Zorb-Meta-Extra:1"]


def test_faults_from_the_command_line(tmp_path):
    with StoreProcess(["--fault", "head:status=503,count=1", "--fault", "get:latency=1"]) as s:
        c = s.client()
        c.put("k", b"v")
        assert [c.head("k").status, c.head("k").status] == [503, 200]
        assert [f["spec"] for f in s.faults()] == ["head:status=503,count=0", "get:latency=1"]


def test_faults_act_only_on_requests_that_pass_the_signature_check(store, client):
    store.set_fault("head:status=503,count=1")
    client.private_key = "wrong"
    assert client.head("k").status == 403
    assert store.faults()[0]["fired"] == 0


def test_admin_adds_lists_and_removes_faults(store, client):
    a = store.set_fault("get:status=500")
    b = store.set_fault({"operation": ["put", "mppart"], "kind": "reset", "rate": 0.25,
                         "key": "x*", "after_bytes": 7})
    assert [f["spec"] for f in store.faults()] == [
        "get:status=500", "mppart+put:reset,after=7,rate=0.25,key=x*"]
    store.admin("DELETE", f"/faults/{a}")
    assert [f["id"] for f in store.faults()] == [b]
    with pytest.raises(RuntimeError, match="404"):
        store.admin("DELETE", f"/faults/{a}")
    for bad in ["get", "nothing:status=500", "get:status=200", "get:latency", "get:reset=3",
                "get:stall", "get:drop=1", "get:flip=2", "head:header=NoColon", "head:header",
                "get:status=500,rate=2", "get:status=500,color=red"]:
        with pytest.raises(RuntimeError, match="400"):
            store.set_fault(bad)
    with pytest.raises(RuntimeError, match="400"):
        store.set_fault({"kind": "explode"})


def test_stats_count_requests_per_operation_and_status(store, client):
    client.put("k", b"v")
    client.head("k")
    client.head("missing")
    client.get("k")
    client.list_files()
    client.private_key = "wrong"
    client.head("k")
    assert store.stats() == {"put": {"200": 1}, "head": {"200": 1, "404": 1, "403": 1},
                             "get": {"200": 1}, "list": {"200": 1}}
    assert store.count("head") == 3 and store.count("head", 404) == 1
    store.reset_stats()
    assert store.stats() == {}
    json.dumps(store.admin("GET", "/faults"))
