"""The resident memory of this process (the server runs in it), for tests that bound what an
input costs.

Under scripts/sanitize.sh the figures mean nothing: AddressSanitizer keeps freed memory in
quarantine and pads every block. There the bounds are not checked (the rest of such a test is)."""
import os

import pytest

SANITIZED = os.environ.get("PLEXA_SANITIZER_RUN") == "1"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def within(grown, bound):
    """Whether memory that grew by `grown` bytes kept within `bound`."""
    return SANITIZED or grown < bound


def peak_reset():
    """Resets the peak resident memory; returns the resident memory now (bytes)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pytest.skip("the peak resident memory cannot be reset here")
    return _status_kib("VmRSS") * 1024


def peak_bytes():
    """The peak resident memory since the last reset (bytes)."""
    return _status_kib("VmHWM") * 1024


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(key)
