"""pytest hooks shared by the suites that mount volumes; a conftest takes them by importing
them (pytest registers the hook functions it finds in a conftest's namespace)."""

import os

import pytest


def pytest_collection_modifyitems(config, items):
    if not os.path.exists("/dev/fuse"):
        skip = pytest.mark.skip(reason="no /dev/fuse on this machine")
        for item in items:
            item.add_marker(skip)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test shows the end of each of its volumes' logs (`item.veskfs_volumes`, or
    the one `item.veskfs_volume`)."""
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    volumes = list(getattr(item, "veskfs_volumes", []))
    if getattr(item, "veskfs_volume", None) is not None:
        volumes.append(item.veskfs_volume)
    for vol in volumes:
        tail = "\n".join(vol.log().splitlines()[-80:])
        report.sections.append((f"veskfs log ({vol.workdir})", tail))
