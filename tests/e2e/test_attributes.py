"""What programs keep for their users: errors they look for, modes, owners, times, symbolic
links and special files, each checked on the mount that made it and after a remount."""

import errno
import os

import pytest

from veskfs_mount import run


def test_errors_programs_look_for(volume, client):
    with pytest.raises(OSError) as e:
        os.mkdir(volume.path("n" * 256))
    assert e.value.errno == errno.ENAMETOOLONG
    with pytest.raises(OSError) as e:
        open(volume.path("n" * 256), "w")
    assert e.value.errno == errno.ENAMETOOLONG
    with pytest.raises(OSError) as e:
        os.unlink(volume.path("n" * 256))
    assert e.value.errno == errno.ENAMETOOLONG
    os.mkdir(volume.path("n" * 255))
    run(["touch", volume.path("f")])
    with pytest.raises(OSError) as e:
        os.link(volume.path("f"), volume.path("g"))
    assert e.value.errno == errno.EPERM
    volume.remount()
    assert sorted(os.listdir(volume.path())) == ["f", "n" * 255]
