import asyncio
import gc
import json
import math
import os
import re
from pathlib import Path

import pytest
from tornado.httpclient import HTTPClientError

from zorv_plexa.server.handlers import graph_route
from zorv_plexa.server.handlers.graph_route import GraphRoute, dag_cabinet
from zorv_plexa_core.common.utils import APP_TEMP_DIRECTORY

from memory import resident_bytes, within
from ws_helpers import (  # noqa: F401
    BACKLOG_BOUND, MIB, REGISTRY, bind, channel, drained, loop_reports, read, referent, wait_for,
)

PIPELINES = Path(APP_TEMP_DIRECTORY) / "pipelines"


@pytest.fixture(autouse=True)
def empty_cabinet():
    dag_cabinet.clear()
    yield
    dag_cabinet.clear()


def component(identifier, parents=(), **fields):
    return {
        "identifier": identifier,
        "name": fields.pop("name", f"cell {identifier}"),
        "code": fields.pop("code", f"x_{identifier} = 1"),
        "parents": [{"id": p} for p in parents],
        **fields,
    }


def pipeline(*components, **fields):
    return {"identifier": "from-client", "graph": {"components": list(components)}, **fields}


def event(successful, procedure="pipeline:updated", status="successful", msg="", **extra):
    return {"procedure": procedure, "status": status, "msg": msg, "successful": successful, **extra}


@pytest.fixture
def kernel_id(jp_fetch, jp_asyncio_loop):
    """A kernel that really runs on the server (its pipeline survives the pruning)."""
    response = jp_asyncio_loop.run_until_complete(
        jp_fetch("api", "kernels", method="POST", body=json.dumps({"name": "python3"}))
    )
    kid = json.loads(response.body)["id"]
    yield kid
    jp_asyncio_loop.run_until_complete(jp_fetch("api", "kernels", kid, method="DELETE", raise_error=False))


@pytest.fixture
def post(jp_fetch):
    async def do(kernel_id, body, raw=None):
        data = raw if raw is not None else json.dumps(body)
        return await jp_fetch(
            "zorv-plexa", "kernels", kernel_id, method="POST", body=data, raise_error=False
        )

    return do


@pytest.fixture
def get(jp_fetch):
    async def do(kernel_id):
        return await jp_fetch("zorv-plexa", "kernels", kernel_id, raise_error=False)

    return do


def body_of(response):
    return json.loads(response.body) if response.body else None


async def test_relay_of_revisions_to_bound_sockets(channel, post, get, kernel_id):
    k1 = kernel_id
    a, b, c = await channel(), await channel(), await channel()
    await bind(a, k1)
    await bind(b, k1)
    await bind(c, "k2")
    first = pipeline(component("1"), component("2", ["1"]), component("3", ["1", "2"]))

    # First posting: everything added; both k1 sockets get the same text; k2's gets nothing.
    response = await post(k1, event(first))
    assert response.code == 200
    assert response.body == b'{"message": "Success."}'
    text = await read(a)
    assert await read(b) == text
    assert await drained(c) == []
    relayed = json.loads(text)
    assert list(relayed) == ["procedure", "status", "successful"]  # empty msg dropped
    revision = relayed["successful"]
    assert revision["identifier"] == k1
    assert sorted(revision["updated_components"]["added"]) == ["1", "2", "3"]
    assert revision["updated_components"]["revised"] == {}
    assert revision["updated_components"]["deleted"] == []
    assert revision["updated_components"]["added"]["3"]["parent_ids"] == ["1", "2"]
    assert "code" not in revision["updated_components"]["added"]["1"]
    assert dag_cabinet[k1].identifier == k1

    # GET answers the stored pipeline as everything added.
    got = await get(k1)
    assert got.code == 200
    assert body_of(got) == revision

    # The same pipeline again: stored anew, nothing relayed, empty 200.
    stored = dag_cabinet[k1]
    response = await post(k1, event(first))
    assert (response.code, response.body) == (200, b"")
    assert dag_cabinet[k1] is not stored
    assert await drained(a) == []

    # A code change alone revises nothing; a status change and a parent moved do.
    second = pipeline(
        component("1", code="changed = 2"),
        component("2", ["1"], execution_status="successful"),
        component("3", ["2", "1"]),
        component("4", ["3"]),
    )
    response = await post(k1, event(second, msg="step two"))
    assert body_of(response) == {"message": "Success."}
    text = await read(a)
    assert await read(b) == text
    relayed = json.loads(text)
    assert relayed["msg"] == "step two"
    update = relayed["successful"]["updated_components"]
    assert list(update["added"]) == ["4"]
    assert sorted(update["revised"]) == ["2", "3"]
    assert update["revised"]["2"]["execution_status"] == "successful"
    assert update["deleted"] == []

    # Removing every component.
    response = await post(k1, event(pipeline(), msg=None))
    assert response.code == 200
    text = await read(b)
    assert await read(a) == text
    relayed = json.loads(text)
    assert "msg" not in relayed
    update = relayed["successful"]["updated_components"]
    assert (update["added"], update["revised"], sorted(update["deleted"])) == ({}, {}, ["1", "2", "3", "4"])
    assert await drained(a) == [] and await drained(b) == [] and await drained(c) == []


@pytest.mark.parametrize(
    "body",
    [
        {"status": "x", "procedure": "pipeline:running", "successful": None, "msg": "hi", "extra": [1, {"b": 2, "a": 1}]},
        {"procedure": "pipeline:updated", "status": "failed", "msg": "boom", "successful": {"error": "trace"}},
        {"procedure": None, "status": None, "msg": "", "successful": {"z": 1, "a": 2}, "tail": "\u00fc"},
        {"procedure": "\ud800", "status": "successful", "msg": "\udcff", "successful": None},
    ],
)
async def test_other_events_are_relayed_as_they_came(channel, post, body):
    ws = await channel()
    await bind(ws, "k5")
    response = await post("k5", body)
    assert body_of(response) == {"message": "Success."}
    expected = {k: v for k, v in body.items() if not (k == "msg" and v in ("", None))}
    assert await read(ws) == json.dumps(expected)
    assert "k5" not in dag_cabinet


async def test_non_ascii_is_escaped_and_content_length_is_exact(channel, post, get, kernel_id):
    ws = await channel()
    await bind(ws, kernel_id)
    name = "Z\u00e4hler \u2713 \U0001f600"
    await post(kernel_id, event(pipeline(component("\u00e9", name=name))))
    text = await read(ws)
    assert text.isascii() and "\\u00e4" in text and "\\ud83d\\ude00" in text
    assert json.loads(text)["successful"]["updated_components"]["added"]["\u00e9"]["name"] == name
    response = await get(kernel_id)
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    assert response.body.isascii()
    missing = await get("k-\u00e9")
    assert int(missing.headers["Content-Length"]) == len(missing.body)
    assert body_of(missing) == {"message": "Cannot get dag data in k-\u00e9."}


async def test_a_socket_that_stops_reading_is_closed_at_its_backlog_bound(
    channel, post, kernel_id, loop_reports, caplog
):
    """A frozen tab costs the server at most the bound; the kernel's other tab
    gets every revision, in order."""
    stalled, reading = await channel(), await channel()
    await bind(stalled, kernel_id)
    await bind(reading, kernel_id)
    stalled_handler, reading_handler = stalled.server_handler, reading.server_handler
    got = []

    async def keep_reading():
        while (text := await reading.read_message()) is not None:
            got.append(json.loads(text)["seq"])

    reader = asyncio.ensure_future(keep_reading())

    def revision(seq):
        # The component's captured value changes every time: about 1 MiB relayed.
        value = f"{seq:08d}" + "x" * MIB
        captured = [{"name": "v", "type": "str", "value": value}]
        return event(pipeline(component("a", captured=captured)), seq=seq)

    posts = 160  # five times the bound
    start = peak = resident_bytes()
    for seq in range(posts):
        assert body_of(await post(kernel_id, revision(seq))) == {"message": "Success."}
        await wait_for(lambda: len(got) >= seq - 4)
        peak = max(peak, resident_bytes())
        if seq == posts // 2:
            halfway = peak
    # The process holds both ends of every socket, and the allocator's gaps
    # between the frames that wait (with what earlier tests left, about 3.5 to 4.5
    # times the bound; without the bound, some 15 times); once the frozen tab is
    # closed it grows no more.
    assert within(peak - start, 6 * BACKLOG_BOUND), f"grew by {(peak - start) / MIB:.0f} MiB"
    assert within(peak - halfway, BACKLOG_BOUND / 4), f"grew by {(peak - halfway) / MIB:.0f} MiB"

    await wait_for(lambda: len(got) == posts)
    assert got == list(range(posts))
    assert reading_handler in REGISTRY and stalled_handler not in REGISTRY
    assert f"websocket bound to kernel '{kernel_id}': more than 32 MiB waited unsent" in caplog.text
    # Read at last, the frozen tab finds what it was sent before the bound, in
    # order, and then the end of the connection.
    seen = []
    while (text := await read(stalled, timeout=10)) is not None:
        seen.append(int(re.search(r'"seq": (\d+)}$', text).group(1)))
    assert 0 < len(seen) < posts and seen == list(range(len(seen)))
    assert body_of(await post(kernel_id, revision(posts))) == {"message": "Success."}
    await wait_for(lambda: got[-1] == posts)
    reader.cancel()
    gc.collect()
    await asyncio.sleep(0.05)
    assert loop_reports == []


def strict_json(text):
    """json.loads that refuses NaN and Infinity, as a browser's JSON.parse does."""
    def refuse(constant):
        raise AssertionError(f"{constant} is no JSON")
    return json.loads(text, parse_constant=refuse)


async def test_non_finite_numbers_go_out_as_null(channel, post, get, kernel_id):
    ws = await channel()
    await bind(ws, kernel_id)
    captured = [{"name": "loss", "type": "float", "value": math.nan},
                {"name": "grid", "type": "list", "value": [1.5, math.inf, {"low": -math.inf}]}]
    metadata = {"tags": ["NaN"], "attributes": {"score": math.nan, "Infinity": "-Infinity"}}
    body = event(pipeline(component("a", captured=captured, metadata=metadata)), extra=[math.inf])
    response = await post(kernel_id, None, raw=json.dumps(body))  # Python's writer: bare NaN
    assert body_of(response) == {"message": "Success."}
    relayed = strict_json(await read(ws))
    assert relayed["extra"] == [None]
    got = strict_json((await get(kernel_id)).body)
    for revision in (relayed["successful"], got):
        added = revision["updated_components"]["added"]["a"]
        assert [c["value"] for c in added["captured"]] == [None, [1.5, None, {"low": None}]]
        assert added["metadata"] == {"tags": ["NaN"], "attributes": {"score": None, "Infinity": "-Infinity"}}
    # The stored pipeline keeps what was posted.
    stored = dag_cabinet[kernel_id].graph.components[0]
    assert math.isnan(stored.captured[0].value) and stored.captured[1].value[1] == math.inf
    assert math.isnan(stored.metadata.attributes["score"])


async def test_identifier_of_the_body_is_replaced_by_the_kernel_id(post, get, kernel_id):
    await post(kernel_id, event(pipeline(component("a"), identifier="somebody-else")))
    assert dag_cabinet[kernel_id].identifier == kernel_id
    assert body_of(await get(kernel_id))["identifier"] == kernel_id


@pytest.mark.parametrize(
    "body, missing",
    [
        ({}, "procedure"),
        ({"status": "s", "msg": "", "successful": None}, "procedure"),
        ({"procedure": "p", "msg": "", "successful": None}, "status"),
        ({"procedure": "p", "status": "s", "successful": None}, "msg"),
        ({"procedure": "p", "status": "s", "msg": ""}, "successful"),
        ({"procedure": "p", "successful": None}, "status"),
    ],
)
async def test_missing_keys(channel, post, body, missing):
    ws = await channel()
    await bind(ws, "k1")
    response = await post("k1", body)
    assert response.code == 400
    assert body_of(response) == {"message": f"{missing} is required in the body of the request."}
    assert await drained(ws) == []


@pytest.mark.parametrize(
    "raw",
    [
        '{"procedure": "p", "status": "s", "msg": {"a": 1}, "successful": null}',
        '{"procedure": 1, "status": "s", "msg": "", "successful": null}',
        '{"procedure": "p", "status": "s", "msg": "", "successful": "text"}',
        '["procedure", "status", "msg", "successful"]',
        "null",
        "",
    ],
)
async def test_bodies_of_the_wrong_type_reach_the_host(channel, post, raw):
    ws = await channel()
    await bind(ws, "k1")
    response = await post("k1", None, raw=raw)
    assert response.code == 500
    assert b"message" not in response.body or b"Success" not in response.body
    assert await drained(ws) == []
    assert dag_cabinet == {}


@pytest.mark.parametrize(
    "successful, fragment",
    [
        (None, "mapping"),
        ({"graph": {"components": [{"name": "no identifier"}]}}, "identifier"),
        ({"graph": {"components": [{"identifier": "a", "parents": [{"ID": "b"}]}]}}, "'id'"),
        ({"graph": {"components": [{"identifier": "a", "execution_status": None}]}}, "execution_status"),
    ],
)
async def test_failures_after_reading_answer_500_with_the_error(channel, post, successful, fragment):
    ws = await channel()
    await bind(ws, "k1")
    response = await post("k1", event(successful))
    assert response.code == 500
    message = body_of(response)["message"]
    assert fragment in message
    assert await drained(ws) == []
    assert "k1" not in dag_cabinet


async def test_stored_pipeline_with_bad_parent_fails_the_next_posting(post, kernel_id):
    await post(kernel_id, event(pipeline(component("a"))))
    stored = dag_cabinet[kernel_id]
    stored.graph.components[0].parents.append({"no": "id"})
    response = await post(kernel_id, event(pipeline(component("b"))))
    assert response.code == 500
    assert body_of(response) == {"message": "'id'"}
    assert dag_cabinet[kernel_id] is stored


async def test_get_without_pipeline(get):
    response = await get("nothing-here")
    assert response.code == 400
    assert body_of(response) == {"message": "Cannot get dag data in nothing-here."}


async def test_login_is_required(jp_fetch):
    for method, body in (("GET", None), ("POST", json.dumps(event(pipeline())))):
        with pytest.raises(HTTPClientError) as err:
            await jp_fetch(
                "zorv-plexa", "kernels", "k1", method=method, body=body, headers={"Authorization": ""}
            )
        assert err.value.code == 403
    assert dag_cabinet == {}


async def test_token_as_query_argument(jp_fetch, jp_serverapp, kernel_id):
    response = await jp_fetch(
        "zorv-plexa", "kernels", kernel_id, method="POST",
        body=json.dumps(event(pipeline(component("a")))),
        headers={"Authorization": ""}, params={"token": jp_serverapp.identity_provider.token},
    )
    assert response.code == 200
    assert kernel_id in dag_cabinet


def cache_dir(name, size=4):
    path = PIPELINES / name
    (path / "component-a").mkdir(parents=True, exist_ok=True)
    (path / "component-a" / "out.bin").write_bytes(b"x" * size)
    return path


async def test_pruning_against_running_kernels(jp_fetch, post, get, tmp_path):
    response = await jp_fetch("api", "kernels", method="POST", body=json.dumps({"name": "python3"}))
    live = json.loads(response.body)["id"]
    try:
        live_cache = cache_dir(f"pipeline-{live}")
        assert body_of(await post(live, event(pipeline(component("a"), diskcache_dir=str(live_cache))))) == {
            "message": "Success."
        }
        assert live in dag_cabinet

        # A kernel that runs nowhere: stored, relayed and pruned by the same request.
        stale_cache = cache_dir("pipeline-gone")
        response = await post("gone", event(pipeline(component("a"), diskcache_dir=str(stale_cache))))
        assert body_of(response) == {"message": "Success."}
        assert "gone" not in dag_cabinet and not stale_cache.exists()
        assert (await get("gone")).code == 400

        # Entries whose cache folder is missing, or none, go without error.
        for kernel_id, where in (("none", None), ("missing", str(PIPELINES / "pipeline-never"))):
            response = await post(kernel_id, event(pipeline(component("a"), diskcache_dir=where)))
            assert body_of(response) == {"message": "Success."}
            assert kernel_id not in dag_cabinet

        # The live kernel and its cache stay.
        assert live in dag_cabinet and live_cache.exists()
        assert (await get(live)).code == 200

        # A stopped kernel keeps its entry until the next relay of any kernel.
        await jp_fetch("api", "kernels", live, method="DELETE")
        assert (await get(live)).code == 200
        await post("other", event(pipeline(component("a"))))
        assert live not in dag_cabinet and not live_cache.exists()
    finally:
        await jp_fetch("api", "kernels", live, method="DELETE", raise_error=False)


async def test_pruning_deletes_only_inside_the_pipelines_cache(post, tmp_path):
    outside = tmp_path / "user-data"
    outside.mkdir()
    (outside / "precious.txt").write_text("keep me")
    PIPELINES.mkdir(parents=True, exist_ok=True)
    link = PIPELINES / "pipeline-link"
    if link.is_symlink():
        link.unlink()
    link.symlink_to(outside)
    sibling = cache_dir("pipeline-sibling")
    cases = [
        str(outside),
        str(link),  # inside by name, outside once resolved
        str(PIPELINES / ".." / "pipelines" / ".."),  # climbs out by name
        str(PIPELINES),  # the cache itself, with every other kernel's folder
        os.path.relpath(outside),
        f"{PIPELINES}/pipeline-nul\0byte",  # no such path on any system: nothing to delete
    ]
    for n, where in enumerate(cases):
        response = await post(f"stale-{n}", event(pipeline(component("a"), diskcache_dir=where)))
        assert body_of(response) == {"message": "Success."}, where
        assert f"stale-{n}" not in dag_cabinet
    assert (outside / "precious.txt").read_text() == "keep me"
    assert link.is_symlink() and sibling.exists() and PIPELINES.exists()
    link.unlink()


async def test_pruning_spares_the_folders_of_running_kernels(jp_fetch, post):
    """A stale posting that names a running kernel's cache folder (or one around or
    inside it) loses its entry but deletes nothing of that kernel's cache."""
    response = await jp_fetch("api", "kernels", method="POST", body=json.dumps({"name": "python3"}))
    live = json.loads(response.body)["id"]
    try:
        live_cache = cache_dir(f"pipeline-{live}")
        component_cache = cache_dir("components-of-live") / "component-a"
        (component_cache / "sub").mkdir()
        (component_cache / "sub" / "f").write_bytes(b"1")
        posted = pipeline(component("a", diskcache_dir=str(component_cache)), diskcache_dir=str(live_cache))
        assert body_of(await post(live, event(posted))) == {"message": "Success."}

        stale_own = cache_dir("pipeline-stale-own")
        cases = [
            ("equal", str(live_cache)),
            ("equal by another spelling", f"{PIPELINES}/./pipeline-{live}/"),
            ("inside", str(live_cache / "component-a")),
            ("holding a component's folder", str(component_cache.parent)),
            ("inside a component's folder", str(component_cache / "sub")),
            ("its own folder", str(stale_own)),
        ]
        for n, (_, where) in enumerate(cases):
            response = await post(f"stale-{n}", event(pipeline(component("a"), diskcache_dir=where)))
            assert body_of(response) == {"message": "Success."}, where
            assert f"stale-{n}" not in dag_cabinet
        assert (live_cache / "component-a" / "out.bin").exists()
        assert (component_cache / "out.bin").exists() and (component_cache / "sub" / "f").exists()
        assert not stale_own.exists()  # a stale kernel's own folder still goes
        assert live in dag_cabinet

        # Once the kernel stops, its folder is no longer in use and goes.
        await jp_fetch("api", "kernels", live, method="DELETE")
        await post("other", event(pipeline(component("a"))))
        assert live not in dag_cabinet and not live_cache.exists()
    finally:
        await jp_fetch("api", "kernels", live, method="DELETE", raise_error=False)
