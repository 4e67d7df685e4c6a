import json

import pytest
from tornado.httpclient import HTTPClientError

from platform_paths import platform_paths  # noqa: F401

NO_SEPARATOR = {"message": "need more than 1 value to unpack"}


async def fetch_environment(jp_fetch, **headers):
    """(status, decoded body, response) of GET /zorv-plexa/corvane/environment."""
    try:
        response = await jp_fetch("zorv-plexa", "corvane", "environment", headers=headers or None)
    except HTTPClientError as error:
        response = error.response
    return response.code, json.loads(response.body), response


def on_corvane(env):
    return 200, {"on_corvane": True, "env": env}


@pytest.mark.parametrize(
    "content, expected",
    [
        pytest.param(b"", on_corvane({}), id="empty"),
        pytest.param(b"\n\n\r\n\r", on_corvane({}), id="only-empty-lines"),
        pytest.param(b"A=1\nB=2", on_corvane({"A": "1", "B": "2"}), id="lf-no-final-end"),
        pytest.param(b"A=1\r\nB=2\r\n", on_corvane({"A": "1", "B": "2"}), id="crlf"),
        pytest.param(b"A=1\rB=2\r", on_corvane({"A": "1", "B": "2"}), id="cr"),
        pytest.param(b"URL=h?a=b=c\n", on_corvane({"URL": "h?a=b=c"}), id="equals-in-value"),
        pytest.param(b"=v\nK=\n", on_corvane({"": "v", "K": ""}), id="empty-key-and-value"),
        pytest.param(
            b" K \t= 'v' \"q\" \t\n",
            on_corvane({" K \t": " 'v' \"q\" \t"}),
            id="blanks-and-quotes-kept",
        ),
        pytest.param(
            b"A=1\nB=2\nA=3\n", on_corvane({"A": "3", "B": "2"}), id="repeat-keeps-first-place"
        ),
        pytest.param(b"#C=1\nexport X=2\n", on_corvane({"#C": "1", "export X": "2"}), id="no-syntax"),
        pytest.param(
            "A=1\x0cB\x85C\u2028D\u2029E\x1cF\x0bG\n".encode("utf-8"),
            on_corvane({"A": "1\x0cB\x85C\u2028D\u2029E\x1cF\x0bG"}),
            id="only-lf-cr-crlf-end-lines",
        ),
        pytest.param(
            b"\xef\xbb\xbfA=1\n", on_corvane({"\ufeffA": "1"}), id="bom-stays-in-first-key"
        ),
        pytest.param(
            "T=caf\u00e9 \u2603\n".encode("utf-8"), on_corvane({"T": "caf\u00e9 \u2603"}), id="utf8"
        ),
        pytest.param(b"A=1\n# comment\n", (500, NO_SEPARATOR), id="comment-line"),
        pytest.param(b"A=1\n \t\nB=2\n", (500, NO_SEPARATOR), id="blank-only-line"),
        pytest.param(
            b"A=1\nB=\xff\n",
            (500, {"message": "'utf-8' codec can't decode byte 0xff in position 6: invalid start byte"}),
            id="invalid-utf8",
        ),
    ],
)
async def test_environment_file(jp_fetch, platform_paths, content, expected):
    platform_paths.write_env(content)
    status, body, response = await fetch_environment(jp_fetch)
    assert (status, body) == expected
    # Key order as written: "on_corvane" before "env", the file's keys in its order.
    assert list(body) == list(expected[1])
    if status == 200:
        assert list(body["env"]) == list(expected[1]["env"])
    assert response.headers["Content-Type"] == "application/json"
    # The answer carries the platform token: no cache may keep it.
    assert response.headers["Cache-Control"] == "no-store"


async def test_off_the_platform_and_a_directory(jp_fetch, platform_paths):
    # Nothing at the path: the normal answer off the platform.
    assert (await fetch_environment(jp_fetch))[:2] == (200, {"on_corvane": False, "env": None})
    # A directory counts as present and fails to open.
    platform_paths.env_as_directory()
    status, body, _ = await fetch_environment(jp_fetch)
    assert (status, body) == (500, {"message": "[Errno 21] Is a directory: '/corvane/secret.env'"})


async def test_read_at_every_request_whatever_the_home(jp_fetch, platform_paths, monkeypatch, tmp_path):
    platform_paths.write_env("JWT_TOKEN=one\n")
    assert (await fetch_environment(jp_fetch))[1]["env"] == {"JWT_TOKEN": "one"}
    # Another home directory reads the same file, changed since the last request.
    monkeypatch.setenv("HOME", str(tmp_path))
    platform_paths.write_env("JWT_TOKEN=two\n")
    assert (await fetch_environment(jp_fetch))[1]["env"] == {"JWT_TOKEN": "two"}


async def test_login_required(jp_fetch, platform_paths):
    platform_paths.write_env("JWT_TOKEN=secret-jwt\n")
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "corvane", "environment", headers={"Authorization": ""})
    assert err.value.code == 403
    assert b"secret-jwt" not in (err.value.response.body or b"")
