import json
import os
import socket
from http import HTTPStatus
from pathlib import Path

import pydantic
import pytest

from zorv_plexa.server.misc import get_dir_size
from zorv_plexa.server.misc.functions import get_graph_revision_info, parse_corvane_exception
from zorv_plexa.server.misc.models import (
    ZORVPlexaComponentUpdateModel,
    ZORVPlexaGraphRevisionComponentModel,
    ZORVPlexaGraphRevisionModel,
)
import zorv_plexa_core.common.utils as core_utils
from zorv_plexa_core.misc import ZORVPlexaComponentStatus
from zorv_plexa_core.misc.models import (
    ZORVPlexaCapturedModel,
    ZORVPlexaComponentMetadataModel,
    ZORVPlexaPipelineModel,
)


# ------------------------------------------------------------------ revisions


def comp(identifier, *parents, **fields):
    return {"identifier": identifier, "name": f"n{identifier}", "parents": [{"id": p} for p in parents], **fields}


def dag(*components, identifier="k"):
    return ZORVPlexaPipelineModel(identifier=identifier, graph={"components": list(components)})


A, B, C = comp("a"), comp("b", "a"), comp("c", "a", "b")

REVISION_CASES = [
    # name, previous, current, added, revised, deleted
    ("both empty", dag(), dag(), [], [], []),
    ("from empty", dag(), dag(A, B, C), ["a", "b", "c"], [], []),
    ("same", dag(A, B, C), dag(A, B, C), [], [], []),
    ("reordered", dag(A, B, C), dag(C, A, B), [], [], []),
    ("to empty", dag(A, B, C), dag(), [], [], ["a", "b", "c"]),
    ("code only", dag(A, B), dag(A, comp("b", "a", code="new code")), [], [], []),
    ("parents reordered", dag(A, B, C), dag(A, B, comp("c", "b", "a")), [], ["c"], []),
    ("parent removed", dag(A, B, C), dag(A, B, comp("c", "a")), [], ["c"], []),
    ("status", dag(A, B), dag(A, comp("b", "a", execution_status="successful")), [], ["b"], []),
    ("cache", dag(A), dag(comp("a", diskcache_status="cached", diskcache_dir="/x")), [], ["a"], []),
    ("metadata", dag(A), dag(comp("a", metadata={"tags": ["t"]})), [], ["a"], []),
    ("captured", dag(A), dag(comp("a", captured=[{"name": "x", "type": "int", "value": 1}])), [], ["a"], []),
    ("summary", dag(A), dag(comp("a", summary={"size": 3})), [], ["a"], []),
    ("mixed", dag(A, B), dag(A, comp("b", name="renamed"), C), ["c"], ["b"], []),
    ("swap", dag(A, B), dag(B, C), ["c"], [], ["a"]),
]


@pytest.mark.parametrize("name, previous, current, added, revised, deleted", REVISION_CASES,
                         ids=[c[0] for c in REVISION_CASES])
def test_revision_cases(name, previous, current, added, revised, deleted):
    revision = get_graph_revision_info(previous, current)
    assert isinstance(revision, ZORVPlexaGraphRevisionModel)
    update = revision.updated_components
    assert sorted(update.added) == added
    assert sorted(update.revised) == revised
    assert sorted(update.deleted) == deleted
    by_id = {c.identifier: c for c in current.graph.components}
    for identifier, entry in {**update.added, **update.revised}.items():
        # The current form, as a new revision component.
        assert entry.execution_status == by_id[identifier].execution_status
        assert entry.parent_ids == [p["id"] for p in by_id[identifier].parents]
        assert entry is not by_id[identifier]


def test_revision_takes_the_current_identifier_and_keyword_arguments():
    revision = get_graph_revision_info(curr_dag_info=dag(A, identifier="new"), prev_dag_info=dag(identifier="old"))
    assert revision.identifier == "new"
    form = revision.dict()
    assert list(form) == ["identifier", "updated_components"]
    assert list(form["updated_components"]) == ["added", "revised", "deleted"]
    assert list(form["updated_components"]["added"]["a"]) == [
        "identifier", "name", "metadata", "execution_status", "diskcache_status",
        "diskcache_dir", "summary", "captured", "parent_ids",
    ]


def test_repeated_identifier_keeps_the_later_component():
    current = dag(comp("a", name="first"), comp("a", name="second"))
    assert get_graph_revision_info(dag(), current).updated_components.added["a"].name == "second"
    revised = get_graph_revision_info(dag(comp("a", name="first")), current).updated_components.revised
    assert revised["a"].name == "second"


@pytest.mark.parametrize("side", ["previous", "current"])
def test_parent_without_id_fails(side):
    bad = dag(A)
    bad.graph.components[0].parents.append({"identifier": "x"})
    pipelines = (bad, dag(A)) if side == "previous" else (dag(A), bad)
    with pytest.raises(KeyError):
        get_graph_revision_info(*pipelines)


def test_status_the_revision_model_refuses():
    with pytest.raises(pydantic.ValidationError):
        get_graph_revision_info(dag(), dag(comp("a", execution_status=None)))


def test_models_defaults_and_forms():
    one = ZORVPlexaGraphRevisionComponentModel(identifier="i", name="n")
    two = ZORVPlexaGraphRevisionComponentModel(identifier="j", name="m")
    assert one.execution_status == "invalid" and one.diskcache_status == "uncached"
    assert one.diskcache_dir is None and one.captured == [] and one.parent_ids == []
    assert isinstance(one.metadata, ZORVPlexaComponentMetadataModel)
    assert one.metadata is not two.metadata and one.parent_ids is not two.parent_ids
    with pytest.raises(pydantic.ValidationError):
        ZORVPlexaGraphRevisionComponentModel(identifier="i")
    empty = ZORVPlexaGraphRevisionModel(identifier="k")
    assert empty.dict() == {"identifier": "k", "updated_components": {"added": {}, "revised": {}, "deleted": []}}
    assert ZORVPlexaComponentUpdateModel().deleted is not ZORVPlexaComponentUpdateModel().deleted


def reference_revision(previous, current):
    """The revision as building a revision model for every component gives it."""

    def table(pipeline):
        out = {}
        for c in pipeline.graph.components:
            parent_ids = [p["id"] for p in c.parents]
            out[c.identifier] = ZORVPlexaGraphRevisionComponentModel(
                identifier=c.identifier, name=c.name, metadata=c.metadata,
                execution_status=c.execution_status, diskcache_status=c.diskcache_status,
                diskcache_dir=c.diskcache_dir, summary=c.summary, captured=c.captured,
                parent_ids=parent_ids,
            )
        return out

    before, after = table(previous), table(current)
    return ZORVPlexaGraphRevisionModel(
        identifier=current.identifier,
        updated_components=ZORVPlexaComponentUpdateModel(
            added={k: v for k, v in after.items() if k not in before},
            revised={k: v for k, v in after.items()
                     if k in before and before[k].model_dump() != v.model_dump()},
            deleted=[k for k in before if k not in after],
        ),
    )


def full(identifier, i, **fields):
    """A component with every revision field set, as a front end posts them."""
    return {
        "identifier": identifier, "name": f"cell {i}", "code": f"x{i} = 1",
        "metadata": {"tags": ["step", f"g{i % 3}"], "attributes": {"cpu": 1, "memory": "1Gi"}},
        "execution_status": "successful", "diskcache_status": "cached",
        "diskcache_dir": f"/cache/component-{i}",
        "summary": {"output_names": [f"x{i}"], "size": 10 * i},
        "captured": [{"name": f"x{i}", "type": "int", "value": i}, {"name": "log", "type": "str", "value": "ok"}],
        "parents": [{"id": f"c{j}", "extra": j} for j in (i - 1, i - 3) if j >= 0],
        **fields,
    }


def many(n, changed=(), **fields):
    return dag(*[full(f"c{i}", i, **(fields if i in changed else {})) for i in range(n)])


def with_value(pipeline, index, name, value):
    """Sets a component attribute after construction (no validation), as a caller may."""
    setattr(pipeline.graph.components[index], name, value)
    return pipeline


EQUIVALENCE_CASES = [
    ("unchanged copies", lambda: (many(60), many(60))),
    ("a few changed", lambda: (many(60), many(60, changed={0, 17, 59}, execution_status="running"))),
    ("captured changed", lambda: (many(20), many(20, changed={3}, captured=[]))),
    ("metadata changed", lambda: (many(20), many(20, changed={4}, metadata={"tags": ["step"]}))),
    ("summary changed", lambda: (many(20), many(20, changed={5}, summary={"size": 1}))),
    ("parents reordered", lambda: (many(20), many(20, changed={9}, parents=[{"id": "c6"}, {"id": "c8"}]))),
    ("parent extra keys only", lambda: (many(20), many(20, changed={9}, parents=[{"id": "c8"}, {"id": "c6"}]))),
    ("added, deleted, reordered", lambda: (many(30), dag(*[full(f"c{i}", i) for i in range(40, 5, -1)]))),
    ("repeated identifiers", lambda: (many(10), dag(full("c1", 1), full("c2", 2), full("c1", 7), full("n", 3)))),
    ("same objects", lambda: (lambda p: (p, p))(many(30))),
    # Equal in their dict() forms, though their values differ as objects.
    ("nested model against its form", lambda: (
        dag(full("a", 1, metadata={"attributes": {"m": {"name": "x", "type": "", "value": None}}})),
        with_value(dag(full("a", 1)), 0, "metadata",
                   ZORVPlexaComponentMetadataModel(attributes={"m": ZORVPlexaCapturedModel(name="x")})),
    )),
    ("not a number", lambda: (dag(full("a", 1, captured=[{"value": float("nan")}])),
                              dag(full("a", 1, captured=[{"value": float("nan")}])))),
    ("status given as an enumeration member", lambda: (
        many(5), with_value(many(5), 2, "execution_status", ZORVPlexaComponentStatus.SUCCESSFUL))),
    ("status given as a str subclass", lambda: (
        many(5), with_value(many(5), 2, "diskcache_status", type("Text", (str,), {})("cached")))),
    ("captured given as a tuple", lambda: (many(5), with_value(many(5), 1, "captured", ()))),
    ("one and true", lambda: (dag(full("a", 1, captured=[{"value": 1}])), dag(full("a", 1, captured=[{"value": True}])))),
    # Components at the same place with the same identifier, where the tables
    # still name another one.
    ("repeated identifier, earlier one differs, previous", lambda: (
        dag(full("c0", 0, name="old"), full("c1", 1), full("c0", 0)), many(2))),
    ("repeated identifier, later one differs, current", lambda: (
        many(2), dag(full("c0", 0), full("c1", 1), full("c0", 0, execution_status="running")))),
    ("every place shifted by an insertion", lambda: (
        many(20), dag(full("new", 99), *[full(f"c{i}", i, **({"name": "x"} if i == 5 else {})) for i in range(20)]))),
    ("shorter current pipeline", lambda: (many(20), many(12, changed={11}, diskcache_dir=None))),
]


@pytest.mark.parametrize("make", [c[1] for c in EQUIVALENCE_CASES], ids=[c[0] for c in EQUIVALENCE_CASES])
def test_revision_equals_the_model_by_model_rule(make):
    """The revision is the one that building every revision model gives: the same
    model types, values and key order."""
    previous, current = make()
    got, want = get_graph_revision_info(previous, current), reference_revision(previous, current)
    assert type(got) is type(want) and type(got.updated_components) is type(want.updated_components)
    for group in ("added", "revised"):
        entries = getattr(got.updated_components, group)
        assert all(type(v) is ZORVPlexaGraphRevisionComponentModel for v in entries.values())
        assert list(entries) == list(getattr(want.updated_components, group))
    assert got.updated_components.deleted == want.updated_components.deleted
    assert repr(got.model_dump()) == repr(want.model_dump())


class Incomparable:
    def __eq__(self, other):
        raise RuntimeError("cannot compare")

    __hash__ = object.__hash__


REFUSED_CASES = [
    ("null status, previous", lambda: (with_value(many(3), 1, "execution_status", None), many(3))),
    ("null status, deleted component", lambda: (with_value(many(3), 2, "execution_status", None), many(2))),
    ("number as cache folder, current", lambda: (many(3), with_value(many(3), 0, "diskcache_dir", 7))),
    ("number as parent id", lambda: (many(3), dag(full("c0", 0, parents=[{"id": 1}])))),
    ("parent without id", lambda: (many(3), dag(full("c0", 0, parents=[{"name": "c1"}])))),
    ("parents not mappings", lambda: (dag(full("c0", 0, parents=[])), with_value(many(1), 0, "parents", [1]))),
    ("a value that cannot be compared", lambda: (dag(full("a", 1, captured=[{"value": Incomparable()}])),
                                                 dag(full("a", 1, captured=[{"value": Incomparable()}])))),
    ("null status after the compared ones", lambda: (many(3), with_value(many(3), 2, "execution_status", None))),
]


@pytest.mark.parametrize("make", [c[1] for c in REFUSED_CASES], ids=[c[0] for c in REFUSED_CASES])
def test_revision_refuses_what_the_models_refuse(make):
    previous, current = make()
    with pytest.raises(Exception) as wanted:
        reference_revision(previous, current)
    with pytest.raises(wanted.type):
        get_graph_revision_info(previous, current)


# --------------------------------------------------------------- get_dir_size


def write(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)
    return path


def test_dir_size_of_a_tree_with_links(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    assert get_dir_size(str(root)) == 0
    write(root / "three", 3)
    write(root / "five", 5)
    write(root / "sub" / "seven", 7)
    write(root / "empty", 0)
    (root / "emptydir").mkdir()
    assert get_dir_size(path=str(root)) == 15

    outside = tmp_path / "outside"
    write(outside / "ten", 10)
    write(outside / "deep" / "eleven", 11)
    (root / "link-file").symlink_to(outside / "ten")
    (root / "link-dir").symlink_to(outside)
    (root / "dangling").symlink_to(tmp_path / "nothing")
    (root / "through-a-file").symlink_to(root / "three" / "below")
    (root / "self-loop-a").symlink_to(root / "self-loop-b")
    (root / "self-loop-b").symlink_to(root / "self-loop-a")
    os.mkfifo(root / "pipe")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(root / "sock"))
        # files 15, linked file 10, linked dir 21
        assert get_dir_size(str(root)) == 46
    os.link(root / "three", root / "hard-three")
    assert get_dir_size(str(root)) == 49  # a hard link counts twice


def link_ladder(root, levels):
    """d0 .. d<levels>, where each d<i> holds two links to the next one: the paths
    through the links double on every level, the last directory holds one byte."""
    for i in range(levels + 1):
        (root / f"d{i}").mkdir(parents=True)
    for i in range(levels):
        (root / f"d{i}" / "x").symlink_to(f"../d{i + 1}")
        (root / f"d{i}" / "y").symlink_to(f"../d{i + 1}")
    write(root / f"d{levels}" / "byte", 1)


def link_cycle(root):
    write(root / "a" / "two", 2)
    write(root / "b" / "three", 3)
    (root / "a" / "to-b").symlink_to("../b")
    (root / "b" / "to-a").symlink_to("../a")


def ancestors_and_siblings(root):
    write(root / "a" / "b" / "four", 4)
    (root / "a" / "b" / "up").symlink_to(root)
    (root / "a" / "b" / "self").symlink_to(".")
    (root / "a" / "to-b").symlink_to(root / "a" / "b")


def outside_twice(root):
    write(root.parent / "outside" / "five", 5)
    root.mkdir()
    (root / "one").symlink_to("../outside")
    (root / "two").symlink_to("../outside")
    (root / "file").symlink_to("../outside/five")  # a link to a file still adds its size


@pytest.mark.timeout(60, method="thread")
@pytest.mark.parametrize("make, start, size", [
    (lambda root: link_ladder(root, 40), "", 1),
    (lambda root: link_ladder(root, 40), "d0", 1),
    (link_cycle, "", 5),
    (link_cycle, "a", 5),
    (ancestors_and_siblings, "", 4),
    (ancestors_and_siblings, "a/to-b", 4),  # started from a link that resolves into the tree
    (outside_twice, "", 10),
], ids=["ladder", "ladder from its top", "cycle", "cycle from inside", "ancestors", "from a link",
        "outside twice"])
def test_dir_size_walks_each_directory_once(tmp_path, make, start, size):
    """However many links lead to a directory, its bytes count once; the walk ends."""
    root = tmp_path / "cache"
    make(root)
    assert get_dir_size(str(root / start)) == size


@pytest.mark.timeout(60, method="thread")
async def test_cache_size_of_a_link_ladder(jp_fetch, tmp_path, monkeypatch):
    monkeypatch.setattr(core_utils, "APP_TEMP_DIRECTORY", tmp_path)
    link_ladder(tmp_path / "pipelines" / "pipeline-k", 40)
    response = await jp_fetch("zorv-plexa", "info", "cache")
    assert json.loads(response.body) == {"cache_size": "1B"}


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: str(write(p / "file", 3)), NotADirectoryError),
        (lambda p: str(p / "missing"), FileNotFoundError),
        (lambda p: str(p / "missing" / "deeper"), FileNotFoundError),
        (lambda p: p, TypeError),
        (lambda p: bytes(p), TypeError),
        (lambda p: None, TypeError),
    ],
)
def test_dir_size_errors(tmp_path, make, error):
    with pytest.raises(error) as err:
        get_dir_size(make(tmp_path))
    if issubclass(error, OSError):
        assert err.value.filename == make(tmp_path)


@pytest.mark.without_root_rights
def test_dir_size_unreadable_subdirectory(tmp_path):
    write(tmp_path / "locked" / "f", 1)
    os.chmod(tmp_path / "locked", 0)
    try:
        with pytest.raises(PermissionError):
            get_dir_size(str(tmp_path))
    finally:
        os.chmod(tmp_path / "locked", 0o755)


def test_dir_size_non_utf8_names(tmp_path):
    name = os.fsdecode(b"caf\xe9")
    write(tmp_path / name / "f", 6)
    assert get_dir_size(str(tmp_path)) == 6


def test_dir_size_gives_up_on_too_deep_nesting(tmp_path):
    # Names that are not UTF-8 on the way down must not change the kind of error.
    deep = tmp_path.joinpath(*[os.fsdecode(b"\xe9")] * 300)
    deep.mkdir(parents=True)
    with pytest.raises(RecursionError):
        get_dir_size(str(tmp_path))


# ---------------------------------------------------- parse_corvane_exception

BODY = '{"code": 40401, "message": "not found"}'
NESTED = '{"code": 1, "detail": {"field": "name"}, "message": "bad"}'
ERROR = HTTPStatus.INTERNAL_SERVER_ERROR

PARSE_CASES = [
    (f"404 Client Error: response=<Response [404]> response.text={BODY}", HTTPStatus.NOT_FOUND, BODY),
    (f"x response=<Response [404]>, response.text={BODY}\n", HTTPStatus.NOT_FOUND, BODY),
    (f"response=<Response [404]> response.text={BODY}, request=<GET /x>", HTTPStatus.NOT_FOUND, BODY),
    (f"response.text={BODY}, then response=<Response [403]>", HTTPStatus.FORBIDDEN, BODY),
    (f"response=<Response [422]> response.text={BODY}", HTTPStatus.UNPROCESSABLE_ENTITY, BODY),
    # A nested object cut the shortest match short: the whole object is the message.
    (f"response=<Response [400]> response.text={NESTED}", HTTPStatus.BAD_REQUEST, NESTED),
    (f"response=<Response [400]> response.text={NESTED}, more", HTTPStatus.BAD_REQUEST, NESTED),
    ('response=<Response [400]> response.text={"message": "a}, b"}', HTTPStatus.BAD_REQUEST,
     '{"message": "a}, b"}'),
    # Captured text that runs past the end of the object at the brace: as captured.
    ('response=<Response [400]> response.text={"a": 1} {"b": 2}', HTTPStatus.BAD_REQUEST, '{"a": 1} {"b": 2}'),
    ('response=<Response [400]> response.text={"a": 1} {"b": 2}, x', HTTPStatus.BAD_REQUEST, '{"a": 1} {"b": 2}'),
    ('response=<Response [400]> response.text={"a": 1} {"b": {"c": 2}, "d": 3}', HTTPStatus.BAD_REQUEST,
     '{"a": 1} {"b": {"c": 2}'),
    # Not JSON from that brace: the braced text as it stands.
    ("response=<Response [400]> response.text={not: json}, x}", HTTPStatus.BAD_REQUEST, "{not: json}"),
    ('response=<Response [400]> response.text={"a": {"b": 1}, "c"', HTTPStatus.BAD_REQUEST, '{"a": {"b": 1}'),
]
FALLBACK_CASES = [
    f"response=<Response [404]> response.text={BODY})",
    f"response=<Response [404]> response.text={BODY} trailing",
    "response=<Response [404]> and no body",
    f"no status, response.text={BODY}",
    'response=<Response [404]> response.text={"code": 1,\n "message": "m"}',
    "",
    f"response=<Response [599]> response.text={BODY}",
    f"response=<Response [99999999999999999999999]> response.text={BODY}",
    f"response=<Response []> response.text={BODY}",
]


@pytest.mark.parametrize("text, status, message", PARSE_CASES)
def test_parse_corvane_exception(text, status, message):
    got = parse_corvane_exception(error_str=text)
    assert got == (status, message)
    assert type(got) is tuple and isinstance(got[0], HTTPStatus)


@pytest.mark.parametrize("text", FALLBACK_CASES)
def test_parse_corvane_exception_fallback(text):
    got = parse_corvane_exception(text)
    assert got == (ERROR, text) and got[1] is text


def test_parse_corvane_exception_body_nested_too_deeply():
    body = '{"a": ' * 5000 + "1" + "}" * 5000
    text = f"response=<Response [400]> response.text={body}"
    assert parse_corvane_exception(text) == (HTTPStatus.BAD_REQUEST, body)


def test_parse_corvane_exception_needs_text():
    with pytest.raises(TypeError):
        parse_corvane_exception(b"response=<Response [404]>")
    with pytest.raises(TypeError):
        parse_corvane_exception(Exception("x"))
