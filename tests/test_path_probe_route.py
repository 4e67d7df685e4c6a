import pytest
from tornado.httpclient import HTTPClientError


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "dir").mkdir()
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "good-link").symlink_to(tmp_path / "file.txt")
    (tmp_path / "dangling-link").symlink_to(tmp_path / "missing")
    return tmp_path


async def probe(jp_fetch, params):
    # A list of pairs, so that an argument can be given more than once.
    return await jp_fetch("zorv-plexa", "corvane", "path_check", params=params)


@pytest.mark.parametrize(
    "paths, exists",
    [
        (["dir"], True),
        (["file.txt"], True),
        (["good-link"], True),
        (["dangling-link"], False),
        (["missing"], False),
        ([""], False),
        (["  {}/dir \t"], True),
        (["missing", "dir"], True),
        (["dir", "missing"], False),
        (["file.txt/below"], False),
        (["dir\0x"], False),
    ],
)
async def test_probe(jp_fetch, tree, paths, exists):
    params = [("path", p.format(tree) if "{}" in p else (str(tree / p) if p else "")) for p in paths]
    response = await probe(jp_fetch, params)
    assert response.code == 200
    assert response.headers["Content-Type"] == "application/json"
    expected = b'{"is_exist": true}' if exists else b'{"is_exist": false}'
    assert response.body == expected
    assert response.headers["Content-Length"] == ("18" if exists else "19")


async def test_home_and_relative_paths_not_expanded(jp_fetch, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "inside").mkdir()
    monkeypatch.chdir(tmp_path)
    assert (await probe(jp_fetch, [("path", "~/inside")])).body == b'{"is_exist": false}'
    assert (await probe(jp_fetch, [("path", "$HOME/inside")])).body == b'{"is_exist": false}'
    # A relative path starts at the server process's working directory.
    assert (await probe(jp_fetch, [("path", "inside")])).body == b'{"is_exist": true}'
    (tmp_path / "~").mkdir()
    assert (await probe(jp_fetch, [("path", "~")])).body == b'{"is_exist": true}'


async def test_path_argument_required(jp_fetch):
    for params in ([], [("other", "/")]):
        with pytest.raises(HTTPClientError) as err:
            await probe(jp_fetch, params)
        assert err.value.code == 400
        assert b"is_exist" not in (err.value.response.body or b"")


async def test_login_required(jp_fetch):
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "corvane", "path_check", params={"path": "/"}, headers={"Authorization": ""})
    assert err.value.code == 403
    assert b"is_exist" not in (err.value.response.body or b"")


@pytest.mark.without_root_rights
async def test_unreadable_parent_gives_false(jp_fetch, tmp_path):
    locked = tmp_path / "locked"
    (locked / "inner").mkdir(parents=True)
    locked.chmod(0)
    try:
        response = await probe(jp_fetch, [("path", str(locked / "inner"))])
        assert response.body == b'{"is_exist": false}'
    finally:
        locked.chmod(0o700)
