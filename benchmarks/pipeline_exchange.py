"""Pipeline exchange by pipeline size: each conversion and the four endpoints.

Pipelines of 1,000 and 5,000 components, listed out of dependency order (every
component's parents come after it). In this process it times each conversion of
the pipeline model (own format in and out, script, notebook, Kubeflow Pipelines
YAML out and in); on a Jupyter Server of its own on 127.0.0.1 (one kernel, whose
pipeline is posted to the graph endpoint) it times the script download, the
Corvane YAML download and the two intake endpoints (rows from the own format,
a notebook from the YAML).

Prints the median time of each and the ratio time(5000) / time(1000), the
baseline being the 1,000-component pipeline of the same run (linear growth
gives 5; the limit is 6).

Then, in this process, each conversion of a pipeline of 8,000 components that
all have one name, against the same pipeline with 8,000 distinct names (the
baseline, same run): time(same) / time(distinct), limit 1.5. Equal names must
cost no more than distinct ones (the Kubeflow names are made unique).

Run: .venv/bin/python benchmarks/pipeline_exchange.py [--repeat N]
"""
import argparse
import asyncio
import json
import statistics
import time
import urllib.parse

from bench_server import Server, end_on_signals

from zorv_plexa_core.misc.models import ZORVPlexaPipelineModel

SIZES = (1000, 5000)
LIMIT = 6
SAME_NAME_SIZE = 8000
SAME_NAME_LIMIT = 1.5


def own_pipeline(n, same_name=False):
    """Component i depends on i+1, i+2 and i+7: every parent is listed after its child.
    Named "Step <i>", or all "Step" with `same_name`."""
    def name(i):
        return "Step" if same_name else f"Step {i}"

    components = []
    for i in range(n):
        parents = [j for j in (i + 1, i + 2, i + 7) if j < n]
        code = f"x{i} = " + (" + ".join(f"x{j}" for j in parents) if parents else "1")
        components.append({
            "component_id": f"c-{i}",
            "component_name": name(i),
            "component_type": "PythonComponent",
            "cell_code": code + f"\nprint('step {i}', x{i})\n",
            "headercolor": "#3366ff",
            "parents": [{"id": f"c-{j}", "name": name(j)} for j in parents],
        })
    return {"parameters": {"epochs": 3, "rate": 0.01}, "requirements": ["numpy", "pandas"],
            "components": components}


def interleaved(calls, repeat):
    """Median time of each (size, name) call; the sizes take turns, so a burst of load
    elsewhere on the machine weighs on both sides of the ratio."""
    return as_table(timed(calls, repeat))


def timed(calls, repeat):
    """Every time of each call, the calls taking turns."""
    times = {key: [] for key in calls}
    for _ in range(repeat):
        for key, call in calls.items():
            start = time.perf_counter()
            call()
            times[key].append(time.perf_counter() - start)
    return times


def as_table(times):
    results = {n: {} for n in SIZES}
    for (n, name), values in times.items():
        results[n][name] = statistics.median(values)
    return results


def conversion_calls(own):
    """Each conversion of the pipeline `own` (the own format), by name."""
    model = ZORVPlexaPipelineModel.from_zorvplexa_dict(own)
    kfp = model.to_kfp_yaml(docker_image="python:3.10")
    return {
        "from_zorvplexa_dict": lambda: ZORVPlexaPipelineModel.from_zorvplexa_dict(own),
        "to_zorvplexa_dict": model.to_zorvplexa_dict,
        "to_python_code": model.to_python_code,
        "to_ipynb": model.to_ipynb,
        "to_kfp_yaml": lambda: model.to_kfp_yaml(docker_image="python:3.10"),
        "from_kfp_yaml": lambda: ZORVPlexaPipelineModel.from_kfp_yaml(yaml_str=kfp),
    }


def conversions(repeat):
    calls = {}
    for n in SIZES:
        calls.update({(n, name): call for name, call in conversion_calls(own_pipeline(n)).items()})
    return interleaved(calls, repeat)


def same_names(repeat):
    """time(same) / time(distinct) of each conversion; returns the largest ratio."""
    calls = {}
    for kind in ("distinct", "same"):
        pipeline = own_pipeline(SAME_NAME_SIZE, same_name=kind == "same")
        calls.update({(kind, name): call for name, call in conversion_calls(pipeline).items()})
    times = {key: statistics.median(values) for key, values in timed(calls, repeat).items()}
    print(f"{SAME_NAME_SIZE} components of one name against {SAME_NAME_SIZE} distinct names (in process)")
    print(f"  {'':<30} {'distinct ms':>11} {'same ms':>9} {'ratio':>6}")
    worst = 0.0
    for (kind, name), distinct in times.items():
        if kind != "distinct":
            continue
        same = times[("same", name)]
        worst = max(worst, same / distinct)
        flag = "" if same / distinct <= SAME_NAME_LIMIT else "  over the limit"
        print(f"  {name:<30} {distinct * 1e3:>11.1f} {same * 1e3:>9.1f} {same / distinct:>6.2f}{flag}")
    return worst


async def endpoints(repeat):
    server = Server()
    kernels = []
    try:
        await server.wait_ready()
        calls = {}
        for n in SIZES:  # one kernel per size, each holding its pipeline
            kernel = json.loads((await server.fetch("/api/kernels", "POST", json.dumps({"name": "python3"}))).body)["id"]
            kernels.append(kernel)
            own = own_pipeline(n)
            fields = ZORVPlexaPipelineModel.from_zorvplexa_dict(own).model_dump()
            event = {"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": fields}
            await server.fetch(f"/zorv-plexa/kernels/{kernel}", "POST", json.dumps(event))
            query = urllib.parse.urlencode({"kernel_id": kernel, "ipynb_name": "work/bench.ipynb"})
            kfp = (await server.fetch(f"/zorv-plexa/corvane/pipeline/export?{query}")).body.decode()
            own_body = json.dumps({"pipeline": json.dumps(own)})
            kfp_body = json.dumps({"kfp_yaml": kfp, "import_type": "ipynb"})
            calls.update({
                (n, "GET script download"): (f"/zorv-plexa/pipeline/export/script?{query}", "GET", None),
                (n, "GET corvane yaml download"): (f"/zorv-plexa/corvane/pipeline/export?{query}", "GET", None),
                (n, "POST own-format intake (dag)"): ("/zorv-plexa/pipeline/import/zorvplexa", "POST", own_body),
                (n, "POST kfp intake (ipynb)"): ("/zorv-plexa/pipeline/import/kfp", "POST", kfp_body),
            })
        times = {key: [] for key in calls}
        for _ in range(repeat):
            for key, (path, method, body) in calls.items():
                start = time.perf_counter()
                response = await server.fetch(path, method, body)
                times[key].append(time.perf_counter() - start)
                assert response.code == 200, (key, response.code)
        for kernel in kernels:
            await server.fetch(f"/api/kernels/{kernel}", "DELETE")
    finally:
        server.stop()
    return as_table(times)


def report(title, results):
    print(title)
    print(f"  {'':<30} {'1000 ms':>9} {'5000 ms':>9} {'ratio':>6}")
    worst = 0.0
    for name in results[SIZES[0]]:
        small, large = results[SIZES[0]][name], results[SIZES[1]][name]
        ratio = large / small
        worst = max(worst, ratio)
        flag = "" if ratio <= LIMIT else "  over the limit"
        print(f"  {name:<30} {small * 1e3:>9.1f} {large * 1e3:>9.1f} {ratio:>6.2f}{flag}")
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    end_on_signals()
    print(f"median of {args.repeat}; ratio = time(5000)/time(1000), baseline the 1000-component "
          f"pipeline of this run (linear = 5, limit {LIMIT})")
    worst = report("conversions (in process)", conversions(args.repeat))
    worst = max(worst, report("endpoints (own server on 127.0.0.1)", asyncio.run(endpoints(args.repeat))))
    print(f"largest ratio {worst:.2f} (limit {LIMIT})")
    print(f"ratio = time(same names)/time(distinct names), baseline the distinct names of this run "
          f"(limit {SAME_NAME_LIMIT})")
    same = same_names(args.repeat)
    print(f"largest ratio {same:.2f} (limit {SAME_NAME_LIMIT})")


if __name__ == "__main__":
    main()
