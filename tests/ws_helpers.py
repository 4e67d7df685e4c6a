"""Websocket helpers shared by the tests that talk to the channel."""
import asyncio
import json

import pytest

from zorv_plexa.server.handlers.socket_route import ZORVPlexaWebSocketHandler

REGISTRY = ZORVPlexaWebSocketHandler.registry

MIB = 1 << 20
# What may wait unsent on one socket before the server closes it.
BACKLOG_BOUND = 32 * MIB


def referent(entry):
    """The handler behind a registry entry (a weak proxy forwards attribute access)."""
    return entry.__init__.__self__


async def wait_for(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        assert loop.time() < end, "condition not reached in time"
        await asyncio.sleep(0.01)


async def read(ws, timeout=5.0):
    return await asyncio.wait_for(ws.read_message(), timeout)


async def bind(ws, kernel_id):
    await ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    return json.loads(await read(ws))


async def drained(ws):
    """Every message waiting on `ws`: writes a marker on its server side and
    reads up to it."""
    ws.server_handler.write_message("--marker--")
    got = []
    while (text := await read(ws)) != "--marker--":
        got.append(text)
    return got


@pytest.fixture
def channel(jp_ws_fetch, jp_asyncio_loop):
    """Opens sockets on the channel (each registered before it is handed out);
    on teardown closes them and waits until the server has unregistered them."""
    opened = []
    start = len(REGISTRY)

    async def open_socket(**kwargs):
        before = len(REGISTRY)
        ws = await jp_ws_fetch("zorv-plexa", "channel", **kwargs)
        opened.append(ws)
        await wait_for(lambda: len(REGISTRY) > before)
        ws.server_handler = referent(REGISTRY[-1])
        return ws

    yield open_socket
    for ws in opened:
        ws.close()
    jp_asyncio_loop.run_until_complete(wait_for(lambda: len(REGISTRY) <= start))


@pytest.fixture
def loop_reports(jp_asyncio_loop):
    """What the event loop reports to its exception handler during the test
    (such as "Task exception was never retrieved")."""
    reports = []
    previous = jp_asyncio_loop.get_exception_handler()
    jp_asyncio_loop.set_exception_handler(lambda loop, context: reports.append(context))
    yield reports
    jp_asyncio_loop.set_exception_handler(previous)
