import json

import pytest
from tornado.httpclient import HTTPClientError

SAMPLE_BODY = b"""{"data": "This is '/zorv-quillet/get_example' endpoint!"}"""


async def test_sample_answers_fixed_body(jp_fetch):
    first = await jp_fetch("zorv-plexa", "get_example", params={"x": "1"})
    second = await jp_fetch("zorv-plexa", "get_example")
    assert first.code == 200
    assert first.body == SAMPLE_BODY
    assert second.body == first.body
    assert json.loads(first.body) == {"data": "This is '/zorv-quillet/get_example' endpoint!"}


async def test_sample_refuses_without_token(jp_fetch):
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "get_example", headers={"Authorization": ""})
    assert err.value.code == 403
    assert b"zorv-quillet" not in (err.value.response.body or b"")


async def test_sample_has_no_other_method(jp_fetch):
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "get_example", method="POST", body=b"{}")
    assert err.value.code == 405
