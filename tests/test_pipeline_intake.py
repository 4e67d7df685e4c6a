"""Pipeline intake endpoints through the real server: own format and Kubeflow Pipelines YAML."""
import base64
import importlib
import json

import nbformat
import pytest

ROUTES = {"zorvplexa": "pipeline", "kfp": "kfp_yaml"}

OWN = {
    "parameters": {"epochs": 3, "name": "caf\u00e9"},
    "components": [
        {"component_id": "fit", "component_name": "Fit", "component_type": "PythonComponent",
         "cell_code": "model = data * epochs", "headercolor": "#123456",
         "parents": [{"id": "load", "name": "Load"}]},
        {"component_id": "load", "component_name": "Load", "component_type": "DataComponent",
         "cell_code": "data = 2", "headercolor": "#abcdef", "parents": []},
    ],
}

ROWS = [
    {"component_id": "fit", "component_name": "Fit", "component_type": "PythonComponent",
     "cell_code": "model = data * epochs", "headercolor": "#123456", "parents_name": ["Load"]},
    {"component_id": "load", "component_name": "Load", "component_type": "DataComponent",
     "cell_code": "data = 2", "headercolor": "#abcdef", "parents_name": []},
]
PARAMETER_ROW = {"component_id": "", "component_name": "Parameters", "component_type": "PipelineParameters",
                 "cell_code": {"epochs": 3, "name": "caf\u00e9"}}

# A small v1 document as Kubeflow Pipelines writes it (no annotations of ours).
KFP = """
apiVersion: argoproj.io/v1alpha1
kind: Workflow
metadata: {generateName: two-steps-}
spec:
  entrypoint: two-steps
  arguments:
    parameters: [{name: rows, value: '10'}]
  templates:
  - name: two-steps
    dag:
      tasks:
      - {name: produce, template: produce}
      - name: consume
        template: consume
        dependencies: [produce]
  - name: produce
    container: {image: 'python:3.10', command: [python, -c, "n = 10"]}
  - name: consume
    container: {image: 'python:3.10', command: [python, -c, "print(n)"]}
"""
KFP_ROWS = [
    {"component_id": "", "component_name": "Parameters", "component_type": "PipelineParameters",
     "cell_code": {"rows": "10"}},
    {"component_id": "produce", "component_name": "produce", "component_type": "PipelineComponent",
     "cell_code": "n = 10", "headercolor": "", "parents_name": []},
    {"component_id": "consume", "component_name": "consume", "component_type": "PipelineComponent",
     "cell_code": "print(n)", "headercolor": "", "parents_name": ["produce"]},
]


async def intake(jp_fetch, route, body, raw=None):
    response = await jp_fetch("zorv-plexa", "pipeline", "import", route, method="POST", raise_error=False,
                              body=raw if raw is not None else json.dumps(body))
    answer = json.loads(response.body)
    if response.code == 500 and "traceback" in answer:
        return response.code, None  # the host's own answer to an error it caught
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    assert list(answer) == ["message", "result"]
    return response.code, answer


@pytest.mark.parametrize("route, document, expected", [
    ("zorvplexa", json.dumps(OWN), [PARAMETER_ROW] + ROWS),
    ("zorvplexa", json.dumps(dict(OWN, parameters={})), ROWS),
    ("zorvplexa", json.dumps({"components": OWN["components"]}), ROWS),
    ("zorvplexa", json.dumps({"parameters": {"a": 1}, "components": []}),
     [dict(PARAMETER_ROW, cell_code={"a": 1})]),
    ("kfp", KFP, KFP_ROWS),
])
async def test_rows(jp_fetch, route, document, expected):
    for extra in ({}, {"import_type": "DAG", "base64_encode": True}):
        code, answer = await intake(jp_fetch, route, {ROUTES[route]: document, **extra})
        assert (code, answer) == (200, {"message": "Success.", "result": expected})
        assert [list(row) for row in answer["result"]] == [list(row) for row in expected]


@pytest.mark.parametrize("route, document", [("zorvplexa", json.dumps(OWN)), ("kfp", KFP)])
async def test_notebook(jp_fetch, route, document):
    code, plain = await intake(jp_fetch, route, {ROUTES[route]: document, "import_type": "IPYNB"})
    assert code == 200
    text = plain["result"]
    assert text.isascii()
    notebook = nbformat.reads(text, as_version=4)
    nbformat.validate(notebook)
    sources = [cell.source for cell in notebook.cells]
    assert sources[-1] in ("model = data * epochs", "print(n)")
    for flag in (True, "false", 1):
        code, encoded = await intake(jp_fetch, route, {ROUTES[route]: document, "import_type": "ipynb",
                                                       "base64_encode": flag})
        decoded = base64.b64decode(encoded["result"]).decode("utf-8")
        assert json.loads(decoded)["cells"][-1]["source"] == sources[-1]
        assert len(decoded) == len(text)


@pytest.mark.parametrize("route, body, code, message", [
    ("zorvplexa", {"import_type": "dag", "base64_encode": True}, 400,
     "pipeline is required in the body of the request."),
    ("kfp", {"pipeline": KFP, "import_type": "dag", "base64_encode": False}, 400,
     "kfp_yaml is required in the body of the request."),
    ("zorvplexa", {"pipeline": json.dumps(OWN), "import_type": "json"}, 500, "import_type must be 'dag' or 'ipynb'."),
    ("kfp", {"kfp_yaml": KFP, "import_type": "json"}, 500, "import_type must be 'dag' or 'ipynb'."),
    ("zorvplexa", {"pipeline": "{broken", "import_type": "json"}, 500,
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("zorvplexa", {"pipeline": None}, 500, "the JSON object must be str, bytes or bytearray, not NoneType"),
    ("zorvplexa", {"pipeline": '{"components": [], "parameters": {"x": NaN}}'}, 500,
     "NaN is not a valid JSON value"),
    ("zorvplexa", {"pipeline": '{"components": [{"component_id": 1}]}'}, 500,
     'component 0 has no "component_name"'),
    ("kfp", {"kfp_yaml": "kind: Workflow"}, 500, 'the document has no "spec"'),
    ("kfp", {"kfp_yaml": None}, 500, "yaml_str must be text, not NoneType"),
    ("kfp", {"kfp_yaml": "spec:\n  templates:\n  - {name: a, container: {}, dag: {tasks: "
                         "[{name: a, template: a, dependencies: [a]}]}}"}, 500,
     "the components form a cycle"),
])
async def test_errors(jp_fetch, route, body, code, message):
    got_code, answer = await intake(jp_fetch, route, body)
    assert got_code == code
    assert answer["result"] is None
    assert answer["message"].startswith(message)


async def test_yaml_tags_run_nothing(jp_fetch, tmp_path):
    marker = tmp_path / "made-by-yaml"
    code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": f"spec: !!python/object/apply:os.system ['touch {marker}']"})
    assert code == 500 and "could not determine a constructor" in answer["message"]
    assert not marker.exists()


@pytest.mark.parametrize("raw", ["null", "[1]", '{"pipeline": 5}', '{"pipeline": "{}", "import_type": 1}'])
@pytest.mark.parametrize("route", ROUTES)
async def test_type_errors_reach_the_host(jp_fetch, route, raw):
    raw = raw.replace("pipeline", ROUTES[route])
    assert (await intake(jp_fetch, route, None, raw=raw)) == (500, None)


async def test_login_required(jp_fetch):
    for route, key in ROUTES.items():
        response = await jp_fetch("zorv-plexa", "pipeline", "import", route, method="POST", raise_error=False,
                                  body=json.dumps({key: "{}"}), headers={"Authorization": ""})
        assert response.code == 403


@pytest.mark.parametrize("route, module_name, document, built_from", [
    ("zorvplexa", "zorvplexa_route", '{"x": 1}', {"x": 1}),
    ("kfp", "kubeflow_route", "not: [yaml", "not: [yaml"),
])
async def test_module_bindings_are_read_at_each_request(jp_fetch, monkeypatch, route, module_name, document,
                                                        built_from):
    from zorv_plexa.server.handlers.pipeline_import.root_route import BasePipelineIntakeRoute
    from zorv_plexa_core.common import utils
    from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

    module = importlib.import_module(f"zorv_plexa.server.handlers.pipeline_import.{module_name}")
    assert module.b64encode is utils.b64encode
    assert module.ZORVPlexaPipelineModel is ZORVPlexaPipelineModel
    assert module.BasePipelineIntakeRoute is BasePipelineIntakeRoute

    built = ZORVPlexaPipelineModel.from_zorvplexa_dict(OWN)
    calls = []

    class Model:
        @staticmethod
        def from_zorvplexa_dict(value):
            calls.append(value)
            return built

        @staticmethod
        def from_kfp_yaml(yaml_str):
            calls.append(yaml_str)
            return built

    monkeypatch.setattr(module, "ZORVPlexaPipelineModel", Model)
    monkeypatch.setattr(module, "b64encode", lambda text: f"{len(text)} characters")
    code, answer = await intake(jp_fetch, route, {ROUTES[route]: document})
    assert (code, answer["result"]) == (200, [PARAMETER_ROW] + ROWS)
    code, answer = await intake(jp_fetch, route, {ROUTES[route]: document, "import_type": "ipynb",
                                                  "base64_encode": True})
    assert (code, answer["result"]) == (200, f"{len(json.dumps(built.to_ipynb()))} characters")
    assert calls == [built_from, built_from]
