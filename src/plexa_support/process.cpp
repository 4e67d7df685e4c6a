/*
 * Runs programs with posix_spawn, collects their output, and turns failures into Python
 * exceptions. run_process makes two pipes, has spawn_process start the program in a process group
 * of its own, then alternates waitpid and poll until the program ends or its time is up. A program
 * that cannot start is reported as SpawnError, which raise_spawn_error turns into an OSError; the
 * other raise functions build subprocess exceptions from a result. Those functions and
 * environment_with need the GIL, while the spawning and waiting touch no Python object and can go
 * without it.
 */
#include "plexa/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "plexa/class_layer.hpp"

extern char **environ;

namespace plexa {

SpawnError::SpawnError(int error_number, std::string program)
    : std::runtime_error(std::string(strerror(error_number)) + ": '" + program + "'"),
      error_number(error_number),
      program(std::move(program)) {}

// Entries of the current environment named in `extra` are left out and the new ones appended: with
// PATH=/a set and extra {PATH, /b}, the result holds PATH=/b alone for that name.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>> &extra) {
    std::vector<std::string> env;
    // os.environb keeps names and values as the bytes the system holds.
    py::dict current(import_attr("os", "environb"));
    for (auto item : current) {
        std::string key = item.first.cast<std::string>();
        bool replaced = false;
        for (const auto &kv : extra) replaced = replaced || kv.first == key;
        if (!replaced) env.push_back(key + "=" + item.second.cast<std::string>());
    }
    for (const auto &kv : extra) env.push_back(kv.first + "=" + kv.second);
    return env;
}

namespace {

// Owns one descriptor, -1 for none. close_now resets it, so the destructor does not close a number
// the system may have given out again.
struct Fd {
    int fd = -1;
    ~Fd() { close_now(); }
    void close_now() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads what is available on `fd` into `sink`; false at end of file or on error.
bool drain(int fd, std::string &sink) {
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Empty for now, with a writer still there. Needs O_NONBLOCK: a blocking read would wait
        // here instead, past any timeout.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Counts as Python's subprocess does: exit 3 gives 3, death by SIGKILL gives -9.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string> &argv, const std::vector<std::string> &env, const Stdio &stdio,
                    const std::string &cwd) {
    if (argv.empty()) throw std::invalid_argument("spawn_process: empty argument list");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {stdio.in, stdio.out, stdio.err};
    // dup2 clears close-on-exec on the copy, so pipe ends opened with O_CLOEXEC still reach the
    // program as 1 and 2.
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == Stdio::NUL_DEVICE) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target ? O_WRONLY : O_RDONLY, 0);
        } else if (fds[target] != Stdio::INHERIT) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        }
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // The mask and ignored signals would otherwise carry over from the caller; Python ignores
    // SIGPIPE, for one.
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    // Group 0 means a new group numbered as the child's pid, which run_process relies on to kill
    // by -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // An empty `env` means the caller's environment, not a program without one.
    char **child_env = env.empty() ? environ : envp.data();

    pid_t pid = 0;
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), child_env)
                 : posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), child_env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw SpawnError(rc, argv[0]);
    return pid;
}

// A failing exit code is no exception here, it is left in the result. A timeout of 0 or less sets
// no limit; one that runs out sets timed_out and keeps the output read so far.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
    Fd out_read, out_write, err_read, err_write;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, argv[0]);
    out_read.fd = fds[0];
    out_write.fd = fds[1];
    if (pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, argv[0]);
    err_read.fd = fds[0];
    err_write.fd = fds[1];

    Stdio stdio;
    stdio.out = out_write.fd;
    stdio.err = err_write.fd;
    const pid_t pid = spawn_process(argv, options.env, stdio, options.cwd);
    // While this process holds the write ends, the pipes cannot reach end of file.
    out_write.close_now();
    err_write.close_now();
    fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
    fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    auto start = std::chrono::steady_clock::now();
    // Readable once the program has ended (Linux 5.3 and later); without it the end is
    // looked for every few milliseconds.
    Fd ended_fd;
#ifdef SYS_pidfd_open
    ended_fd.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    bool out_open = true, err_open = true;
    int status = 0;
    while (true) {
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) break;
        if (reaped < 0 && errno != EINTR) break;  // not ours to wait for any more
        int wait_ms = ended_fd.fd >= 0 ? 1000 : 5;
        if (options.timeout_seconds > 0) {
            double left = options.timeout_seconds - seconds_since(start);
            if (left <= 0) {
                // The negative pid reaches the whole group, children included unless they left it.
                // The blocking waitpid then reaps the program, so no zombie stays.
                kill(-pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                result.timed_out = true;
                break;
            }
            // Rounded up: 0.0004 s left gives 1 ms, not a 0 that would spin; 0.25 s gives 251.
            if (left * 1000 < wait_ms) wait_ms = static_cast<int>(left * 1000) + 1;
        }
        struct pollfd polled[3];
        int count = 0;
        // A stream at end of file is left out, since poll would report it at once every time
        // round.
        if (out_open) polled[count++] = {out_read.fd, POLLIN, 0};
        if (err_open) polled[count++] = {err_read.fd, POLLIN, 0};
        if (ended_fd.fd >= 0) polled[count++] = {ended_fd.fd, POLLIN, 0};
        if (count == 0) {
            struct timespec pause = {0, wait_ms * 1000000L};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (poll(polled, count, wait_ms) < 0 && errno != EINTR) break;
        if (out_open) out_open = drain(out_read.fd, result.out);
        if (err_open) err_open = drain(err_read.fd, result.err);
    }
    // What the program wrote before it ended; a child it left behind may keep the
    // pipes open, and is not waited for.
    if (out_open) drain(out_read.fd, result.out);
    if (err_open) drain(err_read.fd, result.err);
    result.returncode = decode_status(status);
    return result;
}

// Call with the GIL held; `release` takes it back on the way out, also when SpawnError is thrown.
ProcessResult run_process_nogil(const std::vector<std::string> &argv, const ProcessOptions &options) {
    py::gil_scoped_release release;
    return run_process(argv, options);
}

namespace {

py::list argv_list(const std::vector<std::string> &argv) {
    py::list list;
    for (const auto &a : argv) {
        // Arguments go back to Python as the file system encodes them.
        list.append(py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(a.data(), static_cast<Py_ssize_t>(a.size()))));
    }
    return list;
}

}  // namespace

void raise_spawn_error(const SpawnError &error) {
    py::object program = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        error.program.data(), static_cast<Py_ssize_t>(error.program.size())));
    // Set right before the call that reads it, as the Python call above may change errno. ENOENT
    // comes out as FileNotFoundError.
    errno = error.error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, program.ptr());
    throw py::error_already_set();
}

void raise_timeout_expired(const std::vector<std::string> &argv, double timeout,
                           const ProcessResult &result) {
    py::object kind = import_attr("subprocess", "TimeoutExpired");
    py::object error = kind(argv_list(argv), timeout, py::bytes(result.out), py::bytes(result.err));
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

// Does not look at the return code: the caller decides that it is a failure.
void raise_called_process_error(const std::vector<std::string> &argv, const ProcessResult &result) {
    py::object kind = import_attr("subprocess", "CalledProcessError");
    py::object error =
        kind(result.returncode, argv_list(argv), py::bytes(result.out), py::bytes(result.err));
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace plexa
