"""Time of one POST to the graph endpoint for pipelines of 10 to 5000 components.

Starts its own Jupyter Server (with the extension) on 127.0.0.1, starts one
kernel on it, binds websockets to that kernel and posts, for every size:

- "replace": a pipeline whose components are all new (all added, the previous
  ones all deleted): the heaviest revision;
- "1% changed": the same pipeline again with 1% of its components changed.

Prints the median time per POST and the ratio time(5000) / time(1000), the
baseline being the 1000-component pipeline of the same run (linear growth
gives 5). It also times the relay with 1 and with 16 sockets bound to the
kernel: the relayed text is built once per event, so extra sockets add only
their writes.

Then, in this process, for the 1%-changed posting of 1000 and 5000 components: the
time of get_graph_revision_info against the time of building the pipeline model
from the same body (the baseline), and their ratio (target: at most 0.5). Both run
with the cyclic collector paused, as in the endpoint.

Run: .venv/bin/python benchmarks/graph_endpoint.py [--repeat N]
"""
import argparse
import asyncio
import json
import statistics
import time
import uuid

from tornado.httpclient import HTTPRequest
from tornado.websocket import websocket_connect

from bench_server import Server, end_on_signals

SIZES = (10, 100, 1000, 5000)


def component(prefix, i, changed=False):
    parents = [{"id": f"{prefix}-{j}"} for j in (i - 1, i - 2, i - 7) if j >= 0]
    return {
        "identifier": f"{prefix}-{i}",
        "name": f"cell {i}",
        "code": f"x{i} = " + " + ".join(f"x{p['id'].rsplit('-', 1)[1]}" for p in parents) or "1",
        "metadata": {"tags": ["step", f"group-{i % 10}"], "attributes": {"cpu": 1, "memory": "1Gi"}},
        "execution_status": "successful" if not changed else "running",
        "diskcache_status": "cached",
        "diskcache_dir": f"/tmp/cache/component-{i}",
        "summary": {"output_names": [f"x{i}"], "size": 1024 * i},
        "captured": [
            {"name": f"x{i}", "type": "int", "value": i},
            {"name": "log", "type": "str", "value": "done " * 5},
        ],
        "parents": parents,
    }


def pipeline(prefix, n, changed=()):
    return {
        "identifier": "ignored",
        "name": "bench",
        "graph": {"components": [component(prefix, i, i in changed) for i in range(n)]},
        "diskcache_dir": None,
        "parameters": {"epochs": 3},
        "requirements": ["numpy"],
    }


def event(p):
    return json.dumps({"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": p})


async def open_sockets(server, kernel_id, count):
    sockets = []
    for _ in range(count):
        ws = await websocket_connect(HTTPRequest(
            f"ws://127.0.0.1:{server.port}/zorv-plexa/channel", headers=server.headers()))
        await ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
        assert json.loads(await ws.read_message())["status"] == "successful"
        sockets.append(ws)
    return sockets


async def post_timed(server, kernel_id, body, sockets):
    start = time.perf_counter()
    response = await server.fetch(f"/zorv-plexa/kernels/{kernel_id}", method="POST", body=body)
    elapsed = time.perf_counter() - start
    assert response.code == 200, response.code
    if response.body:  # relayed: every bound socket gets the revision
        for ws in sockets:
            assert (await ws.read_message()) is not None
    return elapsed


async def run(repeat):
    server = Server()
    try:
        await server.wait_ready()
        kernel = json.loads((await server.fetch("/api/kernels", "POST", json.dumps({"name": "python3"}))).body)["id"]
        sockets = await open_sockets(server, kernel, 3)
        other = await open_sockets(server, "another-kernel", 1)
        results = {}
        print(f"graph endpoint, 3 sockets bound to the kernel, median of {repeat} POSTs")
        print(f"{'components':>10} {'replace ms':>11} {'1% changed ms':>14} {'body KiB':>9}")
        for n in SIZES:
            changed = set(range(0, n, 100)) if n >= 100 else {0}
            replace, update = [], []
            for r in range(repeat):
                prefix = f"r{r}-{uuid.uuid4().hex[:6]}"
                body = event(pipeline(prefix, n))
                replace.append(await post_timed(server, kernel, body, sockets))
                update.append(await post_timed(server, kernel, event(pipeline(prefix, n, changed)), sockets))
            results[n] = (statistics.median(replace), statistics.median(update))
            print(f"{n:>10} {results[n][0] * 1e3:>11.1f} {results[n][1] * 1e3:>14.1f} {len(body) / 1024:>9.0f}")
        print(f"ratio time(5000)/time(1000), baseline 1000 components (linear = 5, limit 6):")
        print(f"  replace     {results[5000][0] / results[1000][0]:.2f}")
        print(f"  1% changed  {results[5000][1] / results[1000][1]:.2f}")

        # Relay cost against the number of sockets (1000 components, all replaced).
        fan = {}
        for count in (1, 16):
            bound = await open_sockets(server, f"fan-{count}", count)
            kid = json.loads((await server.fetch("/api/kernels", "POST", json.dumps({"name": "python3"}))).body)["id"]
            for ws in bound:
                await ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kid}}))
                await ws.read_message()
            times = [await post_timed(server, kid, event(pipeline(f"f{r}-{uuid.uuid4().hex[:6]}", 1000)), bound)
                     for r in range(repeat)]
            fan[count] = statistics.median(times)
            for ws in bound:
                ws.close()
            await server.fetch(f"/api/kernels/{kid}", "DELETE")
        print(f"relay of a 1000-component revision: 1 socket {fan[1] * 1e3:.1f} ms, "
              f"16 sockets {fan[16] * 1e3:.1f} ms (ratio {fan[16] / fan[1]:.2f})")
        for ws in sockets + other:
            ws.close()
        await server.fetch(f"/api/kernels/{kernel}", "DELETE")
    finally:
        server.stop()


def revision_against_model_building(repeat):
    """Median revision time / median model-building time, measured in this process."""
    import gc

    from zorv_plexa.server.misc.functions import get_graph_revision_info
    from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

    print(f"get_graph_revision_info against building the pipeline model, 1% changed, "
          f"median of {repeat}")
    print(f"{'components':>10} {'model ms':>9} {'revision ms':>12} {'ratio':>6}")
    for n in (1000, 5000):
        changed = set(range(0, n, 100))
        before = json.loads(event(pipeline("p", n)))["successful"]
        after = json.loads(event(pipeline("p", n, changed)))["successful"]
        previous = ZORVPlexaPipelineModel(**before)
        build, revise = [], []
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            for _ in range(repeat):
                start = time.perf_counter()
                current = ZORVPlexaPipelineModel(**after)
                build.append(time.perf_counter() - start)
                start = time.perf_counter()
                revision = get_graph_revision_info(previous, current)
                revise.append(time.perf_counter() - start)
        finally:
            if was_enabled:
                gc.enable()
        assert len(revision.updated_components.revised) == len(changed)
        b, r = statistics.median(build), statistics.median(revise)
        print(f"{n:>10} {b * 1e3:>9.1f} {r * 1e3:>12.1f} {r / b:>6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    end_on_signals()
    asyncio.run(run(args.repeat))
    revision_against_model_building(max(args.repeat, 15))


if __name__ == "__main__":
    main()
