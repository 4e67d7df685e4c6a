import os
import shutil
import stat
import tempfile

# The pipelines cache of the tests lives in a folder of their own; set before
# the core package is imported anywhere. A folder made here goes when the
# session ends; one given through the environment stays.
_OWN_TEMP_DIR = None
if not os.environ.get("ZORV_PLEXA_TEMP_DIR"):
    _OWN_TEMP_DIR = tempfile.mkdtemp(prefix="zorv-plexa-tests-")
    os.environ["ZORV_PLEXA_TEMP_DIR"] = _OWN_TEMP_DIR

import pytest  # noqa: E402

from layout_workers import LAYOUT_SLOWDOWN  # noqa: E402
from memory import SANITIZED  # noqa: E402

pytest_plugins = ["pytest_jupyter.jupyter_server", "platform_server", "unprivileged"]


@pytest.fixture(autouse=True)
def _layout_limits_under_the_sanitizer(monkeypatch):
    """Under scripts/sanitize.sh the code check's layout worker runs on the sanitizer's
    allocator, which pads every block and holds freed memory back, and is several times
    slower: its memory limit is made for the interpreter as it runs elsewhere, and its
    deadline LAYOUT_SLOWDOWN times longer. A test that sets its own limit keeps it; one that
    sets its own deadline scales it the same way."""
    if SANITIZED:
        from zorv_plexa.server.misc import store_unpacker

        monkeypatch.setattr(store_unpacker, "LAYOUT_MEMORY_LIMIT", 16 << 30)
        monkeypatch.setattr(store_unpacker, "LAYOUT_DEADLINE_SECONDS",
                            store_unpacker.LAYOUT_DEADLINE_SECONDS * LAYOUT_SLOWDOWN)


def pytest_sessionfinish(session):
    if _OWN_TEMP_DIR is None or not os.path.isdir(_OWN_TEMP_DIR):
        return
    # Folders a test left without write or search permission open up first.
    for root, folders, _files in os.walk(_OWN_TEMP_DIR):
        for name in folders:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                try:
                    os.chmod(path, stat.S_IRWXU)
                except OSError:  # another owner's, in a run without root's rights
                    pass
    shutil.rmtree(_OWN_TEMP_DIR, ignore_errors=True)


@pytest.fixture
def jp_server_config():
    return {
        "ServerApp": {
            "jpserver_extensions": {"zorv_plexa": True},
            "allow_unauthenticated_access": False,
        }
    }
