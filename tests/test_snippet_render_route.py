import ast
import json

import pytest
from tornado.httpclient import HTTPClientError

from snippet_catalogue import Catalogue, named

INVALID_JSON = {"message": "Invalid JSON request body."}
NOT_FOUND = {"message": "Snippet template not found."}
FAILED = {"message": "Failed to generate snippet code."}


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    root = tmp_path / "catalogue"
    root.mkdir()
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(root))
    cat = Catalogue(root)
    cat.add("c", "s", named("S"), "Hello {{ name }}!")
    return cat


@pytest.fixture
def render(jp_fetch):
    async def do(body, raw=False):
        data = body if raw else json.dumps(body)
        response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=data,
                                  raise_error=False, allow_nonstandard_methods=True)
        assert response.headers["Content-Type"] == "application/json"
        assert int(response.headers["Content-Length"]) == len(response.body)
        return response.code, json.loads(response.body)

    return do


def req(template_name="s", category="c", **parameters):
    return {"category": category, "snippet_id": template_name, "parameters": parameters}


# In the order in which the handler meets them.
@pytest.mark.parametrize("body, status, answer", [
    (b"", 400, INVALID_JSON),
    (b"not json", 400, INVALID_JSON),
    (b'{"category": "c", ', 400, INVALID_JSON),
    (b"\xef\xbb\xbf" + json.dumps(req()).encode(), 400, INVALID_JSON),  # UTF-8 only, no byte-order mark
    (json.dumps(req()).encode("utf-16"), 400, "can't decode"),
    (b'{"category": "c\xff", "snippet_id": "s"}', 400, "can't decode"),
    (b"null", 500, FAILED),
    (b"3", 500, FAILED),
    (b"true", 500, FAILED),
    (b'[{"category": "c", "snippet_id": "s"}]', 500, FAILED),
    (b'"c"', 500, FAILED),
    (b"{}", 400, ["category", "snippet_id"]),
    (b'{"category": "c", "snippet_id": 3}', 400, ["snippet_id"]),
    (b'{"category": "c", "snippet_id": "s", "parameters": {"name": {}, "n": 1, "b": true}}', 400,
     ["parameters.name", "parameters.n", "parameters.b"]),
    (b'{"category": "c", "snippet_id": "s", "parameters": []}', 400, ["parameters"]),
])
async def test_request_failures(catalogue, render, body, status, answer):
    code, got = await render(body, raw=True)
    assert code == status
    if isinstance(answer, dict):
        assert got == answer
    else:
        # The error's own text.
        assert list(got) == ["message"]
        for part in [answer] if isinstance(answer, str) else answer:
            assert part in got["message"]


@pytest.mark.parametrize("category, snippet_id", [
    ("..", "s"), ("c", ".."), (".", "c/s"), ("c/s", "."), ("", "c/s"), ("c", "nested/s"),
    ("c\\..", "s"), ("c", "s\x00"), ("/abs", "s"),
])
async def test_names_must_be_single_entries(catalogue, render, category, snippet_id):
    # A template sits at every place these joined paths could name.
    root = catalogue.root
    catalogue.add("c", "nested/s", template="nested")
    (root / "snippet.jinja").write_text("root")
    (root / "c" / "snippet.jinja").write_text("category")
    (root.parent / "s").mkdir()
    (root.parent / "s" / "snippet.jinja").write_text("outside")
    assert await render(req(snippet_id, category)) == (404, NOT_FOUND)


@pytest.mark.parametrize("where", ["category", "snippet", "template"])
async def test_missing_template(catalogue, render, where):
    if where == "template":
        catalogue.add("c", "def-only", named("D"))
        body = req("def-only")
    else:
        body = req("nope") if where == "snippet" else req(category="nope")
    assert await render(body) == (404, NOT_FOUND)


def template_is_directory(cat):
    (cat.add("c", "t") / "snippet.jinja").mkdir()


@pytest.mark.parametrize("template, status, answer", [
    (b"{% if name %}open", 500, FAILED),
    (b"{{ missing.attribute }}", 500, FAILED),
    (b"{{ name.upper( }}", 500, FAILED),
    (b"\xff\xfe{{ name }}", 400, "can't decode"),
    (b"{{ '{:d}'.format(name) }}", 400, "Unknown format code"),  # a value error while rendering
    # The sandbox: no reach into Python internals.
    (b"{{ ''.__class__ }}", 500, FAILED),
    (b"{{ ''.__class__.__mro__[1].__subclasses__() }}", 500, FAILED),
    (b"{{ name.__init__.__globals__ }}", 500, FAILED),
    (b"{{ cycler.__init__.__globals__.os }}", 500, FAILED),
    (b"{{ self._TemplateReference__context }}", 500, FAILED),
])
async def test_template_failures(catalogue, render, template, status, answer):
    catalogue.add("c", "t", template=template)
    code, got = await render(req("t", name="x"))
    assert code == status
    if isinstance(answer, dict):
        assert got == answer
    else:
        assert answer in got["message"]


async def test_template_that_cannot_be_read(catalogue, render):
    template_is_directory(catalogue)
    assert await render(req("t")) == (500, FAILED)


@pytest.mark.parametrize("template, parameters, code", [
    # One final newline is dropped, a second one kept; line ends come out as "\n".
    ("a {{ v }}\n", {"v": "1"}, "a 1"),
    ("a {{ v }}\n\n", {"v": "1"}, "a 1\n"),
    ("a\r\nb\r\n", {}, "a\nb"),
    ("a\rb", {}, "a\nb"),
    # No autoescaping: markup is copied as it is.
    ("x = {{ v }}", {"v": "<b>&amp;</b> 'q' \"q\" \\"}, "x = <b>&amp;</b> 'q' \"q\" \\"),
    # Missing parameters print empty; unused ones are ignored; all values are text.
    ("[{{ a }}][{{ b }}]", {"b": "2", "unused": "u"}, "[][2]"),
    ("{{ v | tojson }}", {"v": "it's \"x\""}, '"it\\u0027s \\"x\\""'),
    # Block tags keep the whitespace around them.
    ("{% if v %}\n yes\n{% endif %}\n", {"v": "1"}, "\n yes\n"),
    # A parameter may be called "self" (it does not clash with the render call).
    ("{{ v.upper() }}|{{ v | length }}", {"self": "me", "v": "ab"}, "AB|2"),
    ("caf\u00e9 {{ v }}", {"v": "\u2603"}, "caf\u00e9 \u2603"),
])
async def test_rendering(catalogue, render, template, parameters, code):
    catalogue.add("c", "t", template=template)
    assert await render(req("t", **parameters)) == (200, {"code": code})


async def test_tojson_writes_python_literals(catalogue, render):
    # A catalogue's own template, the value standing alone, inside another string and in a comment.
    catalogue.add("c", "t", template="a = {{ v | tojson }}\nb = '{{ v | tojson }}'\n# {{ v | tojson }}\nc = 1\n")
    for value in ["\U0001f4ca caf\u00e9 \ud800", "' + __import__('os').name + '", "\u2028c = 2\u2029\x85",
                  "\\'\\\"\\\\ \\u00e9 \\N{DASH}"]:
        status, answer = await render(req("t", v=value))
        assert status == 200
        code = answer["code"]
        assert all(ch in code for ch in value if ch.isprintable() and not ch.isascii())
        tree = ast.parse(code)
        assert [ast.literal_eval(statement.value) for statement in tree.body] == [value, f'"{value}"', 1]
        assert len(code.splitlines()) == 4


async def test_answer_form_and_fresh_reads(catalogue, render, jp_fetch, tmp_path, monkeypatch):
    # Without "parameters", and without a definition: the template alone decides.
    catalogue.add("c", "bare", template="print({{ v }})")
    response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST",
                              body=json.dumps({"category": "c", "snippet_id": "bare", "other": 1}))
    assert response.body == b'{"code": "print()"}'
    # Non-ASCII escaped by the JSON writer.
    catalogue.add("c", "u", template="\u00e9")
    response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=json.dumps(req("u")))
    assert response.body == b'{"code": "\\u00e9"}'

    # The template and the setting are read at every request.
    (catalogue.root / "c" / "bare" / "snippet.jinja").write_text("v2")
    assert await render(req("bare")) == (200, {"code": "v2"})
    other = Catalogue(tmp_path / "other")
    other.add("c", "bare", template="other")
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(other.root))
    assert await render(req("bare")) == (200, {"code": "other"})


async def test_settings_failure_answers_500(catalogue, render, monkeypatch):
    from zorv_plexa.server.handlers.snippet import render_route

    class Unset:
        snippets_dir = None

    monkeypatch.setattr(render_route, "get_settings", lambda: Unset())
    assert await render(req()) == (500, FAILED)


async def test_login_required(catalogue, jp_fetch):
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=json.dumps(req()),
                       headers={"Authorization": ""})
    assert err.value.code == 403
    assert b"code" not in (err.value.response.body or b"")
