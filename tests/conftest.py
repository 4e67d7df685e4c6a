import os
import tempfile

# The pipelines cache of the tests lives in a folder of their own; set before
# the core package is imported anywhere.
os.environ.setdefault("ZORV_PLEXA_TEMP_DIR", tempfile.mkdtemp(prefix="zorv-plexa-tests-"))

import pytest  # noqa: E402

pytest_plugins = ["pytest_jupyter.jupyter_server", "platform_server"]


@pytest.fixture
def jp_server_config():
    return {
        "ServerApp": {
            "jpserver_extensions": {"zorv_plexa": True},
            "allow_unauthenticated_access": False,
        }
    }
