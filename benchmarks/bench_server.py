"""A Jupyter Server with the extension, on 127.0.0.1, for the benchmarks that time endpoints."""
import asyncio
import os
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


class Server:
    """Its own process, root folder `root` (a new temporary one when not given) and token."""

    def __init__(self, root=None, request_timeout=300, **env):
        self.port = free_port()
        self.token = uuid.uuid4().hex
        self.root = root or tempfile.mkdtemp(prefix="zorv-plexa-bench-")
        self.base = f"http://127.0.0.1:{self.port}"
        self.request_timeout = request_timeout
        env = dict(os.environ, ZORV_PLEXA_TEMP_DIR=os.path.join(self.root, "tmp"), **env)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "jupyter_server", "--no-browser", f"--port={self.port}",
             "--ServerApp.ip=127.0.0.1", "--allow-root", f"--IdentityProvider.token={self.token}",
             f"--ServerApp.root_dir={self.root}", "--ServerApp.log_level=WARN"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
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
        self.proc.terminate()
        self.proc.wait(30)
