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

It is a pytest plugin (tests/conftest.py loads it).
"""
import os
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
    """Whether this process may ignore the modes of files (any of the three capabilities)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("CapEff:"):
                effective = int(line.split()[1], 16)
                return any(effective >> bit & 1 for bit in FILE_RIGHTS)
    raise AssertionError("no CapEff line in /proc/self/status")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "without_root_rights: runs in a process without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and "
        "CAP_FOWNER (a child pytest under setpriv when this one holds them)",
    )


def _outcome(junit_xml):
    """('passed' | 'failed' | 'skipped', message) of the one test case in the child's report."""
    cases = list(ElementTree.parse(junit_xml).getroot().iter("testcase"))
    if len(cases) != 1:
        return "failed", f"the child ran {len(cases)} tests, not one"
    for kind in ("failure", "error"):
        found = cases[0].find(kind)
        if found is not None:
            return "failed", found.get("message", "")
    skipped = cases[0].find("skipped")
    if skipped is not None:
        return "skipped", skipped.get("message", "")
    return "passed", ""


def run_in_child(item):
    """Runs `item` in a child pytest without the file rights; returns its outcome and output."""
    with tempfile.TemporaryDirectory(prefix="zorv-plexa-unprivileged-") as scratch:
        report = os.path.join(scratch, "report.xml")
        env = dict(os.environ)
        # The child's own pipelines cache, in a folder it owns and this process removes.
        env["ZORV_PLEXA_TEMP_DIR"] = os.path.join(scratch, "temp")
        env.pop("PYTEST_ADDOPTS", None)
        command = SETPRIV + [
            sys.executable, "-m", "pytest", item.nodeid, "-vv", "-p", "no:cacheprovider", "--runxfail",
            f"--basetemp={os.path.join(scratch, 'basetemp')}", f"--junitxml={report}",
        ]
        done = subprocess.run(command, cwd=item.config.rootpath, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CHILD_TIMEOUT)
        output = done.stdout.decode(errors="replace")
        if not os.path.exists(report):
            return "failed", f"the child pytest ended with {done.returncode} and wrote no report", output
        outcome, message = _outcome(report)
        if outcome == "passed" and done.returncode != 0:
            outcome, message = "failed", f"the child pytest ended with {done.returncode}"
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
