"""The rows of many names: `ls -l` of a directory of 100,000 files (veskfs beside both
pass-through ceilings and the store's own listing of it), and the memory veskfs keeps per
cached name, read from its resident memory (VmRSS) before and after listing directories of
100,000 and 1,000,000 names.

The names live in a store of their own, in memory: a million empty objects take about
0.5 KiB each there and go in at about 100,000 PUTs a second from 16 streams, where the store
of the other rows keeps one record file per object on disk (some 6,000 PUTs a second). It
starts after the other rows, and stops after these."""

import dataclasses

from stores import BenchError
from workloads import ls_cold_warm

LS_BIG = "lsbig"  # the directory of the large listing, below each mount and in the store
LS_FIGURES = ("lsbig_cold", "lsbig_warm")
MEMORY_FIGURES = ("name_mem", "name_mem_big")  # one per directory size, smallest first
LIST_FIGURE = "list_big"  # the store's listing of LS_BIG


def names_dir(count):
    return f"names{count}"


def memory_figures(sizes):
    """(figure, count) of each directory whose memory per name is read."""
    return list(zip(MEMORY_FIGURES, sizes.name_counts))


def prepare_store(loader, sizes):
    loader.files(LS_BIG, sizes.ls_big_count, 0)
    for _, count in memory_figures(sizes):
        loader.files(names_dir(count), count, 0)


def prepare_local(loader, sizes):
    loader.files(LS_BIG, sizes.ls_big_count, 0)


def rss_kib(pid):
    """The resident memory of a process now (VmRSS), in KiB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, TypeError):
        pass
    raise BenchError(f"no resident memory of process {pid}")


def list_big(s, m, rep):
    return ls_cold_warm(s, m, LS_BIG, s.sizes.ls_big_count, LS_FIGURES)


def name_memory(s, m, figure, count):
    """Bytes of resident memory per name that listing (readdir, then lstat of every entry, as
    `ls -l` does) a directory of `count` names adds to a fresh mount."""
    m.fresh()
    s.children(m, [["stat", m.path()]])  # answered once its start-up is done
    before = rss_kib(m.pid())
    out = s.fileops(m, "scan", m.path(names_dir(count)))
    if out["count"] != count:
        raise BenchError(f"listed {out['count']} of {count} names")
    after = rss_kib(m.pid())
    # A new process lets the names go, so that two volumes never hold a million each at once.
    m.fresh()
    return {figure: (after - before) * 1024 / count}


def run(s, ceilings, volumes, store_column, bench):
    """The store's listing, the large `ls -l` on the ceilings and on the volumes, taking turns,
    then the memory per name on the volumes (one run each: a resident size barely varies and a
    million names take minutes)."""
    z = s.sizes
    s.measure([(store_column, [LIST_FIGURE], lambda rep: {
        LIST_FIGURE: bench.list_seconds(LS_BIG + "/", z.ls_big_count, z.list_page)})])
    s.measure([(m.column, list(LS_FIGURES), lambda rep, m=m: list_big(s, m, rep))
               for m in [*ceilings, *volumes]])
    once = type(s)(dataclasses.replace(z, reps=1, min_reps=1), s.deadline, s.results, s.log)
    for figure, count in memory_figures(z):
        once.measure([(m.column, [figure], lambda rep, m=m, f=figure, c=count:
                       name_memory(once, m, f, c)) for m in volumes])
