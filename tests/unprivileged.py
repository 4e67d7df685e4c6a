"""Tests run as a Jupyter server runs: as its user, without root's rights over files.

Root ignores modes (a folder of mode 0555 can be filled and emptied by root only), and the
suite usually runs as root. A test marked `without_root_rights` runs in a process that holds
none of CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER: in this one when it holds none
of them already (a run as a user, or `scripts/test.sh --without-root-rights`), else in a child
pytest that drops them with util-linux's `setpriv` and runs that one test, fixtures and server
included (this process sets up none of its fixtures). The child keeps root's user id, so what it makes belongs to it as a user's files
belong to the user.

The test passes, fails or is skipped as the child's run of it does; its output is shown when
it fails. A strict xfail mark applies to the child's outcome (the child runs with
`--runxfail`, so a test that passes there passes here and breaks the mark).

It is a pytest plugin (tests/conftest.py loads it). `child_pytest` runs a list of tests in a
child pytest started through any command (tests/test_syscall_filter.py runs them under a
seccomp filter) and reads their outcomes from its report.
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import pytest

# Capability numbers (linux/capability.h) and setpriv's names for them.
FILE_RIGHTS = {1: "dac_override", 2: "dac_read_search", 3: "fowner"}
_DROPPED = ",".join("-" + name for name in FILE_RIGHTS.values())
# The bounding set and the inheritable set both: for root, what a program it starts may hold is
# the union of the two.
SETPRIV = ["setpriv", f"--bounding-set={_DROPPED}", f"--inh-caps={_DROPPED}"]

CHILD_TIMEOUT = 900  # seconds for the child's run of one test


def holds_root_rights():
    """Whether this process may ignore the modes of files (any of the three capabilities).
    Asked of the kernel (capget), not of /proc, which a sandbox may lack."""
    header = struct.pack("=Ii", 0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this process
    data = ctypes.create_string_buffer(2 * 12)  # two struct __user_cap_data_struct
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.capget(ctypes.c_char_p(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    effective = struct.unpack_from("=I", data.raw)[0]  # the first 32 capabilities' effective set
    return any(effective >> bit & 1 for bit in FILE_RIGHTS)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "without_root_rights: runs in a process without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and "
        "CAP_FOWNER (a child pytest under setpriv when this one holds them)",
    )


def _cases(junit_xml):
    """[(test id, 'passed' | 'failed' | 'skipped', message)] of the test cases in a child's report."""
    out = []
    for case in ElementTree.parse(junit_xml).getroot().iter("testcase"):
        name = f"{case.get('classname')}::{case.get('name')}"
        for kind, outcome in (("failure", "failed"), ("error", "failed"), ("skipped", "skipped")):
            found = case.find(kind)
            if found is not None:
                out.append((name, outcome, found.get("message", "")))
                break
        else:
            out.append((name, "passed", ""))
    return out


def child_pytest(rootpath, tests, prefix=(), env=None, timeout=CHILD_TIMEOUT):
    """Runs pytest on `tests` (node ids, relative to `rootpath`) in a child process started
    through `prefix` (a command that runs the rest, such as setpriv), with its own pipelines
    cache, temporary folders and report, and `env` added to this process's environment.
    Returns (its test cases as _cases gives them, None when it wrote no report; its output;
    its exit status)."""
    with tempfile.TemporaryDirectory(prefix="zorv-plexa-child-") as scratch:
        report = os.path.join(scratch, "report.xml")
        child_env = dict(os.environ, **(env or {}))
        # The child's own pipelines cache, in a folder it owns and this process removes.
        child_env["ZORV_PLEXA_TEMP_DIR"] = os.path.join(scratch, "temp")
        child_env.pop("PYTEST_ADDOPTS", None)
        command = [
            *prefix, sys.executable, "-m", "pytest", *tests, "-vv", "-p", "no:cacheprovider", "--runxfail",
            f"--basetemp={os.path.join(scratch, 'basetemp')}", f"--junitxml={report}",
        ]
        done = subprocess.run(command, cwd=rootpath, env=child_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        cases = _cases(report) if os.path.exists(report) else None
        return cases, done.stdout.decode(errors="replace"), done.returncode


def run_in_child(item):
    """Runs `item` in a child pytest without the file rights; returns its outcome and output."""
    cases, output, returncode = child_pytest(item.config.rootpath, [item.nodeid], SETPRIV)
    if cases is None:
        return "failed", f"the child pytest ended with {returncode} and wrote no report", output
    if len(cases) != 1:
        return "failed", f"the child ran {len(cases)} tests, not one", output
    _, outcome, message = cases[0]
    if outcome == "passed" and returncode != 0:
        outcome, message = "failed", f"the child pytest ended with {returncode}"
    return outcome, message, output


class InChild(pytest.Item):
    """Stands for a marked test in a process that holds the rights: runs it in the child, and
    sets up none of its fixtures here."""

    def __init__(self, *, test, **kwargs):
        super().__init__(**kwargs)
        self.own_markers = list(test.own_markers)  # its xfail and skip marks apply here
        self.keywords.update(test.keywords)
        self._test_info = test.reportinfo()

    def runtest(self):
        outcome, message, output = run_in_child(self)
        if outcome == "skipped":
            pytest.skip(message)
        if outcome == "failed":
            raise ChildFailed(f"without root's rights: {message}\n{output}")

    def reportinfo(self):
        return self._test_info

    def repr_failure(self, excinfo, style=None):
        if isinstance(excinfo.value, ChildFailed):
            return str(excinfo.value)
        return super().repr_failure(excinfo, style)


class ChildFailed(AssertionError):
    pass


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    if not any(item.get_closest_marker("without_root_rights") for item in items) or not holds_root_rights():
        return
    for i, item in enumerate(items):
        if item.get_closest_marker("without_root_rights") is not None:
            items[i] = InChild.from_parent(item.parent, name=item.name, test=item)
