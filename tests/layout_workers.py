"""The layout workers of the code check (isort and black in a process of their own), as seen from
the process that runs the server, and codes that keep black busy."""
import psutil

from memory import SANITIZED

# Under scripts/sanitize.sh the worker runs on the sanitizer's allocator, Python's objects too:
# measured here, it starts in 0.6 s (0.3 s elsewhere) and lays out a code 2.4 to 2.8 times slower
# (the 20 magics of test_layout_cut_off 7.6 s, four 999-token chains 12.8 s, 80 magics 76 s).
# There the layout's deadlines, and the times that tests give it, are this many times longer,
# so that what ends before a deadline or after it elsewhere does so there too.
LAYOUT_SLOWDOWN = 3 if SANITIZED else 1


def child_pids(parent=None):
    """The processes whose parent is `parent` (this process by default), zombies included: a worker
    that ended but was not reaped is left behind too."""
    return {child.pid for child in (parent or psutil.Process()).children()}


def layout_workers(parent=None):
    """The running layout worker processes whose parent is `parent` (this process by default)."""
    workers = []
    for child in (parent or psutil.Process()).children():
        try:
            if any("layout_worker" in part for part in child.cmdline()):
                workers.append(child)
        except psutil.Error:  # ended meanwhile, or a zombie
            pass
    return workers


def magics_among_statements(magics):
    """`magics` line magics before 100 times as many short statements: IPython reads the whole cell
    again for each magic that black masks, so black's time grows with their product (20 magics:
    about 3 s; 80: about 29 s), while the weight counts the magics' square over 64 and the
    statements' tokens (80 magics: 25,100)."""
    return "%time x\n" * magics + "x = 1\n" * (100 * magics)
