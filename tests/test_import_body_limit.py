"""An upload larger than the server's body limit (`ServerApp.max_body_size`) is refused by tornado
before any handler runs; with the limit raised, the same archive imports.

The limit reaches tornado only through the HTTP server that ServerApp makes for itself.
pytest-jupyter's in-process server is made without it (tornado's default of 100 MiB applies
there, whatever the configuration says), so each configuration here runs a server of its own,
started as a user starts one: `python -m jupyter_server` with command-line options or a
`jupyter_server_config.py`, and a real kernel whose pipeline the imports must fit."""
import asyncio
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time
import uuid

import pytest
from tornado.httpclient import AsyncHTTPClient, HTTPRequest
from tornado.websocket import websocket_connect

from cache_archives import CURRENT, file_member, fitting_archive, snapshot, tree
from test_intake_route import PIPELINES, answer, bound_socket, earlier_import, multipart, post_import, progress, received

MIB = 1 << 20
LIMIT = MIB
# 2 MiB that gzip cannot shrink: the upload is twice the limit.
BIG = random.Random(0).randbytes(2 * MIB)
ARCHIVE = fitting_archive(file_member("component-a/big.bin", BIG))
REFUSED = b"HTTP/1.1 400 Bad Request\r\n\r\n"
LOGGED = "Malformed HTTP message from 127.0.0.1: Content-Length too long"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OwnServer:
    """A Jupyter Server process on 127.0.0.1 with the extension, the tests' pipelines cache and
    one running kernel whose pipeline is a -> b (CURRENT). `fetch` and `ws_fetch` take what
    pytest-jupyter's `jp_fetch` and `jp_ws_fetch` take, so the import route's helpers work here."""

    def __init__(self, folder, argv, config):
        self.port = free_port()
        self.token = uuid.uuid4().hex
        self.kernel = None
        for name in ("config", "data", "runtime", "ipython", "root"):
            (folder / name).mkdir(parents=True)
        (folder / "config" / "jupyter_server_config.py").write_text(config)
        env = dict(
            os.environ,
            ZORV_PLEXA_TEMP_DIR=str(PIPELINES.parent),
            JUPYTER_CONFIG_DIR=str(folder / "config"),
            JUPYTER_DATA_DIR=str(folder / "data"),
            JUPYTER_RUNTIME_DIR=str(folder / "runtime"),
            IPYTHONDIR=str(folder / "ipython"),
        )
        options = ["--no-browser", "--ServerApp.ip=127.0.0.1", f"--ServerApp.port={self.port}",
                   "--ServerApp.port_retries=0", f"--IdentityProvider.token={self.token}",
                   f"--ServerApp.root_dir={folder / 'root'}"]
        if os.geteuid() == 0:
            options.append("--allow-root")
        self.log_path = folder / "server.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "jupyter_server", *options, *argv],
                                         env=env, stdout=log, stderr=subprocess.STDOUT)

    def url(self, scheme, parts):
        return f"{scheme}://127.0.0.1:{self.port}/" + "/".join(parts)

    def auth(self, headers=None):
        return dict(headers or {}, Authorization=f"token {self.token}")

    async def fetch(self, *parts, method="GET", body=None, headers=None, request_timeout=20):
        request = HTTPRequest(self.url("http", parts), method=method, body=body, headers=self.auth(headers),
                              request_timeout=request_timeout)
        return await AsyncHTTPClient().fetch(request)

    async def ws_fetch(self, *parts):
        return await websocket_connect(HTTPRequest(self.url("ws", parts), headers=self.auth()))

    def log(self):
        return self.log_path.read_text(errors="replace")

    async def start(self):
        deadline = time.monotonic() + 60
        while True:
            assert self.proc.poll() is None, self.log()
            try:
                await self.fetch("api", "status")
                break
            except (ConnectionError, OSError):
                assert time.monotonic() < deadline, self.log()
                await asyncio.sleep(0.1)
        started = await self.fetch("api", "kernels", method="POST", body=json.dumps({"name": "python3"}))
        self.kernel = json.loads(started.body)["id"]
        components = [{"identifier": i, "code": code, "parents": [{"id": p} for p in parents]}
                      for i, code, parents in CURRENT]
        event = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                 "successful": {"identifier": self.kernel, "graph": {"components": components}}}
        await self.fetch("zorv-plexa", "kernels", self.kernel, method="POST", body=json.dumps(event))

    def sent_whole(self, body, headers):
        """The bytes that answer a POST of `body` to the import route, sent whole as a browser
        sends a form and read to the end. The server stops reading early and resets the
        connection: tornado's client and urllib then often report the reset alone, while the
        answer is already there to read (browsers and curl show it)."""
        head = "".join(f"{name}: {value}\r\n" for name, value in self.auth(headers).items())
        request = (f"POST /zorv-plexa/cache/import HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                   f"Connection: close\r\n{head}"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        out = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            try:
                sock.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            while True:
                try:
                    chunk = sock.recv(1 << 16)
                except ConnectionResetError:
                    return out
                if not chunk:
                    return out
                out += chunk

    async def stop(self):
        try:
            if self.kernel is not None and self.proc.poll() is None:
                await self.fetch("api", "kernels", self.kernel, method="DELETE")
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            if self.kernel is not None:
                shutil.rmtree(PIPELINES / f"pipeline-{self.kernel}", ignore_errors=True)


@pytest.fixture
def own_server(tmp_path, jp_asyncio_loop):
    """Starts a server of its own with (command-line options, jupyter_server_config.py text)."""
    servers = []

    async def start(argv, config=""):
        server = OwnServer(tmp_path / f"server-{len(servers)}", argv, config)
        servers.append(server)
        await server.start()
        return server

    yield start
    for server in servers:
        jp_asyncio_loop.run_until_complete(server.stop())


def leftovers():
    return [name for name in os.listdir(PIPELINES) if name.startswith(".")]


@pytest.mark.parametrize(
    "argv, config",
    [([f"--ServerApp.max_body_size={LIMIT}"], ""), ([], f"c.ServerApp.max_body_size = {LIMIT}\n")],
    ids=["command line", "jupyter_server_config.py"],
)
async def test_upload_past_the_limit_is_refused(own_server, argv, config):
    server = await own_server(argv, config)
    dest = PIPELINES / f"pipeline-{server.kernel}"
    before = await earlier_import(server.fetch, server.kernel)
    ws = await bound_socket(server.ws_fetch, server.kernel)

    body, headers = multipart([("kernel_id", server.kernel)], [("cache_archive", "nb-diskcache.tar.gz", ARCHIVE)])
    assert len(body) > 2 * LIMIT
    # 400, no headers and no body, as soon as the request's headers are read
    assert await asyncio.to_thread(server.sent_whole, body, headers) == REFUSED
    assert LOGGED in server.log()
    # the import never started: no progress, nothing written (not even pipeline.json)
    assert await received(ws) == []
    assert snapshot(dest) == before
    assert leftovers() == []

    # the server goes on serving imports within its limit
    code, _ = await post_import(server.fetch, [("kernel_id", server.kernel)],
                                [("cache_archive", "a.tar.gz", fitting_archive())])
    assert code == 200
    ws.close()


async def test_raised_limit_takes_the_same_archive(own_server):
    # max_buffer_size is no bound on the upload (tornado reads the body 64 KiB at a time):
    # left below the archive's size, it changes nothing
    server = await own_server([f"--ServerApp.max_body_size={4 * LIMIT}", f"--ServerApp.max_buffer_size={LIMIT}"])
    dest = PIPELINES / f"pipeline-{server.kernel}"
    await earlier_import(server.fetch, server.kernel)
    ws = await bound_socket(server.ws_fetch, server.kernel)

    code, response = await post_import(server.fetch, [("kernel_id", server.kernel)],
                                       [("cache_archive", "nb-diskcache.tar.gz", ARCHIVE)])
    assert code == 200
    assert answer(response) == {"message": "Success.", "result": str(dest)}
    assert progress(await received(ws))[-1] == ("successful", 100)
    assert tree(dest) == {
        "component-a", "component-a/out.pkl", "component-a/big.bin",
        "component-b", "component-b/deep", "component-b/deep/result.txt",
    }
    assert (dest / "component-a" / "big.bin").read_bytes() == BIG
    assert LOGGED not in server.log()
    ws.close()
