"""The cache packing thread and the archives it writes, read back with Python's tarfile,
the tar program and gzip."""
import gzip
import os
import random
import subprocess
import tarfile
import threading
import time
import zlib

import pytest

from zorv_plexa.server.misc import CacheCompressThread
from zorv_plexa.server.misc.store_packer import PIPELINE_JSON

LONG_NAME = "n" * 40 + "/" + "m" * 130 + ".bin"  # a file name longer than the ustar name field


def pack(tarfile_path, pipeline_info, cache_info):
    thread = CacheCompressThread(
        tarfile_path=str(tarfile_path), pipeline_info=pipeline_info, cache_info=cache_info
    )
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    assert thread.is_stopped()
    return thread


def single_gzip_member(path):
    """The decompressed bytes; fails unless the file is exactly one gzip stream."""
    raw = open(path, "rb").read()
    d = zlib.decompressobj(wbits=31)
    data = d.decompress(raw) + d.flush()
    assert d.eof and d.unused_data == b""
    return data


@pytest.fixture
def cache_tree(tmp_path):
    """A pipeline entry and two component cache folders with all kinds of members."""
    pipeline = tmp_path / "work" / "pipeline.json"
    pipeline.parent.mkdir()
    pipeline.write_text('{"c1": {"component_cell_code": "print(\\"\\u00e9\\")"}}')

    one = tmp_path / "cache-one"
    (one / "sub" / "deep").mkdir(parents=True)
    (one / "empty").mkdir()
    (one / "b.txt").write_text("bee\n")
    (one / "a.txt").write_text("ay\n")
    (one / "Z.txt").write_text("upper case sorts first\n")
    os.chmod(one / "a.txt", 0o640)
    rng = random.Random(5)
    # Several compressor blocks: compressible text, then incompressible bytes.
    big = b"".join(b"line %d of some cached output\n" % i for i in range(40000))
    big += rng.randbytes(700_000)
    (one / "sub" / "deep" / "big.bin").write_bytes(big)
    (one / "sub" / "run.sh").write_text("#!/bin/sh\n")
    os.chmod(one / "sub" / "run.sh", 0o755)
    os.symlink("../a.txt", one / "sub" / "link")
    os.symlink("/definitely/not/there", one / "dangling")
    long_file = one / LONG_NAME
    long_file.parent.mkdir()
    long_file.write_bytes(b"long")
    (one / "caf\u00e9-\u6570\u636e.txt").write_text("non-ascii name")
    # Its time first: once it is another owner's, only root's rights could change that.
    os.utime(one / "b.txt", (1_600_000_000, 1_600_000_000))
    os.chown(one / "b.txt", 4321, 4322)
    os.utime(one / "dangling", (1_600_000_000, 1_600_000_000), follow_symlinks=False)
    os.utime(one / "a.txt", ns=(1_600_000_000_250_000_000, 1_600_000_000_250_000_000))

    two = tmp_path / "cache-two"
    two.mkdir()  # an empty cache folder
    return {"pipeline": pipeline, "one": one, "two": two, "big": big}


def test_archive_members_order_and_metadata(tmp_path, cache_tree):
    archive = tmp_path / "work" / "out-diskcache.tar.gz"
    thread = pack(
        archive,
        {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON},
        [
            {"dirpath": str(cache_tree["one"]), "arcname": "component-c1"},
            {"dirpath": str(cache_tree["two"]), "arcname": "component-c2"},
        ],
    )
    assert thread.error() is None
    single_gzip_member(archive)

    long_dir = LONG_NAME.split("/")[0]
    expected = [
        "pipeline.json",
        "component-c1",
        "component-c1/Z.txt",
        "component-c1/a.txt",
        "component-c1/b.txt",
        "component-c1/caf\u00e9-\u6570\u636e.txt",
        "component-c1/dangling",
        "component-c1/empty",
        f"component-c1/{long_dir}",
        f"component-c1/{LONG_NAME}",
        "component-c1/sub",
        "component-c1/sub/deep",
        "component-c1/sub/deep/big.bin",
        "component-c1/sub/link",
        "component-c1/sub/run.sh",
        "component-c2",
    ]
    with tarfile.open(archive, "r:gz") as tf:
        members = tf.getmembers()
        assert [m.name for m in members] == expected
        by_name = {m.name: m for m in members}

        link = by_name["component-c1/sub/link"]
        assert link.issym() and link.linkname == "../a.txt"
        assert by_name["component-c1/dangling"].linkname == "/definitely/not/there"
        assert by_name["component-c1/empty"].isdir()
        assert by_name["component-c2"].isdir()

        assert by_name["component-c1/a.txt"].mode == 0o640
        assert by_name["component-c1/sub/run.sh"].mode == 0o755
        b = by_name["component-c1/b.txt"]
        assert (b.uid, b.gid, b.mtime) == (4321, 4322, 1_600_000_000)
        a_stat = os.stat(cache_tree["one"] / "a.txt")
        a = by_name["component-c1/a.txt"]
        assert a.uid == a_stat.st_uid
        if a_stat.st_uid == 0:
            assert (a.uname, a.gname) == ("root", "root")

        # Extended headers only where ustar cannot hold the value: here a whole-second
        # modification time fits, a fraction of a second does not.
        assert by_name["component-c1/b.txt"].pax_headers == {}
        assert by_name["component-c1/dangling"].pax_headers == {}
        a_ns = a_stat.st_mtime_ns
        assert a_ns % 10**9 != 0
        assert a.pax_headers == {"mtime": "%d.%s" % (a_ns // 10**9, ("%09d" % (a_ns % 10**9)).rstrip("0"))}
        assert a.mtime == pytest.approx(a_ns / 1e9)
        assert by_name[f"component-c1/{LONG_NAME}"].pax_headers["path"] == f"component-c1/{LONG_NAME}"
        assert "path" in by_name["component-c1/caf\u00e9-\u6570\u636e.txt"].pax_headers

        assert tf.extractfile("component-c1/sub/deep/big.bin").read() == cache_tree["big"]
        assert tf.extractfile(f"component-c1/{LONG_NAME}").read() == b"long"
        assert tf.extractfile("pipeline.json").read() == cache_tree["pipeline"].read_bytes()

    # The tar program reads the same members and content.
    listing = subprocess.run(
        ["tar", "-tzf", str(archive)], check=True, capture_output=True, text=True
    )
    assert [n.rstrip("/") for n in listing.stdout.splitlines()] == expected
    assert listing.stderr == ""
    out = tmp_path / "extracted"
    out.mkdir()
    # Owners as the extracting user's (tar as root would give b.txt away first, then fail to set
    # its mode without root's rights).
    subprocess.run(["tar", "-xzf", str(archive), "--no-same-owner", "-C", str(out)], check=True)
    assert (out / "component-c1" / "sub" / "deep" / "big.bin").read_bytes() == cache_tree["big"]
    assert os.readlink(out / "component-c1" / "sub" / "link") == "../a.txt"
    assert (out / "component-c1" / "caf\u00e9-\u6570\u636e.txt").read_text() == "non-ascii name"
    assert os.listdir(out / "component-c2") == []
    # And plain gzip takes the stream as one.
    subprocess.run(["gzip", "-t", str(archive)], check=True)


def test_archive_inside_its_own_folder_is_left_out(tmp_path, cache_tree):
    archive = cache_tree["two"] / "self.tar.gz"
    thread = pack(archive, {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON},
                  [{"dirpath": str(cache_tree["two"]), "arcname": "component-c2"}])
    assert thread.error() is None
    with tarfile.open(archive) as tf:
        assert tf.getnames() == ["pipeline.json", "component-c2"]


def test_empty_cache_list_and_replaced_file(tmp_path, cache_tree):
    archive = tmp_path / "out.tar.gz"
    archive.write_bytes(b"old content that must not survive" * 1000)
    thread = pack(archive, {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON}, [])
    assert thread.error() is None
    data = single_gzip_member(archive)
    assert data.endswith(b"\0" * 1024) and b"old content" not in data
    with tarfile.open(archive) as tf:
        assert tf.getnames() == ["pipeline.json"]


def test_missing_arcname_uses_the_path_without_leading_separators(tmp_path, cache_tree):
    archive = tmp_path / "out.tar.gz"
    thread = pack(archive, {"filepath": str(cache_tree["pipeline"])},
                  [{"dirpath": str(cache_tree["two"])}])
    assert thread.error() is None
    with tarfile.open(archive) as tf:
        assert tf.getnames() == [
            str(cache_tree["pipeline"]).lstrip("/"),
            str(cache_tree["two"]).lstrip("/"),
        ]


def test_folder_missing_midway_keeps_what_was_written_and_reports_it(tmp_path, cache_tree):
    archive = tmp_path / "out.tar.gz"
    missing = tmp_path / "gone"
    thread = pack(
        archive,
        {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON},
        [
            {"dirpath": str(cache_tree["two"]), "arcname": "component-c2"},
            {"dirpath": str(missing), "arcname": "component-c3"},
            {"dirpath": str(cache_tree["one"]), "arcname": "component-c1"},
        ],
    )
    error = thread.error()
    assert isinstance(error, FileNotFoundError)
    assert str(error) == f"[Errno 2] No such file or directory: '{missing}'"
    data = single_gzip_member(archive)  # the compressed stream is finished properly
    assert len(data) % 512 == 0 and not data.endswith(b"\0" * 1024)  # no end-of-archive blocks
    with tarfile.open(archive) as tf:
        assert tf.getnames() == ["pipeline.json", "component-c2"]


@pytest.mark.parametrize(
    "pipeline_info, cache_info, error_type",
    [
        ({"arcname": PIPELINE_JSON}, [{"dirpath": "/", "arcname": "x"}], TypeError),
        ({"filepath": "/no/such/pipeline.json"}, [], FileNotFoundError),
        ("PIPELINE", [], AttributeError),
    ],
    ids=["no-filepath", "filepath-missing", "info-not-a-mapping"],
)
def test_failure_before_the_first_member(tmp_path, pipeline_info, cache_info, error_type):
    archive = tmp_path / "out.tar.gz"
    thread = CacheCompressThread(tarfile_path=str(archive), pipeline_info={}, cache_info=[])
    thread._pipeline_info = pipeline_info  # the constructor refuses a non-dict
    thread._cache_info = cache_info
    thread.start()
    thread.join(timeout=60)
    assert thread.is_stopped()
    assert isinstance(thread.error(), error_type)
    assert single_gzip_member(archive) == b""


def test_cache_entry_that_is_not_a_mapping(tmp_path, cache_tree):
    archive = tmp_path / "out.tar.gz"
    thread = pack(archive, {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON},
                  [{"dirpath": str(cache_tree["two"]), "arcname": "component-c2"}, None])
    assert isinstance(thread.error(), AttributeError)
    with tarfile.open(archive) as tf:
        assert tf.getnames() == ["pipeline.json", "component-c2"]


def test_archive_folder_missing_creates_nothing(tmp_path, cache_tree):
    archive = tmp_path / "no-such-folder" / "out.tar.gz"
    thread = pack(archive, {"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON}, [])
    assert isinstance(thread.error(), FileNotFoundError)
    assert not archive.parent.exists()


@pytest.mark.parametrize(
    "args",
    [
        (None, {}, []),
        (b"/tmp/x.tar.gz", {}, []),
        ("/tmp/x.tar.gz", None, []),
        ("/tmp/x.tar.gz", [], []),
        ("/tmp/x.tar.gz", {}, None),
        ("/tmp/x.tar.gz", {}, ()),
    ],
)
def test_constructor_refuses_wrong_types(args):
    before = threading.active_count()
    with pytest.raises(TypeError):
        CacheCompressThread(tarfile_path=args[0], pipeline_info=args[1], cache_info=args[2])
    assert threading.active_count() == before


def test_constructor_fields_and_thread_defaults(tmp_path):
    info, cache = {"filepath": "f"}, [{"dirpath": "d"}]
    thread = CacheCompressThread(tarfile_path="t.tar.gz", pipeline_info=info, cache_info=cache)
    assert isinstance(thread, threading.Thread) and not thread.daemon
    assert thread._pipeline_info is info and thread._cache_info is cache
    assert thread._tarfile_path == "t.tar.gz"
    assert isinstance(thread._stop_event, threading.Event) and not thread.is_stopped()
    thread.stop()
    thread.stop()
    assert thread.is_stopped()


def test_stop_flag_around_a_packing_that_blocks(tmp_path, cache_tree):
    """The archive path is a FIFO, so the packing waits for a reader: the flag can be
    watched at every stage."""
    fifo = tmp_path / "archive.fifo"
    os.mkfifo(fifo)
    thread = CacheCompressThread(
        tarfile_path=str(fifo),
        pipeline_info={"filepath": str(cache_tree["pipeline"]), "arcname": PIPELINE_JSON},
        cache_info=[{"dirpath": str(cache_tree["one"]), "arcname": "component-c1"}],
    )
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(open(fifo, "rb").read()))
    thread.stop()  # before start: read true until the packing begins
    assert thread.is_stopped()
    thread.start()
    try:
        deadline = time.monotonic() + 10
        while thread.is_stopped() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not thread.is_stopped()  # the packing cleared the early stop
        time.sleep(0.2)
        assert thread.is_alive() and not thread.is_stopped()

        thread.stop()  # during the packing: true at once, the packing goes on
        assert thread.is_stopped()
        thread.join(timeout=0.3)
        assert thread.is_alive()
    finally:
        reader.start()  # lets the packing run to its end whatever happened above
        thread.join(timeout=60)
        reader.join(timeout=60)
    assert not thread.is_alive() and thread.is_stopped() and thread.error() is None
    data = gzip.decompress(chunks[0])
    assert data.endswith(b"\0" * 1024)
    assert cache_tree["big"] in data
