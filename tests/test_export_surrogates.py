"""Pipelines posted with lone surrogates (JSON bodies may carry "\\ud800"), through every
route that downloads or exports the stored pipeline: each either sends a document that
carries the text escaped, or answers 500 with its own JSON message; the stored pipeline
and the websocket relay are left as they were."""
import io
import json
import tarfile

import pytest
import yaml

from zorv_plexa_core.misc import ZORVPlexaComponentStatus, ZORVPlexaDiskcacheStatus

from test_graph_route import kernel_id  # noqa: F401  (a kernel that really runs)
from test_pipeline_export import download, posted, root  # noqa: F401
from ws_helpers import bind, channel, drained  # noqa: F401

ROUTES = ("script", "corvane", "cache")


def pipeline_with(place, text, cache_dir):
    """A one-component pipeline (cached, so the cache export has something to pack)
    holding `text` at `place`."""
    component = {"identifier": "a", "name": "Load", "code": "x = 1",
                 "metadata": {"tags": ["t"], "attributes": {"k": "v"}},
                 "execution_status": ZORVPlexaComponentStatus.SUCCESSFUL.value,
                 "diskcache_status": ZORVPlexaDiskcacheStatus.CACHED.value,
                 "diskcache_dir": cache_dir, "parents": []}
    pipeline = {"graph": {"components": [component]}}
    if place == "identifier":
        component["identifier"] = "a" + text
    elif place == "name":
        component["name"] = "Load" + text
    elif place == "code":
        component["code"] = f"s = '{text}'"
    elif place == "metadata":
        component["metadata"]["attributes"]["k" + text] = "v" + text
    elif place == "pipeline name":
        pipeline["name"] = "p" + text
    elif place == "requirement":
        pipeline["requirements"] = ["numpy" + text]
    elif place == "parameter":
        pipeline["parameters"] = {"p": "v" + text}
    return pipeline


async def fetch(jp_fetch, route, kernel):
    if route == "cache":
        return await jp_fetch("zorv-plexa", "cache", "export", raise_error=False,
                              params={"kernel_id": kernel, "ipynb_name": "nb.ipynb"})
    return await download(jp_fetch, route, kernel_id=kernel, ipynb_name="nb.ipynb")


def check_document(route, body, place, text):
    """The download is well-formed UTF-8 and carries `text` back where it was put."""
    if route == "script":
        script = body.decode("utf-8")
        compile(script, "<download>", "exec")
        namespace = {}
        if place == "parameter":
            exec(script, namespace)
            assert namespace["p"] == "v" + text
        elif place in ("name", "identifier"):
            assert repr(text)[1:-1] in script  # in the component's comment, escaped
    elif route == "corvane":
        tree = yaml.safe_load(body.decode("utf-8"))
        annotations = tree["metadata"]["annotations"]
        step = tree["spec"]["templates"][1]["metadata"]["annotations"]
        if place == "metadata":
            attributes = json.loads(step["zorv-plexa/component-metadata"])["attributes"]
            assert attributes["k" + text] == "v" + text
        elif place == "requirement":
            assert json.loads(annotations["python_packages"]) == ["numpy" + text]
        elif place == "parameter":
            assert json.loads(tree["spec"]["arguments"]["parameters"][0]["value"]) == "v" + text
    else:
        with tarfile.open(fileobj=io.BytesIO(body)) as archive:
            entry = json.loads(archive.extractfile("pipeline.json").read())
        (described,) = entry.values()
        if place == "name":
            assert described["component_name"] == "Load" + text
        elif place == "code":
            assert described["component_cell_code"] == f"s = '{text}'"


# What each route answers for a surrogate at each place: a document ("ok") or its own 500.
# The script writes names, ids and parameter values as Python literals (escaped), but
# code as it is; the YAML carries names, ids and code as YAML text, which cannot hold a
# surrogate, and metadata, requirements and parameter values as JSON text, which can;
# the cache archive names a component's folder after its id.
OUTCOMES = {
    "name":          {"script": "ok",  "corvane": 500,  "cache": "ok"},
    "identifier":    {"script": "ok",  "corvane": 500,  "cache": 500},
    "code":          {"script": 500,   "corvane": 500,  "cache": "ok"},
    "metadata":      {"script": "ok",  "corvane": "ok", "cache": "ok"},
    "pipeline name": {"script": "ok",  "corvane": 500,  "cache": "ok"},
    "requirement":   {"script": "ok",  "corvane": "ok", "cache": "ok"},
    "parameter":     {"script": "ok",  "corvane": "ok", "cache": "ok"},
}


@pytest.mark.parametrize("text", ["\ud800", "\udfff"], ids=["high", "low"])
@pytest.mark.parametrize("place", list(OUTCOMES))
async def test_downloads_of_a_pipeline_with_a_lone_surrogate(
        jp_fetch, root, posted, channel, kernel_id, tmp_path, place, text):  # noqa: F811
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    (cache_dir / "out.txt").write_text("cached")
    ws = await channel()
    await bind(ws, kernel_id)
    await posted(pipeline_with(place, text, str(cache_dir)))
    await drained(ws)
    stored = await jp_fetch("zorv-plexa", "kernels", kernel_id)
    assert stored.body.isascii()  # the surrogate travels as a JSON escape

    for route in ROUTES:
        response = await fetch(jp_fetch, route, kernel_id)
        expected = OUTCOMES[place][route]
        if expected == "ok":
            assert response.code == 200, (route, response.body)
            assert int(response.headers["Content-Length"]) == len(response.body)
            check_document(route, response.body, place, text)
        else:
            assert response.code == 500, route
            assert response.headers["Content-Type"] == "application/json"
            assert "Content-Disposition" not in response.headers
            assert int(response.headers["Content-Length"]) == len(response.body)
            answer = json.loads(response.body)
            assert list(answer) == ["message"] and "surrogates not allowed" in answer["message"]

    # The pipeline is stored as it was posted, and the next revision still reaches the socket.
    assert (await jp_fetch("zorv-plexa", "kernels", kernel_id)).body == stored.body
    await drained(ws)  # the cache export's progress
    revised = pipeline_with(place, text, str(cache_dir))
    revised["graph"]["components"][0]["execution_status"] = ZORVPlexaComponentStatus.INVALID.value
    await posted(revised)
    (relayed,) = [json.loads(t) for t in await drained(ws)]
    assert list(relayed["successful"]["updated_components"]["revised"].values())[0]["execution_status"] \
        == ZORVPlexaComponentStatus.INVALID.value
