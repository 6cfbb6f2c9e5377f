"""Multipart uploads: start, parts with their ETag lists, completion checked against the part
ETags, abort, and the part size the store announces."""

import hashlib
import random

import pytest

from vesk_store import BLOCK, StoreProcess, object_etag, part_etags

MiB = 1024 * 1024


def body(n, seed=0):
    return random.Random(seed).randbytes(n)


def start(client, key="big", **kw):
    r = client.start_upload(key, **kw)
    assert r.status == 200, r
    j = r.json()
    return j["UploadId"], j["BlkSize"]


def put_parts(client, key, upload_id, parts, md5=False):
    etags = {}
    for n, data in parts:
        r = client.upload_part(key, upload_id, n, data,
                               md5=hashlib.md5(data).hexdigest() if md5 else None)
        assert r.status == 200, r
        etags[n] = r.header("etag").strip('"')
    return [etags[n] for n in sorted(etags)]


def test_parts_in_any_order_complete_into_the_whole_object(client):
    upload_id, blk = start(client, headers={"X-Zorb-Storage-Class": "IA"},
                           content_type="video/mp4")
    assert blk == 4 * MiB
    parts = [body(blk, 1), body(blk, 2), body(3 * MiB, 3)]
    etags = put_parts(client, "big", upload_id, [(2, parts[2]), (0, parts[0]), (1, parts[1])],
                      md5=True)
    assert etags == [",".join(part_etags(p)) for p in parts]
    r = client.finish_upload("big", upload_id, etags)
    assert r.status == 200, r
    whole = b"".join(parts)
    assert r.header("etag") == f'"{object_etag(whole)}"'
    h = client.head("big")
    assert h.header("content-length") == str(len(whole))
    assert (h.header("etag"), h.header("content-type"), h.header("x-zorb-storage-class")) == (
        f'"{object_etag(whole)}"', "video/mp4", "IA")
    assert client.get("big").body == whole
    assert client.get("big", range_=f"bytes={blk - 2}-{blk + 1}").body == whole[blk - 2:blk + 2]
    assert client.finish_upload("big", upload_id, etags).status == 404  # the upload is over


def test_an_8_mib_part_size_gives_two_etags_per_part(tmp_path):
    with StoreProcess(["--blk-size", str(8 * MiB)]) as store:
        c = store.client()
        upload_id, blk = start(c)
        assert blk == 8 * MiB
        parts = [body(8 * MiB, 1), body(5 * MiB, 2)]
        etags = put_parts(c, "big", upload_id, list(enumerate(parts)))
        assert [len(e.split(",")) for e in etags] == [2, 2]
        assert c.finish_upload("big", upload_id, etags).status == 200
        assert c.head("big").header("etag") == f'"{object_etag(b"".join(parts))}"'


def test_a_1_mib_part_size_still_gets_the_4_mib_block_etag(tmp_path):
    with StoreProcess(["--blk-size", str(MiB)]) as store:
        c = store.client()
        upload_id, blk = start(c)
        parts = [body(MiB, i) for i in range(5)] + [body(100, 9)]
        etags = put_parts(c, "big", upload_id, list(enumerate(parts)))
        r = c.finish_upload("big", upload_id, etags)
        assert r.status == 200
        assert r.header("etag") == f'"{object_etag(b"".join(parts))}"'


@pytest.mark.parametrize("case", ["wrong etag", "missing entry", "reordered", "extra entry",
                                  "empty body"])
def test_completion_with_mismatching_etags_is_refused_and_can_be_retried(client, case):
    upload_id, blk = start(client)
    parts = [body(blk, 1), body(1000, 2)]
    etags = put_parts(client, "big", upload_id, list(enumerate(parts)))
    bad = {"wrong etag": [etags[0], etags[0]], "missing entry": [etags[0]],
           "reordered": [etags[1], etags[0]], "extra entry": etags + [etags[1]],
           "empty body": []}[case]
    r = client.finish_upload("big", upload_id, bad)
    assert (r.status, r.json()["Code"]) == (400, "InvalidPart")
    assert client.head("big").status == 404
    assert client.finish_upload("big", upload_id, etags).status == 200
    assert client.get("big").body == b"".join(parts)


def test_a_missing_part_number_or_a_short_middle_part_fails_the_completion(client):
    upload_id, blk = start(client, "gap")
    etags = put_parts(client, "gap", upload_id, [(0, body(blk)), (2, body(10))])
    r = client.finish_upload("gap", upload_id, [etags[0], "", etags[1]])
    assert r.status == 400 and "missing" in r.json()["Message"]
    upload_id, _ = start(client, "short")
    etags = put_parts(client, "short", upload_id, [(0, body(blk - 1)), (1, body(10))])
    r = client.finish_upload("short", upload_id, etags)
    assert r.status == 400 and "BlkSize" in r.json()["Message"]


def test_a_part_retried_replaces_the_earlier_one(client):
    upload_id, _ = start(client, "k")
    put_parts(client, "k", upload_id, [(0, b"first try")])
    etags = put_parts(client, "k", upload_id, [(0, b"second")])
    assert client.finish_upload("k", upload_id, etags).status == 200
    assert client.get("k").body == b"second"


def test_parts_are_checked_before_and_after_their_body(client):
    upload_id, blk = start(client)
    r = client.upload_part("big", upload_id, 0, b"abc", md5=hashlib.md5(b"abd").hexdigest())
    assert (r.status, r.json()["Code"]) == (400, "BadDigest")
    r = client.upload_part("big", upload_id, 0, b"abc", md5="not-hex")
    assert (r.status, r.json()["Code"]) == (400, "InvalidDigest")
    assert client.upload_part("big", upload_id, 0, body(blk + 1)).json()["Code"] == "EntityTooLarge"
    assert client.upload_part("big", upload_id, 0, b"").status == 400
    assert client.upload_part("big", "nosuchid", 0, b"x").status == 404
    assert client.upload_part("other-key", upload_id, 0, b"x").status == 404
    assert client.request("PUT", "big", {"partNumber": "x", "uploadId": upload_id},
                          body=b"x").status == 400


def test_abort_ends_the_upload(client):
    upload_id, _ = start(client, "k")
    etags = put_parts(client, "k", upload_id, [(0, b"data")])
    assert client.abort_upload("k", upload_id).status == 204
    assert client.finish_upload("k", upload_id, etags).status == 404
    assert client.abort_upload("k", upload_id).status == 404
    assert client.head("k").status == 404


def test_multipart_objects_survive_a_restart(tmp_path):
    with StoreProcess(["--data", str(tmp_path), "--blk-size", str(MiB)]) as store:
        c = store.client()
        upload_id, _ = start(c)
        parts = [body(MiB, 1), body(MiB, 2), body(7, 3)]
        etags = put_parts(c, "big", upload_id, list(enumerate(parts)))
        assert c.finish_upload("big", upload_id, etags).status == 200
        c.close()
        store.restart()
        c = store.client()
        assert c.get("big").body == b"".join(parts)
        assert len(list((tmp_path / "data").iterdir())) == 1  # parts gone, one object
