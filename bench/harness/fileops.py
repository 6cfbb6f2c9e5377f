"""File operations of the benchmark workloads, run as a child process against a mount.

A child so that a mount that stops answering can be cut off (its FUSE connection aborted,
the child killed) without taking the harness with it. Each command prints one JSON line with
the seconds of its timed part.

    fileops.py create DIR COUNT SIZE    mkdir DIR, then COUNT files created, written, closed
    fileops.py read DIR COUNT SIZE      the same files opened, read whole, closed
    fileops.py rename SRC DST COUNT     rename(2) of a directory, then check DST holds COUNT
    fileops.py rm PATH...               unlink each path (errors are reported, not raised)
    fileops.py scan DIR                 every entry of DIR read and lstat'ed, as `ls -l` does
    fileops.py append PATH SIZE         SIZE bytes appended in one write (timed apart: the
                                        write, which stages the file, and the close, which
                                        uploads it)
"""

import json
import os
import sys
import time


def name(directory, i):
    return os.path.join(directory, f"f{i:05d}")


def create(directory, count, size):
    os.mkdir(directory)
    data = os.urandom(size)
    start = time.perf_counter()
    for i in range(count):
        fd = os.open(name(directory, i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if os.write(fd, data) != size:
                raise OSError(f"short write on {name(directory, i)}")
        finally:
            os.close(fd)
    return {"seconds": time.perf_counter() - start}


def read(directory, count, size):
    start = time.perf_counter()
    for i in range(count):
        fd = os.open(name(directory, i), os.O_RDONLY)
        try:
            got = len(os.read(fd, size + 1))
        finally:
            os.close(fd)
        if got != size:
            raise OSError(f"{name(directory, i)}: read {got} bytes, expected {size}")
    return {"seconds": time.perf_counter() - start}


def rename(src, dst, count):
    start = time.perf_counter()
    os.rename(src, dst)
    seconds = time.perf_counter() - start
    found = len(os.listdir(dst))
    if found != count:
        raise OSError(f"{dst} holds {found} entries after the rename, expected {count}")
    if os.path.exists(src):
        raise OSError(f"{src} still exists after the rename")
    return {"seconds": seconds}


def rm(paths):
    errors = []
    for p in paths:
        try:
            os.unlink(p)
        except OSError as e:
            errors.append(f"{p}: {e.strerror}")
    return {"errors": errors}


def append(path, size):
    data = b"a" * size
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        start = time.perf_counter()
        if os.write(fd, data) != size:
            raise OSError(f"short write on {path}")
        written = time.perf_counter()
    finally:
        os.close(fd)
    closed = time.perf_counter()
    return {"write_seconds": written - start, "close_seconds": closed - written}


def scan(directory):
    start = time.perf_counter()
    count = 0
    with os.scandir(directory) as entries:
        for e in entries:
            e.stat(follow_symlinks=False)
            count += 1
    return {"seconds": time.perf_counter() - start, "count": count}


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "create":
        out = create(args[0], int(args[1]), int(args[2]))
    elif cmd == "read":
        out = read(args[0], int(args[1]), int(args[2]))
    elif cmd == "rename":
        out = rename(args[0], args[1], int(args[2]))
    elif cmd == "rm":
        out = rm(args)
    elif cmd == "scan":
        out = scan(args[0])
    elif cmd == "append":
        out = append(args[0], int(args[1]))
    else:
        raise SystemExit(f"fileops: unknown command {cmd}")
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except OSError as e:
        print(f"fileops: {e}", file=sys.stderr)
        sys.exit(1)
