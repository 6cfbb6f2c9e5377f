"""Signatures, signed URLs, bucket ownership and the Host forms the store accepts."""

import email.utils
import time

import pytest

from conftest import raw_exchange, split_reply
from vesk_store import (StoreProcess, authorization, encode_path, encode_query,
                        signed_headers, signed_lines, signed_url_query)


def test_signed_requests_with_every_signed_header_are_accepted(client):
    md5 = "900150983cd24fb0d6963f7d28e17f72"  # of "abc"
    r = client.put("k", b"abc", content_type="text/plain",
                   headers={"Content-MD5": md5, "Date": email.utils.formatdate(usegmt=True)})
    assert r.status == 200, r
    assert client.head("k").status == 200


def test_a_signed_date_far_from_the_clock_is_refused(client):
    """A captured request stops working once its Date is 15 minutes from the store's clock."""
    def head(date):
        h = {"Host": f"{client.bucket}.localhost:{client.port}"}
        if date is not None:
            h["Date"] = date
        h["Authorization"] = authorization(client.public_key, client.private_key, "HEAD",
                                           client.bucket, "k", h)
        r = client.raw("HEAD", "/k", h)
        return r.status

    now = time.time()
    for offset in [0, -14 * 60, 14 * 60]:
        assert head(email.utils.formatdate(now + offset, usegmt=True)) == 404, offset
    for date in [email.utils.formatdate(now - 16 * 60, usegmt=True),
                 email.utils.formatdate(now + 16 * 60, usegmt=True),
                 "Tue, 01 Jan 2030 00:00:00 GMT", "yesterday", "", None]:
        assert head(date) == 403, date


def test_the_date_check_follows_its_option():
    old = email.utils.formatdate(time.time() - 3600, usegmt=True)
    for args, status in [(["--max-clock-skew", "0"], 200), (["--max-clock-skew", "7200"], 200),
                         (["--max-clock-skew", "60"], 403)]:
        with StoreProcess(args) as s:
            c = s.client()
            assert c.put("k", b"v", headers={"Date": old}).status == status, args


@pytest.mark.parametrize("key", ["a b/c d.txt", "q?x#y%z", "ünï/数据.bin", "+plus&amp=;@$,:"])
def test_keys_are_signed_raw_and_sent_percent_encoded(client, key):
    assert client.put(key, b"x").status == 200
    assert client.head(key).status == 200
    assert client.get(key).body == b"x"
    names = [e["FileName"] for e in client.list_files().json()["DataSet"]]
    assert names == [key]


def refused(client, headers, key="k", method="HEAD"):
    h = {"Host": f"{client.bucket}.localhost:{client.port}", **headers}
    return client.raw(method, encode_path(key), h)


@pytest.mark.parametrize("case,code", [
    ("missing", "MissingAuthorization"),
    ("wrong secret", "SignatureDoesNotMatch"),
    ("unknown public key", "InvalidAccessKeyId"),
    ("other key", "SignatureDoesNotMatch"),
    ("other method", "SignatureDoesNotMatch"),
    ("unsigned content type", "SignatureDoesNotMatch"),
    ("encoded key signed", "SignatureDoesNotMatch"),
    ("other bucket", "SignatureDoesNotMatch"),
    ("not vireo", "InvalidAuthorization"),
])
def test_bad_signatures_are_refused_with_403_and_a_json_body(client, case, code):
    key = "a b"
    assert client.put(key, b"x").status == 200
    pk, sk, b = client.public_key, client.private_key, client.bucket
    auth = {
        "missing": None,
        "wrong secret": authorization(pk, sk + "x", "GET", b, key),
        "unknown public key": authorization("AKnobody", sk, "GET", b, key),
        "other key": authorization(pk, sk, "GET", b, "other"),
        "other method": authorization(pk, sk, "PUT", b, key),
        "unsigned content type": authorization(pk, sk, "GET", b, key),
        "encoded key signed": authorization(pk, sk, "GET", b, "a%20b"),
        "other bucket": authorization(pk, sk, "GET", "other-bucket", key),
        "not vireo": "Basic dXNlcjpwdw==",
    }[case]
    headers = {} if auth is None else {"Authorization": auth}
    if case == "unsigned content type":
        headers["Content-Type"] = "text/plain"
    r = refused(client, headers, key, method="GET")
    assert r.status == 403
    assert r.header("content-type") == "application/json"
    assert r.json()["Code"] == code
    assert r.json()["Resource"] == f"/{b}/{key}"


def signed_get(client, key, expires, sign_key=None, method="GET", secret=None):
    q = signed_url_query(client.public_key, secret or client.private_key, client.bucket,
                         sign_key or key, expires)
    return client.raw(method, encode_path(key) + "?" + encode_query(q),
                      {"Host": f"{client.bucket}.localhost:{client.port}"})


def test_signed_urls_are_checked_for_signature_and_expiry(client):
    assert client.put("f", b"data").status == 200
    now = int(time.time())
    assert signed_get(client, "f", now + 60).body == b"data"
    expired = signed_get(client, "f", now - 5)
    assert (expired.status, expired.json()["Code"]) == (403, "RequestExpired")
    assert signed_get(client, "f", now + 60, sign_key="g").status == 403
    assert signed_get(client, "f", now + 60, secret="nope").status == 403
    assert signed_get(client, "f", now + 60, method="HEAD").status == 403
    partial = client.raw("GET", "/f?Expires=%d" % (now + 60),
                         {"Host": f"{client.bucket}.localhost:{client.port}"})
    assert (partial.status, partial.json()["Code"]) == (403, "InvalidAuthorization")


def test_a_bucket_of_another_account_is_refused(tmp_path):
    accounts = tmp_path / "accounts.yaml"
    accounts.write_text("- public_key: AKother\n  private_key: SKother\n"
                        "  buckets: [their-bucket]\n")
    with StoreProcess(["--accounts", str(accounts)]) as store:
        mine = store.client()
        theirs = store.client(bucket="their-bucket")
        assert mine.put("k", b"1").status == 200
        r = theirs.put("k", b"1")
        assert (r.status, r.json()["Code"]) == (403, "AccessDenied")
        owner = store.client(bucket="their-bucket")
        owner.public_key, owner.private_key = "AKother", "SKother"
        assert owner.put("k", b"2").status == 200
        copy = mine.request("PUT", "c", headers={"X-Zorb-Copy-Source": "/their-bucket/k"})
        assert (copy.status, copy.json()["Code"]) == (403, "AccessDenied")


@pytest.mark.parametrize("host,path,bucket,key,status,code", [
    # Path style: an address or a one-label name, the bucket first in the path.
    ("127.0.0.1:{port}", "/test-bucket/d/k", "test-bucket", "d/k", 200, None),
    ("localhost:{port}", "/test-bucket/d/k", "test-bucket", "d/k", 200, None),
    ("[::1]:{port}", "/test-bucket/d/k", "test-bucket", "d/k", 200, None),
    ("127.0.0.1:{port}", "/nosuch/d/k", "nosuch", "d/k", 404, "NoSuchBucket"),
    ("localhost", "/", "", "", 400, "NoBucketInHost"),
    # Virtual host: the path is the key.
    ("nosuch.localhost:{port}", "/d/k", "nosuch", "d/k", 404, "NoSuchBucket"),
])
def test_host_forms_name_the_bucket_in_the_host_or_first_in_the_path(
        client, host, path, bucket, key, status, code):
    assert client.put("d/k", b"v").status == 200
    h = {"Host": host.format(port=client.port), **signed_headers(
        client.public_key, client.private_key, "GET", bucket, key)}
    r = client.raw("GET", path, h)
    assert r.status == status, r
    if code:
        assert r.json()["Code"] == code
    else:
        assert r.body == b"v"


def test_any_host_whose_first_label_is_the_bucket_is_served(client):
    assert client.put("k", b"v").status == 200
    for host in ["test-bucket.localhost", "test-bucket.store.example:9000",
                 "test-bucket.127.0.0.1"]:
        h = {"Host": host, **signed_headers(
            client.public_key, client.private_key, "HEAD", client.bucket, "k")}
        assert client.raw("HEAD", "/k", h).status == 200, host


def test_absolute_form_request_lines_are_served_like_a_forward_proxy(client):
    assert client.put("dir/k", b"proxied").status == 200
    r = client.request("HEAD", "dir/k", absolute=True,
                       headers={"Host": f"{client.bucket}.localhost"})
    assert r.status == 200
    # The URL names the bucket, even when the Host header says something else.
    auth = signed_lines(client.public_key, client.private_key, "GET", client.bucket, "dir/k")
    data, _ = raw_exchange(client.port, (
        f"GET http://{client.bucket}.localhost/dir/k HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        f"{auth}Connection: close\r\n\r\n").encode())
    status, _, body = split_reply(data)
    assert (status, body) == (200, b"proxied")
