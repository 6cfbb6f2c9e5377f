"""Changes of the namespace: mv of files and directory trees, rm, rm -r, rmdir, chmod and
chown as object metadata, and tar archives extracted into the volume and made from it."""

import ctypes
import errno
import os
from pathlib import Path

import pytest

from veskfs_mount import MiB, assert_object, payload, run, store_keys, write_file


def cp_new(vol, tmp_path, rel, size, seed):
    data = payload(size, seed)
    path = vol.path(*rel.split("/"))
    run(["mkdir", "-p", os.path.dirname(path)])
    run(["cp", str(write_file(tmp_path / f"src{seed}", data)), path])
    return data


def gone(client, key):
    return client.head(key).status == 404


def test_mv_of_a_file_renames_its_object(volume, client, tmp_path):
    data = cp_new(volume, tmp_path, "f.bin", 6 * MiB, 1)
    run(["mkdir", volume.path("d")])
    run(["mv", volume.path("f.bin"), volume.path("g.bin")])
    assert sorted(os.listdir(volume.path())) == ["d", "g.bin"]
    run(["mv", volume.path("g.bin"), volume.path("d") + "/"])
    assert os.listdir(volume.path("d")) == ["g.bin"]
    assert gone(client, "f.bin") and gone(client, "g.bin")
    assert_object(client, "d/g.bin", data)
    volume.remount()
    assert Path(volume.path("d", "g.bin")).read_bytes() == data
    assert sorted(os.listdir(volume.path())) == ["d"]


def test_mv_onto_an_existing_file_replaces_it(volume, client, tmp_path):
    a = cp_new(volume, tmp_path, "a", 1000, 1)
    cp_new(volume, tmp_path, "b", 2000, 2)
    run(["mv", volume.path("a"), volume.path("b")])
    assert os.listdir(volume.path()) == ["b"]
    assert Path(volume.path("b")).read_bytes() == a
    assert gone(client, "a")
    assert_object(client, "b", a)


def renameat2(old, new, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD = -100
    if libc.renameat2(AT_FDCWD, old.encode(), AT_FDCWD, new.encode(), flags) != 0:
        return ctypes.get_errno()
    return 0


def test_rename_without_replace_keeps_an_existing_target(volume, client, tmp_path):
    a = cp_new(volume, tmp_path, "a", 10, 1)
    b = cp_new(volume, tmp_path, "b", 20, 2)
    RENAME_NOREPLACE = 1
    assert renameat2(volume.path("a"), volume.path("b"), RENAME_NOREPLACE) == errno.EEXIST
    assert_object(client, "a", a)
    assert_object(client, "b", b)
    assert renameat2(volume.path("a"), volume.path("c"), RENAME_NOREPLACE) == 0
    assert_object(client, "c", a)


TREE = {"t/one.txt": 100, "t/x/two.bin": 5 * MiB + 1, "t/x/y/three": 0, "t/x/y/z/four": 7}


def test_mv_of_a_directory_tree_moves_every_key(volume, client, tmp_path):
    data = {rel: cp_new(volume, tmp_path, rel, size, i)
            for i, (rel, size) in enumerate(TREE.items())}
    run(["mkdir", volume.path("t", "empty")])
    run(["mv", volume.path("t"), volume.path("u")])
    assert os.listdir(volume.path()) == ["u"]
    assert store_keys(client, "t") == []
    want = {"u/", "u/x/", "u/x/y/", "u/x/y/z/", "u/empty/"} | {"u" + k[1:] for k in TREE}
    assert set(store_keys(client, "u")) == want
    volume.remount()
    for rel, body in data.items():
        assert Path(volume.path("u" + rel[1:])).read_bytes() == body, rel
    assert os.path.isdir(volume.path("u", "empty"))


@pytest.mark.parametrize("target,err", [("full", errno.ENOTEMPTY), ("file", errno.ENOTDIR)],
                         ids=["non-empty directory", "file"])
def test_mv_of_a_directory_onto_a_non_empty_directory_or_a_file_fails(volume, client, tmp_path,
                                                                     target, err):
    src = cp_new(volume, tmp_path, "src/inner", 10, 1)
    cp_new(volume, tmp_path, "full/other", 10, 2)
    cp_new(volume, tmp_path, "file", 10, 3)
    with pytest.raises(OSError) as e:
        os.rename(volume.path("src"), volume.path(target))
    assert e.value.errno == err
    assert_object(client, "src/inner", src)
    assert sorted(os.listdir(volume.path())) == ["file", "full", "src"]


def test_rm_and_rm_r_remove_the_objects(volume, client, tmp_path):
    cp_new(volume, tmp_path, "f", 10, 1)
    for i, (rel, size) in enumerate(TREE.items()):
        cp_new(volume, tmp_path, rel, size, i + 2)
    run(["rm", volume.path("f")])
    assert gone(client, "f")
    run(["rm", "-r", volume.path("t")])
    assert os.listdir(volume.path()) == []
    assert store_keys(client) == []
    volume.remount()
    assert os.listdir(volume.path()) == []


def test_rmdir_removes_an_empty_directory_and_refuses_a_full_one(volume, client, tmp_path):
    run(["mkdir", "-p", volume.path("empty"), volume.path("full")])
    data = cp_new(volume, tmp_path, "full/f", 10, 1)
    run(["rmdir", volume.path("empty")])
    assert gone(client, "empty/")
    r = run(["rmdir", volume.path("full")], check=False)
    assert r.returncode != 0 and b"Directory not empty" in r.stderr, r.stderr
    assert_object(client, "full/f", data)
    assert client.head("full/").status == 200
    volume.remount()
    assert os.listdir(volume.path()) == ["full"]


def meta(client, key):
    h = client.head(key)
    assert h.status == 200, f"HEAD {key}: {h}"
    return {k[len("x-zorb-meta-"):]: v for k, v in h.headers.items()
            if k.startswith("x-zorb-meta-")}


def test_chmod_and_chown_are_kept_in_the_objects_metadata(volume, client, tmp_path):
    data = cp_new(volume, tmp_path, "d/f", 3 * MiB, 1)
    run(["chmod", "640", volume.path("d", "f")])
    assert meta(client, "d/f")["fsperm"] == str(0o640)
    run(["chown", "1234:5678", volume.path("d", "f")])
    m = meta(client, "d/f")
    assert m.pop("fsmtime"), "the upload at close stored the file's time"
    assert m == {"fsperm": str(0o640), "fsuid": "1234", "fsgid": "5678"}
    assert_object(client, "d/f", data)
    run(["chmod", "700", volume.path("d")])
    run(["chown", "42:43", volume.path("d")])
    m = meta(client, "d/")
    assert (int(m["fsperm"]) & 0o777, m["fsuid"], m["fsgid"]) == (0o700, "42", "43")
    volume.remount()
    st = os.stat(volume.path("d", "f"))
    assert (st.st_uid, st.st_gid) == (1234, 5678)
    st = os.stat(volume.path("d"))
    assert (st.st_uid, st.st_gid) == (42, 43)
    assert Path(volume.path("d", "f")).read_bytes() == data


# An archive's tree: a trailing "/" is a directory, anything else a file of that size.
ARCHIVE = {"proj/": None, "proj/README": 300, "proj/src/main.c": 4000, "proj/src/empty.h": 0,
           "proj/data/big.bin": 9 * MiB + 5, "proj/data/with space": 64 * 1024,
           "proj/deep/er/est/": None}


def make_local_tree(root):
    for i, (rel, size) in enumerate(ARCHIVE.items()):
        path = root / rel
        if size is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            write_file(path, payload(size, i))


def tree_digest(root):
    """Relative paths with type and, for files, the contents' digest, as find and sha256sum
    see them."""
    kinds = run(["find", ".", "-mindepth", "1", "-printf", r"%y %P\n"], cwd=root).stdout
    sums = run(["find", ".", "-type", "f", "-exec", "sha256sum", "{}", "+"], cwd=root).stdout
    return sorted(kinds.splitlines()), sorted(sums.splitlines())


def test_tar_extracts_into_the_volume_and_archives_out_of_it(volume, client, tmp_path):
    src = tmp_path / "src"
    make_local_tree(src)
    run(["tar", "-cf", str(tmp_path / "in.tar"), "-C", str(src), "proj"])
    run(["tar", "-xf", str(tmp_path / "in.tar"), "-C", volume.path()])
    big = "proj/data/big.bin"
    assert_object(client, big, payload(ARCHIVE[big], list(ARCHIVE).index(big)))
    volume.remount()
    run(["tar", "-cf", str(tmp_path / "out.tar"), "-C", volume.path(), "proj"])
    back = tmp_path / "back"
    back.mkdir()
    run(["tar", "-xf", str(tmp_path / "out.tar"), "-C", str(back)])
    assert tree_digest(back) == tree_digest(src)
    assert tree_digest(volume.path()) == tree_digest(src)
