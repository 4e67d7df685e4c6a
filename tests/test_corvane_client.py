"""The platform client: records, HTTP calls, login and logout, the choice of
workspace, project and model registry, against the stand-in platform."""

import json
import ssl

import pytest
import requests
import trustme

from zorv_plexa.corvane import (
    get_joined_projects,
    get_joined_workspaces,
    get_model_registry_list,
    set_joined_project,
    set_joined_workspace,
    set_model_registry,
)
from zorv_plexa.corvane.api_client import api_client
from zorv_plexa.corvane.schemas import (
    BaseInfo,
    DatasetInfo,
    DatasetVersionInfo,
    ModelRegistryInfo,
    ProjectInfo,
    TokenInfo,
    UserInfo,
    WorkspaceInfo,
)
from zorv_plexa.corvane.users.methods import get_user_profile, login, logout
from zorv_plexa.server.misc.functions import parse_corvane_exception

from platform_server import PlatformServer, Raw, point_client_at

# -- records ------------------------------------------------------------------


def test_records_keep_one_dictionary_and_a_snapshot_of_attributes():
    kinds = {
        TokenInfo: "Authentication token information.",
        UserInfo: "User profile information.",
        WorkspaceInfo: "Workspace information.",
        ProjectInfo: "Project information.",
        DatasetInfo: "Dataset information.",
        DatasetVersionInfo: "Dataset version information.",
        ModelRegistryInfo: "Model registry information.",
    }
    for kind, doc in kinds.items():
        assert kind.__bases__ == (BaseInfo,) and kind.__doc__ == doc

    empty = BaseInfo()
    assert empty.kwargs == {} and empty.get("x") is None and empty.get("x", 5) == 5

    mapping = {"id": 3, "name": "a"}
    record = ProjectInfo(**mapping)
    mapping["name"] = "changed"
    assert (record.id, record.name) == (3, "a")
    assert record.to_dict() is record.kwargs and record.kwargs == {"id": 3, "name": "a"}

    # Keys added later are content, not attributes.
    record.to_dict()["extra"] = 1
    assert record.get("extra") == 1 and record.kwargs["extra"] == 1
    with pytest.raises(AttributeError):
        record.extra
    with pytest.raises(AttributeError):
        record.missing

    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
        record.get(1)
    with pytest.raises(TypeError, match="keyword arguments only"):
        ProjectInfo({"id": 3})


def test_record_fields_named_like_its_members():
    with pytest.raises(AttributeError):
        BaseInfo(kwargs={})
    shadowed = BaseInfo(to_dict=1, get=2)
    assert (shadowed.to_dict, shadowed.get) == (1, 2)
    assert BaseInfo.to_dict(shadowed) == {"to_dict": 1, "get": 2}


# -- HTTP calls -----------------------------------------------------------------


def test_calls_carry_the_platform_token(platform, corvane_settings):
    url = platform.url + "/api/v1/workspaces"
    for token, sdk_token, sent in [
        ("token-a", "sdk-token", "token-a"),
        ("", "sdk-token", "sdk-token"),
        (None, "sdk-token", "sdk-token"),
        (None, None, None),
    ]:
        corvane_settings.TOKEN, corvane_settings.CORVANE_SDK_TOKEN = token, sdk_token
        platform.requests.clear()
        try:
            api_client.get(url)
        except requests.HTTPError:
            pass
        assert platform.requests[0].bearer == sent, (token, sdk_token)
    corvane_settings.CORVANE_SDK_TOKEN = "sdk-token"
    response = api_client.get(url, params={"b": "2", "a": "1"})
    assert platform.requests[-1].query == [("b", "2"), ("a", "1")]
    assert response.json()["workspaces"][0]["id"] == 1


@pytest.mark.parametrize(
    "server, protocol, sent",
    [
        ("{addr}", "http", True),
        (" {addr}/ ", "HTTP", True),  # normalised as a typed address is
        ("http://{addr}", "https", True),  # a scheme in the address wins, as at a login
        ("{addr}", "https", False),
        ("{addr}", None, False),  # https by default
        ("127.0.0.1:1", "http", False),
        ("localhost:{port}", "http", False),  # host names are compared as written
        ("{addr}:x", "http", False),
        (None, None, False),
    ],
)
def test_sdk_token_goes_only_to_the_environments_platform(
    platform, corvane_settings, monkeypatch, server, protocol, sent
):
    for name, value in [("CORVANE_API_SERVER_URL", server), ("CORVANE_API_PROTOCOL", protocol)]:
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value.format(addr=platform.address, port=platform.address.split(":")[1]))
    corvane_settings.CORVANE_SDK_TOKEN = "sdk-token"
    platform.answer("GET", "/echo", 200, {})
    api_client.get(platform.url + "/echo")
    assert platform.requests[-1].bearer == ("sdk-token" if sent else None)
    # A login token goes with every call.
    corvane_settings.TOKEN = "token-a"
    api_client.get(platform.url + "/echo")
    assert platform.requests[-1].bearer == "token-a"


@pytest.mark.parametrize(
    "status, body, text_end, parsed",
    [
        (404, {"code": "NotFoundError.X", "message": "Gone."}, '{"code": "NotFoundError.X", "message": "Gone."}', 404),
        (401, {"code": "A", "message": "caf\u00e9\nline"}, '{"code": "A", "message": "caf\\u00e9\\nline"}', 401),
        (500, Raw(b"<html>oops</html>"), '"<html>oops</html>"', 500),
        (422, None, "null", 500),
        (409, [1, 2], "[1, 2]", 500),
    ],
)
def test_error_status_raises_request_error_with_status_and_body(
    platform, corvane_settings, status, body, text_end, parsed
):
    corvane_settings.TOKEN = "sdk-token"
    platform.answer("POST", "/anything", status, body)
    with pytest.raises(requests.HTTPError) as caught:
        api_client.post(platform.url + "/anything", json={"a": 1})
    text = str(caught.value)
    assert text.endswith(f"response=<Response [{status}]>, response.text={text_end}")
    assert "\n" not in text and "sdk-token" not in text
    assert caught.value.response.status_code == status
    code, message = parse_corvane_exception(error_str=text)
    assert int(code) == parsed
    if parsed != 500:
        assert json.loads(message) == body


def test_https_platform_is_verified(corvane_settings, tmp_path, monkeypatch):
    ca = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = PlatformServer(tls_context=context).start()
    try:
        # An untrusted certificate is a connection error.
        with pytest.raises(requests.exceptions.SSLError):
            login(corvane_url=server.url, email="ada@example.com", password="secret")
        assert corvane_settings.TOKEN is None
        # Trusted: an address without a scheme is reached over https.
        bundle = tmp_path / "ca.pem"
        ca.cert_pem.write_to_path(str(bundle))
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
        login(corvane_url=f" {server.address}/ ", email="ada@example.com", password="secret")
        assert (corvane_settings.CORVANE_API_PROTOCOL, corvane_settings.CORVANE_API_SERVER_URL) == (
            "https",
            server.address,
        )
        assert get_user_profile().name == "Ada"
    finally:
        server.stop()


# -- login, logout, profile ----------------------------------------------------------


def test_login_stores_the_account_and_forgets_the_last_choices(platform, corvane_settings):
    corvane_settings.CORVANE_API_SERVER_URL = None
    corvane_settings.TOKEN = "old-token"
    corvane_settings.CORVANE_WORKSPACE_ID = "5"
    corvane_settings.CORVANE_PROJECT_ID = "6"
    corvane_settings.CORVANE_MODEL_REGISTRY_ID = "4"
    corvane_settings.CORVANE_API_BASE_PROJECT_URL = "http://old/project"
    corvane_settings.CORVANE_WEBDAV_URL = "http://old/webdav"

    token = login(corvane_url=platform.url + "/", email="ada@example.com", password="secret")

    assert type(token) is TokenInfo
    assert token.kwargs == {"access_token": token.access_token, "token_type": "bearer"}
    sent = platform.requests[-1]
    assert (sent.method, sent.path, sent.json) == (
        "POST",
        "/api/v1/auth/login",
        {"email": "ada@example.com", "password": "secret"},
    )
    assert "Authorization" not in sent.headers  # the old token goes to no platform
    assert corvane_settings.TOKEN == token.access_token
    assert (corvane_settings.CORVANE_API_PROTOCOL, corvane_settings.CORVANE_API_SERVER_URL) == (
        "http",
        platform.address,
    )
    for name in (
        "CORVANE_WORKSPACE_ID",
        "CORVANE_PROJECT_ID",
        "CORVANE_MODEL_REGISTRY_ID",
        "CORVANE_API_BASE_PROJECT_URL",
        "CORVANE_WEBDAV_URL",
    ):
        assert getattr(corvane_settings, name) is None, name

    profile = get_user_profile()
    assert type(profile) is UserInfo and profile.email == "ada@example.com"
    assert platform.requests[-1].bearer == token.access_token


def test_failed_login_changes_nothing(platform, corvane_settings, closed_port):
    corvane_settings.TOKEN = "kept"
    corvane_settings.CORVANE_WORKSPACE_ID = "1"
    with pytest.raises(requests.HTTPError, match=r"response=<Response \[400\]>"):
        login(corvane_url=platform.url, email="ada@example.com", password="wrong")
    with pytest.raises(requests.ConnectionError):
        login(corvane_url="http://" + closed_port, email="ada@example.com", password="secret")
    with pytest.raises(TypeError, match=r"^Argument 'password' has incorrect type \(expected str, got int\)$"):
        login(corvane_url=platform.url, email="ada@example.com", password=1234)
    for kwargs in [{"pass_word": "hunter2"}, {"password": "hunter2", "extra": "hunter2"}]:
        with pytest.raises(TypeError, match="unexpected keyword argument") as caught:
            login(corvane_url=platform.url, email="ada@example.com", **kwargs)
        assert "hunter2" not in str(caught.value)
    with pytest.raises(TypeError, match=r"^login\(\) takes at most 3 arguments \(4 given\)$"):
        login(platform.url, "ada@example.com", "hunter2", "hunter2")
    with pytest.raises(ValueError, match="Corvane URL is invalid."):
        login(corvane_url="http://", email="ada@example.com", password="secret")
    assert (corvane_settings.TOKEN, corvane_settings.CORVANE_WORKSPACE_ID) == ("kept", "1")
    assert corvane_settings.CORVANE_API_SERVER_URL == platform.address


def test_login_without_an_address_uses_the_configured_one(platform, corvane_settings):
    login(email="ada@example.com", password="secret")
    assert platform.requests[-1].path == "/api/v1/auth/login"
    corvane_settings.CORVANE_API_SERVER_URL = ""
    with pytest.raises(ValueError, match="^Corvane URL is not set.$"):
        login(corvane_url="", email="ada@example.com", password="secret")


def test_logout_forgets_the_account_even_when_the_platform_fails(logged_in, corvane_settings, closed_port):
    token = corvane_settings.TOKEN
    set_joined_workspace(workspace_id=1)
    logout()
    assert logged_in.requests[-1].path == "/api/v1/auth/logout"
    assert logged_in.requests[-1].bearer == token
    assert token not in logged_in.state["tokens"]
    assert (corvane_settings.TOKEN, corvane_settings.CORVANE_WORKSPACE_ID) == (None, None)

    # Nothing to end: no call.
    logged_in.requests.clear()
    logout()
    assert logged_in.requests == []

    corvane_settings.TOKEN = "token-x"
    corvane_settings.CORVANE_WORKSPACE_ID = "1"
    corvane_settings.CORVANE_API_SERVER_URL = closed_port
    with pytest.raises(requests.ConnectionError):
        logout()
    assert (corvane_settings.TOKEN, corvane_settings.CORVANE_WORKSPACE_ID) == (None, None)


# -- lists and choices --------------------------------------------------------------


def test_lists_and_choices(logged_in, corvane_settings):
    workspaces = get_joined_workspaces()
    assert [type(w) for w in workspaces] == [WorkspaceInfo, WorkspaceInfo]
    assert [w.to_dict() for w in workspaces] == logged_in.state["workspaces"]

    with pytest.raises(ValueError, match="^No workspace is chosen.$"):
        get_joined_projects()
    with pytest.raises(ValueError, match="^No workspace is chosen.$"):
        set_model_registry(model_registry_id=3)

    assert set_joined_workspace(workspace_id=1).name == "Main"
    assert corvane_settings.CORVANE_WORKSPACE_ID == "1"
    assert [p.id for p in get_joined_projects()] == [7, 8]
    assert [type(r) for r in get_model_registry_list()] == [ModelRegistryInfo] * 2

    set_joined_project(project_id="8")
    set_model_registry(model_registry_id=4)
    assert corvane_settings.CORVANE_PROJECT_ID == "8"
    assert corvane_settings.CORVANE_API_BASE_PROJECT_URL == logged_in.url + "/api/v1/workspaces/1/projects/8"
    assert corvane_settings.CORVANE_WEBDAV_URL == logged_in.url + "/webdav/1/8"
    assert corvane_settings.CORVANE_MODEL_REGISTRY_ID == "4"
    assert [(r.method, r.path) for r in logged_in.requests[-4:]] == [
        ("GET", "/api/v1/workspaces/1/projects"),
        ("GET", "/api/v1/workspaces/1/model_registries"),
        ("GET", "/api/v1/workspaces/1/projects/8"),
        ("GET", "/api/v1/workspaces/1/model_registries/4"),
    ]

    # The same workspace again keeps the project; another one forgets it.
    set_joined_workspace(workspace_id="1")
    assert corvane_settings.CORVANE_PROJECT_ID == "8"
    set_joined_workspace(workspace_id=2)
    assert (corvane_settings.CORVANE_PROJECT_ID, corvane_settings.CORVANE_API_BASE_PROJECT_URL) == (None, None)
    assert (corvane_settings.CORVANE_WEBDAV_URL, corvane_settings.CORVANE_MODEL_REGISTRY_ID) == (None, None)
    assert get_model_registry_list() == []

    # None clears.
    set_joined_project(project_id=9)
    set_joined_project(project_id=None)
    assert (corvane_settings.CORVANE_PROJECT_ID, corvane_settings.CORVANE_WEBDAV_URL) == (None, None)
    assert corvane_settings.CORVANE_WORKSPACE_ID == "2"
    set_joined_workspace(workspace_id=None)
    assert corvane_settings.CORVANE_WORKSPACE_ID is None


def test_choice_refused_keeps_the_last_one(logged_in, corvane_settings):
    set_joined_workspace(workspace_id=1)
    set_joined_project(project_id=7)
    # A record that does not exist is a request error (404).
    with pytest.raises(requests.HTTPError, match=r"response=<Response \[404\]>"):
        set_joined_project(project_id=99)
    # An id is one path segment, whatever it holds.
    with pytest.raises(requests.HTTPError):
        set_joined_workspace(workspace_id="../1/projects/7")
    assert logged_in.requests[-1].path == "/api/v1/workspaces/..%2F1%2Fprojects%2F7"
    for call, name, value, kind in [
        (set_joined_workspace, "workspace_id", 1.5, "float"),
        (set_joined_project, "project_id", True, "bool"),
        (set_model_registry, "model_registry_id", [1], "list"),
    ]:
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str\|int, got {kind}\)$"):
            call(**{name: value})
    assert (corvane_settings.CORVANE_WORKSPACE_ID, corvane_settings.CORVANE_PROJECT_ID) == ("1", "7")


@pytest.mark.parametrize(
    "answer, error",
    [
        ([], "Expected dict, got list"),
        (None, "Expected dict, got NoneType"),
        ({"workspaces": {"id": 1}}, "Expected list, got dict"),
        ({"workspaces": [None]}, "Expected dict, got NoneType"),
    ],
)
def test_answers_of_the_wrong_shape(logged_in, answer, error):
    logged_in.answer("GET", "/api/v1/workspaces", 200, answer)
    with pytest.raises(TypeError, match=f"^{error}$"):
        get_joined_workspaces()


def test_missing_list_key_is_an_empty_list(logged_in):
    logged_in.answer("GET", "/api/v1/workspaces", 200, {})
    assert get_joined_workspaces() == []


def test_settings_first_values_come_from_the_environment(monkeypatch):
    from zorv_plexa.corvane.settings import CorvaneSettings

    monkeypatch.setenv("CORVANE_API_SERVER_URL", "corvane.example:8000")
    monkeypatch.setenv("CORVANE_SDK_TOKEN", "sdk")
    monkeypatch.setenv("CORVANE_WORKSPACE_ID", "3")
    monkeypatch.setenv("TOKEN", "never-read")
    monkeypatch.delenv("CORVANE_API_PROTOCOL", raising=False)
    fresh = CorvaneSettings()
    assert fresh.CORVANE_API_SERVER_URL == "corvane.example:8000"
    assert (fresh.CORVANE_SDK_TOKEN, fresh.CORVANE_WORKSPACE_ID) == ("sdk", "3")
    assert (fresh.TOKEN, fresh.CORVANE_API_PROTOCOL, fresh.CORVANE_PROJECT_ID) == (None, "https", None)
    monkeypatch.setenv("CORVANE_API_PROTOCOL", "http")
    assert CorvaneSettings().CORVANE_API_PROTOCOL == "http"
