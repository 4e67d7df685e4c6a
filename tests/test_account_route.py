"""Login, logout and user information through the real server, against the
stand-in platform."""

import contextlib
import json
import logging

import pytest

from zorv_plexa.server.handlers.corvane import account_route

from platform_server import Raw

NOT_AUTHORIZED = "The account you entered does not have proper authorization to access target Corvane system"
HOST_500 = {"message": "Unhandled error", "reason": None, "traceback": ""}
LOGIN_PATH = "/api/v1/auth/login"


def answer_of(response):
    return response.code, json.loads(response.body)


@pytest.fixture
def call(jp_fetch):
    async def do(route, body=None, method="POST", raw=None):
        data = raw if raw is not None else (json.dumps(body) if method == "POST" else None)
        return await jp_fetch("zorv-plexa", "corvane", route, method=method, body=data, raise_error=False)

    return do


def login_body(platform, **fields):
    return {"corvane_url": platform.url, "email": "ada@example.com", "password": "secret", **fields}


# -- login -------------------------------------------------------------------------


async def test_login_answers_the_token_record(call, platform, corvane_settings):
    response = await call("login", login_body(platform))
    code, body = answer_of(response)
    assert code == 200
    assert list(body) == ["access_token", "token_type"]
    assert body["access_token"] == corvane_settings.TOKEN
    assert response.headers["Cache-Control"] == "no-store"
    assert [(r.method, r.path) for r in platform.requests] == [
        ("POST", LOGIN_PATH),
        ("GET", "/api/v1/workspaces"),
    ]
    assert platform.requests[0].json == {"email": "ada@example.com", "password": "secret"}


@pytest.mark.parametrize(
    "fields, status, platform_body, expected",
    [
        # The stand-in's own answers.
        ({"email": "nobody@example.com"}, None, None, (400, "Email or password is invalid.")),
        ({"password": "wrong"}, None, None, (400, "Email or password is invalid.")),
        ({"email": None, "password": None}, None, None, (422, "Email or password is invalid.")),
        # Answers set for the test.
        ({}, 400, {"code": "ResourceError.API_TOKEN_LIMIT_EXCEEDED", "message": "m"}, (400, "Allowed API token limit exceeded.")),
        ({}, 400, {"code": "Other", "message": "Kept as it is."}, (400, "Kept as it is.")),
        ({}, 400, {"message": "No code."}, (400, "No code.")),
        ({}, 400, {"code": None}, (400, None)),
        ({}, 422, {"code": "ValidationError", "message": "whatever"}, (422, "Email or password is invalid.")),
        ({}, 401, {"code": "A", "message": "B"}, (401, '{"code": "A", "message": "B"}')),
        ({}, 404, {"code": "N", "detail": {"x": 1}, "message": "M"}, (404, '{"code": "N", "detail": {"x": 1}, "message": "M"}')),
        ({}, 503, Raw(b"<html>down</html>"), (500, "503 Server Error")),
        ({}, 200, [], (500, "Expected dict, got list")),
    ],
)
async def test_login_failures(call, platform, corvane_settings, fields, status, platform_body, expected):
    if status is not None:
        platform.answer("POST", LOGIN_PATH, status, platform_body)
    code, body = answer_of(await call("login", login_body(platform, **fields)))
    assert list(body) == ["message"]
    assert code == expected[0]
    if expected[0] == 500:
        assert body["message"].startswith(expected[1])
    else:
        assert body["message"] == expected[1]
    assert [r.path for r in platform.requests] == [LOGIN_PATH]  # nothing after a failed login
    assert corvane_settings.TOKEN is None


async def test_login_platform_unreachable(call, platform, corvane_settings, closed_port):
    code, body = answer_of(await call("login", login_body(platform, corvane_url="http://" + closed_port)))
    assert (code, body) == (502, {"message": "Corvane URL is invalid."})


@pytest.mark.parametrize(
    "request_body, expected",
    [
        ({}, (400, {"message": "corvane_url is required in the body of the request."})),
        ({"corvane_url": "x"}, (400, {"message": "email is required in the body of the request."})),
        ({"corvane_url": "x", "email": "e"}, (400, {"message": "password is required in the body of the request."})),
        (None, (500, HOST_500)),
        ([], (500, HOST_500)),
        ({"corvane_url": "x", "email": 5, "password": "p"}, (500, HOST_500)),
    ],
)
async def test_login_body(call, platform, request_body, expected):
    response = await call("login", raw=json.dumps(request_body) if request_body is not None else "")
    assert answer_of(response) == expected
    assert platform.requests == []


PASSWORD = "hunter2-never-logged"


@contextlib.contextmanager
def everything_logged(caplog, serverapp):
    """Every logger the server writes to at DEBUG, captured."""
    with contextlib.ExitStack() as stack:
        for name in (None, serverapp.log.name, "tornado", "urllib3", "requests"):
            stack.enter_context(caplog.at_level(logging.DEBUG, logger=name))
        yield


@pytest.mark.parametrize(
    "raw, code",
    [
        ('{"corvane_url": "x", "email": "e", "password": "%s"' % PASSWORD, 400),  # not JSON
        ('["%s"' % PASSWORD, 400),
        (('{"password": "%s\xff"}' % PASSWORD).encode("latin-1"), 500),  # not UTF-8
        ('{"corvane_url": "x", "email": 5, "password": "%s"}' % PASSWORD, 500),
        ('{"corvane_url": "{url}", "email": "ada@example.com", "password": "%s"}' % PASSWORD, 400),
    ],
    ids=["unterminated", "array", "not-utf8", "bad-email", "wrong-password"],
)
async def test_login_body_never_reaches_a_log(call, platform, caplog, jp_serverapp, raw, code):
    if isinstance(raw, str):
        raw = raw.replace("{url}", platform.url)
    with everything_logged(caplog, jp_serverapp):
        response = await call("login", raw=raw)
    assert response.code == code
    if code == 400 and not platform.requests:
        assert json.loads(response.body)["message"] == "Invalid JSON in body of request"
    assert caplog.records  # the request was logged, only not its body
    assert PASSWORD not in caplog.text
    assert all(PASSWORD not in record.getMessage() for record in caplog.records)

    # The capture sees what the host writes: its own reading logs a bad body.
    caplog.clear()
    with everything_logged(caplog, jp_serverapp):
        await call("workspaces", raw='{"workspace_id": "%s"' % PASSWORD)
    assert PASSWORD in caplog.text


async def test_login_refinement_that_fails_reaches_the_host(call, platform):
    platform.answer("POST", LOGIN_PATH, 400, {"code": 5, "message": "m"})
    assert answer_of(await call("login", login_body(platform))) == (500, HOST_500)


@pytest.mark.parametrize(
    "workspaces",
    [
        [{"id": 1, "workspace_role": "viewer"}, {"id": 2, "workspace_role": "admin"}],
        [{"id": 1, "name": "no role"}],
        [{"id": 1, "workspace_role": "Admin"}],
        [{"id": 1, "workspace_role": None}],
        [],
    ],
)
async def test_role_gate_refuses_and_logs_out(call, platform, corvane_settings, caplog, workspaces):
    platform.state["workspaces"] = workspaces
    with caplog.at_level(logging.DEBUG):
        code, body = answer_of(await call("login", login_body(platform)))
    assert (code, body) == (403, {"message": NOT_AUTHORIZED})
    assert [r.path for r in platform.requests] == [LOGIN_PATH, "/api/v1/workspaces", "/api/v1/auth/logout"]
    assert corvane_settings.TOKEN is None
    assert platform.state["tokens"] == {"sdk-token": "ada@example.com"}  # the platform ended the login
    no_workspace = [r for r in caplog.records if r.getMessage() == "There is no workspace."]
    assert len(no_workspace) == (1 if not workspaces else 0)
    if no_workspace:
        assert no_workspace[0].levelno == logging.DEBUG


@pytest.mark.parametrize("role", ["admin", "member"])
async def test_role_gate_admits(call, platform, role):
    platform.state["workspaces"] = [{"id": 1, "workspace_role": role}, {"id": 2, "workspace_role": "viewer"}]
    assert (await call("login", login_body(platform))).code == 200


@pytest.mark.parametrize(
    "status, answer",
    [(500, {"code": "E", "message": "boom"}), (200, {"workspaces": None}), (200, {"workspaces": [{"id": 1, "workspace_role": 3}]})],
)
async def test_failing_workspace_call_logs_out(call, platform, corvane_settings, status, answer):
    platform.answer("GET", "/api/v1/workspaces", status, answer)
    assert answer_of(await call("login", login_body(platform))) == (500, HOST_500)
    assert platform.requests[-1].path == "/api/v1/auth/logout"
    assert corvane_settings.TOKEN is None


# -- logout ------------------------------------------------------------------------------


async def test_logout(call, logged_in, corvane_settings):
    token = corvane_settings.TOKEN
    assert answer_of(await call("logout", raw="ignored")) == (200, {})
    assert logged_in.requests[-1].path == "/api/v1/auth/logout"
    assert logged_in.requests[-1].bearer == token
    assert corvane_settings.TOKEN is None


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (400, {"code": "X", "message": "m"}, (400, "Corvane token is invalid.")),
        (422, {"code": "X", "message": "m"}, (422, "Corvane token is invalid.")),
        (401, {"code": "X", "message": "m"}, (401, '{"code": "X", "message": "m"}')),
    ],
)
async def test_logout_failures(call, logged_in, corvane_settings, status, body, expected):
    logged_in.answer("POST", "/api/v1/auth/logout", status, body)
    code, answer = answer_of(await call("logout"))
    assert (code, answer) == (expected[0], {"message": expected[1]})
    assert corvane_settings.TOKEN is None  # forgotten all the same


async def test_logout_platform_unreachable(call, logged_in, corvane_settings, closed_port):
    corvane_settings.CORVANE_API_SERVER_URL = closed_port
    assert answer_of(await call("logout")) == (502, {"message": "Corvane URL is invalid."})


# -- user information -----------------------------------------------------------------------


async def test_user_information_not_configured(call, platform, corvane_settings):
    configured = {
        "CORVANE_API_SERVER_URL": platform.address,
        "TOKEN": "token-x",
        "CORVANE_SDK_TOKEN": "sdk-token",
        "CORVANE_WORKSPACE_ID": "1",
        "CORVANE_PROJECT_ID": "7",
    }
    for name, value in [
        ("CORVANE_API_SERVER_URL", None),
        ("CORVANE_WORKSPACE_ID", ""),
        ("CORVANE_PROJECT_ID", ""),
        ("TOKEN", None),  # with no SDK token either, below
    ]:
        for key, setting in configured.items():
            setattr(corvane_settings, key, setting)
        setattr(corvane_settings, name, value)
        if name == "TOKEN":
            corvane_settings.CORVANE_SDK_TOKEN = ""
        response = await call("user", method="GET")
        assert answer_of(response) == (200, {}), name
        assert response.headers["Cache-Control"] == "no-store"
    assert platform.requests == []


async def test_user_information(call, project_chosen, corvane_settings):
    platform = project_chosen
    response = await call("user", method="GET")
    code, body = answer_of(response)
    assert code == 200
    assert body == {
        "id": 11,
        "email": "ada@example.com",
        "name": "Ada",
        "corvane_url": platform.url,
        "corvane_token": corvane_settings.TOKEN,
        "corvane_workspace_id": "1",
        "corvane_project_id": "7",
    }
    assert response.headers["Cache-Control"] == "no-store"
    assert platform.requests[-1].path == "/api/v1/users/me"

    # Without TOKEN the SDK token acts and is reported; keys the profile has keep their place.
    corvane_settings.TOKEN = ""
    corvane_settings.CORVANE_SDK_TOKEN = "sdk-token"
    platform.answer("GET", "/api/v1/users/me", 200, {"corvane_token": "old", "id": 11})
    code, body = answer_of(await call("user", method="GET"))
    assert list(body.items()) == [
        ("corvane_token", "sdk-token"),
        ("id", 11),
        ("corvane_url", platform.url),
        ("corvane_workspace_id", "1"),
        ("corvane_project_id", "7"),
    ]
    assert platform.requests[-1].bearer == "sdk-token"


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (422, {"code": "T", "message": "m"}, (422, "Corvane token is invalid.")),
        (400, {"code": "T", "message": "m"}, (400, "Corvane token is invalid.")),
        (404, {"code": "T", "message": "m"}, (404, '{"code": "T", "message": "m"}')),
        (200, ["not", "a", "profile"], (500, "Expected dict, got list")),
    ],
)
async def test_user_information_failures(call, project_chosen, status, body, expected):
    project_chosen.answer("GET", "/api/v1/users/me", status, body)
    assert answer_of(await call("user", method="GET")) == (expected[0], {"message": expected[1]})


async def test_user_information_platform_unreachable(call, project_chosen, corvane_settings, closed_port):
    corvane_settings.CORVANE_API_SERVER_URL = closed_port
    assert answer_of(await call("user", method="GET")) == (502, {"message": "Corvane URL is invalid."})


async def test_user_information_setting_of_another_type(call, project_chosen, corvane_settings):
    corvane_settings.CORVANE_PROJECT_ID = 7
    assert answer_of(await call("user", method="GET")) == (500, HOST_500)
    assert project_chosen.requests == []


async def test_platform_calls_go_through_the_module_names(call, platform, monkeypatch):
    seen = []

    def fake_login(**kwargs):
        seen.append(kwargs)
        raise RuntimeError("stand-in login failed")

    monkeypatch.setattr(account_route, "corvane_login", fake_login)
    assert answer_of(await call("login", login_body(platform))) == (500, {"message": "stand-in login failed"})
    assert seen == [{"corvane_url": platform.url, "email": "ada@example.com", "password": "secret"}]


# -- every route needs the server's login ----------------------------------------------------------


@pytest.mark.parametrize(
    "route, method",
    [
        ("login", "POST"),
        ("logout", "POST"),
        ("user", "GET"),
        ("workspaces", "GET"),
        ("workspaces", "POST"),
        ("projects", "GET"),
        ("projects", "POST"),
        ("model_registries", "GET"),
        ("model_registries", "POST"),
    ],
)
async def test_routes_refuse_requests_without_the_token(jp_fetch, logged_in, route, method):
    from tornado.httpclient import HTTPClientError

    body = json.dumps({"corvane_url": logged_in.url, "email": "ada@example.com", "password": "secret",
                       "workspace_id": 1, "project_id": 7, "model_registry_id": 3})
    with pytest.raises(HTTPClientError) as caught:
        await jp_fetch(
            "zorv-plexa", "corvane", route, method=method, body=body if method == "POST" else None,
            headers={"Authorization": ""},
        )
    assert caught.value.code == 403
    assert logged_in.requests == []
