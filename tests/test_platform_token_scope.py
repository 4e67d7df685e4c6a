"""The SDK token stays with the platform that the environment names: two stand-in
platforms on 127.0.0.1, the environment's (`platform`) and another one that the user
logs in to. Through the real server's routes, with a recording stand-in rclone."""

import json
import socket

import pytest

from platform_server import PlatformServer
from zorv_plexa.corvane.dataset import methods
from rclone_helpers import mount_point, rclone_standin  # noqa: F401

SDK_TOKEN = "sdk-token"  # known to both stand-ins: the other one would accept it


def answer_of(response):
    return response.code, json.loads(response.body)


@pytest.fixture
def call(jp_fetch):
    async def do(route, body=None, method="POST"):
        data = json.dumps(body) if method == "POST" else None
        return await jp_fetch("zorv-plexa", "corvane", route, method=method, body=data, raise_error=False)

    return do


@pytest.fixture
def other():
    """A second stand-in platform that the environment does not name."""
    server = PlatformServer().start()
    yield server
    server.stop()


def login_body(server):
    return {"corvane_url": server.url, "email": "ada@example.com", "password": "secret"}


def carried_sdk_token(server):
    return [r for r in server.requests if SDK_TOKEN in json.dumps(r.headers)]


@pytest.mark.parametrize("how", ["logout", "refused"])
async def test_sdk_token_never_reaches_another_platform(
    call, platform, other, corvane_settings, rclone_standin, how
):
    corvane_settings.CORVANE_SDK_TOKEN = SDK_TOKEN

    # Before: the environment's platform gets the SDK token, as it always did.
    assert (await call("workspaces", method="GET")).code == 200
    assert platform.requests[-1].bearer == SDK_TOKEN

    # The client's address moves to the other platform and its login ends there.
    if how == "logout":
        assert (await call("login", login_body(other))).code == 200
        assert answer_of(await call("logout")) == (200, {})
    else:
        other.state["workspaces"] = [{"id": 1, "workspace_role": "viewer"}]
        assert (await call("login", login_body(other))).code == 403
    assert corvane_settings.CORVANE_API_SERVER_URL == other.address and corvane_settings.TOKEN is None

    # Everything the user can do next. The other platform answers the choices without a
    # token (as a hostile one would), so the mount step and the user information run too.
    other.answer("GET", "/api/v1/workspaces/1", 200, {"id": 1})
    other.answer("GET", "/api/v1/workspaces/1/projects/7", 200, {"id": 7, "webdav_url": other.url + "/dav"})
    other.answer("GET", "/api/v1/users/me", 200, {"id": 11})
    assert (await call("workspaces", method="GET")).code == 401
    assert answer_of(await call("workspaces", {"workspace_id": 1})) == (200, {"success": True})
    assert answer_of(await call("projects", {"project_id": 7})) == (200, {"success": True})
    assert (await call("model_registries", method="GET")).code == 401
    assert (await call("datasets", method="GET")).code == 401
    assert answer_of(await call("user", method="GET")) == (200, {})

    assert other.seen("GET", "/api/v1/workspaces/1/projects/7")  # the project was chosen there
    assert carried_sdk_token(other) == []
    assert rclone_standin.calls() == []  # no token for the other platform's store

    # Back at the environment's platform (a login there and its logout): the SDK token
    # acts again, in the calls and in the mount's header.
    assert (await call("login", login_body(platform))).code == 200
    assert answer_of(await call("logout")) == (200, {})
    platform.requests.clear()
    assert answer_of(await call("workspaces", {"workspace_id": 1})) == (200, {"success": True})
    assert answer_of(await call("projects", {"project_id": 7})) == (200, {"success": True})
    code, user = answer_of(await call("user", method="GET"))
    assert (code, user["corvane_token"], user["corvane_url"]) == (200, SDK_TOKEN, platform.url)
    assert {r.bearer for r in platform.requests} == {SDK_TOKEN}
    assert [c["headers"] for c in rclone_standin.calls()] == [f"Authorization,Bearer {SDK_TOKEN}"]
    assert carried_sdk_token(other) == []


async def test_login_token_goes_to_the_platform_logged_in_to(call, platform, other, corvane_settings):
    corvane_settings.CORVANE_SDK_TOKEN = SDK_TOKEN
    token = answer_of(await call("login", login_body(other)))[1]["access_token"]
    assert answer_of(await call("workspaces", {"workspace_id": 1})) == (200, {"success": True})
    assert (await call("projects", {"project_id": 7, "mount_volumes": False})).code == 200
    code, user = answer_of(await call("user", method="GET"))
    assert code == 200 and user["corvane_token"] == token
    assert [r.bearer for r in other.requests[1:]] == [token] * (len(other.requests) - 1)
    assert platform.requests == []


# -- addresses read one way and reached another ---------------------------------
#
# Two stand-ins: the environment's platform, named "localhost:<P>" (or "[::1]:<P>"), and
# another one at 127.0.0.1:<O> (or [::1]:<O>) that answers any path with a token and the
# role "viewer". Each address is logged in to as the user types it, then the workspaces
# are listed; the dataset store's mount gets the same address as its WebDAV URL.

LOOPBACK = {"127.0.0.1", "::1", "localhost"}


@pytest.fixture
def loopback_only(monkeypatch):
    """Host names resolve on this machine only ("localhost", with or without its
    trailing dot); any other name fails as an unknown host, without a DNS query."""
    real = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        name = host.decode() if isinstance(host, bytes) else host
        if name is not None:
            name = name[:-1] if name.endswith(".") else name
            if name.lower() not in LOOPBACK:
                raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
            name = "127.0.0.1" if name.lower() == "localhost" else name
        return real(name, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


IPV6 = pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")

# (address as typed with {p}: the platform's port, {o}: the other's; where the calls
# really go; whether the SDK token goes with them; how the environment names the platform)
PLATFORM = "localhost:{p}"
ADDRESSES = [
    pytest.param("http://localhost:{p}", "platform", True, PLATFORM, id="plain"),
    pytest.param("HTTP://LocalHost:{p}/", "platform", True, PLATFORM, id="upper-case"),
    pytest.param("http://localhost.:{p}", "platform", True, PLATFORM, id="trailing-dot"),
    pytest.param("http://127.0.0.1:{p}", "platform", False, PLATFORM, id="other-name-same-host"),
    pytest.param("http://127.0.0.1:{o}\\@localhost:{p}", "other", False, PLATFORM, id="backslash-at"),
    pytest.param("http://127.0.0.1:{o}\\\\@localhost:{p}", "other", False, PLATFORM, id="backslashes-at"),
    pytest.param("http://127.0.0.1:{o}%5C@localhost:{p}", "platform", False, PLATFORM, id="quoted-backslash-at"),
    pytest.param("http://user@localhost:{p}", "platform", False, PLATFORM, id="userinfo"),
    pytest.param("http://localhost:{p}@127.0.0.1:{o}", "other", False, PLATFORM, id="userinfo-other"),
    pytest.param("http://127.0.0.1:{o}#@localhost:{p}", "other", False, PLATFORM, id="hash-at"),
    pytest.param("http://127.0.0.1:{o}?@localhost:{p}", "other", False, PLATFORM, id="query-at"),
    pytest.param("http://local\thost:{p}", None, False, PLATFORM, id="tab-in-host"),
    pytest.param("http://local\nhost:{p}", None, False, PLATFORM, id="newline-in-host"),
    pytest.param("http://127.0.0.1:{o}\t\\@localhost:{p}", None, False, PLATFORM, id="tab-backslash-at"),
    pytest.param("http://localhost:\n{p}", None, False, PLATFORM, id="newline-in-port"),
    # The environment names "localhost" alone: port 80, where nothing answers.
    pytest.param("http://localhost:80", None, True, "localhost", id="explicit-default-port"),
    pytest.param("http://127.0.0.1:{o}\\@localhost:80", "other", False, "localhost", id="backslash-default-port"),
    pytest.param("http://[::1]:{p}", "platform", True, "[::1]:{p}", id="ipv6", marks=IPV6),
    pytest.param("http://[::1]:{o}\\@[::1]:{p}", "other", False, "[::1]:{p}", id="ipv6-backslash-at", marks=IPV6),
    pytest.param("http://[::1]:{o}\\@localhost:{p}", "other", False, PLATFORM, id="ipv6-other", marks=IPV6),
]


@pytest.mark.parametrize("typed, reaches, sdk, environment", ADDRESSES)
async def test_sdk_token_goes_where_the_call_connects(
    call, corvane_settings, monkeypatch, loopback_only, rclone_standin, typed, reaches, sdk, environment
):
    platform_host = "::1" if environment.startswith("[") else "127.0.0.1"
    other_host = "::1" if "[::1]:{o}" in typed else "127.0.0.1"
    platform = PlatformServer(host=platform_host).start()
    other = PlatformServer(host=other_host).start()
    try:
        ports = {"p": platform.port, "o": other.port}
        address, environment = typed.format(**ports), environment.format(**ports)
        monkeypatch.setenv("CORVANE_API_SERVER_URL", environment)
        monkeypatch.setenv("CORVANE_API_PROTOCOL", "http")
        corvane_settings.CORVANE_SDK_TOKEN = SDK_TOKEN
        platform.state["workspaces"][0]["workspace_role"] = "viewer"
        other.answer_anything()

        # The login is refused wherever it lands (or cannot be sent); the address stays.
        assert (await call("login", {**login_body(platform), "corvane_url": address})).code != 200
        scheme, stored = address.strip().split("://", 1)
        stored = stored.rstrip("/")
        assert corvane_settings.TOKEN is None
        if reaches is not None:
            assert corvane_settings.CORVANE_API_SERVER_URL == stored
        corvane_settings.CORVANE_API_SERVER_URL = stored
        corvane_settings.CORVANE_API_PROTOCOL = scheme
        platform.requests.clear()
        other.requests.clear()
        await call("workspaces", method="GET")

        listed = {"platform": platform, "other": other}.get(reaches)
        if listed is not None:
            assert listed.seen("GET"), "the call went elsewhere"
        assert carried_sdk_token(other) == []
        assert [r.bearer == SDK_TOKEN for r in platform.requests] == [sdk] * len(platform.requests)

        # The mount, with the client's address the environment's own: the WebDAV URL decides.
        corvane_settings.CORVANE_API_SERVER_URL = environment
        corvane_settings.CORVANE_API_PROTOCOL = "http"
        corvane_settings.CORVANE_WEBDAV_URL = address.rstrip("/") + "/webdav/1/7"
        assert methods.mount_dataset() is None
        headers = [c["headers"] for c in rclone_standin.calls()]
        assert headers == ([f"Authorization,Bearer {SDK_TOKEN}"] if sdk else [])
    finally:
        platform.stop()
        other.stop()
