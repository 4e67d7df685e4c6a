"""A recording stand-in for rclone, first on PATH, and a mount point of the test's own."""

import json
import os
import stat
import sys

import pytest

from zorv_plexa.corvane.dataset import methods

STANDIN = """#!{python}
import json, os, sys
with open(os.environ["RCLONE_STANDIN_LOG"], "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:],
                          "headers": os.environ.get("RCLONE_WEBDAV_HEADERS")}}) + "\\n")
code = int(os.environ.get("RCLONE_STANDIN_EXIT", "0"))
if code:
    sys.stderr.write("stand-in rclone failed\\n")
sys.exit(code)
"""


class Standin:
    def __init__(self, log, mount_point):
        self.log = log
        self.mount_point = mount_point

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def mount_point(tmp_path, monkeypatch):
    """The dataset mount point moved under the test's own folder (not yet made)."""
    point = tmp_path / "home" / "workspace" / "dataset"
    monkeypatch.setattr(methods, "_MOUNT_POINT", str(point))
    return point


@pytest.fixture
def rclone_standin(tmp_path, monkeypatch, mount_point):
    """A stand-in `rclone` first on PATH that records its arguments and the
    RCLONE_WEBDAV_HEADERS it got, and exits with RCLONE_STANDIN_EXIT (default 0)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "rclone"
    program.write_text(STANDIN.format(python=sys.executable))
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "rclone-calls.jsonl"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("RCLONE_STANDIN_LOG", str(log))
    return Standin(log, mount_point)
