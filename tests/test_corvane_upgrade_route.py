import base64
import hashlib
import importlib.metadata
import json
import os
import random
import ssl
import subprocess
import sys
import time
import zipfile

import pytest
import trustme
from tornado.httpclient import HTTPClientError

from platform_paths import platform_paths  # noqa: F401
from platform_server import PlatformServer, Raw

from zorv_plexa.server.handlers.corvane import upgrade_route

# The interpreter running the tests, before any test replaces sys.executable.
TEST_PYTHON = sys.executable

DONE = {"message": "The update installation has been completed. Please restart JupyterLab and Plexa."}
INSTALL_FAILED = {"message": "An error occurred while installing the update."}
NO_MIGRATION_DIR = {"message": "No such directory: /etc/plexa/migration"}


async def call(jp_fetch, method):
    """(status, decoded body) of GET or POST /zorv-plexa/corvane/upgrade."""
    kwargs = {"method": method}
    if method == "POST":
        kwargs["body"] = b""
    try:
        response = await jp_fetch("zorv-plexa", "corvane", "upgrade", **kwargs)
    except HTTPClientError as error:
        response = error.response
    assert response.headers["Content-Type"] == "application/json"
    return response.code, json.loads(response.body)


@pytest.fixture
def log_file(tmp_path):
    return tmp_path / "ran.log"


def ran(log_file):
    return log_file.read_text().splitlines() if log_file.exists() else []


@pytest.fixture(autouse=True)
def fake_interpreter(tmp_path, log_file, monkeypatch):
    """The server's interpreter as seen by the upgrade: a script that logs its
    arguments, so pip never runs against the project's own environment."""
    fake = tmp_path / "fake-python"
    fake.write_text(f'#!/bin/bash\necho "python $*" >> {log_file}\nexit "${{FAKE_PIP_STATUS:-0}}"\n')
    fake.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(fake))
    return fake


@pytest.fixture
def offer(monkeypatch):
    """The check's outcome: installed `current`, the platform's `latest`."""

    def set_offer(latest, current="1.2.0"):
        def check(cls):
            return True, {
                "update_required": True,
                "current_version": "v" + current,
                "latest_version": latest,
                "message": None,
            }

        monkeypatch.setattr(
            upgrade_route.ZORVCorvaneUpgradeRoute, "_check_update", classmethod(check)
        )

    return set_offer


def logging_script(name, log_file, status=0):
    return f"echo {name} >> {log_file}\nexit {status}\n"


def pip_line(latest):
    return f"python -m pip install --upgrade zorv-plexa=={latest}"


@pytest.mark.parametrize(
    "current, latest, folders, expected_scripts",
    [
        pytest.param(
            "1.2.0", "v1.4.0", ["v1.1.0", "v1.2.0", "v1.3.0", "v1.4.0", "v1.5.0"],
            ["v1.2.0", "v1.3.0", "v1.4.0"], id="installed-up-to-latest",
        ),
        pytest.param(
            "1.2.0", "1.4.0", ["v1.1.0", "v1.2.0", "v1.3.0", "v1.4.0", "v1.5.0"],
            ["v1.2.0", "v1.3.0", "v1.4.0"], id="latest-without-v",
        ),
        pytest.param(
            "1.9.0", "v1.10.0", ["v1.8.0", "v1.9.0", "v1.10.0", "v1.11.0"],
            ["v1.9.0", "v1.10.0"], id="compared-as-versions",
        ),
        pytest.param(
            "1.2.0", "v1.3.0rc1", ["v1.2.0", "v1.3.0rc1", "v1.3.0", "v1.2.1.dev1"],
            ["v1.2.0", "v1.2.1.dev1", "v1.3.0rc1"], id="pre-releases",
        ),
        pytest.param(
            "1.2.0", "v1.2.0", ["v1.1.0", "v1.2.0", "v1.3.0"], ["v1.2.0"], id="no-update",
        ),
        pytest.param(
            "1.2.0", "v1.4.0", ["vnext", "v1.3.0-old.backup", "v1.3.0"], ["v1.3.0"],
            id="names-that-are-no-version-skipped",
        ),
    ],
)
async def test_scripts_run_in_version_order_then_pip(
    jp_fetch, platform_paths, offer, log_file, current, latest, folders, expected_scripts
):
    for name in random.sample(folders, len(folders)):
        platform_paths.add_release(name, logging_script(name, log_file))
    offer(latest, current)
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert ran(log_file) == expected_scripts + [pip_line(latest)]


async def test_what_is_passed_over(jp_fetch, platform_paths, offer, log_file):
    platform_paths.add_release("v1.2.0", logging_script("v1.2.0", log_file))
    platform_paths.add_release("v1.3.0")  # no script
    (platform_paths.migration_dir / "v1.3.5").write_text(logging_script("file", log_file))
    platform_paths.add_release("v1.4.0").joinpath("other.sh").write_text(
        logging_script("other", log_file)
    )
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert ran(log_file) == ["v1.2.0", pip_line("v1.4.0")]


async def test_failing_script_stops_the_rest_and_pip(jp_fetch, platform_paths, offer, log_file):
    for name, status in [("v1.2.0", 0), ("v1.3.0", 3), ("v1.4.0", 0)]:
        platform_paths.add_release(name, logging_script(name, log_file, status))
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (500, INSTALL_FAILED)
    assert ran(log_file) == ["v1.2.0", "v1.3.0"]


async def test_failing_pip(jp_fetch, platform_paths, offer, log_file, monkeypatch):
    platform_paths.add_release("v1.2.0", logging_script("v1.2.0", log_file))
    monkeypatch.setenv("FAKE_PIP_STATUS", "1")
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (500, INSTALL_FAILED)
    assert ran(log_file) == ["v1.2.0", pip_line("v1.4.0")]


@pytest.mark.parametrize(
    "latest",
    [None, 1.4, 14, True, ["v1.4.0"], "", " v1.4.0", "v1.4.0\n", "v1.4.0; touch x",
     "v1.4.0 --index-url=http://x", "latest", "V1.4.0", "v1.4.0+local", "\u0661.\u0664"],
)
async def test_invalid_latest_runs_nothing(jp_fetch, platform_paths, offer, log_file, latest):
    platform_paths.add_release("v1.2.0", logging_script("v1.2.0", log_file))
    offer(latest)
    expected = {"message": "Invalid latest version from Corvane: " + json.dumps(latest)}
    assert await call(jp_fetch, "POST") == (500, expected)
    assert ran(log_file) == []


@pytest.mark.parametrize("what", ["missing", "a-file"])
async def test_no_migration_folder(jp_fetch, platform_paths, offer, log_file, what):
    if what == "a-file":
        platform_paths.make_migration_dir().rmdir()
        platform_paths.migration_dir.write_text("")
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (500, NO_MIGRATION_DIR)
    assert ran(log_file) == []


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] in "ZX"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("step", ["script", "pip"])
async def test_time_limit_kills_the_step(
    jp_fetch, platform_paths, offer, fake_interpreter, tmp_path, monkeypatch, step
):
    pid_file = tmp_path / "child.pid"
    # The step leaves a child of its own behind; the whole group must go.
    hanging = f"sleep 60 &\necho $! > {pid_file}\nwait\n"
    platform_paths.add_release("v1.2.0", hanging if step == "script" else "exit 0\n")
    if step == "pip":
        fake_interpreter.write_text("#!/bin/bash\n" + hanging)
    monkeypatch.setattr(upgrade_route, "INSTALL_TIMEOUT_SECONDS", 1)
    offer("v1.2.0")
    started = time.monotonic()
    assert await call(jp_fetch, "POST") == (500, INSTALL_FAILED)
    assert time.monotonic() - started < 30
    pid = int(pid_file.read_text())
    for _ in range(50):
        if process_gone(pid):
            break
        time.sleep(0.1)
    assert process_gone(pid)


def test_time_limit_is_fifteen_minutes():
    assert upgrade_route.INSTALL_TIMEOUT_SECONDS == 15 * 60


# --- Real pip, into a throw-away environment, offline -------------------------


def make_wheel(folder, version):
    """A hand-made wheel of zorv-plexa `version` holding one marker module."""
    name = f"zorv_plexa-{version}-py3-none-any.whl"
    dist_info = f"zorv_plexa-{version}.dist-info"
    files = {
        "zorv_plexa_release_marker.py": f"VERSION = {version!r}\n",
        f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: zorv-plexa\nVersion: {version}\n",
        f"{dist_info}/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record.append(f"{path},sha256={digest.decode()},{len(text.encode())}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(folder / name, "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


@pytest.fixture(scope="module")
def wheel_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheels")
    make_wheel(folder, "1.4.0")
    return folder


@pytest.fixture
def throwaway_venv(tmp_path, wheel_folder, monkeypatch):
    venv = tmp_path / "venv"
    subprocess.run([TEST_PYTHON, "-I", "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    monkeypatch.setattr(sys, "executable", str(python))
    # The test server hands its children a PYTHONPATH that reaches the project's
    # own packages; pip must see the throw-away environment alone.
    monkeypatch.delenv("PYTHONPATH", raising=False)
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheel_folder))
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    return python


def installed_version(python):
    probe = "import importlib.metadata as m\ntry:\n print(m.version('zorv-plexa'))\nexcept m.PackageNotFoundError:\n print('-')"
    return subprocess.run([str(python), "-I", "-c", probe], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


async def test_real_pip_installs_and_clears_saved_workspaces(
    jp_fetch, platform_paths, offer, throwaway_venv, tmp_path, monkeypatch
):
    config_dir = tmp_path / "config [1]"
    workspaces = config_dir / "lab" / "workspaces"
    (workspaces / "sub").mkdir(parents=True)
    for name in ["a.jupyterlab-workspace", "b c.jupyterlab-workspace", ".hidden.jupyterlab-workspace",
                 "sub/d.jupyterlab-workspace", "notes.json", "e.jupyterlab-workspace.bak"]:
        (workspaces / name).write_text("{}")
    monkeypatch.setenv("JUPYTER_CONFIG_DIR", str(config_dir))
    platform_paths.make_migration_dir()
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert installed_version(throwaway_venv) == "1.4.0"
    left = sorted(str(p.relative_to(workspaces)) for p in workspaces.rglob("*") if p.is_file())
    assert left == [".hidden.jupyterlab-workspace", "e.jupyterlab-workspace.bak", "notes.json",
                    "sub/d.jupyterlab-workspace"]


async def test_real_pip_without_the_release(jp_fetch, platform_paths, offer, throwaway_venv,
                                            jp_config_dir):
    saved = jp_config_dir / "lab" / "workspaces" / "a.jupyterlab-workspace"
    saved.parent.mkdir(parents=True)
    saved.write_text("{}")
    platform_paths.make_migration_dir()
    offer("v1.5.0")
    assert await call(jp_fetch, "POST") == (500, INSTALL_FAILED)
    assert installed_version(throwaway_venv) == "-"
    assert saved.exists()


async def test_missing_workspace_folder_is_fine(jp_fetch, platform_paths, offer, log_file,
                                                tmp_path, monkeypatch):
    monkeypatch.setenv("JUPYTER_CONFIG_DIR", str(tmp_path / "nowhere"))
    platform_paths.make_migration_dir()
    offer("v1.4.0")
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert ran(log_file) == [pip_line("v1.4.0")]


@pytest.mark.parametrize("method", ["GET", "POST"])
async def test_login_required(jp_fetch, platform_paths, offer, log_file, method):
    platform_paths.add_release("v1.2.0", logging_script("v1.2.0", log_file))
    offer("v1.4.0")
    kwargs = {"method": method, "headers": {"Authorization": ""}}
    if method == "POST":
        kwargs["body"] = b""
    with pytest.raises(HTTPClientError) as err:
        await jp_fetch("zorv-plexa", "corvane", "upgrade", **kwargs)
    assert err.value.code == 403
    assert ran(log_file) == []


# --- The check against the stand-in platform -----------------------------------

ENV_PATH = "/corvane/secret.env"
CHECK_PATH = "/v1/plexa/check-update"
INSTALLED = "v" + importlib.metadata.version("zorv-plexa")
NOT_CHECKED = {"update_required": False, "current_version": INSTALLED, "latest_version": None,
               "message": None}
GOOD_ENV = "CORVANE_APISERVER_URL={addr}\nJWT_TOKEN=sdk-token\n"
UPDATE = (200, dict(NOT_CHECKED, update_required=True, latest_version="v1.4.0"))


def check_failed(message):
    return 500, dict(NOT_CHECKED, message=message)


def with_address(value, address):
    """`value` with "{addr}" in its texts replaced by the platform's address."""
    if isinstance(value, str):
        return value.replace("{addr}", address)
    if isinstance(value, dict):
        return {k: with_address(v, address) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return type(value)(with_address(v, address) for v in value)
    return value


@pytest.mark.parametrize(
    "env, message",
    [
        pytest.param(None, f"No such file: {ENV_PATH}", id="no-file"),
        pytest.param("DIR", f"Invalid env: {ENV_PATH}", id="directory"),
        pytest.param(GOOD_ENV + "# note\n", f"Invalid env: {ENV_PATH}", id="line-without-equals"),
        pytest.param(b"JWT_TOKEN=\xff\n", f"Invalid env: {ENV_PATH}", id="invalid-utf8"),
        pytest.param("OTHER=1\n", f"CORVANE_APISERVER_URL is not defined in env: {ENV_PATH}",
                     id="no-keys"),
        pytest.param("CORVANE_APISERVER_URL=\nJWT_TOKEN=sdk-token\n",
                     f"CORVANE_APISERVER_URL is not defined in env: {ENV_PATH}", id="empty-address"),
        pytest.param("CORVANE_APISERVER_URL={addr}\n",
                     f"JWT_TOKEN is not defined in env: {ENV_PATH}", id="no-token"),
        pytest.param("CORVANE_APISERVER_URL={addr}\nJWT_TOKEN=\n",
                     f"JWT_TOKEN is not defined in env: {ENV_PATH}", id="empty-token"),
    ],
)
async def test_check_stops_at_the_environment_file(jp_fetch, platform_paths, platform, env, message):
    if env == "DIR":
        platform_paths.env_as_directory()
    elif env is not None:
        platform_paths.write_env(with_address(env, platform.address) if isinstance(env, str) else env)
    assert await call(jp_fetch, "GET") == check_failed(message)
    assert await call(jp_fetch, "POST") == (500, {"message": message})
    assert platform.seen() == []


@pytest.mark.parametrize(
    "address, token, answer, expected",
    [
        pytest.param("{addr}", "sdk-token", None, UPDATE, id="update"),
        pytest.param("{addr}///", "sdk-token", None, UPDATE, id="trailing-slashes"),
        pytest.param("http://{addr}/", "sdk-token", None, UPDATE, id="scheme-kept"),
        pytest.param("{addr}/corvane/", "sdk-token",
                     ("/corvane" + CHECK_PATH, 200, {"update_required": False, "latest_version": "v1.2.0"}),
                     (200, dict(NOT_CHECKED, latest_version="v1.2.0")), id="path-prefix"),
        pytest.param("{addr}", "sdk-token",
                     (CHECK_PATH, 200, {"message": "hi", "latest_version": 140, "update_required": "yes",
                                        "x": 1}),
                     (200, dict(NOT_CHECKED, update_required="yes", latest_version=140)),
                     id="values-copied-as-sent"),
        pytest.param("{addr}", "sdk-token", (CHECK_PATH, 503, {"code": "Down", "message": "Back at noon."}),
                     check_failed("Back at noon."), id="error-with-message"),
        pytest.param("{addr}", "sdk-token", (CHECK_PATH, 400, {"message": {"detail": "bad"}}),
                     check_failed({"detail": "bad"}), id="error-message-as-sent"),
        pytest.param("{addr}", "sdk-token", (CHECK_PATH, 500, {"message": ""}),
                     check_failed("Error occurred: GET http://{addr}" + CHECK_PATH),
                     id="error-with-empty-message"),
        pytest.param("{addr}/", "sdk-token", (CHECK_PATH, 404, {"code": "NotFound"}),
                     check_failed("Error occurred: GET http://{addr}" + CHECK_PATH),
                     id="error-without-message"),
        pytest.param("{addr}", "not-a-token", None, check_failed("Invalid or missing token."),
                     id="token-refused"),
        pytest.param("{addr}", "sdk-token", (CHECK_PATH, 200, ["v1.4.0"]),
                     check_failed("Expected a JSON object from GET http://{addr}" + CHECK_PATH
                                  + ", got list"), id="array"),
        pytest.param("{addr}", "sdk-token", (CHECK_PATH, 200, Raw(b"<html>down</html>")),
                     check_failed("Expecting value: line 1 column 1 (char 0)"), id="not-json"),
    ],
)
async def test_check_asks_the_platform(jp_fetch, platform_paths, platform, address, token, answer,
                                       expected):
    platform_paths.write_env(with_address(f"CORVANE_APISERVER_URL={address}\nJWT_TOKEN={token}\n",
                                          platform.address))
    if answer is not None:
        platform.answer("GET", *answer)
    assert await call(jp_fetch, "GET") == with_address(expected, platform.address)
    # Query and header as sent: the installed version with its "v", the file's token.
    assert [(c.path, c.query, c.headers["Authorization"]) for c in platform.seen()] == [
        (answer[0] if answer else CHECK_PATH, [("current_version", INSTALLED)], f"Bearer {token}")
    ]


@pytest.mark.parametrize("body", [None, {"update_required": True}, {"latest_version": "v1.4.0"}])
async def test_check_answer_without_the_values_reaches_the_host(jp_fetch, platform_paths, platform,
                                                                 body):
    platform_paths.write_env(with_address(GOOD_ENV, platform.address))
    platform.answer("GET", CHECK_PATH, 200, body)
    status, answer = await call(jp_fetch, "GET")
    assert status == 500 and "update_required" not in answer


async def test_check_of_a_closed_port(jp_fetch, platform_paths, closed_port):
    platform_paths.write_env(f"CORVANE_APISERVER_URL={closed_port}\nJWT_TOKEN=sdk-token\n")
    status, answer = await call(jp_fetch, "GET")
    assert status == 500
    assert "Connection refused" in answer.pop("message")
    assert answer == {k: v for k, v in NOT_CHECKED.items() if k != "message"}


async def test_check_over_https_is_verified(jp_fetch, platform_paths, tmp_path, monkeypatch):
    ca = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = PlatformServer(tls_context=context).start()
    try:
        platform_paths.write_env(f"CORVANE_APISERVER_URL={server.url}/\nJWT_TOKEN=sdk-token\n")
        status, answer = await call(jp_fetch, "GET")
        assert status == 500 and "CERTIFICATE_VERIFY_FAILED" in answer["message"]
        bundle = tmp_path / "ca.pem"
        ca.cert_pem.write_to_path(str(bundle))
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
        assert await call(jp_fetch, "GET") == UPDATE
        assert len(server.seen("GET", CHECK_PATH)) == 1
    finally:
        server.stop()


async def test_upgrade_through_the_platform(jp_fetch, platform_paths, platform, log_file, monkeypatch):
    """The whole POST: the check with the module's get_version, then the walk and pip."""
    monkeypatch.setattr(upgrade_route, "get_version", lambda: "1.2.0")
    platform.state["plexa_latest"] = "v1.3.0"
    platform_paths.write_env(with_address(GOOD_ENV, platform.address))
    for name in ["v1.1.0", "v1.2.0", "v1.3.0", "v1.4.0"]:
        platform_paths.add_release(name, logging_script(name, log_file))
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert ran(log_file) == ["v1.2.0", "v1.3.0", pip_line("v1.3.0")]
    assert platform.seen()[0].query == [("current_version", "v1.2.0")]
    # "update_required" false changes nothing: the installed release's script runs again.
    platform.state["plexa_latest"] = "v1.2.0"
    assert await call(jp_fetch, "GET") == (200, dict(NOT_CHECKED, current_version="v1.2.0",
                                                     latest_version="v1.2.0"))
    log_file.unlink()
    assert await call(jp_fetch, "POST") == (200, DONE)
    assert ran(log_file) == ["v1.2.0", pip_line("v1.2.0")]
