import pydantic
import pytest

from zorv_plexa.server.misc.models import fragment_schema as fs

# name, doc text, field names in order
MODELS = [
    ("SnippetParameterModel", "Snippet parameter definition model.", ["label", "description", "required"]),
    ("SnippetDefinitionModel", "Snippet definition model (snippet.json).", ["display_name", "description", "parameters"]),
    ("FragmentSchema", "Snippet information model.", ["category", "snippet_id", "display_name", "description", "parameters"]),
    ("SnippetCategoryModel", "Snippet category model with snippets list.", ["name", "snippets"]),
    ("SnippetListResponseModel", "Snippet list API response model.", ["categories"]),
    ("SnippetCodeRequestModel", "Snippet code generation request model.", ["category", "snippet_id", "parameters"]),
    ("SnippetCodeResponseModel", "Snippet code generation response model.", ["code"]),
]


def test_classes_docs_and_field_order():
    assert [n for n in vars(fs) if n[0].isupper()] == [name for name, _, _ in MODELS]
    for name, doc, fields in MODELS:
        cls = getattr(fs, name)
        assert cls.__bases__ == (pydantic.BaseModel,)
        assert cls.__module__ == "zorv_plexa.server.misc.models.fragment_schema"
        assert cls.__doc__ == doc
        assert list(cls.model_fields) == fields


class Fails:
    """The construction fails validation, naming exactly these fields."""

    def __init__(self, *fields):
        self.fields = fields


# model, input members, the dict() form (or the fields a validation error names)
CASES = [
    ("SnippetDefinitionModel", {"display_name": "D"},
     {"display_name": "D", "description": None, "parameters": {}}),
    ("SnippetDefinitionModel",
     {"display_name": "D", "description": None, "extra": 1,
      "parameters": {"p": {"label": "P", "description": None, "other": True}, "q": {"label": "Q", "required": "true"}}},
     {"display_name": "D", "description": None,
      "parameters": {"p": {"label": "P", "description": None, "required": False},
                     "q": {"label": "Q", "description": None, "required": True}}}),
    # a parameter without label takes the whole definition with it
    ("SnippetDefinitionModel", {"display_name": "D", "parameters": {"p": {"required": True}}},
     Fails("parameters.p.label")),
    ("SnippetDefinitionModel", {"description": "no name"}, Fails("display_name")),
    ("SnippetDefinitionModel", {"display_name": 3}, Fails("display_name")),
    ("SnippetParameterModel", {"label": 1}, Fails("label")),
    ("SnippetCodeRequestModel", {"category": "c", "snippet_id": "s"},
     {"category": "c", "snippet_id": "s", "parameters": {}}),
    ("SnippetCodeRequestModel", {}, Fails("category", "snippet_id")),
    ("SnippetCodeRequestModel", {"category": "c", "snippet_id": "s", "parameters": {"a": 1, "b": []}},
     Fails("parameters.a", "parameters.b")),
    ("SnippetCodeResponseModel", {}, Fails("code")),
]


@pytest.mark.parametrize("model, members, expected", CASES)
def test_construction(model, members, expected):
    cls = getattr(fs, model)
    if isinstance(expected, dict):
        built = cls(**members)
        assert built.dict() == expected
        assert list(built.dict()) == list(expected)
        assert built.model_dump() == expected
        return
    with pytest.raises(pydantic.ValidationError) as err:
        cls(**members)
    # Same family as malformed JSON: the endpoints rely on that.
    assert isinstance(err.value, ValueError)
    failing = {".".join(map(str, e["loc"])) for e in err.value.errors()}
    assert failing == set(expected.fields)
    for name in expected.fields:
        assert name in str(err.value)


def test_default_containers_are_not_shared():
    a, b = fs.SnippetDefinitionModel(display_name="a"), fs.SnippetDefinitionModel(display_name="b")
    a.parameters["p"] = fs.SnippetParameterModel(label="P")
    assert b.parameters == {}
    r1, r2 = fs.SnippetCodeRequestModel(category="c", snippet_id="s"), fs.SnippetCodeRequestModel(category="c", snippet_id="s")
    r1.parameters["x"] = "1"
    assert r2.parameters == {}
    l1, l2 = fs.SnippetListResponseModel(), fs.SnippetListResponseModel()
    l1.categories.append(fs.SnippetCategoryModel(name="n"))
    assert l2.categories == [] and fs.SnippetCategoryModel(name="m").snippets == []


def test_listing_dict_keeps_order_at_every_level():
    def snippet(category, sid, params):
        return fs.FragmentSchema(category=category, snippet_id=sid, display_name=sid.upper(),
                                 parameters={k: fs.SnippetParameterModel(label=k) for k in params})

    listing = fs.SnippetListResponseModel(categories=[
        fs.SnippetCategoryModel(name="zeta", snippets=[snippet("zeta", "b", ["z", "a"]), snippet("zeta", "a", [])]),
        fs.SnippetCategoryModel(name="alpha"),
    ])
    dumped = listing.dict()
    assert dumped == {"categories": [
        {"name": "zeta", "snippets": [
            {"category": "zeta", "snippet_id": "b", "display_name": "B", "description": None,
             "parameters": {"z": {"label": "z", "description": None, "required": False},
                            "a": {"label": "a", "description": None, "required": False}}},
            {"category": "zeta", "snippet_id": "a", "display_name": "A", "description": None, "parameters": {}},
        ]},
        {"name": "alpha", "snippets": []},
    ]}
    first = dumped["categories"][0]["snippets"][0]
    assert list(first) == ["category", "snippet_id", "display_name", "description", "parameters"]
    assert list(first["parameters"]) == ["z", "a"]
    assert list(first["parameters"]["z"]) == ["label", "description", "required"]
