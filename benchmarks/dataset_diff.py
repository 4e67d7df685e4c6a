"""Time of the all-datasets difference endpoint for 1, 20 and 100 datasets.

Every dataset holds 1000 small files in its stored version `v1`; its staged copy
changes 10% of them. For each count the script times, in the same run:

- "endpoint": GET /zorv-plexa/corvane/dataset/diff on its own Jupyter Server
  (with the extension) on 127.0.0.1, whose root directory holds the datasets;
- "sequential": the same rsync commands run one after another;
- "all at once": the same rsync commands, one plain thread per command.

Prints the median of the repeats and the ratios sequential / endpoint (the gain
of running the comparisons at once) and endpoint / all at once (the endpoint's
overhead over bare concurrent runs).

Run: .venv/bin/python benchmarks/dataset_diff.py [--repeat N]
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import threading
import time

from bench_server import Server, end_on_signals


COUNTS = (1, 20, 100)
FILES = 1000
CHANGED_EVERY = 10  # one file in ten differs


def make_dataset(root, name):
    stored = os.path.join(root, "dataset", name, "v1")
    staged = os.path.join(root, "dataset-staged", name)
    os.makedirs(stored)
    os.makedirs(staged)
    for i in range(FILES):
        sub = f"part-{i % 10}"
        for folder in (stored, staged):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        body = f"row,{i}\n" * 8
        old, new = os.path.join(stored, sub, f"f{i}.csv"), os.path.join(staged, sub, f"f{i}.csv")
        with open(old, "w") as f:
            f.write(body)
        with open(new, "w") as f:
            f.write(body if i % CHANGED_EVERY else body + "changed\n")
        os.utime(old, (1_000_000, 1_000_000))
        os.utime(new, (1_000_000, 1_000_000) if i % CHANGED_EVERY else (2_000_000, 2_000_000))


def rsync_cmd(root, name):
    # The command the endpoint builds for a stored dataset with only v1.
    return ["rsync", "-aui", "--dry-run", "--delete", "--exclude=.zorv-plexa-logs",
            "--exclude=.ipynb_checkpoints", os.path.join(root, "dataset-staged", name) + "/",
            os.path.join(root, "dataset", name) + "//v1/"]


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    assert done.stdout.count(b"\n") >= FILES // CHANGED_EVERY


def sequential(cmds):
    start = time.perf_counter()
    for cmd in cmds:
        run(cmd)
    return time.perf_counter() - start


def all_at_once(cmds):
    start = time.perf_counter()
    threads = [threading.Thread(target=run, args=(cmd,)) for cmd in cmds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


async def endpoint(server, count):
    start = time.perf_counter()
    response = await server.fetch("/zorv-plexa/corvane/dataset/diff")
    elapsed = time.perf_counter() - start
    datasets = json.loads(response.body)["datasets"]
    assert len(datasets) == count, response.body[:200]
    assert all(len(d["changes"]) == FILES // CHANGED_EVERY for d in datasets)
    return elapsed


async def main(repeat):
    server = Server(request_timeout=600)
    root = server.root
    try:
        await server.wait_ready()
        print(f"{os.cpu_count()} cores; {FILES} files per dataset, {100 // CHANGED_EVERY}% changed; "
              f"median of {repeat}")
        print(f"{'datasets':>8} {'endpoint s':>11} {'sequential s':>13} {'all at once s':>14} "
              f"{'seq/endpoint':>13} {'endpoint/all':>13}")
        made = 0
        for count in COUNTS:
            while made < count:
                make_dataset(root, f"d{made:03d}")
                made += 1
            cmds = [rsync_cmd(root, f"d{i:03d}") for i in range(count)]
            ends, seqs, alls = [], [], []
            for _ in range(repeat):
                ends.append(await endpoint(server, count))
                seqs.append(sequential(cmds))
                alls.append(all_at_once(cmds))
            e, s, a = (statistics.median(x) for x in (ends, seqs, alls))
            print(f"{count:>8} {e:>11.3f} {s:>13.3f} {a:>14.3f} {s / e:>13.2f} {e / a:>13.2f}")
    finally:
        server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat
    end_on_signals()
    asyncio.run(main(repeat))
