"""The cache export endpoint through the real server, with real websockets bound to the kernel."""
import asyncio
import builtins
import io
import json
import logging
import os
import shutil
import tarfile
import urllib.parse
import uuid

import pytest

import zorv_plexa.server.misc as misc
from zorv_plexa.server.handlers import graph_route
from zorv_plexa.server.handlers.cache import outlet_route
from zorv_plexa.server.handlers.cache.outlet_route import CacheOutletRoute
from zorv_plexa_core.misc import ZORVPlexaComponentStatus, ZORVPlexaDiskcacheStatus
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

from memory import resident_bytes, within
from ws_helpers import bind, channel, drained, read, wait_for  # noqa: F401

OK = ZORVPlexaComponentStatus.SUCCESSFUL.value
CACHED = ZORVPlexaDiskcacheStatus.CACHED.value
NO_CACHE = "There is no cache to export in this pipeline. Please run at least one component."


def component(identifier, cache_dir=None, status=OK, disk=CACHED, parents=(), code="x = 1"):
    return {
        "identifier": identifier,
        "name": f"name-{identifier}",
        "code": code,
        "metadata": {"tags": ["t"], "attributes": {"a": 1}},
        "execution_status": status,
        "diskcache_status": disk,
        "diskcache_dir": None if cache_dir is None else str(cache_dir),
        "parents": [{"id": p, "name": "ignored"} for p in parents],
    }


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The exports' working directories go below a folder of the test's own."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temp))
    return temp


@pytest.fixture
def cabinet():
    """Puts pipelines into the graph registry and takes them out again."""
    added = []

    def put(components, kernel_id=None):
        kernel_id = kernel_id or f"kernel-{uuid.uuid4()}"
        graph_route.dag_cabinet[kernel_id] = ZORVPlexaPipelineModel(
            identifier=kernel_id, graph={"components": components}
        )
        added.append(kernel_id)
        return kernel_id

    yield put
    for kernel_id in added:
        graph_route.dag_cabinet.pop(kernel_id, None)


@pytest.fixture
def socket(channel):
    """Opens a websocket on the channel bound to a kernel."""

    async def open_bound(kernel_id):
        ws = await channel()
        assert (await bind(ws, kernel_id))["status"] == "successful"
        return ws

    return open_bound


async def messages(ws):
    """Every progress message that reached `ws` so far."""
    return [json.loads(text) for text in await drained(ws)]


def progress(received):
    assert all(m["procedure"] == "export:cache" for m in received)
    assert all(list(m) == ["procedure", "msg"] and list(m["msg"]) == ["status", "progress"]
               for m in received)
    return [(m["msg"]["status"], m["msg"]["progress"]) for m in received]


async def export(jp_fetch, **params):
    return await jp_fetch("zorv-plexa", "cache", "export", params=params, raise_error=False)


def assert_message(response, code, message):
    assert response.code == code
    assert response.headers["Content-Type"].startswith("application/json")
    assert int(response.headers["Content-Length"]) == len(response.body)
    assert json.loads(response.body) == {"message": message}
    assert "Content-Disposition" not in response.headers


@pytest.fixture
def caches(tmp_path):
    one = tmp_path / "cache-a"
    (one / "sub").mkdir(parents=True)
    (one / "sub" / "out.pkl").write_bytes(b"\x80\x04pickled" * 500)
    (one / "result.txt").write_text("done")
    os.symlink("result.txt", one / "latest")
    two = tmp_path / "cache-b"
    two.mkdir()
    return one, two


async def test_export_progress_and_archive(jp_fetch, socket, cabinet, caches, workdir):
    one, two = caches
    kernel_id = cabinet([
        component("a", one, code="print('caf\u00e9 \U0001d11e')"),
        component("skipped", one, disk="uncached"),
        component("n", None, parents=["a"]),
        component("b", two, parents=["a", "n"]),
        component("failed", two, status="failed"),
    ])
    ws = await socket(kernel_id)
    other = await socket("some-other-kernel")

    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="work/my.note.ipynb")
    assert response.code == 200
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert response.headers["Content-Disposition"] == "attachment; filename=my.note-diskcache.tar.gz"
    assert int(response.headers["Content-Length"]) == len(response.body)

    steps = progress(await messages(ws))
    assert steps[:2] == [("invalid", 0), ("running", 0)] and steps[-1] == ("successful", 100)
    assert all(status == "running" for status, _ in steps[2:-1])
    assert await messages(other) == []

    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tf:
        assert tf.getnames() == [
            "pipeline.json",
            "component-a", "component-a/latest", "component-a/result.txt",
            "component-a/sub", "component-a/sub/out.pkl",
            "component-b",
        ]
        assert tf.getmember("component-a/latest").issym()
        entry = tf.extractfile("pipeline.json").read()
    assert entry.isascii() and b"\\u00e9 \\ud834\\udd1e" in entry
    assert json.loads(entry) == {
        "a": {"component_name": "name-a",
              "component_metadata": {"tags": ["t"], "attributes": {"a": 1}},
              "component_cell_code": "print('caf\u00e9 \U0001d11e')",
              "component_cache_dir": str(one), "execution_status": OK, "parent_ids": []},
        "n": {"component_name": "name-n",
              "component_metadata": {"tags": ["t"], "attributes": {"a": 1}},
              "component_cell_code": "x = 1", "component_cache_dir": None,
              "execution_status": OK, "parent_ids": ["a"]},
        "b": {"component_name": "name-b",
              "component_metadata": {"tags": ["t"], "attributes": {"a": 1}},
              "component_cell_code": "x = 1", "component_cache_dir": str(two),
              "execution_status": OK, "parent_ids": ["a", "n"]},
    }
    assert b", " in entry and b"\n" not in entry
    assert os.listdir(workdir) == []  # the working directory is gone


async def test_export_of_a_component_without_cache_folder(jp_fetch, socket, cabinet, workdir):
    kernel_id = cabinet([component("n", None)])
    ws = await socket(kernel_id)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    assert response.code == 200
    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tf:
        assert tf.getnames() == ["pipeline.json"]
    assert progress(await messages(ws))[-1] == ("successful", 100)


@pytest.mark.parametrize(
    "ipynb_name, filename",
    [
        ("folder/sub/two.dots.ipynb", "two.dots-diskcache.tar.gz"),
        ("", "-diskcache.tar.gz"),
        ("plain", "plain-diskcache.tar.gz"),
        (".hidden", ".hidden-diskcache.tar.gz"),
        ("..", "..-diskcache.tar.gz"),
        ("C:\\Users\\me\\nb.ipynb", "nb-diskcache.tar.gz"),
        ("../../outside/evil.ipynb", "evil-diskcache.tar.gz"),
        ("a\\..\\..\\b.x/", "-diskcache.tar.gz"),
        ("donn\u00e9es r\u00e9sum\u00e9.ipynb", "donn%C3%A9es%20r%C3%A9sum%C3%A9-diskcache.tar.gz"),
        ("a;b=\"c\".ipynb", "a%3Bb%3D%22c%22-diskcache.tar.gz"),
    ],
)
async def test_download_name(jp_fetch, cabinet, caches, workdir, ipynb_name, filename):
    kernel_id = cabinet([component("a", caches[1])])
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name=ipynb_name)
    assert response.code == 200
    assert response.headers["Content-Disposition"] == f"attachment; filename={filename}"
    assert os.listdir(workdir) == []


async def test_refusals_before_any_work(jp_fetch, socket, cabinet, caches, workdir):
    one, _ = caches
    empty = cabinet([])
    nothing_cached = cabinet([component("a", one, disk="uncached"), component("b", one, disk=None)])
    nothing_ran = cabinet([component("a", one, status="failed"), component("b", one, status=None)])
    sockets = [await socket(k) for k in (empty, nothing_cached, nothing_ran, "")]

    cases = [
        ({}, 400, "kernel_id is required in the parameters of the query."),
        ({"ipynb_name": "x.ipynb"}, 400, "kernel_id is required in the parameters of the query."),
        ({"kernel_id": empty}, 400, "ipynb_name is required in the parameters of the query."),
        ({"kernel_id": "never-posted", "ipynb_name": "x"}, 500,
         "kernel_id: 'never-posted' not valid."),
        ({"kernel_id": "", "ipynb_name": "x"}, 500, "kernel_id: '' not valid."),
        # The answer's length is that of the text sent, "</" included.
        ({"kernel_id": "</script>\u00e9", "ipynb_name": "x"}, 500,
         "kernel_id: '</script>\u00e9' not valid."),
        ({"kernel_id": empty, "ipynb_name": "x"}, 500, "There are no components in this pipeline."),
        ({"kernel_id": nothing_cached, "ipynb_name": "x"}, 500, NO_CACHE),
        ({"kernel_id": nothing_ran, "ipynb_name": "x"}, 500, NO_CACHE),
    ]
    for params, code, message in cases:
        assert_message(await export(jp_fetch, **params), code, message)
    for ws in sockets:
        assert await messages(ws) == []
    assert os.listdir(workdir) == []


# A folder name that is not UTF-8 (kept by Python as a surrogate escape) ends up in
# the error text, which must still make the answer.
@pytest.mark.parametrize("name", ["never-made", "never-\udcff-made"])
async def test_cache_folder_missing_before_packing(jp_fetch, socket, cabinet, tmp_path, workdir, name):
    missing = tmp_path / name
    kernel_id = cabinet([component("a", missing)])
    ws = await socket(kernel_id)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    assert response.code == 500
    message = json.loads(response.body)["message"]
    assert "No such file or directory" in message and repr(str(missing)) in message
    assert_message(response, 500, message)
    assert progress(await messages(ws)) == [("invalid", 0), ("failed", 0)]
    assert os.listdir(workdir) == []


async def test_failed_packing_is_not_a_success(jp_fetch, socket, cabinet, caches, workdir,
                                               monkeypatch):
    """A folder that vanishes after it was measured: the archive is incomplete, so the
    export fails instead of sending it."""
    one, two = caches
    kernel_id = cabinet([component("a", one), component("b", two)])
    ws = await socket(kernel_id)

    class VanishingFolder(misc.CacheCompressThread):
        def run(self):
            shutil.rmtree(two)
            super().run()

    monkeypatch.setattr(misc, "CacheCompressThread", VanishingFolder)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    assert_message(response, 500, f"[Errno 2] No such file or directory: '{two}'")
    steps = progress(await messages(ws))
    assert steps[:2] == [("invalid", 0), ("running", 0)] and steps[-1] == ("failed", 0)
    assert ("successful", 100) not in steps
    assert os.listdir(workdir) == []  # the partial archive went with the working directory


async def test_archive_missing_at_download_time(jp_fetch, socket, cabinet, caches, workdir,
                                                monkeypatch):
    """The thread ends without an error but leaves no file: the download step fails and its
    error answer carries no download header."""
    kernel_id = cabinet([component("a", caches[1])])
    ws = await socket(kernel_id)

    class NoFile(misc.CacheCompressThread):
        def run(self):
            super().run()
            os.remove(self._tarfile_path)

    monkeypatch.setattr(misc, "CacheCompressThread", NoFile)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    path = os.path.join(json.loads(response.body)["message"].split("'")[1])
    assert_message(response, 500, f"[Errno 2] No such file or directory: '{path}'")
    assert path.endswith("/nb-diskcache.tar.gz")
    assert os.path.basename(os.path.dirname(path)).startswith("zorvplexa-cache-")
    steps = progress(await messages(ws))
    assert steps[-2:] == [("successful", 100), ("failed", 0)]
    assert os.listdir(workdir) == []


async def test_poll_reports_growth_and_waits_for_the_file(jp_fetch, socket, cabinet, caches,
                                                           workdir, monkeypatch):
    """The archive appears late and grows in steps: the poll waits for it without spinning
    and reports each growth once."""
    import threading

    kernel_id = cabinet([component("a", caches[0])])
    ws = await socket(kernel_id)
    exists_calls = []
    real_exists = os.path.exists

    def counting_exists(path):
        exists_calls.append(path)
        return real_exists(path)

    monkeypatch.setattr("os.path.exists", counting_exists)
    gate = threading.Event()

    class Slow(misc.CacheCompressThread):
        def run(self):
            gate.wait(0.3)  # no file for a while
            with open(self._tarfile_path, "wb") as f:
                f.write(b"x" * 10)
            gate.wait(0.6)  # two polls without growth
            super().run()

    monkeypatch.setattr(misc, "CacheCompressThread", Slow)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    assert response.code == 200
    steps = progress(await messages(ws))
    running = [p for s, p in steps if s == "running"]
    # "running" 0 at the start, 0 again when the 10 bytes appear (a small part of the
    # estimate), nothing while they do not grow, at most one more for the real archive.
    assert running[:2] == [0, 0] and len(running) <= 3
    assert steps[-1] == ("successful", 100)
    # Without the file the poll waits between checks instead of spinning.
    assert len(exists_calls) < 100


async def test_download_in_chunks(jp_fetch, cabinet, caches, workdir, monkeypatch):
    kernel_id = cabinet([component("a", caches[0])])
    monkeypatch.setitem(outlet_route.STORE_FACTS_ROUTE_INFO, "cache_buffer_size", 64)
    flushes = []
    real_flush = CacheOutletRoute.flush

    def counting_flush(self, *args, **kwargs):
        flushes.append(len(b"".join(self._write_buffer)))
        return real_flush(self, *args, **kwargs)

    monkeypatch.setattr(CacheOutletRoute, "flush", counting_flush)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    assert response.code == 200
    size = len(response.body)
    # Every chunk is written and flushed on its own; the last flush is the one of finish().
    chunks = flushes[:-1]
    assert all(c == 64 for c in chunks[:-1]) and 0 < chunks[-1] <= 64
    assert sum(chunks) == size
    tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz").getnames()


async def test_chunk_failure_answers_500_without_download_headers(jp_fetch, socket, cabinet,
                                                                   caches, workdir, monkeypatch):
    kernel_id = cabinet([component("a", caches[0])])
    ws = await socket(kernel_id)

    real_flush = CacheOutletRoute.flush

    def failing_flush(self, include_footers=False):
        if not include_footers:  # a chunk, not the end of the answer
            raise OSError("broken pipe")
        return real_flush(self, include_footers)

    monkeypatch.setattr(CacheOutletRoute, "flush", failing_flush)
    response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
    monkeypatch.undo()
    assert_message(response, 500, "Cannot transfer file data to the client")
    assert progress(await messages(ws))[-1] == ("successful", 100)
    assert os.listdir(workdir) == []


async def test_chunk_failure_after_data_went_out_drops_the_connection(jp_fetch, cabinet, caches,
                                                                      workdir, monkeypatch):
    kernel_id = cabinet([component("a", caches[0])])
    monkeypatch.setitem(outlet_route.STORE_FACTS_ROUTE_INFO, "cache_buffer_size", 64)
    real_flush = CacheOutletRoute.flush
    calls = []

    def second_flush_fails(self, include_footers=False):
        calls.append(include_footers)
        if len(calls) == 2:
            raise OSError("broken pipe")
        return real_flush(self, include_footers)

    monkeypatch.setattr(CacheOutletRoute, "flush", second_flush_fails)
    with pytest.raises(Exception):
        response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
        # A client that accepts a short body must not see a complete download.
        assert len(response.body) < int(response.headers["Content-Length"])
        raise AssertionError("short download")
    assert calls[:2] == [False, False]
    assert os.listdir(workdir) == []


async def test_export_requires_login(jp_fetch, socket, cabinet, caches, workdir):
    kernel_id = cabinet([component("a", caches[1])])
    ws = await socket(kernel_id)
    response = await jp_fetch("zorv-plexa", "cache", "export", raise_error=False,
                              params={"kernel_id": kernel_id, "ipynb_name": "nb.ipynb"},
                              headers={"Authorization": ""})
    assert response.code == 403
    assert await messages(ws) == []
    assert os.listdir(workdir) == []


# A download of many chunks to a client that does not read: the server must not queue the
# archive in memory, must go on serving, and must still deliver every byte.

MIB = 1024 * 1024
CHUNK = outlet_route.STORE_FACTS_ROUTE_INFO["cache_buffer_size"]


@pytest.fixture
def big_cache(tmp_path):
    """Incompressible files of some 12 chunks in all, so that the archive is as big."""
    folder = tmp_path / "big-cache"
    folder.mkdir()
    for n in range(6):
        (folder / f"blob-{n}.bin").write_bytes(os.urandom(2 * CHUNK))
    return folder


@pytest.fixture
def raw_export(jp_http_port, jp_base_url, jp_auth_header):
    """A GET of an export over a plain socket, so that the test decides when (and whether)
    the client reads."""
    opened = []

    async def start(kernel_id, ipynb_name="big.ipynb"):
        reader, writer = await asyncio.open_connection("127.0.0.1", jp_http_port)
        opened.append(writer)
        query = urllib.parse.urlencode({"kernel_id": kernel_id, "ipynb_name": ipynb_name})
        writer.write(
            f"GET {jp_base_url}zorv-plexa/cache/export?{query} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{jp_http_port}\r\n"
            f"Authorization: {jp_auth_header['Authorization']}\r\n"
            "Connection: close\r\n\r\n".encode()
        )
        await writer.drain()
        return reader, writer

    yield start
    for writer in opened:
        writer.close()


async def until_sent(ws, status):
    """Reads progress messages until one with `status` arrives."""
    while True:
        message = json.loads(await read(ws, timeout=60))
        if message["msg"]["status"] == status:
            return


async def test_download_to_a_stalled_client_is_held_in_few_chunks(
        jp_fetch, socket, cabinet, big_cache, workdir, raw_export, monkeypatch):
    kernel_id = cabinet([component("a", big_cache)])
    ws = await socket(kernel_id)
    packed = []

    class Measured(misc.CacheCompressThread):
        """Notes the server's memory once the archive is written, before the download."""

        def run(self):
            super().run()
            packed.append(resident_bytes())

    monkeypatch.setattr(misc, "CacheCompressThread", Measured)
    reader, writer = await raw_export(kernel_id)

    await until_sent(ws, "successful")  # packed: the transfer has begun
    await asyncio.sleep(1.0)  # the client reads nothing meanwhile
    before = packed[0]
    grown = resident_bytes() - before
    assert within(grown, 3 * CHUNK), f"{grown / MIB:.1f} MiB held for a stalled client"

    # The server answers others while this client does not read.
    response = await jp_fetch("zorv-plexa", "get_example")
    assert response.code == 200
    assert within(resident_bytes() - before, 3 * CHUNK)
    assert len(os.listdir(workdir)) == 1  # the working directory lasts as long as the transfer

    head, _, body = (await asyncio.wait_for(reader.read(), 60)).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    assert f"Content-Length: {len(body)}".encode() in head.split(b"\r\n")
    assert len(body) > 10 * CHUNK
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tf:
        for n in range(6):
            got = tf.extractfile(f"component-a/blob-{n}.bin").read()
            assert got == (big_cache / f"blob-{n}.bin").read_bytes()
    await wait_for(lambda: os.listdir(workdir) == [])


async def test_client_that_leaves_mid_download(socket, cabinet, big_cache, workdir, raw_export,
                                               caplog, jp_fetch):
    kernel_id = cabinet([component("a", big_cache)])
    ws = await socket(kernel_id)
    reader, writer = await raw_export(kernel_id)
    await until_sent(ws, "successful")
    assert (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 200 ")
    await reader.readexactly(CHUNK // 2)
    with caplog.at_level(logging.DEBUG):
        writer.transport.abort()  # gone, with most of the download unread
        # The transfer ends quietly and takes the working directory with it.
        await wait_for(lambda: os.listdir(workdir) == [])
        assert (await jp_fetch("zorv-plexa", "get_example")).code == 200
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING or r.exc_info], \
        caplog.text
    assert await messages(ws) == []  # nothing after "successful" 100


async def test_read_failure_mid_download_fails_the_export(jp_fetch, socket, cabinet, caches,
                                                          workdir, monkeypatch):
    """The archive cannot be read on after the first chunk went out: the status can no longer
    change, so the export reports "failed" and the client sees the download cut short."""
    kernel_id = cabinet([component("a", caches[0])])
    ws = await socket(kernel_id)
    monkeypatch.setitem(outlet_route.STORE_FACTS_ROUTE_INFO, "cache_buffer_size", 64)
    real_open = builtins.open
    archives = []

    class SecondReadFails:
        def __init__(self, file):
            self.file, self.reads = file, 0
            archives.append(self)

        def read(self, size):
            self.reads += 1
            if self.reads == 2:
                raise OSError(5, "Input/output error")
            return self.file.read(size)

        def close(self):
            self.file.close()

    def opening(path, *args, **kwargs):
        file = real_open(path, *args, **kwargs)
        return SecondReadFails(file) if str(path).endswith("-diskcache.tar.gz") else file

    monkeypatch.setattr(builtins, "open", opening)
    with pytest.raises(Exception):
        response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="nb.ipynb")
        assert len(response.body) < int(response.headers["Content-Length"])
        raise AssertionError("short download")
    monkeypatch.undo()
    assert [a.reads for a in archives] == [2] and archives[0].file.closed
    assert progress(await messages(ws))[-2:] == [("successful", 100), ("failed", 0)]
    assert os.listdir(workdir) == []
