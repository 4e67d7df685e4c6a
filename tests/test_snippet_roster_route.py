import json
import shutil

import pytest
from tornado.httpclient import HTTPClientError

from snippet_catalogue import Catalogue, named

EMPTY = b'{"categories": []}'
FAILED = b'{"message": "Failed to load snippet list."}'


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    root = tmp_path / "catalogue"
    root.mkdir()
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(root))
    return Catalogue(root)


@pytest.fixture
def listing(jp_fetch):
    async def do(**kwargs):
        response = await jp_fetch("zorv-plexa", "snippets", raise_error=False, **kwargs)
        assert response.headers["Content-Type"] == "application/json"
        assert int(response.headers["Content-Length"]) == len(response.body)
        return response

    return do


def ids(body):
    """{category: [snippet ids]} in answer order, checking that each snippet names its category."""
    out = {}
    for category in json.loads(body)["categories"]:
        assert [s["category"] for s in category["snippets"]] == [category["name"]] * len(category["snippets"])
        out[category["name"]] = [s["snippet_id"] for s in category["snippets"]]
    return out


async def test_order_and_form(catalogue, listing):
    for category in ("beta", "alpha", "Gamma", ".dot"):
        for sid in ("b", "a", "Z"):
            catalogue.add(category, sid, named(f"{category}/{sid}"))
    catalogue.add("alpha", "a", named(
        "Caf\u00e9", description="Reads it", extra="ignored",
        parameters={"path": {"label": "Path", "required": True, "x": 1}, "sep": {"label": "Sep", "description": None}},
    ))
    (catalogue.root / "plain-file").write_text("{}")
    (catalogue.root / "alpha" / "plain-file").write_text("{}")
    # Nothing below the snippet level is visited (this would fail the whole listing).
    catalogue.add("alpha", "a/deeper", "null")
    # Listed without a template; left out without a definition.
    catalogue.add("beta", "no-template", named("N"))
    catalogue.add("beta", "no-definition", template="x")

    response = await listing()
    assert response.code == 200
    assert ids(response.body) == {
        ".dot": ["Z", "a", "b"],
        "Gamma": ["Z", "a", "b"],
        "alpha": ["Z", "a", "b"],
        "beta": ["Z", "a", "b", "no-template"],
    }
    alpha_a = json.loads(response.body)["categories"][2]["snippets"][1]
    assert alpha_a == {
        "category": "alpha", "snippet_id": "a", "display_name": "Caf\u00e9", "description": "Reads it",
        "parameters": {"path": {"label": "Path", "description": None, "required": True},
                       "sep": {"label": "Sep", "description": None, "required": False}},
    }
    assert list(alpha_a["parameters"]) == ["path", "sep"]
    # The JSON writer's defaults: separators, key order, non-ASCII escaped.
    assert b'{"category": "alpha", "snippet_id": "a", "display_name": "Caf\\u00e9", "description": "Reads it", ' \
           b'"parameters": {"path": {"label": "Path", "description": null, "required": true}' in response.body
    assert response.body.startswith(b'{"categories": [{"name": ".dot", "snippets": [{"category": ".dot", "snippet_id": "Z", '
                                    b'"display_name": ".dot/Z", "description": null, "parameters": {}}')


async def test_invalid_definitions_are_left_out(catalogue, listing):
    bad = {
        "empty": b"",
        "bom": b"\xef\xbb\xbf" + json.dumps(named("B")).encode(),
        "latin1": json.dumps(named("x")).encode().replace(b'"x"', b'"\xe9"'),
        "not-json": b"{display_name: x}",
        "array": b'[{"display_name": "A"}]',
        "string": b'"display_name"',
        "no-display-name": {"description": "d"},
        "parameter-without-label": named("P", parameters={"p": {"required": True}}),
        "number-as-text": named(5),
        "parameters-list": named("L", parameters=[]),
    }
    for sid, content in bad.items():
        catalogue.add("mixed", sid, content)
    catalogue.add("mixed", "good", named("G", parameters={"p": {"label": "P", "required": "true"}}))
    catalogue.add("only-bad", "bad", {"description": "no name"})

    response = await listing()
    assert response.code == 200
    assert ids(response.body) == {"mixed": ["good"]}
    assert json.loads(response.body)["categories"][0]["snippets"][0]["parameters"]["p"]["required"] is True


def top_level(value):
    return lambda cat: cat.add("c", "s", value)


def root_is_file(cat):
    shutil.rmtree(cat.root)
    cat.root.write_text("{}")


def definition_is_directory(cat):
    cat.add("c", "good", named("G"))
    (cat.add("c", "s") / "snippet.json").mkdir()


@pytest.mark.parametrize("make", [
    top_level("null"), top_level("0"), top_level("1.5"), top_level("false"),
    root_is_file, definition_is_directory,
], ids=["null", "zero", "float", "false", "root-is-file", "definition-is-directory"])
async def test_failures_answer_500(catalogue, listing, make):
    catalogue.add("a", "fine", named("F"))
    make(catalogue)
    response = await listing()
    assert (response.code, response.body) == (500, FAILED)


@pytest.mark.without_root_rights
async def test_unreadable_category_answers_500(catalogue, listing):
    folder = catalogue.add("c", "s", named("S")).parent
    folder.chmod(0)
    try:
        response = await listing()
    finally:
        folder.chmod(0o755)
    assert (response.code, response.body) == (500, FAILED)


async def test_missing_or_empty_root(catalogue, listing, tmp_path, monkeypatch):
    assert (await listing()).body == EMPTY  # empty
    catalogue.add("c", "only-template", template="x")
    assert (await listing()).body == EMPTY  # no loadable snippet
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(tmp_path / "missing"))
    assert (await listing()).body == EMPTY
    (tmp_path / "dangling").symlink_to(tmp_path / "missing")
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(tmp_path / "dangling"))
    response = await listing()
    assert (response.code, response.body) == (200, EMPTY)


async def test_links_are_followed(catalogue, listing, tmp_path):
    elsewhere = Catalogue(tmp_path / "elsewhere")
    elsewhere.add("shared", "s", named("S"))
    elsewhere.add("shared", "t", named("T"))
    (catalogue.root / "linked").symlink_to(elsewhere.root / "shared")
    catalogue.add("own", "a", named("A"))
    (catalogue.root / "own" / "b").symlink_to(elsewhere.root / "shared" / "t")
    (catalogue.root / "own" / "dangling").symlink_to(tmp_path / "nothing")
    (catalogue.root / "dangling").symlink_to(tmp_path / "nothing")
    assert ids((await listing()).body) == {"linked": ["s", "t"], "own": ["a", "b"]}


async def test_catalogue_read_afresh(catalogue, listing, tmp_path, monkeypatch):
    catalogue.add("c", "a", named("A"))
    assert ids((await listing()).body) == {"c": ["a"]}
    catalogue.add("c", "b", named("B"))
    (catalogue.root / "c" / "a" / "snippet.json").write_text(json.dumps(named("A2")))
    body = json.loads((await listing()).body)
    assert [s["display_name"] for s in body["categories"][0]["snippets"]] == ["A2", "B"]

    other = Catalogue(tmp_path / "other")
    other.add("d", "x", named("X"))
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(other.root))
    assert ids((await listing()).body) == {"d": ["x"]}


async def test_relative_root_starts_at_working_directory(catalogue, listing, monkeypatch):
    catalogue.add("c", "a", named("A"))
    monkeypatch.chdir(catalogue.root.parent)
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", catalogue.root.name)
    assert ids((await listing()).body) == {"c": ["a"]}


async def test_login_required(catalogue, jp_fetch):
    catalogue.add("c", "a", named("A"))
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "snippets", headers={"Authorization": ""})
    assert err.value.code == 403
    assert b"categories" not in (err.value.response.body or b"")


async def test_settings_failure_answers_500(catalogue, listing, monkeypatch):
    from zorv_plexa.server.handlers.snippet import roster_route

    class Unset:
        snippets_dir = None

    monkeypatch.setattr(roster_route, "get_settings", lambda: Unset())
    response = await listing()
    assert (response.code, response.body) == (500, FAILED)
