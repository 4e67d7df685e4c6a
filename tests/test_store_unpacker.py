import copy
import io
import os
import stat
import subprocess
import tarfile
import zipfile
from http import HTTPStatus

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
    hardlink_member,
    special_member,
    symlink_member,
    tar_bytes,
    tree,
    HOSTILE,
)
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
        fitting_archive(extra, file_member("./pipeline.json", b"not the root one"), file_member(long_name, b"pax")),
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
        "pipeline.json",  # from the member "./pipeline.json", which is not the root entry
    } | {long_name.rsplit("/", i)[0] for i in range(11)}
    assert (dest / long_name).read_bytes() == b"pax"
    assert (dest / "component-a" / "out.pkl").read_bytes() == b"pickle" * 100
    assert (dest / "pipeline.json").read_bytes() == b"not the root one"


def test_wipe_goes_on_past_what_cannot_be_deleted(dest):
    # one undeletable file early in the folder must not keep the rest of an
    # earlier import in place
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
    finally:
        subprocess.run(["chattr", "-i", str(stuck / "f")], check=True)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert {p for p in tree(dest) if not p.startswith("component-")} == {"0-stuck", "0-stuck/f"}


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
    ("entry is not UTF-8", tar_bytes([raw_entry(b'{"\xff": 1}')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"),
    ("description is not an object", tar_bytes([raw_entry(b'{"a": [1]}')]), HTTPStatus.INTERNAL_SERVER_ERROR,
     "list indices must be integers or slices, not str"),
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


def test_damage_after_the_first_members_is_a_general_failure(dest):
    archive = fitting_archive(file_member("component-b/big.bin", os.urandom(300_000)))
    thread = unpack(archive[: len(archive) - 100_000], dest)
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg and thread.err_msg != INVALID
    # the check had passed: the destination holds what was unpacked before the damage
    assert (dest / "component-a" / "out.pkl").exists()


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


def test_check_runs_with_status_ok(dest, monkeypatch):
    seen = []
    original = store_unpacker.format_with_black

    def black(*, code):
        seen.append(thread.status_code)
        return original(code=code)

    monkeypatch.setattr(store_unpacker, "format_with_black", black)
    thread = CacheDecompressThread(
        byte_obj=io.BytesIO(fitting_archive()), cache_dir=str(dest), dag_components=components(*CURRENT)
    )
    thread.start()
    thread.join()
    assert seen and set(seen) == {HTTPStatus.OK}
    assert thread.status_code == HTTPStatus.OK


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
    assert (dest / "component-a" / "out.pkl").exists()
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
    )
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert stat.S_IMODE((dest / "component-a" / "setuid").stat().st_mode) == 0o755
    assert stat.S_IMODE((dest / "component-a" / "sticky").stat().st_mode) == 0o777
    assert (dest / "component-a" / "owned").stat().st_uid == os.getuid()
    assert (dest / "component-a" / "up").read_bytes() == b"result"
    assert (dest / "component-b" / "again.txt").stat().st_ino == (
        dest / "component-b" / "deep" / "result.txt"
    ).stat().st_ino


def test_destination_whose_path_is_not_utf8(tmp_path):
    """A pipelines cache below a folder whose name is not UTF-8 (a surrogate escape in
    Python) is written like any other."""
    dest = tmp_path / "caf\udce9" / "pipelines" / "pipeline-k"
    thread = unpack(fitting_archive(), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert (dest / "component-a" / "out.pkl").read_bytes() == b"pickle" * 100
