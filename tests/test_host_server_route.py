import json
import os

import pytest
from tornado.httpclient import HTTPClientError

FACTS = {
    "base_url": "/a@b/",
    "hostname": "localhost",
    "password": False,
    "pid": 1234,
    "port": 8888,
    "root_dir": "/srv/</script>/caf\u00e9",
    "secure": False,
    "sock": "",
    "token": "secret-token",
    "url": "http://localhost:8888/a@b/",
    "version": "2.14.0",
}


@pytest.fixture
def runtime_file(jp_serverapp, jp_runtime_dir):
    path = jp_runtime_dir / f"jpserver-{os.getpid()}.json"
    path.write_text(json.dumps(dict(FACTS, notebook_dir="/old")), encoding="utf-8")
    yield path
    path.unlink(missing_ok=True)


async def fetch_info(jp_fetch, **headers):
    return await jp_fetch("zorv-plexa", "info", "server", headers=headers or None)


@pytest.mark.parametrize(
    "cookie_header, cookie_text",
    [
        (None, ""),
        ("a=1; b=2", "a=1; b=2"),
        ('b=2; a="x y"', "b=2; a=x y"),
        ('q="say \\"hi\\""', 'q=say "hi"'),
    ],
)
async def test_facts_and_cookies(jp_fetch, runtime_file, cookie_header, cookie_text):
    response = await fetch_info(jp_fetch, **({"Cookie": cookie_header} if cookie_header else {}))
    assert response.code == 200
    assert response.headers["Content-Type"] == "application/json"
    assert int(response.headers["Content-Length"]) == len(response.body)
    answer = json.loads(response.body)
    assert list(answer) == list(FACTS) + ["cookie"]
    assert answer == dict(FACTS, cookie=cookie_text)


async def test_each_request_reads_the_file_again(jp_fetch, runtime_file):
    assert json.loads((await fetch_info(jp_fetch)).body)["port"] == 8888
    runtime_file.write_text(json.dumps(dict(FACTS, port=9999)), encoding="utf-8")
    assert json.loads((await fetch_info(jp_fetch)).body)["port"] == 9999


@pytest.mark.parametrize("content", [None, "[]", '{"port": "not a number"}'])
async def test_fixed_failure_answer(jp_fetch, jp_serverapp, jp_runtime_dir, content):
    path = jp_runtime_dir / f"jpserver-{os.getpid()}.json"
    path.unlink(missing_ok=True)
    if content is not None:
        path.write_text(content, encoding="utf-8")
    with pytest.raises(HTTPClientError) as err:
        await fetch_info(jp_fetch, Cookie="a=1")
    assert err.value.code == 500
    assert err.value.response.body == b'{"message": "Failed to get information."}'
    assert err.value.response.headers["Content-Length"] == str(len(err.value.response.body))


async def test_no_facts_without_login(jp_fetch, runtime_file):
    with pytest.raises(HTTPClientError) as err:
        await fetch_info(jp_fetch, Authorization="", Cookie="a=1")
    assert err.value.code == 403
    body = err.value.response.body or b""
    assert b"secret-token" not in body and b"cookie" not in body
