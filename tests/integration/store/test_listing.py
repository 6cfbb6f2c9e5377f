"""The file list (?list) and the object list (?listobjects), with paging."""

import pytest

KEYS = ["a", "d/", "d/a", "d/b/c", "d/b/e", "d/x", "d/x/y", "da", "e/\u00e9", "z"]


@pytest.fixture
def filled(client):
    for k in KEYS:
        assert client.put(k, k.encode(), content_type="text/plain",
                          headers={"X-Zorb-Meta-Fsperm": "420", "X-Zorb-Meta-Fsuid": "7"}).status == 200
    return client


def pages(fetch, next_of):
    """Every page until the listing says it is done."""
    out, marker = [], ""
    for _ in range(100):
        page = fetch(marker).json()
        out.append(page)
        marker = next_of(page)
        if not marker:
            return out
    raise AssertionError("the listing never ended")


def test_file_list_pages_through_every_key_in_byte_order(filled):
    got = pages(lambda m: filled.list_files(marker=m, limit=3), lambda p: p["NextMarker"])
    assert [len(p["DataSet"]) for p in got] == [3, 3, 3, 1]
    names = [e["FileName"] for p in got for e in p["DataSet"]]
    assert names == sorted(KEYS, key=lambda k: k.encode())
    entry = got[0]["DataSet"][0]
    assert entry["BucketName"] == "test-bucket" and entry["MimeType"] == "text/plain"
    assert entry["Size"] == 1 and entry["StorageClass"] == "STANDARD"
    assert isinstance(entry["CreateTime"], int) and isinstance(entry["ModifyTime"], int)
    assert entry["Hash"] and got[0]["BucketId"]


def test_file_list_under_a_prefix_includes_the_prefix_object(filled):
    names = [e["FileName"] for e in filled.list_files(prefix="d/", limit=100).json()["DataSet"]]
    assert names == ["d/", "d/a", "d/b/c", "d/b/e", "d/x", "d/x/y"]
    one = filled.list_files(prefix="d/", limit=1).json()
    assert [e["FileName"] for e in one["DataSet"]] == ["d/"] and one["NextMarker"] == "d/"


def test_a_full_last_page_has_an_empty_next_marker(filled):
    page = filled.list_files(prefix="d/b/", limit=2).json()
    assert len(page["DataSet"]) == 2 and page["NextMarker"] == ""


def test_object_list_with_delimiter_rolls_keys_up_into_common_prefixes(filled):
    page = filled.list_objects(prefix="d/", delimiter="/").json()
    assert [c["Key"] for c in page["Contents"]] == ["d/", "d/a", "d/x"]
    assert [p["Prefix"] for p in page["CommonPrefixes"]] == ["d/b/", "d/x/"]
    assert page["IsTruncated"] is False and page["NextMarker"] == ""
    assert (page["Prefix"], page["Delimiter"], page["MaxKeys"]) == ("d/", "/", "100")
    entry = page["Contents"][1]
    assert entry["Size"] == "3" and entry["MimeType"] == "text/plain"
    assert entry["UserMeta"] == {"fsperm": "420", "fsuid": "7"}
    assert entry["StorageClass"] == "STANDARD" and entry["Etag"]
    assert isinstance(entry["LastModified"], int) and isinstance(entry["CreateTime"], int)


def test_object_list_paging_counts_prefixes_and_never_repeats_them(filled):
    got = pages(lambda m: filled.list_objects(marker=m, delimiter="/", max_keys=2),
                lambda p: p["NextMarker"] if p["IsTruncated"] else "")
    seen = [x for p in got for x in [c["Key"] for c in p["Contents"]] +
            [c["Prefix"] for c in p["CommonPrefixes"]]]
    assert sorted(seen) == ["a", "d/", "da", "e/", "z"]
    assert all(len(p["Contents"]) + len(p["CommonPrefixes"]) <= 2 for p in got)
    assert got[-1]["IsTruncated"] is False


def test_object_list_without_delimiter_lists_every_key(filled):
    got = pages(lambda m: filled.list_objects(prefix="d/", marker=m, max_keys=4),
                lambda p: p["NextMarker"] if p["IsTruncated"] else "")
    assert [c["Key"] for p in got for c in p["Contents"]] == [
        "d/", "d/a", "d/b/c", "d/b/e", "d/x", "d/x/y"]
    assert got[0]["IsTruncated"] is True and got[0]["NextMarker"] == "d/b/e"


@pytest.mark.parametrize("listing", ["list_files", "list_objects"])
def test_an_empty_prefix_match_gives_an_empty_page(client, listing):
    page = getattr(client, listing)(prefix="nothing/").json()
    assert page.get("DataSet", page.get("Contents")) == []
    assert page["NextMarker"] == ""


def test_page_sizes_default_when_zero_and_are_capped(client):
    for i in range(1001):
        client.put(f"k{i:04}", b"")
    assert len(client.list_files(limit=0).json()["DataSet"]) == 20
    assert len(client.list_objects(max_keys=0).json()["Contents"]) == 100
    assert len(client.list_files(limit=5000).json()["DataSet"]) == 1000
    assert client.list_files(limit=-1).status == 400
