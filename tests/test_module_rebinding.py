"""Module-level names that other code reads (the graph registry, the socket
registry, the settings objects) are read where they stand at every call, as
Python code reads its globals: a caller may rebind one, and the object it held
before may be gone by the next call."""

import gc
import importlib
import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

from zorv_plexa.server.handlers import graph_route
from zorv_plexa.server.handlers.socket_route import ZORVPlexaWebSocketHandler
from zorv_plexa_core.common.utils import APP_TEMP_DIRECTORY
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

from cache_archives import fitting_archive
from platform_server import SETTING_NAMES
from test_graph_route import component, event, kernel_id, pipeline  # noqa: F401  (kernel_id: a running kernel)
from test_intake_route import multipart, pipeline as importable_pipeline
from ws_helpers import bind, read, wait_for

PIPELINES = APP_TEMP_DIRECTORY / "pipelines"


def churn():
    """Objects of the common small sizes: memory freed just before is taken again."""
    return [{"x": n} for n in range(300)] + [[n] for n in range(300)] + [object() for _ in range(300)]


def rebind(monkeypatch, module_name, name, value):
    """Rebinds `name` for the test; returns objects made after it, to be kept meanwhile."""
    monkeypatch.setattr(importlib.import_module(module_name), name, value)
    gc.collect()
    return churn()


# -- the graph registry ---------------------------------------------------------------


async def test_graph_endpoint_uses_the_registry_it_finds(jp_fetch, kernel_id, monkeypatch):  # noqa: F811
    original = graph_route.dag_cabinet
    replacement = {}
    _held = rebind(monkeypatch, "zorv_plexa.server.handlers.graph_route", "dag_cabinet", replacement)
    stale_cache = PIPELINES / f"pipeline-{uuid.uuid4()}"
    stale_cache.mkdir(parents=True)
    replacement["stopped"] = ZORVPlexaPipelineModel(identifier="stopped", diskcache_dir=str(stale_cache))

    response = await jp_fetch(
        "zorv-plexa", "kernels", kernel_id, method="POST", body=json.dumps(event(pipeline(component("a"))))
    )
    assert (response.code, json.loads(response.body)) == (200, {"message": "Success."})
    # Stored in the replacement; the stopped kernel pruned from it, its cache deleted.
    assert list(replacement) == [kernel_id]
    assert not stale_cache.exists()
    assert kernel_id not in original

    response = await jp_fetch("zorv-plexa", "kernels", kernel_id)
    assert list(json.loads(response.body)["updated_components"]["added"]) == ["a"]


async def cache_info(jp_fetch, kernel):
    return await jp_fetch("zorv-plexa", "info", "cache", params={"kernel_id": kernel}, raise_error=False)


async def cache_export(jp_fetch, kernel):
    return await jp_fetch(
        "zorv-plexa", "cache", "export", params={"kernel_id": kernel, "ipynb_name": "a.ipynb"}, raise_error=False
    )


async def cache_import(jp_fetch, kernel):
    body, headers = multipart([("kernel_id", kernel)], [("cache_archive", "a.tar.gz", fitting_archive())])
    return await jp_fetch(
        "zorv-plexa", "cache", "import", method="POST", body=body, headers=headers, raise_error=False
    )


# Each reader answers otherwise for a kernel the registry does not hold.
CABINET_READERS = [
    ("cache information", cache_info, 200, lambda kernel: {"cache_dir": None, "cache_size": "0B"}),
    ("cache export", cache_export, 500, lambda kernel: {
        "message": "There is no cache to export in this pipeline. Please run at least one component."}),
    ("cache import", cache_import, 200, lambda kernel: {
        "message": "Success.", "result": str(PIPELINES / f"pipeline-{kernel}")}),
]


@pytest.mark.parametrize("request_of, code, answer", [c[1:] for c in CABINET_READERS],
                         ids=[c[0] for c in CABINET_READERS])
async def test_cache_endpoints_use_the_registry_they_find(jp_fetch, monkeypatch, request_of, code, answer):
    kernel = str(uuid.uuid4())
    replacement = {kernel: importable_pipeline(kernel)}
    _held = rebind(monkeypatch, "zorv_plexa.server.handlers.graph_route", "dag_cabinet", replacement)
    PIPELINES.mkdir(parents=True, exist_ok=True)
    try:
        response = await request_of(jp_fetch, kernel)
        assert (response.code, json.loads(response.body)) == (code, answer(kernel))
    finally:
        shutil.rmtree(PIPELINES / f"pipeline-{kernel}", ignore_errors=True)


# -- the socket registry ---------------------------------------------------------------


async def test_channel_uses_the_registry_it_finds(jp_fetch, jp_ws_fetch, monkeypatch):
    replacement = []
    monkeypatch.setattr(ZORVPlexaWebSocketHandler, "registry", replacement)
    gc.collect()
    _held = churn()
    ws = await jp_ws_fetch("zorv-plexa", "channel")
    await wait_for(lambda: len(replacement) == 1)
    assert (await bind(ws, "k-rebound"))["status"] == "successful"

    relayed = {"procedure": "cell:executed", "status": "successful", "msg": "hello", "successful": None}
    response = await jp_fetch("zorv-plexa", "kernels", "k-rebound", method="POST", body=json.dumps(relayed))
    assert json.loads(response.body) == {"message": "Success."}
    assert json.loads(await read(ws)) == relayed
    ZORVPlexaWebSocketHandler.broadcast("to all")
    assert await read(ws) == "to all"

    ws.close()
    await wait_for(lambda: len(replacement) == 0)


# -- the platform client's settings -------------------------------------------------------


SETTINGS_MODULE = "zorv_plexa.corvane.settings"

# (where the settings object is bound, as each route reads it; the route)
SETTINGS_READERS = [
    ([SETTINGS_MODULE], "workspaces"),
    ([SETTINGS_MODULE, "zorv_plexa.server.handlers.corvane.account_route"], "user"),
    ([SETTINGS_MODULE, "zorv_plexa.corvane.dataset.methods"], "datasets"),
]


@pytest.mark.parametrize("modules, route", SETTINGS_READERS, ids=[r for _, r in SETTINGS_READERS])
async def test_platform_routes_use_the_settings_they_find(jp_fetch, project_chosen, corvane_settings,
                                                          monkeypatch, modules, route):
    # The original is left unconfigured; the replacement holds the login and the choices.
    replacement = type(corvane_settings)()
    for name in SETTING_NAMES:
        setattr(replacement, name, getattr(corvane_settings, name))
        setattr(corvane_settings, name, None)
    for module in modules:
        attribute = "corvane_settings" if module.endswith("account_route") else "settings"
        _held = rebind(monkeypatch, module, attribute, replacement)

    response = await jp_fetch("zorv-plexa", "corvane", route, raise_error=False)
    assert response.code == 200, response.body
    answer = json.loads(response.body)
    expected = {"workspaces": list, "user": dict, "datasets": dict}[route]
    assert isinstance(answer, expected) and answer
    if route == "user":
        assert answer["corvane_project_id"] == "7"
    assert project_chosen.requests and all(r.bearer == replacement.TOKEN for r in project_chosen.requests)


# -- the registry a rebinding freed ------------------------------------------------------

FREED_REGISTRY = """
import gc, types
from zorv_plexa.server.handlers import graph_route
from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

# The module held the only reference to its first registry: the rebinding frees it,
# and the dictionaries made next take its memory.
graph_route.dag_cabinet = {"stopped": ZORVPlexaPipelineModel(identifier="stopped")}
gc.collect()
junk = [{"x": n} for n in range(300)]
host = types.SimpleNamespace(kernel_manager=types.SimpleNamespace(list_kernels=lambda: []))
graph_route.GraphRoute._remove_unused_kernels_on_cabinet(host)
print(graph_route.dag_cabinet)
"""


def test_pruning_after_the_registry_was_rebound():
    # A process of its own: here nothing else holds the first registry. The debug
    # allocator fills memory as it is freed.
    run = subprocess.run(
        [sys.executable, "-c", FREED_REGISTRY],
        capture_output=True, text=True, env=dict(os.environ, PYTHONMALLOC="debug"), timeout=120,
    )
    assert (run.returncode, run.stdout.strip()) == (0, "{}"), run.stderr[-3000:]
