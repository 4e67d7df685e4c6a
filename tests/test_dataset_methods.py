"""The platform dataset functions, against the stand-in platform."""

import pytest
import requests

from zorv_plexa.corvane.dataset import methods
from zorv_plexa.corvane.schemas import DatasetInfo, DatasetVersionInfo

from platform_server import Raw

PROJECT = "/api/v1/workspaces/1/projects/7"


def test_requests_and_results(project_chosen):
    platform = project_chosen
    calls = [
        (lambda: methods.create_dataset("a", "b"), "POST", "/data-snapshots",
         {"name": "a", "description": "b", "exist_ok": False}, None),
        (lambda: methods.create_dataset(name="a", description="again", exist_ok="yes"), "POST",
         "/data-snapshots", {"name": "a", "description": "again", "exist_ok": True}, None),
        (lambda: methods.create_dataset_version_by_id(1.9, "d"), "POST", "/data-snapshots/1/versions",
         {"description": "d"}, None),
        (lambda: methods.get_code_snippet_to_upload_dataset("n", "df", "csv"), "GET",
         "/data-snapshots/tabular/code-snippet", None, [("name", "n"), ("data", "df"), ("file_type", "csv")]),
        (lambda: methods.get_code_snippet_to_import_dataset(True, 1), "GET",
         "/data-snapshots/1/versions/1/code-snippet", None, []),
        (methods.get_dataset_list, "GET", "/data-snapshots", None, []),
    ]
    results = []
    for call, verb, path, body, query in calls:
        platform.requests.clear()
        results.append(call())
        [seen] = platform.requests
        assert (seen.method, seen.path) == (verb, PROJECT + path)
        assert seen.bearer is not None
        if body is not None:
            assert list(seen.json.items()) == list(body.items())  # keys in this order
        if query is not None:
            assert seen.query == query

    created, existing, version, upload, load, listed = results
    assert type(created) is DatasetInfo and created.kwargs == {
        "id": 1, "name": "a", "description": "b", "versions": [],
    }
    assert existing.id == 1  # exist_ok: the platform answers the dataset it has
    assert type(version) is DatasetVersionInfo and (version.id, version.dataset_id) == (1, 1)
    assert upload == {"code_snippet": "upload('n', 'df', 'csv')"}
    assert load == {"code_snippet": "load_dataset('a', version=1)"}
    assert [type(d) for d in listed] == [DatasetInfo] and listed[0].name == "a"


def test_project_address_is_read_at_every_call(project_chosen, corvane_settings):
    corvane_settings.CORVANE_API_BASE_PROJECT_URL = project_chosen.url + "/api/v1/workspaces/2/projects/9"
    assert methods.get_dataset_list() == []
    assert project_chosen.requests[-1].path == "/api/v1/workspaces/2/projects/9/data-snapshots"


@pytest.mark.parametrize(
    "answer, outcome",
    [
        ({}, []),
        ({"data_snapshots": []}, []),
        ({"data_snapshots": [[["name", "pairs"]]]}, [{"name": "pairs"}]),
        (None, (AttributeError, "'NoneType' object has no attribute 'get'")),
        ([], (TypeError, "Expected dict, got list")),
        ("text", (TypeError, "Expected dict, got str")),
        ({"data_snapshots": None}, (TypeError, "'NoneType' object is not iterable")),
        ({"data_snapshots": {"a": 1}}, (TypeError, "Expected list, got dict")),
        ({"data_snapshots": [{"id": 1}, None]}, (TypeError, "argument after \\*\\* must be a mapping, not NoneType")),
    ],
)
def test_dataset_list_answers(project_chosen, answer, outcome):
    project_chosen.answer("GET", PROJECT + "/data-snapshots", 200, answer)
    if isinstance(outcome, list):
        assert [d.to_dict() for d in methods.get_dataset_list()] == outcome
    else:
        with pytest.raises(outcome[0], match=f"^{outcome[1]}$"):
            methods.get_dataset_list()


@pytest.mark.parametrize(
    "call, path, answer, outcome",
    [
        (lambda: methods.get_code_snippet_to_upload_dataset("n", "d", "csv"),
         "/data-snapshots/tabular/code-snippet", None, None),
        (lambda: methods.get_code_snippet_to_import_dataset(1, 2),
         "/data-snapshots/1/versions/2/code-snippet", None, None),
        (lambda: methods.get_code_snippet_to_import_dataset(1, 2),
         "/data-snapshots/1/versions/2/code-snippet", [1], (TypeError, "Expected dict, got list")),
        (lambda: methods.create_dataset("a", "b"), "/data-snapshots", None,
         (TypeError, "argument after \\*\\* must be a mapping, not NoneType")),
        (lambda: methods.create_dataset_version_by_id(3, "d"), "/data-snapshots/3/versions", 5,
         (TypeError, "Expected dict, got int")),
        (lambda: methods.create_dataset("a", "b"), "/data-snapshots", Raw(b"not json"),
         (requests.JSONDecodeError, "")),
    ],
)
def test_single_answers(project_chosen, call, path, answer, outcome):
    for verb in ("GET", "POST"):
        project_chosen.answer(verb, PROJECT + path, 200, answer)
    if outcome is None:
        assert call() is None
    else:
        with pytest.raises(outcome[0], match=f"^{outcome[1]}"):
            call()


def test_platform_errors_reach_the_caller(project_chosen, corvane_settings, closed_port):
    with pytest.raises(requests.HTTPError, match=r"response=<Response \[404\]>"):
        methods.create_dataset_version_by_id(42, "no such dataset")
    methods.create_dataset("a", "b")
    with pytest.raises(requests.HTTPError, match=r"response=<Response \[409\]>, response.text=\{\"code\""):
        methods.create_dataset("a", "b")
    corvane_settings.CORVANE_API_BASE_PROJECT_URL = "http://" + closed_port
    with pytest.raises(requests.ConnectionError):
        methods.get_dataset_list()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: methods.create_dataset(None, "b"), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: methods.create_dataset("a", 1), "Argument 'description' has incorrect type (expected str, got int)"),
        (lambda: methods.create_dataset_version_by_id("7", "d"), "Argument 'dataset_id' has incorrect type (expected int, got str)"),
        (lambda: methods.create_dataset_version_by_id(None, "d"), "Argument 'dataset_id' has incorrect type (expected int, got NoneType)"),
        (lambda: methods.get_code_snippet_to_upload_dataset("n", b"d", "csv"), "Argument 'data' has incorrect type (expected str, got bytes)"),
        (lambda: methods.get_code_snippet_to_upload_dataset("n", "d", None), "Argument 'file_type' has incorrect type (expected str, got NoneType)"),
        (lambda: methods.get_code_snippet_to_import_dataset(1, "2"), "Argument 'dataset_version_id' has incorrect type (expected int, got str)"),
        (lambda: methods.get_dataset_list(1), None),
        (lambda: methods.create_dataset("a"), None),
        (lambda: methods.mount_dataset(1), None),
    ],
)
def test_arguments_are_checked_before_any_request(project_chosen, call, error):
    with pytest.raises(TypeError) as caught:
        call()
    if error is not None:
        assert str(caught.value) == error
    assert project_chosen.requests == []


def test_numbers_become_integers_toward_zero(project_chosen):
    from fractions import Fraction

    for value, written in [(7.9, "7"), (-2.5, "-2"), (True, "1"), (Fraction(9, 2), "4")]:
        project_chosen.answer("POST", PROJECT + f"/data-snapshots/{written}/versions", 200, {"id": 1})
        methods.create_dataset_version_by_id(value, "d")
        assert project_chosen.requests[-1].path == PROJECT + f"/data-snapshots/{written}/versions"


def test_exist_ok_whose_truth_fails_sends_nothing(project_chosen):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth here")

    with pytest.raises(RuntimeError, match="no truth here"):
        methods.create_dataset("a", "b", NoTruth())
    assert project_chosen.requests == []
