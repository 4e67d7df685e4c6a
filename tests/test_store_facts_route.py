import json

import pytest
from tornado.httpclient import HTTPClientError

import zorv_plexa_core.common.utils as core_utils
from zorv_plexa.server.handlers import graph_route
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel


@pytest.fixture
def app_dir(tmp_path, monkeypatch):
    folder = tmp_path / "app"
    monkeypatch.setattr(core_utils, "APP_TEMP_DIRECTORY", folder)
    return folder


@pytest.fixture
def cabinet():
    """Pipelines put into the graph registry for the test, removed afterwards."""
    added = []

    def put(kernel_id, pipeline):
        model = ZORVPlexaPipelineModel(**pipeline)
        model.identifier = kernel_id
        graph_route.dag_cabinet[kernel_id] = model
        added.append(kernel_id)
        return model

    yield put
    for kernel_id in added:
        graph_route.dag_cabinet.pop(kernel_id, None)


def sized(folder, *sizes):
    folder.mkdir(parents=True, exist_ok=True)
    for n, size in enumerate(sizes):
        (folder / f"f{n}.bin").write_bytes(b"x" * size)
    return str(folder)


async def info(jp_fetch, **params):
    return await jp_fetch("zorv-plexa", "info", "cache", params=params)


def answer_of(response):
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    return json.loads(response.body)


@pytest.mark.parametrize("params", [{}, {"kernel_id": ""}, {"kernel_id": "   "}])
async def test_whole_cache(jp_fetch, app_dir, params):
    pipelines = app_dir / "pipelines"
    sized(pipelines / "pipeline-k1" / "component-a", 100, 20)
    sized(pipelines, 3)
    response = await info(jp_fetch, **params)
    assert response.code == 200
    assert answer_of(response) == {"cache_size": "123B"}


async def test_whole_cache_empty_and_missing(jp_fetch, app_dir):
    with pytest.raises(HTTPClientError) as err:
        await info(jp_fetch)
    assert err.value.code == 500
    assert answer_of(err.value.response) == {"message": "Fail to estimate cache size"}
    (app_dir / "pipelines").mkdir(parents=True)
    assert answer_of(await info(jp_fetch)) == {"cache_size": "0B"}


def component(identifier, execution, diskcache, folder=None):
    return {
        "identifier": identifier,
        "execution_status": execution,
        "diskcache_status": diskcache,
        "diskcache_dir": folder,
    }


async def test_one_kernel_counts_successful_cached_components(jp_fetch, app_dir, tmp_path, cabinet):
    pipeline_dir = app_dir / "pipelines" / "k1"
    sized(pipeline_dir, 5000)  # the pipeline's own folder is never measured
    cabinet(
        "k1",
        {
            "diskcache_dir": str(pipeline_dir),
            "graph": {
                "components": [
                    component("a", "successful", "cached", sized(pipeline_dir / "a", 10, 1)),
                    component("b", "successful", "uncached", sized(pipeline_dir / "b", 1000)),
                    component("c", "failed", "cached", sized(pipeline_dir / "c", 1000)),
                    component("d", "successful", "cached", None),
                    component("e", "successful", "cached", sized(tmp_path / "elsewhere", 4)),
                    component("f", None, None, sized(pipeline_dir / "f", 1000)),
                    component("g", "SUCCESSFUL", "CACHED", sized(pipeline_dir / "g", 1000)),
                ]
            },
        },
    )
    response = await info(jp_fetch, kernel_id="k1")
    assert response.code == 200
    answer = answer_of(response)
    assert list(answer) == ["cache_dir", "cache_size"]
    assert answer == {"cache_dir": str(pipeline_dir), "cache_size": "15B"}


async def test_one_kernel_without_cache(jp_fetch, app_dir, cabinet):
    cabinet("k2", {"graph": {"components": [component("a", "invalid", "uncached")]}})
    assert answer_of(await info(jp_fetch, kernel_id="k2")) == {"cache_dir": None, "cache_size": "0B"}
    cabinet("k3", {"diskcache_dir": "/no/such/folder", "graph": {"components": []}})
    assert answer_of(await info(jp_fetch, kernel_id="k3")) == {"cache_dir": "/no/such/folder", "cache_size": "0B"}


@pytest.mark.parametrize("kernel_id", ["nope", "K1", "k1 x", "</script>"])
async def test_unknown_kernel(jp_fetch, app_dir, cabinet, kernel_id):
    cabinet("k1", {"graph": {"components": []}})
    with pytest.raises(HTTPClientError) as err:
        await info(jp_fetch, kernel_id=kernel_id)
    assert err.value.code == 400
    assert answer_of(err.value.response) == {"message": f"kernel_id {kernel_id} is not valid."}


async def test_unreadable_kernel_id(jp_fetch, app_dir):
    with pytest.raises(HTTPClientError) as err:
        await info(jp_fetch, kernel_id=b"\xff")
    assert err.value.code == 400
    assert "Invalid unicode" in answer_of(err.value.response)["message"]


async def test_cleared_cache_folder_fails_the_kernel(jp_fetch, app_dir, cabinet):
    folder = sized(app_dir / "pipelines" / "k4" / "a", 7)
    cabinet("k4", {"graph": {"components": [component("a", "successful", "cached", folder)]}})
    assert answer_of(await info(jp_fetch, kernel_id="k4"))["cache_size"] == "7B"
    cleared = await jp_fetch("zorv-plexa", "cache", "clear", method="POST", body=b"")
    assert cleared.code == 206
    # The registry still names the folder the clearing removed.
    assert graph_route.dag_cabinet["k4"].graph.components[0].diskcache_status == "cached"
    with pytest.raises(HTTPClientError) as err:
        await info(jp_fetch, kernel_id="k4")
    assert err.value.code == 500
    assert answer_of(await info(jp_fetch)) == {"cache_size": "0B"}


async def test_login_required(jp_fetch, app_dir):
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "info", "cache", headers={"Authorization": ""})
    assert err.value.code == 403


@pytest.fixture
def running_kernel(jp_fetch, jp_asyncio_loop):
    response = jp_asyncio_loop.run_until_complete(
        jp_fetch("api", "kernels", method="POST", body=json.dumps({"name": "python3"}))
    )
    kid = json.loads(response.body)["id"]
    yield kid
    jp_asyncio_loop.run_until_complete(jp_fetch("api", "kernels", kid, method="DELETE", raise_error=False))
    graph_route.dag_cabinet.pop(kid, None)


async def test_pipeline_posted_by_the_kernel(jp_fetch, app_dir, running_kernel):
    pipeline_dir = app_dir / "pipelines" / running_kernel
    event = {
        "procedure": "pipeline:updated",
        "status": "successful",
        "msg": "",
        "successful": {
            "diskcache_dir": str(pipeline_dir),
            "graph": {
                "components": [
                    component("a", "successful", "cached", sized(pipeline_dir / "a", 40, 2)),
                    component("b", "running", "uncached", sized(pipeline_dir / "b", 9)),
                ]
            },
        },
    }
    posted = await jp_fetch("zorv-plexa", "kernels", running_kernel, method="POST", body=json.dumps(event))
    assert posted.code == 200
    answer = answer_of(await info(jp_fetch, kernel_id=running_kernel))
    assert answer == {"cache_dir": str(pipeline_dir), "cache_size": "42B"}
    assert answer_of(await info(jp_fetch)) == {"cache_size": "51B"}
