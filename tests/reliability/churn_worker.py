"""One process of the concurrency test: random namespace and file operations on a mount for a
while, in its own directory and in a shared one. Prints a JSON summary: operations by kind, the
longest one, and every error other than the races the test allows.

    churn_worker.py MOUNTPOINT WORKER SECONDS SEED

File names carry their content's origin, WORKER_SEQ_SIZE[_rN], so anyone can check a file's
bytes from its name."""

import errno
import json
import os
import random
import sys
import time

# Races between processes on shared names; anything else is a fault.
ALLOWED = {errno.ENOENT, errno.EEXIST, errno.ENOTEMPTY}
MAX_SIZE = 200_000


def content(name):
    worker, seq, size = name.split("_")[:3]
    return random.Random(f"{worker}_{seq}").randbytes(int(size))


def main():
    root, me, seconds, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    rng = random.Random(f"{seed}-{me}")
    own = os.path.join(root, f"w{me}")
    shared = os.path.join(root, "shared")
    common = os.path.join(shared, "common")
    dirs = [own, shared, common, os.path.join(own, "sub")]
    files = []  # paths of this worker's closed files
    seq = 0
    ops, errors, longest = {}, [], (0.0, "")
    target = [""]  # what the running operation works on, for the report of the longest

    def create():
        nonlocal seq
        seq += 1
        name = f"{me}_{seq}_{rng.randrange(MAX_SIZE)}"
        path = target[0] = os.path.join(rng.choice(dirs), name)
        with open(path, "xb") as f:
            f.write(content(name))
        files.append(path)

    def read():
        d = rng.choice(dirs)
        names = [n for n in os.listdir(d) if n.count("_") >= 2]
        if names:
            name = rng.choice(names)
            target[0] = os.path.join(d, name)
            with open(target[0], "rb") as f:
                data = f.read()
            if data != content(name)[:len(data)]:
                errors.append(f"read {d}/{name}: {len(data)} bytes that were never written")

    def rename():
        if files:
            old = files.pop(rng.randrange(len(files)))
            name = os.path.basename(old).split("_r")[0] + f"_r{rng.randrange(1000)}"
            new = os.path.join(rng.choice(dirs), name)
            try:
                os.rename(old, new)
                files.append(new)
            except OSError as e:
                # A failed rename leaves the file where it was.
                if os.path.exists(old):
                    files.append(old)
                raise e

    def unlink():
        if files:
            os.unlink(files.pop(rng.randrange(len(files))))

    def mkdir():
        os.mkdir(rng.choice([common, os.path.join(own, "sub")]))

    def rmdir():
        os.rmdir(rng.choice([common, os.path.join(own, "sub")]))

    def listdir():
        os.listdir(rng.choice(dirs))

    table = [(create, 4), (read, 4), (rename, 2), (unlink, 2), (mkdir, 1), (rmdir, 1),
             (listdir, 2)]
    choices = [f for f, w in table for _ in range(w)]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        op = unlink if len(files) > 40 else rng.choice(choices)
        start, target[0] = time.monotonic(), ""
        wall = time.time()
        try:
            op()
        except OSError as e:
            if e.errno not in ALLOWED:
                errors.append(f"{op.__name__}: {e}")
        took = time.monotonic() - start
        ops[op.__name__] = ops.get(op.__name__, 0) + 1
        if took > longest[0]:
            longest = (took, op.__name__, target[0], time.strftime("%H:%M:%S", time.gmtime(wall)))
    print(json.dumps({"ops": ops, "longest": longest, "errors": errors[:20]}))


if __name__ == "__main__":
    main()
