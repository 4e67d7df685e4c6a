"""A Jupyter Server with the extension, on 127.0.0.1, for the benchmarks that time endpoints;
and the ending that lets every benchmark remove what it made."""
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import uuid

from tornado.httpclient import AsyncHTTPClient, HTTPRequest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_on_signals():
    """SIGTERM and SIGHUP end the benchmark as Ctrl-C does: through its `finally` blocks, which
    stop its servers and remove its temporary folders."""

    def end(signum, frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, end)


class Server:
    """Its own process, root folder `root` and token. Without a `root` it makes a temporary one,
    which `stop` removes. `prefix` runs the server through a program (`setpriv ...`)."""

    def __init__(self, root=None, request_timeout=300, prefix=(), **env):
        self.port = free_port()
        self.token = uuid.uuid4().hex
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="zorv-plexa-bench-")
        self.base = f"http://127.0.0.1:{self.port}"
        self.request_timeout = request_timeout
        # everything the server writes (its runtime files, its kernels' connection files) in the root
        env = dict(os.environ, ZORV_PLEXA_TEMP_DIR=os.path.join(self.root, "tmp"),
                   JUPYTER_RUNTIME_DIR=os.path.join(self.root, "runtime"), **env)
        try:
            self.proc = subprocess.Popen(
                [*prefix, sys.executable, "-m", "jupyter_server", "--no-browser", f"--port={self.port}",
                 "--ServerApp.ip=127.0.0.1", "--allow-root", f"--IdentityProvider.token={self.token}",
                 f"--ServerApp.root_dir={self.root}", "--ServerApp.log_level=WARN"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
        except BaseException:
            self._remove_root()
            raise
        self.http = AsyncHTTPClient()

    def headers(self):
        return {"Authorization": f"token {self.token}"}

    async def fetch(self, path, method="GET", body=None):
        return await self.http.fetch(
            HTTPRequest(self.base + path, method=method, body=body, headers=self.headers(),
                        request_timeout=self.request_timeout),
            raise_error=True,
        )

    async def wait_ready(self):
        for _ in range(300):
            try:
                await self.fetch("/api/status")
                return
            except Exception:
                await asyncio.sleep(0.1)
        raise RuntimeError("server did not start")

    def stop(self):
        """Stops the server (its kernels with it) and removes the root it made."""
        try:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        finally:
            self._remove_root()

    def _remove_root(self):
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)
