"""Cache archives made in the tests with Python's tarfile."""
import collections
import gzip
import io
import json
import os
import tarfile

from zorv_plexa_core.misc.models import ZORVPlexaComponentModel

# The refusal texts of the unpacking thread.
INVALID = "Hint: This file is an invalid cache file."
STRUCTURE = "Hint: The pipeline structure has changed."
CODE = "Hint: The component\u2019s code has changed."
# A member whose headers the tar readers (GNU tar, Python's tar module, libarchive) read apart.
UNFOLLOWED = "Damaged archive: a member's headers cannot be followed"

CODE_A = "import sys\nimport os\nx=1"
CODE_B = "y = x + 1\n"


def file_member(name, data=b"x", **fields):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = fields.pop("mode", 0o644)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, data


def special_member(name, kind, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = fields.pop("mode", 0o755 if kind == tarfile.DIRTYPE else 0o644)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, None


def dir_member(name, **fields):
    return special_member(name, tarfile.DIRTYPE, **fields)


def symlink_member(name, target):
    return special_member(name, tarfile.SYMTYPE, linkname=target, mode=0o777)


def hardlink_member(name, target):
    return special_member(name, tarfile.LNKTYPE, linkname=target)


def tar_bytes(members, mode="w:gz", pax_headers=None):
    """The archive of `members`; `pax_headers` go into a global pax header first."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode, format=tarfile.PAX_FORMAT, pax_headers=pax_headers) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def pipeline_entry(entries):
    """The pipeline entry as the export writes it: {id: {six keys}}."""
    out = {}
    for identifier, fields in entries.items():
        out[identifier] = {
            "component_name": fields.get("name", identifier),
            "component_metadata": {"tags": [], "attributes": {}},
            "component_cell_code": fields.get("code", ""),
            "component_cache_dir": fields.get("cache_dir", f"/elsewhere/{identifier}"),
            "execution_status": "successful",
            "parent_ids": fields.get("parents", []),
        }
    return json.dumps(out).encode()


def entry_member(entries):
    return file_member("pipeline.json", pipeline_entry(entries))


def components(*rows):
    """Current components: (identifier, code, [parent ids]) in graph order."""
    out = collections.OrderedDict()
    for identifier, code, parents in rows:
        out[identifier] = ZORVPlexaComponentModel(
            identifier=identifier, code=code, parents=[{"id": p} for p in parents]
        )
    return out


# The current pipeline most tests import into: a -> b.
CURRENT = (("a", CODE_A, []), ("b", CODE_B, ["a"]))
FITTING = {"a": {"code": CODE_A}, "b": {"code": CODE_B, "parents": ["a"]}}


def fitting_members(*more):
    return [
        entry_member(FITTING),
        dir_member("component-a"),
        file_member("component-a/out.pkl", b"pickle" * 100),
        dir_member("component-b"),
        file_member("component-b/deep/result.txt", b"result"),
        *more,
    ]


def fitting_archive(*more):
    return tar_bytes(fitting_members(*more))


def truncated_gzip(data, keep):
    """The first `keep` bytes of a gzip stream of `data`."""
    return gzip.compress(data)[:keep]


def tree(root):
    """Every path below `root` (relative), links not followed."""
    out = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def snapshot(folder):
    """Path -> (kind, mode, mtime, contents or link target) for everything below `folder`."""
    out = {}
    for path in tree(folder):
        full = os.path.join(folder, path)
        if os.path.islink(full):
            out[path] = ("link", os.readlink(full))
        elif os.path.isdir(full):
            out[path] = ("dir", os.stat(full).st_mode & 0o777)
        else:
            info = os.stat(full)
            with open(full, "rb") as f:
                out[path] = ("file", info.st_mode & 0o777, int(info.st_mtime), f.read())
    return out


def deep_archive(depth, leaf=b"bottom"):
    """A fitting archive whose component folder nests `depth` folders deep."""
    members = [entry_member(FITTING)]
    name = "component-a"
    for _ in range(depth):
        members.append(dir_member(name))
        name += "/d"
    members.append(file_member(name + ".txt", leaf))
    return tar_bytes(members)


def link_chain(count):
    """A file "component-a/d0/f" and the links d1 -> d0, d2 -> d1, ... d<count> -> d<count - 1>
    beside its folder: a path through d<n> passes n links."""
    return [dir_member("component-a/d0"), file_member("component-a/d0/f", b"f"),
            *[symlink_member(f"component-a/d{i}", f"d{i - 1}") for i in range(1, count + 1)]]


# Archives are untrusted: each hostile archive is refused (500, text naming the
# member) or made harmless, and nothing lands outside the destination.
HOSTILE = [
    ("traversal", [file_member("../evil.txt", b"owned")], "../evil.txt"),
    ("deep traversal", [file_member("component-a/../../evil.txt", b"owned")], "component-a/../../evil.txt"),
    ("absolute name", [file_member("{outside}/evil.txt", b"owned")], "{outside}/evil.txt"),
    ("symlink out", [symlink_member("component-a/ln", "../../..")], "component-a/ln"),
    ("absolute symlink out", [symlink_member("ln", "{outside}")], "ln"),
    ("symlink then file through it",
     [symlink_member("ln", "{outside}"), file_member("ln/evil.txt", b"owned")], "ln"),
    ("symlink inside then file through it",
     [dir_member("d"), symlink_member("ln", "d"), file_member("ln/evil.txt", b"owned")], "ln/evil.txt"),
    ("link chain leads out",
     [dir_member("d1/d2"), symlink_member("s", "d1/d2"), symlink_member("a", "s/../.."),
      symlink_member("a2", "a/..")], "a2"),
    ("link through a folder later made a link",
     [symlink_member("a", "s/.."), symlink_member("s", ".")], "s"),
    ("link through a link later made a folder",
     [dir_member("d1/d2"), symlink_member("s", "d1/d2"), symlink_member("a", "s/../.."), dir_member("s")], "s"),
    # the system follows at most 40 links in one path: past them a target is no path
    ("a target through 41 links", [dir_member("d"), symlink_member("l", "d"), symlink_member("x", "l/../" * 41 + "d")],
     "x"),
    # links that earlier members made count as often as the way passes them, as the system counts
    ("a hard link through 41 links of earlier members", [*link_chain(41), hardlink_member("h", "component-a/d41/f")],
     "h"),
    ("a link through 41 links of earlier members", [*link_chain(41), symlink_member("component-a/s", "d41/f")],
     "component-a/s"),
    ("a link whose target is a link through 41", [*link_chain(41), symlink_member("component-a/d42", "d41")],
     "component-a/d42"),
    # a link follows what its target names as it is now: "a" leads where "x" leads once "x" is replaced
    ("link through a link whose target was replaced",
     [dir_member("d1/d2/d3"), symlink_member("x", "d1/d2/d3"), symlink_member("a", "x"), symlink_member("x", "."),
      symlink_member("b", "a/../../..")], "b"),
    ("hard link out", [hardlink_member("h", "../outside-file")], "h"),
    ("absolute hard link", [hardlink_member("h", "{outside}/sentinel.txt")], "h"),
    ("hard link through a symlink",
     [symlink_member("ln", "."), hardlink_member("h", "ln/../sentinel.txt")], "h"),
    ("hard link to a symlink",
     [dir_member("x/y"), symlink_member("x/y/s", "../../z"), hardlink_member("h", "x/y/s")], "h"),
    ("FIFO", [special_member("component-a/fifo", tarfile.FIFOTYPE)], "component-a/fifo"),
    ("character device", [special_member("dev", tarfile.CHRTYPE, devmajor=1, devminor=3)], "dev"),
    ("block device", [special_member("blk", tarfile.BLKTYPE, devmajor=7, devminor=0)], "blk"),
    ("second root entry", [entry_member({"zzz": {}})], "pipeline.json"),
]


def sparse_member(name, realsize, chunks):
    """A sparse file (GNU sparse 1.0 in pax headers, as `tar --sparse` writes it) of
    `realsize` bytes holding `chunks` [(offset, bytes)], holes elsewhere. A file that
    ends in a hole ends its map with an empty region there, as tar writes it (tar
    sizes the file by its map)."""
    if not chunks or max(offset + len(data) for offset, data in chunks) < realsize:
        chunks = [*chunks, (realsize, b"")]
    sparse_map = f"{len(chunks)}\n" + "".join(f"{offset}\n{len(data)}\n" for offset, data in chunks)
    return sparse_map_member(name, realsize, sparse_map, b"".join(d for _, d in chunks))


def sparse_map_member(name, realsize, sparse_map, data=b""):
    """A GNU sparse 1.0 member of `realsize` bytes whose stored data is the map text
    `sparse_map` (entry count, then offset and length lines), padded to a block, then `data`."""
    head = sparse_map.encode()
    head += b"\0" * (-len(head) % 512)
    folder, _, leaf = name.rpartition("/")
    info, data = file_member(f"{folder}/GNUSparseFile.0/{leaf}".lstrip("/"), head + data)
    info.pax_headers = {
        "GNU.sparse.major": "1",
        "GNU.sparse.minor": "0",
        "GNU.sparse.name": name,
        "GNU.sparse.realsize": str(realsize),
    }
    return info, data


def long_map_archive(entries, data=False):
    """A fitting archive plus the sparse member "component-a/s.bin" whose map lists `entries`
    regions: empty ones of a 100-byte file (4 bytes of map an entry, a few KiB of upload per
    million; tar would read such a map otherwise, as it truncates the file at each empty
    region), or with `data` regions of a block each with a block's hole between them."""
    if data:
        sparse_map = f"{entries}\n" + "".join(f"{1024 * k}\n512\n" for k in range(entries))
        member = sparse_map_member("component-a/s.bin", 1024 * entries - 512, sparse_map, b"x" * (512 * entries))
    else:
        member = sparse_map_member("component-a/s.bin", 100, f"{entries}\n" + "0\n0\n" * entries)
    return gzip.compress(tar_bytes(fitting_members(member), mode="w"))


def understated_member(name, declared, stored):
    """A member whose pax header (SCHILY.realsize) declares `declared` bytes while
    the archive stores `stored` bytes of data for it."""
    info, data = file_member(name, stored)
    info.pax_headers = {"SCHILY.realsize": str(declared)}
    return info, data


def acl_member(name, key, entries, data=b"x"):
    """A file whose pax header carries the ACL record `key` listing `entries` (texts)."""
    info, data = file_member(name, data)
    info.pax_headers = {key: ",".join(entries)}
    return info, data


def solaris_acl_body(entries):
    """The body of a Solaris ACL header: an octal type and count, NUL, the ACL's text, NUL."""
    return f"{0o1000000 + len(entries):o}".encode() + b"\0" + ",".join(entries).encode() + b"\0"


def solaris_chain(name, *bodies, data=b"x", **fields):
    """Solaris ACL headers (type A) with the given bodies, outermost first, then the file
    they belong to (`fields` as file_member takes them), as (header, member) pairs for
    tar_bytes."""
    headers = []
    for body in bodies:
        header = tarfile.TarInfo(name)
        header.type = b"A"
        header.size = len(body)
        headers.append((header, body))
    return headers + [file_member(name, data, **fields)]


def pax_body(*records):
    """The body of a pax header holding `records` ((key, value) pairs, values as text)."""
    out = b""
    for key, value in records:
        text = f" {key}={value}\n".encode()
        length = len(text) + len(str(len(text)))
        length += len(str(length)) - len(str(len(text)))  # the length counts its own digits
        out += str(length).encode() + text
    return out


def extension_header(kind, body, name="././@LongLink"):
    """A header of type `kind` (b"x", b"L", b"K", ...) whose body is `body`, as a
    (header, member) pair for tar_bytes: it belongs to the member after it."""
    header = tarfile.TarInfo(name)
    header.type = kind
    header.size = len(body)
    return header, body


def pax_header(*records):
    """A pax extended header of `records` ((key, value) pairs) for the member after it."""
    return extension_header(b"x", pax_body(*records), name="././@PaxHeader")


def gnu_header(kind, name):
    """A GNU long name (b"L") or long link target (b"K") for the member after it."""
    return extension_header(kind, name.encode() + b"\0")


def solaris_acl_member(name, entries, data=b"x"):
    """A Solaris ACL header listing `entries`, then the file it belongs to."""
    return solaris_chain(name, solaris_acl_body(entries), data=data)


def solaris_past_inner(name, entries):
    """An outer Solaris ACL header whose body has no NUL (eight bytes, then the text of
    `entries`) over the short inner body "1000000", then the file: the archive library
    parses the outer text behind the type that the inner body left in their buffer."""
    return solaris_chain(name, b"AAAAAAAA" + ",".join(entries).encode(), b"1000000")


def acl_archive(key, entry, count, members=1):
    """A fitting archive plus `members` files "component-a/acl<i>.bin", each with an
    ACL record of `count` entries (`entry` formatted with the entry's number)."""
    entries = [entry.format(i) for i in range(count)]
    more = [acl_member(f"component-a/acl{i}.bin", key, entries) for i in range(members)]
    return fitting_archive(*more)


def with_zero_block(archive_members, before):
    """A gzip-compressed tar of the members with a zero block (a lone end-of-archive
    marker) put in front of member number `before`."""
    plain = tar_bytes(archive_members, mode="w")
    offset = tarfile.open(fileobj=io.BytesIO(plain)).getmembers()[before].offset
    return gzip.compress(plain[:offset] + bytes(512) + plain[offset:])


def with_tail(archive_members, tail, second_member=False):
    """A gzip-compressed tar of the members followed, after its end-of-archive
    marker, by `tail` inflated bytes (in the same gzip member, or in a second one)."""
    plain = tar_bytes(archive_members, mode="w")
    if second_member:
        return gzip.compress(plain) + gzip.compress(tail)
    return gzip.compress(plain + tail)


def raw_header(name, kind=b"0", size=0, *, linkname=b"", magic=b"ustar\x0000", prefix=b"", mode=0o644,
               fields=None, checksum=None):
    """One tar header block made by hand. `fields` ({offset: bytes}) overwrite what the other
    arguments wrote; the checksum is counted last, unless `checksum` gives the field's bytes."""
    as_bytes = lambda v: v.encode() if isinstance(v, str) else v
    block = bytearray(512)
    name, linkname, prefix = as_bytes(name), as_bytes(linkname), as_bytes(prefix)
    block[0:len(name)] = name
    block[100:108] = b"%07o\0" % mode
    block[108:124] = b"0000000\0" * 2
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"%011o\0" % 0
    block[156:157] = kind
    block[157:157 + len(linkname)] = linkname
    block[257:257 + len(magic)] = magic
    block[345:345 + len(prefix)] = prefix
    for at, value in (fields or {}).items():
        block[at:at + len(value)] = value
    block[148:156] = b" " * 8
    block[148:156] = checksum if checksum is not None else b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + bytes(-len(data) % 512)


def raw_member(name, data=b"", **header):
    """A member made by hand: its header (raw_header's arguments; the size is that of
    `data` unless given) and its data."""
    header.setdefault("size", len(data))
    return raw_header(name, **header) + padded(data)


def raw_pax(*records, kind=b"x"):
    """A pax header made by hand ('x', or 'g' for a global one) holding `records`."""
    body = pax_body(*records)
    return raw_header("././@PaxHeader", kind, len(body)) + padded(body)


def raw_archive(*parts, members=None):
    """A gzip-compressed tar of the fitting members (or `members`, tarfile's), then the
    hand-made `parts` (bytes), then the end-of-archive marker."""
    plain = tar_bytes(fitting_members() if members is None else members, mode="w")
    reader = tarfile.open(fileobj=io.BytesIO(plain))
    reader.getmembers()
    return gzip.compress(plain[:reader.offset] + b"".join(parts) + bytes(1024))


def many_pieces_archive(members, regions):
    """A fitting archive plus `members` sparse files "component-a/s<i>.bin", each of
    `regions` regions of a block (512 bytes, as tar writes regions) with a block's hole
    between them: a piece of data each. Compressed as it is made, so that the hundreds of
    MiB of data never lie in memory at once."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=1) as gz:
        plain = tar_bytes(fitting_members(), mode="w")
        reader = tarfile.open(fileobj=io.BytesIO(plain))
        reader.getmembers()
        gz.write(plain[:reader.offset])
        data = b"x" * (512 * regions)
        for i in range(members):
            info, head = sparse_map_member(
                f"component-a/s{i}.bin", 1024 * regions - 512,
                f"{regions}\n" + "".join(f"{1024 * k}\n512\n" for k in range(regions)))
            info.size = len(head) + len(data)
            gz.write(info.tobuf(tarfile.PAX_FORMAT))
            gz.write(head)
            gz.write(data)
            gz.write(bytes(-info.size % 512))
        gz.write(bytes(1024))
    return out.getvalue()
