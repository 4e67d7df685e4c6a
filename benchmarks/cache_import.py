"""Unpacking a cache archive: the import's reader against `tar -xzf` and tarfile.

Builds a test tree of about 256 MiB in a temporary folder (compressible text and
pickle-like files, incompressible random files and a few thousand small files,
laid out as a cache archive: "pipeline.json" and "component-<id>" folders),
packs it with the export's archive writer (`CacheCompressThread`; `--packer tar`
uses `tar -czf`), then unpacks the archive in one run with

- the import's reader (`CacheDecompressThread`, archive held in memory),
- `tar -xzf` (the baseline),
- Python's `tarfile` `extractall`,

and prints throughput (unpacked MiB per second) and the ratios against
`tar -xzf`.

Then the many-small-files cases: 10,000 files of 1 KiB and 50,000 files of 200
bytes, packed by the archive writer, unpacked by the unpacking thread against
`tar -xzf` in the same run (target: at most 1.1 times tar's time), and the
import endpoint's time from upload to answer on a server of its own on
127.0.0.1 (real kernel, the archive posted as a multipart form).

Then the unchanged pipelines: 300 and 2,000 components of 4 KiB code whose archive
describes them as they are (each with a small cache folder), imported by the unpacking
thread against `tar -xzf` of the same archive, and against the import as it was when
it laid out both codes of every component: the same import plus that layout (isort and
black on both codes of every component, timed once), measured in the same run (target:
the import of an unchanged pipeline costs no more than its unpacking).

Then deep paths and links, each shape at N and 4N: files alternating between two folders
2,000 levels deep, hard links through a symbolic link to a file as deep, symbolic links whose
targets are 4,095 bytes, files in one folder of 15 names of 255 bytes, files cycling among 20
folders 2,000 levels deep, hard links to 20 files as deep, chains of 1,999 nested folder
members, and files cycling among 200 folders that part 1,995 levels deep (more folders than
the import keeps open), unpacked by the unpacking thread against `tar -xzf` of the same
archive in the same run (target: at most 1.5 times tar's time plus a second), with the growth
of the process's peak resident memory; and paths past the file system's limits, which the
import refuses before writing anything.

`--refuse EPERM` (or ENOSYS) runs the benchmark again under tests/syscall_filter.py, where
openat2, renameat2 and pidfd_open answer that errno, as in a container whose seccomp profile
refuses them (EPERM) or on a kernel without them (ENOSYS).

Everything is deleted afterwards. Not part of the test run.

    .venv/bin/python benchmarks/cache_import.py [--mib 256] [--rounds 3] [--small-rounds 5]
                                                [--unchanged-rounds 3] [--deep-rounds 3]
                                                [--packer writer|tar]
                                                [--only large|small|unchanged|deep]
                                                [--refuse EPERM|ENOSYS]
"""
import argparse
import asyncio
import collections
import io
import json
import os
import pickle
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
import uuid

from bench_server import end_on_signals

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from cache_archives import (  # noqa: E402  (the archives the tests build)
    CURRENT,
    components,
    dir_member,
    file_member,
    fitting_archive,
    hardlink_member,
    symlink_member,
)
from memory import peak_bytes, peak_reset  # noqa: E402
from syscall_filter import refused_calls  # noqa: E402
from zorv_plexa.server.misc import CacheCompressThread, CacheDecompressThread
from zorv_plexa_core.common.utils import format_with_black, format_with_isort
from zorv_plexa_core.misc.models import ZORVPlexaComponentModel

MiB = 1 << 20
COMPONENTS = ["load", "clean", "features", "train", "evaluate", "report"]
CODE = "result = 1\n"


def entry_row(identifier, code, parents):
    """One component of pipeline.json, as the export writes it."""
    return {
        "component_name": identifier,
        "component_metadata": {"tags": [], "attributes": {}},
        "component_cell_code": code,
        "component_cache_dir": f"/elsewhere/{identifier}",
        "execution_status": "successful",
        "parent_ids": parents,
    }


def text_block(rng, size):
    words = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
        for _ in range(5000)
    ]
    lines, total = [], 0
    while total < size:
        line = ",".join(
            [str(rng.randint(0, 100000)), f"{rng.random():.6f}", " ".join(rng.choices(words, k=8))]
        )
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()[:size]


def pickle_block(rng, size):
    rows = []
    data = b""
    while len(data) < size:
        rows.extend(
            {"id": i, "name": f"item{i}", "score": round(rng.random(), 4), "tags": ["a", "b", "c"][: i % 4]}
            for i in range(len(rows), len(rows) + 20000)
        )
        data = pickle.dumps(rows, protocol=4)
    return data[:size]


def variant(block, rng):
    """The block rotated at a random point: far-apart repeats, so gzip sees real text."""
    cut = rng.randrange(len(block))
    return block[cut:] + block[:cut]


def build_tree(root, total_mib, rng):
    """Returns (bytes written, number of files)."""
    budget = total_mib * MiB
    text = text_block(rng, 4 * MiB)
    pickled = pickle_block(rng, 4 * MiB)
    written = files = 0
    entry = {identifier: entry_row(identifier, CODE, []) for identifier in COMPONENTS}
    with open(os.path.join(root, "pipeline.json"), "w") as f:
        f.write(json.dumps(entry))

    def put(path, data):
        nonlocal written, files
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        written += len(data)
        files += 1

    shares = {"text": 0.35, "pickle": 0.20, "random": 0.38}  # the rest: small files
    for i in range(int(budget * shares["text"] / (4 * MiB))):
        put(os.path.join(root, f"component-{COMPONENTS[i % 6]}", "tables", f"table-{i}.csv"), variant(text, rng))
    for i in range(int(budget * shares["pickle"] / (4 * MiB))):
        put(os.path.join(root, f"component-{COMPONENTS[i % 6]}", "objects", f"obj-{i}.pkl"), variant(pickled, rng))
    for i in range(int(budget * shares["random"] / (8 * MiB))):
        put(os.path.join(root, f"component-{COMPONENTS[i % 6]}", "models", f"weights-{i}.bin"), rng.randbytes(8 * MiB))
    i = 0
    while written < budget:
        size = rng.randint(512, 12 * 1024)
        data = variant(text, rng)[:size] if i % 2 else rng.randbytes(size)
        put(os.path.join(root, f"component-{COMPONENTS[i % 6]}", "small", f"d{i % 50}", f"s{i}.dat"), data)
        i += 1
    return written, files


def pack(packer, tree, archive):
    members = sorted(n for n in os.listdir(tree) if n != "pipeline.json")
    if packer == "tar":
        subprocess.run(["tar", "-czf", archive, "-C", tree, "pipeline.json", *members], check=True)
        return
    thread = CacheCompressThread(
        tarfile_path=archive,
        pipeline_info={"filepath": os.path.join(tree, "pipeline.json"), "arcname": "pipeline.json"},
        cache_info=[{"dirpath": os.path.join(tree, n), "arcname": n} for n in members],
    )
    thread.start()
    thread.join()
    if not os.path.exists(archive):
        raise RuntimeError("the archive writer wrote nothing")


def unpack_reader(archive_bytes, dest, components=COMPONENTS):
    dag = collections.OrderedDict(
        (c, ZORVPlexaComponentModel(identifier=c, code=CODE)) for c in components
    )
    thread = CacheDecompressThread(byte_obj=io.BytesIO(archive_bytes), cache_dir=dest, dag_components=dag)
    thread.start()
    thread.join()
    if thread.err_msg is not None:
        raise RuntimeError(f"reader failed: {thread.status_code} {thread.err_msg}")


def unpack_tar(archive_path, dest):
    os.makedirs(dest)
    subprocess.run(["tar", "-xzf", archive_path, "-C", dest], check=True)


def unpack_tarfile(archive_path, dest):
    with tarfile.open(archive_path, "r:gz") as tar:
        tar.extractall(dest)


SMALL_CASES = ((10_000, 1024), (50_000, 200))


def build_small_tree(root, count, size, rng):
    """`count` files of `size` bytes in 50 folders of one component (half text, half random)."""
    text = text_block(rng, 64 * 1024)
    entry = {
        "small": {
            "component_name": "small",
            "component_metadata": {"tags": [], "attributes": {}},
            "component_cell_code": CODE,
            "component_cache_dir": "/elsewhere/small",
            "execution_status": "successful",
            "parent_ids": [],
        }
    }
    with open(os.path.join(root, "pipeline.json"), "w") as f:
        f.write(json.dumps(entry))
    for i in range(count):
        folder = os.path.join(root, "component-small", f"d{i % 50}")
        if i < 50:
            os.makedirs(folder)
        data = variant(text, rng)[:size] if i % 2 else rng.randbytes(size)
        with open(os.path.join(folder, f"s{i}.dat"), "wb") as f:
            f.write(data)


UNCHANGED_CASES = (300, 2000)
# A cell of about 4 KiB: imports, a long comment, a statement. Each component's first
# line tells it apart.
CELL = "import os\nimport sys\n\n" + "".join(f"# {'note ' * 19}{j}\n" for j in range(40)) + (
    "path = os.path.join(sys.prefix, 'lib')\n")


def pipeline_rows(count):
    """(identifier, code, parents) of a chain of `count` components."""
    return [(f"step{i}", f"# step {i}\n" + CELL, [f"step{i - 1}"] if i else []) for i in range(count)]


def build_pipeline_tree(root, rows, rng):
    """The export's layout of `rows`: pipeline.json, and a cache folder of two small files each."""
    entry = {}
    text = text_block(rng, 64 * 1024)
    for identifier, code, parents in rows:
        entry[identifier] = entry_row(identifier, code, parents)
        folder = os.path.join(root, f"component-{identifier}")
        os.makedirs(folder)
        with open(os.path.join(folder, "frame.csv"), "wb") as f:
            f.write(variant(text, rng)[:8192])
        with open(os.path.join(folder, "model.bin"), "wb") as f:
            f.write(rng.randbytes(4096))
    with open(os.path.join(root, "pipeline.json"), "w") as f:
        f.write(json.dumps(entry))


def lay_out_every_component(rows):
    """What the check did before equal codes were spared: both codes of every component laid out."""
    for _, code, _ in rows:
        archived = format_with_black(code=format_with_isort(code))
        current = format_with_black(code=format_with_isort(code=code))
        if archived != current:
            raise RuntimeError("the formatters gave two texts for one")


def unchanged_pipelines(work, rounds):
    rng = random.Random(20261218)
    print(f"\nunchanged pipelines (components of {len(CELL) / 1024:.0f} KiB code), median of {rounds} "
          "(the layout of every component: once)")
    print(f"{'case':18} {'tar -xzf s':>10} {'import s':>9} {'import/tar':>11} {'layout s':>9} "
          f"{'import with layout s':>21} {'speed-up':>9}")
    for count in UNCHANGED_CASES:
        rows = pipeline_rows(count)
        tree = os.path.join(work, "pipeline-tree")
        os.makedirs(tree)
        build_pipeline_tree(tree, rows, rng)
        archive = os.path.join(work, "pipeline.tar.gz")
        pack("writer", tree, archive)
        shutil.rmtree(tree)
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        dag = collections.OrderedDict(
            (i, ZORVPlexaComponentModel(identifier=i, code=code, parents=[{"id": p} for p in parents]))
            for i, code, parents in rows
        )

        def import_(dest):
            thread = CacheDecompressThread(byte_obj=io.BytesIO(archive_bytes), cache_dir=dest, dag_components=dag)
            thread.start()
            thread.join()
            if thread.err_msg is not None:
                raise RuntimeError(f"import failed: {thread.status_code} {thread.err_msg}")

        methods = {"tar -xzf": lambda d: unpack_tar(archive, d), "import": import_}
        r = median_times(methods, rounds, os.path.join(work, "pipeline-out"))
        start = time.perf_counter()  # the slowest by far: once
        lay_out_every_component(rows)
        r["layout"] = time.perf_counter() - start
        os.remove(archive)
        before = r["import"] + r["layout"]
        print(f"{f'{count:,} components':18} {r['tar -xzf']:10.3f} {r['import']:9.3f} {r['import'] / r['tar -xzf']:11.2f} "
              f"{r['layout']:9.3f} {before:21.3f} {before / r['import']:9.1f}")
    print("target: import time / tar -xzf time <= 1.10 (the check costs no more than the unpacking)")


def alternating(count, depth=2000):
    return [file_member("component-a/" + ("a/" if i % 2 else "b/") * depth + f"f{i}") for i in range(count)]


def hard_links(count, depth=2000):
    return [file_member("component-a/" + "d/" * depth + "f"), symlink_member("s", "component-a/" + "d/" * depth),
            *[hardlink_member(f"h{i}", "s/f") for i in range(count)]]


def long_links(count):
    folder = "component-a/" + "d/" * 2041 + "d"  # 4,095 bytes
    return [dir_member(folder), *[symlink_member(f"l{i}", folder) for i in range(count)]]


def wide_names(count):
    folder = "component-a/" + "/".join(c * 255 for c in "abcdefghijklmno")
    return [file_member(f"{folder}/f{i}") for i in range(count)]


def cycling(count, folders=20, depth=2000):
    return [file_member("component-a/" + f"{chr(ord('a') + i % folders)}/" * depth + f"f{i}") for i in range(count)]


def linked(count, files=20, depth=2000):
    far = ["component-a/" + f"{chr(ord('a') + j)}/" * depth + "f" for j in range(files)]
    return [*(file_member(path) for path in far), *(hardlink_member(f"h{i}", far[i % files]) for i in range(count))]


def chains(count, depth=1999):
    return [dir_member("component-a/" + "/".join([chr(ord("a") + c)] * level))
            for c in range(count) for level in range(1, depth + 1)]


def parting_at_the_leaf(count, folders=200, depth=1995):
    # the folders made by their own members, as tar makes them cheaply (one mkdir each)
    chain = ["component-a/" + "/".join(["d"] * level) for level in range(1, depth + 1)]
    leaves = [f"{chain[-1]}/{j:03d}" for j in range(folders)]
    return [*(dir_member(path) for path in chain + leaves),
            *(file_member(f"{leaves[i % folders]}/f{i}") for i in range(count))]


DEEP_CASES = (
    ("files alternating between two folders 2,000 deep", alternating, (750, 3000)),
    ("hard links through a link to a file 2,000 deep", hard_links, (750, 3000)),
    ("links whose targets are 4,095 bytes", long_links, (3000, 12000)),
    ("files in one folder of 15 names of 255 bytes", wide_names, (5000, 20000)),
    ("files cycling among 20 folders 2,000 deep", cycling, (750, 3000)),
    ("hard links to 20 files 2,000 deep", linked, (750, 3000)),
    ("chains of 1,999 nested folder members", chains, (1, 4)),
    ("files cycling among 200 folders parting 1,995 deep", parting_at_the_leaf, (750, 3000)),
)
PAST_LIMITS = (
    ("a file 200,000 folders deep", lambda: [file_member("component-a/" + "d/" * 200_000 + "f")]),
    ("64 files alternating between folders 100,000 deep", lambda: alternating(64, 100_000)),
)


def fitting_import(data, dest):
    """The unpacking thread, run to its end on an archive that fits the tests' pipeline."""
    thread = CacheDecompressThread(byte_obj=io.BytesIO(data), cache_dir=dest, dag_components=components(*CURRENT))
    thread.start()
    thread.join()
    return thread


def deep_paths(work, rounds):
    print(f"\ndeep paths and links against tar -xzf, median of {rounds}")
    print(f"{'case':52} {'N':>7} {'upload KB':>10} {'tar -xzf s':>10} {'import s':>9} {'import/tar':>11} "
          f"{'peak growth MiB':>16}")
    for name, members, counts in DEEP_CASES:
        for count in counts:
            data = fitting_archive(*members(count))
            archive = os.path.join(work, "deep.tar.gz")
            with open(archive, "wb") as f:
                f.write(data)
            growth = []

            def import_(dest):
                start = peak_reset()
                thread = fitting_import(data, dest)
                growth.append(peak_bytes() - start)
                if thread.err_msg is not None:
                    raise RuntimeError(f"import failed: {thread.status_code} {thread.err_msg}")

            r = median_times({"tar -xzf": lambda d: unpack_tar(archive, d), "import": import_}, rounds,
                             os.path.join(work, "deep-out"))
            os.remove(archive)
            print(f"{name:52} {count:7,} {len(data) / 1024:10.1f} {r['tar -xzf']:10.3f} {r['import']:9.3f} "
                  f"{r['import'] / r['tar -xzf']:11.2f} {max(growth) / MiB:16.1f}")
    print("target: import time <= 1.5 x tar -xzf time + 1 s")
    print("\npaths past the file system's limits: refused before anything is written")
    for name, members in PAST_LIMITS:
        data = fitting_archive(*members())
        dest = os.path.join(work, "past", "pipeline-k")
        start = time.perf_counter()
        thread = fitting_import(data, dest)
        took = time.perf_counter() - start
        print(f"{name:52} upload {len(data) / 1024:6.1f} KB  {took:6.3f} s  {thread.status_code.value} "
              f"{(thread.err_msg or '')[:60]}...")
        remove(os.path.join(work, "past"))


def median_times(methods, rounds, dest):
    """The median seconds of each method (name -> function of a destination folder), run
    `rounds` times interleaved, so that drift hits all alike; `dest` is emptied after each."""
    times = {m: [] for m in methods}
    for _ in range(rounds):
        for method, run in methods.items():
            os.sync()
            start = time.perf_counter()
            run(dest)
            times[method].append(time.perf_counter() - start)
            remove(dest)
    return {m: statistics.median(v) for m, v in times.items()}


def remove(path):
    """Deletes a tree of any depth (Python's own walks stop at about 1,000 levels)."""
    subprocess.run(["rm", "-rf", path], check=True)


def multipart(kernel_id, archive_bytes):
    boundary = uuid.uuid4().hex
    body = (
        f'--{boundary}\r\nContent-Disposition: form-data; name="kernel_id"\r\n\r\n{kernel_id}\r\n'
        f'--{boundary}\r\nContent-Disposition: form-data; name="cache_archive"; filename="a.tar.gz"\r\n'
        f"Content-Type: application/gzip\r\n\r\n"
    ).encode() + archive_bytes + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


async def endpoint_times(archives, rounds):
    """Median seconds from upload to answer of the import endpoint, per archive."""
    from tornado.httpclient import HTTPRequest

    from bench_server import Server

    server = Server()
    try:
        await server.wait_ready()
        kernel = json.loads((await server.fetch("/api/kernels", "POST", json.dumps({"name": "python3"}))).body)["id"]
        pipeline = {
            "identifier": kernel,
            "graph": {"components": [{"identifier": "small", "code": CODE, "parents": []}]},
        }
        event = {"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": pipeline}
        await server.fetch(f"/zorv-plexa/kernels/{kernel}", "POST", json.dumps(event))
        out = {}
        for name, data in archives.items():
            body, headers = multipart(kernel, data)
            times = []
            for _ in range(rounds):
                # an empty cache, as for the other contenders (replacing an earlier
                # import would add its deletion to the time)
                await server.fetch("/zorv-plexa/cache/clear", "POST", b"")
                os.sync()
                start = time.perf_counter()
                response = await server.http.fetch(
                    HTTPRequest(server.base + "/zorv-plexa/cache/import", method="POST", body=body,
                                headers=dict(headers, **server.headers()), request_timeout=600),
                    raise_error=False,
                )
                times.append(time.perf_counter() - start)
                if response.code != 200:
                    raise RuntimeError(f"import answered {response.code}: {response.body[:200]!r}")
            out[name] = statistics.median(times)
        await server.fetch(f"/api/kernels/{kernel}", "DELETE")
        return out
    finally:
        server.stop()


def small_files(work, rounds):
    rng = random.Random(20261217)
    archives, results = {}, {}
    for count, size in SMALL_CASES:
        name = f"{count} files of {size} B"
        tree = os.path.join(work, "small-tree")
        os.makedirs(tree)
        build_small_tree(tree, count, size, rng)
        archive = os.path.join(work, "small.tar.gz")
        pack("writer", tree, archive)
        shutil.rmtree(tree)
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        archives[name] = archive_bytes
        methods = {
            "reader": lambda d: unpack_reader(archive_bytes, d, components=("small",)),
            "tar -xzf": lambda d: unpack_tar(archive, d),
        }
        results[name] = median_times(methods, rounds, os.path.join(work, "small-out"))
        os.remove(archive)
    endpoint = asyncio.run(endpoint_times(archives, rounds))
    print(f"\nmany small files (archive writer), median of {rounds}")
    print(f"{'case':24} {'tar -xzf s':>10} {'reader s':>9} {'reader/tar':>11} {'endpoint s':>11} {'endpoint/tar':>13}")
    for name, r in results.items():
        print(
            f"{name:24} {r['tar -xzf']:10.3f} {r['reader']:9.3f} {r['reader'] / r['tar -xzf']:11.2f} "
            f"{endpoint[name]:11.3f} {endpoint[name] / r['tar -xzf']:13.2f}"
        )
    print("target: reader time / tar -xzf time <= 1.10 in both cases")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of the test tree (MiB)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each method (median is kept)")
    parser.add_argument("--small-rounds", type=int, default=5, help="the same for the small-file cases")
    parser.add_argument("--unchanged-rounds", type=int, default=3, help="the same for the unchanged pipelines")
    parser.add_argument("--packer", choices=["writer", "tar"], default="writer", help="what makes the archive")
    parser.add_argument("--deep-rounds", type=int, default=3, help="the same for deep paths and links")
    parser.add_argument("--only", choices=["large", "small", "unchanged", "deep"], help="run one part only")
    parser.add_argument("--refuse", choices=["EPERM", "ENOSYS"],
                        help="run where openat2, renameat2 and pidfd_open answer this errno (a seccomp filter)")
    args = parser.parse_args()
    if args.refuse and refused_calls() is None:
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "syscall_filter.py")
        os.execv(sys.executable, [sys.executable, helper, "--errno", args.refuse, "--",
                                  sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    if refused_calls():
        print("refused: {1} answer {0}".format(refused_calls()[0], ", ".join(refused_calls()[1])))
    end_on_signals()

    work = tempfile.mkdtemp(prefix="zorvplexa-bench-import-")
    try:
        format_with_black(code=format_with_isort(code=CODE))  # the formatters' first load stays out
        if args.only in (None, "large"):
            large_files(work, args)
        if args.only in (None, "small"):
            small_files(work, args.small_rounds)
        if args.only in (None, "unchanged"):
            unchanged_pipelines(work, args.unchanged_rounds)
        if args.only in (None, "deep"):
            deep_paths(work, args.deep_rounds)
    finally:
        remove(work)


def large_files(work, args):
    rng = random.Random(20261216)
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    t0 = time.perf_counter()
    size, files = build_tree(tree, args.mib, rng)
    archive = os.path.join(work, "cache.tar.gz")
    pack(args.packer, tree, archive)
    shutil.rmtree(tree)
    archive_size = os.path.getsize(archive)
    print(
        f"tree: {size / MiB:.1f} MiB in {files} files; archive ({args.packer}): "
        f"{archive_size / MiB:.1f} MiB; built in {time.perf_counter() - t0:.1f} s"
    )
    with open(archive, "rb") as f:
        archive_bytes = f.read()

    methods = {
        "reader (CacheDecompressThread)": lambda d: unpack_reader(archive_bytes, d),
        "tar -xzf": lambda d: unpack_tar(archive, d),
        "tarfile extractall": lambda d: unpack_tarfile(archive, d),
    }
    times = {name: [] for name in methods}
    for round_ in range(args.rounds):
        for name, run in methods.items():  # interleaved, so drift hits all alike
            dest = os.path.join(work, f"out-{round_}")
            os.sync()  # earlier rounds' write-back stays out of this one
            start = time.perf_counter()
            run(dest)
            times[name].append(time.perf_counter() - start)
            shutil.rmtree(dest)

    base = statistics.median(times["tar -xzf"])
    print(f"{'method':32} {'median s':>9} {'MiB/s':>8} {'speed vs tar -xzf':>18}")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name:32} {median:9.3f} {size / MiB / median:8.1f} {base / median:18.2f}")
    ratio = base / statistics.median(times["reader (CacheDecompressThread)"])
    print(f"reader throughput / tar -xzf throughput = {ratio:.2f} (target >= 0.90)")
    os.remove(archive)


if __name__ == "__main__":
    sys.exit(main())
