import copy
import gzip
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import threading
import time
import zipfile
from http import HTTPStatus

import psutil
import pytest

from cache_archives import (
    CODE,
    INVALID,
    STRUCTURE,
    CODE_A,
    CODE_B,
    CURRENT,
    FITTING,
    components,
    dir_member,
    entry_member,
    file_member,
    fitting_archive,
    fitting_members,
    hardlink_member,
    link_chain,
    long_map_archive,
    many_pieces_archive,
    special_member,
    deep_archive,
    snapshot,
    sparse_member,
    symlink_member,
    tar_bytes,
    tree,
    understated_member,
    with_tail,
    HOSTILE,
    acl_archive,
    acl_member,
    solaris_acl_body,
    solaris_chain,
    gnu_header,
    UNFOLLOWED,
    with_zero_block,
)
from layout_workers import LAYOUT_SLOWDOWN, child_pids, layout_workers, magics_among_statements
from memory import SANITIZED
from zorv_plexa.server.misc import CacheDecompressThread
from zorv_plexa.server.misc import store_unpacker



def unpack(archive, dest, current=CURRENT):
    thread = CacheDecompressThread(
        byte_obj=io.BytesIO(archive), cache_dir=str(dest), dag_components=components(*current)
    )
    assert not thread.is_stopped()
    assert thread.status_code == HTTPStatus.OK and thread.err_msg is None
    thread.start()
    thread.join()
    assert thread.is_stopped()
    return thread


@pytest.fixture
def dest(tmp_path):
    return tmp_path / "pipelines" / "pipeline-k"


def test_success_replaces_destination(dest):
    dest.mkdir(parents=True)
    (dest / "old.txt").write_text("from an earlier import")
    extra = file_member("component-x/pipeline.json", b"{}")
    long_name = "component-b/" + "long-folder-name/" * 10 + "donn\u00e9es-\u4e2d.txt"
    thread = unpack(
        fitting_archive(extra, file_member(long_name, b"pax")),
        dest,
    )
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert tree(dest) == {
        "component-a",
        "component-a/out.pkl",
        "component-b",
        "component-b/deep",
        "component-b/deep/result.txt",
        "component-x",
        "component-x/pipeline.json",
    } | {long_name.rsplit("/", i)[0] for i in range(11)}
    assert (dest / long_name).read_bytes() == b"pax"
    assert (dest / "component-a" / "out.pkl").read_bytes() == b"pickle" * 100


def test_earlier_import_that_cannot_be_deleted_is_still_replaced(dest):
    # the new import takes the destination's place whole; what cannot be
    # deleted of the earlier one stays beside it, not mixed into it
    stuck = dest / "0-stuck"
    stuck.mkdir(parents=True)
    (stuck / "f").write_text("immutable")
    for i in range(20):
        (dest / f"old-{i}").mkdir()
        (dest / f"old-{i}" / "f").write_text("old")
    if subprocess.run(["chattr", "+i", str(stuck / "f")], capture_output=True).returncode:
        pytest.skip("no immutable files here")
    try:
        thread = unpack(fitting_archive(), dest)
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
        assert {p for p in tree(dest) if not p.startswith("component-")} == set()
        assert {p.split("/", 1)[1] for p in tree(dest.parent) if "/" in p and not p.startswith(dest.name)} == {
            "0-stuck", "0-stuck/f"
        }
    finally:
        for leftover in dest.parent.glob("*/0-stuck/f"):
            subprocess.run(["chattr", "-i", str(leftover)], check=True)


def test_archive_with_pipeline_json_alone_leaves_destination_empty(dest):
    thread = unpack(tar_bytes([entry_member(FITTING)]), dest)
    assert thread.status_code == HTTPStatus.OK
    assert tree(dest) == set()


# Compatibility of the pipeline entry with the current pipeline.
COMPARE_CASES = [
    # same code after isort and black, parents in another order with repetitions, extras ignored
    (
        {"a": {"code": "import os\nimport sys\n\nx = 1\n"}, "b": {"code": CODE_B, "parents": ["a", "a"]},
         "y": {"code": "whatever"}},
        (("a", CODE_A, []), ("b", CODE_B, ["a"]), ("z", "", [])),
        HTTPStatus.OK, None,
    ),
    ({}, CURRENT, HTTPStatus.BAD_REQUEST, STRUCTURE),
    ({"a": {"code": CODE_A}}, (), HTTPStatus.BAD_REQUEST, STRUCTURE),
    ({"y": {"code": CODE_A}}, CURRENT, HTTPStatus.BAD_REQUEST, STRUCTURE),
    ({"b": {"code": CODE_B, "parents": ["a", "c"]}}, CURRENT, HTTPStatus.BAD_REQUEST, STRUCTURE),
    ({"a": {"code": "x = 2"}}, CURRENT, HTTPStatus.BAD_REQUEST, CODE),
    # the last failing test sets the message
    ({"a": {"code": "x = 2"}, "b": {"code": CODE_B, "parents": []}}, CURRENT, HTTPStatus.BAD_REQUEST, STRUCTURE),
    ({"b": {"code": "z = 3", "parents": []}}, CURRENT, HTTPStatus.BAD_REQUEST, CODE),
]


@pytest.mark.parametrize("entries, current, status, message", COMPARE_CASES)
def test_compare_with_current_pipeline(dest, entries, current, status, message):
    dest.mkdir(parents=True)
    (dest / "old.txt").write_text("kept")
    thread = unpack(tar_bytes([entry_member(entries), file_member("component-a/f", b"1")]), dest, current)
    assert (thread.status_code, thread.err_msg) == (status, message)
    if status == HTTPStatus.OK:
        assert tree(dest) == {"component-a", "component-a/f"}
    else:
        # refused before unpacking: earlier contents stay, beside the archive's entry
        assert tree(dest) == {"old.txt", "pipeline.json"}


def raw_entry(text):
    return file_member("pipeline.json", text)


READ_CASES = [
    ("empty upload", b"", HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("not gzip", b"hello world, no archive", HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("plain tar", tar_bytes([entry_member(FITTING)], mode="w"), HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("bzip2 tar", tar_bytes([entry_member(FITTING)], mode="w:bz2"), HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("gzip without tar", __import__("gzip").compress(b"just text" * 100), HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("gzip over gzip", __import__("gzip").compress(tar_bytes([entry_member(FITTING)])),
     HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("no root pipeline.json", tar_bytes([file_member("./pipeline.json", b"{}"), file_member("x/pipeline.json")]),
     HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("missing parent_ids",
     tar_bytes([raw_entry(b'{"a": {"component_cell_code": "x"}}')]), HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("missing code after an earlier mismatch",
     tar_bytes([raw_entry(b'{"a": {"component_cell_code": "q=1", "parent_ids": []}, "b": {"parent_ids": ["a"]}}')]),
     HTTPStatus.NOT_IMPLEMENTED, INVALID),
    ("entry is an array", tar_bytes([raw_entry(b"[1, 2]")]), HTTPStatus.INTERNAL_SERVER_ERROR,
     'type of argument "cached_pipeline" must be dict; got list instead'),
    ("entry is not JSON", tar_bytes([raw_entry(b"{nope")]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    # read as a text file is: CR LF counts as one character in the error's position
    ("entry with CR LF is not JSON", tar_bytes([raw_entry(b'{"a": 1,\r\n"b": }')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "Expecting value: line 2 column 6 (char 14)"),
    ("entry is not UTF-8", tar_bytes([raw_entry(b'{"\xff": 1}')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"),
    ("description is not an object", tar_bytes([raw_entry(b'{"a": [1]}')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "list indices must be integers or slices, not str"),
    # the parents are compared as set() would: its errors, in its order
    ("parent_ids is a number", tar_bytes([raw_entry(b'{"a": {"component_cell_code": "", "parent_ids": 5}}')]),
     HTTPStatus.INTERNAL_SERVER_ERROR, "'int' object is not iterable"),
    ("a parent id is a list",
     tar_bytes([raw_entry(b'{"a": {"component_cell_code": "", "parent_ids": [1, [2]]}, "b": {}}')]),
     HTTPStatus.INTERNAL_SERVER_ERROR, "unhashable type: 'list'"),
    # not UTF-8: the error counts the bytes as they are, CR LF two
    ("entry with CR LF is not UTF-8", tar_bytes([raw_entry(b'{"a": 1,\r\n"\xff": 2}')]),
     HTTPStatus.INTERNAL_SERVER_ERROR, "'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"),
    # json.loads gives up past the recursion limit: what lies deeper is never built
    ("entry nested 16 million deep", tar_bytes([raw_entry(b"[" * (16 << 20))]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "maximum recursion depth exceeded while decoding a JSON array from a unicode string"),
    ("entry with a lone CR is not JSON", tar_bytes([raw_entry(b'{"a": 1,\r"b": }')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "Expecting value: line 2 column 6 (char 14)"),
]


@pytest.mark.parametrize("archive, status, message", [c[1:] for c in READ_CASES], ids=[c[0] for c in READ_CASES])
def test_unreadable_or_unfit_archives(request, dest, archive, status, message):
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (status, message)
    # the entry is written into the destination only when the archive has one
    has_entry = status != HTTPStatus.NOT_IMPLEMENTED or "missing" in request.node.callspec.id
    assert dest.exists() == has_entry


def test_zip_archive_is_invalid(dest):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("pipeline.json", "{}")
    thread = unpack(buf.getvalue(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.NOT_IMPLEMENTED, INVALID)
    assert not dest.exists()


def test_constructor_and_check_refuse_wrong_types(dest):
    with pytest.raises(TypeError):
        CacheDecompressThread(byte_obj=io.BytesIO(b""), cache_dir=dest, dag_components={})
    with pytest.raises(TypeError):
        CacheDecompressThread(byte_obj=io.BytesIO(b""), cache_dir=None, dag_components={})
    thread = CacheDecompressThread(byte_obj=io.BytesIO(b""), cache_dir=str(dest), dag_components={})
    with pytest.raises(TypeError):
        thread._compare_pipeline_for_import(plexa_pipeline={}, cached_pipeline=[])
    assert store_unpacker.PIPELINE_JSON == "pipeline.json"
    assert CacheDecompressThread.__doc__ == "Decompress imported cache to cache directory"


def test_check_runs_with_status_ok(dest):
    # the status stays OK while the worker lays out codes (CONTINUE would have the
    # route measure the unpacking)
    slow = {"a": {"code": magics_among_statements(8)}, "b": {"code": CODE_B, "parents": ["a"]}}
    # the same code once laid out: the import goes on to unpack
    current = (("a", magics_among_statements(8).replace("x = 1", "x=1"), []), CURRENT[1])
    thread = CacheDecompressThread(
        byte_obj=io.BytesIO(tar_bytes([entry_member(slow)])), cache_dir=str(dest),
        dag_components=components(*current),
    )
    seen = []
    thread.start()
    while thread.is_alive():
        status = thread.status_code
        if layout_workers():
            seen.append(status)
        time.sleep(0.01)
    thread.join()
    assert seen and set(seen) == {HTTPStatus.OK}
    assert (thread.status_code, thread.err_msg, thread.laid_out) == (HTTPStatus.OK, None, ["a"])


LAID_OUT_A = "import os\nimport sys\n\nx = 1\n"  # CODE_A as the formatters lay it out
# Equal texts are never laid out; codes that differ as text are laid out (both codes
# of the component, in the worker) from the last entry back, until a test fails:
# (entries, answer, components whose codes were laid out)
LAYOUT_CASES = [
    ("every code equal", FITTING, (HTTPStatus.OK, None), []),
    ("one laid out otherwise", {"a": {"code": LAID_OUT_A}, "b": {"code": CODE_B, "parents": ["a"]}},
     (HTTPStatus.OK, None), ["a"]),
    ("the last one changed", {"a": {"code": LAID_OUT_A}, "b": {"code": "z = 3", "parents": ["a"]}},
     (HTTPStatus.BAD_REQUEST, CODE), ["b"]),
    ("both changed", {"a": {"code": "x = 2"}, "b": {"code": "z = 3", "parents": ["a"]}},
     (HTTPStatus.BAD_REQUEST, CODE), ["b"]),
    ("a later entry's parents decide", {"a": {"code": "x = 2"}, "b": {"code": CODE_B, "parents": []}},
     (HTTPStatus.BAD_REQUEST, STRUCTURE), []),
    ("one entry's code after its parents", {"a": {"code": CODE_A}, "b": {"code": "z = 3", "parents": []}},
     (HTTPStatus.BAD_REQUEST, CODE), ["b"]),
    # laid out in one worker, one pair after the other
    ("both laid out otherwise", {"a": {"code": LAID_OUT_A}, "b": {"code": "y=x+1", "parents": ["a"]}},
     (HTTPStatus.OK, None), ["b", "a"]),
]


@pytest.mark.parametrize("entries, answer, laid_out", [c[1:] for c in LAYOUT_CASES], ids=[c[0] for c in LAYOUT_CASES])
def test_only_codes_that_decide_the_answer_are_laid_out(dest, entries, answer, laid_out):
    before = child_pids()
    thread = unpack(tar_bytes([entry_member(entries)]), dest)
    assert (thread.status_code, thread.err_msg) == answer
    assert thread.laid_out == laid_out
    assert child_pids() <= before  # the worker ended with the check, reaped


def test_code_that_is_no_text_reaches_the_formatters(dest):
    # in the order of the entries: its TypeError ends the check before the next entry's missing key
    thread = unpack(tar_bytes([raw_entry(b'{"a": {"component_cell_code": 5, "parent_ids": []}, "b": {}}')]), dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg.startswith("format_with_isort(): incompatible function arguments.")


TOO_LARGE_CODE = (
    "Refused archive member 'pipeline.json': the code of component '{}' differs from the current code and is too "
    "large to compare; the import lays out at most 1000 tokens in one statement, 32768 weighed tokens in one code "
    "and 65536 in all"
)
# 3.6 KB, one statement of 3,601 tokens: black would take seconds and 200 MiB for it
LONG_STATEMENT = "x = a" + "[b]" * 1200 + "\n"
SPREAD = "a \n" * 40_000  # 40,000 short statements: "a\n" once laid out
# A code that cannot be laid out may have changed or not: the answer stands when
# the other tests decide it either way. (entries, current codes, answer)
UNREAD_CASES = [
    ("a long statement alone", {"a": {"code": LONG_STATEMENT}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("a long code alone", {"a": {"code": SPREAD}}, {"a": "a\n" * 40_000},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("a later change decides", {"a": {"code": LONG_STATEMENT}, "b": {"code": "z = 3", "parents": ["a"]}}, {},
     (HTTPStatus.BAD_REQUEST, CODE)),
    ("a later parent mismatch decides", {"a": {"code": LONG_STATEMENT}, "b": {"code": CODE_B, "parents": []}}, {},
     (HTTPStatus.BAD_REQUEST, STRUCTURE)),
    ("an earlier change: changed either way", {"a": {"code": "x = 2"}, "b": {"code": LONG_STATEMENT, "parents": ["a"]}},
     {}, (HTTPStatus.BAD_REQUEST, CODE)),
    ("its own parents differ: structure or code", {"a": {"code": CODE_A}, "b": {"code": LONG_STATEMENT}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("b"))),
    # the last pair is laid out; the first would take the import past its bound
    ("past the bound of an import",
     {"a": {"code": "a \n" * 31_000}, "b": {"code": "b \n" * 1000, "parents": ["a"]}},
     {"a": "a\n" * 31_000, "b": "b\n" * 1000}, (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    # a few tokens of many characters, or many lines without tokens
    ("a long comment alone", {"a": {"code": "y = 2  # " + "c" * (3 << 20)}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("a long string alone", {"a": {"code": 'y = "' + "s" * (3 << 20) + '"'}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("blank lines alone", {"a": {"code": "y = 2" + "\n" * 100_000}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("lines that IPython breaks at U+2028", {"a": {"code": "y = 2" + "\u2028" * 100_000}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("blank lines of CR", {"a": {"code": "y = 2" + "\r" * 100_000}}, {},
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"))),
    ("a long comment, a later change decides",
     {"a": {"code": "y = 2  # " + "c" * (3 << 20)}, "b": {"code": "z = 3", "parents": ["a"]}}, {},
     (HTTPStatus.BAD_REQUEST, CODE)),
]


@pytest.mark.parametrize("entries, codes, answer", [c[1:] for c in UNREAD_CASES], ids=[c[0] for c in UNREAD_CASES])
def test_codes_too_large_to_lay_out(dest, entries, codes, answer):
    dest.mkdir(parents=True)
    (dest / "old.txt").write_text("kept")
    current = [(i, codes.get(i, code), parents) for i, code, parents in CURRENT]
    thread = unpack(tar_bytes([entry_member(entries), file_member("component-a/f", b"1")]), dest, current)
    assert (thread.status_code, thread.err_msg) == answer
    current_codes = {i: code for i, code, _ in current}
    laid_out = [code for i in thread.laid_out for code in (entries[i]["code"], current_codes[i])]
    assert LONG_STATEMENT not in laid_out and not any(len(code) > 50_000 for code in laid_out)
    assert tree(dest) == {"old.txt", "pipeline.json"}


SLOW = magics_among_statements(20)  # black: about 3 s here; the weight lets it through
COSTLY = ("x = " + "a if b else " * 249 + "c\n") * 4  # black: about 90 MiB at its peak here
# The layout of one import ends at its deadline, and a worker past its memory limit is
# killed: the code it was laying out is too large to compare, with the answers of a
# code past the weight's bounds. After the deadline no code is laid out; after a
# worker was killed for its memory, a new one lays out the next. (entries, deadline,
# memory limit, answer, components laid out)
CUT_OFF_CASES = [
    ("past the deadline", {"a": {"code": SLOW}}, 1, None,
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a")), []),
    ("a code laid out before the deadline", {"a": {"code": SLOW}, "b": {"code": "y=x+1", "parents": ["a"]}}, 1,
     None, (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a")), ["b"]),
    ("a later change decides before the deadline", {"a": {"code": SLOW}, "b": {"code": "z = 3", "parents": ["a"]}},
     1, None, (HTTPStatus.BAD_REQUEST, CODE), ["b"]),
    # an earlier change would decide, but it is not laid out any more
    ("nothing laid out after the deadline", {"a": {"code": "x = 2"}, "b": {"code": SLOW, "parents": ["a"]}}, 1,
     None, (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("b")), []),
    ("past the memory limit", {"a": {"code": COSTLY}}, None, 64 << 20,
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a")), []),
    ("a new worker after the memory limit", {"a": {"code": "x = 2"}, "b": {"code": COSTLY, "parents": ["a"]}},
     None, 64 << 20, (HTTPStatus.BAD_REQUEST, CODE), ["a"]),
    ("a worker killed as it starts", {"a": {"code": "x = 2"}}, None, 1 << 20,
     (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a")), []),
]


@pytest.mark.parametrize("entries, deadline, memory, answer, laid_out", [c[1:] for c in CUT_OFF_CASES],
                         ids=[c[0] for c in CUT_OFF_CASES])
def test_layout_cut_off(dest, monkeypatch, entries, deadline, memory, answer, laid_out):
    if SANITIZED and memory and laid_out:
        pytest.skip("on the sanitizer's allocator no worker keeps within a limit this low")
    if deadline:
        monkeypatch.setattr(store_unpacker, "LAYOUT_DEADLINE_SECONDS", deadline * LAYOUT_SLOWDOWN)
    if memory:
        monkeypatch.setattr(store_unpacker, "LAYOUT_MEMORY_LIMIT", memory)
    dest.mkdir(parents=True)
    (dest / "old.txt").write_text("kept")
    before = child_pids()
    began = time.monotonic()
    thread = unpack(tar_bytes([entry_member(entries), file_member("component-a/f", b"1")]), dest)
    took = time.monotonic() - began
    assert (thread.status_code, thread.err_msg, thread.laid_out) == (*answer, laid_out)
    assert took < store_unpacker.LAYOUT_DEADLINE_SECONDS + 1.5 * LAYOUT_SLOWDOWN, took
    assert tree(dest) == {"old.txt", "pipeline.json"}
    assert child_pids() <= before  # killed and reaped


def test_layout_limits_are_module_constants(monkeypatch):
    monkeypatch.undo()  # as the module sets them, also under the sanitizer
    assert store_unpacker.LAYOUT_DEADLINE_SECONDS == 15
    assert store_unpacker.LAYOUT_MEMORY_LIMIT == 512 << 20


# A worker that cannot run fails the import with what went wrong, not as a code too large.
WORKER_FAULTS = [
    ("no interpreter", "/nonexistent/python", "[Errno 2] No such file or directory: '/nonexistent/python'"),
    ("an interpreter that ends at once", "/bin/false",
     "The layout worker of the code check ended before it was ready (exit status 1)"),
]


@pytest.mark.parametrize("executable, message", [c[1:] for c in WORKER_FAULTS], ids=[c[0] for c in WORKER_FAULTS])
def test_worker_that_cannot_run(dest, monkeypatch, executable, message):
    monkeypatch.setattr("sys.executable", executable)
    before = child_pids()
    thread = unpack(tar_bytes([entry_member({"a": {"code": "x = 2"}})]), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, message)
    assert child_pids() <= before
    # equal codes need no worker
    assert unpack(fitting_archive(), dest).status_code == HTTPStatus.OK


SERVER_THAT_DIES = """
import io, sys, time
sys.path.insert(0, sys.argv[1])
from cache_archives import CURRENT, components, entry_member, tar_bytes
from layout_workers import magics_among_statements
from zorv_plexa.server.misc import CacheDecompressThread

archive = tar_bytes([entry_member({"a": {"code": magics_among_statements(80)}})])
CacheDecompressThread(byte_obj=io.BytesIO(archive), cache_dir=sys.argv[2],
                      dag_components=components(*CURRENT)).start()
time.sleep(120)
"""


def test_worker_ends_with_the_server(tmp_path):
    # a server killed while its worker lays out a code: the worker ends too, though
    # black holds its interpreter's lock
    server = subprocess.Popen([sys.executable, "-c", SERVER_THAT_DIES, os.path.dirname(__file__), str(tmp_path / "d")])
    try:
        deadline = time.monotonic() + 60
        while not (workers := layout_workers(psutil.Process(server.pid))):
            assert server.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        worker = workers[0]
        time.sleep(1)  # black at work: its layout takes half a minute
    finally:
        server.kill()
        server.wait()

    def ended():
        try:
            return worker.status() == psutil.STATUS_ZOMBIE  # not reaped by whoever took it over
        except psutil.NoSuchProcess:
            return True

    deadline = time.monotonic() + 5
    while not ended():
        assert time.monotonic() < deadline, "the worker outlived the server"
        time.sleep(0.05)


def test_a_missing_key_outweighs_a_code_too_large(dest):
    entry = json.dumps({"a": {"component_cell_code": LONG_STATEMENT, "parent_ids": []},
                        "b": {"parent_ids": ["a"]}}).encode()
    thread = unpack(tar_bytes([raw_entry(entry)]), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.NOT_IMPLEMENTED, INVALID)


def test_parent_ids_whose_hashes_collide(dest):
    # numbers that all hash alike: a set of them takes time in the square of their count
    ids = [k * ((1 << 61) - 1) for k in range(1, 200_001)]
    entry = json.dumps({"a": {"component_cell_code": CODE_A, "parent_ids": ids},
                        "b": {"component_cell_code": CODE_B, "parent_ids": ["a", "a"]}}).encode()
    start = time.monotonic()
    thread = unpack(tar_bytes([raw_entry(entry)]), dest)
    assert time.monotonic() - start < 10
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.BAD_REQUEST, STRUCTURE)


@pytest.fixture
def outside(tmp_path):
    """A folder beside the pipelines cache that must stay as it is."""
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "sentinel.txt").write_text("keep")
    return folder


@pytest.mark.parametrize("members, culprit", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_members_are_refused(tmp_path, dest, outside, members, culprit):
    fixed = []
    for info, data in members:
        info = copy.copy(info)  # the table is shared: leave its members as they are
        info.name = info.name.format(outside=outside)
        info.linkname = info.linkname.format(outside=outside)
        fixed.append((info, data))
    culprit = culprit.format(outside=outside)
    before = tree(tmp_path)
    thread = unpack(fitting_archive(*fixed), dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert f"'{culprit}'" in thread.err_msg
    # only the destination changed, and it holds the members before the refused one
    assert {p for p in tree(tmp_path) if not p.startswith("pipelines")} == {
        p for p in before if not p.startswith("pipelines")
    }
    assert (outside / "sentinel.txt").read_text() == "keep"
    # refused before the destination was replaced: it holds only the entry
    assert tree(dest.parent) == {dest.name, f"{dest.name}/pipeline.json"}
    root = str(dest.resolve())
    for path in tree(dest):
        real = os.path.realpath(dest / path)
        assert real == root or real.startswith(root + os.sep)


def test_member_names_that_are_not_utf8(dest, outside):
    # ustar names are raw bytes: a refusal naming such a member still ends the
    # thread with its status, and an acceptable one is unpacked byte for byte
    def ustar(*members):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT,
                          encoding="utf-8", errors="surrogateescape") as tar:
            for info, data in [entry_member(FITTING), *members]:
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
        return buf.getvalue()

    thread = unpack(ustar(file_member("component-a/caf\udce9", b"1")), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "component-a" / "caf\udce9").read_bytes() == b"1"

    thread = unpack(ustar(symlink_member("out\udcff", str(outside))), dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "'out\udcff'" in thread.err_msg


def test_fifo_named_pipeline_json_is_refused_before_anything_is_written(dest):
    dest.mkdir(parents=True)
    (dest / "old.txt").write_text("kept")
    archive = tar_bytes([special_member("pipeline.json", tarfile.FIFOTYPE), file_member("component-a/f")])
    thread = unpack(archive, dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "'pipeline.json'" in thread.err_msg
    assert tree(dest) == {"old.txt"}


@pytest.mark.parametrize("kind", [tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE])
def test_root_entry_must_be_a_regular_file(dest, kind):
    archive = tar_bytes([file_member("target", b"{}"), special_member("pipeline.json", kind, linkname="target")])
    thread = unpack(archive, dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "'pipeline.json'" in thread.err_msg
    assert not dest.exists()


def test_harmless_forms_are_unpacked(dest):
    archive = fitting_archive(
        file_member("component-a/setuid", b"#!/bin/sh\n", mode=0o6755),
        dir_member("component-a/sticky", mode=0o1777),
        file_member("component-a/owned", b"1", uid=4321, gid=4321, uname="mallory", gname="mallory"),
        symlink_member("component-a/up", "../component-b/deep/result.txt"),
        hardlink_member("component-b/again.txt", "component-b/deep/result.txt"),
        symlink_member("component-b/self", "."),
        dir_member("."),
        # a later member of another kind takes an earlier one's place
        dir_member("component-a/was-folder"),
        file_member("component-a/was-folder", b"now a file"),
        file_member("component-a/was-file", b"1"),
        dir_member("component-a/was-file"),
    )
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert stat.S_IMODE((dest / "component-a" / "setuid").stat().st_mode) == 0o755
    assert stat.S_IMODE((dest / "component-a" / "sticky").stat().st_mode) == 0o777
    assert (dest / "component-a" / "owned").stat().st_uid == os.getuid()
    assert (dest / "component-a" / "up").read_bytes() == b"result"
    assert (dest / "component-a" / "was-folder").read_bytes() == b"now a file"
    assert (dest / "component-a" / "was-file").is_dir()
    assert (dest / "component-b" / "again.txt").stat().st_ino == (
        dest / "component-b" / "deep" / "result.txt"
    ).stat().st_ino


def test_links_through_40_links_are_unpacked_as_tar_unpacks_them(tmp_path, dest):
    # A way through d40 passes 40 links (d40 ... d1), the most the system follows; the table
    # of hostile members has those through 41. The link d41 -> d40 is written, as tar writes
    # it, though opening it passes one more link, its own.
    archive = fitting_archive(*link_chain(41), hardlink_member("h", "component-a/d40/f"),
                              symlink_member("component-a/s", "d40/f"))
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "h").stat().st_ino == (dest / "component-a" / "d0" / "f").stat().st_ino
    assert os.readlink(dest / "component-a" / "s") == "d40/f"
    assert os.readlink(dest / "component-a" / "d41") == "d40"
    (tmp_path / "archive.tar.gz").write_bytes(archive)
    (tmp_path / "by-tar").mkdir()
    subprocess.run(["tar", "-xzf", tmp_path / "archive.tar.gz", "-C", tmp_path / "by-tar"], check=True)
    (tmp_path / "by-tar" / "pipeline.json").unlink()  # the import keeps the entry apart
    assert snapshot(tmp_path / "by-tar") == snapshot(dest)


def sparse_archive(tmp_path):
    """A fitting archive holding one sparse file larger than the free space here."""
    source = tmp_path / "sparse-source"
    (source / "component-a").mkdir(parents=True)
    (source / "pipeline.json").write_bytes(entry_member(FITTING)[1])
    info = os.statvfs(tmp_path)
    (source / "component-a" / "huge.bin").write_bytes(b"")
    try:
        os.truncate(source / "component-a" / "huge.bin", info.f_bavail * info.f_frsize + (1 << 30))
    except OSError:
        pytest.skip("the file system takes no file that large")
    if not shutil.which("tar"):
        pytest.skip("needs GNU tar to write a sparse member")
    archive = tmp_path / "sparse.tar.gz"
    subprocess.run(["tar", "--sparse", "-czf", archive, "-C", source, "pipeline.json", "component-a"], check=True)
    return archive.read_bytes()


def _big():
    return fitting_archive(file_member("component-b/big.bin", os.urandom(300_000)))


def _declaring(size):
    """The entry, then a member whose header declares `size` bytes, then the archive's end."""
    info, _ = file_member("component-a/huge.bin")
    info.size = size
    return tar_bytes([entry_member(FITTING), (info, None)])


def _flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


LONG_HEADER = "Damaged archive member 'component-a/s.bin': its header or sparse map is longer than 1114112B"


def _pax_headers(global_size, member_size):
    """A fitting archive whose first member's pax header carries a record of `member_size`
    bytes, after a global pax header of `global_size` bytes."""
    members = fitting_members()
    members[0][0].pax_headers = {"comment": "m" * member_size}
    return tar_bytes(members, pax_headers={"comment": "g" * global_size})


# Damaged and oversized archives whose entry fits: each is refused with 500 and
# leaves the earlier import as it was (the entry is written beside it).
DAMAGED = [
    ("cut short midway", lambda tmp: _big()[: len(_big()) // 2], None),
    ("cut in the gzip trailer", lambda tmp: _big()[:-4], None),
    ("a byte changed in the data", lambda tmp: (lambda d: _flipped(d, len(d) // 2))(_big()), None),
    ("member refused midway",
     lambda tmp: fitting_archive(file_member("component-b/x", b"1"), symlink_member("component-b/up", "../../.."),
                                 file_member("component-b/after", b"2")), "'component-b/up'"),
    ("path element too long", lambda tmp: fitting_archive(file_member("component-a/" + "n" * 300, b"1")),
     "a name in its path is longer than 255 bytes, the most the file system takes"),
    ("larger than the free space", sparse_archive, "Not enough free disk space"),
    # refused at the member's header, not read on until the data runs out
    ("declares a petabyte, then ends", lambda tmp: _declaring(1 << 50),
     "Not enough free disk space to unpack the archive: its files take 11258999068"),
    ("sparse member larger than the free space",
     lambda tmp: fitting_archive(sparse_member("component-a/huge.bin", 1 << 50, [(0, b"x")])),
     "Not enough free disk space to unpack the archive: its files take 11258999068"),
    # a header that declares less than the archive stores for the member: the
    # free-space check counts no less than what is stored, and nothing is
    # written past the declared size
    ("pax size below the stored data",
     lambda tmp: fitting_archive(understated_member("component-a/lie.bin", 1024, bytes(400_000))),
     "Damaged archive member 'component-a/lie.bin': it stores data past the 1024B that its header declares"),
    ("sparse data past the declared size",
     lambda tmp: fitting_archive(sparse_member("component-a/s.bin", 1000, [(5000, b"x" * 10)])),
     "Damaged archive member 'component-a/s.bin': it stores data past the 1000B that its header declares"),
    ("sparse blocks storing more than the declared size",
     lambda tmp: fitting_archive(sparse_member("component-a/s.bin", 1000, [(0, b"x" * 512)] * 2 + [(0, b"x" * 600)])),
     "Damaged archive member 'component-a/s.bin': it stores data past the 1000B that its header declares"),
    # where each piece of a sparse file lies is kept until it is written: 16 bytes a piece
    ("sparse files of more than 1,048,576 pieces",
     lambda tmp: many_pieces_archive(21, 50_000),
     "the archive's sparse files hold more than 1048576 pieces of data"),
    # past the end-of-archive marker only tar's padding may follow
    ("more than padding after the end", lambda tmp: with_tail(fitting_members(), bytes(2 << 20)),
     "Damaged archive: more than 1048576B of data after the end of the tar archive"),
    ("another gzip member after the end",
     lambda tmp: with_tail(fitting_members(), bytes(64 << 20), second_member=True),
     "Damaged archive: more than 1048576B of data after the end of the tar archive"),
    ("padding cut short", lambda tmp: with_tail(fitting_members(), bytes(4096))[:-6], None),
    # a whole gzip stream around a tar stream that stops inside a member
    ("a tar cut inside a member's data",
     lambda tmp: gzip.compress(tar_bytes(fitting_members(file_member("component-b/big", b"z" * 5000)),
                                         mode="w")[:5120 + 1000]), "Truncated tar archive"),
    # after the gzip stream, what starts another gzip member is inflated as one
    ("the start of a gzip member after the stream", lambda tmp: fitting_archive() + b"\x1f\x8bjunk",
     "the compressed stream ends too early"),
    # one member's headers and sparse map may take 1 MiB + 64 KiB of the archive
    ("sparse map past the header bound", lambda tmp: long_map_archive(300_000), LONG_HEADER),
    # a zero block reads as the archive's end; what follows it must be zeros too
    ("a lone zero block between members",
     lambda tmp: with_zero_block(fitting_members(file_member("component-b/after.bin", b"a")), 2),
     "Damaged archive: data after the end of the tar archive, at byte 2048 of the tar stream"),
    ("a byte after the end's padding", lambda tmp: with_tail(fitting_members(), bytes(1000) + b"\x01"),
     "Damaged archive: data after the end of the tar archive, at byte "),
    # ACLs: at most 8191 entries a member, and the squares of the members' counts
    # may add up to 8191 squared
    ("an ACL one entry past the limit", lambda tmp: acl_archive("SCHILY.acl.access", "user:{}:r--", 8192),
     "Damaged archive member 'component-a/acl0.bin': its ACL is too long: 8192 entries, more than the 8191 "
     "a file system stores"),
    ("access and default ACLs past the limit together",
     lambda tmp: fitting_archive(_acls("component-a/both.bin", **{"SCHILY.acl.access": 5000, "SCHILY.acl.default": 5000})),
     "Damaged archive member 'component-a/both.bin': its ACL is too long: 10000 entries"),
    ("two members at the ACL limit", lambda tmp: acl_archive("SCHILY.acl.access", "user:{}:r--", 8191, 2),
     "Damaged archive member 'component-a/acl1.bin': its ACL is too long: with those before it, the archive's ACLs "
     "weigh more than 67092481"),
    # a Solaris ACL header is a file of its own to tar and Python's tar module, the next
    # member's ACL to the archive library: refused at the header, before any ACL is parsed
    ("Solaris ACL headers of 9,000 entries",
     lambda tmp: fitting_archive(*solaris_chain("component-a/sol.bin", *[_solaris_body(3000)] * 3)), UNFOLLOWED),
    ("the ACL of a member named by a GNU long name",
     lambda tmp: tar_bytes(fitting_members(acl_member("component-a/" + "l" * 200, "SCHILY.acl.access",
                                                      ["u:a:r"] * 9000)), mode="w:gz"),
     "Damaged archive member 'component-a/lllll"),
    # the archive library follows 32 headers for one member, its own among them
    ("32 GNU long names before a member",
     lambda tmp: fitting_archive(*[gnu_header(b"L", "component-a/x.bin")] * 32, file_member("component-a/x.bin")),
     "Damaged archive: a member has more than 31 extension headers"),
]


def _with_pax(member, headers):
    member[0].pax_headers = headers
    return member


def _acls(name, **records):
    """A file whose pax header holds each ACL record with the given count of entries."""
    return _with_pax(file_member(name), {key: ",".join(f"user:{i}:r--" for i in range(n))
                                         for key, n in records.items()})


def _solaris_body(entries):
    return solaris_acl_body([f"user:{i}:r--" for i in range(entries)])


@pytest.mark.parametrize("make, text", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_or_oversized_archive_keeps_the_earlier_import(tmp_path, dest, make, text):
    archive = make(tmp_path)
    earlier = unpack(fitting_archive(file_member("component-b/earlier.bin", os.urandom(5000))), dest)
    assert earlier.status_code == HTTPStatus.OK
    before = snapshot(dest)
    thread = unpack(archive, dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg and thread.err_msg != INVALID
    if text:
        assert text in thread.err_msg
    after = snapshot(dest)
    assert after.pop("pipeline.json")[3] == entry_member(FITTING)[1]
    assert after == before
    assert os.listdir(dest.parent) == [dest.name]  # nothing half-unpacked beside it


def test_sparse_members_are_unpacked_with_their_holes(dest):
    # regions of whole blocks but the last, as tar writes them
    small = bytearray(10_000)
    small[100:612], small[5000:5006] = b"h" * 512, b"middle"
    big = bytearray(1 << 20)  # past the size that is read whole, so written block by block
    big[0:1024], big[700_000:705_000] = b"s" * 1024, b"y" * 5000
    archive = fitting_archive(
        sparse_member("component-a/small.bin", len(small), [(100, b"h" * 512), (5000, b"middle")]),
        sparse_member("component-b/big.bin", len(big), [(0, b"s" * 1024), (700_000, b"y" * 5000)]),
    )
    assert len(archive) < 1000
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "component-a" / "small.bin").read_bytes() == small
    assert (dest / "component-b" / "big.bin").read_bytes() == big
    # the holes stay holes: its blocks on disk hold little more than its data
    assert (dest / "component-b" / "big.bin").stat().st_blocks * 512 <= 64 << 10


@pytest.mark.parametrize(
    "archive",
    [lambda: _pax_headers(0, 1_000_000), lambda: _pax_headers(30_000, 1_000_000),
     lambda: long_map_archive(70_000, data=True)],
    ids=["pax record of 1,000,000 bytes", "and a global pax header", "sparse map of 900,000 bytes"],
)
def test_long_headers_within_the_bound_are_read(dest, archive):
    thread = unpack(archive(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "component-b" / "deep" / "result.txt").read_bytes() == b"result"


# Sparse files as GNU tar writes them, in each of its sparse formats, with
# thousands of regions: unpacked byte for byte, the holes kept.
SPARSE_FORMATS = {
    "GNU old": ["--format=gnu", "--sparse"],
    "pax 0.0": ["--format=posix", "--sparse-version=0.0"],
    "pax 0.1": ["--format=posix", "--sparse-version=0.1"],
    "pax 1.0": ["--format=posix", "--sparse-version=1.0"],
}


@pytest.mark.parametrize("options", SPARSE_FORMATS.values(), ids=SPARSE_FORMATS.keys())
def test_sparse_files_from_gnu_tar(tmp_path, dest, options):
    if not shutil.which("tar"):
        pytest.skip("needs GNU tar to write a sparse member")
    source = tmp_path / "source"
    (source / "component-a").mkdir(parents=True)
    (source / "pipeline.json").write_bytes(entry_member(FITTING)[1])
    regions, step = 3000, 16 << 10
    sparse = source / "component-a" / "sparse.bin"
    with open(sparse, "wb") as f:
        for i in range(regions):
            f.seek(i * step)
            f.write(bytes([i % 251 + 1]) * 100 + i.to_bytes(4, "big"))
        f.truncate(regions * step + step)  # ends in a hole
    if sparse.stat().st_blocks * 512 >= sparse.stat().st_size // 2:
        pytest.skip("the file system here keeps no holes")
    archive = tmp_path / "sparse.tar.gz"
    subprocess.run(["tar", *options, "-czf", archive, "-C", source, "pipeline.json", "component-a"], check=True)
    thread = unpack(archive.read_bytes(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    unpacked = dest / "component-a" / "sparse.bin"
    assert unpacked.read_bytes() == sparse.read_bytes()
    assert unpacked.stat().st_blocks <= 2 * sparse.stat().st_blocks


def _split_gzip(members, at):
    plain = tar_bytes(members, mode="w")
    return gzip.compress(plain[:at]) + gzip.compress(plain[at:])


def test_padding_after_the_end_and_gzip_members(dest):
    # tar's own record padding and a little more, in the same gzip member or in a
    # next one; a tar stream that goes on from one gzip member into the next; bytes
    # after the gzip stream that start no gzip member, which are passed over
    for archive in (with_tail(fitting_members(), bytes(4096)),
                    with_tail(fitting_members(), bytes(3000), second_member=True),
                    _split_gzip(fitting_members(), 700),
                    fitting_archive() + b"trailing bytes"):
        thread = unpack(archive, dest)
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
        assert (dest / "component-b" / "deep" / "result.txt").read_bytes() == b"result"


ENTRY_LIMIT = 64 << 20
TOO_LARGE_ENTRY = "Refused archive member 'pipeline.json': its header declares {}B, past the limit of 67108864B (64 MiB)"


def _entry_declaring(size):
    info, _ = entry_member(FITTING)
    info.size = size
    return tar_bytes([(info, None)])  # the header, then the archive's end: no data


@pytest.mark.parametrize(
    "archive, size",
    [
        (tar_bytes([sparse_member("pipeline.json", 2 << 30, [(0, b"{")])]), 2 << 30),
        (tar_bytes([sparse_member("pipeline.json", ENTRY_LIMIT + 1, [(0, b"{")])]), ENTRY_LIMIT + 1),
        (_entry_declaring(20 << 30), 20 << 30),
    ],
    ids=["sparse 2 GiB", "sparse one byte past the limit", "header of 20 GiB"],
)
def test_oversized_pipeline_json_is_refused_at_its_header(dest, archive, size):
    earlier = unpack(fitting_archive(), dest)
    assert earlier.status_code == HTTPStatus.OK
    before = snapshot(dest)
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_ENTRY.format(size))
    assert snapshot(dest) == before  # not even the entry is written
    assert os.listdir(dest.parent) == [dest.name]


def test_pipeline_json_at_the_limit_is_read(dest):
    # a sparse entry of exactly the limit: read whole, its holes as zeros
    text = entry_member(FITTING)[1]
    thread = unpack(tar_bytes([sparse_member("pipeline.json", ENTRY_LIMIT, [(0, text)])]), dest)
    assert (thread.status_code, thread.err_msg) == (
        HTTPStatus.INTERNAL_SERVER_ERROR, f"Extra data: line 1 column {len(text) + 1} (char {len(text)})")
    assert (dest / "pipeline.json").stat().st_size == ENTRY_LIMIT


def test_too_large_before_the_entry_touches_nothing(dest):
    # reading stops at the oversized member, before the pipeline entry is met
    info, _ = file_member("component-a/huge.bin")
    info.size = 1 << 50
    archive = tar_bytes([(info, None), entry_member(FITTING)])
    thread = unpack(archive, dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg.startswith("Not enough free disk space to unpack the archive: its files take 1125899906842624B,")
    assert not dest.exists()


def test_headers_past_the_bound_before_the_entry_touch_nothing(dest):
    # the first member's headers: a global pax header and its own, 600,000 bytes each
    assert unpack(fitting_archive(), dest).status_code == HTTPStatus.OK
    before = snapshot(dest)
    thread = unpack(_pax_headers(600_000, 600_000), dest)
    assert (thread.status_code, thread.err_msg) == (
        HTTPStatus.INTERNAL_SERVER_ERROR, "Damaged archive: a member's header or sparse map is longer than 1114112B")
    assert snapshot(dest) == before
    assert os.listdir(dest.parent) == [dest.name]


def test_paths_as_long_as_the_system_takes_leave_the_working_directory(dest):
    # a member path of 4,095 bytes (the most the file system takes) is written
    # relative to an open folder: the process's working directory never moves,
    # not even for a moment
    start = os.getcwd()
    name = "component-a/" + "/".join(["x" * 200] * 19) + "/" + "l" * 255 + "/leaf.txt"
    assert len(name) == 4095
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            try:
                seen.add(os.getcwd())
            except OSError as err:
                seen.add(repr(err))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(3):
            thread = unpack(fitting_archive(file_member(name, b"far down")), dest)
            assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    finally:
        done.set()
        watcher.join()
    assert seen == {start} and os.getcwd() == start
    fd = os.open(dest, os.O_RDONLY)
    try:
        for part in name.split("/")[:-1]:
            fd, old = os.open(part, os.O_RDONLY, dir_fd=fd), fd
            os.close(old)
        with open(os.open("leaf.txt", os.O_RDONLY, dir_fd=fd), "rb") as f:
            assert f.read() == b"far down"
    finally:
        os.close(fd)


def test_deep_archive_under_a_low_open_files_limit(dest):
    # a folder per level is never held open: a tree far deeper than the limit
    # is unpacked, and replaced whole by the next import
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = len(os.listdir("/proc/self/fd")) + 64
    depth = limit + 500
    deep = deep_archive(depth)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        thread = unpack(deep, dest)
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
        fd = os.open(dest / "component-a", os.O_RDONLY)
        for _ in range(depth - 1):
            fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
            os.close(old)
        assert os.stat("d.txt", dir_fd=fd).st_size == len(b"bottom")
        os.close(fd)
        thread = unpack(fitting_archive(), dest)
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert tree(dest.parent) == {dest.name} | {f"{dest.name}/{p}" for p in tree(dest)}
    assert "component-a/d" not in tree(dest)


def test_destination_whose_path_is_not_utf8(tmp_path):
    """A pipelines cache below a folder whose name is not UTF-8 (a surrogate escape in
    Python) is written like any other."""
    dest = tmp_path / "caf\udce9" / "pipelines" / "pipeline-k"
    thread = unpack(fitting_archive(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "component-a" / "out.pkl").read_bytes() == b"pickle" * 100


def many_small_files_archive():
    """Small files in many folders (each written while the archive is read on), with
    later members taking earlier ones' places, big files among them, and one folder
    of more files than are ever queued at once."""
    members = []
    for f in range(60):
        members.append(dir_member(f"component-a/f{f}", mode=0o750 if f % 2 else 0o755, mtime=1_600_000_000 + f))
        for i in range(30):
            data = f"{f}/{i}".encode() * (i + 1)
            members.append(file_member(f"component-a/f{f}/s{i}", data, mode=(0o600, 0o644, 0o755)[i % 3],
                                       mtime=1_500_000_000 + f * 100 + i))
        if f == 10:
            members += [
                file_member("component-a/f3/s1", b"second"),  # the same path again
                dir_member("component-a/f5/s2"),  # a file becomes a folder ...
                file_member("component-a/f5/s2/inner", b"inside"),  # ... with a file in it
                file_member("component-a/f9/big", os.urandom(300_000)),
                file_member("component-a/f0/s0", os.urandom(300_000)),  # big, over a small one
                dir_member("component-a/empty"),
            ]
        if f == 40:
            members += [
                file_member("component-a/empty", b"a file now"),  # a folder becomes a file
                file_member("component-a/f3/s1", b"third"),
                hardlink_member("component-a/f41-link", "component-a/f3/s1"),
                symlink_member("component-a/f2/s5", "s6"),  # a link over a small file
            ]
    members.append(dir_member("component-b/crowd"))
    members += [file_member(f"component-b/crowd/c{i}", b"%d" % i) for i in range(4500)]
    return fitting_archive(*members)


def test_many_small_files_unpack_as_tar_does(tmp_path, dest):
    """Under a low open-files limit, too: the folders held open for pending writes stay few."""
    import resource

    archive = many_small_files_archive()
    expected = tmp_path / "by-tar"
    expected.mkdir()
    subprocess.run(["tar", "-xzf", "-", "-C", expected], input=archive, check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 40, hard))
    try:
        thread = unpack(archive, dest)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    got, want = snapshot(dest), snapshot(expected)
    del want["pipeline.json"]  # the entry is read, not unpacked
    assert got.keys() == want.keys()
    assert got == want
    assert os.stat(dest / "component-a" / "f41-link").st_ino == os.stat(dest / "component-a" / "f3" / "s1").st_ino


def test_failed_write_names_the_earliest_member_and_keeps_the_earlier_import(dest):
    """Files too large for the process's file-size limit fail on the writing threads;
    the first of them in archive order is named, whichever thread got there first."""
    import resource

    earlier = unpack(fitting_archive(file_member("component-b/earlier.bin", b"e" * 100)), dest)
    assert earlier.status_code == HTTPStatus.OK
    before = snapshot(dest)
    members = []
    for f in range(8):
        for i in range(20):
            too_big = (f, i) in {(2, 15), (7, 3), (5, 19)}
            members.append(file_member(f"component-a/x{f}/s{i}", b"z" * (9000 if too_big else 100)))
    archive = fitting_archive(*members)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, hard))
    try:
        thread = unpack(archive, dest)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg == "Cannot write 'component-a/x2/s15': File too large"
    after = snapshot(dest)
    assert after.pop("pipeline.json")[3] == entry_member(FITTING)[1]
    assert after == before
    assert os.listdir(dest.parent) == [dest.name]


# ACLs as writers store them import, whatever their form; they are not applied,
# the files arrive byte for byte.
POSIX_ACCESS = ["user::rw-", "user:bob:r--", "group::r--", "mask::r--", "other::r--"]
ORDINARY_ACLS = {
    "access and default, as tar --acls writes them": [
        acl_member("component-a/f.bin", "SCHILY.acl.access", POSIX_ACCESS),
        _with_pax(dir_member("component-a/sub"),
                  {"SCHILY.acl.default": "user::rwx,user:bob:r-x,group::r-x,mask::r-x,other::r-x"}),
    ],
    "with numeric ids, as libarchive writes them": [
        acl_member("component-a/f.bin", "SCHILY.acl.access",
                   ["user::rw-", "user:bob:r--:1001", "group::r--", "group:staff:rw-:50", "mask::rw-", "other::r--"]),
    ],
    "NFSv4": [
        acl_member("component-a/f.bin", "SCHILY.acl.ace",
                   ["owner@:rw-p--aARWcCos:-------:allow", "user:bob:r-----a-R-c--s:-------:allow:1001",
                    "everyone@:r-----a-R-c--s:-------:allow"]),
    ],
    "a file with 300 named users": [
        acl_member("component-a/f.bin", "SCHILY.acl.access", [f"user:{i}:r--" for i in range(300)]),
    ],
    "one ACL at the limit of 8191 entries": [
        acl_member("component-a/f.bin", "SCHILY.acl.access", [f"user:{i}:r--" for i in range(8191)]),
    ],
    "2,000 files with small ACLs": [
        acl_member(f"component-a/f{i}.bin", "SCHILY.acl.access", POSIX_ACCESS) for i in range(2000)
    ],
}


@pytest.mark.parametrize("members", ORDINARY_ACLS.values(), ids=ORDINARY_ACLS.keys())
def test_ordinary_acls_are_unpacked(dest, members):
    thread = unpack(fitting_archive(*members), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    for info, data in members:
        if info.isfile():
            assert (dest / info.name).read_bytes() == data


# Header chains that the archive library reads cheaply, whatever their bodies say
# alone: each is taken.
CHEAP_CHAINS = {
    # the archive library follows 32 headers for one member, its own among them
    "31 GNU long names, all alike, before a member":
        [*[gnu_header(b"L", "component-a/x.bin")] * 31, file_member("component-a/x.bin")],
}


@pytest.mark.parametrize("members", CHEAP_CHAINS.values(), ids=CHEAP_CHAINS.keys())
def test_header_chains_within_the_bounds_are_read(dest, members):
    thread = unpack(fitting_archive(*members), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / members[-1][0].name).read_bytes() == members[-1][1]


# The permission bits are those each member's header declares: the archive library
# sets a member's owner, group and other bits from its access ACL's "user::",
# "group::" and "other::" entries, which tar leaves alone (a group-writable file with
# a named user stores group::r-- and mask::rw-). Set-id and sticky bits still go.
MASKED = "user::rw-,user:1000:rw-,group::r--,mask::rw-,other::---"
PERMISSIONS = {
    "a file with a named user": (_with_pax(file_member("component-a/f.bin", mode=0o660), {"SCHILY.acl.access": MASKED}),
                                 0o660),
    "owner and other entries unlike the mode":
        (_with_pax(file_member("component-a/f.bin", mode=0o640), {"SCHILY.acl.access": "user::---,group::rwx,other::rwx"}),
         0o640),
    "a folder with a named user":
        (_with_pax(dir_member("component-a/sub", mode=0o770),
                   {"SCHILY.acl.access": "user::rwx,user:1000:rwx,group::r-x,mask::rwx,other::---"}), 0o770),
    "set-id and sticky bits": (_with_pax(file_member("component-a/f.bin", mode=0o7660), {"SCHILY.acl.access": MASKED}),
                               0o660),
}


@pytest.mark.parametrize("members, mode", PERMISSIONS.values(), ids=PERMISSIONS.keys())
def test_permission_bits_are_those_the_header_declares(dest, members, mode):
    members = members if isinstance(members, list) else [members]
    thread = unpack(fitting_archive(*members), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert stat.S_IMODE((dest / members[-1][0].name).lstat().st_mode) == mode


def test_acls_from_gnu_tar(tmp_path, dest):
    if not (shutil.which("tar") and shutil.which("setfacl")):
        pytest.skip("needs GNU tar and setfacl")
    source = tmp_path / "source"
    (source / "component-a" / "sub").mkdir(parents=True)
    (source / "pipeline.json").write_bytes(entry_member(FITTING)[1])
    files = {f"component-a/sub/f{i}.bin": os.urandom(100 + i) for i in range(50)}
    for name, data in files.items():
        (source / name).write_bytes(data)
    try:
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rx,g:daemon:r", source / "component-a"], check=True,
                       capture_output=True)
        subprocess.run(["setfacl", "-R", "-m", "u:nobody:r,u:daemon:rw", source / "component-a"], check=True,
                       capture_output=True)
    except subprocess.CalledProcessError:
        pytest.skip("the file system here keeps no ACLs")
    # a group-writable file with a named user: its mode shows the mask (rw-), its
    # ACL's group entry stays r--
    masked = source / "component-a" / "shared.bin"
    masked.write_bytes(b"shared")
    subprocess.run(["setfacl", "-b", masked], check=True)  # not the folder's default ACL
    masked.chmod(0o640)
    subprocess.run(["setfacl", "-m", "u:nobody:rw", masked], check=True)
    assert stat.S_IMODE(masked.stat().st_mode) == 0o660
    archive = tmp_path / "acls.tar.gz"
    subprocess.run(["tar", "--acls", "--format=posix", "-czf", archive, "-C", source, "pipeline.json", "component-a"],
                   check=True)
    assert b"SCHILY.acl.default" in gzip.decompress(archive.read_bytes())
    thread = unpack(archive.read_bytes(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    for name, data in files.items():
        assert (dest / name).read_bytes() == data
    # as tar unpacks it (ACLs not applied): the same files, modes and times
    by_tar = tmp_path / "by-tar"
    by_tar.mkdir()
    subprocess.run(["tar", "-xzf", archive, "-C", by_tar], check=True)
    want = snapshot(by_tar)
    del want["pipeline.json"]
    assert snapshot(dest) == want
    assert want["component-a/shared.bin"][1] == 0o660
