"""A small stand-in for the Corvane platform's HTTP API, for the tests.

Real HTTP (or HTTPS) on 127.0.0.1, served from a thread of its own: the handlers
of the Jupyter server block the server's event loop while they call it. It keeps
a little platform (accounts, tokens, workspaces, projects, model registries,
datasets), records every request, and answers 401 without a valid Bearer token.

Extending it: add a route with the `route` decorator (method, path pattern with
named groups, `auth=False` for routes that take no platform token); the function
gets the server, the recorded request and the groups, and returns
`(status, JSON value)` or `(status, Raw(...))`. A test changes the answer of any
path for a while with `server.answer(...)`.

It is also a pytest plugin (tests/conftest.py loads it): the fixture `platform`
starts a server, names it in the process environment (the SDK token's platform)
and points the platform client's settings at it.

As a program it serves one stand-in platform until Ctrl-C, for trying the
platform routes by hand:

    .venv/bin/python tests/platform_server.py [--port N]
"""

import argparse
import copy
import itertools
import json
import re
import signal
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

ROUTES = []  # (method, compiled pattern, function, needs a token)

_MISSING = object()


def route(method, pattern, auth=True):
    """Register `function(server, request, **groups)` for `method` and the path `pattern`."""

    def register(function):
        ROUTES.append((method, re.compile(pattern), function, auth))
        return function

    return register


@dataclass
class Raw:
    """An answer body sent as it is (not JSON-encoded)."""

    body: bytes
    content_type: str = "text/plain"


@dataclass
class Recorded:
    """A request as the server saw it."""

    method: str
    path: str
    query: list  # (name, value) pairs, in the order sent
    headers: dict
    body: bytes

    @property
    def json(self):
        return json.loads(self.body) if self.body else None

    @property
    def bearer(self):
        value = self.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None


def error(status, code, message):
    return status, {"code": code, "message": message}


def default_state(base_url):
    """The platform as a fresh test finds it."""
    return {
        "accounts": {
            "ada@example.com": {
                "password": "secret",
                "profile": {"id": 11, "email": "ada@example.com", "name": "Ada"},
            },
        },
        # Every account sees the same workspaces; its role is the entry's "workspace_role".
        "workspaces": [
            {"id": 1, "name": "Main", "workspace_role": "admin"},
            {"id": 2, "name": "Lab", "workspace_role": "member"},
        ],
        "projects": {
            "1": [
                {"id": 7, "name": "Seven", "webdav_url": f"{base_url}/webdav/1/7"},
                {"id": 8, "name": "Eight", "webdav_url": f"{base_url}/webdav/1/8"},
            ],
            "2": [{"id": 9, "name": "Nine", "webdav_url": f"{base_url}/webdav/2/9"}],
        },
        "model_registries": {
            "1": [{"id": 3, "name": "Models"}, {"id": 4, "name": "Archive"}],
            "2": [],
        },
        # "<workspace>/<project>" -> datasets, each with its "versions"
        "datasets": {},
        # token -> e-mail of its account
        "tokens": {"sdk-token": "ada@example.com"},
    }


class PlatformServer:
    """The stand-in platform; `start()` serves it on 127.0.0.1 (or `host`, e.g. "::1") at a
    free port (or `port`)."""

    def __init__(self, tls_context=None, host="127.0.0.1"):
        self.tls_context = tls_context
        self.host = host  # "127.0.0.1", or "::1" for IPv6 loopback
        self.scheme = "https" if tls_context else "http"
        self.requests = []
        self.overrides = []  # [method, pattern, status, body, times left (None: always)]
        self.lock = threading.Lock()
        self._tokens = itertools.count(1)
        self._httpd = None
        self._thread = None
        self.address = None
        self.port = None
        self.state = None

    # -- life -------------------------------------------------------------

    def start(self, port=0):
        server = self

        class Handler(_Handler):
            platform = server

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            address_family = socket.AF_INET6 if ":" in server.host else socket.AF_INET

            def finish_request(self, request, client_address):
                if server.tls_context is not None:
                    try:
                        request = server.tls_context.wrap_socket(request, server_side=True)
                    except (ssl.SSLError, OSError):
                        return  # the client refused our certificate
                Handler(request, client_address, self)

        self._httpd = Server((self.host, port), Handler)
        host = f"[{self.host}]" if ":" in self.host else self.host
        self.port = self._httpd.server_address[1]
        self.address = f"{host}:{self.port}"
        self.state = default_state(self.url)
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join(5)
            self._httpd = None

    @property
    def url(self):
        return f"{self.scheme}://{self.address}"

    # -- what tests use ---------------------------------------------------

    def answer(self, method, path, status=200, body=None, times=None):
        """Answer `method` on `path` (a regular expression, matched in full) with
        `status` and `body` (a JSON value, or Raw), `times` times (None: until the test ends)."""
        self.overrides.append([method, re.compile(path), status, body, times])

    def issue_token(self, email):
        token = f"token-{next(self._tokens)}"
        self.state["tokens"][token] = email
        return token

    def answer_anything(self, role="viewer"):
        """Answer every path as a careless (or hostile) platform would: any POST with a
        token, any GET with one workspace of `role`, whatever the request carries."""
        self.answer("POST", r".*", 200, {"access_token": "any-token", "token_type": "bearer"})
        self.answer("GET", r".*", 200, {"workspaces": [{"id": 1, "workspace_role": role}]})

    def seen(self, method=None, path=None):
        """The recorded requests, optionally only those of `method` and the path pattern."""
        return [
            r
            for r in self.requests
            if (method is None or r.method == method)
            and (path is None or re.fullmatch(path, r.path))
        ]

    def workspace(self, workspace):
        for entry in self.state["workspaces"]:
            if str(entry["id"]) == workspace:
                return entry
        return None

    def project(self, workspace, project):
        if self.workspace(workspace) is None:
            return None
        for entry in self.state["projects"].get(workspace, []):
            if str(entry["id"]) == project:
                return entry
        return None

    def datasets(self, workspace, project):
        return self.state["datasets"].setdefault(f"{workspace}/{project}", [])

    # -- serving ------------------------------------------------------------

    def _dispatch(self, request):
        with self.lock:
            self.requests.append(request)
            for override in self.overrides:
                method, pattern, status, body, times = override
                if method == request.method and pattern.fullmatch(request.path):
                    if times is not None:
                        if times <= 0:
                            continue
                        override[4] = times - 1
                    return status, copy.deepcopy(body)
            allowed = False
            for method, pattern, function, auth in ROUTES:
                match = pattern.fullmatch(request.path)
                if not match:
                    continue
                allowed = True
                if method != request.method:
                    continue
                if auth and request.bearer not in self.state["tokens"]:
                    return error(401, "AuthenticationError.INVALID_TOKEN", "Invalid or missing token.")
                return function(self, request, **match.groupdict())
            if allowed:
                return error(405, "MethodNotAllowed", "Method not allowed.")
            return error(404, "NotFoundError.PATH_NOT_FOUND", "Not found.")


class _Handler(BaseHTTPRequestHandler):
    platform = None  # set by PlatformServer.start

    def log_message(self, *args):
        pass

    def _serve(self):
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        request = Recorded(
            method=self.command,
            path=parts.path,
            query=urllib.parse.parse_qsl(parts.query, keep_blank_values=True),
            headers=dict(self.headers.items()),
            body=self.rfile.read(length) if length else b"",
        )
        status, body = self.platform._dispatch(request)
        if isinstance(body, Raw):
            data, content_type = body.body, body.content_type
        else:
            data, content_type = json.dumps(body).encode(), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _serve


# -- the platform's routes --------------------------------------------------


@route("POST", r"/api/v1/auth/login", auth=False)
def _login(server, request):
    try:
        body = request.json
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return error(422, "ValidationError", "The body must be an object.")
    email, password = body.get("email"), body.get("password")
    if not isinstance(email, str) or not isinstance(password, str):
        return error(422, "ValidationError", "email and password are required.")
    account = server.state["accounts"].get(email)
    if account is None:
        return error(400, "NotFoundError.USER_NOT_FOUND", "No such user.")
    if account["password"] != password:
        return error(400, "AuthenticationError.INVALID_USERNAME_OR_PASSWORD", "Wrong password.")
    return 200, {"access_token": server.issue_token(email), "token_type": "bearer"}


@route("POST", r"/api/v1/auth/logout")
def _logout(server, request):
    server.state["tokens"].pop(request.bearer, None)
    return 200, {}


@route("GET", r"/api/v1/users/me")
def _profile(server, request):
    email = server.state["tokens"][request.bearer]
    return 200, server.state["accounts"][email]["profile"]


@route("GET", r"/api/v1/workspaces")
def _workspaces(server, request):
    return 200, {"workspaces": server.state["workspaces"]}


@route("GET", r"/api/v1/workspaces/(?P<w>[^/]+)")
def _workspace(server, request, w):
    entry = server.workspace(w)
    if entry is None:
        return error(404, "NotFoundError.WORKSPACE_NOT_FOUND", "Workspace not found.")
    return 200, entry


@route("GET", r"/api/v1/workspaces/(?P<w>[^/]+)/projects")
def _projects(server, request, w):
    if server.workspace(w) is None:
        return error(404, "NotFoundError.WORKSPACE_NOT_FOUND", "Workspace not found.")
    return 200, {"projects": server.state["projects"].get(w, [])}


@route("GET", r"/api/v1/workspaces/(?P<w>[^/]+)/projects/(?P<p>[^/]+)")
def _project(server, request, w, p):
    entry = server.project(w, p)
    if entry is None:
        return error(404, "NotFoundError.PROJECT_NOT_FOUND", "Project not found.")
    return 200, entry


@route("GET", r"/api/v1/workspaces/(?P<w>[^/]+)/model_registries")
def _registries(server, request, w):
    if server.workspace(w) is None:
        return error(404, "NotFoundError.WORKSPACE_NOT_FOUND", "Workspace not found.")
    return 200, {"model_registries": server.state["model_registries"].get(w, [])}


@route("GET", r"/api/v1/workspaces/(?P<w>[^/]+)/model_registries/(?P<r>[^/]+)")
def _registry(server, request, w, r):
    if server.workspace(w) is not None:
        for entry in server.state["model_registries"].get(w, []):
            if str(entry["id"]) == r:
                return 200, entry
    return error(404, "NotFoundError.MODEL_REGISTRY_NOT_FOUND", "Model registry not found.")


# Datasets of a project.
PROJECT = r"/api/v1/workspaces/(?P<w>[^/]+)/projects/(?P<p>[^/]+)"


def _project_or_404(server, w, p):
    if server.project(w, p) is None:
        return error(404, "NotFoundError.PROJECT_NOT_FOUND", "Project not found.")
    return None


@route("GET", PROJECT + r"/data-snapshots")
def _datasets(server, request, w, p):
    return _project_or_404(server, w, p) or (200, {"data_snapshots": server.datasets(w, p)})


@route("POST", PROJECT + r"/data-snapshots")
def _create_dataset(server, request, w, p):
    missing = _project_or_404(server, w, p)
    if missing:
        return missing
    body = request.json or {}
    datasets = server.datasets(w, p)
    for entry in datasets:
        if entry["name"] == body.get("name"):
            if body.get("exist_ok"):
                return 200, entry
            return error(409, "ConflictError.DATASET_ALREADY_EXISTS", "Dataset already exists.")
    entry = {
        "id": len(datasets) + 1,
        "name": body.get("name"),
        "description": body.get("description"),
        "versions": [],
    }
    datasets.append(entry)
    return 200, entry


def _dataset(server, w, p, d):
    for entry in server.datasets(w, p):
        if str(entry["id"]) == d:
            return entry
    return None


@route("GET", PROJECT + r"/data-snapshots/tabular/code-snippet")
def _upload_snippet(server, request, w, p):
    missing = _project_or_404(server, w, p)
    if missing:
        return missing
    query = dict(request.query)
    return 200, {
        "code_snippet": f"upload({query.get('name')!r}, {query.get('data')!r}, "
        f"{query.get('file_type')!r})"
    }


@route("POST", PROJECT + r"/data-snapshots/(?P<d>[^/]+)/versions")
def _create_version(server, request, w, p, d):
    entry = _dataset(server, w, p, d)
    if entry is None:
        return error(404, "NotFoundError.DATASET_NOT_FOUND", "Dataset not found.")
    version = {
        "id": len(entry["versions"]) + 1,
        "dataset_id": entry["id"],
        "description": (request.json or {}).get("description"),
    }
    entry["versions"].append(version)
    return 200, version


@route("GET", PROJECT + r"/data-snapshots/(?P<d>[^/]+)/versions/(?P<v>[^/]+)/code-snippet")
def _import_snippet(server, request, w, p, d, v):
    entry = _dataset(server, w, p, d)
    if entry is None or not any(str(x["id"]) == v for x in entry["versions"]):
        return error(404, "NotFoundError.DATASET_VERSION_NOT_FOUND", "Version not found.")
    return 200, {"code_snippet": f"load_dataset({entry['name']!r}, version={v})"}


# The extension's upgrade check: the newest release is state["plexa_latest"].
@route("GET", r"/v1/plexa/check-update")
def _check_update(server, request):
    latest = server.state.setdefault("plexa_latest", "v1.4.0")
    current = dict(request.query).get("current_version")
    return 200, {"update_required": current != latest, "latest_version": latest}


# -- pytest fixtures ----------------------------------------------------------

SETTING_NAMES = (
    "CORVANE_API_SERVER_URL",
    "CORVANE_API_PROTOCOL",
    "TOKEN",
    "CORVANE_SDK_TOKEN",
    "CORVANE_WORKSPACE_ID",
    "CORVANE_PROJECT_ID",
    "CORVANE_MODEL_REGISTRY_ID",
    "CORVANE_API_BASE_PROJECT_URL",
    "CORVANE_WEBDAV_URL",
)


# The environment variables that name the platform the SDK token belongs to.
ENVIRONMENT_PLATFORM = ("CORVANE_API_SERVER_URL", "CORVANE_API_PROTOCOL")


@pytest.fixture
def corvane_settings(monkeypatch):
    """The platform client's settings, cleared for the test and restored after it; the
    environment names no platform."""
    from zorv_plexa.corvane.settings import settings

    for name in ENVIRONMENT_PLATFORM:
        monkeypatch.delenv(name, raising=False)
    saved = {name: getattr(settings, name) for name in SETTING_NAMES}
    for name in SETTING_NAMES:
        setattr(settings, name, None)
    settings.CORVANE_API_PROTOCOL = "https"
    yield settings
    for name, value in saved.items():
        setattr(settings, name, value)


def point_client_at(settings, server):
    settings.CORVANE_API_SERVER_URL = server.address
    settings.CORVANE_API_PROTOCOL = server.scheme


def name_in_environment(monkeypatch, server):
    """The process environment names `server` as the platform (the SDK token's own)."""
    monkeypatch.setenv("CORVANE_API_SERVER_URL", server.address)
    monkeypatch.setenv("CORVANE_API_PROTOCOL", server.scheme)


@pytest.fixture
def platform(corvane_settings, monkeypatch):
    """A running stand-in platform, the one the environment names; the client's settings
    point at it (nobody logged in)."""
    server = PlatformServer().start()
    point_client_at(corvane_settings, server)
    name_in_environment(monkeypatch, server)
    yield server
    server.stop()


@pytest.fixture
def logged_in(platform, corvane_settings):
    """The client logged in to `platform` as ada@example.com, nothing chosen."""
    from zorv_plexa.corvane.users.methods import login

    login(corvane_url=platform.url, email="ada@example.com", password="secret")
    platform.requests.clear()
    return platform


@pytest.fixture
def project_chosen(logged_in, corvane_settings):
    """Logged in, workspace 1 and its project 7 chosen."""
    from zorv_plexa.corvane import set_joined_project, set_joined_workspace

    set_joined_workspace(workspace_id=1)
    set_joined_project(project_id=7)
    logged_in.requests.clear()
    return logged_in


@pytest.fixture
def closed_port():
    """An address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


# -- as a program -------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Serve a stand-in Corvane platform on 127.0.0.1 until Ctrl-C."
    )
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    args = parser.parse_args(argv)
    # Ctrl-C stops it also when started from a shell that had interrupts ignored
    # (a background job of a non-interactive shell inherits that).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    server = PlatformServer().start(port=args.port)
    email, account = next(iter(server.state["accounts"].items()))
    print(f"Stand-in Corvane platform at {server.url}", flush=True)
    print(f"Account: email {email}, password {account['password']}", flush=True)
    print("Ctrl-C stops it.", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
