import asyncio
import gc
import json
import weakref

import pytest
from tornado.httpclient import HTTPClientError
from tornado.websocket import WebSocketClosedError

from zorv_plexa.server.handlers.graph_route import GraphRoute
from zorv_plexa.server.handlers.socket_route import ZORVPlexaWebSocketHandler

from ws_helpers import (  # noqa: F401
    BACKLOG_BOUND, MIB, REGISTRY, bind, channel, drained, loop_reports, read, referent, wait_for,
)

NO_PROCEDURE = "The 'procedure' is not defined in the payload."
NO_MSG = '{"procedure": "kernel:info", "status": "failed", "message": "The \'msg\' is not defined in the payload."}'
NO_KERNEL_ID = '{"procedure": "kernel:info", "status": "failed", "message": "The \'kernel_id\' is not defined in the \'msg\'."}'


async def ask(ws, text):
    await ws.write_message(text)
    return await read(ws)


@pytest.mark.parametrize(
    "payload, reply",
    [
        ("{}", NO_PROCEDURE),
        ('{"msg": {"kernel_id": "k1"}}', NO_PROCEDURE),
        ('["kernel:info"]', NO_PROCEDURE),
        ('"no such word here"', NO_PROCEDURE),
        (
            '{"procedure": "pipeline:updated", "msg": {"kernel_id": "k1"}}',
            '{"procedure": "pipeline:updated", "status": "failed", "message": '
            "\"'pipeline:updated' is an unsupported 'procedure'\"}",
        ),
        (
            '{"procedure": "Kernel:Info", "msg": {"kernel_id": "k1"}}',
            '{"procedure": "Kernel:Info", "status": "failed", "message": '
            "\"'Kernel:Info' is an unsupported 'procedure'\"}",
        ),
        (
            '{"procedure": 7}',
            '{"procedure": 7, "status": "failed", "message": "\'7\' is an unsupported \'procedure\'"}',
        ),
        (
            '{"procedure": "k\\u00e9rnel"}',
            '{"procedure": "k\\u00e9rnel", "status": "failed", "message": '
            "\"'k\\u00e9rnel' is an unsupported 'procedure'\"}",
        ),
        (
            '{"procedure": "\\ud800"}',
            '{"procedure": "\\ud800", "status": "failed", "message": '
            "\"'\\ud800' is an unsupported 'procedure'\"}",
        ),
        ('{"procedure": "kernel:info"}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": {}}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": null}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": 0}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": ""}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": false}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": []}', NO_MSG),
        ('{"procedure": "kernel:info", "msg": {"id": "k1"}}', NO_KERNEL_ID),
        ('{"procedure": "kernel:info", "msg": ["id"]}', NO_KERNEL_ID),
        ('{"procedure": "kernel:info", "msg": "kernel"}', NO_KERNEL_ID),
        (
            '{"extra": 1, "procedure": "kernel:info", "msg": {"kernel_id": "k1", "x": 2}}',
            '{"procedure": "kernel:info", "status": "successful", "kernelID": "k1"}',
        ),
        (
            '{"procedure": "kernel:info", "msg": {"kernel_id": ""}}',
            '{"procedure": "kernel:info", "status": "successful", "kernelID": ""}',
        ),
    ],
)
async def test_kernel_info_protocol(channel, payload, reply):
    ws = await channel()
    assert await ask(ws, payload) == reply
    # The socket stays open and usable after every one of these replies.
    assert json.loads(await ask(ws, '{"procedure": "kernel:info", "msg": {"kernel_id": "k"}}'))[
        "status"
    ] == "successful"


@pytest.mark.parametrize(
    "frame",
    [
        '{"procedure": "kernel:info", "msg": {"kernel_id": 5}}',
        '{"procedure": "kernel:info", "msg": {"kernel_id": null}}',
        '{"procedure": "kernel:info", "msg": {"kernel_id": ["k1"]}}',
        "not json",
        "5",
        "null",
        "true",
        '["procedure"]',
        '"a procedure"',
        '{"procedure": "kernel:info", "msg": 1}',
        '{"procedure": "kernel:info", "msg": true}',
        '{"procedure": "kernel:info", "msg": ["kernel_id"]}',
        b'{"procedure": "kernel:info", "msg": {"kernel_id": "k2"}}',
    ],
)
async def test_errors_close_the_connection_without_reply(channel, frame):
    ws = await channel()
    assert await bind(ws, "k1") == {"procedure": "kernel:info", "status": "successful", "kernelID": "k1"}
    handler = referent(REGISTRY[-1])
    await ws.write_message(frame, binary=isinstance(frame, bytes))
    assert await read(ws) is None
    await wait_for(lambda: not any(entry == handler for entry in REGISTRY))
    # The binding was not changed by a refused kernel id.
    assert handler.kernel_id == "k1"


async def test_binding_follows_last_successful_request(channel):
    ws = await channel()

    async def received(*kernels):
        for kernel in kernels:
            GraphRoute.transmit(kernel, {"to": kernel})
        return [json.loads(text)["to"] for text in await drained(ws)]

    assert await received("k1") == []  # unbound
    assert await bind(ws, "k1") == {"procedure": "kernel:info", "status": "successful", "kernelID": "k1"}
    assert await received("k1", "k2", "k3", "k1") == ["k1", "k1"]
    await ask(ws, '{"procedure": "kernel:info", "msg": {}}')  # failed: binding kept
    await ask(ws, '{"procedure": "other", "msg": {"kernel_id": "k9"}}')
    assert await received("k9", "k1") == ["k1"]
    await bind(ws, "k2")
    assert await received("k1", "k2") == ["k2"]
    await bind(ws, "")
    assert await received("k1", "k2") == []


async def test_registry_holds_weak_entries_in_open_order(channel):
    first = await channel()
    second = await channel()
    a, b = REGISTRY[-2], REGISTRY[-1]
    assert type(a) is weakref.ProxyType
    handler_a, handler_b = referent(a), referent(b)
    assert isinstance(handler_a, ZORVPlexaWebSocketHandler)
    assert a == handler_a and a != handler_b
    assert weakref.getweakrefcount(handler_a) == 1
    await bind(first, "same")
    await bind(second, "same")
    assert [a.kernel_id, b.kernel_id] == ["same", "same"]
    GraphRoute.transmit("same", {"x": "\u00e9"})
    assert await read(first) == '{"x": "\\u00e9"}'
    assert await read(second) == '{"x": "\\u00e9"}'
    count = len(REGISTRY)
    first.close()
    await wait_for(lambda: len(REGISTRY) == count - 1)
    assert handler_a not in REGISTRY and REGISTRY[-1] == handler_b
    GraphRoute.transmit("same", {"after": 1})
    assert await read(second) == '{"after": 1}'


async def test_kernel_id_property_accepts_only_text(channel):
    await channel()
    handler = referent(REGISTRY[-1])
    for value in (5, None, {"a": 1}, ["k"], b"k"):
        with pytest.raises(TypeError):
            handler.kernel_id = value
    assert handler.kernel_id == ""
    handler.kernel_id = "k7"
    assert handler.kernel_id == "k7"


async def test_broadcast_reaches_every_socket(channel):
    sockets = [await channel(), await channel(), await channel()]
    await bind(sockets[0], "k1")
    await bind(sockets[1], "k2")
    ZORVPlexaWebSocketHandler.broadcast("to all")
    for ws in sockets:
        assert await read(ws) == "to all"


async def test_transmit_skips_a_socket_whose_connection_closed(channel):
    dead = await channel()
    alive = await channel()
    await bind(dead, "k1")
    await bind(alive, "k1")
    dead_handler = referent(REGISTRY[-2])
    # The connection goes away; on_close runs only on a later turn of the loop,
    # so the socket is still registered (and first) when the relay walks the list.
    dead_handler.ws_connection.stream.close()
    assert dead_handler in REGISTRY
    with pytest.raises(WebSocketClosedError):
        dead_handler.write_message("x")
    GraphRoute.transmit("k1", {"still": "delivered"})
    assert await read(alive) == '{"still": "delivered"}'
    await wait_for(lambda: dead_handler not in REGISTRY)


async def test_writes_cut_short_by_a_closing_tab_are_not_logged(channel, loop_reports):
    """A tab that stopped reading is closed with writes still waiting on the
    server: they fail quietly, and its kernel's other sockets are unaffected."""
    stalled, other = await channel(), await channel()
    await bind(stalled, "k-frozen")
    await bind(other, "k-frozen")
    handler = stalled.server_handler
    for n in range(24):  # below the bound
        GraphRoute.transmit("k-frozen", {"n": n, "pad": "x" * MIB})
        assert json.loads(await read(other))["n"] == n
    assert handler.ws_connection.stream.writing()  # writes still wait
    stalled.close()
    await wait_for(lambda: handler not in REGISTRY)
    gc.collect()
    await asyncio.sleep(0.05)
    assert loop_reports == []
    GraphRoute.transmit("k-frozen", {"n": "after"})
    assert await drained(other) == ['{"n": "after"}']


async def test_one_message_larger_than_the_bound(channel, loop_reports):
    """Reaches a socket that has nothing waiting; a message that follows while it
    still waits closes the socket, whose reader gets the large one and the end."""
    ws = await channel(max_message_size=64 * MIB)
    await bind(ws, "k-large")
    handler = ws.server_handler
    large = {"large": "x" * (BACKLOG_BOUND + MIB)}
    GraphRoute.transmit("k-large", large)
    assert len(await read(ws, timeout=30)) == len(json.dumps(large))
    assert handler in REGISTRY
    GraphRoute.transmit("k-large", large)
    GraphRoute.transmit("k-large", {"next": 1})
    assert handler not in REGISTRY
    assert len(await read(ws, timeout=30)) == len(json.dumps(large))
    assert await read(ws) is None and ws.close_code == 1008
    gc.collect()
    await asyncio.sleep(0.05)
    assert loop_reports == []


async def test_handshake_requires_login(jp_ws_fetch):
    count = len(REGISTRY)
    with pytest.raises(HTTPClientError) as err:
        await jp_ws_fetch("zorv-plexa", "channel", headers={"Authorization": ""})
    assert err.value.code == 403
    with pytest.raises(HTTPClientError) as err:
        await jp_ws_fetch("zorv-plexa", "channel", headers={"Authorization": "token wrong"})
    assert err.value.code == 403
    assert len(REGISTRY) == count


async def login_cookie(jp_fetch, port):
    """The host's login cookie, as a browser holds it after a login with the token
    (named after the host the channel is reached at)."""
    response = await jp_fetch("api", "status", headers={"Host": f"localhost:{port}"})
    cookies = [c.split(";")[0] for c in response.headers.get_list("Set-Cookie")]
    assert cookies
    return "; ".join(cookies)


async def test_handshake_checks_origin_of_cookie_login(channel, jp_fetch, jp_ws_fetch, jp_http_port):
    cookie = await login_cookie(jp_fetch, jp_http_port)
    count = len(REGISTRY)
    for origin in ("http://evil.example", f"http://localhost:{jp_http_port + 1}"):
        with pytest.raises(HTTPClientError) as err:
            await jp_ws_fetch(
                "zorv-plexa", "channel",
                headers={"Authorization": "", "Cookie": cookie, "Origin": origin},
            )
        assert err.value.code == 403
    assert len(REGISTRY) == count
    # The server's own origin is accepted with the same login, and so is a
    # script that sends no Origin.
    for headers in ({"Origin": f"http://localhost:{jp_http_port}"}, {}):
        ws = await channel(headers={"Authorization": "", "Cookie": cookie, **headers})
        assert (await bind(ws, "k1"))["status"] == "successful"
