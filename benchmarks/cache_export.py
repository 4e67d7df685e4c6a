"""Throughput of the cache archive writer against the usual ways to make a .tar.gz.

Builds a test tree of about 256 MiB in a temporary folder (compressible text, pickle-like
records, incompressible random files and a few thousand small files), then times, in one run:

- the archive writer, through `CacheCompressThread` (what the export endpoint runs),
- `tar -cf - DIR | gzip -9`,
- `tar -cf - DIR | pigz -9 -p <threads>` with the writer's thread count,
- Python's `tarfile.open(mode="w:gz")`,

and prints throughput, archive sizes and the ratios against the baselines. The tree is
deleted afterwards.

    .venv/bin/python benchmarks/cache_export.py [--size-mib 256] [--repeat 1]
"""
import argparse
import os
import pickle
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from bench_server import end_on_signals
from zorv_plexa.server.misc import CacheCompressThread

MIB = 1024 * 1024


def build_tree(root, size_mib, seed=1):
    rng = random.Random(seed)
    budget = size_mib * MIB
    shares = {"text": 0.35, "pickle": 0.25, "random": 0.30, "small": 0.10}
    os.makedirs(root)

    # Log-like text from a limited vocabulary (compresses well).
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
             for _ in range(4000)]
    text_dir = os.path.join(root, "text")
    os.makedirs(text_dir)
    target, n = int(budget * shares["text"]), 0
    while target > 0:
        lines = []
        size = 0
        while size < min(target, 16 * MIB):
            line = "%06d %s level=%d %s\n" % (
                rng.randrange(10**6), " ".join(rng.choices(words, k=9)), rng.randrange(5),
                rng.choice(words))
            lines.append(line)
            size += len(line)
        data = "".join(lines).encode()
        with open(os.path.join(text_dir, f"log-{n:03d}.txt"), "wb") as f:
            f.write(data)
        target -= len(data)
        n += 1

    # Pickled records: numbers, short strings and repeated keys (partly compressible).
    pickle_dir = os.path.join(root, "outputs")
    os.makedirs(pickle_dir)
    target, n = int(budget * shares["pickle"]), 0
    while target > 0:
        records = [{"id": i, "score": rng.random(), "label": rng.choice(words),
                    "values": [rng.randint(0, 1000) for _ in range(12)]}
                   for i in range(40000)]
        data = pickle.dumps(records, protocol=4)
        with open(os.path.join(pickle_dir, f"output-{n:03d}.pkl"), "wb") as f:
            f.write(data)
        target -= len(data)
        n += 1

    # Incompressible random bytes.
    random_dir = os.path.join(root, "blobs")
    os.makedirs(random_dir)
    target, n = int(budget * shares["random"]), 0
    while target > 0:
        size = min(target, 20 * MIB)
        with open(os.path.join(random_dir, f"blob-{n:03d}.bin"), "wb") as f:
            f.write(os.urandom(size))
        target -= size
        n += 1

    # A few thousand small files in nested folders.
    target, n = int(budget * shares["small"]), 0
    while target > 0:
        folder = os.path.join(root, "small", f"d{n // 200:02d}", f"e{(n // 20) % 10}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(2000, 14000)
        body = (" ".join(rng.choices(words, k=size // 6)).encode() + os.urandom(64))[:size]
        with open(os.path.join(folder, f"f{n:05d}.dat"), "wb") as f:
            f.write(body)
        target -= size
        n += 1
    return n


def tree_size(root):
    total = files = 0
    for dirpath, _, names in os.walk(root):
        for name in names:
            total += os.lstat(os.path.join(dirpath, name)).st_size
            files += 1
    return total, files


def timed(fn, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=1, help="best of N runs per contender")
    parser.add_argument("--skip-tarfile", action="store_true", help="leave out Python's tarfile")
    args = parser.parse_args()
    end_on_signals()

    threads = len(os.sched_getaffinity(0))
    for tool in ("tar", "gzip", "pigz"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")

    work = tempfile.mkdtemp(prefix="zorvplexa-bench-")
    try:
        root = os.path.join(work, "cache")
        print(f"building a test tree of about {args.size_mib} MiB in {work} ...", flush=True)
        build_tree(root, args.size_mib)
        size, files = tree_size(root)
        pipeline = os.path.join(work, "pipeline.json")
        with open(pipeline, "w") as f:
            f.write('{"c1": {"component_name": "bench"}}')
        # Warm the page cache so that every contender reads from memory.
        subprocess.run(["tar", "-cf", "/dev/null", "-C", work, "cache"], check=True)
        print(f"tree: {size / MIB:.1f} MiB in {files} files; {threads} threads\n", flush=True)

        out = {name: os.path.join(work, f"{name}.tar.gz")
               for name in ("writer", "gzip", "pigz", "tarfile")}

        def writer():
            thread = CacheCompressThread(
                tarfile_path=out["writer"],
                pipeline_info={"filepath": pipeline, "arcname": "pipeline.json"},
                cache_info=[{"dirpath": root, "arcname": "component-c1"}])
            thread.start()
            thread.join()
            if thread.error() is not None:
                raise thread.error()

        def shell(cmd):
            return lambda: subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True)

        def python_tarfile():
            with tarfile.open(out["tarfile"], mode="w:gz") as tf:
                tf.add(pipeline, arcname="pipeline.json")
                tf.add(root, arcname="component-c1")

        contenders = [
            ("writer", "archive writer (CacheCompressThread)", writer),
            ("pigz", f"tar | pigz -9 -p {threads}",
             shell(f"tar -cf - -C {work} pipeline.json cache | pigz -9 -p {threads} > {out['pigz']}")),
            ("gzip", "tar | gzip -9",
             shell(f"tar -cf - -C {work} pipeline.json cache | gzip -9 > {out['gzip']}")),
        ]
        if not args.skip_tarfile:
            contenders.append(("tarfile", 'tarfile.open(mode="w:gz")', python_tarfile))

        results = {}
        for key, label, fn in contenders:
            print(f"  {label} ...", end=" ", flush=True)
            seconds = timed(fn, args.repeat)
            results[key] = (label, seconds, os.path.getsize(out[key]))
            print(f"{seconds:.2f} s", flush=True)

        # The writer's archive must read back with the plain tools.
        listing = subprocess.run(["tar", "-tzf", out["writer"]], check=True,
                                 capture_output=True, text=True).stdout.split()
        assert len(listing) == 1 + files + sum(1 for _ in os.walk(root)), "member count"

        print(f"\n{'contender':<40} {'seconds':>8} {'MiB/s':>8} {'archive MiB':>12} {'ratio':>7}")
        for key, (label, seconds, archive) in results.items():
            print(f"{label:<40} {seconds:>8.2f} {size / MIB / seconds:>8.1f} "
                  f"{archive / MIB:>12.2f} {archive / size:>7.3f}")

        w, p, g = results["writer"], results["pigz"], results["gzip"]
        speed = lambda r: size / r[1]  # noqa: E731
        print()
        print(f"writer / pigz throughput:   {speed(w) / speed(p):.2f}   (target >= 0.90)")
        print(f"writer / gzip -9 throughput: {speed(w) / speed(g):.2f}   "
              f"(target >= {threads * 0.7:.1f} = {threads} cores x 0.7)")
        print(f"writer archive vs gzip -9:   {100 * (w[2] / g[2] - 1):+.2f} %   (target <= +1 %)")
        print(f"writer archive vs pigz -9:   {100 * (w[2] / p[2] - 1):+.2f} %")
        if "tarfile" in results:
            t = results["tarfile"]
            print(f"writer / tarfile throughput: {speed(w) / speed(t):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
