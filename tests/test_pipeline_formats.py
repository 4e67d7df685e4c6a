"""Conversions of the pipeline model: own format, Kubeflow Pipelines YAML, script, notebook."""
import copy
import json
import math
import re

import nbformat
import pytest
import yaml

from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel as Pipeline


def own_component(cid, parents=(), name=None, code=None, ctype="PythonComponent", color="#ffcc00"):
    return {
        "component_id": cid,
        "component_name": name if name is not None else f"step {cid}",
        "component_type": ctype,
        "cell_code": code if code is not None else f"v_{cid} = 1\n",
        "headercolor": color,
        "parents": [{"id": p, "name": f"step {p}"} for p in parents],
    }


OWN_DOCUMENTS = {
    "empty": {"components": []},
    "parameters only": {"parameters": {"epochs": 3}, "components": []},
    "chain listed backwards": {
        "parameters": {"rate": 0.5, "label": "it's", "layers": [1, None, True], "opts": {"a": {"b": []}}},
        "requirements": ["numpy==1.26", "pandas"],
        "components": [own_component("c", ["b"]), own_component("b", ["a"]), own_component("a")],
    },
    "texts YAML could misread": {
        "parameters": {"when": "2024-01-01", "octal": "017"},
        "components": [
            own_component("1e5", name="0o17", code="1e5"),
            own_component("0x1F", ["1e5"], name="1e5", code="0x1F"),
            own_component("2024-01-01", ["0x1F"], name="2024-01-01", code="yes"),
            own_component("null", ["2024-01-01"], name=".nan", code="1:30"),
        ],
    },
    "awkward text": {
        "components": [
            own_component("α/1", name="naïve: 数据\n#", code="%matplotlib inline\n!ls -l\ns = '\\u2028 \\t '\n",
                          ctype=None, color=None),
            own_component("two", ["α/1"], name="  leading and trailing  ", code="x = '''\n  indented\n'''"),
            own_component("three", ["α/1", "two"], name="", code=""),
        ]
    },
}


def _name_parents(document):
    names = {c["component_id"]: c["component_name"] for c in document["components"]}
    for component in document["components"]:
        for parent in component["parents"]:
            parent["name"] = names[parent["id"]]


for _document in OWN_DOCUMENTS.values():
    _name_parents(_document)


@pytest.mark.parametrize("name", OWN_DOCUMENTS)
def test_round_trips(name):
    document = OWN_DOCUMENTS[name]
    pipeline = Pipeline.from_zorvplexa_dict(copy.deepcopy(document))
    assert pipeline.to_zorvplexa_dict() == document
    assert pipeline.python_requirements == document.get("requirements", [])

    back = Pipeline.from_kfp_yaml(yaml_str=pipeline.to_kfp_yaml(docker_image="python:3.10"))
    assert back.model_dump() == pipeline.model_dump()
    assert back.to_zorvplexa_dict() == document


def test_kfp_round_trip_keeps_the_whole_model():
    pipeline = Pipeline(
        name="Night run",
        parameters={"n": 1, "big": 10**30, "inf": math.inf},
        requirements=["torch"],
        graph={"components": [
            {"identifier": "p", "name": "prep", "code": "a = 1",
             "metadata": {"tags": ["x", "y"], "attributes": {"cpu": 2, "nested": {"k": [1, 2]}}}},
            {"identifier": "q", "name": "fit", "code": "b = a", "parents": [{"id": "p"}]},
        ]},
    )
    text = pipeline.to_kfp_yaml(docker_image="python:3.10")
    expected = pipeline.model_dump()
    expected["parameters"]["inf"] = None  # JSON has no Infinity: written as null, as JSON.stringify does
    assert Pipeline.from_kfp_yaml(yaml_str=text).model_dump() == expected


def test_script_runs_parents_first_and_names_stay_comments(capsys):
    document = {
        "parameters": {"base": 10, "word": "it's\nok", "nothing": None, "xs": [1.5, False]},
        "components": [
            own_component("sum", ["double", "start"], name="sum\nprint('INJECTED')",
                          code="total = doubled + start\nprint(total, word)\n"),
            own_component("double", ["start"], name="double'\"\r\nimport os", code="doubled = start * 2"),
            own_component("start", name="start", code="start = base + len(xs)"),
        ],
    }
    script = Pipeline.from_zorvplexa_dict(document).to_python_code()
    namespace = {}
    exec(compile(script, "<pipeline>", "exec"), namespace)
    assert capsys.readouterr().out == "36 it's\nok\n"
    assert namespace["nothing"] is None
    assert "INJECTED" not in capsys.readouterr().out
    comments = [line for line in script.splitlines() if line.startswith("# Component")]
    assert comments == [
        "# Component 'start' (id 'start')",
        "# Component 'double\\'\"\\r\\nimport os' (id 'double')",
        "# Component \"sum\\nprint('INJECTED')\" (id 'sum')",
    ]


def test_script_passes_ipython_syntax_through_the_transformer():
    document = {"components": [own_component("a", code="%time x = 1\n!echo hi\ny = x")]}
    script = Pipeline.from_zorvplexa_dict(document).to_python_code()
    assert "get_ipython().run_line_magic('time', 'x = 1')" in script
    assert "get_ipython().system('echo hi')" in script
    compile(script, "<pipeline>", "exec")


@pytest.mark.parametrize("parameters", [{"not valid": 1}, {"class": 1}, {"a\nb": 2}])
def test_parameter_names_must_be_identifiers(parameters):
    pipeline = Pipeline.from_zorvplexa_dict({"parameters": parameters, "components": []})
    with pytest.raises(ValueError, match="is not a Python identifier"):
        pipeline.to_python_code()


BROKEN_GRAPHS = {
    "cycle": ([("a", ["b"]), ("b", ["a"])], "cycle"),
    "own parent": ([("a", ["a"])], "cycle"),
    "unknown parent": ([("a", []), ("b", ["zzz"])], "unknown parent 'zzz'"),
    "repeated id": ([("a", []), ("a", [])], "'a' is repeated"),
}


@pytest.mark.parametrize("name", BROKEN_GRAPHS)
def test_broken_graphs_are_value_errors(name):
    edges, message = BROKEN_GRAPHS[name]
    with pytest.raises(ValueError, match=message):
        Pipeline.from_zorvplexa_dict({"components": [own_component(c, ps) for c, ps in edges]})
    # A model posted by a client is not checked on arrival: every conversion checks it.
    model = Pipeline(graph={"components": [
        {"identifier": c, "parents": [{"id": p} for p in ps]} for c, ps in edges]})
    for convert in (model.to_zorvplexa_dict, model.to_python_code, model.to_ipynb,
                    lambda: model.to_kfp_yaml(docker_image="python:3.10")):
        with pytest.raises(ValueError, match=message):
            convert()


@pytest.mark.parametrize("document, message", [
    ([], "must be a mapping"),
    ({"parameters": {}}, 'no "components"'),
    ({"components": [{"component_id": "a"}]}, 'component 0 has no "component_name"'),
    ({"components": [dict(own_component("a"), parents=[{"name": "nobody"}])]}, "names a parent"),
])
def test_malformed_own_documents(document, message):
    with pytest.raises(ValueError, match=message):
        Pipeline.from_zorvplexa_dict(document)


def test_parents_given_by_name_only():
    document = {"components": [own_component("a"), dict(own_component("b"), parents=[{"name": "step a"}])]}
    assert Pipeline.from_zorvplexa_dict(document).to_zorvplexa_dict()["components"][1]["parents"] == [
        {"id": "a", "name": "step a"}]


def test_notebook_is_valid_with_awkward_ids():
    ids = ["fine_id-1", "has space", "x" * 65, "x" * 64, "é", "a.b", "7"]
    document = {"parameters": {"p": 1},
                "components": [own_component(cid, [ids[0]] if k else []) for k, cid in enumerate(ids)]}
    notebook = Pipeline.from_zorvplexa_dict(document).to_ipynb()
    nbformat.validate(nbformat.from_dict(json.loads(json.dumps(notebook))))
    assert (notebook["nbformat"], notebook["nbformat_minor"]) == (4, 5)
    cells = notebook["cells"]
    assert cells[0]["source"] == "p = 1" and cells[0]["metadata"] == {"tags": ["parameters"]}
    by_component = {c["metadata"]["zorv_plexa"]["component_id"]: c["id"] for c in cells[1:]}
    assert [by_component[i] == i for i in ids] == [True, False, False, True, False, False, True]
    assert len({c["id"] for c in cells}) == len(cells)
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{1,64}", c["id"]) for c in cells)


def test_kfp_names_are_valid_and_unique():
    names = ["Train", "train", "TRAIN!", "Träin", "数据", "", "pipeline", "-x-", "a" * 80, "train-2", "Train"]
    pipeline = Pipeline(graph={"components": [
        {"identifier": str(k), "name": n, "code": "x = [1]", "parents": [{"id": "0"}] if k else []}
        for k, n in enumerate(names)]})
    text = pipeline.to_kfp_yaml(docker_image="python:3.10")
    assert "&id" not in text and "*id" not in text
    templates = yaml.safe_load(text)["spec"]["templates"]
    template_names = [t["name"] for t in templates]
    assert template_names == ["pipeline", "train", "train-2", "train-3", "tr-in", "component", "component-2",
                              "pipeline-2", "x", "a" * 50, "train-2-2", "train-4"]
    assert all(re.fullmatch(r"[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?", n) for n in template_names)
    tasks = templates[0]["dag"]["tasks"]
    assert [t["template"] for t in tasks] == template_names[1:]
    assert all(t["dependencies"] == [template_names[1]] for t in tasks[1:])


FOREIGN = """
apiVersion: argoproj.io/v1alpha1
kind: Workflow
metadata: {generateName: hello-, annotations: {python_packages: '["requests"]'}}
spec:
  entrypoint: main
  arguments:
    parameters:
    - {name: who, value: world}
    - {name: times, value: 3}
  templates:
  - name: main
    dag:
      tasks:
      - {name: say, template: say-tpl}
      - {name: shout, template: shout-tpl, dependencies: [say]}
      - {name: sub, template: nested, dependencies: [say]}
  - name: say-tpl
    container: {image: python:3.9, command: [python3, -u, -c], args: ["print('hi')"]}
  - name: shout-tpl
    container: {image: alpine, command: [sh, -c], args: [echo HI]}
  - name: nested
    steps: []
"""


def test_foreign_v1_document():
    pipeline = Pipeline.from_kfp_yaml(yaml_str=FOREIGN)
    assert pipeline.name == "hello"
    assert pipeline.parameters == {"who": "world", "times": 3}
    assert pipeline.requirements == ["requests"]
    assert pipeline.to_zorvplexa_dict()["components"] == [
        {"component_id": "say-tpl", "component_name": "say-tpl", "component_type": "PipelineComponent",
         "cell_code": "print('hi')", "headercolor": "", "parents": []},
        {"component_id": "shout-tpl", "component_name": "shout-tpl", "component_type": "PipelineComponent",
         "cell_code": "!sh -c 'echo HI'", "headercolor": "", "parents": [{"id": "say-tpl", "name": "say-tpl"}]},
    ]


@pytest.mark.parametrize("text, error, message", [
    ("- a list", ValueError, "must be a mapping"),
    ("kind: Workflow", ValueError, 'no "spec"'),
    ("spec: {templates: {}}", ValueError, "must be a list"),
    ("spec:\n  templates:\n  - {name: m, dag: {tasks: [{name: t, template: m, dependencies: [ghost]}]}}",
     ValueError, "unknown task 'ghost'"),
    ("a: &a [x, x, x]\nb: &b [*a, *a, *a]\n"
     "spec: {templates: [], arguments: {parameters: [{name: p, value: [*b, *b, *b]}]}}",
     ValueError, "must be a scalar"),
    ("metadata: {annotations: {python_packages: '[\"numpy\", 1e400]'}}\nspec: {templates: []}",
     ValueError, "^1e400 is not a valid JSON value$"),
    ("spec: [", yaml.YAMLError, None),
    (None, TypeError, "yaml_str must be text"),
])
def test_malformed_kfp_documents(text, error, message):
    with pytest.raises(error, match=message):
        Pipeline.from_kfp_yaml(yaml_str=text)


def test_yaml_tags_create_nothing(tmp_path):
    marker = tmp_path / "made-by-yaml"
    text = f"spec: !!python/object/apply:os.system ['touch {marker}']\n"
    with pytest.raises(yaml.YAMLError):
        Pipeline.from_kfp_yaml(yaml_str=text)
    assert not marker.exists()
