"""Dataset catalogue, version and code-snippet endpoints, against the stand-in platform."""
import json

import pytest
from tornado.httpclient import HTTPClientError

from platform_server import Raw

DATASETS = "/api/v1/workspaces/1/projects/7/data-snapshots"

ROUTES = {
    "datasets": ("zorv-plexa", "corvane", "datasets"),
    "versions": ("zorv-plexa", "corvane", "dataset", "versions"),
    "upload": ("zorv-plexa", "corvane", "dataset", "upload_snippet"),
    "import": ("zorv-plexa", "corvane", "dataset", "import_snippet"),
}


@pytest.fixture
def call(jp_fetch):
    """(status, decoded body, raw response) of a request; never raises for a status."""

    async def run(route, method="GET", params=None, body=None, **kwargs):
        if method == "POST":
            kwargs.setdefault("allow_nonstandard_methods", True)
            if body is not None and not isinstance(body, (str, bytes)):
                body = json.dumps(body)
        try:
            response = await jp_fetch(*ROUTES[route], method=method, params=params, body=body, **kwargs)
        except HTTPClientError as err:
            response = err.response
        return response.code, json.loads(response.body) if response.body else None, response

    return run


def dataset(id_, name, description="", versions=()):
    return {"id": id_, "name": name, "description": description, "versions": list(versions)}


def unreachable(settings, closed_port):
    settings.CORVANE_API_BASE_PROJECT_URL = f"http://{closed_port}/api/v1/workspaces/1/projects/7"


# --- list --------------------------------------------------------------------


async def test_list(call, project_chosen):
    assert (await call("datasets"))[:2] == (200, {"data_snapshots": []})
    project_chosen.state["datasets"]["1/7"] = [
        {"name": "b", "id": 2, "extra": {"nested": [1, None]}},
        {"id": 1, "name": "café"},
    ]
    status, body, response = await call("datasets")
    assert status == 200
    assert response.body == (
        b'{"data_snapshots": [{"name": "b", "id": 2, "extra": {"nested": [1, null]}}, '
        b'{"id": 1, "name": "caf\\u00e9"}]}'
    )
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(response.body))
    assert [(r.method, r.path) for r in project_chosen.requests] == [("GET", DATASETS)] * 2


@pytest.mark.parametrize(
    "answer, status, error",
    [
        ("unreachable", 502, "Corvane URL is invalid."),
        ((403, {"code": "Forbidden", "message": "No."}), 403, '{"code": "Forbidden", "message": "No."}'),
        ((404, {"code": "NotFound", "message": "Gone."}), 404, '{"code": "NotFound", "message": "Gone."}'),
        ((200, [1]), 500, "Expected dict, got list"),
        ((200, {"data_snapshots": 5}), 500, "Expected list, got int"),
        ((200, {"data_snapshots": [None]}), 500, "argument after ** must be a mapping, not NoneType"),
        ((200, None), 500, "'NoneType' object has no attribute 'get'"),
        ((200, Raw(b"<html>")), 500, "Expecting value: line 1 column 1 (char 0)"),
        ((599, Raw(b"plain text")), 500, None),  # no JSON body to find: the whole error text
    ],
)
async def test_list_failures(call, project_chosen, corvane_settings, closed_port, answer, status, error):
    if answer == "unreachable":
        unreachable(corvane_settings, closed_port)
    else:
        project_chosen.answer("GET", DATASETS, *answer)
    code, body, _ = await call("datasets")
    assert code == status
    assert list(body) == ["error"]
    if error is None:
        assert "response=<Response [599]>" in body["error"] and body["error"].endswith('"plain text"')
    else:
        assert body["error"] == error


async def test_list_without_login_or_project(call, platform, corvane_settings):
    corvane_settings.CORVANE_API_BASE_PROJECT_URL = platform.url + "/api/v1/workspaces/1/projects/7"
    code, body, _ = await call("datasets")
    assert (code, json.loads(body["error"])["code"]) == (401, "AuthenticationError.INVALID_TOKEN")
    corvane_settings.CORVANE_API_BASE_PROJECT_URL = None
    code, body, _ = await call("datasets")
    assert code == 500 and "None/data-snapshots" in body["error"]


# --- creating datasets and versions ------------------------------------------


@pytest.mark.parametrize(
    "extra, sent",
    [
        ({}, {"description": "", "exist_ok": False}),
        ({"description": "d", "exists_ok": True}, {"description": "d", "exist_ok": True}),
        ({"exists_ok": 1}, {"description": "", "exist_ok": True}),
        ({"exists_ok": "false"}, {"description": "", "exist_ok": True}),
        ({"exists_ok": [0]}, {"description": "", "exist_ok": True}),
        ({"exists_ok": 0}, {"description": "", "exist_ok": False}),
        ({"exists_ok": None}, {"description": "", "exist_ok": False}),
        ({"exists_ok": ""}, {"description": "", "exist_ok": False}),
        ({"exists_ok": []}, {"description": "", "exist_ok": False}),
        ({"exists_ok": {}}, {"description": "", "exist_ok": False}),
        ({"exist_ok": True}, {"description": "", "exist_ok": False}),  # the platform's spelling is not read
    ],
)
async def test_create_sends(call, project_chosen, extra, sent):
    status, body, _ = await call("datasets", "POST", body={**extra, "name": "new"})
    assert (status, body) == (200, {"data_snapshot": dataset(1, "new", sent["description"])})
    (request,) = project_chosen.requests
    assert (request.method, request.path) == ("POST", DATASETS)
    assert list(request.json.items()) == list({"name": "new", **sent}.items())


async def test_create_existing(call, project_chosen):
    project_chosen.state["datasets"]["1/7"] = [dataset(1, "old", "kept")]
    status, body, _ = await call("datasets", "POST", body={"name": "old", "exists_ok": True})
    assert (status, body) == (200, {"data_snapshot": dataset(1, "old", "kept")})
    status, body, _ = await call("datasets", "POST", body={"name": "old"})
    assert status == 500 and list(body) == ["error"]
    assert "response=<Response [409]>" in body["error"]
    assert body["error"].endswith('{"code": "ConflictError.DATASET_ALREADY_EXISTS", "message": "Dataset already exists."}')


@pytest.mark.parametrize(
    "id_text, description, path_id, sent",
    [
        ("1", {"description": "first"}, 1, "first"),
        ("001", {}, 1, ""),
        (" +1 ", {"other": 2}, 1, ""),
    ],
)
async def test_version_sends(call, project_chosen, id_text, description, path_id, sent):
    project_chosen.state["datasets"]["1/7"] = [dataset(1, "d")]
    status, body, _ = await call("versions", "POST", params={"dataset_id": id_text}, body=description)
    assert (status, body) == (200, {"id": 1, "dataset_id": 1, "description": sent})
    (request,) = project_chosen.requests
    assert (request.path, request.json) == (f"{DATASETS}/{path_id}/versions", {"description": sent})


# --- snippets ----------------------------------------------------------------


async def test_upload_snippet(call, project_chosen):
    params = {"file_type": "csv", "data": "df", "name": "sales & co"}
    status, body, response = await call("upload", params=params)
    assert (status, body) == (200, {"code_snippet": "upload('sales & co', 'df', 'csv')"})
    assert response.headers["Content-Type"] == "application/json"
    (request,) = project_chosen.requests
    assert request.path == f"{DATASETS}/tabular/code-snippet"
    assert request.query == [("name", "sales & co"), ("data", "df"), ("file_type", "csv")]


async def test_import_snippet(call, project_chosen):
    project_chosen.state["datasets"]["1/7"] = [dataset(1, "d", versions=[{"id": 1}, {"id": 2}])]
    status, body, _ = await call("import", params={"dataset_version_id": "02", "dataset_id": "1"})
    assert (status, body) == (200, {"code_snippet": "load_dataset('d', version=2)"})
    assert [r.path for r in project_chosen.requests] == [f"{DATASETS}/1/versions/2/code-snippet"]


@pytest.mark.parametrize("route, path", [("upload", "/tabular/code-snippet"), ("import", "/1/versions/1/code-snippet")])
async def test_snippet_null_answer(call, project_chosen, route, path):
    project_chosen.answer("GET", DATASETS + path, 200, None)
    params = {"name": "n", "data": "d", "file_type": "f"} if route == "upload" else {"dataset_id": "1", "dataset_version_id": "1"}
    status, _, response = await call(route, params=params)
    assert (status, response.body) == (200, b"null")


# --- the 500 answers of create, version and snippets ---------------------------

CREATE = ("datasets", {}, {"name": "n"})
VERSION = ("versions", {"dataset_id": "1"}, {"description": "d"})
UPLOAD = ("upload", {"name": "n", "data": "d", "file_type": "f"}, None)
IMPORT = ("import", {"dataset_id": "1", "dataset_version_id": "1"}, None)


@pytest.mark.parametrize("case", [CREATE, VERSION, UPLOAD, IMPORT], ids=["create", "version", "upload", "import"])
@pytest.mark.parametrize(
    "answer, expected",
    [
        ("unreachable", "Max retries exceeded"),
        ((404, {"code": "NotFound", "message": "Gone."}), 'response.text={"code": "NotFound", "message": "Gone."}'),
        ((200, [1]), "Expected dict, got list"),
        ((200, Raw(b"<html>")), "Expecting value: line 1 column 1 (char 0)"),
    ],
    ids=["unreachable", "status", "array", "no-json"],
)
async def test_platform_failures_answer_500(call, project_chosen, corvane_settings, closed_port, case, answer, expected):
    route, params, body = case
    if answer == "unreachable":
        unreachable(corvane_settings, closed_port)
    else:
        project_chosen.answer("GET" if route in ("upload", "import") else "POST", DATASETS + ".*", *answer)
    status, answer_body, _ = await call(route, "POST" if body else "GET", params=params, body=body)
    assert status == 500 and list(answer_body) == ["error"]
    assert expected in answer_body["error"]


@pytest.mark.parametrize(
    "route, params, body, error",
    [
        ("datasets", {}, {"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ("datasets", {}, {"name": "n", "description": None}, "Argument 'description' has incorrect type (expected str, got NoneType)"),
        ("versions", {"dataset_id": "1"}, {"description": None}, "Argument 'description' has incorrect type (expected str, got NoneType)"),
    ],
)
async def test_refused_nulls_answer_500(call, project_chosen, route, params, body, error):
    status, answer_body, _ = await call(route, "POST", params=params, body=body)
    assert (status, answer_body) == (500, {"error": error})
    assert project_chosen.requests == []


# --- answers made before any platform call -------------------------------------

HOST = object()


@pytest.mark.parametrize(
    "route, method, params, body, status, answer",
    [
        # missing inputs
        ("datasets", "POST", {}, {}, 400, {"message": "name is required in the body of the request."}),
        ("datasets", "POST", {}, {"description": "d", "exists_ok": True}, 400, {"message": "name is required in the body of the request."}),
        ("versions", "POST", {}, {"description": "d"}, 400, {"message": "dataset_id is required in the query."}),
        ("versions", "POST", {}, None, 400, {"message": "dataset_id is required in the query."}),
        ("versions", "POST", {}, "not json", 400, {"message": "dataset_id is required in the query."}),
        ("upload", "GET", {}, None, 400, {"error": "name is required in the query."}),
        ("upload", "GET", {"name": "n"}, None, 400, {"error": "data is required in the query."}),
        ("upload", "GET", {"name": "n", "data": "d"}, None, 400, {"error": "file_type is required in the query."}),
        ("upload", "GET", {"data": "d", "file_type": "f"}, None, 400, {"error": "name is required in the query."}),
        ("import", "GET", {}, None, 400, {"error": "dataset_id is required in the query."}),
        ("import", "GET", {"dataset_version_id": "1"}, None, 400, {"error": "dataset_id is required in the query."}),
        ("import", "GET", {"dataset_id": "1"}, None, 400, {"error": "dataset_version_id is required in the query."}),
        # inputs the handlers refuse: the host's own 500
        ("datasets", "POST", {}, None, 500, HOST),
        ("datasets", "POST", {}, "null", 500, HOST),
        ("datasets", "POST", {}, "[1]", 500, HOST),
        ("datasets", "POST", {}, "not json", 400, HOST),
        ("datasets", "POST", {}, {"name": 5}, 500, HOST),
        ("datasets", "POST", {}, {"name": "n", "description": 5}, 500, HOST),
        ("versions", "POST", {"dataset_id": "abc"}, {}, 500, HOST),
        ("versions", "POST", {"dataset_id": "1.5"}, {}, 500, HOST),
        ("versions", "POST", {"dataset_id": "1"}, None, 500, HOST),
        ("versions", "POST", {"dataset_id": "1"}, "null", 500, HOST),
        ("versions", "POST", {"dataset_id": "1"}, '"text"', 500, HOST),
        ("versions", "POST", {"dataset_id": "1"}, {"description": ["d"]}, 500, HOST),
        ("import", "GET", {"dataset_id": "abc"}, None, 500, HOST),
        ("import", "GET", {"dataset_id": "1", "dataset_version_id": "x"}, None, 500, HOST),
    ],
)
async def test_answers_before_the_platform(call, project_chosen, route, method, params, body, status, answer):
    code, answer_body, _ = await call(route, method, params=params, body=body)
    assert code == status
    if answer is HOST:
        assert "error" not in (answer_body or {}) and "name is required" not in json.dumps(answer_body)
    else:
        assert answer_body == answer
    assert project_chosen.requests == []


@pytest.mark.parametrize("route, method", [("datasets", "GET"), ("datasets", "POST"), ("versions", "POST"), ("upload", "GET"), ("import", "GET")])
async def test_login_required(call, project_chosen, route, method):
    body = {"name": "n"} if method == "POST" else None
    code, _, _ = await call(route, method, params={"dataset_id": "1"}, body=body, headers={"Authorization": ""})
    assert code == 403
    assert project_chosen.requests == []
