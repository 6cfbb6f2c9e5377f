"""Object operations: upload, head, ranged download, delete, copy, rename, restore, and
objects surviving a restart with a data directory."""

import email.utils
import random
import socket
import time

import pytest

from conftest import raw_exchange, split_reply
from vesk_store import StoreProcess, object_etag, signed_lines


def http_time(text):
    return email.utils.parsedate_to_datetime(text).timestamp()


def test_head_returns_what_the_upload_stored(client):
    data = b"hello world"
    before = int(time.time())
    r = client.put("dir/f.txt", data, content_type="text/plain", headers={
        "X-Zorb-Meta-Fsperm": "420", "x-zorb-meta-fsuid": "1000", "X-Zorb-Storage-Class": "IA"})
    assert r.header("etag") == f'"{object_etag(data)}"'
    h = client.head("dir/f.txt")
    assert h.status == 200 and h.body == b""
    assert h.header("content-length") == str(len(data))
    assert h.header("content-type") == "text/plain"
    assert h.header("etag") == f'"{object_etag(data)}"'
    assert h.header("x-zorb-meta-fsperm") == "420"
    assert h.header("x-zorb-meta-fsuid") == "1000"
    assert h.header("x-zorb-storage-class") == "IA"
    for name in ("last-modified", "x-zorb-create-time"):
        assert h.header(name).endswith(" GMT")
        assert before <= http_time(h.header(name)) <= time.time() + 1


@pytest.mark.parametrize("data,etag", [
    (b"abc", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"),
    (b"", "AQAAANo5o-5ea0sNMlW_75VgGJCv2AcJ"),
])
def test_whole_object_etags_have_the_known_form(client, data, etag):
    assert client.put("e", data).header("etag") == f'"{etag}"'


def test_an_upload_of_several_blocks_gets_the_etag_over_block_digests(client):
    data = bytes(range(256)) * (4 * 4096 + 3)  # just over 4 MiB: two blocks
    r = client.put("big", data)
    assert r.header("etag") == f'"{object_etag(data)}"'
    assert object_etag(data).startswith("AgAAAA")
    assert client.get("big").body == data


def test_overwrite_keeps_the_creation_time_and_replaces_everything_else(client):
    client.put("k", b"one", headers={"X-Zorb-Meta-A": "1"})
    created = client.head("k").header("x-zorb-create-time")
    client.put("k", b"second", headers={"X-Zorb-Meta-B": "2"})
    h = client.head("k")
    assert h.header("x-zorb-create-time") == created
    assert (h.header("content-length"), h.header("x-zorb-meta-a"), h.header("x-zorb-meta-b")) == (
        "6", None, "2")


@pytest.mark.parametrize("range_,status,body,content_range", [
    ("bytes=0-3", 206, b"0123", "bytes 0-3/10"),
    ("bytes=4-4", 206, b"4", "bytes 4-4/10"),
    ("bytes=8-20", 206, b"89", "bytes 8-9/10"),   # clamped to the end
    ("bytes=7-", 206, b"789", "bytes 7-9/10"),
    ("bytes=-2", 206, b"89", "bytes 8-9/10"),
    ("bytes=10-12", 416, None, "bytes */10"),     # starts past the end
    ("bytes=5-2", 200, b"0123456789", None),       # invalid: ignored
    ("bytes=0-1,4-5", 200, b"0123456789", None),   # several ranges: whole object
    ("items=0-1", 200, b"0123456789", None),
])
def test_ranged_get_through_a_signed_url(client, range_, status, body, content_range):
    client.put("digits", b"0123456789")
    r = client.get("digits", range_=range_)
    assert r.status == status
    if body is not None:
        assert r.body == body
        assert r.header("content-length") == str(len(body))
    assert r.header("content-range") == content_range


def test_a_large_range_comes_from_the_middle_of_the_object(client):
    data = random.Random(1).randbytes(9 * 1024 * 1024)
    client.put("big", data)
    r = client.get("big", range_=f"bytes={4194304}-{2 * 4194304 - 1}")
    assert r.status == 206 and r.body == data[4194304:2 * 4194304]


def test_get_with_an_authorization_header_works_too(client):
    client.put("k", b"v")
    assert client.request("GET", "k").body == b"v"


def test_delete_removes_and_a_missing_object_is_404(client):
    client.put("k", b"v")
    assert client.delete("k").status == 204
    for r in (client.delete("k"), client.head("k"), client.get("k")):
        assert r.status == 404
    assert client.delete("k").json()["Code"] == "NoSuchKey"


def test_copy_with_replace_takes_the_requests_metadata(client):
    client.put("src", b"content", content_type="text/plain",
               headers={"X-Zorb-Meta-Fsperm": "420", "X-Zorb-Meta-Keep": "k"})
    r = client.copy("src", "dst", headers={"X-Zorb-Meta-Fsperm": "493",
                                           "Content-Type": "application/x-thing"})
    assert r.status == 200
    h = client.head("dst")
    assert h.header("x-zorb-meta-fsperm") == "493"
    assert h.header("x-zorb-meta-keep") is None
    assert h.header("content-type") == "application/x-thing"
    assert h.header("etag") == client.head("src").header("etag")
    assert client.get("dst").body == b"content"


def test_copy_onto_itself_changes_only_the_metadata(client):
    client.put("f", b"bytes", headers={"X-Zorb-Meta-Fsperm": "420"})
    created = client.head("f").header("x-zorb-create-time")
    assert client.copy("f", "f", headers={"X-Zorb-Meta-Fsperm": "384"}).status == 200
    h = client.head("f")
    assert (h.header("x-zorb-meta-fsperm"), h.header("x-zorb-create-time")) == ("384", created)
    assert client.get("f").body == b"bytes"


def test_copy_without_replace_keeps_the_source_metadata(client):
    client.put("src", b"x", content_type="text/plain", headers={"X-Zorb-Meta-A": "1"})
    assert client.copy("src", "dst", headers={"X-Zorb-Meta-A": "2"}, directive=None).status == 200
    assert client.head("dst").header("x-zorb-meta-a") == "1"


@pytest.mark.parametrize("source,status", [("/test-bucket/missing", 404), ("nobucket", 400),
                                           ("/no-such-bucket/k", 404)])
def test_copy_from_a_bad_source_fails(client, source, status):
    r = client.request("PUT", "dst", headers={"X-Zorb-Copy-Source": source})
    assert r.status == status
    assert client.head("dst").status == 404


def test_rename_moves_the_object_with_its_metadata(client):
    client.put("old", b"data", headers={"X-Zorb-Meta-Fsperm": "420"})
    before = client.head("old")
    assert client.rename("old", "new/name with space").status == 200
    assert client.head("old").status == 404
    after = client.head("new/name with space")
    for name in ("etag", "x-zorb-meta-fsperm", "last-modified", "x-zorb-create-time"):
        assert after.header(name) == before.header(name)
    assert client.get("new/name with space").body == b"data"


def test_rename_replaces_the_target_only_with_force(client):
    client.put("a", b"A")
    client.put("b", b"B")
    r = client.rename("a", "b", force="false")
    assert (r.status, r.json()["Code"]) == (409, "KeyExists")
    assert client.get("b").body == b"B"
    assert client.rename("a", "b", force="true").status == 200
    assert client.get("b").body == b"A"
    assert client.rename("a", "c").status == 404


def test_restore_makes_an_archived_object_readable_once(client):
    client.put("cold", b"frozen", headers={"X-Zorb-Storage-Class": "ARCHIVE"})
    r = client.get("cold")
    assert (r.status, r.json()["Code"]) == (403, "InvalidObjectState")
    assert client.head("cold").status == 200
    assert client.restore("cold").status == 200
    assert client.get("cold").body == b"frozen"
    assert client.head("cold").header("x-zorb-storage-class") == "ARCHIVE"
    assert client.restore("cold").status == 409
    client.put("warm", b"w")
    assert client.restore("warm").status == 409
    assert client.restore("nothing").status == 404


def test_bad_storage_class_and_empty_key_are_refused(client):
    r = client.put("k", b"x", headers={"X-Zorb-Storage-Class": "GLACIER"})
    assert (r.status, r.json()["Code"]) == (400, "InvalidStorageClass")
    assert client.put("", b"x").status == 400


def test_content_md5_of_a_plain_upload_is_checked(client):
    assert client.put("k", b"abc", headers={"Content-MD5": "0" * 32}).status == 400
    assert client.put("k", b"abc", headers={"Content-MD5": "xyz"}).status == 400
    assert client.head("k").status == 404


def test_expect_100_continue_is_answered_before_the_body(client):
    auth = signed_lines(client.public_key, client.private_key, "PUT", client.bucket, "k")
    s = socket.create_connection(("127.0.0.1", client.port))
    s.settimeout(5)
    s.sendall((f"PUT /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n{auth}"
               "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n").encode())
    assert s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    s.sendall(b"hello")
    assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    s.close()
    assert client.get("k").body == b"hello"


def test_a_refused_upload_waiting_for_continue_gets_its_answer_without_sending(client):
    s = socket.create_connection(("127.0.0.1", client.port))
    s.settimeout(5)
    s.sendall((f"PUT /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n"
               "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n").encode())
    reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 403 Forbidden") and b"Connection: close" in reply
    s.close()


def test_chunked_uploads_need_a_length(client):
    auth = signed_lines(client.public_key, client.private_key, "PUT", client.bucket, "k")
    data, _ = raw_exchange(client.port, (
        f"PUT /k HTTP/1.1\r\nHost: {client.bucket}.localhost\r\n{auth}"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n").encode())
    assert split_reply(data)[0] == 411


def test_many_requests_share_one_keep_alive_connection(client):
    for i in range(50):
        assert client.put(f"k{i}", b"x" * i).status == 200
        assert client.head(f"k{i}").header("content-length") == str(i)
    assert client._conn is not None  # never reconnected


def test_objects_and_metadata_survive_a_restart_with_a_data_directory(tmp_path):
    with StoreProcess(["--data", str(tmp_path)]) as store:
        c = store.client()
        big = random.Random(2).randbytes(5 * 1024 * 1024)
        c.put("big", big)
        c.put("meta", b"m", content_type="text/plain",
              headers={"X-Zorb-Meta-Fsperm": "493", "X-Zorb-Storage-Class": "ARCHIVE"})
        c.put("gone", b"g")
        c.put("over", b"first")
        c.put("over", b"second")
        c.copy("big", "big-copy")
        c.rename("gone", "moved")
        created = c.head("meta").header("x-zorb-create-time")
        c.close()
        store.restart()
        c = store.client()
        assert c.get("big").body == big
        assert c.get("big-copy").body == big
        assert c.get("over").body == b"second"
        assert c.head("gone").status == 404
        assert c.get("moved").body == b"g"
        h = c.head("meta")
        assert (h.header("x-zorb-meta-fsperm"), h.header("content-type"),
                h.header("x-zorb-create-time")) == ("493", "text/plain", created)
        assert c.get("meta").status == 403  # still archived
        assert c.restore("meta").status == 200
        c.delete("big")
        c.close()
        store.restart()
        c = store.client()
        assert c.get("meta").body == b"m"
        assert c.head("big").status == 404
        assert c.get("big-copy").body == big  # the shared bytes stay for the copy
        keys = [e["FileName"] for e in c.list_files().json()["DataSet"]]
        assert keys == ["big-copy", "meta", "moved", "over"]
    data_files = list((tmp_path / "data").iterdir())
    assert len(data_files) == 4  # big-copy, meta, moved, over: nothing left behind


def test_damaged_records_are_skipped_and_never_followed_outside_the_data(tmp_path):
    outside = tmp_path / "precious"
    outside.write_bytes(b"keep me")
    with StoreProcess(["--data", str(tmp_path / "d")]) as store:
        store.client().put("good", b"g")
        records = tmp_path / "d" / "objects" / store.bucket
        (records / "00000000000000f0.json").write_text("{not json")
        (records / "00000000000000f1.json").write_text(
            '{"seq": 241, "key": "evil", "data": "../../precious"}')
        store.restart()
        c = store.client()
        assert [e["FileName"] for e in c.list_files().json()["DataSet"]] == ["good"]
        assert c.get("good").body == b"g"
    assert outside.read_bytes() == b"keep me"
