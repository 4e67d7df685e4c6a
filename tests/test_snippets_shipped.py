import ast
import json
from pathlib import Path

import pytest

import zorv_plexa

SHIPPED = Path(zorv_plexa.__file__).parent / "snippets"
TRICKY = "a'b\"c\\d\n<e>&{{ x }}"


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    monkeypatch.delenv("ZORV_PLEXA_SNIPPETS_DIR", raising=False)


def on_disk():
    return sorted((p.parent.parent.name, p.parent.name) for p in SHIPPED.glob("*/*/snippet.json"))


def string_constants(code):
    return {n.value for n in ast.walk(ast.parse(code)) if isinstance(n, ast.Constant) and isinstance(n.value, str)}


async def test_every_shipped_snippet_lists_and_renders_to_python(jp_fetch):
    # Installed with the package, templates included.
    assert len(on_disk()) >= 3
    assert all((SHIPPED / c / s / "snippet.jinja").is_file() for c, s in on_disk())

    listing = json.loads((await jp_fetch("zorv-plexa", "snippets")).body)
    listed = sorted((s["category"], s["snippet_id"]) for c in listing["categories"] for s in c["snippets"])
    assert listed == on_disk()

    for category in listing["categories"]:
        for snippet in category["snippets"]:
            assert snippet["display_name"] and snippet["parameters"]
            for values in ({}, {name: TRICKY for name in snippet["parameters"]},
                           {name: " 0.5 " for name in snippet["parameters"]}):
                body = {"category": snippet["category"], "snippet_id": snippet["snippet_id"], "parameters": values}
                response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=json.dumps(body))
                code = json.loads(response.body)["code"]
                compile(code, snippet["snippet_id"], "exec")
                # A value lands in the code as a whole string literal, or not at all.
                for value in values.values():
                    assert value in string_constants(code) or value not in code, (snippet, code)
