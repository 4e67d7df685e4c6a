"""Running a program where newer system calls are refused, as in a container.

Container runtimes and systemd-nspawn install a seccomp filter before they start the
container's first program: a call that their profile does not know, or blocks, answers EPERM
(systemd-nspawn's answer for openat2; container runtimes' default profiles gave it before they
learnt the call), and an old kernel answers ENOSYS. This helper does the same: it sets
no_new_privs, installs a filter of a few BPF instructions that answers the chosen errno for the
chosen calls (checking the architecture first, as runtimes do: the call numbers are those of
this machine's architecture, and a call made under another one is refused too), and then
execs the program, which keeps the filter with everything it starts.

    python tests/syscall_filter.py --errno EPERM [--calls openat2,renameat2,pidfd_open] -- PROGRAM ARGS...

`refused_calls()` tells a process started so what its filter refuses (it sets
PLEXA_REFUSED_SYSCALLS="<errno name>:<call>,<call>" for it), and `call()` makes a call
itself, so that a test can show the filter is on.
"""
import argparse
import ctypes
import errno
import os
import platform
import struct
import sys

ENVIRONMENT = "PLEXA_REFUSED_SYSCALLS"

# AUDIT_ARCH_* of linux/audit.h, and the numbers of the calls this helper refuses there. On
# aarch64 the C library makes every rename with renameat2: a profile cannot refuse it there.
ARCHITECTURES = {
    "x86_64": (0xC000003E, {"openat2": 437, "renameat2": 316, "pidfd_open": 434, "clone3": 435, "fchmodat2": 452}),
    "aarch64": (0xC00000B7, {"openat2": 437, "pidfd_open": 434, "clone3": 435, "fchmodat2": 452}),
}
NEWER_CALLS = ("openat2", "renameat2", "pidfd_open")
X32_SYSCALL_BIT = 0x40000000

# linux/filter.h, linux/seccomp.h, linux/prctl.h
BPF_LD_W_ABS = 0x20
BPF_JMP_JEQ_K = 0x15
BPF_JMP_JGE_K = 0x35
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_MODE_FILTER = 2
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
NR_OFFSET, ARCH_OFFSET = 0, 4  # in struct seccomp_data


def available_calls():
    """The calls this helper can refuse on this machine's architecture (empty: none)."""
    return dict(ARCHITECTURES.get(platform.machine(), (None, {}))[1])


def program(calls, refusal):
    """The BPF instructions (code, jt, jf, k) of a filter that answers `refusal` (an errno) for
    the system calls numbered `calls`, and for any call of another architecture."""
    arch, _ = ARCHITECTURES[platform.machine()]
    deny = SECCOMP_RET_ERRNO | refusal
    steps = [(BPF_LD_W_ABS, 0, 0, ARCH_OFFSET), (BPF_JMP_JEQ_K, 1, 0, arch), (BPF_RET_K, 0, 0, deny),
             (BPF_LD_W_ABS, 0, 0, NR_OFFSET)]
    if platform.machine() == "x86_64":
        steps.append((BPF_JMP_JGE_K, len(calls) + 1, 0, X32_SYSCALL_BIT))  # the x32 calls: refused
    for i, number in enumerate(calls):
        steps.append((BPF_JMP_JEQ_K, len(calls) - i, 0, number))  # to the refusal below the allow
    steps += [(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW), (BPF_RET_K, 0, 0, deny)]
    return steps


def install(names, refusal):
    """Installs the filter in this process (and so in everything it starts from now on)."""
    numbers = available_calls()
    unknown = [name for name in names if name not in numbers]
    if unknown:
        raise OSError(errno.ENOTSUP, f"cannot refuse {', '.join(unknown)} on {platform.machine()}")
    steps = program([numbers[name] for name in names], refusal)
    buffer = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *step) for step in steps))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    prog = Program(len(steps), ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def refused_calls():
    """(errno name, [calls]) that the filter of this process refuses, as the helper that started
    it says; None when it was not started so."""
    value = os.environ.get(ENVIRONMENT)
    if not value:
        return None
    name, _, calls = value.partition(":")
    return name, calls.split(",")


def call(name, folder):
    """Makes the call `name` through the C library's syscall(), harmlessly (openat2 opens
    `folder`, renameat2 exchanges two names missing in it, pidfd_open opens this process):
    0, or the errno it answered."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    number = ctypes.c_long(available_calls()[name])
    at_cwd = ctypes.c_int(-100)
    if name == "openat2":
        how = struct.pack("=QQQ", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, 0, 0)  # struct open_how
        fd = libc.syscall(number, at_cwd, ctypes.c_char_p(os.fsencode(folder)), ctypes.c_char_p(how),
                          ctypes.c_size_t(len(how)))
    elif name == "renameat2":
        missing = [ctypes.c_char_p(os.fsencode(os.path.join(folder, n))) for n in ("missing-a", "missing-b")]
        fd = libc.syscall(number, at_cwd, missing[0], at_cwd, missing[1], ctypes.c_uint(2))  # RENAME_EXCHANGE
        return ctypes.get_errno() if fd < 0 else 0
    else:
        fd = libc.syscall(number, ctypes.c_int(os.getpid()), ctypes.c_uint(0))
    if fd < 0:
        return ctypes.get_errno()
    os.close(fd)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--errno", required=True, choices=["EPERM", "ENOSYS", "EACCES"],
                        help="the answer of a refused call")
    parser.add_argument("--calls", default=",".join(NEWER_CALLS),
                        help="the calls to refuse, by name (those of this architecture that the helper knows)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- the program and its arguments")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program to run")
    names = [name for name in args.calls.split(",") if name]
    os.environ[ENVIRONMENT] = f"{args.errno}:{','.join(names)}"
    install(names, getattr(errno, args.errno))
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
