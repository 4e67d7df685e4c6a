import json
import os
import shutil
import subprocess

import pytest
from tornado.httpclient import HTTPClientError

import zorv_plexa_core.common.utils as core_utils

SUCCESS = b'{"message": "Success"}'
NOT_CLEARED = b'{"message": "Cache files were not completely removed."}'


@pytest.fixture
def app_dir(tmp_path, monkeypatch):
    folder = tmp_path / "app"
    monkeypatch.setattr(core_utils, "APP_TEMP_DIRECTORY", folder)
    return folder


async def clear(jp_fetch, **kwargs):
    return await jp_fetch("zorv-plexa", "cache", "clear", method="POST", body=b"", **kwargs)


def check_answer(response, body):
    assert response.code == 206
    assert response.body == body
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(body))


def fill(pipelines):
    (pipelines / "pipeline-k1" / "component-c1" / "deep").mkdir(parents=True)
    (pipelines / "pipeline-k1" / "pipeline.json").write_text("{}")
    (pipelines / "pipeline-k1" / "component-c1" / "deep" / "out.bin").write_bytes(b"\0" * 100)
    (pipelines / "stray.txt").write_text("x")
    (pipelines / "empty").mkdir()


async def test_clears_everything_and_recreates(jp_fetch, app_dir, tmp_path):
    pipelines = app_dir / "pipelines"
    fill(pipelines)
    outside = tmp_path / "outside"
    (outside / "keep").mkdir(parents=True)
    (outside / "keep" / "data.txt").write_text("keep me")
    (pipelines / "link-to-outside").symlink_to(outside)
    (pipelines / "pipeline-k1" / "file-link").symlink_to(outside / "keep" / "data.txt")
    (pipelines / "dangling").symlink_to(tmp_path / "nowhere")

    check_answer(await clear(jp_fetch), SUCCESS)
    assert pipelines.is_dir() and list(pipelines.iterdir()) == []
    # Links are removed, not followed.
    assert (outside / "keep" / "data.txt").read_text() == "keep me"


@pytest.mark.parametrize("existing", ["nothing", "app only", "empty pipelines"])
async def test_missing_folders_are_created(jp_fetch, app_dir, existing):
    if existing != "nothing":
        app_dir.mkdir()
    if existing == "empty pipelines":
        (app_dir / "pipelines").mkdir()
    check_answer(await clear(jp_fetch), SUCCESS)
    assert (app_dir / "pipelines").is_dir()
    assert list((app_dir / "pipelines").iterdir()) == []


@pytest.fixture
def undeletable():
    """Makes one file impossible to delete: immutable (a read-only folder is no obstacle, its
    owner may open it up)."""
    made = []

    def make(path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("stuck")
        if not shutil.which("chattr"):
            pytest.skip("needs chattr to make a file undeletable")
        done = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
        if done.returncode != 0:
            pytest.skip("cannot make a file immutable here (needs CAP_LINUX_IMMUTABLE)")
        made.append(lambda: subprocess.run(["chattr", "-i", str(path)], check=True))

    yield make
    for undo in made:
        undo()


async def test_undeletable_entry_reported(jp_fetch, app_dir, undeletable):
    pipelines = app_dir / "pipelines"
    fill(pipelines)
    stuck = pipelines / "pipeline-k2" / "component-c9" / "locked.bin"
    undeletable(stuck)
    check_answer(await clear(jp_fetch), NOT_CLEARED)
    # Everything else went; the folder stays as the deletion left it.
    remaining = sorted(str(p.relative_to(pipelines)) for p in pipelines.rglob("*"))
    assert remaining == ["pipeline-k2", "pipeline-k2/component-c9", "pipeline-k2/component-c9/locked.bin"]
    assert stuck.read_text() == "stuck"


async def test_pipelines_link_is_not_followed(jp_fetch, app_dir, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "precious.txt").write_text("p")
    app_dir.mkdir()
    (app_dir / "pipelines").symlink_to(target)
    check_answer(await clear(jp_fetch), NOT_CLEARED)
    assert (target / "precious.txt").read_text() == "p"


async def test_recreation_failure_reaches_host(jp_fetch, app_dir):
    app_dir.parent.mkdir(parents=True, exist_ok=True)
    app_dir.write_text("a file where the application folder should be")
    with pytest.raises(HTTPClientError) as err:
        await clear(jp_fetch)
    assert err.value.code == 500
    assert app_dir.read_text().startswith("a file")


async def test_login_and_method(jp_fetch, app_dir):
    fill(app_dir / "pipelines")
    with pytest.raises(HTTPClientError) as err:
        await clear(jp_fetch, headers={"Authorization": ""})
    assert err.value.code == 403
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "cache", "clear")
    assert err.value.code == 405
    assert (app_dir / "pipelines" / "stray.txt").exists()
    assert json.loads((await clear(jp_fetch)).body) == {"message": "Success"}


def deep_tree(root, depth):
    """`depth` nested folders below `root`, a file at the bottom (made without long paths)."""
    root.mkdir(parents=True)
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
    os.close(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    os.close(fd)


@pytest.fixture
def low_open_files_limit():
    """A soft open-files limit a little above what is open now; returns it."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = len(os.listdir("/proc/self/fd")) + 64
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    yield limit
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


async def test_trees_deeper_than_the_open_files_limit(jp_fetch, app_dir, tmp_path, low_open_files_limit):
    # Neither the clearing nor the graph endpoint's pruning holds a folder open
    # per level: both delete a tree far deeper than the limit, links unfollowed.
    pipelines = app_dir / "pipelines"
    depth = low_open_files_limit + 500
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    deep_tree(pipelines / "pipeline-k1", depth)
    (pipelines / "pipeline-k1" / "d" / "out").symlink_to(outside)
    check_answer(await clear(jp_fetch), SUCCESS)
    assert list(pipelines.iterdir()) == []

    stale = pipelines / "pipeline-stale"
    deep_tree(stale, depth)
    body = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
            "successful": {"graph": {"components": [{"identifier": "a", "code": "x = 1"}]},
                           "diskcache_dir": str(stale)}}
    response = await jp_fetch("zorv-plexa", "kernels", "stopped-kernel", method="POST", body=json.dumps(body))
    assert json.loads(response.body) == {"message": "Success."}
    assert not stale.exists()
    assert (outside / "keep.txt").read_text() == "keep"
