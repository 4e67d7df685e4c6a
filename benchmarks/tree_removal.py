"""Deleting a cache tree: the clearing endpoint (the removal that the import's replacement, the
unpacking folder's cleanup and the pruning share) against `rm -rf` of the same tree.

Trees, each made afresh for every timing:

- "wide": 50,000 files of 64 bytes in 5,000 folders (50 folders of 100 folders of 10 files);
- "deep": a chain of 20,000 nested folders with a file at the bottom;

each with ordinary modes (folders 0755, files 0644) and read-only ones, as archives give them
(files 0444, folders 0555, 0500 and 0000 in turn). The server runs on 127.0.0.1 as root, or with
`--without-root-rights` as a Jupyter server runs (under setpriv, without CAP_DAC_OVERRIDE,
CAP_DAC_READ_SEARCH and CAP_FOWNER), and so does the baseline: `rm -rf`, or for the read-only
trees `chmod -R u+rwx` then `rm -rf` (rm alone cannot empty them without root's rights).
Rounds alternate the endpoint and the baseline; it prints the median seconds, their ratio
and what the endpoint left (entries of the tree that it did not delete).

Not part of the test run. Everything is deleted afterwards.

    .venv/bin/python benchmarks/tree_removal.py [--rounds 5] [--without-root-rights]
"""
import argparse
import asyncio
import os
import statistics
import subprocess
import tempfile
import time

from bench_server import Server, end_on_signals

DROPPED = "-dac_override,-dac_read_search,-fowner"
SETPRIV = ["setpriv", f"--bounding-set={DROPPED}", f"--inh-caps={DROPPED}"]
LOCKED = (0o555, 0o500, 0o000)
DEEP = 20_000


def wide_tree(root, locked):
    os.mkdir(root)
    data = b"x" * 64
    for i in range(50):
        top = os.path.join(root, f"t{i:02d}")
        os.mkdir(top)
        for j in range(100):
            folder = os.path.join(top, f"f{j:03d}")
            os.mkdir(folder)
            for k in range(10):
                fd = os.open(os.path.join(folder, f"{k}.bin"), os.O_WRONLY | os.O_CREAT, 0o444 if locked else 0o644)
                os.write(fd, data)
                os.close(fd)
            if locked:
                os.chmod(folder, LOCKED[(i * 100 + j) % len(LOCKED)])
        if locked:
            os.chmod(top, 0o555)


def deep_tree(root, locked):
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY)
    for level in range(DEEP):
        os.mkdir("d", dir_fd=fd)
        child = os.open("d", os.O_RDONLY, dir_fd=fd)
        if locked and level:  # the parent's mode once its child is open
            os.fchmod(fd, LOCKED[level % len(LOCKED)])
        os.close(fd)
        fd = child
    os.close(os.open("bottom.bin", os.O_WRONLY | os.O_CREAT, 0o444 if locked else 0o644, dir_fd=fd))
    if locked:
        os.fchmod(fd, 0o500)
    os.close(fd)


def entries(root):
    """What is left at `root` (opened up for counting), 0 when nothing is."""
    if not os.path.lexists(root):
        return 0
    subprocess.run(["chmod", "-R", "u+rwx", root], check=True)
    return int(subprocess.run(["find", root], capture_output=True, check=True).stdout.count(b"\n"))


def baseline(root, locked, prefix):
    start = time.perf_counter()
    if locked:
        subprocess.run([*prefix, "chmod", "-R", "u+rwx", root], check=True)
    subprocess.run([*prefix, "rm", "-rf", root], check=True)
    return time.perf_counter() - start


async def endpoint(server, root):
    start = time.perf_counter()
    response = await server.fetch("/zorv-plexa/cache/clear", "POST", b"")
    took = time.perf_counter() - start
    return took, response.body


async def run(rounds, prefix, work):
    os.mkdir(os.path.join(work, "server"))
    server = Server(root=os.path.join(work, "server"), prefix=prefix)
    try:
        await server.wait_ready()
        pipelines = os.path.join(server.root, "tmp", "pipelines")
        await server.fetch("/zorv-plexa/cache/clear", "POST", b"")
        print(f"tree removal, {'without root rights' if prefix else 'as root'}, median of {rounds}")
        print(f"{'tree':20} {'baseline s':>10} {'endpoint s':>10} {'endpoint/baseline':>18} {'left':>6}  answer")
        for name, make in (("wide", wide_tree), ("deep", deep_tree)):
            for locked in (False, True):
                ours, theirs, left, answers = [], [], 0, set()
                for _ in range(rounds):
                    tree = os.path.join(pipelines, "pipeline-k")
                    make(tree, locked)
                    os.sync()
                    took, body = await endpoint(server, tree)
                    ours.append(took)
                    answers.add(body.decode())
                    left = max(left, entries(tree))
                    if left:
                        subprocess.run(["rm", "-rf", tree], check=True)
                        await server.fetch("/zorv-plexa/cache/clear", "POST", b"")
                    other = os.path.join(work, "baseline")
                    make(other, locked)
                    os.sync()
                    theirs.append(baseline(other, locked, prefix))
                label = f"{name} {'read-only' if locked else 'ordinary'}"
                a, b = statistics.median(theirs), statistics.median(ours)
                print(f"{label:20} {a:10.3f} {b:10.3f} {b / a:18.2f} {left:6d}  {' / '.join(sorted(answers))}")
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--without-root-rights", action="store_true",
                        help="run the server and the baseline without root's rights over files")
    args = parser.parse_args()
    end_on_signals()
    prefix = SETPRIV if args.without_root_rights and os.geteuid() == 0 else []
    with tempfile.TemporaryDirectory(prefix="zorv-plexa-bench-removal-") as work:
        try:
            asyncio.run(run(args.rounds, prefix, work))
        finally:
            subprocess.run(["chmod", "-R", "u+rwx", work], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
