"""Names: keys with spaces, "#", "%", "?", "+", "&" and non-ASCII letters, made in the store
or in the volume, and a virtual directory that exists only as the prefix of its keys."""

import errno
import os
from pathlib import Path

import pytest

from veskfs_mount import assert_object, payload, run, store_keys, write_file

NAMES = ["with space.txt", "hash#tag", "100%.txt", "what?.txt", "plus+and&=.txt",
         "ünïcødé.txt", "日本語"]
NESTED = "dir with space/#sub%/?q/é + ü.txt"


def walk(root):
    """Relative paths of every file below root."""
    return {os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root)
            for f in files}


def test_keys_made_outside_are_listed_and_read(mount, client):
    for key in NAMES + [NESTED]:
        assert client.put(key, key.encode()).status == 200
    vol = mount()
    assert walk(vol.path()) == set(NAMES + [NESTED])
    for key in NAMES + [NESTED]:
        assert Path(vol.path(*key.split("/"))).read_bytes() == key.encode(), key
    listed = run(["ls", "-1", vol.path()], env={**os.environ, "LC_ALL": "C"}).stdout
    assert listed.decode().splitlines() == sorted(NAMES + ["dir with space"],
                                                  key=lambda n: n.encode())


@pytest.mark.parametrize("name", NAMES)
def test_names_made_in_the_volume_reach_the_store_as_they_are(volume, client, tmp_path, name):
    data = payload(1000, 1)
    run(["mkdir", volume.path(name)])
    run(["cp", str(write_file(tmp_path / "src", data)), volume.path(name, name)])
    assert client.head(name + "/").status == 200
    assert_object(client, f"{name}/{name}", data)
    run(["chmod", "600", volume.path(name, name)])
    assert client.head(f"{name}/{name}").header("x-zorb-meta-fsperm") == str(0o600)
    run(["mv", volume.path(name), volume.path(name + " moved")])
    assert sorted(store_keys(client)) == [f"{name} moved/", f"{name} moved/{name}"]
    volume.remount()
    assert Path(volume.path(name + " moved", name)).read_bytes() == data


def test_a_virtual_directory_is_shown_and_usable(volume, client, tmp_path):
    client.put("v/w/leaf.txt", b"leaf")
    assert os.listdir(volume.path()) == ["v"]
    assert os.path.isdir(volume.path("v")) and os.path.isdir(volume.path("v", "w"))
    assert os.listdir(volume.path("v")) == ["w"]
    assert Path(volume.path("v", "w", "leaf.txt")).read_bytes() == b"leaf"
    data = payload(2000, 2)
    run(["cp", str(write_file(tmp_path / "src", data)), volume.path("v", "w", "new.bin")])
    assert_object(client, "v/w/new.bin", data)
    assert sorted(os.listdir(volume.path("v", "w"))) == ["leaf.txt", "new.bin"]
    with pytest.raises(OSError) as e:
        os.rmdir(volume.path("v", "w"))
    assert e.value.errno == errno.ENOTEMPTY
    run(["rm", "-r", volume.path("v")])
    assert os.listdir(volume.path()) == []
    assert store_keys(client) == []
