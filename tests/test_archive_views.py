"""One archive, one view. GNU tar, Python's tar module and libarchive (which the import
reads with) take some headers in different ways: a volume label's body, a hard link's size,
a prefix under a magic that is not POSIX's, types that only some of them know, numbers in
forms that only some of them read, sparse maps that tar places otherwise. An archive that
they would read apart is refused; one they read alike is unpacked as `tar -xzf` and Python's
tar module unpack it. Every archive here is unpacked by both in the same test."""
import contextlib
import gzip
import io
import os
import shutil
import socket
import stat
import subprocess
import tarfile
from http import HTTPStatus

import pytest

from cache_archives import (
    CODE,
    CODE_A,
    FITTING,
    INVALID,
    UNFOLLOWED,
    dir_member,
    entry_member,
    file_member,
    fitting_archive,
    fitting_members,
    hardlink_member,
    padded,
    pax_body,
    pipeline_entry,
    raw_archive,
    raw_header,
    raw_member,
    raw_pax,
    sparse_map_member,
    sparse_member,
    symlink_member,
    tar_bytes,
)
from test_archive_names import byte_tree, cached_pipeline, untar
from test_intake_route import PIPELINES, answer, post_import
from test_store_unpacker import unpack
from zorv_plexa.server.handlers import graph_route

pytestmark = pytest.mark.skipif(not shutil.which("tar"), reason="needs GNU tar, the reference")

OUT = "component-a/out.pkl"  # a file of the fitting archive
GNU = b"ustar  \x00"  # GNU tar's magic (and version)
DAMAGED_TAR = "Damaged tar archive"


def plain(members):
    """The tar bytes of tarfile `members`, without the end-of-archive marker."""
    data = tar_bytes(members, mode="w")
    reader = tarfile.open(fileobj=io.BytesIO(data))
    reader.getmembers()
    return data[:reader.offset]


def region(offset, size):
    """An old GNU sparse map entry: offset and size, 12 octal bytes each."""
    return b"%011o\0%011o\0" % (offset, size)


def old_sparse(name, real_size, regions, data, extension_blocks=(), kind=b"S", magic=GNU):
    """An old GNU sparse member: `regions` (region() entries) in its header, the rest in
    `extension_blocks` (lists of entries), then its stored `data`."""
    fields = {386 + 24 * i: entry for i, entry in enumerate(regions)}
    fields[482] = bytes([bool(extension_blocks)])
    fields[483] = b"%011o\0" % real_size
    blocks = b""
    for i, entries in enumerate(extension_blocks):
        block = bytearray(512)
        for k, entry in enumerate(entries):
            block[24 * k:24 * k + 24] = entry
        block[504] = i + 1 < len(extension_blocks)
        blocks += bytes(block)
    return raw_header(name, kind, len(data), magic=magic, fields=fields) + blocks + padded(data)


def with_checksum(header, text):
    """`header` with its checksum field replaced by `text`, the sum counted as tar counts it
    (or as old tars did, with signed bytes, when `text` is a function of both sums)."""
    blanked = header[:148] + b" " * 8 + header[156:]
    sums = sum(blanked), sum(c - 256 if c > 127 else c for c in blanked)
    return header[:148] + text(*sums) + header[156:]


def by_tar(archive, folder):
    """tar's exit status and what `tar -xzf` unpacks of `archive`."""
    done = untar(archive, folder)
    return done.returncode, byte_tree(folder)


def by_python(archive, folder):
    """What Python's tar module unpacks of `archive` (what it unpacked when it stops)."""
    folder.mkdir(parents=True)
    try:
        with tarfile.open(fileobj=io.BytesIO(archive)) as reader:
            reader.extractall(folder)
    except (tarfile.TarError, OSError, ValueError, KeyError, OverflowError):
        pass
    return byte_tree(folder)


def hidden_in_a_label():
    hidden = raw_member("component-a/hidden", b"secret")
    return raw_archive(raw_header("label", b"V", len(hidden)), hidden)


def two_pipelines():
    # what libarchive reads: the label's body, a pipeline that fits and a file, then a
    # hard link whose data covers a second pipeline and file, which tar reads
    first = plain(fitting_members()) + raw_member("component-a/first", b"1st")
    second = (raw_member("pipeline.json", pipeline_entry({"zzz": {}})) +
              raw_member("component-a/second", b"2nd"))
    return gzip.compress(raw_header("label", b"V", len(first)) + first + raw_pax(("linkpath", OUT)) +
                         raw_header("component-a/h", b"1", len(second), linkname=OUT) + second + bytes(1024))


# Archives that the readers take apart, each refused: (archive, "tar and Python" where
# `tar -xzf` and Python's tar module themselves unpack different trees, None where
# libarchive alone reads otherwise[, the message when it is not the unfollowed headers':
# libarchive's, where it refuses what tar takes]).
APART = {
    # GNU tar skips a volume label and its body, Python's tar module writes it as a file,
    # libarchive reads its body as members
    "a volume label whose body holds a member": (hidden_in_a_label, "tar and Python"),
    "a volume label whose body holds a pipeline, then a hard link whose size covers another":
        (two_pipelines, "tar and Python"),
    "a volume label without a body": (lambda: gzip.compress(raw_header("label", b"V") + plain(fitting_members()) +
                                                          bytes(1024)), "tar and Python"),
    # libarchive obeys a hard link's size after a pax header, tar and Python pass over none
    "a hard link with a size after a pax header, then a member":
        (lambda: raw_archive(raw_pax(("mtime", "1")), raw_header("component-a/h", b"1", 512, linkname=OUT),
                             raw_member("component-a/smuggled", b"s")), None),
    "a hard link with a pax size": (lambda: raw_archive(raw_pax(("size", "512")), raw_header("component-a/h", b"1",
                                                                                               linkname=OUT),
                                                        raw_member("component-a/smuggled", b"s")), None),
    # tar takes the prefix under the POSIX magic "ustar\0" alone, libarchive under any
    # "ustar", Python's tar module under any magic
    "a prefix under the magic ustarX00": (lambda: raw_archive(raw_member("x.bin", b"p", magic=b"ustarX00",
                                                                         prefix="component-a")), "tar and Python"),
    "a prefix under the magic 'ustar 00'": (lambda: raw_archive(raw_member("x.bin", b"p", magic=b"ustar 00",
                                                                           prefix="component-a")), "tar and Python"),
    "prefix bytes on a GNU header": (lambda: raw_archive(raw_member("x.bin", b"p", magic=GNU, prefix="component-a")),
                                     "tar and Python"),
    "prefix bytes on an old tar header": (lambda: raw_archive(raw_member("x.bin", b"p", magic=b"",
                                                                         prefix="component-a")), "tar and Python"),
    # types that only some readers know
    "a multi-volume continuation (M)": (lambda: raw_archive(raw_member("component-a/m.bin", b"m", kind=b"M",
                                                                       magic=GNU)), "tar and Python"),
    "a GNU dump folder (D)": (lambda: raw_archive(raw_member("component-a/d", b"Yx\0\0", kind=b"D", magic=GNU)),
                              "tar and Python"),
    "a vendor type (Q) whose name ends in '/'": (lambda: raw_archive(raw_member("component-a/q/", kind=b"Q")), None),
    "a Solaris ACL (A) named apart from its member":
        (lambda: raw_archive(raw_member("component-a/acl", b"1000001\0user::rw-\0", kind=b"A"),
                             raw_member("component-a/f.bin", b"f")), None),
    # numbers that the readers read apart
    "a size after a NUL": (lambda: raw_archive(raw_member("component-a/n.bin", b"n" * 600,
                                                          fields={124: b"\x000000001130\0"})), "tar and Python"),
    "a size written 0o1": (lambda: raw_archive(raw_member("component-a/o.bin", b"o", fields={124: b"0o1" + bytes(9)})),
                           "tar and Python"),
    # tar fails on a field of blanks to its end and skips a member whose size is so written
    "a size of blanks": (lambda: raw_archive(raw_member("component-a/e.bin", fields={124: b" " * 12})),
                         "tar and Python"),
    "a size in base 256 that only libarchive reads": (lambda: raw_archive(raw_member(
        "component-a/b.bin", b"b", fields={124: b"\x81" + (1).to_bytes(11, "big")})), None, "Tar entry size overflow"),
    "a user id of letters": (lambda: raw_archive(raw_member("component-a/u.bin", b"u", fields={108: b"abc" + bytes(5)}),
                                                 raw_member("component-a/after", b"a")), "tar and Python"),
    # tar refuses an owner past 32 bits, Python's tar module fails on one as root
    "a group id past 32 bits": (lambda: raw_archive(raw_member("component-a/g.bin", b"g",
                                                               fields={116: b"\x80" + (1 << 40).to_bytes(7, "big")})),
                                None),
    "a pax user id past 32 bits": (lambda: raw_archive(raw_pax(("uid", str(1 << 40))), raw_member("component-a/u", b"u")),
                                   None),
    # tar refuses an id or a pax time that it cannot read (and exits 2, though the tree it
    # writes is the same): one rule for them wherever they stand
    "a user id of blanks": (lambda: raw_archive(raw_member("component-a/u.bin", b"u", fields={108: b" " * 8})), None),
    "a user id of -1 in a global pax header": (lambda: raw_archive(raw_pax(("uid", "-1"), kind=b"g"),
                                                                   raw_member("component-a/u", b"u")), None),
    "a user id past 32 bits in a global pax header": (lambda: raw_archive(raw_pax(("uid", str(1 << 32)), kind=b"g"),
                                                                          raw_member("component-a/u", b"u")), None),
    "a group id of letters in a global pax header": (lambda: raw_archive(raw_pax(("gid", "abc"), kind=b"g"),
                                                                         raw_member("component-a/g", b"g")), None),
    "a pax ctime that is no time": (lambda: raw_archive(raw_pax(("ctime", "x")), raw_member("component-a/c", b"c")),
                                    None),
    "a pax atime that is no time": (lambda: raw_archive(raw_pax(("atime", "x")), raw_member("component-a/a", b"a")),
                                    None),
    "a checksum that tar reads after a NUL": (lambda: raw_archive(with_checksum(
        raw_header("component-a/c.bin", size=1), lambda u, s: b"\0%06o " % u) + padded(b"c")), "tar and Python",
                                               DAMAGED_TAR),
    # (libarchive's own answer: it takes the block for no header)
    "a header whose checksum fails, between members":
        (lambda: raw_archive(raw_member("component-a/bad", b"x", checksum=b"0000000\0"),
                             raw_member("component-a/after", b"a")), "tar and Python", DAMAGED_TAR),
    # data that tar passes over and the others do not, or the other way round
    "a symbolic link with a size": (lambda: raw_archive(raw_header("component-a/l", b"2", 512, linkname="out.pkl"),
                                                        raw_member("component-a/smuggled", b"s")), None),
    "a folder with a pax size": (lambda: raw_archive(raw_pax(("size", "512")), raw_header("component-a/d", b"5"),
                                                     raw_member("component-a/smuggled", b"s")), None),
    "a file whose name ends in '/'": (lambda: raw_archive(raw_member("component-a/f/")), "tar and Python"),
    "a pax path ending in '/' on a file": (lambda: raw_archive(raw_pax(("path", "component-a/p/")),
                                                               raw_member("component-a/p")), "tar and Python"),
    "an old tar's folder with data": (lambda: raw_archive(raw_member("component-a/v/", b"v" * 600, kind=b"\0", magic=b""),
                                                          raw_member("component-a/after", b"a")), "tar and Python"),
    # bodies read with their padding (tar and Python) or without (libarchive)
    "a GNU long name without a NUL, its padding not NULs":
        (lambda: raw_archive(raw_header("././@LongLink", b"L", 20) + b"component-a/long-nam" + b"e-more" + bytes(486),
                             raw_member("component-a/short", b"s")), None),
    "a pax record in a pax header's padding":
        (lambda: raw_archive(raw_header("././@PaxHeader", b"x", 11) + padded(pax_body(("mtime", "1"),
                                                                                        ("path", "component-a/p"))),
                             raw_member("component-a/short", b"s")), "tar and Python"),
    # Python's tar module takes the last of a GNU.sparse.name and a path, tar and libarchive
    # the sparse name (taken as tar takes it on a GNU 1.0 sparse member, as GNU tar writes it)
    "a path after a GNU.sparse.name": (lambda: raw_archive(raw_pax(("GNU.sparse.name", "component-a/sparse-name"),
                                                                   ("path", "component-a/path")),
                                                           raw_member("component-a/short", b"s")), "tar and Python"),
    # pax records
    "two pax headers": (lambda: raw_archive(raw_pax(("mtime", "1")), raw_pax(("mtime", "2")),
                                            raw_member("component-a/two", b"2")), None),
    "a size in a global pax header": (lambda: raw_archive(raw_pax(("size", "512"), kind=b"g"),
                                                          raw_member("component-a/g", b"g"),
                                                          raw_member("component-a/after", b"a")), None),
    "a pax size that is no plain number": (lambda: raw_archive(raw_pax(("size", "1x")), raw_member("component-a/s", b"s")),
                                           "tar and Python"),
    # the modification time the file gets: tar keeps the header's where it cannot read the
    # record, libarchive takes its first digits (and adds a fraction to a negative time)
    "a pax time that is no plain number": (lambda: raw_archive(raw_pax(("mtime", "1e9")),
                                                               raw_member("component-a/t", b"t")), None),
    "a time in a global pax header": (lambda: raw_archive(raw_pax(("mtime", "1000000000"), kind=b"g"),
                                                          raw_member("component-a/t", b"t")), None),
    # Python's tar module fails at an extension header that belongs to no member
    "a global pax header before the end": (lambda: raw_archive(raw_pax(("comment", "last"), kind=b"g")), None),
    "a malformed pax record": (lambda: raw_archive(raw_header("././@PaxHeader", b"x", 19) +
                                                   padded(b"19 mtime=1\n12 x=y\n"), raw_member("component-a/m", b"m")),
                               None),
    "SCHILY.realsize past the data": (lambda: raw_archive(raw_pax(("SCHILY.realsize", "100")),
                                                          raw_member("component-a/r", b"abc")), None),
    "a Solaris sparse map": (lambda: raw_archive(raw_pax(("SUN.holesdata", " 0 3")), raw_member("component-a/h", b"abc")),
                             None),
    # sparse maps: tar sizes the file by its last region and reads each region from a
    # block of its own; libarchive also reads lines of comment and empty lines
    "a sparse map that ends before the real size":
        (lambda: fitting_archive(sparse_map_member("component-a/s.bin", 1000, "1\n10\n2\n", b"ab")),
         "tar and Python"),
    "a sparse map with an empty region before others":
        (lambda: fitting_archive(sparse_map_member("component-a/s.bin", 1000, "3\n0\n0\n10\n2\n1000\n0\n", b"ab")),
         None),
    "a sparse map whose regions end inside a block":
        (lambda: fitting_archive(sparse_member("component-a/s.bin", 10_000, [(100, b"head"), (5000, b"middle")])),
         "tar and Python"),
    "a sparse map with a line of comment":
        (lambda: fitting_archive(sparse_map_member("component-a/s.bin", 1000, "#\n2\n10\n2\n1000\n0\n", b"ab")),
         "tar and Python"),
    "old GNU sparse fields on a regular file":
        (lambda: raw_archive(raw_member("component-a/r.bin", b"ab", magic=GNU,
                                        fields={386: region(10, 2), 483: b"%011o\0" % 1000})), None),
    "an old GNU sparse member under the POSIX magic":
        (lambda: raw_archive(old_sparse("component-a/s.bin", 1000, [region(0, 2), region(1000, 0)], b"ab",
                                        magic=b"ustar\x0000")), "tar and Python"),
    "an old GNU sparse map whose header ends early, with an extension block":
        (lambda: raw_archive(old_sparse("component-a/s.bin", 2048, [b"\0" * 24, region(0, 512)], b"x" * 1024,
                                        [[region(1024, 512), region(2048, 0)]])), "tar and Python"),
    "a pax 0.0 sparse record hidden in another record's value":
        (lambda: raw_archive(raw_pax(("GNU.sparse.size", "1000"), ("GNU.sparse.numblocks", "2"),
                                     ("comment", "\n7 GNU.sparse.offset=500\n"), ("GNU.sparse.offset", "10"),
                                     ("GNU.sparse.numbytes", "2"), ("GNU.sparse.offset", "1000"),
                                     ("GNU.sparse.numbytes", "0")), raw_member("component-a/s.bin", b"ab")),
         "tar and Python"),
}


@pytest.mark.parametrize("make, apart, message", [(*row, UNFOLLOWED)[:3] for row in APART.values()],
                         ids=APART.keys())
def test_archives_the_readers_take_apart_are_refused(tmp_path, dest, make, apart, message):
    archive = make()
    tar_status, tar_tree = by_tar(archive, tmp_path / "by-tar")
    python_tree = by_python(archive, tmp_path / "by-python")
    if apart:
        assert tar_tree != python_tree
    earlier = unpack(fitting_archive(), dest)
    assert earlier.status_code == HTTPStatus.OK
    before = byte_tree(dest)
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, message)
    after = byte_tree(dest)
    after.pop(b"pipeline.json", None)  # the archive's, when it was read before the refusal
    assert after == before


def gnu_sparse_extended():
    # an old GNU sparse member of six regions: four in its header, two in an extension block
    regions = [region(1024 * k, 512) for k in range(6)]
    return raw_archive(old_sparse("component-a/s.bin", 6 * 1024, regions[:4], b"r" * 3072, [regions[4:] +
                                                                                         [region(6 * 1024, 0)]]))


# Archives at the same edges that the readers take alike: unpacked as tar unpacks them.
ALIKE = {
    "a hard link whose target is only in a pax linkpath":
        lambda: raw_archive(raw_pax(("linkpath", OUT)), raw_header("component-a/h", b"1")),
    "a hard link with a size in a GNU archive":
        lambda: raw_archive(raw_header("component-a/h", b"1", 512, linkname=OUT, magic=GNU),
                            raw_member("component-a/after", b"a", magic=GNU)),
    # types that none of them knows are files to all three (tar warns as it writes them)
    "an old GNU names member (N)": lambda: raw_archive(raw_member("component-a/n.bin", b"n" * 600, kind=b"N",
                                                                  magic=GNU), raw_member("component-a/after", b"a")),
    "a vendor type (Q)": lambda: raw_archive(raw_member("component-a/q.bin", b"q" * 600, kind=b"Q"),
                                             raw_member("component-a/after", b"a")),
    "a folder with a size in its header": lambda: raw_archive(raw_header("component-a/d", b"5", 512),
                                                              raw_member("component-a/after", b"a")),
    "a prefix under the POSIX magic": lambda: raw_archive(raw_member("x.bin", b"p", prefix="component-a")),
    "an old tar's folder and a file in it": lambda: raw_archive(raw_member("component-a/v/", kind=b"\0", magic=b"",
                                                                           mode=0o755),
                                                                raw_member("component-a/v/f", b"in", kind=b"\0",
                                                                           magic=b"")),
    "a size in base 256": lambda: raw_archive(raw_member("component-a/b.bin", b"big",
                                                         fields={124: b"\x80" + (3).to_bytes(11, "big")})),
    "a size after blanks": lambda: raw_archive(raw_member("component-a/s.bin", b"abc", fields={124: b"         3 \0"})),
    "a size after a tab": lambda: raw_archive(raw_member("component-a/t.bin", b"t", fields={124: b"\t0000000001\0"})),
    "a checksum of eight digits": lambda: raw_archive(with_checksum(raw_header("component-a/c.bin", size=1),
                                                                    lambda u, s: b"%08o" % u) + padded(b"c")),
    "a checksum counted with signed bytes": lambda: raw_archive(with_checksum(raw_header("component-a/caf\xe9", size=1),
                                                                              lambda u, s: b"%06o\0 " % s) + padded(b"c")),
    "a Solaris extended header (X)": lambda: raw_archive(raw_pax(("path", "component-a/x"), kind=b"X"),
                                                         raw_member("component-a/short", b"x")),
    "a comment in a global pax header": lambda: raw_archive(raw_pax(("comment", "made here"), kind=b"g"),
                                                            raw_member("component-a/g", b"g")),
    "an old GNU sparse member with an extension block": gnu_sparse_extended,
    "a pax 0.0 sparse member": lambda: raw_archive(raw_pax(
        ("GNU.sparse.size", "1000"), ("GNU.sparse.numblocks", "2"), ("GNU.sparse.offset", "10"),
        ("GNU.sparse.numbytes", "2"), ("GNU.sparse.offset", "1000"), ("GNU.sparse.numbytes", "0")),
        raw_member("component-a/s.bin", b"ab")),
    "a GNU 1.0 sparse member whose made-up path follows its name (Python names it by the path)":
        lambda: raw_archive(raw_pax(("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                                    ("GNU.sparse.name", "component-a/s.bin"), ("GNU.sparse.realsize", "1000"),
                                    ("path", "component-a/GNUSparseFile.1/s.bin")),
                            raw_member("component-a/GNUSparseFile.1/s.bin", padded(b"2\n10\n2\n1000\n0\n") + b"ab")),
    "a pax 0.1 sparse member": lambda: raw_archive(raw_pax(
        ("GNU.sparse.size", "1000"), ("GNU.sparse.numblocks", "2"), ("GNU.sparse.map", "10,2,1000,0")),
        raw_member("component-a/s.bin", b"ab")),
}


TAR_VIEW = "a GNU 1.0 sparse member whose made-up path follows its name (Python names it by the path)"


@pytest.mark.parametrize("make", ALIKE.values(), ids=ALIKE.keys())
def test_archives_the_readers_take_alike_are_unpacked_as_tar_unpacks_them(tmp_path, dest, make):
    archive = make()
    tar_status, tar_tree = by_tar(archive, tmp_path / "by-tar")
    assert tar_status == 0
    python_tree = by_python(archive, tmp_path / "by-python")
    if make is ALIKE[TAR_VIEW]:
        assert python_tree != tar_tree and b"component-a/GNUSparseFile.1/s.bin" in python_tree
    else:
        assert python_tree == tar_tree
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    del tar_tree[b"pipeline.json"]
    assert byte_tree(dest) == tar_tree


@contextlib.asynccontextmanager
async def imported(jp_fetch, archive):
    """Imports `archive` through the server for a new kernel whose posted pipeline the fitting
    archive fits; gives the answer's status and JSON and the kernel's import folder, and drops
    both afterwards."""
    kernel_id = cached_pipeline({"a": None, "b": None})
    dest = PIPELINES / f"pipeline-{kernel_id}"
    try:
        code, response = await post_import(jp_fetch, [("kernel_id", kernel_id)],
                                           [("cache_archive", "cache.tar.gz", archive)])
        yield code, answer(response), dest
    finally:
        graph_route.dag_cabinet.pop(kernel_id, None)
        shutil.rmtree(dest, ignore_errors=True)


def written_files(root):
    """Relative path -> (permission bits, modification time in ns, contents) of every regular
    file below `root`, and the folders' paths (their times are the extraction's to tar)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    out[rel] = (stat.S_IMODE(st.st_mode), st.st_mtime_ns, f.read())
            else:
                out[rel] = stat.S_IFMT(st.st_mode)
    return out


# A numeric field with no digit: NULs alone, or blanks that a NUL ends (after at most one
# NUL), is 0 to tar, libarchive and Python's tar module alike; blanks to the field's end are
# tar's error ("Blanks in header where numeric ... value expected", exit 2: it skips the
# member for a size, writes mode 07777 or time -1), 0 to the others.
NUMERIC_FIELDS = {"mode": (100, 8), "uid": (108, 8), "gid": (116, 8), "size": (124, 12), "mtime": (136, 12)}
NO_DIGIT = {
    "NULs": (lambda n: bytes(n), True),
    "blanks ended by a NUL": (lambda n: b" " * (n - 1) + b"\0", True),
    "a NUL, blanks, a NUL": (lambda n: b"\0" + b"\t" * (n - 2) + b"\0", True),
    "blanks to the end": (lambda n: b" " * n, False),
    "a NUL, then blanks to the end": (lambda n: b"\0" + b" " * (n - 1), False),
}


@pytest.mark.parametrize("form", NO_DIGIT, ids=list(NO_DIGIT))
@pytest.mark.parametrize("field", NUMERIC_FIELDS, ids=list(NUMERIC_FIELDS))
def test_numeric_fields_without_digits(tmp_path, dest, field, form):
    at, length = NUMERIC_FIELDS[field]
    make, taken = NO_DIGIT[form]
    data = b"" if field == "size" else b"data"  # a size of 0 stores no data
    archive = raw_archive(raw_member("component-a/x.bin", data, mode=0o640,
                                     fields={136: b"%011o\0" % 1_000_000_000, at: make(length)}),
                          raw_member("component-a/after", b"after"))
    done = untar(archive, tmp_path / "by-tar")
    thread = unpack(archive, dest)
    if not taken:
        assert done.returncode == 2 and b"Blanks in header where numeric" in done.stderr
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, UNFOLLOWED)
        return
    assert (done.returncode, done.stderr) == (0, b"")
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    by_tar = written_files(tmp_path / "by-tar")
    del by_tar["pipeline.json"]
    assert written_files(dest) == by_tar
    expected = {"mode": (0, 10**18, b"data"), "size": (0o640, 10**18, b""), "mtime": (0o640, 0, b"data")}
    assert by_tar["component-a/x.bin"] == expected.get(field, (0o640, 10**18, b"data"))
    assert by_python(archive, tmp_path / "by-python") == byte_tree(tmp_path / "by-tar")


def node_portable(name, data=b"", kind=b"0", mode=0o644, mtime=1_700_000_000):
    """A member as node tar (npm's `tar` package, run with `portable: true`) writes it: each
    number in octal digits padded with zeros and ended by a blank and a NUL; the user and
    group ids, owner names and device numbers, which it leaves out, as NULs."""
    def octal(value, length):
        digits = b"%o" % value
        return (digits if len(digits) == length - 1 else digits.rjust(length - 2, b"0") + b" ") + b"\0"
    block = bytearray(512)
    block[0:min(len(name), 100)] = name[:100]
    block[100:108] = octal(mode, 8)
    block[124:136] = octal(len(data), 12)
    block[136:148] = octal(mtime, 12)
    block[156:157] = kind
    block[257:265] = b"ustar\x0000"
    block[148:156] = b" " * 8
    block[148:156] = octal(sum(block), 8)
    return bytes(block) + padded(data)


def node_portable_pax(name, mtime):
    """node tar's pax header for a name past 100 bytes: the path and the time in seconds, its
    own header as portable as the member's, its device numbers 0."""
    body = pax_body(("path", name.decode()), ("mtime", str(mtime)))
    header = bytearray(node_portable(b"PaxHeader/" + name.rsplit(b"/", 1)[-1][:89], body, kind=b"x"))
    header[329:345] = b"000000 \0" * 2
    header[148:156] = b" " * 8
    header[148:156] = b"%06o \0" % sum(header[:512])
    return bytes(header)


async def test_an_archive_of_node_tars_portable_mode_imports_as_tar_unpacks_it(jp_fetch, tmp_path):
    long_name = b"component-b/" + b"long-folder/" * 9 + b"result.txt"
    plain_tar = b"".join([
        node_portable(b"pipeline.json", pipeline_entry(FITTING)),
        node_portable(b"component-a/", kind=b"5", mode=0o755),
        node_portable(b"component-a/out.pkl", b"pickle" * 100, mode=0o600, mtime=1_600_000_000),
        node_portable(b"component-b/", kind=b"5", mode=0o755),
        node_portable_pax(long_name, "1700000000.5"),
        node_portable(long_name, b"result"),
    ]) + bytes(1024)
    archive = gzip.compress(plain_tar)
    with tarfile.open(fileobj=io.BytesIO(archive)) as reader:
        assert {(m.name, m.uid, m.gid) for m in reader.getmembers()} == {
            (n, 0, 0) for n in ("pipeline.json", "component-a", "component-a/out.pkl", "component-b",
                                long_name.decode())}
    done = untar(archive, tmp_path / "by-tar")
    assert (done.returncode, done.stderr) == (0, b"")
    async with imported(jp_fetch, archive) as (code, response, dest):
        assert (code, response) == (200, {"message": "Success.", "result": str(dest)})
        by_tar = written_files(tmp_path / "by-tar")
        del by_tar["pipeline.json"]
        assert written_files(dest) == by_tar
        assert by_tar["component-a/out.pkl"] == (0o600, 1_600_000_000 * 10**9, b"pickle" * 100)
        assert by_tar[long_name.decode()] == (0o644, 1_700_000_000_500_000_000, b"result")


# Pax times: tar and libarchive read seconds, a '.' and the fraction's first nine digits, and
# pass over what follows (tar fails on a value that starts otherwise, and keeps the header's
# time: 0 here); libarchive adds a negative time's fraction; Python's tar module reads a float
# (0 for what is none). The forms that give all three one time are taken, the others refused.
# (value, the times tar and Python's tar module give in seconds, whether it is taken)
PAX_TIMES = {
    "seconds ending in '.'": ("5.", (5, 5), True),
    "blanks after the time": ("1.5 \t", (1.5, 1.5), True),
    "a negative time with a fraction of zeros": ("-7.00", (-7, -7), True),
    "an exponent": ("1e3", (1, 1000), False),
    "an underscore": ("1_0", (1, 10), False),
    "letters after the digits": ("7x", (7, 0), False),
    "a plus sign": ("+1", (0, 1), False),
    "seventeen digits of fraction": ("1." + "9" * 17, (1.999999999, 2), False),
    "a negative time with a fraction (libarchive: -0.5)": ("-1.5", (-1.5, -1.5), False),
}


@pytest.mark.parametrize("value, times, taken", PAX_TIMES.values(), ids=PAX_TIMES.keys())
def test_pax_times(tmp_path, dest, value, times, taken):
    archive = raw_archive(raw_pax(("mtime", value)), raw_member("component-a/t", b"t", fields={136: bytes(12)}))
    untar(archive, tmp_path / "by-tar")
    by_python(archive, tmp_path / "by-python")
    read = tuple(os.stat(root / "component-a" / "t").st_mtime_ns for root in (tmp_path / "by-tar",
                                                                               tmp_path / "by-python"))
    assert read == tuple(round(t * 10**9) for t in times)
    thread = unpack(archive, dest)
    if taken:
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
        assert os.stat(dest / "component-a" / "t").st_mtime_ns == read[0]
    else:
        assert (thread.status_code, thread.err_msg) == (HTTPStatus.INTERNAL_SERVER_ERROR, UNFOLLOWED)


@pytest.fixture
def dest(tmp_path):
    return tmp_path / "pipelines" / "pipeline-k"


# The import folder's root and names that end in "/.": the pipeline entry is written at the
# root by every later import, also one that is refused, so nothing may make a folder of it;
# "x/." names the folder "x", where only a folder may stand (tar fails anything else there).
ROOT_ENTRY_FOLDERS = {
    "a file below the root 'pipeline.json'": file_member("pipeline.json/x", b"x"),
    "a folder named './pipeline.json'": dir_member("./pipeline.json"),
}


@pytest.mark.parametrize("member", ROOT_ENTRY_FOLDERS.values(), ids=ROOT_ENTRY_FOLDERS.keys())
def test_nothing_makes_a_folder_of_the_root_entry(tmp_path, dest, member):
    archive = fitting_archive(member)
    thread = unpack(archive, dest)
    name = member[0].name.rstrip("/")
    assert (thread.status_code, thread.err_msg) == (
        HTTPStatus.INTERNAL_SERVER_ERROR,
        f"Refused archive member '{name}': it makes 'pipeline.json' at the root a folder")
    assert (dest / "pipeline.json").is_file()
    # a later import that is refused after its entry gives its own answer
    changed = tar_bytes([entry_member({"a": {"code": CODE_A}, "b": {"code": "y = 2", "parents": ["a"]}})])
    later = unpack(changed, dest)
    assert (later.status_code, later.err_msg) == (HTTPStatus.BAD_REQUEST, CODE)
    assert (dest / "pipeline.json").read_bytes() == entry_member(
        {"a": {"code": CODE_A}, "b": {"code": "y = 2", "parents": ["a"]}})[1]


# The root entry's place is one place however a member spells its path: any member but the
# entry that lands there (a file, a link, a hard link; before the entry or after it) is refused,
# or `tar -xzf` and the import folder would hold a pipeline that no check read.
_LONG_ROOT = "./" + "/" * 120 + "pipeline.json"
SECOND_ROOT_ENTRIES = {
    "a file './pipeline.json' after the entry": ("./pipeline.json", lambda: fitting_archive(
        file_member("./pipeline.json", pipeline_entry({"zzz": {}})))),
    "a file './pipeline.json' before the entry": ("./pipeline.json", lambda: tar_bytes(
        [file_member("./pipeline.json", pipeline_entry({"zzz": {}}))] + fitting_members())),
    "a file './/pipeline.json'": (".//pipeline.json", lambda: fitting_archive(file_member(".//pipeline.json", b"{}"))),
    "a file '././pipeline.json'": ("././pipeline.json", lambda: fitting_archive(
        file_member("././pipeline.json", b"{}"))),
    "a pax path './pipeline.json'": ("./pipeline.json", lambda: raw_archive(
        raw_pax(("path", "./pipeline.json")), raw_member("component-a/other", b"{}"))),
    "a GNU long name of 120 slashes": (_LONG_ROOT, lambda: raw_archive(
        raw_header("././@LongLink", b"L", len(_LONG_ROOT) + 1, magic=GNU) + padded(_LONG_ROOT.encode() + b"\0"),
        raw_member("component-a/short", b"{}", magic=GNU))),
    "a symbolic link './pipeline.json'": ("./pipeline.json", lambda: fitting_archive(
        symlink_member("./pipeline.json", "component-a"))),
    "a hard link './pipeline.json'": ("./pipeline.json", lambda: fitting_archive(
        hardlink_member("./pipeline.json", OUT))),
    "a second 'pipeline.json'": ("pipeline.json", lambda: fitting_archive(file_member("pipeline.json", b"{}"))),
}


@pytest.mark.parametrize("name, make", SECOND_ROOT_ENTRIES.values(), ids=SECOND_ROOT_ENTRIES.keys())
def test_only_the_entry_lands_on_the_root_pipeline_json(tmp_path, dest, name, make):
    archive = make()
    earlier = unpack(fitting_archive(file_member("component-a/earlier", b"e")), dest)
    assert earlier.status_code == HTTPStatus.OK
    before = byte_tree(dest)
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (
        HTTPStatus.INTERNAL_SERVER_ERROR, f"Refused archive member '{name}': a second 'pipeline.json' at the root")
    after = byte_tree(dest)
    assert after.pop(b"pipeline.json") == ("file", entry_member(FITTING)[1], 1)
    assert after == before


def test_an_entry_spelled_otherwise_is_no_entry(tmp_path, dest):
    # "./pipeline.json" alone is what `tar -czf x.tar.gz -C folder .` writes: not the entry
    dest.mkdir(parents=True)
    (dest / "kept").write_text("earlier")
    thread = unpack(tar_bytes([file_member("./pipeline.json", pipeline_entry(FITTING))] + fitting_members()[1:]), dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.NOT_IMPLEMENTED, INVALID)
    assert byte_tree(dest) == {b"kept": ("file", b"earlier", 1)}


DOT_NAMES = {
    "a file": file_member("component-a/x/.", b"f"),
    "a symbolic link to '..'": symlink_member("component-a/x/.", ".."),
    "a hard link": hardlink_member("component-a/x/.", "component-a/out.pkl"),
}


@pytest.mark.parametrize("member", DOT_NAMES.values(), ids=DOT_NAMES.keys())
def test_only_a_folder_is_named_folder_dot(tmp_path, dest, member):
    archive = fitting_archive(dir_member("component-a/x"), file_member("component-a/x/in", b"in"), member)
    done = untar(archive, tmp_path / "by-tar")
    assert done.returncode != 0 and (tmp_path / "by-tar" / "component-a" / "x" / "in").read_bytes() == b"in"
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (
        HTTPStatus.INTERNAL_SERVER_ERROR,
        "Refused archive member 'component-a/x/.': its name ends in '/.', which names the folder it is in, "
        "and it is no folder")
    # a folder so named is the folder itself
    archive = fitting_archive(dir_member("component-a/x"), file_member("component-a/x/in", b"in"),
                              dir_member("component-a/x/.", mode=0o700))
    thread = unpack(archive, dest)
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert stat.S_IMODE((dest / "component-a" / "x").stat().st_mode) == 0o700
    assert (dest / "component-a" / "x" / "in").read_bytes() == b"in"


# Archives that a user packs by hand with GNU tar: naming the entry and the component folders
# makes an archive that imports, whatever tar's blocking factor (its last record is padded with
# zeros: 10 KiB records by default, 32 KiB at -b 64, 1 MiB at -b 2048); packing the folder as
# "." names the entry "./pipeline.json", which is no entry.
def hand_packed(tmp_path, *names, options=()):
    folder = tmp_path / "cache"
    (folder / "component-a").mkdir(parents=True)
    (folder / "component-b" / "deep").mkdir(parents=True)
    (folder / "pipeline.json").write_bytes(pipeline_entry(FITTING))
    (folder / "component-a" / "out.pkl").write_bytes(b"pickle" * 100)
    (folder / "component-b" / "deep" / "result.txt").write_bytes(b"result")
    archive = tmp_path / "hand.tar.gz"
    subprocess.run(["tar", "-czf", str(archive), *options, "-C", str(folder), *names], check=True)
    return archive.read_bytes()


@pytest.mark.parametrize("options, record", [((), 10240), (("-b", "64"), 32 << 10), (("-b", "2048"), 1 << 20)],
                         ids=["default records", "-b 64", "-b 2048"])
async def test_archives_packed_by_tar_import_as_tar_unpacks_them(jp_fetch, tmp_path, options, record):
    archive = hand_packed(tmp_path, "pipeline.json", "component-a", "component-b", options=options)
    assert len(gzip.decompress(archive)) == record  # one record, mostly padding
    async with imported(jp_fetch, archive) as (code, response, dest):
        assert (code, response) == (200, {"message": "Success.", "result": str(dest)})
        tar_status, tar_tree = by_tar(archive, tmp_path / "by-tar")
        assert tar_status == 0
        del tar_tree[b"pipeline.json"]
        assert byte_tree(dest) == tar_tree


async def test_a_folder_packed_as_dot_has_no_entry(jp_fetch, tmp_path):
    archive = hand_packed(tmp_path, ".")
    with tarfile.open(fileobj=io.BytesIO(archive)) as reader:
        assert "./pipeline.json" in reader.getnames()
    async with imported(jp_fetch, archive) as (code, response, dest):
        assert (code, response) == (501, {"message": INVALID, "result": ""})
        assert not dest.exists()


# Every export imports back: a cache folder may hold FIFOs, sockets and devices, which hold
# no data of a cache; the export leaves them out.
async def test_an_export_of_a_folder_with_special_files_imports_back(jp_fetch, tmp_path):
    folder = tmp_path / "cache-a"
    (folder / "sub").mkdir(parents=True)
    data = os.urandom(5000)
    (folder / "out.pkl").write_bytes(data)
    (folder / "sub" / "more.bin").write_bytes(b"more")
    os.mkfifo(folder / "progress.fifo")
    os.mkfifo(folder / "sub" / "deeper.fifo")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(folder / "worker.sock"))
    specials = {"progress.fifo", "sub/deeper.fifo", "worker.sock"}
    if os.geteuid() == 0:  # making a device takes root's rights
        os.mknod(folder / "null", stat.S_IFCHR | 0o600, os.makedev(1, 3))
        os.mknod(folder / "loop", stat.S_IFBLK | 0o600, os.makedev(7, 0))
        specials |= {"null", "loop"}
    kernel_id = cached_pipeline({"a": folder, "b": None})
    try:
        exported = await jp_fetch("zorv-plexa", "cache", "export",
                                  params={"kernel_id": kernel_id, "ipynb_name": "nb.ipynb"})
        assert exported.code == 200
        with tarfile.open(fileobj=io.BytesIO(exported.body)) as reader:
            names = reader.getnames()
        assert not {"component-a/" + name for name in specials} & set(names)
        code, response = await post_import(
            jp_fetch, [("kernel_id", kernel_id)], [("cache_archive", "nb-diskcache.tar.gz", exported.body)])
        dest = PIPELINES / f"pipeline-{kernel_id}"
        assert (code, answer(response)) == (200, {"message": "Success.", "result": str(dest)})
        assert byte_tree(dest / "component-a") == {
            b"out.pkl": ("file", data, 1), b"sub": ("dir",), b"sub/more.bin": ("file", b"more", 1)}
    finally:
        listener.close()
        graph_route.dag_cabinet.pop(kernel_id, None)
        shutil.rmtree(PIPELINES / f"pipeline-{kernel_id}", ignore_errors=True)
