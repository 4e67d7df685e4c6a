"""Pipeline intake endpoints through the real server: own format and Kubeflow Pipelines YAML."""
import ast
import base64
import importlib
import json

import nbformat
import pytest

from test_graph_route import strict_json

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
    ("zorvplexa", {"pipeline": '{"components": [], "parameters": {"x": [1, 1e400]}}'}, 500,
     "1e400 is not a valid JSON value"),
    ("zorvplexa", {"pipeline": '{"components": [], "parameters": {"x": -1' + "0" * 400 + '.5}}'}, 500,
     "-1" + "0" * 198 + "... is not a valid JSON value"),
    ("kfp", {"kfp_yaml": "metadata: {annotations: {zorv-plexa/format: '1'}}\nspec:\n  templates: []\n"
                         "  arguments: {parameters: [{name: x, value: '-Infinity'}]}"}, 500,
     "-Infinity is not a valid JSON value"),
    ("kfp", {"kfp_yaml": "metadata: {annotations: {zorv-plexa/format: '1'}}\nspec:\n  templates: []\n"
                         "  arguments: {parameters: [{name: x, value: '1E+400'}]}"}, 500,
     "1E+400 is not a valid JSON value"),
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


# ---------------------------------------------------------------------------
# Hostile and foreign documents.

def two_steps(prelude="", dependencies="[produce]", command='[python, -c, "n = 10"]', command2=None):
    """The two-step document of KFP with its dependencies and commands replaced."""
    return prelude + f"""
spec:
  templates:
  - name: two-steps
    dag:
      tasks:
      - {{name: produce, template: produce}}
      - {{name: consume, template: consume, dependencies: {dependencies}}}
  - name: produce
    container: {{image: 'python:3.10', command: {command}}}
  - name: consume
    container: {{image: 'python:3.10', command: {command2 or '[python, -c, "print(n)"]'}}}
"""


def nested_aliases(levels):
    """Anchors a0 .. a<levels-1>: a0 lists nine names, each next one the one before nine times
    (9 ** levels names once expanded, from a few hundred bytes)."""
    lines = ["x-lists:", "- &a0 [" + ", ".join(["produce"] * 9) + "]"]
    lines += [f"- &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


def shared_task_list(n):
    """n DAG templates that all alias one list of n tasks: n x n tasks once expanded."""
    tasks = "".join(f"      - {{name: t{i}, template: t{i}}}\n" for i in range(n))
    others = "".join(f"  - {{name: d{i}, dag: {{tasks: *tasks}}}}\n" for i in range(1, n))
    return "spec:\n  templates:\n  - name: d0\n    dag:\n      tasks: &tasks\n" + tasks + others


def nested_merges(levels):
    """Mappings m0 .. m<levels-1>: each next one merges the one before nine times (a merge
    copies the entries of what it names while the document is built)."""
    lines = ["x-maps:", "- &m0 {a: 1, b: 2, c: 3}"]
    lines += [f"- &m{i} {{<<: [" + ", ".join([f"*m{i - 1}"] * 9) + "]}" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


def long_text_aliases(uses, own=False):
    """One anchored text of 100,000 characters, the value of `uses` parameters (in the own
    flavour a JSON text, read once per parameter): 100,000 x uses characters once expanded."""
    text = '\'"' + "a" * 100_000 + '"\'' if own else "a" * 100_000
    parameters = f"{{name: p0, value: &long {text}}}" + "".join(
        f", {{name: p{i}, value: *long}}" for i in range(1, uses))
    prelude = "metadata: {annotations: {zorv-plexa/format: '1'}}\n" if own else ""
    return two_steps(prelude).replace("spec:\n", f"spec:\n  arguments: {{parameters: [{parameters}]}}\n", 1)


@pytest.mark.parametrize("document", [
    two_steps(nested_aliases(5), dependencies="*a4"),  # 59,049 dependencies
    two_steps(nested_aliases(5), command="*a4"),  # 59,049 words of code
    two_steps(nested_merges(6)),  # merged entries that multiply on every level
    shared_task_list(600),  # 360,000 tasks
    "spec: &s {templates: [], loop: *s}",  # an alias inside what it names
    long_text_aliases(20),
    long_text_aliases(20, own=True),
], ids=["dependencies", "command", "merge keys", "n x n", "recursive", "long text", "long JSON text"])
async def test_excessive_aliasing_is_refused(jp_fetch, document):
    for import_type in ("dag", "ipynb"):
        code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": document, "import_type": import_type})
        assert code == 500
        assert answer["message"].startswith("excessive aliasing: ") and len(answer["message"]) < 100


async def test_shared_anchors_still_read(jp_fetch):
    code_text = "n = 10  # " + "x" * 3000
    document = two_steps("x-deps: &deps [produce]\n", dependencies="*deps",
                         command=f'&cmd [python, -c, "{code_text}"]', command2="*cmd")
    code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": document})
    assert code == 200
    assert [(row["cell_code"], row["parents_name"]) for row in answer["result"]] == [
        (code_text, []), (code_text, ["produce"])]
    # Texts of ordinary length, each the value of a few parameters.
    code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": long_text_aliases(3)})
    assert code == 200 and answer["result"][0]["cell_code"] == {f"p{i}": "a" * 100_000 for i in range(3)}
    code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": long_text_aliases(3, own=True)})
    assert code == 200 and answer["result"][0]["cell_code"] == {f"p{i}": "a" * 100_000 for i in range(3)}


async def test_error_texts_quote_at_most_200_characters(jp_fetch):
    unknown = [f"task-{i}" for i in range(2000)]
    code, answer = await intake(jp_fetch, "kfp", {"kfp_yaml": two_steps(dependencies=json.dumps([unknown]))})
    assert code == 500
    assert answer["message"] == "task 'consume' depends on an unknown task " + repr(unknown)[:200] + "..."


# Plain and tagged parameter values as written in a foreign document, and what they are read as:
# YAML 1.2's core rules, so every value is one that JSON holds.
PARAMETER_VALUES = [
    ("2024-01-01", "2024-01-01"),
    ("2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"),
    ("yes", "yes"),
    ("on", "on"),
    ("No", "No"),
    ("1:30", "1:30"),
    ("1_000", "1_000"),
    (".nan", ".nan"),
    ("-.inf", "-.inf"),
    ("1e999", "1e999"),
    ("-1E+400", "-1E+400"),
    ("!!binary aGk=", "aGk="),
    ("!!timestamp 2024-01-01", "2024-01-01"),
    ("5", 5),
    ("-0o17", "-0o17"),
    ("0o17", 15),
    ("0x1F", 31),
    ("017", 17),
    ("0.5", 0.5),
    ("-1.5e3", -1500.0),
    ("true", True),
    ("FALSE", False),
    ("null", None),
    ("~", None),
    ("", None),
    ("'quoted: 5'", "quoted: 5"),
    ('"2024-01-01"', "2024-01-01"),
]


@pytest.mark.parametrize("import_type", ["dag", "ipynb"])
async def test_foreign_parameter_values(jp_fetch, import_type):
    parameters = "".join(f"\n    - name: p{k}\n      value: {written}" for k, (written, _) in enumerate(PARAMETER_VALUES))
    document = two_steps().replace(
        "spec:\n", f"spec:\n  arguments:\n    parameters:{parameters}\n", 1)
    response = await jp_fetch("zorv-plexa", "pipeline", "import", "kfp", method="POST",
                              body=json.dumps({"kfp_yaml": document, "import_type": import_type}))
    result = strict_json(response.body)["result"]
    expected = {f"p{k}": value for k, (_, value) in enumerate(PARAMETER_VALUES)}
    if import_type == "dag":
        got = result[0]["cell_code"]
    else:
        cell = strict_json(result)["cells"][0]
        assert cell["metadata"] == {"tags": ["parameters"]}
        got = {}
        for line in cell["source"].splitlines():
            name, literal = line.split(" = ", 1)
            got[name] = ast.literal_eval(literal)
    assert got == expected
    assert [type(got[name]) for name in expected] == [type(value) for value in expected.values()]
