"""Pipeline downloads through the real server: the script and the Corvane YAML."""
import json
import os
import sys

import pytest
import yaml

from zorv_plexa.server.handlers.graph_route import dag_cabinet
from zorv_plexa.server.handlers.pipeline_export.root_route import BaseFlowOutletRoute
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

from test_graph_route import kernel_id  # noqa: F401  (a kernel that really runs)

IMAGE = "python:{}.{}".format(*sys.version_info[:2])

PIPELINE = {
    "parameters": {"greeting": "héllo"},
    "requirements": ["numpy==1.26", "pandas"],
    "components": [
        {"component_id": "b", "component_name": "Shout", "component_type": "PythonComponent",
         "cell_code": "loud = word.upper() + '!'", "headercolor": "#f00",
         "parents": [{"id": "a", "name": "Load"}]},
        {"component_id": "a", "component_name": "Load", "component_type": "PythonComponent",
         "cell_code": "word = greeting", "headercolor": "#0f0", "parents": []},
    ],
}

# Texts that a YAML reader could take for numbers, dates or booleans, as ids, names and code.
MISREADABLE = dict(PIPELINE, components=[
    {"component_id": "0x1F", "component_name": "2024-01-01", "component_type": "PythonComponent",
     "cell_code": "1e5", "headercolor": "#f00", "parents": [{"id": "1e5", "name": "yes"}]},
    {"component_id": "1e5", "component_name": "yes", "component_type": "PythonComponent",
     "cell_code": "0o17", "headercolor": "#0f0", "parents": []},
])


@pytest.fixture
def root(jp_serverapp, jp_runtime_dir, tmp_path):
    """The server's runtime file, naming a root directory of the test's own."""
    folder = tmp_path / "root"
    folder.mkdir()
    path = jp_runtime_dir / f"jpserver-{os.getpid()}.json"
    path.write_text(json.dumps({"root_dir": str(folder), "port": 8888}), encoding="utf-8")
    yield str(folder)
    path.unlink(missing_ok=True)


@pytest.fixture
def posted(jp_fetch, kernel_id):  # noqa: F811
    """Posts a pipeline (the model's fields) for the running kernel through the graph endpoint."""

    async def post(pipeline):
        body = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                "successful": pipeline}
        response = await jp_fetch("zorv-plexa", "kernels", kernel_id, method="POST", body=json.dumps(body))
        assert response.code == 200
        return kernel_id

    yield post
    dag_cabinet.pop(kernel_id, None)


def model_fields(own):
    return ZORVPlexaPipelineModel.from_zorvplexa_dict(own).model_dump()


async def download(jp_fetch, route, **params):
    path = ("pipeline", "export", "script") if route == "script" else ("corvane", "pipeline", "export")
    return await jp_fetch("zorv-plexa", *path, params=params, raise_error=False)


def assert_message(response, code, message):
    assert response.code == code
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    assert json.loads(response.body) == {"message": message}


def test_the_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseFlowOutletRoute(None, None)


@pytest.mark.parametrize("route", ["script", "corvane"])
async def test_refusals(jp_fetch, root, posted, route):
    assert_message(await download(jp_fetch, route), 400,
                   "kernel_id is required in the parameters of the query.")
    assert_message(await download(jp_fetch, route, kernel_id="nope"), 400,
                   "ipynb_name is required in the parameters of the query.")
    assert_message(await download(jp_fetch, route, kernel_id="nope", ipynb_name="a.ipynb"), 400,
                   "kernel_id nope is not valid.")
    kernel = await posted({})
    assert_message(await download(jp_fetch, route, kernel_id=kernel, ipynb_name="a.ipynb"), 500,
                   "There are no components in this pipeline.")
    await posted({"graph": {"components": [{"identifier": "a", "parents": [{"id": "a"}]}]}})
    response = await download(jp_fetch, route, kernel_id=kernel, ipynb_name="a.ipynb")
    assert response.code == 500 and "cycle" in json.loads(response.body)["message"]


@pytest.mark.parametrize("ipynb_name, filename", [
    ("work/My Notebook.ipynb", "My%20Notebook.py"),
    ("caf\u00e9.ipynb", "caf%C3%A9.py"),
    (".ipynb", ".ipynb.py"),
    ("archive.tar.ipynb", "archive.tar.py"),
    ("report", "report.py"),
    ("/elsewhere/abs+1.ipynb", "abs%2B1.py"),
])
async def test_script_download(jp_fetch, root, posted, ipynb_name, filename):
    kernel = await posted(model_fields(PIPELINE))
    response = await download(jp_fetch, "script", kernel_id=kernel, ipynb_name=ipynb_name)
    assert response.code == 200
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert response.headers["Content-Disposition"] == f"attachment; filename={filename}"
    text = response.body.decode("utf-8")
    assert int(response.headers["Content-Length"]) == len(response.body) > len(text)
    assert text == dag_cabinet[kernel].to_python_code()
    namespace = {}
    exec(compile(text, "<download>", "exec"), namespace)
    assert namespace["loud"] == "HÉLLO!"


async def test_cell_ids_change_nothing(jp_fetch, root, posted):
    kernel = await posted(model_fields(PIPELINE))
    plain = await download(jp_fetch, "script", kernel_id=kernel, ipynb_name="n.ipynb")
    with_cells = await jp_fetch("zorv-plexa", "pipeline", "export", "script", raise_error=False,
                                params=[("cell_id", "1"), ("kernel_id", kernel), ("cell_id", "2"),
                                        ("ipynb_name", "n.ipynb"), ("cell_id", "3")])
    assert with_cells.code == 200 and with_cells.body == plain.body


@pytest.mark.parametrize("route", ["script", "corvane"])
async def test_login_required(jp_fetch, root, posted, route):
    kernel = await posted(model_fields(PIPELINE))
    path = ("pipeline", "export", "script") if route == "script" else ("corvane", "pipeline", "export")
    response = await jp_fetch("zorv-plexa", *path, raise_error=False, headers={"Authorization": ""},
                              params={"kernel_id": kernel, "ipynb_name": "n.ipynb"})
    assert response.code == 403


def walk_mappings(node):
    if isinstance(node, dict):
        yield node
        for value in node.values():
            yield from walk_mappings(value)
    elif isinstance(node, list):
        for value in node:
            yield from walk_mappings(value)


@pytest.mark.parametrize("pipeline", [PIPELINE, MISREADABLE], ids=["plain", "misreadable"])
@pytest.mark.parametrize("ipynb_name, folder", [("nb.ipynb", ""), ("sub/dir/nb.ipynb", "sub/dir")])
async def test_corvane_export(jp_fetch, root, posted, ipynb_name, folder, pipeline):
    kernel = await posted(model_fields(pipeline))
    response = await download(jp_fetch, "corvane", kernel_id=kernel, ipynb_name=ipynb_name, cell_id="x")
    assert response.code == 200
    assert response.headers["Content-Disposition"] == "attachment; filename=nb.yaml"
    assert int(response.headers["Content-Length"]) == len(response.body)
    text = response.body.decode("utf-8")
    tree = yaml.safe_load(text)
    assert all(list(m) == sorted(m) for m in walk_mappings(tree))
    annotations = tree["metadata"]["annotations"]
    assert annotations["python_packages"] == '["numpy==1.26", "pandas"]'
    assert annotations["zorv-plexa/format"] == "1"  # what the conversion wrote stays
    work_dir = os.path.join(root, folder) if folder else root
    dag, *steps = tree["spec"]["templates"]
    assert "container" not in dag and sorted(dag) == ["dag", "name"]
    assert [(s["container"]["image"], s["container"]["workingDir"]) for s in steps] == [(IMAGE, work_dir)] * 2

    # Read back by the YAML intake, it is the same pipeline as the own format gives.
    rows = []
    for route, key, document in (("kfp", "kfp_yaml", text), ("zorvplexa", "pipeline", json.dumps(pipeline))):
        answer = await jp_fetch("zorv-plexa", "pipeline", "import", route, method="POST",
                                body=json.dumps({key: document}))
        rows.append(json.loads(answer.body)["result"])
    assert rows[0] == rows[1] and len(rows[0]) == 3


@pytest.mark.parametrize("produced, expected", [
    ("kind: Workflow\n", "'spec'"),
    ("- 1\n", "the document must be a mapping, not list"),
    ("spec: {templates: []}\nmetadata: [1]\n", '"metadata" must be a mapping, not list'),
    ("spec: !!python/object/apply:os.system ['touch {marker}']\n", "could not determine a constructor"),
    (42, "to_kfp_yaml gave int, not text"),
    ("x0: &a0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n"
     + "".join(f"x{i}: &a{i} [{', '.join([f'*a{i - 1}'] * 10)}]\n" for i in range(1, 5))
     + "spec: {templates: *a4}\n", "excessive aliasing: "),
])
async def test_corvane_export_failures(jp_fetch, root, posted, monkeypatch, tmp_path, produced, expected):
    marker = tmp_path / "made-by-yaml"
    text = produced.replace("{marker}", str(marker)) if isinstance(produced, str) else produced
    monkeypatch.setattr(ZORVPlexaPipelineModel, "to_kfp_yaml", lambda self, docker_image: text)
    kernel = await posted(model_fields(PIPELINE))
    response = await download(jp_fetch, "corvane", kernel_id=kernel, ipynb_name="nb.ipynb")
    assert response.code == 500
    assert expected in json.loads(response.body)["message"]
    assert "Content-Disposition" not in response.headers
    assert not marker.exists()


async def test_corvane_export_keeps_and_replaces_annotations(jp_fetch, root, posted, monkeypatch):
    document = ("metadata:\n  annotations: {python_packages: old, other: kept}\n"
                "spec:\n  templates:\n  - {name: z, steps: []}\n  - {name: a, container: {image: x}}\n")
    monkeypatch.setattr(ZORVPlexaPipelineModel, "to_kfp_yaml", lambda self, docker_image: document)
    kernel = await posted(model_fields(PIPELINE))
    tree = yaml.safe_load((await download(jp_fetch, "corvane", kernel_id=kernel, ipynb_name="nb.ipynb")).body)
    assert tree["metadata"]["annotations"] == {"other": "kept", "python_packages": '["numpy==1.26", "pandas"]'}
    assert tree["spec"]["templates"] == [{"name": "z", "steps": []},
                                         {"name": "a", "container": {"image": "x", "workingDir": root}}]


@pytest.mark.parametrize("answer, code, body", [
    (("broken", "Error"), 500, {"message": "broken"}),
    ((b"bytes", "ERROR"), 500, None),  # a message must be text: the host answers
    (("a", "py", "extra"), 500, None),
    (["x = 1\n", "txt"], 200, b"x = 1\n"),
    # A document that UTF-8 cannot carry is no download: the base answers for it.
    (("x = '\ud800'\n", "py"), 500,
     {"message": "'utf-8' codec can't encode character '\\ud800' in position 5: surrogates not allowed"}),
])
async def test_hook_answers(jp_fetch, root, posted, monkeypatch, answer, code, body):
    from zorv_plexa.server.handlers.pipeline_export.script_route import PyFlowOutletRoute

    calls = []
    monkeypatch.setattr(PyFlowOutletRoute, "_get_pipeline",
                        lambda self, **kwargs: calls.append(kwargs) or answer)
    kernel = await posted(model_fields(PIPELINE))
    response = await download(jp_fetch, "script", kernel_id=kernel, ipynb_name="d/n.ipynb")
    assert calls == [{"kernel_id": kernel, "cell_ids": [], "ipynb_name": os.path.join(root, "d/n.ipynb")}]
    assert response.code == code
    if code == 200:
        assert response.body == body
        assert response.headers["Content-Disposition"] == "attachment; filename=n.txt"
    elif body is not None:
        assert json.loads(response.body) == body
    else:
        assert "traceback" in json.loads(response.body)


async def test_module_bindings_are_read_at_each_request(jp_fetch, monkeypatch, tmp_path):
    from zorv_plexa.server.handlers import graph_route
    from zorv_plexa.server.handlers.pipeline_export import root_route, script_route
    from zorv_plexa.server.handlers.pipeline_export.script_route import PyFlowOutletRoute
    from zorv_plexa.server.misc import JupyterHostServerFacts

    assert root_route.dag_cabinet is graph_route.dag_cabinet is script_route.dag_cabinet
    assert root_route.JupyterHostServerFacts is JupyterHostServerFacts
    assert script_route.BaseFlowOutletRoute is BaseFlowOutletRoute
    assert script_route.ZORVPlexaPipelineModel is ZORVPlexaPipelineModel

    # The base tests the kernel against its own binding, the script hook reads its own.
    first, second = (ZORVPlexaPipelineModel.from_zorvplexa_dict(dict(PIPELINE, parameters={"n": n}))
                     for n in (1, 2))
    monkeypatch.setattr(root_route, "dag_cabinet", {"k": first})
    monkeypatch.setattr(script_route, "dag_cabinet", {"k": second})

    class Facts:
        root_dir = str(tmp_path / "elsewhere")

    monkeypatch.setattr(root_route, "JupyterHostServerFacts", Facts)
    response = await download(jp_fetch, "script", kernel_id="k", ipynb_name="n.ipynb")
    assert response.code == 200 and response.body.decode() == second.to_python_code() != first.to_python_code()

    calls = []
    monkeypatch.setattr(PyFlowOutletRoute, "_get_pipeline", lambda self, **kwargs: calls.append(kwargs) or ("", "py"))
    await download(jp_fetch, "script", kernel_id="k", ipynb_name="d/n.ipynb")
    assert calls[0]["ipynb_name"] == os.path.join(Facts.root_dir, "d/n.ipynb")


async def test_corvane_export_uses_the_names_its_module_binds(jp_fetch, root, posted, monkeypatch):
    from zorv_plexa.server.handlers import graph_route
    from zorv_plexa.server.handlers.corvane import flow_outlet_route as module
    from zorv_plexa_core.common import utils

    assert module.dag_cabinet is graph_route.dag_cabinet
    assert module.BaseFlowOutletRoute is BaseFlowOutletRoute
    assert module.get_python_version is utils.get_python_version
    assert module.ZORVPlexaPipelineModel is ZORVPlexaPipelineModel
    assert module.yaml is yaml
    kernel = await posted(model_fields(PIPELINE))

    calls = []

    class RecordingYaml:
        def load(self, text, Loader):
            calls.append("load")
            return yaml.load(text, Loader=Loader)

        def dump(self, tree, Dumper):
            calls.append("dump")
            return yaml.dump(tree, Dumper=Dumper)

    monkeypatch.setattr(module, "get_python_version", lambda: "3.99")
    monkeypatch.setattr(module, "yaml", RecordingYaml())
    response = await download(jp_fetch, "corvane", kernel_id=kernel, ipynb_name="nb.ipynb")
    steps = yaml.safe_load(response.body)["spec"]["templates"][1:]
    assert [s["container"]["image"] for s in steps] == ["python:3.99"] * 2
    assert calls == ["load", "dump"]

    # The base still finds the kernel in the graph module's registry; the hook reads the module's.
    monkeypatch.setattr(module, "dag_cabinet", {kernel: ZORVPlexaPipelineModel()})
    assert_message(await download(jp_fetch, "corvane", kernel_id=kernel, ipynb_name="nb.ipynb"), 500,
                   "There are no components in this pipeline.")
