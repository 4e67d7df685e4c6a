"""Names through the cache archive's export and import, byte for byte: two names that differ
only in their Unicode composition ("café" as a Mac writes it, "e" and U+0301, and as Linux
does, U+00E9) stay two files, names that are not UTF-8 stay as they are, links resolve
against the bytes, and the path limits weigh the bytes as written. Every archive is also
unpacked by `tar -xzf` in the same test: the import gives exactly the names tar gives."""
import io
import os
import shutil
import subprocess
import tarfile
import uuid
from http import HTTPStatus

import pytest

from cache_archives import (
    UNFOLLOWED,
    CURRENT,
    FITTING,
    dir_member,
    entry_member,
    extension_header,
    file_member,
    fitting_archive,
    gnu_header,
    hardlink_member,
    pax_body,
    pax_header,
    sparse_member,
    symlink_member,
    tar_bytes,
)
from test_intake_route import PIPELINES, answer, post_import
from test_store_unpacker import unpack
from zorv_plexa.server.handlers import graph_route
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

pytestmark = pytest.mark.skipif(not shutil.which("tar"), reason="needs GNU tar, the reference")

COMPOSED = "caf\u00e9.txt"  # as Linux writes it
DECOMPOSED = "cafe\u0301.txt"  # as a Mac writes it
HANGUL = "\u1100\u1161"  # two letters, which compose to the syllable U+AC00
NOT_UTF8 = b"bytes-\xff.txt"
# A surrogate pair as two three-byte forms (CESU-8): no UTF-8, yet libarchive's copy of
# UTF-8 would write the one character U+1F600 instead.
CESU8 = b"cesu-\xed\xa0\xbd\xed\xb8\x80.txt"
LIMIT = " bytes, the most the file system takes"


def b(text):
    return os.fsencode(text)


def byte_tree(root):
    """Relative path (bytes) -> ("dir",), ("link", target) or ("file", contents, link count)
    for everything below `root`, links not followed."""
    root = os.fsencode(root)
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), os.stat(path).st_nlink)
    return out


def untar(archive, folder):
    """Unpacks `archive` (bytes) with `tar -xzf` into the new `folder`; tar's process."""
    folder.mkdir(parents=True)
    path = folder.parent / (folder.name + ".tar.gz")
    path.write_bytes(archive)
    return subprocess.run(["tar", "-xzf", str(path), "-C", str(folder)], capture_output=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))


def by_tar(archive, folder):
    """What `tar -xzf` unpacks of `archive`, less the pipeline entry (which the import
    does not leave)."""
    done = untar(archive, folder)
    assert done.returncode == 0, done.stderr
    tree = byte_tree(folder)
    del tree[b"pipeline.json"]
    return tree


def same_inode(folder, *paths):
    return len({os.stat(os.path.join(os.fsencode(folder), b(p))).st_ino for p in paths}) == 1


def mac_folder(folder):
    """A cache folder as a Mac and Linux together leave one: both "café.txt", a Hangul
    folder in letters, a link to the decomposed name, names that are not UTF-8."""
    root = os.fsencode(folder)
    os.makedirs(os.path.join(root, b(HANGUL)))
    for name, data in ((b(COMPOSED), b"composed"), (b(DECOMPOSED), b"decomposed"),
                       (os.path.join(b(HANGUL), b(DECOMPOSED)), b"inside"),
                       (NOT_UTF8, b"not utf-8"), (CESU8, b"cesu-8")):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink(b(DECOMPOSED), os.path.join(root, b"to-decomposed"))
    os.symlink(os.path.join(b(HANGUL), b(DECOMPOSED)), os.path.join(root, b"into-" + b(HANGUL)))
    os.symlink(NOT_UTF8, os.path.join(root, b"to-" + NOT_UTF8))
    return folder


def cached_pipeline(folders):
    """Posts, for a new kernel id, the current pipeline with every component successful and
    cached in `folders` (identifier -> folder, or None for no folder); the kernel id."""
    kernel_id = str(uuid.uuid4())
    PIPELINES.mkdir(parents=True, exist_ok=True)
    graph_route.dag_cabinet[kernel_id] = ZORVPlexaPipelineModel(
        identifier=kernel_id,
        graph={"components": [
            {"identifier": i, "code": code, "parents": [{"id": p} for p in parents],
             "execution_status": "successful", "diskcache_status": "cached",
             "diskcache_dir": None if folders[i] is None else str(folders[i])}
            for i, code, parents in CURRENT
        ]},
    )
    return kernel_id


async def test_export_and_import_keep_every_name(jp_fetch, tmp_path):
    # exported through the endpoint, unpacked by tar and imported back: the same bytes
    source = tmp_path / "cache"
    folders = {"a": mac_folder(source / "a"), "b": source / "b"}
    folders["b"].mkdir()
    kernel_id = cached_pipeline(folders)
    try:
        exported = await jp_fetch("zorv-plexa", "cache", "export",
                                  params={"kernel_id": kernel_id, "ipynb_name": "nb.ipynb"})
        assert exported.code == 200
        with tarfile.open(fileobj=io.BytesIO(exported.body), encoding="utf-8", errors="surrogateescape") as tar:
            members = {m.name.encode("utf-8", "surrogateescape"): m for m in tar}
        for name in (COMPOSED, DECOMPOSED, HANGUL):
            assert b"component-a/" + b(name) in members
        assert members[b"component-a/to-decomposed"].linkname == DECOMPOSED
        # names that are not UTF-8 say so, as they always did
        assert members[b"component-a/" + NOT_UTF8].pax_headers["hdrcharset"] == "BINARY"
        assert members[b"component-a/" + CESU8].pax_headers["hdrcharset"] == "BINARY"
        assert "hdrcharset" not in members[b"component-a/" + b(DECOMPOSED)].pax_headers

        expected = {b"component-a/" + path: what for path, what in byte_tree(folders["a"]).items()}
        expected[b"component-a"] = expected[b"component-b"] = ("dir",)
        assert by_tar(exported.body, tmp_path / "by-tar") == expected

        code, response = await post_import(
            jp_fetch, [("kernel_id", kernel_id)], [("cache_archive", "nb-diskcache.tar.gz", exported.body)]
        )
        dest = PIPELINES / f"pipeline-{kernel_id}"
        assert (code, answer(response)) == (200, {"message": "Success.", "result": str(dest)})
        assert byte_tree(dest) == expected
    finally:
        graph_route.dag_cabinet.pop(kernel_id, None)
        shutil.rmtree(PIPELINES / f"pipeline-{kernel_id}", ignore_errors=True)


def source_folder(tmp_path):
    """A pipeline entry and a component folder for tar to pack: both "café.txt", a hard and
    a symbolic link to the decomposed one, a Hangul folder, a long decomposed name (a GNU
    long name, a pax path) and a sparse file under a decomposed name (GNU.sparse.name)."""
    source = tmp_path / "source"
    folder = mac_folder(source / "component-a")
    (source / "pipeline.json").write_bytes(entry_member(FITTING)[1])
    root = os.fsencode(folder)
    os.link(os.path.join(root, b(DECOMPOSED)), os.path.join(root, b"hard"))
    long_name = os.path.join(root, b("e\u0301" * 40), b"long.txt")
    os.mkdir(os.path.dirname(long_name))
    with open(long_name, "wb") as f:
        f.write(b"long")
    with open(os.path.join(root, b("sparse-" + DECOMPOSED)), "wb") as f:
        f.seek(1 << 20)
        f.write(b"sparse")
        f.truncate(3 << 20)
    return source


def gnu_tar(*options):
    def write(tmp_path):
        out = tmp_path / "gnu.tar.gz"
        subprocess.run(["tar", *options, "--sort=name", "-czf", str(out), "-C", str(source_folder(tmp_path)),
                        "pipeline.json", "component-a"], check=True, capture_output=True)
        return out.read_bytes()
    return write


def python_tar(form):
    """Python's tar module writes the members one by one: both "café.txt", a symbolic and a
    hard link to the decomposed one, a file under the composed name of a folder whose
    decomposed name is a link (two paths, not one through a link), a sparse file whose real
    name is decomposed, a name that is not UTF-8."""
    members = [
        entry_member(FITTING),
        dir_member("component-a"),
        file_member("component-a/" + COMPOSED, b"composed"),
        file_member("component-a/" + DECOMPOSED, b"decomposed"),
        symlink_member("component-a/to-decomposed", DECOMPOSED),
        hardlink_member("component-a/hard", "component-a/" + DECOMPOSED),
        dir_member("component-a/" + HANGUL),
        file_member("component-a/" + HANGUL + "/" + DECOMPOSED, b"inside"),
        dir_member("component-a/sub"),
        symlink_member("component-a/cafe\u0301", "sub"),
        file_member("component-a/caf\u00e9/x.txt", b"in a folder"),
        file_member("component-a/" + os.fsdecode(NOT_UTF8), b"not utf-8"),
        file_member("component-a/" + "e\u0301" * 40 + "/long.txt", b"long"),
    ]
    if form == tarfile.PAX_FORMAT:
        members.append(sparse_member("component-a/sparse-" + DECOMPOSED, 3000, [(2997, b"abc")]))

    def write(tmp_path):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", format=form) as tar:
            for info, data in members:
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
        return buf.getvalue()
    return write


WRITERS = {
    "tar --format=posix": gnu_tar("--format=posix", "--sparse", "--sparse-version=1.0"),
    "tar --format=gnu": gnu_tar("--format=gnu", "--sparse"),
    "Python's tar module, pax": python_tar(tarfile.PAX_FORMAT),
    "Python's tar module, GNU": python_tar(tarfile.GNU_FORMAT),
}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_archives_of_other_writers_import_as_tar_unpacks_them(tmp_path, write):
    archive = write(tmp_path)
    expected = by_tar(archive, tmp_path / "by-tar")
    dest = tmp_path / "pipelines" / "pipeline-k"
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert byte_tree(dest) == expected
    # what tar gives, spelt out: two files, the links' own targets
    unpacked = byte_tree(dest / "component-a")
    assert (unpacked[b(COMPOSED)][1], unpacked[b(DECOMPOSED)][1]) == (b"composed", b"decomposed")
    assert unpacked[b"to-decomposed"] == ("link", b(DECOMPOSED))
    assert same_inode(dest / "component-a", "hard", DECOMPOSED)
    assert unpacked[b(HANGUL) + b"/" + b(DECOMPOSED)][1] == b"inside"


# Names whose bytes pass the file system's limits, though their composed forms would
# not: refused as tar fails on them. (members, the end of the message)
PAST_THE_LIMITS = {
    "a name of 360 bytes (120 decomposed letters)":
        ([file_member("component-a/" + "e\u0301" * 120, b"x")],
         "a name in its path is longer than 255" + LIMIT),
    "a path of 4,107 bytes (16 names of 85 decomposed letters)":
        ([file_member("component-a/" + "/".join(["e\u0301" * 85] * 16), b"x")],
         "its path is longer than 4095" + LIMIT),
    "a link target of 4,101 bytes": ([symlink_member("component-a/ln", "e\u0301" * 1367)],
                                     "its link target is longer than 4095" + LIMIT),
    "a hard link target of 4,101 bytes":
        ([file_member("component-a/f"), hardlink_member("component-a/h", "component-a/" + "e\u0301/" * 1022 + "f")],
         "its hard link target is longer than 4095" + LIMIT),
}


@pytest.mark.parametrize("members, message", PAST_THE_LIMITS.values(), ids=PAST_THE_LIMITS.keys())
def test_limits_weigh_the_bytes_as_written(tmp_path, members, message):
    archive = fitting_archive(*members)
    assert untar(archive, tmp_path / "by-tar").returncode != 0
    thread = unpack(archive, tmp_path / "dest")
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg.endswith(message), thread.err_msg


# Headers from which tar, Python's tar module and libarchive would take different names
# are refused, however little the names differ.
UNFOLLOWED_NAMES = {
    "a GNU long name and a pax path that differ in composition":
        [gnu_header(b"L", "component-a/" + COMPOSED), pax_header(("path", "component-a/" + DECOMPOSED)),
         file_member("component-a/short")],
    "a pax path, then a GNU long name":
        [pax_header(("path", "component-a/" + DECOMPOSED)), gnu_header(b"L", "component-a/" + COMPOSED),
         file_member("component-a/short")],
    "a GNU long link and a pax linkpath that differ":
        [gnu_header(b"K", COMPOSED), pax_header(("linkpath", DECOMPOSED)), symlink_member("component-a/l", "x")],
    "a path in a global header":
        [extension_header(b"g", pax_body(("path", "component-a/" + COMPOSED)), name="././@PaxHeader"),
         file_member("component-a/short")],
    "an empty pax path": [pax_header(("path", "")), file_member("component-a/short")],
    "a pax path holding a NUL": [pax_header(("path", "component-a/a\0b")), file_member("component-a/short")],
}


@pytest.mark.parametrize("members", UNFOLLOWED_NAMES.values(), ids=UNFOLLOWED_NAMES.keys())
def test_names_the_readers_take_differently_are_refused(tmp_path, members):
    thread = unpack(fitting_archive(*members), tmp_path / "dest")
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, UNFOLLOWED)


def test_names_given_twice_alike_are_followed(tmp_path):
    # the same bytes in a GNU long name and a pax path, a long link and a linkpath
    long_name = "component-a/" + "e\u0301" * 40
    archive = fitting_archive(
        gnu_header(b"L", long_name), pax_header(("path", long_name)), file_member("component-a/short", b"long"),
        gnu_header(b"K", DECOMPOSED), pax_header(("linkpath", DECOMPOSED)), symlink_member("component-a/l", "x"),
    )
    expected = by_tar(archive, tmp_path / "by-tar")
    dest = tmp_path / "dest"
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert byte_tree(dest) == expected
    assert byte_tree(dest / "component-a")[b(long_name[len("component-a/"):])][1] == b"long"
