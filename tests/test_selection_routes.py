"""The workspace, model-registry and project selection endpoints through the real
server, against the stand-in platform; for projects the mount step runs a
recording stand-in rclone."""

import json
import ssl
from dataclasses import dataclass

import pytest
import trustme

from zorv_plexa.server.handlers.corvane import artifact_shelf_route, tenancy_route, venture_route

from platform_server import PlatformServer, point_client_at
from rclone_helpers import mount_point, rclone_standin  # noqa: F401

HOST_500 = {"message": "Unhandled error", "reason": None, "traceback": ""}


@dataclass
class Member:
    route: str
    module: object
    list_call: str
    key: str
    setting: str
    listed: list  # what GET answers once workspace 1 is chosen
    chosen: int  # an id the platform knows
    record_path: str  # the platform path of that record


MEMBERS = [
    Member("workspaces", tenancy_route, "get_joined_workspaces", "workspace_id", "CORVANE_WORKSPACE_ID",
           [{"id": 1, "name": "Main", "workspace_role": "admin"}, {"id": 2, "name": "Lab", "workspace_role": "member"}],
           2, "/api/v1/workspaces/2"),
    Member("model_registries", artifact_shelf_route, "get_model_registry_list", "model_registry_id",
           "CORVANE_MODEL_REGISTRY_ID", [{"id": 3, "name": "Models"}, {"id": 4, "name": "Archive"}],
           4, "/api/v1/workspaces/1/model_registries/4"),
    Member("projects", venture_route, "get_joined_projects", "project_id", "CORVANE_PROJECT_ID",
           None, 8, "/api/v1/workspaces/1/projects/8"),
]
BY_ROUTE = {m.route: m for m in MEMBERS}
ids = [m.route for m in MEMBERS]


def answer_of(response):
    return response.code, json.loads(response.body)


@pytest.fixture
def call(jp_fetch):
    async def do(route, body=None, method="POST", raw=None):
        if method == "POST" and raw is None:
            raw = json.dumps(body)
        return await jp_fetch("zorv-plexa", "corvane", route, method=method, body=raw, raise_error=False)

    return do


@pytest.fixture
def workspace_chosen(logged_in, rclone_standin):
    """Logged in with workspace 1 chosen; rclone is the recording stand-in."""
    from zorv_plexa.corvane import set_joined_workspace

    set_joined_workspace(workspace_id=1)
    logged_in.requests.clear()
    return logged_in


@pytest.mark.parametrize("member", MEMBERS, ids=ids)
async def test_list_and_choose(call, workspace_chosen, corvane_settings, member):
    platform = workspace_chosen
    listed = member.listed or platform.state["projects"]["1"]
    assert answer_of(await call(member.route, method="GET")) == (200, listed)

    platform.requests.clear()
    assert answer_of(await call(member.route, {member.key: member.chosen, "ignored": 1})) == (200, {"success": True})
    assert platform.requests[0].path == member.record_path
    assert getattr(corvane_settings, member.setting) == str(member.chosen)

    # Every POST asks again, even for the current choice.
    platform.requests.clear()
    assert (await call(member.route, {member.key: member.chosen})).code == 200
    assert platform.requests[0].path == member.record_path

    # An empty list.
    platform.answer("GET", r"/api/v1/workspaces(/1/(projects|model_registries))?", 200, {})
    assert answer_of(await call(member.route, method="GET")) == (200, [])


@pytest.mark.parametrize("member", MEMBERS, ids=ids)
async def test_failures(call, workspace_chosen, corvane_settings, closed_port, member):
    platform = workspace_chosen
    before = getattr(corvane_settings, member.setting)

    # Missing id: 400, no platform call.
    assert answer_of(await call(member.route, {})) == (
        400, {"message": f"{member.key} is required in the body of the request."}
    )
    # Unknown record: the platform's 404 and its body as text.
    code, body = answer_of(await call(member.route, {member.key: 99}))
    assert code == 404 and list(body) == ["error"] and json.loads(body["error"])["code"].startswith("NotFoundError.")
    # Bodies and ids the host refuses.
    for raw in ["", "[]", "null", json.dumps({member.key: "7"}), json.dumps({member.key: [7]}),
                json.dumps({member.key: {}})]:
        assert answer_of(await call(member.route, raw=raw)) == (500, HOST_500), raw
    assert getattr(corvane_settings, member.setting) == before
    assert [r.path for r in platform.requests] == [member.record_path.rsplit("/", 1)[0] + "/99"]

    # Platform error answers, under "error".
    platform.answer("GET", r"/api/v1/workspaces.*", 401, {"code": "T", "message": "m"})
    for method, body in [("GET", None), ("POST", {member.key: member.chosen})]:
        assert answer_of(await call(member.route, body, method=method)) == (
            401, {"error": '{"code": "T", "message": "m"}'}
        )
    # Unreachable platform: 502 for both verbs (and no mount for projects).
    corvane_settings.CORVANE_API_SERVER_URL = closed_port
    for method, body in [("GET", None), ("POST", {member.key: member.chosen})]:
        assert answer_of(await call(member.route, body, method=method)) == (
            502, {"error": "Corvane URL is invalid."}
        )


@pytest.mark.parametrize("member", MEMBERS, ids=ids)
async def test_ids_are_read_as_integers(call, workspace_chosen, corvane_settings, member, monkeypatch):
    seen = []
    set_call = {"workspaces": "set_joined_workspace", "model_registries": "set_model_registry",
                "projects": "set_joined_project"}[member.route]
    monkeypatch.setattr(member.module, set_call, lambda **kwargs: seen.append(kwargs))
    for value, passed in [(7.9, 7), (-2.5, -2), (True, 1), (False, 0), (7, 7), (None, None)]:
        body = {member.key: value, "mount_volumes": False}
        assert answer_of(await call(member.route, body)) == (200, {"success": True})
    assert seen == [{member.key: v} for v in [7, -2, 1, 0, 7, None]]
    for value in [float("nan"), float("inf")]:
        raw = json.dumps({member.key: value})  # NaN and Infinity, as Python's reader takes them
        assert answer_of(await call(member.route, raw=raw)) == (500, HOST_500)


@pytest.mark.parametrize("member", MEMBERS, ids=ids)
async def test_list_call_result_types(call, platform, member, monkeypatch):
    monkeypatch.setattr(member.module, member.list_call, lambda: ({"id": 1},))
    assert answer_of(await call(member.route, method="GET")) == (500, {"error": "Expected list, got tuple"})
    monkeypatch.setattr(member.module, member.list_call, lambda: None)
    assert answer_of(await call(member.route, method="GET")) == (500, HOST_500)
    monkeypatch.setattr(member.module, member.list_call, lambda: 1 / 0)
    assert answer_of(await call(member.route, method="GET")) == (500, {"error": "division by zero"})


async def test_a_null_id_clears_the_choice(call, workspace_chosen, corvane_settings):
    assert (await call("projects", {"project_id": 7})).code == 200
    assert (await call("projects", {"project_id": None})).code == 200
    assert (corvane_settings.CORVANE_PROJECT_ID, corvane_settings.CORVANE_WEBDAV_URL) == (None, None)


# -- the project's mount step ----------------------------------------------------------------


@pytest.mark.parametrize(
    "extra, mounts",
    [
        ({}, True),
        ({"mount_volumes": True}, True),
        ({"mount_volumes": "false"}, True),
        ({"mount_volumes": 2}, True),
        ({"mount_volumes": [0]}, True),
        ({"mount_volumes": False}, False),
        ({"mount_volumes": None}, False),
        ({"mount_volumes": 0}, False),
        ({"mount_volumes": 0.0}, False),
        ({"mount_volumes": ""}, False),
        ({"mount_volumes": []}, False),
        ({"mount_volumes": {}}, False),
    ],
)
async def test_mount_volumes(call, workspace_chosen, rclone_standin, corvane_settings, extra, mounts):
    assert answer_of(await call("projects", {"project_id": 7, **extra})) == (200, {"success": True})
    assert corvane_settings.CORVANE_PROJECT_ID == "7"
    calls = rclone_standin.calls()
    assert len(calls) == (1 if mounts else 0)
    if mounts:
        assert calls[0]["argv"][3] == "--webdav-url=" + workspace_chosen.url + "/webdav/1/7"
        assert calls[0]["headers"] == "Authorization,Bearer " + corvane_settings.TOKEN


async def test_failing_mount_keeps_the_project(call, workspace_chosen, rclone_standin, corvane_settings, monkeypatch):
    monkeypatch.setenv("RCLONE_STANDIN_EXIT", "3")
    code, body = answer_of(await call("projects", {"project_id": 8}))
    assert code == 500
    assert body["error"].startswith("Command '['rclone', 'mount', ':webdav:'")
    assert body["error"].endswith("returned non-zero exit status 3.")
    assert corvane_settings.TOKEN not in body["error"]
    assert corvane_settings.CORVANE_PROJECT_ID == "8"
    # Again: the choice and the mount are both tried anew.
    workspace_chosen.requests.clear()
    assert (await call("projects", {"project_id": 8})).code == 500
    assert [r.path for r in workspace_chosen.requests] == ["/api/v1/workspaces/1/projects/8"]
    assert len(rclone_standin.calls()) == 2


async def test_project_without_store_skips_the_mount(call, workspace_chosen, rclone_standin):
    del workspace_chosen.state["projects"]["1"][0]["webdav_url"]
    assert answer_of(await call("projects", {"project_id": 7})) == (200, {"success": True})
    assert rclone_standin.calls() == []


async def test_failed_choice_tries_no_mount(call, workspace_chosen, rclone_standin):
    assert (await call("projects", {"project_id": 99})).code == 404
    assert rclone_standin.calls() == []


async def test_self_signed_platform_is_unreachable(call, corvane_settings):
    ca = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = PlatformServer(tls_context=context).start()
    try:
        point_client_at(corvane_settings, server)
        corvane_settings.TOKEN = "sdk-token"
        assert answer_of(await call("workspaces", method="GET")) == (502, {"error": "Corvane URL is invalid."})
        assert server.requests == []
    finally:
        server.stop()
