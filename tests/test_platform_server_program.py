"""The stand-in platform run as a program, as the README shows it."""

import re
import signal
import subprocess
import sys
from pathlib import Path

import requests

PROGRAM = Path(__file__).with_name("platform_server.py")


def test_serves_until_interrupted():
    process = subprocess.Popen(
        [sys.executable, str(PROGRAM), "--port", "0"], stdout=subprocess.PIPE, text=True
    )
    try:
        url = re.search(r"at (http://127\.0\.0\.1:\d+)$", process.stdout.readline().strip()).group(1)
        email, password = re.search(r"email (\S+), password (\S+)$", process.stdout.readline().strip()).groups()
        answer = requests.post(f"{url}/api/v1/auth/login", json={"email": email, "password": password}, timeout=10)
        token = answer.json()["access_token"]
        workspaces = requests.get(
            f"{url}/api/v1/workspaces", headers={"Authorization": f"Bearer {token}"}, timeout=10
        )
        assert workspaces.json()["workspaces"][0]["workspace_role"] == "admin"
    finally:
        process.send_signal(signal.SIGINT)
        assert process.wait(10) == 0
    assert process.stdout.read() == "Ctrl-C stops it.\n"
