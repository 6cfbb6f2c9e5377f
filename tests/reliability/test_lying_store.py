"""A store that stalls, loses answers, cuts bodies off and sends sizes that do not parse:
every call ends as on a file system that can trust its disk, never with an object replaced
on the word of a reply nobody could read."""

import os
import subprocess

import pytest

from vesk_store import object_etag
from veskfs_mount import MiB, Volume, payload, run, sha256_hex, wait_until, write_file


def mount(store, tmp_path, *args):
    workdir = tmp_path / f"vol{len(os.listdir(tmp_path))}"
    workdir.mkdir()
    return Volume(store, workdir, args=["--retry", "2", *args]).mount()


@pytest.fixture
def vol(store, tmp_path, request):
    v = mount(store, tmp_path, "--stall_timeout", "1s")
    request.node.veskfs_volume = v
    yield v
    if v.proc is not None:
        assert v.unmount() == 0, "veskfs did not exit with 0 at unmount"


def shell(cmd):
    return subprocess.run(["sh", "-c", cmd], capture_output=True, timeout=120)


@pytest.mark.parametrize("length", ["18446744073709551616", "100000000000000000000000", "abc",
                                    "-5"])
def test_a_size_that_does_not_parse_refuses_every_overwrite(store, vol, tmp_path, length):
    client = store.client()
    old = payload(300_000, 1)
    assert client.put("f.bin", old).status == 200
    store.set_fault(f"head:header=Content-Length:{length},key=f.bin")
    src = write_file(tmp_path / "new", b"replacement")
    assert run(["cp", str(src), vol.path("f.bin")], check=False).returncode != 0
    r = shell(f"printf X > {vol.path('f.bin')}")
    assert r.returncode != 0 and b"Input/output error" in r.stderr, r.stderr
    assert shell(f"rm {vol.path('f.bin')}").returncode != 0
    store.clear_faults()
    assert client.get("f.bin").body == old


def test_stalled_replies_are_cut_and_asked_again(store, vol, tmp_path):
    client = store.client()
    data = payload(5 * MiB + 3, 2)
    assert client.put("big.bin", data).status == 200
    store.set_fault("get:stall=60000,after=100000,count=1")
    store.set_fault("head:stall=60000,count=1")
    with open(vol.path("big.bin"), "rb") as f:
        assert sha256_hex(f.read()) == sha256_hex(data)
    assert store.count("get") >= 3  # the stalled one, its resumption, the other span
    store.set_fault("put:stall=60000,count=1")
    src = write_file(tmp_path / "small", b"small file")
    run(["cp", str(src), vol.path("small")])
    assert client.get("small").body == b"small file"


def test_answers_lost_after_the_store_did_the_work_are_no_failures(store, vol, tmp_path):
    client = store.client()
    big = payload(9 * MiB + 7, 3)
    store.set_fault("mpfinish:drop,count=2")  # libcurl itself resends once
    run(["cp", str(write_file(tmp_path / "big", big)), vol.path("big.bin")])
    assert client.head("big.bin").header("etag") == f'"{object_etag(big)}"'
    store.set_fault("put:drop,count=2")
    run(["cp", str(write_file(tmp_path / "small", b"tiny")), vol.path("small.bin")])
    assert client.get("small.bin").body == b"tiny"
    assert store.count("mpfinish", 0) >= 2 and store.count("put", 0) >= 2


def test_cut_bodies_are_resumed_and_a_deleted_file_reads_enoent_at_once(store, vol):
    client = store.client()
    data = payload(9 * MiB, 4)
    assert client.put("cut.bin", data).status == 200
    store.set_fault("get:reset,after=300000,count=2")
    with open(vol.path("cut.bin"), "rb") as f:
        assert sha256_hex(f.read()) == sha256_hex(data)
    store.clear_faults()

    assert client.put("gone.bin", data).status == 200
    fd = os.open(vol.path("gone.bin"), os.O_RDONLY)
    try:
        assert len(os.pread(fd, 4096, 0)) == 4096
        assert client.delete("gone.bin").status in (200, 204)
        store.reset_stats()
        with pytest.raises(FileNotFoundError):
            os.pread(fd, 4096, 8 * MiB)
    finally:
        os.close(fd)
    # Final at once: one request per read the kernel sent (it may try a shorter one), never
    # the retries of a transport error.
    assert 1 <= store.count("get", 404) <= 2


def test_an_interrupt_unmounts_while_the_store_stalls(store, tmp_path):
    """No stall time-out helps here: the stop signal itself ends the waiting calls."""
    v = mount(store, tmp_path, "--stall_timeout", "0s")
    try:
        store.set_fault("*:stall=600000")
        writer = subprocess.Popen(["sh", "-c", f"echo data > {v.path('new.txt')}"],
                                  stderr=subprocess.PIPE)
        # The lookup of the new name waits on the store: the volume is busy.
        wait_until(lambda: store.count("head") >= 1, what="a stalled probe")
        assert writer.poll() is None
        assert v.unmount(timeout=60) == 0
        assert writer.wait(30) != 0
    finally:
        store.clear_faults()
        v.unmount()
