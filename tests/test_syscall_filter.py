"""The import, the export and the removal where newer system calls are refused, as in a
container: a seccomp filter answers EPERM (systemd-nspawn, older container profiles) or ENOSYS
(an old kernel) for openat2, renameat2 and pidfd_open; and where /proc is missing too.

Each case below runs a child pytest through tests/syscall_filter.py (and, where /proc goes,
in a mount namespace of its own with an empty /proc), without root's rights over files as a
Jupyter server runs, on a list of the suite's tests of nested folders, links and removal. The
tests further down run only in such a child: they show that its filter is on, and that deep
members cost what tar's work costs there too."""
import errno
import os
import shutil
import subprocess
import sys
import time
from http import HTTPStatus

import pytest

import syscall_filter
from cache_archives import dir_member, entry_member, file_member, fitting_archive, hardlink_member, tar_bytes, tree
from memory import SANITIZED, within
from test_intake_route import kernel  # noqa: F401  (the fixture)
from test_intake_route import PIPELINES, answer, measured_import, post_import, read_below, tar_seconds
from test_store_unpacker import COSTLY, TOO_LARGE_CODE, unpack
from unprivileged import SETPRIV, child_pytest, holds_root_rights

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syscall_filter.py")
PROC_HIDDEN = "PLEXA_PROC_HIDDEN"  # set for a child whose /proc is an empty folder
HERE = "tests/test_syscall_filter.py"

# The suite's tests of nested folders, links and removal, and what starts a program, run in
# each filtered child; with those below that run only there.
FILTERED_TESTS = [
    f"{HERE}::test_the_filter_is_on",
    f"{HERE}::test_deep_members_cost_what_tar_spends",
    "tests/test_readonly_folders.py",
    "tests/test_store_unpacker.py::test_success_replaces_destination",
    "tests/test_store_unpacker.py::test_hostile_members_are_refused",
    "tests/test_store_unpacker.py::test_harmless_forms_are_unpacked",
    "tests/test_store_unpacker.py::test_deep_archive_under_a_low_open_files_limit",
    "tests/test_store_unpacker.py::test_paths_as_long_as_the_system_takes_leave_the_working_directory",
    "tests/test_store_unpacker.py::test_many_small_files_unpack_as_tar_does",
    "tests/test_intake_route.py::test_hostile_archives_through_the_endpoint",
    "tests/test_intake_route.py::test_deep_archive_gets_the_threads_answer",
    # the deep rows (the wide names' row costs libarchive's reading of headers, the same either way)
    "tests/test_intake_route.py::test_deep_paths_and_links_cost_what_tar_spends"
    "[3,000 files alternating between two folders 2,000 levels deep]",
    "tests/test_intake_route.py::test_deep_paths_and_links_cost_what_tar_spends"
    "[3,000 hard links through a symbolic link to a file 2,000 levels deep]",
    "tests/test_intake_route.py::test_deep_paths_and_links_cost_what_tar_spends[3,000 links whose targets are 4,095 bytes]",
    "tests/test_intake_route.py::test_round_trip_in_export_layout",
    "tests/test_intake_route.py::test_round_trip_through_export_and_import",
    "tests/test_purge_route.py::test_trees_deeper_than_the_open_files_limit",
    "tests/test_volume_delta_route.py::test_run_outcome",
]
# Without /proc: the tests of folders that keep their owner out (a 0000 folder is given its
# owner's rights without /proc/self/fd), of the permission bits (the umask is not read from
# /proc/self/status), and of the layout worker's memory limit (its memory is not read from
# /proc/<pid>/statm). The suite's other tests read /proc themselves.
WITHOUT_PROC_TESTS = [
    f"{HERE}::test_proc_is_hidden",
    f"{HERE}::test_layout_memory_limit_without_proc",
    "tests/test_readonly_folders.py::test_imported_replaced_and_cleared",
    "tests/test_readonly_folders.py::test_the_import_folder_itself_stays_its_owners",
    "tests/test_readonly_folders.py::test_every_removal_deletes_folders_of_any_mode",
    "tests/test_store_unpacker.py::test_permission_bits_are_those_the_header_declares",
    "tests/test_store_unpacker.py::test_success_replaces_destination",
]
HIDE_PROC = ["unshare", "--mount", "--propagation", "private", "--",
             "sh", "-c", 'mount -t tmpfs -o size=64k,mode=0555 none /proc && exec "$@"', "sh"]


def refused(refusal, calls):
    """The command prefix that runs the rest with `calls` answering `refusal` (those of them
    that this architecture has a profile refuse), without root's rights over files."""
    known = syscall_filter.available_calls()
    if "openat2" not in known:
        pytest.skip(f"the filter helper knows no system call numbers of {os.uname().machine}")
    calls = [call for call in calls if call in known]
    prefix = [sys.executable, HELPER, "--errno", refusal, "--calls", ",".join(calls), "--"]
    return prefix + (SETPRIV if holds_root_rights() else [])


def check_child(request, tests, prefix, env=None, proofs=()):
    """Runs `tests` in a child pytest started through `prefix`: every case passes (none fails,
    and the `proofs` pass rather than skip)."""
    cases, output, returncode = child_pytest(request.config.rootpath, tests, prefix, env=env)
    assert cases is not None, output
    failed = [case for case in cases if case[1] == "failed"]
    assert failed == [] and returncode == 0, output
    for proof in proofs:
        assert [outcome for name, outcome, _ in cases if name.endswith(proof)] == ["passed"], output
    return cases


@pytest.mark.timeout(900)
@pytest.mark.parametrize("refusal", ["EPERM", "ENOSYS"])
def test_import_export_and_removal_where_newer_calls_are_refused(request, refusal):
    check_child(request, FILTERED_TESTS, refused(refusal, syscall_filter.NEWER_CALLS),
                proofs=["::test_the_filter_is_on",
                        "::test_deep_members_cost_what_tar_spends[1,999 nested folder members]"])


@pytest.mark.timeout(600)
@pytest.mark.parametrize("calls", [[], ["fchmodat2", *syscall_filter.NEWER_CALLS]],
                         ids=["fchmodat2 there", "fchmodat2 and the newer calls refused too"])
def test_import_and_removal_without_proc(request, calls):
    if SANITIZED:
        # LeakSanitizer reads /proc/<pid>/task as any instrumented program ends, and ends it
        # with status 1 where it cannot ("LeakSanitizer has encountered a fatal error"),
        # detect_leaks=0 or not: the child pytest would fail however its cases went. The
        # plain suite runs these.
        pytest.skip("a program that preloads the sanitizer's runtime cannot end well without /proc")
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here (it takes root)")
    prefix = refused("EPERM", calls) if calls else [*(SETPRIV if holds_root_rights() else [])]
    check_child(request, WITHOUT_PROC_TESTS, prefix + HIDE_PROC, env={PROC_HIDDEN: "1"},
                proofs=["::test_proc_is_hidden", "::test_layout_memory_limit_without_proc[past the limit]"])


# ---- run only in a filtered child ----------------------------------------------------------


def filter_in_place(*calls):
    found = syscall_filter.refused_calls()
    if found is None or not set(calls) <= set(found[1]):
        pytest.skip(f"runs in a child whose seccomp filter refuses {', '.join(calls)}")
    return getattr(errno, found[0])


def test_the_filter_is_on(tmp_path):
    refusal = filter_in_place("openat2")
    calls = syscall_filter.refused_calls()[1]
    assert {name: syscall_filter.call(name, tmp_path) for name in calls} == {name: refusal for name in calls}


def test_proc_is_hidden():
    if not os.environ.get(PROC_HIDDEN):
        pytest.skip("runs in a child without /proc")
    assert not os.path.exists("/proc/self")


def cycling(count, folders, depth):
    """`count` files cycling among `folders` folders `depth` levels deep, which part at the root."""
    names = [f"{i:02d}" if folders > 26 else chr(ord("a") + i) for i in range(folders)]
    return [file_member("component-a/" + f"{names[i % folders]}/" * depth + f"f{i}", b"deep")
            for i in range(count)]


def parting_at_the_leaf(count, folders, depth):
    """A chain of `depth` folder members, `folders` folder members at its end, and `count` files
    cycling among those (each folder made by its own member, as tar makes it in one call)."""
    chain = ["component-a/" + "/".join(["d"] * level) for level in range(1, depth + 1)]
    leaves = [f"{chain[-1]}/{j:03d}" for j in range(folders)]
    return [*(dir_member(path) for path in chain + leaves),
            *(file_member(f"{leaves[i % folders]}/f{i}", b"deep") for i in range(count))]


def linked(count, files, depth):
    """`count` hard links to `files` files, each `depth` levels deep in a folder of its own."""
    far = ["component-a/" + f"{chr(ord('a') + j)}/" * depth + "f" for j in range(files)]
    return [*(file_member(path, b"deep") for path in far), *(hardlink_member(f"h{i}", far[i % files])
                                                                for i in range(count))]


def chains(count, depth):
    """`count` chains of `depth` nested folder members (each folder's mode set after its contents)."""
    return [dir_member("component-a/" + "/".join([chr(ord("a") + c)] * level), mode=0o750)
            for c in range(count) for level in range(1, depth + 1)]


# Without openat2 a member's folder is opened in one call with its path, and checked to be the
# folder the import made there, as tar opens it: at most 1.5 times tar's time plus a second.
# (members, a file to read back or a folder to find, and what it holds)
DEEP_SHAPES = {
    "3,000 files cycling among 20 folders 2,000 levels deep":
        (lambda: cycling(3000, 20, 2000), ("component-a/" + "t/" * 2000 + "f2999", b"deep")),
    "3,000 hard links to 20 files 2,000 levels deep":
        (lambda: linked(3000, 20, 2000), ("h2999", b"deep")),
    "1,999 nested folder members": (lambda: chains(1, 1999), ("component-a/" + "/".join(["a"] * 1999), None)),
    # more folders than any cache of descriptors holds, parting near the leaf
    "3,000 files cycling among 200 folders that part 1,995 levels deep":
        (lambda: parting_at_the_leaf(3000, 200, 1995), ("component-a/" + "d/" * 1995 + "199/f2999", b"deep")),
}


@pytest.mark.parametrize("members, check", DEEP_SHAPES.values(), ids=DEEP_SHAPES.keys())
async def test_deep_members_cost_what_tar_spends(jp_fetch, kernel, tmp_path, members, check):  # noqa: F811
    filter_in_place("openat2")
    archive = fitting_archive(*members())
    dest = PIPELINES / f"pipeline-{kernel}"
    try:
        tar, took = [], []
        # the better of two runs, so that a moment's load elsewhere decides nothing
        while len(took) < 2 and (not took or min(took) >= 1.5 * min(tar) + 1):
            tar.append(tar_seconds(archive, tmp_path / f"by-tar-{len(tar)}"))
            code, response, seconds, growth = await measured_import(jp_fetch, kernel, archive)
            took.append(seconds)
            assert (code, answer(response)["message"]) == (200, "Success.")
            assert within(growth, 256 << 20), growth
            path, data = check
            if data is None:
                fd = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    assert oct(os.stat(path, dir_fd=fd).st_mode & 0o7777) == "0o750"
                finally:
                    os.close(fd)
            else:
                assert read_below(dest, path) == data
            code, _ = await post_import(jp_fetch, [("kernel_id", kernel)], [("cache_archive", "a.tar.gz",
                                                                              fitting_archive())])
            assert code == 200
            assert "component-b/deep/result.txt" in tree(dest)
        # instrumented by the sanitizer, the import's own code runs several times slower than tar
        assert SANITIZED or min(took) < 1.5 * min(tar) + 1, (took, tar)
    finally:
        subprocess.run(["rm", "-rf", str(dest)], check=True)  # deeper than Python's own walks go


@pytest.mark.parametrize("code, limit", [(COSTLY, 64 << 20), ("x = 2", 1 << 20)],
                         ids=["past the limit", "as it starts"])
def test_layout_memory_limit_without_proc(tmp_path, monkeypatch, code, limit):
    # the server cannot read the worker's memory: the worker ends itself past the limit
    if not os.environ.get(PROC_HIDDEN):
        pytest.skip("runs in a child without /proc")
    from zorv_plexa.server.misc import store_unpacker

    monkeypatch.setattr(store_unpacker, "LAYOUT_MEMORY_LIMIT", limit)
    dest = tmp_path / "pipelines" / "pipeline-k"
    began = time.monotonic()
    thread = unpack(tar_bytes([entry_member({"a": {"code": code}}), file_member("component-a/f", b"1")]), dest)
    assert (thread.status_code, thread.err_msg, thread.laid_out) == (
        HTTPStatus.INTERNAL_SERVER_ERROR, TOO_LARGE_CODE.format("a"), [])
    assert time.monotonic() - began < 10
