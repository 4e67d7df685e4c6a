import json
import os
import shutil
import threading

import pytest
from tornado.httpclient import HTTPClientError

from zorv_plexa.server.handlers import volume_delta_route
from zorv_plexa.server.handlers.volume_delta_route import DataSetDiffRootRoute as Root

REAL_RSYNC = shutil.which("rsync")


def touch(path, text="x", mtime=None):
    path = os.fsencode(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def staged_and_stored(root, name, stored_entries=("v1",)):
    """A dataset whose stored folder holds `stored_entries` and whose staged copy
    adds new.csv and changes edit.txt with respect to v1."""
    stored = root / "dataset" / name
    for entry in stored_entries:
        (stored / entry).mkdir(parents=True, exist_ok=True)
    if "v1" in stored_entries:
        touch(stored / "v1" / "edit.txt", "old", mtime=1_000_000)
        touch(stored / "v1" / "gone.txt", "old", mtime=1_000_000)
    staged = root / "dataset-staged" / name
    touch(staged / "edit.txt", "new", mtime=2_000_000)
    touch(staged / "new.csv", "a,b")
    os.utime(staged, (1_000_000, 1_000_000))
    if "v1" in stored_entries:
        os.utime(stored / "v1", (1_000_000, 1_000_000))
    return staged, stored


V1_CHANGES = [
    {"path": "gone.txt", "status": "deleted"},
    {"path": "edit.txt", "status": "edited"},
    {"path": "new.csv", "status": "added"},
]


def by_path(changes):
    return sorted(changes, key=lambda c: c["path"])


# --- parsing -----------------------------------------------------------------


@pytest.fixture
def odd_tree(tmp_path):
    """Staged and stored folders whose names show every quirk of rsync's itemized lines."""
    staged, stored = tmp_path / "dataset-staged" / "d", tmp_path / "dataset" / "d" / "v1"
    for name in ["two  blanks.csv", " lead.csv", "tab\tin.csv", "trail .csv", "café.csv",
                 b"bad\xff.csv", "lit\\#101.csv", "lit\\#x.csv", "folder/in.txt"]:
        touch(os.path.join(os.fsencode(staged), os.fsencode(name)))
    os.symlink("target", staged / "link")
    touch(staged / "same.txt", "same", mtime=1_000_000)
    touch(stored / "same.txt", "same", mtime=1_000_000)
    touch(stored / "gone  file.txt", "old")
    touch(stored / "edit.txt", "old", mtime=1_000_000)
    touch(staged / "edit.txt", "new", mtime=2_000_000)
    os.utime(staged, (1_000_000, 1_000_000))
    os.utime(stored, (2_000_000, 2_000_000))
    return tmp_path


ODD_CHANGES = [
    {"path": "gone  file.txt", "status": "deleted"},
    {"path": "two  blanks.csv", "status": "added"},
    {"path": " lead.csv", "status": "added"},
    {"path": "tab\tin.csv", "status": "added"},
    {"path": "trail .csv", "status": "added"},
    {"path": "café.csv", "status": "added"},
    {"path": "bad\ufffd.csv", "status": "added"},
    {"path": "lit\\#101.csv", "status": "added"},
    {"path": "lit\\#x.csv", "status": "added"},
    {"path": "folder/", "status": "added"},
    {"path": "folder/in.txt", "status": "added"},
    {"path": "link -> target", "status": "added"},
    {"path": "edit.txt", "status": "edited"},
]


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_parse_real_rsync_output(odd_tree, monkeypatch, locale):
    monkeypatch.setenv("LC_ALL", locale)
    results = {}
    Root._run_rsync(Root._rsync_cmd(str(odd_tree), "d"), results, "d")
    ok, output = results["d"]
    assert ok, output
    assert "./" in output  # the folder's own time change, which is not reported
    changes = Root._parse_file_changes(output)
    assert by_path(changes) == by_path(ODD_CHANGES)
    assert all(list(change) == ["path", "status"] for change in changes)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("\n\n\n", []),
        ("  \n\t\n", []),
        (">f+++++++++ a.csv\n\n\n", [("a.csv", "added")]),
        ("\n>f+++++++++ a.csv\n\n>f.st...... b.csv", [("a.csv", "added"), ("b.csv", "edited")]),
        # hand-written lines with one blank, or with a longer code
        (">f+ one blank.txt", [("one blank.txt", "added")]),
        ("*deleting x", [("x", "deleted")]),
        ("*del  x", [("x", "deleted")]),
        (">f+++++++++++++ long code", [("long code", "added")]),
        ("  >f+++++++++ led", [("led", "added")]),
        # rsync's column: blanks at the start of a name survive
        ("*deleting    lead", [(" lead", "deleted")]),
        (">f+++++++++    ", [("   ", "added")]),
        (">f+++++++++", [("", "added")]),
        ("cd+++++++++ dir/", [("dir/", "added")]),
        ("cL+++++++++ link -> target", [("link -> target", "added")]),
        (">fcst...... x", [("x", "edited")]),
        # nothing transferred, whatever follows
        (".d..t...... ./", []),
        (".f          anything at all", []),
        # codes too short to classify are skipped
        (">f x\nab\n*d y\n>f+ z", [("z", "added")]),
        # escapes: octal bytes, then UTF-8
        (">f+++++++++ caf\\#303\\#251.csv", [("café.csv", "added")]),
        (">f+++++++++ x\\#134#101", [("x\\#101", "added")]),
        (">f+++++++++ \\#400 \\#12 \\#", [("\\#400 \\#12 \\#", "added")]),
        (">f+++++++++ nl\\#012x", [("nl\nx", "added")]),
        (">f+++++++++ bad\\#377", [("bad\ufffd", "added")]),
        ("*deleting   carriage\r", [("carriage\r", "deleted")]),
    ],
)
def test_parse_lines(text, expected):
    assert Root._parse_file_changes(text) == [{"path": p, "status": s} for p, s in expected]


def test_parse_needs_text():
    with pytest.raises(TypeError):
        Root._parse_file_changes(b">f+++++++++ x")


# --- command and version -------------------------------------------------------


@pytest.mark.parametrize(
    "entries, destination",
    [
        (["latest", "v1", "v2"], "/dataset/d//latest/"),
        (["v1", "v2"], "/dataset/d//v1/"),
        (["v2"], "/dataset/d/"),
        ([], "/dataset/d/"),
        (["latest-file", "v1"], "/dataset/d//latest/"),
        (["latest-dangling", "v1"], "/dataset/d//v1/"),
    ],
)
def test_rsync_cmd(tmp_path, entries, destination):
    stored = tmp_path / "dataset" / "d"
    stored.mkdir(parents=True)
    for entry in entries:
        if entry == "latest-file":
            (stored / "latest").write_text("")
        elif entry == "latest-dangling":
            (stored / "latest").symlink_to(tmp_path / "nowhere")
        else:
            (stored / entry).mkdir()
    cmd = Root._rsync_cmd(str(tmp_path), "d")
    assert cmd == [
        "rsync", "-aui", "--dry-run", "--delete", "--exclude=.zorv-plexa-logs",
        "--exclude=.ipynb_checkpoints", f"{tmp_path}/dataset-staged/d/", f"{tmp_path}{destination}",
    ]


@pytest.mark.parametrize(
    "entries, version",
    [
        (["v1", "v2", "v10", "latest", "v", "version3", "V4", "v2a"], 10),
        (["v1", "file:v12"], 12),
        (["v007", "v3"], 7),
        (["latest", "v", "v-1", "v1.5", "v\u0661"], 0),
        ([], 0),
        (["v" + "9" * 40], int("9" * 40)),
    ],
)
def test_current_version(tmp_path, entries, version):
    stored = tmp_path / "d"
    stored.mkdir()
    for entry in entries:
        if entry.startswith("file:"):
            (stored / entry[5:]).write_text("")
        else:
            (stored / entry).mkdir()
    assert Root._current_version(str(tmp_path), "d") == version


def test_current_version_of_missing_folder_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        Root._current_version(str(tmp_path), "missing")


# --- running rsync -------------------------------------------------------------


@pytest.mark.parametrize(
    "cmd, outcome",
    [
        (["bash", "-c", "printf 'out\\377'; printf err >&2"], (True, "out\ufffd")),
        (["bash", "-c", "printf out; printf 'err\\377' >&2; exit 23"], (False, "err\ufffd")),
        (["bash", "-c", "kill -9 $$"], (False, "")),
        (["/nonexistent/rsync", "-aui"], (False, "No such file or directory: '/nonexistent/rsync'")),
        (["sleep", "30"], (False, "rsync did not finish within 0.5 seconds.")),
    ],
)
def test_run_outcome(monkeypatch, cmd, outcome):
    monkeypatch.setattr(volume_delta_route, "RSYNC_TIMEOUT_SECONDS", 0.5)
    results = {"before": None}
    assert Root._run_rsync(cmd, results, "k") is None
    assert results == {"before": None, "k": outcome}
    assert type(results["k"]) is tuple


def test_default_time_limit_is_ten_minutes():
    assert volume_delta_route.RSYNC_TIMEOUT_SECONDS == 600


def test_workers_insert_into_one_plain_dict():
    results = {}
    workers = [
        threading.Thread(target=Root._run_rsync, args=(["bash", "-c", f"echo {i}"], results, f"k{i}"))
        for i in range(20)
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == {f"k{i}": (True, f"{i}\n") for i in range(20)}


# --- endpoints -------------------------------------------------------------------


@pytest.fixture
def root(jp_serverapp, jp_runtime_dir, tmp_path):
    """The server's root directory, as its runtime file names it."""
    folder = tmp_path / "root"
    folder.mkdir()
    facts = {
        "base_url": "/", "hostname": "localhost", "password": False, "pid": os.getpid(),
        "port": 8888, "root_dir": str(folder), "secure": False, "sock": "", "token": "t",
        "url": "http://localhost:8888/", "version": "2.14.0",
    }
    path = jp_runtime_dir / f"jpserver-{os.getpid()}.json"
    path.write_text(json.dumps(facts), encoding="utf-8")
    yield folder
    path.unlink(missing_ok=True)


@pytest.fixture
def slow_rsync(tmp_path, monkeypatch):
    """rsync behind a wrapper on PATH: a dataset named <word>-<seconds> waits that
    long before its comparison; every run is recorded in the returned log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "rsync.log"
    script = bin_dir / "rsync"
    script.write_text(
        "#!/bin/sh\n"
        f'echo "$6" >> "{log}"\n'
        'name=$(basename "$6")\n'
        'case "$name" in *-*) sleep "${name##*-}";; esac\n'
        f'exec "{REAL_RSYNC}" "$@"\n'
    )
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    log.write_text("")
    return log


async def fetch_all(jp_fetch):
    return await jp_fetch("zorv-plexa", "corvane", "dataset", "diff")


async def fetch_one(jp_fetch, name):
    return await jp_fetch("zorv-plexa", "corvane", "dataset", "single_diff", params={"dataset_name": name})


async def failed(call):
    with pytest.raises(HTTPClientError) as err:
        await call
    return err.value.code, err.value.response.body


async def test_all_without_dataset_root(jp_fetch, root):
    response = await fetch_all(jp_fetch)
    assert response.code == 200
    assert json.loads(response.body) == {"message": f"{root}/dataset does not exist."}
    assert response.headers["Content-Length"] == str(len(response.body))


async def test_all_with_dataset_root_as_file(jp_fetch, root):
    (root / "dataset").write_text("")
    code, body = await failed(fetch_all(jp_fetch))
    assert code == 500 and b"datasets" not in body


async def test_all_with_empty_root(jp_fetch, root):
    (root / "dataset").mkdir()
    response = await fetch_all(jp_fetch)
    assert response.code == 200 and response.body == b'{"datasets": []}'


async def test_all_lists_stored_folders_only(jp_fetch, root):
    staged_and_stored(root, "plain", ["latest", "v1", "v2", "v9"])
    touch(root / "dataset" / "plain" / "latest" / "gone.txt")
    staged_and_stored(root, "near")
    (root / "dataset" / "linked").symlink_to(root / "dataset" / "near")
    (root / "dataset-staged" / "linked").symlink_to(root / "dataset-staged" / "near")
    (root / "dataset" / ".hidden").mkdir()
    (root / "dataset" / "file.txt").write_text("")
    (root / "dataset-staged" / "staged-only").mkdir()
    response = await fetch_all(jp_fetch)
    assert response.code == 200
    answer = json.loads(response.body)
    assert list(answer) == ["datasets"]
    datasets = {entry["dataset_name"]: entry for entry in answer["datasets"]}
    assert sorted(datasets) == ["linked", "near", "plain"]
    assert all(list(entry) == ["dataset_name", "current_version", "changes"] for entry in datasets.values())
    # compared with "latest" (holding gone.txt), numbered by the highest version
    assert datasets["plain"]["current_version"] == 9
    assert by_path(datasets["plain"]["changes"]) == by_path(
        [{"path": "gone.txt", "status": "deleted"}, {"path": "edit.txt", "status": "added"},
         {"path": "new.csv", "status": "added"}])
    assert datasets["near"]["current_version"] == 1
    assert by_path(datasets["near"]["changes"]) == by_path(V1_CHANGES)
    assert datasets["linked"]["changes"] == datasets["near"]["changes"]


async def test_all_without_versions_compares_whole_folder(jp_fetch, root):
    staged_and_stored(root, "d", ["v2"])
    answer = json.loads((await fetch_all(jp_fetch)).body)
    assert answer["datasets"][0]["current_version"] == 2
    assert by_path(answer["datasets"][0]["changes"]) == by_path(
        [{"path": "v2/", "status": "deleted"}, {"path": "edit.txt", "status": "added"},
         {"path": "new.csv", "status": "added"}])


async def test_all_in_completion_order(jp_fetch, root, slow_rsync):
    for name in ["a-0.9", "b-0.5", "c-0"]:
        staged_and_stored(root, name)
    answer = json.loads((await fetch_all(jp_fetch)).body)
    assert [entry["dataset_name"] for entry in answer["datasets"]] == ["c-0", "b-0.5", "a-0.9"]


async def test_all_first_failure_hides_later_outcomes(jp_fetch, root, slow_rsync):
    staged_and_stored(root, "ok-0")
    staged_and_stored(root, "late-0.9")
    for name in ["broken-0.5", "broken2-1.3"]:
        (root / "dataset" / name / "v1").mkdir(parents=True)  # no staged folder
    code, body = await failed(fetch_all(jp_fetch))
    assert code == 500
    answer = json.loads(body)
    assert list(answer) == ["message", "datasets"]
    assert "dataset-staged/broken-0.5" in answer["message"] and "broken2" not in answer["message"]
    assert [entry["dataset_name"] for entry in answer["datasets"]] == ["ok-0"]
    assert len(slow_rsync.read_text().splitlines()) == 4


async def test_one_dataset(jp_fetch, root):
    staged_and_stored(root, "d", ["v1", "v3"])
    response = await fetch_one(jp_fetch, "d")
    assert response.code == 200
    answer = json.loads(response.body)
    assert list(answer) == ["dataset_name", "current_version", "changes"]
    assert answer["dataset_name"] == "d" and answer["current_version"] == 3
    assert by_path(answer["changes"]) == by_path(V1_CHANGES)


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../dataset/d", "missing", "staged-only"])
async def test_one_refused_names_start_no_rsync(jp_fetch, root, slow_rsync, name):
    staged_and_stored(root, "d")
    (root / "dataset" / "a" / "b").mkdir(parents=True)
    (root / "dataset-staged" / "staged-only").mkdir()
    response = await fetch_one(jp_fetch, name)
    assert response.code == 200
    assert json.loads(response.body) == {"message": os.path.join(f"{root}/dataset", name) + " does not exist."}
    assert slow_rsync.read_text() == ""


async def test_one_name_with_nul(jp_fetch, root, slow_rsync, monkeypatch):
    # The host turns control characters of a query into blanks; a caller that
    # hands over the raw text still gets the plain answer.
    staged_and_stored(root, "d")
    monkeypatch.setattr(volume_delta_route.SingleVolumeDeltaRoute, "get_query_argument", lambda self, name: "d\0")
    response = await fetch_one(jp_fetch, "ignored")
    assert json.loads(response.body) == {"message": f"{root}/dataset/d\0 does not exist."}
    assert slow_rsync.read_text() == ""


async def test_one_without_staged_folder(jp_fetch, root):
    (root / "dataset" / "d" / "v1").mkdir(parents=True)
    code, body = await failed(fetch_one(jp_fetch, "d"))
    assert code == 500
    answer = json.loads(body)
    assert list(answer) == ["message"] and "dataset-staged/d" in answer["message"]


async def test_one_needs_the_name(jp_fetch, root):
    code, _ = await failed(jp_fetch("zorv-plexa", "corvane", "dataset", "single_diff"))
    assert code == 400


@pytest.mark.parametrize("route", ["diff", "single_diff"])
async def test_login_required(jp_fetch, root, route):
    staged_and_stored(root, "d")
    code, body = await failed(
        jp_fetch("zorv-plexa", "corvane", "dataset", route, params={"dataset_name": "d"},
                 headers={"Authorization": ""}))
    assert code == 403 and b"changes" not in (body or b"")


def test_class_shape():
    from jupyter_server.base.handlers import APIHandler
    import abc

    assert Root.__bases__ == (APIHandler, abc.ABC)
    for name in ["VolumeDeltaRoute", "SingleVolumeDeltaRoute"]:
        assert getattr(volume_delta_route, name).__bases__ == (Root,)
