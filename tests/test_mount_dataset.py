"""The mount of the project's dataset store: a recording stand-in rclone for what is
started, and one real rclone mount of a WebDAV store served on 127.0.0.1."""

import json
import logging
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from zorv_plexa.corvane.dataset import methods

from rclone_helpers import mount_point, rclone_standin  # noqa: F401

WEBDAV = "http://127.0.0.1:9/webdav/1/7"


def configure(settings, token, sdk_token, webdav_url):
    settings.TOKEN, settings.CORVANE_SDK_TOKEN, settings.CORVANE_WEBDAV_URL = token, sdk_token, webdav_url


def test_rclone_gets_seven_arguments_and_the_token_in_its_environment(rclone_standin, corvane_settings):
    configure(corvane_settings, "tok-secret", "sdk-secret", WEBDAV)
    assert methods.mount_dataset() is None
    [call] = rclone_standin.calls()
    point = str(rclone_standin.mount_point)
    assert ["rclone"] + call["argv"] == [
        "rclone", "mount", ":webdav:", point, "--webdav-url=" + WEBDAV, "--vfs-cache-mode=full", "--daemon",
    ]
    assert not any("secret" in arg for arg in call["argv"])
    assert call["headers"] == "Authorization,Bearer tok-secret"
    assert rclone_standin.mount_point.is_dir()
    # The token stays in the child's environment alone.
    assert "RCLONE_WEBDAV_HEADERS" not in os.environ


ENV_PLATFORM = "corvane.example:8443"  # the platform the environment names (https)
ENV_WEBDAV = "https://corvane.example:8443/webdav/1/7"  # its store (never connected to)


@pytest.mark.parametrize(
    "token, sdk_token, client_address, webdav_url, header",
    [
        ("", "sdk-token", ENV_PLATFORM, ENV_WEBDAV, "Authorization,Bearer sdk-token"),
        (None, "sdk-token", "CORVANE.example:8443/", ENV_WEBDAV, "Authorization,Bearer sdk-token"),
        # The SDK token stays with its platform, for the client's address and where rclone
        # connects; the login token goes with its own address.
        (None, "sdk-token", ENV_PLATFORM, WEBDAV, None),
        (None, "sdk-token", "other.example:8443", WEBDAV, None),
        (None, "sdk-token", "corvane.example:8444", WEBDAV, None),
        (None, "sdk-token", None, WEBDAV, None),
        ("tok", "sdk-token", "other.example:8443", WEBDAV, "Authorization,Bearer tok"),
        (None, None, ENV_PLATFORM, WEBDAV, None),
        ("", "", ENV_PLATFORM, WEBDAV, None),
        ("tok", "sdk", ENV_PLATFORM, None, None),
        ("tok", None, ENV_PLATFORM, "", None),
    ],
)
def test_token_choice_and_skips(
    rclone_standin, corvane_settings, monkeypatch, token, sdk_token, client_address, webdav_url, header
):
    monkeypatch.setenv("CORVANE_API_SERVER_URL", ENV_PLATFORM)
    configure(corvane_settings, token, sdk_token, webdav_url)
    corvane_settings.CORVANE_API_SERVER_URL = client_address
    assert methods.mount_dataset() is None
    calls = rclone_standin.calls()
    if header is None:
        assert calls == [] and not rclone_standin.mount_point.exists()
    else:
        assert [c["headers"] for c in calls] == [header]


def test_rclone_failure_is_raised_without_the_token(rclone_standin, corvane_settings, monkeypatch):
    configure(corvane_settings, "tok-secret", None, WEBDAV)
    monkeypatch.setenv("RCLONE_STANDIN_EXIT", "1")
    with pytest.raises(subprocess.CalledProcessError) as caught:
        methods.mount_dataset()
    assert caught.value.returncode == 1
    assert caught.value.stderr == b"stand-in rclone failed\n"
    assert caught.value.cmd[:3] == ["rclone", "mount", ":webdav:"]
    assert "tok-secret" not in str(caught.value)


def test_rclone_missing_is_a_warning(corvane_settings, mount_point, tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    configure(corvane_settings, "tok", None, WEBDAV)
    # Caught on the logger itself: a running Jupyter server re-parents tornado's loggers.
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    logger = logging.getLogger("tornado.application")
    logger.addHandler(handler)
    try:
        assert methods.mount_dataset() is None
    finally:
        logger.removeHandler(handler)
    assert mount_point.is_dir()
    [record] = records
    assert record.levelno == logging.WARNING and "rclone was not found" in record.getMessage()
    assert "tok" not in record.getMessage()


def test_mount_point_is_read_at_every_call(rclone_standin, corvane_settings, tmp_path, monkeypatch):
    configure(corvane_settings, "tok", None, WEBDAV)
    other = tmp_path / "elsewhere"
    monkeypatch.setattr(methods, "_MOUNT_POINT", str(other))
    methods.mount_dataset()
    assert rclone_standin.calls()[0]["argv"][2] == str(other)
    assert other.is_dir()


def test_default_mount_point_is_under_home():
    from pathlib import Path

    assert methods._MOUNT_POINT == os.path.join(str(Path.home()), "workspace", "dataset")


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
def test_other_mounts_on_the_point_are_left_alone(rclone_standin, corvane_settings):
    point = rclone_standin.mount_point
    point.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "none", str(point)], capture_output=True).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        configure(corvane_settings, "tok", None, WEBDAV)
        methods.mount_dataset()
        assert len(rclone_standin.calls()) == 1
        assert os.path.ismount(point)
    finally:
        subprocess.run(["umount", str(point)], check=True)


# -- one real mount ----------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def is_rclone_mount(point):
    with open("/proc/self/mountinfo") as mountinfo:
        return any(
            line.split()[4] == str(point) and line.split(" - ")[1].startswith("fuse.rclone")
            for line in mountinfo
        )


def unmount(point):
    while is_rclone_mount(point):
        if subprocess.run(["fusermount3", "-u", "-z", str(point)], capture_output=True).returncode:
            break


@pytest.fixture
def webdav_store(tmp_path):
    """`rclone serve webdav` on 127.0.0.1 serving two project folders, a/ and b/."""
    if not (shutil.which("rclone") and shutil.which("fusermount3") and os.path.exists("/dev/fuse")):
        pytest.skip("rclone and FUSE are needed for a real mount")
    store = tmp_path / "store"
    (store / "a").mkdir(parents=True)
    (store / "b").mkdir()
    (store / "a" / "first.csv").write_text("x\n1\n")
    (store / "b" / "second.csv").write_text("y\n2\n")
    port = free_port()
    server = subprocess.Popen(
        ["rclone", "serve", "webdav", str(store), "--addr", f"127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        assert wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0), "no WebDAV server"
        # Can FUSE mount here at all?
        probe = tmp_path / "probe"
        probe.mkdir()
        result = subprocess.run(
            ["rclone", "mount", ":webdav:", str(probe), f"--webdav-url=http://127.0.0.1:{port}/a", "--daemon"],
            capture_output=True,
            timeout=60,
        )
        mounted = result.returncode == 0 and wait_for(lambda: (probe / "first.csv").exists(), 10)
        unmount(probe)
        if not mounted:
            pytest.skip("FUSE cannot mount here")
        yield f"http://127.0.0.1:{port}"
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


async def test_choosing_projects_mounts_their_stores(
    jp_fetch, webdav_store, logged_in, mount_point, corvane_settings
):
    platform = logged_in
    platform.state["projects"]["1"][0]["webdav_url"] = webdav_store + "/a"
    platform.state["projects"]["1"][1]["webdav_url"] = webdav_store + "/b"

    try:
        for route, body in [("workspaces", {"workspace_id": 1}), ("projects", {"project_id": 7})]:
            response = await jp_fetch(
                "zorv-plexa", "corvane", route, method="POST", body=json.dumps(body), raise_error=False
            )
            assert (response.code, json.loads(response.body)) == (200, {"success": True})
        assert wait_for(lambda: (mount_point / "first.csv").exists())
        assert (mount_point / "first.csv").read_text() == "x\n1\n"

        # The second project replaces the first one's store on the same point.
        response = await jp_fetch(
            "zorv-plexa", "corvane", "projects", method="POST", body=json.dumps({"project_id": 8}),
            raise_error=False,
        )
        assert (response.code, json.loads(response.body)) == (200, {"success": True})
        assert wait_for(lambda: (mount_point / "second.csv").exists())
        assert not (mount_point / "first.csv").exists()
        assert corvane_settings.CORVANE_PROJECT_ID == "8"

        # A store still in use cannot be unmounted: the failure is answered, no rclone starts.
        with open(mount_point / "second.csv") as busy:
            response = await jp_fetch(
                "zorv-plexa", "corvane", "projects", method="POST", body=json.dumps({"project_id": 7}),
                raise_error=False,
            )
            assert response.code == 500
            error = json.loads(response.body)["error"]
            assert error.startswith(f"Command '['fusermount3', '-u', '{mount_point}']' returned non-zero")
            assert busy.read() == "y\n2\n"
        assert (mount_point / "second.csv").exists()
        assert corvane_settings.CORVANE_PROJECT_ID == "7"
    finally:
        unmount(mount_point)
