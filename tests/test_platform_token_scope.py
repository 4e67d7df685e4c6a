"""The SDK token stays with the platform that the environment names: two stand-in
platforms on 127.0.0.1, the environment's (`platform`) and another one that the user
logs in to. Through the real server's routes, with a recording stand-in rclone."""

import json

import pytest

from platform_server import PlatformServer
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
