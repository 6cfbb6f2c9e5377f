"""Endpoint forms on real mounts: path style for an address endpoint or on request."""

import os

import pytest

from veskfs_mount import assert_object, payload, run, write_file

MiB = 1024 * 1024


def exercise(vol, client, tmp_path, size=6 * MiB + 3):
    """Directories, a multipart-sized file written and read back, a listing."""
    data = payload(size, size)
    os.makedirs(vol.path("d", "e"))
    src = write_file(tmp_path / "src.bin", data)
    run(["cp", str(src), vol.path("d", "e", "f.bin")])
    write_file(vol.path("d", "small.txt"), b"small")
    assert_object(client, "d/e/f.bin", data)
    vol.remount()
    assert sorted(os.listdir(vol.path("d"))) == ["e", "small.txt"]
    run(["cmp", str(src), vol.path("d", "e", "f.bin")])
    with open(vol.path("d", "small.txt"), "rb") as f:
        assert f.read() == b"small"


@pytest.mark.parametrize("form", ["ipv4", "path_style"])
def test_path_style_mounts_read_and_write(mount, store, client, tmp_path, form):
    # "test-bucket.127.0.0.1" resolves nowhere: only path-style requests reach the store.
    settings = ({"endpoint": f"127.0.0.1:{store.port}"} if form == "ipv4" else
                {"endpoint": f"http://localhost:{store.port}", "path_style": "true"})
    exercise(mount(settings=settings), client, tmp_path)
