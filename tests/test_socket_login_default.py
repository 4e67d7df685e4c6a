"""The channel needs a login even where the host lets undecorated handlers
through (allow_unauthenticated_access, True by default)."""
import pytest
from tornado.httpclient import HTTPClientError

from ws_helpers import REGISTRY, bind, channel  # noqa: F401


@pytest.fixture
def jp_server_config():
    return {
        "ServerApp": {
            "jpserver_extensions": {"zorv_plexa": True},
            "allow_unauthenticated_access": True,
        }
    }


async def test_handshake_without_token_is_refused(jp_ws_fetch, channel):
    count = len(REGISTRY)
    for headers in ({"Authorization": ""}, {"Authorization": "token nope"}):
        with pytest.raises(HTTPClientError) as err:
            await jp_ws_fetch("zorv-plexa", "channel", headers=headers)
        assert err.value.code == 403
    assert len(REGISTRY) == count
    ws = await channel()
    assert (await bind(ws, "k"))["status"] == "successful"
