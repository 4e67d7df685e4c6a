import platform
import sys
from collections import namedtuple

import pytest

from zorv_plexa.common import host_profile
from zorv_plexa.common.host_profile import HostProfile

Uname = namedtuple("Uname", "system node release version machine processor")


def profile(monkeypatch, system, executable, machine="x86_64"):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "uname", lambda: Uname(system, "n", "r", "v", machine, "p"))
    monkeypatch.setattr(sys, "executable", executable)
    return HostProfile()


@pytest.mark.parametrize(
    "system, executable, product",
    [
        ("Darwin", "/Applications/Plexa.app/Contents/Resources/zorv-plexa-venv/bin/python", "desktop"),
        ("Darwin", "/Users/ann_1/Applications/Plexa.app/Contents/Resources/zorv-plexa-venv/bin/python", "desktop"),
        ("Darwin", "/Users/ann/Library/Plexa/miniconda3/bin/python", "desktop"),
        ("Darwin", "/Users/ann.b/Library/Plexa/miniconda3/bin/python", "whl"),
        ("Darwin", "/home/ann/.config/Plexa/miniconda3/bin/python", "whl"),
        ("Windows", r"C:\Plexa\resources\zorv-plexa-venv\Scripts\python.exe", "desktop"),
        ("Windows", r"D:\Users\ann\Plexa\resources\zorv-plexa-venv\Scripts\python.exe", "desktop"),
        ("Windows", r"C:\Users\ann\AppData\Roaming\Plexa\miniconda3\python.exe", "desktop"),
        ("Windows", r"c:\Users\ann\AppData\Roaming\Plexa\miniconda3\python.exe", "whl"),
        ("Windows", r"C:\Users\ann-b\AppData\Roaming\Plexa\miniconda3\python.exe", "whl"),
        ("Windows", r"C:\Users\ann\AppData\Roaming\Plexa\miniconda3\python3.exe", "whl"),
        ("Linux", "/opt/Plexa/resources/zorv-plexa-venv/bin/python", "desktop"),
        ("Linux", "/opt/Plexa/resources/zorv-plexa-venv/bin/python3.10", "whl"),
        ("Linux", "/home/ann/.config/Plexa/miniconda3/bin/python", "desktop"),
        ("Linux", "/home/a b/.config/Plexa/miniconda3/bin/python", "whl"),
        ("Linux", "/root/.config/Plexa/miniconda3/bin/python", "whl"),
        ("Linux", "/Users/ann/Library/Plexa/miniconda3/bin/python", "whl"),
        ("Linux", "x/opt/Plexa/resources/zorv-plexa-venv/bin/python", "whl"),
        ("Linux", "", "whl"),
        ("FreeBSD", "/opt/Plexa/resources/zorv-plexa-venv/bin/python", "whl"),
    ],
)
def test_product_type(monkeypatch, system, executable, product):
    assert profile(monkeypatch, system, executable).product_type == product


@pytest.mark.parametrize(
    "system, machine, os_name, arch",
    [
        ("Darwin", "arm64", "mac", "arm64"),
        ("Windows", "AMD64", "windows", "x86_64"),
        ("Linux", "x86_64", "linux", "x86_64"),
        ("Linux", "aarch64", "linux", "aarch64"),
        ("FreeBSD", "amd64", "freebsd", "amd64"),
    ],
)
def test_os_and_arch(monkeypatch, system, machine, os_name, arch):
    p = profile(monkeypatch, system, "/usr/bin/python", machine)
    assert (p.os, p.arch) == (os_name, arch)


def test_dict_form_and_read_only(monkeypatch):
    p = profile(monkeypatch, "Linux", "/home/ann/.config/Plexa/miniconda3/bin/python")
    assert list(dict(p)) == ["os", "arch", "py_version", "product_type"]
    assert dict(p) == {
        "os": "linux",
        "arch": "x86_64",
        "py_version": f"{sys.version_info.major}.{sys.version_info.minor}",
        "product_type": "desktop",
    }
    assert p.py_version.count(".") == 1
    assert list(p) == list(p)
    with pytest.raises(AttributeError):
        p.os = "mac"


def test_pattern_texts():
    assert host_profile.REGEX_LINUX_EXECUTABLE_OLD == "/opt/Plexa/resources/zorv-plexa-venv/bin/python"
    assert host_profile.REGEX_WIN_EXECUTABLE_NEW == (
        r"[A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Plexa\\miniconda3\\python\.exe"
    )


@pytest.mark.parametrize(
    "system, executable, os_name, product",
    [
        # An interpreter path with a byte that is not UTF-8 (a surrogate escape in Python).
        ("Linux", "/home/ann/.config/Plexa/miniconda3/bin/python\udcff", "linux", "whl"),
        ("Linux", "/opt/Plexa/resources/zorv-plexa-venv/bin/\udcffpython", "linux", "whl"),
        ("Darwin", "/Users/\udce9/Library/Plexa/miniconda3/bin/python", "mac", "whl"),
        # System names are lower-cased beyond ASCII, as str.lower does.
        ("ÄRCHOS", "/opt/Plexa/resources/zorv-plexa-venv/bin/python", "ärchos", "whl"),
        ("ΣYSTEM\udcff", "/usr/bin/python", "σystem\udcff", "whl"),
        ("DARWIN", "/Users/ann/Library/Plexa/miniconda3/bin/python", "mac", "desktop"),
        ("Linux", None, "linux", "whl"),
    ],
)
def test_names_and_paths_beyond_utf8(monkeypatch, system, executable, os_name, product):
    p = profile(monkeypatch, system, executable, machine="x86_64\udcff")
    assert (p.os, p.product_type, p.arch) == (os_name, product, "x86_64\udcff")
