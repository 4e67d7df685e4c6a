import json
from pathlib import Path

import pytest

import zorv_plexa
from zorv_plexa.server.misc import settings as settings_module
from zorv_plexa.server.misc.settings import ZORVPlexaSettings, get_settings

from snippet_catalogue import Catalogue, named

SHIPPED = str(Path(zorv_plexa.__file__).parent / "snippets")


@pytest.fixture
def configured(tmp_path):
    cat = Catalogue(tmp_path / "from-config")
    cat.add("config", "s", named("S"), "from config")
    return cat


@pytest.fixture
def jp_server_config(configured):
    return {
        "ServerApp": {"jpserver_extensions": {"zorv_plexa": True}, "allow_unauthenticated_access": False},
        "ZORVPlexaSettings": {"snippets_dir": str(configured.root)},
    }


async def test_server_configuration_comes_first(jp_fetch, configured, tmp_path, monkeypatch):
    env = Catalogue(tmp_path / "from-env")
    env.add("env", "s", named("S"), "from env")
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", str(env.root))
    listing = json.loads((await jp_fetch("zorv-plexa", "snippets")).body)
    assert [c["name"] for c in listing["categories"]] == ["config"]
    body = json.dumps({"category": "config", "snippet_id": "s"})
    response = await jp_fetch("zorv-plexa", "snippets", "code", method="POST", body=body)
    assert json.loads(response.body) == {"code": "from config"}


@pytest.mark.parametrize("config, env, expected", [
    ({}, None, SHIPPED),
    ({}, "", SHIPPED),
    ({}, "/from/env", "/from/env"),
    ({"snippets_dir": "/from/config"}, "/from/env", "/from/config"),
    ({"snippets_dir": ""}, "/from/env", "/from/env"),
    ({"snippets_dir": "relative"}, None, "relative"),
])
def test_where_snippets_dir_comes_from(monkeypatch, config, env, expected):
    from traitlets.config import Config

    monkeypatch.setattr(settings_module, "_server_config", None)
    if env is None:
        monkeypatch.delenv("ZORV_PLEXA_SNIPPETS_DIR", raising=False)
    else:
        monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", env)
    settings_module.use_server_config(Config({"ZORVPlexaSettings": config}))
    current = get_settings()
    assert isinstance(current, ZORVPlexaSettings)
    assert current.snippets_dir == expected


def test_environment_read_at_every_call(monkeypatch):
    monkeypatch.setattr(settings_module, "_server_config", None)
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", "/one")
    first = get_settings()
    monkeypatch.setenv("ZORV_PLEXA_SNIPPETS_DIR", "/two")
    assert (first.snippets_dir, get_settings().snippets_dir) == ("/one", "/two")
    assert get_settings() is not get_settings()
