"""Folders whose modes keep their owner out (0555, 0500, 0000...), as archives give them and as
a Jupyter server meets them: imported, replaced, pruned and cleared by a process without root's
rights over files (every test here runs so, see tests/unprivileged.py)."""
import json
import os
import stat
import uuid

import pytest

import zorv_plexa_core.common.utils as core_utils
from cache_archives import dir_member, file_member, fitting_archive, fitting_members, tar_bytes, tree
from test_intake_route import answer, pipeline, post_import
from test_purge_route import NOT_CLEARED, SUCCESS, check_answer, clear, low_open_files_limit  # noqa: F401
from unprivileged import holds_root_rights
from zorv_plexa.server.handlers import graph_route

pytestmark = pytest.mark.without_root_rights

FITTING_TREE = {"component-a", "component-a/out.pkl", "component-b", "component-b/deep",
                "component-b/deep/result.txt"}


@pytest.fixture
def pipelines(tmp_path, monkeypatch):
    """The pipelines cache, in a folder of this test's own."""
    assert not holds_root_rights()  # else the modes below would not be felt
    monkeypatch.setattr(core_utils, "APP_TEMP_DIRECTORY", tmp_path / "app")
    folder = tmp_path / "app" / "pipelines"
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def kernel():
    kernel_id = str(uuid.uuid4())
    graph_route.dag_cabinet[kernel_id] = pipeline(kernel_id)
    yield kernel_id
    graph_route.dag_cabinet.pop(kernel_id, None)


def hidden(pipelines):
    """The hidden folders beside the import folders (what an import leaves of its unpacking)."""
    return sorted(name for name in os.listdir(pipelines) if name.startswith("."))


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


async def import_archive(jp_fetch, kernel, archive):
    code, response = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz", archive)])
    return code, answer(response)


# What the tar module extracts without root's rights: a folder that its owner cannot write,
# search or read, holding a read-only file or a folder with one, in the order tar writes them
# (a folder's contents right after it, so its parent's mode is given after its own).
def readonly_archive(mode, holds):
    inside = [file_member("component-a/ro/data.txt", b"data", mode=0o444)]
    if holds != "file":
        inside = [dir_member("component-a/ro/shut", mode=holds),
                  file_member("component-a/ro/shut/data.txt", b"data", mode=0o444)]
    members = fitting_members()
    return tar_bytes(members[:3] + [dir_member("component-a/ro", mode=mode)] + inside + members[3:])


def readonly_expected(holds):
    inside = {"component-a/ro/data.txt"} if holds == "file" else {"component-a/ro/shut",
                                                                  "component-a/ro/shut/data.txt"}
    return FITTING_TREE | {"component-a/ro"} | inside


TABLE = [
    pytest.param(0o555, "file", id="0555 holding a file"),
    pytest.param(0o500, "file", id="0500 holding a file"),
    pytest.param(0o000, "file", id="0000 holding a file"),
    pytest.param(0o555, 0o500, id="0555 holding a 0500 folder"),
    pytest.param(0o500, 0o500, id="0500 holding a 0500 folder"),
    pytest.param(0o000, 0o500, id="0000 holding a 0500 folder"),
    pytest.param(0o555, 0o000, id="0555 holding a 0000 folder"),
]


@pytest.mark.parametrize("mode, holds", TABLE)
async def test_imported_replaced_and_cleared(jp_fetch, pipelines, kernel, mode, holds):
    dest = pipelines / f"pipeline-{kernel}"
    ro = dest / "component-a" / "ro"
    archive = readonly_archive(mode, holds)
    for _ in range(2):  # the second import replaces the first
        assert await import_archive(jp_fetch, kernel, archive) == (200, {"message": "Success.", "result": str(dest)})
        assert hidden(pipelines) == []
        assert mode_of(ro) == mode
        ro.chmod(0o700)  # to look inside, as the owner may
        data = ro / "data.txt"
        if holds != "file":
            assert mode_of(ro / "shut") == holds
            (ro / "shut").chmod(0o700)
            data = ro / "shut" / "data.txt"
        assert tree(dest) == readonly_expected(holds)
        assert data.read_bytes() == b"data"
        if holds != "file":
            (ro / "shut").chmod(holds)
        ro.chmod(mode)
    check_answer(await clear(jp_fetch), SUCCESS)
    assert os.listdir(pipelines) == []


@pytest.mark.parametrize("mode", [0o555, 0o500, 0o000], ids=["0555", "0500", "0000"])
async def test_the_import_folder_itself_stays_its_owners(jp_fetch, pipelines, kernel, mode):
    # a "." member's mode is given to the import folder, but never its owner's rights away:
    # the next import writes its archive's pipeline.json there before anything else
    dest = pipelines / f"pipeline-{kernel}"
    members = fitting_members()
    archive = tar_bytes([members[0], dir_member(".", mode=mode), *members[1:]])
    for _ in range(2):
        assert await import_archive(jp_fetch, kernel, archive) == (200, {"message": "Success.", "result": str(dest)})
        assert mode_of(dest) == mode | 0o700
        assert tree(dest) == FITTING_TREE
    check_answer(await clear(jp_fetch), SUCCESS)
    assert os.listdir(pipelines) == []


def locked_tree(root, outside):
    """Folders of every mode that keeps their owner out, at two levels, each holding a read-only
    file, and links to `outside` (a folder of mode 0000 that must stay so) and to its file."""
    for mode in (0o555, 0o500, 0o000, 0o300, 0o100, 0o400, 0o600, 0o444, 0o111):
        top = root / f"m{mode:04o}"
        (top / "inner").mkdir(parents=True)
        for folder in (top, top / "inner"):
            (folder / "data.txt").write_bytes(b"data")
            (folder / "data.txt").chmod(0o444)
            (folder / "link-out").symlink_to(outside)
            (folder / "file-out").symlink_to(outside / "keep.txt")
        (top / "inner").chmod(mode)
        top.chmod(mode)


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "keep.txt").write_text("keep")
    folder.chmod(0o000)
    yield folder
    folder.chmod(0o700)
    assert (folder / "keep.txt").read_text() == "keep"


async def prune(jp_fetch, folder):
    body = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
            "successful": {"graph": {"components": [{"identifier": "a", "code": "x = 1"}]},
                           "diskcache_dir": str(folder)}}
    response = await jp_fetch("zorv-plexa", "kernels", f"stopped-{uuid.uuid4()}", method="POST",
                              body=json.dumps(body))
    assert json.loads(response.body) == {"message": "Success."}


# Each caller of the removal, given such a tree to delete.
@pytest.mark.parametrize("caller", ["import replacing an earlier one", "pruning of a stopped kernel", "clearing"])
async def test_every_removal_deletes_folders_of_any_mode(jp_fetch, pipelines, kernel, outside, caller):
    dest = pipelines / f"pipeline-{kernel}"
    dest.mkdir()
    locked_tree(dest, outside)
    if not caller.startswith("import"):
        dest.chmod(0o500)  # the folder deleted itself too (the import writes its pipeline.json there first)
    if caller == "import replacing an earlier one":
        assert await import_archive(jp_fetch, kernel, fitting_archive()) == (
            200, {"message": "Success.", "result": str(dest)})
        assert tree(dest) == FITTING_TREE
    elif caller == "pruning of a stopped kernel":
        await prune(jp_fetch, dest)
    else:
        pipelines.chmod(0o500)  # the cleared folder itself too
        check_answer(await clear(jp_fetch), SUCCESS)
    assert set(os.listdir(pipelines)) == ({dest.name} if caller.startswith("import") else set())
    assert mode_of(outside) == 0o000


def locked_chain(root, depth, mode):
    """`depth` nested folders of `mode` below `root`, a read-only file at the bottom."""
    root.mkdir()
    fds = [os.open(root, os.O_RDONLY)]
    for _ in range(depth):
        os.mkdir("d", dir_fd=fds[-1])
        fds.append(os.open("d", os.O_RDONLY, dir_fd=fds[-1]))
        if len(fds) > 2:
            os.close(fds.pop(-2))
    os.close(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o444, dir_fd=fds[-1]))
    os.close(fds.pop())
    os.close(fds.pop())
    # Modes from the bottom up, each folder reached from its parent's descriptor.
    for level in range(depth, 0, -1):
        fd = os.open(root, os.O_RDONLY)
        for _ in range(level - 1):
            fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
            os.close(old)
        os.chmod("d", mode, dir_fd=fd)
        os.close(fd)


async def test_deep_chains_of_locked_folders(jp_fetch, pipelines, low_open_files_limit):  # noqa: F811
    # Deeper than the open-files limit. Each folder of a 0555 or 0500 chain is opened up to
    # delete its child; each of a 0000 chain before it can even be entered.
    depth = low_open_files_limit + 200
    for mode in (0o555, 0o500, 0o000):
        locked_chain(pipelines / f"chain-{mode:04o}", depth, mode)
    check_answer(await clear(jp_fetch), SUCCESS)
    assert os.listdir(pipelines) == []


async def test_folder_of_another_owner_stays(jp_fetch, pipelines, tmp_path):
    # Its owner alone may give rights on it: what it holds stays, the clearing says so.
    if os.geteuid() != 0:
        pytest.skip("giving a folder to another owner needs root's user id")
    theirs = pipelines / "pipeline-k" / "theirs"
    (theirs / "sub").mkdir(parents=True)
    (theirs / "data.txt").write_text("theirs")
    (theirs / "sub" / "data.txt").write_text("mine")
    (pipelines / "pipeline-k" / "mine").mkdir()
    (pipelines / "pipeline-k" / "mine" / "data.txt").write_text("mine")
    (pipelines / "pipeline-k" / "mine").chmod(0o500)
    theirs.chmod(0o555)
    os.chown(theirs, 4321, 4321)
    try:
        check_answer(await clear(jp_fetch), NOT_CLEARED)
        # What the other owner's folder names stays ("sub" emptied); the rest went.
        assert tree(pipelines) == {"pipeline-k", "pipeline-k/theirs", "pipeline-k/theirs/data.txt",
                                   "pipeline-k/theirs/sub"}
        assert mode_of(theirs) == 0o555
    finally:
        os.chown(theirs, os.geteuid(), os.getegid())
        theirs.chmod(0o700)
