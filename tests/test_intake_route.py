import asyncio
import copy
import functools
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading
import time
import uuid
from http import HTTPStatus

import pytest
from tornado.httpclient import HTTPClientError

import zorv_plexa.server.misc as misc
from cache_archives import (
    UNFOLLOWED,
    CODE,
    INVALID,
    STRUCTURE,
    CODE_A,
    CURRENT,
    FITTING,
    entry_member,
    file_member,
    fitting_archive,
    fitting_members,
    deep_archive,
    hardlink_member,
    long_map_archive,
    pipeline_entry,
    snapshot,
    sparse_member,
    symlink_member,
    tar_bytes,
    tree,
    understated_member,
    with_tail,
    HOSTILE,
    acl_archive,
    solaris_acl_member,
    acl_member,
    solaris_past_inner,
    with_zero_block,
    dir_member,
    extension_header,
    pax_body,
    pax_header,
    gnu_header,
)
from layout_workers import child_pids, magics_among_statements
from memory import SANITIZED, peak_bytes, peak_reset, within
from zorv_plexa.server.handlers import graph_route
from zorv_plexa.server.misc import store_unpacker
from zorv_plexa_core.common.utils import APP_TEMP_DIRECTORY
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

PIPELINES = APP_TEMP_DIRECTORY / "pipelines"


def pipeline(kernel_id, rows=CURRENT):
    return ZORVPlexaPipelineModel(
        identifier=kernel_id,
        graph={
            "components": [
                {"identifier": i, "code": code, "parents": [{"id": p} for p in parents]}
                for i, code, parents in rows
            ]
        },
    )


@pytest.fixture
def kernel():
    """A kernel id whose pipeline (a -> b) the graph registry holds."""
    kernel_id = str(uuid.uuid4())
    PIPELINES.mkdir(parents=True, exist_ok=True)
    graph_route.dag_cabinet[kernel_id] = pipeline(kernel_id)
    yield kernel_id
    graph_route.dag_cabinet.pop(kernel_id, None)
    shutil.rmtree(PIPELINES / f"pipeline-{kernel_id}", ignore_errors=True)


def multipart(fields=(), files=()):
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields:
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
            + value.encode()
            + b"\r\n"
        )
    for name, filename, data in files:
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
            f"Content-Type: application/gzip\r\n\r\n".encode()
            + data
            + b"\r\n"
        )
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


async def post_import(jp_fetch, fields=(), files=(), timeout=None):
    """(status, response) of one import request, waited for `timeout` seconds
    (by default the layout's deadline and 5 s more: 20 s, longer under the sanitizer)."""
    if timeout is None:
        timeout = store_unpacker.LAYOUT_DEADLINE_SECONDS + 5
    body, headers = multipart(fields, files)
    try:
        response = await jp_fetch("zorv-plexa", "cache", "import", method="POST", body=body, headers=headers,
                                  request_timeout=timeout)
    except HTTPClientError as err:
        response = err.response
    return response.code, response


def answer(response):
    assert int(response.headers["Content-Length"]) == len(response.body)
    return json.loads(response.body)


async def bound_socket(jp_ws_fetch, kernel_id):
    ws = await jp_ws_fetch("zorv-plexa", "channel")
    ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    reply = json.loads(await ws.read_message())
    assert reply["status"] == "successful"
    return ws


async def received(ws, wait=0.3):
    """The progress messages that have reached `ws`."""
    out = []
    while True:
        try:
            message = await asyncio.wait_for(ws.read_message(), wait)
        except asyncio.TimeoutError:
            return out
        out.append(json.loads(message))


def progress(messages):
    assert all(m["procedure"] == "import:cache" and list(m) == ["procedure", "msg"] for m in messages)
    return [(m["msg"]["status"], m["msg"]["progress"]) for m in messages]


def check_running(steps):
    """Percentages between "running" 0 and the end are "running" 0..100."""
    assert all(status == "running" and 0 <= value <= 100 for status, value in steps)


async def test_import_success(jp_fetch, jp_ws_fetch, kernel):
    ws = await bound_socket(jp_ws_fetch, kernel)
    other = await bound_socket(jp_ws_fetch, "another-kernel")
    dest = PIPELINES / f"pipeline-{kernel}"
    dest.mkdir(parents=True)
    (dest / "stale.bin").write_bytes(b"old")

    code, response = await post_import(
        jp_fetch, [("kernel_id", kernel)], [("cache_archive", "whatever.name", fitting_archive())]
    )
    assert code == 200
    assert answer(response) == {"message": "Success.", "result": str(dest)}
    assert response.headers["Content-Type"].startswith("application/json")
    steps = progress(await received(ws))
    assert steps[:2] == [("invalid", 0), ("running", 0)]
    assert steps[-1] == ("successful", 100)
    check_running(steps[2:-1])
    assert await received(other, 0.1) == []
    assert tree(dest) == {
        "component-a", "component-a/out.pkl", "component-b", "component-b/deep", "component-b/deep/result.txt",
    }
    ws.close()
    other.close()


REFUSALS = [
    ("not gzip", b"plain bytes", 501, INVALID),
    ("empty file", b"", 501, INVALID),
    ("plain tar", tar_bytes([entry_member(FITTING)], mode="w"), 501, INVALID),
    ("no root entry", tar_bytes([file_member("cache/pipeline.json", b"{}")]), 501, INVALID),
    ("entry lacks parent_ids", tar_bytes([file_member("pipeline.json", b'{"a": {"component_cell_code": ""}}')]),
     501, INVALID),
    ("other pipeline", tar_bytes([entry_member({"zz": {"code": CODE_A}})]), 400, STRUCTURE),
    ("other parents", tar_bytes([entry_member({"b": {"code": "y = x + 1", "parents": []}})]), 400, STRUCTURE),
    ("other code", tar_bytes([entry_member({"a": {"code": "x = 2"}})]), 400, CODE),
    ("entry is an array", tar_bytes([file_member("pipeline.json", b"[]")]), 500,
     'type of argument "cached_pipeline" must be dict; got list instead'),
    ("symlink out", fitting_archive(symlink_member("component-a/up", "../../..")), 500,
     "Refused archive member 'component-a/up': link target '../../..' lies outside the destination"),
]


@pytest.mark.parametrize("archive, status, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
async def test_import_refused(jp_fetch, jp_ws_fetch, kernel, archive, status, message):
    ws = await bound_socket(jp_ws_fetch, kernel)
    dest = PIPELINES / f"pipeline-{kernel}"
    dest.mkdir(parents=True)
    (dest / "earlier.bin").write_bytes(b"kept")
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", archive)])
    assert code == status
    assert answer(response) == {"message": message, "result": ""}
    steps = progress(await received(ws))
    assert steps[:2] == [("invalid", 0), ("running", 0)]
    check_running(steps[2:])
    # nothing replaced the earlier import, whatever the archive's fault
    assert tree(dest) - {"pipeline.json"} == {"earlier.bin"}
    assert [name for name in os.listdir(PIPELINES) if name.startswith(".")] == []  # no half-unpacked folder
    ws.close()


def solaris_archive(entries, members, entry):
    """A fitting archive plus `members` files, each after an outer Solaris ACL of `entries`
    entries behind a short inner one."""
    texts = [entry.format(k) for k in range(entries)]
    return fitting_archive(*[part for i in range(members)
                             for part in solaris_past_inner(f"component-a/sol{i}.bin", texts)])


# Uploads of a few hundred bytes whose headers claim far more (or whose gzip
# stream goes on far past the tar's end): refused without costing memory or
# disk beyond a small multiple of the upload, the earlier import kept.
CLAIMS = [
    ("pipeline.json of 20 GiB", tar_bytes([sparse_member("pipeline.json", 20 << 30, [(0, b"{")])]),
     "Refused archive member 'pipeline.json': its header declares 21474836480B, past the limit of 67108864B (64 MiB)"),
    ("stores more than its header declares",
     fitting_archive(understated_member("component-a/lie.bin", 1 << 10, bytes(64 << 20))),
     "Damaged archive member 'component-a/lie.bin': it stores data past the 1024B that its header declares"),
    ("sparse member past the free space", fitting_archive(sparse_member("component-a/s.bin", 1 << 50, [(0, b"1")])),
     "Not enough free disk space to unpack the archive: its files take 11258999068"),
    ("256 MiB after the end", with_tail(fitting_members(), bytes(256 << 20)),
     "Damaged archive: more than 1048576B of data after the end of the tar archive"),
    # sparse maps that the archive library would read whole, a record an entry,
    # before anything of ours could look at them (built when the test runs)
    *[(f"sparse map of {n:,} entries", functools.partial(long_map_archive, n),
       "Damaged archive member 'component-a/s.bin': its header or sparse map is longer than 1114112B")
      for n in (2_000_000, 10_000_000)],
    # ACL records, which the archive library turns into entries in time that
    # grows as the square of their count
    *[(f"{key} of {n:,} entries", functools.partial(acl_archive, key, entry, n),
       f"Damaged archive member 'component-a/acl0.bin': its ACL is too long: {n} entries, more than the 8191 "
       "a file system stores")
      for key, entry, n in (("SCHILY.acl.access", "user:a:r--", 20_000), ("SCHILY.acl.access", "user:a:r--", 40_000),
                            ("SCHILY.acl.access", "u:a:r", 99_000), ("SCHILY.acl.default", "user:{}:r--", 20_000),
                            ("SCHILY.acl.ace", "user:a:r::allow", 20_000))],
    # a Solaris ACL header is a file of its own to tar and Python's tar module, the next
    # member's ACL to the archive library: refused at the header, before any ACL is parsed
    ("Solaris ACL header of 20,000 entries",
     fitting_archive(*solaris_acl_member("component-a/sol.bin", ["user:a:r--"] * 20_000)), UNFOLLOWED),
    *[(f"{m} member{'s' * (m > 1)} with an outer Solaris ACL of {n:,} entries behind a short inner one",
       functools.partial(solaris_archive, n, m, entry), UNFOLLOWED)
      for n, m, entry in ((60_000, 1, "user:{}:r--"), (105_000, 1, "u:{}:r"), (60_000, 4, "user:a:r--"))],
    *[(f"{m:,} members of 3,000 ACL entries", functools.partial(acl_archive, "SCHILY.acl.access", "user:a:r--", 3000, m),
       "Damaged archive member 'component-a/acl7.bin': its ACL is too long: with those before it, the archive's ACLs "
       "weigh more than 67092481 (each member's entries squared, added up)")
      for m in (30, 1000)],
    # a zero block in the middle reads as the archive's end: the members after it are no padding
    ("a lone zero block", with_zero_block(fitting_members(file_member("component-a/after.bin", b"a" * 100)), 3),
     "Damaged archive: data after the end of the tar archive, at byte "),
    ("text after the end", with_tail(fitting_members(), b"pad" * 1000),
     "Damaged archive: data after the end of the tar archive, at byte "),
]


async def earlier_import(jp_fetch, kernel):
    """Imports a fitting archive for `kernel`; the snapshot of what it left."""
    code, _ = await post_import(
        jp_fetch, [("kernel_id", kernel)],
        [("cache_archive", "a.tar.gz", fitting_archive(file_member("component-a/earlier.bin", b"e" * 5000)))],
    )
    assert code == 200
    return snapshot(PIPELINES / f"pipeline-{kernel}")


async def measured_import(jp_fetch, kernel, archive):
    """(status, response, seconds, growth of peak resident memory) of one import of `archive`."""
    start = peak_reset()
    began = time.monotonic()
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", archive)])
    took = time.monotonic() - began
    return code, response, took, peak_bytes() - start


@pytest.mark.parametrize("archive, message", [c[1:] for c in CLAIMS], ids=[c[0] for c in CLAIMS])
async def test_claims_cost_no_more_than_the_upload(jp_fetch, kernel, archive, message):
    if callable(archive):
        archive = archive()
    dest = PIPELINES / f"pipeline-{kernel}"
    before = await earlier_import(jp_fetch, kernel)
    assert len(archive) < 300 << 10
    code, response, took, growth = await measured_import(jp_fetch, kernel, archive)
    assert within(growth, 32 << 20), growth
    assert took < 10, took
    assert code == 500
    assert answer(response)["message"].startswith(message)
    after = snapshot(dest)
    after.pop("pipeline.json", None)
    assert after == before
    assert [name for name in os.listdir(PIPELINES) if name.startswith(".")] == []


UNSAFE_IDS = ["../escape", "a/b", "a\\b", ".", "..", "/abs"]


async def test_request_errors(jp_fetch, jp_ws_fetch, kernel):
    ws = await bound_socket(jp_ws_fetch, kernel)
    archive = [("cache_archive", "a.tar.gz", fitting_archive())]
    # field missing (also with no file at all): 400
    for files in (archive, []):
        code, response = await post_import(jp_fetch, [], files)
        assert code == 400
        assert answer(response) == {"message": "kernel_id is required in the body of the request.", "result": ""}
    # unknown kernel, with or without a file: 500
    for files in (archive, []):
        code, response = await post_import(jp_fetch, [("kernel_id", "nope")], files)
        assert code == 500
        assert answer(response) == {"message": "kernel_id: 'nope' not valid.", "result": ""}
    # known kernel, no file part: the host's own 500
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("other_part", "x", b"1")])
    assert code == 500
    assert b"not valid" not in response.body
    assert await received(ws) == []
    assert not (PIPELINES / f"pipeline-{kernel}").exists()
    ws.close()


async def test_kernel_id_must_be_one_path_element(jp_fetch, tmp_path):
    before = tree(APP_TEMP_DIRECTORY)
    for kernel_id in UNSAFE_IDS:
        graph_route.dag_cabinet[kernel_id] = pipeline(kernel_id)
        try:
            code, response = await post_import(
                jp_fetch, [("kernel_id", kernel_id)], [("cache_archive", "a.tar.gz", fitting_archive())]
            )
        finally:
            graph_route.dag_cabinet.pop(kernel_id, None)
        assert code == 500
        assert answer(response) == {"message": f"kernel_id: '{kernel_id}' not valid.", "result": ""}
    assert tree(APP_TEMP_DIRECTORY) == before


async def test_only_the_first_file_is_imported(jp_fetch, kernel):
    second = tar_bytes([entry_member(FITTING), file_member("component-a/second", b"2")])
    code, response = await post_import(
        jp_fetch,
        [("kernel_id", kernel)],
        [("cache_archive", "1.tar.gz", fitting_archive()), ("cache_archive", "2.tar.gz", second)],
    )
    assert code == 200
    dest = PIPELINES / f"pipeline-{kernel}"
    assert "component-a/out.pkl" in tree(dest) and "component-a/second" not in tree(dest)


@pytest.mark.parametrize("members, culprit", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
async def test_hostile_archives_through_the_endpoint(jp_fetch, kernel, tmp_path, members, culprit):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel.txt").write_text("keep")
    fixed = []
    for info, data in members:
        info = copy.copy(info)  # the table is shared: leave its members as they are
        info.name = info.name.format(outside=outside)
        info.linkname = info.linkname.format(outside=outside)
        fixed.append((info, data))
    dest = PIPELINES / f"pipeline-{kernel}"
    around = tree(tmp_path)
    before = {p for p in tree(APP_TEMP_DIRECTORY) if not p.startswith(f"pipelines/pipeline-{kernel}")}
    code, response = await post_import(
        jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", fitting_archive(*fixed))]
    )
    assert code == 500
    assert f"'{culprit.format(outside=outside)}'" in answer(response)["message"]
    after = {p for p in tree(APP_TEMP_DIRECTORY) if not p.startswith(f"pipelines/pipeline-{kernel}")}
    assert after == before
    assert tree(tmp_path) == around
    assert (outside / "sentinel.txt").read_text() == "keep"
    root = str(dest.resolve())
    for path in tree(dest):
        real = os.path.realpath(dest / path)
        assert real == root or real.startswith(root + os.sep)


class SteppedThread(threading.Thread):
    """Stands in for the unpacking thread: stays in CONTINUE while the test's
    measurement hook walks it through the steps, one per poll."""

    def __init__(self, byte_obj, cache_dir, dag_components):
        super().__init__()
        self.unpack_dir = cache_dir
        self.finish = threading.Event()
        self._stopped = threading.Event()
        self.status_code = HTTPStatus.OK
        self.err_msg = None

    def run(self):
        self.status_code = HTTPStatus.CONTINUE
        self.finish.wait(10)
        self.status_code = HTTPStatus.OK
        self._stopped.set()

    def is_stopped(self):
        return self._stopped.is_set()


async def test_progress_at_every_poll(jp_fetch, jp_ws_fetch, kernel, monkeypatch):
    archive = b"\x1f\x8b" + b"\0" * 998  # 1000 bytes: the estimate
    dest = PIPELINES / f"pipeline-{kernel}"
    threads = []
    real_size = misc.get_dir_size

    def make_thread(**kwargs):
        threads.append(SteppedThread(**kwargs))
        return threads[-1]

    steps = [
        lambda: (dest.mkdir(parents=True), (dest / "f").write_bytes(b"x" * 405)),
        lambda: None,  # unchanged: sent again
        lambda: shutil.rmtree(dest),  # the folder is being renewed: counts what it finds
        # deeper than get_dir_size walks: the measurement is skipped, the poll goes on
        lambda: os.makedirs(dest / "/".join(["d"] * 300)),
        lambda: (shutil.rmtree(dest), dest.mkdir(), (dest / "g").write_bytes(b"x" * 3000)),  # capped
    ]

    def measure(path):
        steps.pop(0)()
        if not steps:
            threads[0].finish.set()
        return real_size(path=path)

    monkeypatch.setattr(misc, "CacheDecompressThread", make_thread)
    monkeypatch.setattr(misc, "get_dir_size", measure)
    ws = await bound_socket(jp_ws_fetch, kernel)
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a", archive)])
    assert code == 200
    assert progress(await received(ws)) == [
        ("invalid", 0), ("running", 0), ("running", 40), ("running", 40), ("running", 0),
        ("running", 100), ("successful", 100),
    ]
    ws.close()


async def test_deep_archive_gets_the_threads_answer(jp_fetch, jp_ws_fetch, kernel):
    # 300 nested folders: deeper than the measurement walks, which must not end
    # the request while the thread writes
    ws = await bound_socket(jp_ws_fetch, kernel)
    code, response = await post_import(
        jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", deep_archive(300, os.urandom(1 << 20)))]
    )
    assert code == 200, response.body
    dest = PIPELINES / f"pipeline-{kernel}"
    assert answer(response) == {"message": "Success.", "result": str(dest)}
    assert progress(await received(ws))[-1] == ("successful", 100)
    assert (dest / "component-a" / "/".join(["d"] * 299)).is_dir()
    ws.close()


LIMIT = "the most the file system takes"
TOO_LONG = "its path is longer than 4095 bytes, " + LIMIT


def alternating(count, depth, leaf=b"x"):
    """`count` files alternating between two folders `depth` one-letter folders deep."""
    return [file_member("component-a/" + ("a/" if i % 2 else "b/") * depth + f"f{i}", leaf) for i in range(count)]


# Paths the file system cannot take (4,095 bytes of path, 255 of a name, 4,095 of a link
# target), and names the archive library would drop, are refused by the survey before
# anything is written, in about the time of reading the archive; the earlier import stays.
# (members, message)
PAST_THE_LIMITS = {
    "a file 200,000 folders deep, then a link whose target is 5,000 bytes":
        ([file_member("component-a/" + "d/" * 200_000 + "f.txt"), symlink_member("component-a/ln", "t" * 5000)],
         TOO_LONG),
    "64 files alternating between two folders 100,000 levels deep": (alternating(64, 100_000), TOO_LONG),
    # each path about 970 KB: the first refusal ends the reading
    "16 files under 3,800 folders of 255-byte names":
        ([file_member("component-a/" + (("n" * 255) + "/") * 3800 + f"f{i}") for i in range(16)], TOO_LONG),
    "a path of 4,096 bytes": ([file_member("component-a/" + ("p" * 200 + "/") * 20 + "q" * 64)], TOO_LONG),
    "a name of 256 bytes": ([file_member("component-a/" + "n" * 256)],
                            "a name in its path is longer than 255 bytes, " + LIMIT),
    "a link target of 4,096 bytes": ([symlink_member("component-a/ln", "t/" * 2047 + "tt")],
                                     "its link target is longer than 4095 bytes, " + LIMIT),
    "a hard link target of 4,096 bytes": ([hardlink_member("component-a/h", "component-a/" + "t" * 4084)],
                                          "its hard link target is longer than 4095 bytes, " + LIMIT),
    # a target names a node for each path on its way that the archive does not hold
    "600 links whose targets lead through 2,044 paths the archive does not hold":
        ([symlink_member(f"l{i}", f"x{i:05d}/" + "d/" * 2043 + "d") for i in range(600)],
         "with the links before it, its target names more than 1048576 paths that the archive does not hold"),
    # the archive library ignores a record past 999,999 bytes, and with it every name of
    # that pax header: the file would be written under its 100-byte ustar name
    "a pax path record longer than 999,999 bytes":
        ([file_member("component-a/" + "x/" * 500_000 + "f")], UNFOLLOWED),
    # a record the library cannot read ends its reading, and the names it read are dropped
    "a malformed pax record after a path":
        ([extension_header(b"x", pax_body(("path", "component-a/real")) + b"12 broken\n", name="././@PaxHeader"),
          file_member("component-a/short")], UNFOLLOWED),
    # of several such headers the library takes the last one's name, tar the first
    "two GNU long names for one member":
        ([gnu_header(b"L", "component-a/" + "first" * 30), gnu_header(b"L", "component-a/" + "second" * 30),
          file_member("component-a/short")], UNFOLLOWED),
    "a pax path in the first of two pax headers":
        ([pax_header(("path", "component-a/first")), pax_header(("mtime", "1")), file_member("component-a/short")],
         UNFOLLOWED),
}


@pytest.mark.parametrize("members, message", PAST_THE_LIMITS.values(), ids=PAST_THE_LIMITS.keys())
async def test_paths_past_the_file_systems_limits_are_refused_first(jp_fetch, kernel, members, message):
    archive = fitting_archive(*members)
    dest = PIPELINES / f"pipeline-{kernel}"
    before = await earlier_import(jp_fetch, kernel)
    code, response, took, growth = await measured_import(jp_fetch, kernel, archive)
    assert (code, answer(response)["message"].endswith(message)) == (500, True), answer(response)
    assert len(answer(response)["message"]) < 600  # names in it cut to a readable length
    assert took < 10, took
    assert within(growth, 256 << 20), growth
    after = snapshot(dest)
    assert after.pop("pipeline.json")[0] == "file"  # the archive's, as for every refused member
    assert after == before
    assert [name for name in os.listdir(PIPELINES) if name.startswith(".")] == []


def read_below(folder, path):
    """The file at the relative `path` below `folder` (which with it may pass PATH_MAX)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with open(os.open(path, os.O_RDONLY, dir_fd=fd), "rb") as f:
            return f.read()
    finally:
        os.close(fd)


def tar_seconds(archive, folder):
    """The seconds `tar -xzf` takes to unpack `archive` into the new folder `folder`."""
    folder.mkdir()
    path = folder.parent / (folder.name + ".tar.gz")
    path.write_bytes(archive)
    began = time.monotonic()
    subprocess.run(["tar", "-xzf", str(path), "-C", str(folder)], check=True)
    took = time.monotonic() - began
    subprocess.run(["rm", "-rf", str(folder), str(path)], check=True)
    return took


# Within those limits a member costs what tar's work on it costs: its folder is opened in
# one call, a link's target is resolved once, and the members' headers are read once.
# Each archive is unpacked by tar -xzf and imported in the same test. (members, a file to
# read back and its contents, whether libarchive's reading of the headers is counted apart)
AT_TARS_COST = {
    "3,000 files alternating between two folders 2,000 levels deep":
        (lambda: alternating(3000, 2000, b"alt"), ("component-a/" + "a/" * 2000 + "f2999", b"alt"), False),
    "3,000 hard links through a symbolic link to a file 2,000 levels deep":
        (lambda: [file_member("component-a/" + "d/" * 2000 + "f", b"far"), symlink_member("s", "component-a/" + "d/" * 2000),
                  *[hardlink_member(f"h{i}", "s/f") for i in range(3000)]], ("h2999", b"far"), False),
    "3,000 links whose targets are 4,095 bytes":
        (lambda: [dir_member("component-a/" + "d/" * 2041 + "d"),
                  *[symlink_member(f"l{i}", "component-a/" + "d/" * 2041 + "d") for i in range(3000)]], None, False),
    # libarchive turns every regular file's name into wide characters as it reads its header,
    # one libc call a character (30 ns here, 20 elsewhere), which no caller of it avoids: 77 MB
    # of names cost it seconds that tar does not spend. That reading is timed apart, as an
    # import of the same archive that is refused after it (a pipeline with no component in
    # common), and the unpacking is held to tar's cost.
    "20,000 files in one folder of 15 names of 255 bytes":
        (lambda: [file_member("component-a/" + "/".join(c * 255 for c in "abcdefghijklmno") + f"/f{i}", b"wide")
                  for i in range(20_000)], ("component-a/" + "/".join(c * 255 for c in "abcdefghijklmno") + "/f0", b"wide"),
         True),
}


@pytest.mark.parametrize("members, check, reading_apart", AT_TARS_COST.values(), ids=AT_TARS_COST.keys())
async def test_deep_paths_and_links_cost_what_tar_spends(jp_fetch, kernel, tmp_path, members, check, reading_apart):
    archive = fitting_archive(*members())
    dest = PIPELINES / f"pipeline-{kernel}"
    small = [("cache_archive", "a.tar.gz", fitting_archive())]
    other = str(uuid.uuid4())  # a kernel whose pipeline the archive does not fit
    graph_route.dag_cabinet[other] = pipeline(other, rows=(("zzz", "", []),))
    try:
        # the best of three runs each, so that a moment's load elsewhere decides nothing (the
        # time libarchive spends reading long names varies by a third here from run to run)
        tar, took, reading = [], [], [0]
        for attempt in range(3):
            tar.append(tar_seconds(archive, tmp_path / f"by-tar-{attempt}"))
            if reading_apart:
                code, response, seconds, _ = await measured_import(jp_fetch, other, archive)
                assert (code, answer(response)["message"]) == (400, STRUCTURE)
                reading.append(seconds)
            code, response, seconds, growth = await measured_import(jp_fetch, kernel, archive)
            took.append(seconds)
            assert (code, answer(response)["message"]) == (200, "Success.")
            assert within(growth, 256 << 20), growth
            if check:
                assert read_below(dest, check[0]) == check[1]
            # the next import replaces it whole
            code, _ = await post_import(jp_fetch, [("kernel_id", kernel)], small)
            assert code == 200
            assert tree(dest) == {
                "component-a", "component-a/out.pkl", "component-b", "component-b/deep", "component-b/deep/result.txt",
            }
        # instrumented by the sanitizer, the import's own code runs several times slower than tar
        reading = min(reading[1:] or reading)
        assert SANITIZED or min(took) < 1.5 * min(tar) + 1 + reading, (took, tar, reading)
    finally:
        graph_route.dag_cabinet.pop(other, None)
        subprocess.run(["rm", "-rf", str(dest), str(PIPELINES / f"pipeline-{other}")], check=True)


def cache_folder(root, name):
    """A component's cache folder as the core package leaves it."""
    folder = root / name
    (folder / "outputs" / "nested").mkdir(parents=True)
    (folder / "outputs" / "frame.pkl").write_bytes(os.urandom(20_000))
    (folder / "outputs" / "nested" / "notes-\u00e9\u4e2d.txt").write_text("caf\u00e9", encoding="utf-8")
    (folder / "outputs" / "run.sh").write_text("#!/bin/sh\n")
    (folder / "outputs" / "run.sh").chmod(0o750)
    deep = folder / ("x" * 60) / ("y" * 60)
    deep.mkdir(parents=True)
    (deep / "long-path.bin").write_bytes(b"pax")
    os.symlink("outputs/frame.pkl", folder / "latest")
    return folder


async def test_round_trip_in_export_layout(jp_fetch, jp_ws_fetch, kernel, tmp_path):
    # The archive is laid out as an export writes it: "pipeline.json" first, then
    # each cached component's folder, whole, under "component-<id>" (tarfile "w:gz").
    source = tmp_path / "exporting-server"
    folders = {"a": cache_folder(source, "a"), "b": source / "b"}
    folders["b"].mkdir(parents=True)  # an empty cache folder: one directory member
    current = graph_route.dag_cabinet[kernel]
    entry = {}
    for component in current.graph.components:
        entry[component.identifier] = {
            "component_name": component.name,
            "component_metadata": component.metadata.dict(),
            "component_cell_code": component.code,
            "component_cache_dir": str(folders[component.identifier]),
            "execution_status": "successful",
            "parent_ids": [p["id"] for p in component.parents],
        }
    entry["c"] = dict(entry["a"], component_cache_dir=None)  # described, no folder
    (source / "pipeline.json").write_text(json.dumps(entry))
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        tar.add(source / "pipeline.json", arcname="pipeline.json")
        for identifier, description in entry.items():
            if description["component_cache_dir"] is not None:
                tar.add(description["component_cache_dir"], arcname=f"component-{identifier}")

    ws = await bound_socket(jp_ws_fetch, kernel)
    code, response = await post_import(
        jp_fetch, [("kernel_id", kernel)], [("cache_archive", "nb-diskcache.tar.gz", buf.getvalue())]
    )
    assert code == 200, response.body
    dest = PIPELINES / f"pipeline-{kernel}"
    assert answer(response) == {"message": "Success.", "result": str(dest)}
    assert progress(await received(ws))[-1] == ("successful", 100)
    assert sorted(os.listdir(dest)) == ["component-a", "component-b"]
    for identifier, folder in folders.items():
        assert snapshot(dest / f"component-{identifier}") == snapshot(folder)
    ws.close()


async def test_round_trip_through_export_and_import(jp_fetch, jp_ws_fetch, tmp_path):
    # An archive downloaded from the export endpoint imports into the same pipeline.
    source = tmp_path / "cache"
    folders = {"a": cache_folder(source, "a"), "b": source / "b"}
    folders["b"].mkdir(parents=True)
    kernel_id = str(uuid.uuid4())
    PIPELINES.mkdir(parents=True, exist_ok=True)
    graph_route.dag_cabinet[kernel_id] = ZORVPlexaPipelineModel(
        identifier=kernel_id,
        graph={
            "components": [
                {"identifier": i, "code": code, "parents": [{"id": p} for p in parents],
                 "execution_status": "successful", "diskcache_status": "cached",
                 "diskcache_dir": str(folders[i])}
                for i, code, parents in CURRENT
            ]
        },
    )
    try:
        exported = await jp_fetch(
            "zorv-plexa", "cache", "export", params={"kernel_id": kernel_id, "ipynb_name": "work/nb.ipynb"}
        )
        assert exported.code == 200
        with tarfile.open(fileobj=io.BytesIO(exported.body), mode="r:gz") as tar:
            assert tar.getnames()[0] == "pipeline.json"

        ws = await bound_socket(jp_ws_fetch, kernel_id)
        code, response = await post_import(
            jp_fetch, [("kernel_id", kernel_id)], [("cache_archive", "nb-diskcache.tar.gz", exported.body)]
        )
        assert code == 200, response.body
        dest = PIPELINES / f"pipeline-{kernel_id}"
        assert answer(response) == {"message": "Success.", "result": str(dest)}
        assert progress(await received(ws))[-1] == ("successful", 100)
        assert sorted(os.listdir(dest)) == ["component-a", "component-b"]
        for identifier, folder in folders.items():
            assert snapshot(dest / f"component-{identifier}") == snapshot(folder)
        ws.close()
    finally:
        graph_route.dag_cabinet.pop(kernel_id, None)
        shutil.rmtree(PIPELINES / f"pipeline-{kernel_id}", ignore_errors=True)


def test_module_constants():
    from zorv_plexa.server.handlers.cache import intake_route, outlet_route

    assert intake_route.PIPELINE_JSON == outlet_route.PIPELINE_JSON == "pipeline.json"
    assert outlet_route.STORE_FACTS_ROUTE_INFO == {"cache_buffer_size": 4194304}


# Cells a notebook holds beside plain code: magics, shell escapes, code that does
# not parse yet. (identifier, current code, code in the archive, parents)
NOTEBOOK_CELLS = [
    ("a", "%matplotlib inline\nimport sys\nimport os\nx=1", "%matplotlib inline\nimport os\nimport sys\nx = 1", []),
    ("b", "%%time\ny=x+1", "%%time\ny = x + 1", ["a"]),
    ("c", "!pip install x", "!pip install x", ["b"]),
    ("d", "def f(:\n    return y", "def f(:\n    return y", ["c"]),
]


@pytest.mark.parametrize(
    "changed, status, message",
    [(None, 200, "Success."), ("d", 400, CODE), ("c", 400, CODE)],
    ids=["same cells", "other unparsable code", "other shell escape"],
)
async def test_import_of_notebook_cells(jp_fetch, kernel, changed, status, message):
    graph_route.dag_cabinet[kernel] = pipeline(kernel, [(i, code, parents) for i, code, _, parents in NOTEBOOK_CELLS])
    entries = {
        i: {"code": archived + ("  # other" if i == changed else ""), "parents": parents}
        for i, _, archived, parents in NOTEBOOK_CELLS
    }
    archive = tar_bytes([entry_member(entries), file_member("component-a/out.pkl", b"p")])
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", archive)])
    assert (code, answer(response)["message"]) == (status, message)
    if status == 200:
        assert tree(PIPELINES / f"pipeline-{kernel}") == {"component-a", "component-a/out.pkl"}


MiB = 1 << 20
TOO_LARGE_ENTRY = "Refused archive member 'pipeline.json': reading it would take about "
TOO_LARGE_CODE = ("Refused archive member 'pipeline.json': the code of component 'a' differs from the current code "
                  "and is too large to compare")
# 1,000,000 lines of a backslash alone continue one statement: black's time grows faster
# than their count (50 to 90 s here, where 250,000 take 3.5 s)
BACKSLASHES = "x = 1 + \\\n" + "\\\n" * 1_000_000 + "2\n"
# One line of code: 60 MiB of them is a code of 60 MiB, its JSON text hardly longer.
LINE = "total = total + 1  # " + "y" * 78 + "\n"


def lists(size):
    """About `size` bytes of JSON: [[],[],...]."""
    return b"[" + b"[]," * ((size - 4) // 3) + b"[]]"


def entry_with_attributes(value, code=CODE_A):
    return (b'{"a": {"component_name": "a", "component_metadata": {"tags": [], "attributes": {"x": ' + value
            + b'}}, "component_cell_code": ' + json.dumps(code).encode()
            + b', "component_cache_dir": null, "execution_status": "successful", "parent_ids": []}}')


def big_code():
    # its first line does not parse: were the code laid out after all, black would
    # give up at once rather than take gigabytes (isort alone takes a minute)
    return "def broken(:\n" + LINE * (60 * MiB // len(LINE))


# pipeline.json within its 64 MiB: the import's memory and time stay bounded whatever it
# holds (the upload is a few KB). (pipeline.json, current code of "a" or None, answer)
PIPELINE_COSTS = [
    ("16 MiB of [[],...]", lambda: lists(16 * MiB), None, (500, TOO_LARGE_ENTRY)),
    ("63 MiB of [[],...]", lambda: lists(63 * MiB), None, (500, TOO_LARGE_ENTRY)),
    ("63 MiB of [NaN,...]", lambda: b"[" + b"NaN," * (63 * MiB // 4) + b"NaN]", None, (500, TOO_LARGE_ENTRY)),
    ("60 MiB of [[],...] in a component's attributes",
     lambda: entry_with_attributes(lists(60 * MiB)), None, (500, TOO_LARGE_ENTRY)),
    # decoded, each of its characters takes four bytes
    ("20 MiB text with one character past U+FFFF",
     lambda: json.dumps({"a": "x" * (20 * MiB) + "\U0001F600"}, ensure_ascii=False).encode(), None,
     (500, TOO_LARGE_ENTRY)),
    # what the bounds let through at once: objects that json.loads makes of the
    # text weighing almost 128 MiB, and a changed code as costly to lay out as
    # one code may be (four statements of 999 tokens, black's slowest form)
    ("[[],...] near the bound of memory and a changed code at the bounds of layout",
     lambda: entry_with_attributes(lists(3_800_000), ("x = " + "a if b else " * 249 + "c\n") * 4), None,
     (400, CODE)),
    ("one component whose 60 MiB code is the current code",
     lambda: pipeline_entry({"a": {"code": big_code()}}), big_code, (200, "Success.")),
    ("one component whose 60 MiB code differs from the current code",
     lambda: pipeline_entry({"a": {"code": big_code() + "x"}}), big_code, (500, TOO_LARGE_CODE)),
    # a comment or a string is one token of any length: their characters are weighed too
    ("a changed code with a 60 MiB comment", lambda: pipeline_entry({"a": {"code": "y = 2  # " + "c" * (60 * MiB)}}),
     lambda: "x = 1", (500, TOO_LARGE_CODE)),
    ("a changed code with a 60 MiB string", lambda: pipeline_entry({"a": {"code": 'y = "' + "s" * (60 * MiB) + '"'}}),
     lambda: "x = 1", (500, TOO_LARGE_CODE)),
    ("a changed code with a comment at the bound",
     lambda: pipeline_entry({"a": {"code": "y = 2  # " + "c" * (2 * MiB - 4096)}}), lambda: "x = 1", (400, CODE)),
    ("a changed code of blank lines at the bound", lambda: pipeline_entry({"a": {"code": "y = 2" + "\n" * 32_000}}),
     lambda: "x = 1", (400, CODE)),
    # every line weighs, one of a backslash alone too
    ("a changed code of 1,000,000 lines of a backslash alone", lambda: pipeline_entry({"a": {"code": BACKSLASHES}}),
     lambda: "x = 1 + 2", (500, TOO_LARGE_CODE)),
    ("two components of that code",
     lambda: pipeline_entry({"a": {"code": BACKSLASHES}, "b": {"code": BACKSLASHES, "parents": ["a"]}}),
     lambda: [("a", "x = 1 + 2", []), ("b", "x = 1 + 2", ["a"])], (500, TOO_LARGE_CODE.replace("'a'", "'b'"))),
    # the weight is no complete model of black: its layout ends at the deadline (15 s)
    ("a changed code of 80 magics among 8,000 statements: black 29 s, weight 25,100",
     lambda: pipeline_entry({"a": {"code": magics_among_statements(80)}}), lambda: "x = 1 + 2", (500, TOO_LARGE_CODE)),
]


@pytest.mark.parametrize("entry, current, expected", [c[1:] for c in PIPELINE_COSTS], ids=[c[0] for c in PIPELINE_COSTS])
async def test_pipeline_json_costs_bounded_memory_and_time(jp_fetch, kernel, entry, current, expected):
    dest = PIPELINES / f"pipeline-{kernel}"
    before = await earlier_import(jp_fetch, kernel)
    if current is not None:
        rows = current()  # the code of "a", or the rows of the current pipeline
        graph_route.dag_cabinet[kernel] = pipeline(kernel, [("a", rows, [])] if isinstance(rows, str) else rows)
    archive = tar_bytes([file_member("pipeline.json", entry()), file_member("component-a/new.bin", b"n")])
    assert len(archive) < 300 << 10
    children = child_pids()
    code, response, elapsed, growth = await measured_import(jp_fetch, kernel, archive)
    assert (code, answer(response)["message"][:len(expected[1])]) == expected
    assert elapsed < store_unpacker.LAYOUT_DEADLINE_SECONDS + 5, elapsed
    assert within(growth, 256 * MiB), growth
    assert child_pids() <= children  # no layout worker left behind
    after = snapshot(dest)
    after.pop("pipeline.json", None)
    if code == 200:
        assert set(after) == {"component-a", "component-a/new.bin"}
    else:
        assert after == before
    assert [name for name in os.listdir(PIPELINES) if name.startswith(".")] == []


# A cell of about 4 KiB: imports, a long comment, a statement (black lays it out in a few
# milliseconds). Each component's first line tells it apart.
CELL = "import os\nimport sys\n\n" + "".join(f"# {'note ' * 19}{j}\n" for j in range(40)) + (
    "path = os.path.join(sys.prefix, 'lib')\n")


# Unchanged pipelines import in about the time of their unpacking: no code is laid out.
@pytest.mark.parametrize("count, seconds", [(2000, 8), (9754, 20)], ids=["2,000 components", "9,754 components"])
async def test_unchanged_pipeline_imports_without_layout(jp_fetch, kernel, count, seconds):
    rows = [(f"c{i}", f"# step {i}\n" + CELL, [f"c{i - 1}"] if i else []) for i in range(count)]
    graph_route.dag_cabinet[kernel] = pipeline(kernel, rows)
    entry = pipeline_entry({i: {"code": code, "parents": parents} for i, code, parents in rows})
    archive = tar_bytes([file_member("pipeline.json", entry), file_member("component-c0/out.bin", b"o")])
    del entry
    start = peak_reset()
    began = time.monotonic()
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", archive)])
    elapsed = time.monotonic() - began
    growth = peak_bytes() - start
    assert (code, answer(response)["message"]) == (200, "Success.")
    assert elapsed < seconds, elapsed
    assert within(growth, 256 * MiB), growth


# What a refused import writes into the import folder: nothing when it is refused before
# the archive's pipeline.json is read; else that pipeline.json, beside the earlier import,
# whatever refuses the archive after it. (archive, status, whether pipeline.json is
# written, a file-size limit for the server's process while it imports)
ENTRY = entry_member(FITTING)
LEFT_BEHIND = {
    "not a gzip-compressed tar": (lambda: b"plain bytes", 501, False, None),
    "no pipeline.json at the root": (lambda: tar_bytes([file_member("cache/pipeline.json", b"{}")]), 501, False, None),
    "pipeline.json past 64 MiB at its header":
        (lambda: tar_bytes([sparse_member("pipeline.json", 65 << 20, [(0, b"{")])]), 500, False, None),
    "damage before pipeline.json":
        (lambda: tar_bytes([acl_member("component-a/acl.bin", "SCHILY.acl.access", ["u:a:r"] * 9000), ENTRY]),
         500, False, None),
    "a member refused before pipeline.json": (lambda: tar_bytes([file_member("/abs.txt"), ENTRY]), 500, True, None),
    "a member refused after it": (lambda: fitting_archive(symlink_member("component-a/up", "../../..")), 500, True, None),
    "a path past the file system's limits":
        (lambda: fitting_archive(file_member("component-a/" + "d/" * 3000 + "f")), 500, True, None),
    "pipeline.json too heavy to read": (lambda: tar_bytes([file_member("pipeline.json", lists(16 * MiB))]),
                                        500, True, None),
    "pipeline.json that is not JSON": (lambda: tar_bytes([file_member("pipeline.json", b"not json")]), 500, True, None),
    "another pipeline": (lambda: tar_bytes([entry_member({"zz": {"code": CODE_A}})]), 400, True, None),
    "a changed code": (lambda: tar_bytes([entry_member({"a": {"code": "x = 2"}})]), 400, True, None),
    "a code too large to compare":
        (lambda: tar_bytes([entry_member({"a": {"code": "x = a" + "[b]" * 1200 + "\n"}})]), 500, True, None),
    "the disk fails while unpacking":
        (lambda: fitting_archive(file_member("component-a/big.bin", b"z" * 20_000)), 500, True, 16_384),
}


@pytest.mark.parametrize("archive, status, written, fsize", LEFT_BEHIND.values(), ids=LEFT_BEHIND.keys())
async def test_what_a_refused_import_leaves(jp_fetch, kernel, archive, status, written, fsize):
    import resource

    dest = PIPELINES / f"pipeline-{kernel}"
    before = await earlier_import(jp_fetch, kernel)
    data = archive()
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    if fsize:
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, limits[1]))
    try:
        code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", data)])
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
    assert code == status, answer(response)
    after = snapshot(dest)
    entry = after.pop("pipeline.json", None)
    assert after == before
    assert (entry is not None) == written
    if written:
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            assert entry[3] == tar.extractfile("pipeline.json").read()
    assert [name for name in os.listdir(PIPELINES) if name.startswith(".")] == []
