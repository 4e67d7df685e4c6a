"""The resident memory of this process (the server runs in it), for tests that bound what an
input costs.

Under scripts/sanitize.sh the figures mean nothing: AddressSanitizer keeps freed memory in
quarantine and pads every block. There the bounds are not checked (the rest of such a test is)."""
import os

SANITIZED = os.environ.get("PLEXA_SANITIZER_RUN") == "1"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def within(grown, bound):
    """Whether memory that grew by `grown` bytes kept within `bound`."""
    return SANITIZED or grown < bound
