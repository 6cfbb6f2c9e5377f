"""Copies into a volume while the store fails: every file either reads back exactly after a
remount or its writer saw an error, and no upload is left half-visible under its key."""

import concurrent.futures
import os
import threading
import time

import pytest

from conftest import SOAK
from vesk_store import object_etag
from veskfs_mount import MiB, payload, run, sha256_hex, store_keys, wait_until, write_file

SIZES = ([0, 1, 4096, 65537, 300_000, 1 * MiB, 2 * MiB + 5, 4 * MiB + 1, 5 * MiB]
         + ([9 * MiB + 7, 20 * MiB] if SOAK else []))
COUNT = 200 if SOAK else 20
WRITERS = 4
DIRS = ["a", "b/c", "b/d"]

FAULTS = {
    # About one request in ten: enough that a run of a volume that sends few still meets some.
    "status_500_503": ["*:status=500,rate=0.05", "*:status=503,rate=0.05"],
    "reset_mid_body": ["*:reset,rate=0.05"],
    "short_body": ["*:short,rate=0.05"],
    "latency_200ms": ["*:latency=200"],
    # Failing often enough that some uploads run out of attempts.
    "failing_uploads": ["put+mppart+mpfinish:status=503,rate=0.75"],
    "reset_uploads": ["put+mppart+mpfinish:reset,rate=0.75"],
    # Replies that stop coming (the volume cuts them after 2 s), bodies cut off and resumed,
    # and answers lost after the store did the work.
    "stalls": ["*:stall=6000,rate=0.02", "get:stall=6000,after=100000,rate=0.05"],
    "cut_bodies": ["get:reset,after=100000,rate=0.1", "get:short,after=200000,rate=0.1"],
    "lost_answers": ["put+mppart+mpfinish:drop,rate=0.1"],
    "store_restart": [],
}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """COUNT source files of mixed sizes: (key in the volume, local path, SHA-256)."""
    root = tmp_path_factory.mktemp("src")
    files = []
    for i in range(COUNT):
        data = payload(SIZES[i % len(SIZES)], 1000 + i)
        key = f"{DIRS[i % len(DIRS)]}/f{i:03}.bin"
        files.append((key, str(write_file(root / f"f{i:03}.bin", data)), sha256_hex(data),
                      object_etag(data), len(data)))
    return files


def copy_in(vol, i, src, key):
    """cp for even files, dd for odd ones; True when the program reported success."""
    dst = vol.path(*key.split("/"))
    cmd = ["cp", src, dst] if i % 2 == 0 else ["dd", f"if={src}", f"of={dst}", "bs=1M",
                                                 "status=none"]
    return run(cmd, check=False).returncode == 0


def read_hash(path):
    r = run(["sha256sum", path], check=False)
    return r.stdout.split()[0].decode() if r.returncode == 0 else None


@pytest.mark.parametrize("fault", FAULTS.keys())
def test_copies_under_faults_read_back_exactly_or_report_an_error(store, volume, sources,
                                                                   fault):
    client = store.client()
    for d in DIRS:
        os.makedirs(volume.path(*d.split("/")))
    for spec in FAULTS[fault]:
        store.set_fault(spec)

    done = []
    with concurrent.futures.ThreadPoolExecutor(WRITERS) as pool:
        results = [pool.submit(copy_in, volume, i, src, key)
                   for i, (key, src, *_rest) in enumerate(sources)]
        for r in results:
            r.add_done_callback(lambda _: done.append(1))
        if fault == "store_restart":
            wait_until(lambda: len(done) >= 3, timeout=120, what="the first copies")
            store.stop()
            time.sleep(10)  # the outage itself
            store.start()
        ok = [r.result() for r in results]
    fired = sum(f["fired"] for f in store.faults())

    # Readers under the same faults get the exact bytes or an error, never other bytes.
    bad_reads = []
    if fault != "store_restart":
        volume.remount()
        for (key, _src, digest, *_rest), good in zip(sources, ok):
            got = read_hash(volume.path(*key.split("/")))
            if good and got is not None and got != digest:
                bad_reads.append(key)
        fired = sum(f["fired"] for f in store.faults())
    store.clear_faults()
    volume.remount()

    mismatches = []
    held_exactly = []  # reported failed, yet the store holds the file exactly
    for (key, _src, digest, etag, size), good in zip(sources, ok):
        got = read_hash(volume.path(*key.split("/")))
        h = client.head(key)
        stored = (h.status, h.header("etag") if h.status == 200 else None)
        if good:
            if got != digest or stored != (200, f'"{etag}"'):
                mismatches.append((key, "reported success", got, stored))
        elif stored[0] == 200 and int(h.header("content-length")) not in (0, size):
            mismatches.append((key, "half-visible after an error", got, stored))
        elif stored[0] == 200 and int(h.header("content-length")) == size and got != digest:
            mismatches.append((key, "full size but other bytes", got, stored))
        elif stored == (200, f'"{etag}"'):
            held_exactly.append(key)
    expected = {k for k, *_ in sources} | {p + "/" for d in DIRS for p in
                                          ["/".join(d.split("/")[:n + 1])
                                           for n in range(d.count("/") + 1)]}
    strays = sorted(set(store_keys(client)) - expected)
    errors = ok.count(False)
    print(f"\n[{fault}] faults fired: {fired}, files written: {len(sources)}, "
          f"errors reported: {errors}, mismatches: {len(mismatches) + len(bad_reads)}, "
          f"stray keys: {len(strays)}, failures of files held exactly: {len(held_exactly)}")
    assert not bad_reads, f"readers under faults got other bytes: {bad_reads}"
    assert not mismatches, mismatches
    assert not strays, f"keys nobody wrote: {strays}"
    if fault in ("lost_answers", "stalls", "cut_bodies"):
        # A lost answer is checked against the store, a cut or stalled reply asked again:
        # none of these may fail a copy that the store completed.
        assert not held_exactly, f"reported failed, held exactly: {held_exactly}"
        assert errors == 0, f"{errors} copies failed"
    if fault not in ("store_restart", "latency_200ms"):
        assert fired > 0, "the faults never fired"
