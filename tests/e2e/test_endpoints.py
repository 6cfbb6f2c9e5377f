"""Endpoint forms on real mounts: https with a CA made by the test, certificates that do not
verify, path style for an address endpoint or on request."""

import os
import subprocess

import pytest

from pki import Pki
from vesk_store import StoreProcess
from veskfs_mount import Volume, assert_object, payload, run, write_file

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


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_store(pki):
    with StoreProcess(tls=pki) as s:
        yield s


def test_a_tls_mount_reads_writes_lists_and_uploads_in_parts(tls_store, pki, tmp_path):
    with Volume(tls_store, tmp_path, settings={"ca_file": pki.ca}) as vol:
        exercise(vol, tls_store.client(), tmp_path)
    assert tls_store.count("mpinit", 200) == 1 and tls_store.count("mppart", 200) == 2
    assert tls_store.count("put", 200) >= 1 and tls_store.count("get", 206) >= 1


@pytest.mark.parametrize("case", ["wrong CA", "host name", "missing CA file"])
def test_a_certificate_that_does_not_verify_ends_the_mount(tls_store, pki, tmp_path, case):
    port = tls_store.port
    endpoint, ca, host, reason = {
        "wrong CA": (tls_store.endpoint, pki.wrong_ca, f"test-bucket.store.localhost:{port}",
                     "unable to get local issuer certificate"),
        "host name": (f"https://other.localhost:{port}", pki.ca,
                      f"test-bucket.other.localhost:{port}",
                      "no alternative certificate subject name matches"),
        "missing CA file": (tls_store.endpoint, str(tmp_path / "none.pem"),
                            f"test-bucket.store.localhost:{port}", "none.pem"),
    }[case]
    vol = Volume(tls_store, tmp_path, settings={"endpoint": endpoint, "ca_file": ca})
    vol.write_settings()
    r = subprocess.run(vol.command(), capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert f"TLS certificate of {host} not accepted:" in err and reason in err, err
    assert tls_store.count("listobjects") == 0, "nothing reached the store"


@pytest.mark.parametrize("form", ["ipv4", "path_style"])
def test_path_style_mounts_read_and_write(mount, store, client, tmp_path, form):
    # "test-bucket.127.0.0.1" resolves nowhere: only path-style requests reach the store.
    settings = ({"endpoint": f"127.0.0.1:{store.port}"} if form == "ipv4" else
                {"endpoint": f"http://localhost:{store.port}", "path_style": "true"})
    exercise(mount(settings=settings), client, tmp_path)


def test_an_address_endpoint_over_tls_is_verified_against_the_address(tls_store, pki, tmp_path):
    settings = {"endpoint": f"https://127.0.0.1:{tls_store.port}", "ca_file": pki.ca}
    with Volume(tls_store, tmp_path, settings=settings) as vol:
        exercise(vol, tls_store.client(), tmp_path, size=5 * MiB)


def test_https_with_hosts_connects_to_the_good_hosts_directly(pki, tmp_path):
    with StoreProcess(tls=pki, extra_args=["--listen", "127.0.0.2:0"]) as store:
        ports = [int(a.rsplit(":", 1)[1]) for a in store.listen]
        # Nothing listens on the endpoint's own port: every request reaches the store through
        # a host, over TLS verified for the bucket's name. A host without a scheme takes https
        # from the endpoint; the third host is down.
        hosts = f"[127.0.0.1:{ports[0]}, 'https://127.0.0.2:{ports[1]}', 127.0.0.3:1]"
        settings = {"endpoint": "https://store.localhost:1", "ca_file": pki.ca, "hosts": hosts}
        with Volume(store, tmp_path, settings=settings) as vol:
            exercise(vol, store.client(), tmp_path, size=5 * MiB)
            assert "veskproxy dial host:127.0.0.3:1" in vol.log()
