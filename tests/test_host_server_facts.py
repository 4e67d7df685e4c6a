import json
import os

import jupyter_server
import pytest
from pydantic import ValidationError

from zorv_plexa.server.misc import JupyterHostServerFacts

FIELDS = ["base_url", "hostname", "password", "pid", "port", "root_dir", "secure", "sock", "token", "url", "version"]

FULL = {
    "base_url": "/a@b/",
    "hostname": "127.0.0.1",
    "password": False,
    "pid": 4242,
    "port": 8888,
    "root_dir": "/home/ann/work",
    "secure": False,
    "sock": "",
    "token": "t0k3n",
    "url": "http://127.0.0.1:8888/a@b/",
    "version": "2.0.0",
}


@pytest.fixture
def runtime(tmp_path, monkeypatch):
    """An empty Jupyter runtime directory; writes runtime files into it."""
    folder = tmp_path / "runtime"
    folder.mkdir()
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(folder))

    def write(kind, content, pid=None):
        path = folder / f"{kind}-{os.getpid() if pid is None else pid}.json"
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return path

    write.folder = folder
    return write


def test_reads_own_runtime_file(runtime):
    runtime("jpserver", dict(FULL, extra="ignored"))
    facts = JupyterHostServerFacts()
    assert facts.dict() == FULL
    assert list(facts.dict()) == FIELDS
    for name in FIELDS:
        assert getattr(facts, name) == FULL[name]
    with pytest.raises(AttributeError):
        facts.token = "other"


def test_jpserver_wins_over_nbserver(runtime):
    runtime("jpserver", dict(FULL, root_dir="/new"))
    runtime("nbserver", dict(FULL, root_dir="/old"))
    assert JupyterHostServerFacts().root_dir == "/new"


@pytest.mark.parametrize(
    "content, root_dir",
    [
        ({"notebook_dir": "/nb"}, "/nb"),
        ({"notebook_dir": "/nb", "root_dir": "/root"}, "/root"),
        ({}, None),
    ],
)
def test_older_root_directory_key(runtime, content, root_dir):
    runtime("nbserver", content)
    facts = JupyterHostServerFacts()
    assert facts.root_dir == root_dir
    assert "notebook_dir" not in facts.dict()
    assert facts.dict()["root_dir"] == root_dir


def test_version_added_only_when_missing(runtime):
    runtime("jpserver", {"port": 1})
    assert JupyterHostServerFacts().version == jupyter_server.__version__
    runtime("jpserver", {"port": 1, "version": None})
    assert JupyterHostServerFacts().version is None


def test_other_pid_and_fresh_reads(runtime):
    runtime("jpserver", dict(FULL, port=1))
    runtime("jpserver", dict(FULL, port=2), pid=1)
    assert JupyterHostServerFacts(pid=1).port == 2
    assert JupyterHostServerFacts(1).port == 2
    assert JupyterHostServerFacts().port == 1
    # Every object reads the file anew; every dict() is a new dictionary.
    runtime("jpserver", dict(FULL, port=3))
    facts = JupyterHostServerFacts()
    assert facts.port == 3
    first = facts.dict()
    first["cookie"] = "x"
    first["port"] = 9
    assert facts.dict() == dict(FULL, port=3)


def test_missing_runtime_file_names_nbserver(runtime):
    with pytest.raises(FileNotFoundError) as err:
        JupyterHostServerFacts()
    assert err.value.filename == str(runtime.folder / f"nbserver-{os.getpid()}.json")


@pytest.mark.parametrize(
    "content, error",
    [
        ("[1, 2]", TypeError),
        ("null", TypeError),
        ("7", TypeError),
        ('"text"', TypeError),
        ("{not json", json.JSONDecodeError),
        (b"\xff\xfe{}", UnicodeDecodeError),
        ('{"port": "eighty"}', ValidationError),
    ],
)
def test_malformed_runtime_file(runtime, content, error):
    path = runtime("jpserver", "")
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(error):
        JupyterHostServerFacts()


def test_non_object_in_a_runtime_directory_with_non_utf8_name(tmp_path, monkeypatch):
    folder = tmp_path / os.fsdecode(b"run\xe9")
    folder.mkdir()
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(folder))
    (folder / f"jpserver-{os.getpid()}.json").write_text("[1]")
    with pytest.raises(TypeError):
        JupyterHostServerFacts()


def test_pid_must_be_integer(runtime):
    runtime("jpserver", FULL)
    with pytest.raises(TypeError):
        JupyterHostServerFacts(pid="../../etc/x")
