"""Per-handle sequential writers (--disable_writeback): copies of new files of every upload
size, and writes out of order, which only the write-back cache accepts."""

import errno
import os

import pytest

from veskfs_mount import UPLOAD_SIZES, MiB, assert_object, payload


@pytest.mark.parametrize("size", UPLOAD_SIZES.values(), ids=UPLOAD_SIZES.keys())
def test_cp_of_a_new_file_reads_back_after_remount(mount, copy_check, size):
    copy_check(mount("--disable_writeback"), size)


def write_pieces(path, data, order):
    """Writes 4 MiB pieces of data at their offsets in the given order; the first error, at a
    write or at the close, is returned."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    error = None
    try:
        for i in order:
            os.pwrite(fd, data[i * 4 * MiB:(i + 1) * 4 * MiB], i * 4 * MiB)
    except OSError as e:
        error = e
    finally:
        try:
            os.close(fd)
        except OSError as e:
            error = error or e
    return error


@pytest.mark.parametrize("args,accepted", [((), True), (("--disable_writeback",), False)],
                         ids=["write-back", "sequential"])
def test_writes_out_of_order(mount, store, args, accepted):
    vol = mount(*args)
    data = payload(12 * MiB, 11)
    error = write_pieces(vol.path("f.bin"), data, [2, 0, 1])
    if not accepted:
        assert error is not None and error.errno == errno.EOPNOTSUPP, f"want ENOTSUP, got {error!r}"
        return
    assert error is None, error
    assert_object(store.client(), "f.bin", data)
    vol.remount()
    with open(vol.path("f.bin"), "rb") as f:
        assert f.read() == data
