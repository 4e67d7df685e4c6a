"""The platform's fixed places on this machine: /corvane/secret.env and
/etc/plexa/migration. Tests make them for real (as root), never touch ones that
were already there, and remove exactly what they made. A lock file keeps two
test runs (other worktrees, say) from using the places at the same time."""
import fcntl
import os
import shutil
from pathlib import Path

import pytest

ENV_FILE = Path("/corvane/secret.env")
MIGRATION_DIR = Path("/etc/plexa/migration")
LOCK_FILE = "/tmp/zorv-plexa-platform-paths.lock"


def _occupied(path):
    return path.exists() or path.is_symlink()


class PlatformPaths:
    env_file = ENV_FILE
    migration_dir = MIGRATION_DIR

    def __init__(self):
        self._made = []  # folders this fixture created, outermost first

    def _make_dirs(self, path):
        missing = []
        while not path.exists():
            missing.append(path)
            path = path.parent
        for folder in reversed(missing):
            folder.mkdir()
            self._made.append(folder)

    def write_env(self, content):
        """The environment file with `content` (bytes, or text written as UTF-8)."""
        if isinstance(content, str):
            content = content.encode("utf-8")
        self._make_dirs(ENV_FILE.parent)
        ENV_FILE.write_bytes(content)

    def env_as_directory(self):
        self._make_dirs(ENV_FILE)

    def make_migration_dir(self):
        self._make_dirs(MIGRATION_DIR)
        return MIGRATION_DIR

    def add_release(self, name, script=None):
        """A version folder `name`, with migration.sh holding `script` when given."""
        folder = self.make_migration_dir() / name
        folder.mkdir()
        if script is not None:
            (folder / "migration.sh").write_text(script, encoding="utf-8")
        return folder

    def clean(self):
        for path in (ENV_FILE, MIGRATION_DIR):
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            elif _occupied(path):
                path.unlink()
        for folder in reversed(self._made):
            if folder.exists():
                shutil.rmtree(folder)


@pytest.fixture
def platform_paths():
    if os.geteuid() != 0:
        pytest.skip("creating /corvane and /etc/plexa needs root")
    with open(LOCK_FILE, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for path in (ENV_FILE, MIGRATION_DIR):
            if _occupied(path):
                pytest.skip(f"{path} already exists on this machine")
        paths = PlatformPaths()
        try:
            yield paths
        finally:
            paths.clean()
