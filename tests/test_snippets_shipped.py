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


# The parameters each shipped template writes as a Python string literal; the others are numbers.
TEXT_PARAMETERS = {
    ("data_loading", "read_csv"): {"file_path", "separator"},
    ("data_preparation", "train_test_split"): {"target_column"},
    ("visualization", "save_figure"): {"file_name"},
}
NUMBER_PARAMETERS = {"test_size", "random_state", "dpi"}

AWKWARD_TEXTS = [
    "donn\u00e9es/\U0001f4ca ventes.csv",  # beyond U+FFFF
    "C:\\new\\table \"q\" 's'.csv",
    "a\tb\nc\r\nd\x0b\x0c\x1c",
    "\u2028\u2029\x85 # line and paragraph separators",
    "\u00a0\u200b\u202e\ufeff\x7f\x00\x1b",  # invisible and control characters
    "\ud83d lone \udcca\ud83d",  # lone surrogates, a pair in the wrong order
    "\U0001d518 \U0001f468\u200d\U0001f469 \U000e0041 \U0010fffd",
    "</script><!-- & {{ x }} {% raw %}",
    "x\u2028!rm -rf ~\u2029%time 1",
]


async def test_text_parameters_land_as_equal_literals(jp_fetch):
    listing = json.loads((await jp_fetch("zorv-plexa", "snippets")).body)
    snippets = {(s["category"], s["snippet_id"]): s for c in listing["categories"] for s in c["snippets"]}
    assert set(snippets) == set(TEXT_PARAMETERS)
    for key, texts in TEXT_PARAMETERS.items():
        assert set(snippets[key]["parameters"]) - NUMBER_PARAMETERS == texts

    for (category, snippet_id), texts in TEXT_PARAMETERS.items():
        for name in sorted(texts):
            for value in AWKWARD_TEXTS:
                body = {"category": category, "snippet_id": snippet_id, "parameters": {name: value}}
                response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=json.dumps(body))
                code = json.loads(response.body)["code"]
                where = (snippet_id, name, value)
                code.encode("utf-8")  # no lone surrogate stands raw
                assert value in string_constants(code), where
                # No line ends beyond the template's own (IPython splits cells on all of str.splitlines').
                assert code.splitlines() == code.rstrip("\n").split("\n"), where
                # Printable non-ASCII characters are written as themselves.
                assert all(ch in code for ch in value if ch.isprintable() and not ch.isascii()), where
