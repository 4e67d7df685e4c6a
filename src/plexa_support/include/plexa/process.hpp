// Running a program (rsync, rclone, bash, pip) from an argument list: never
// through a shell, in a process group of its own, with a time limit, its output
// captured through close-on-exec pipes.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plexa {
namespace py = pybind11;

struct ProcessResult {
    int returncode = 0;      // exit status, or -N when a signal N ended it (as subprocess reports it)
    bool timed_out = false;  // the time limit passed and the process group was killed
    std::string out;         // standard output, as bytes
    std::string err;         // standard error, as bytes
};

// The program could not be started; `error_number` is the errno (ENOENT: not found).
struct SpawnError : std::runtime_error {
    int error_number;
    std::string program;
    SpawnError(int error_number, std::string program);
};

// "KEY=VALUE" entries: os.environ as it is now (read under the GIL) with `extra` set on top.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>> &extra = {});

struct ProcessOptions {
    std::vector<std::string> env;  // "KEY=VALUE" entries; empty: the environment of the process
    double timeout_seconds = 0;    // <= 0: no limit
    std::string cwd;               // empty: the current directory
};

// The descriptors a started program gets as its standard input, output and error:
// NUL_DEVICE for /dev/null, INHERIT for this process's own.
struct Stdio {
    static constexpr int NUL_DEVICE = -1;
    static constexpr int INHERIT = -2;
    int in = NUL_DEVICE, out = NUL_DEVICE, err = NUL_DEVICE;
};

// Starts argv[0] (looked up on PATH when it holds no "/") with `argv`, the environment `env`
// ("KEY=VALUE" entries; empty: this process's) and the working directory `cwd` (empty: this
// one), in a process group of its own (so that killing the group ends whatever it starts) with
// default signal handling and mask, whatever the server set for itself. Returns its pid;
// throws SpawnError when it cannot be started. Touches no Python object.
pid_t spawn_process(const std::vector<std::string> &argv, const std::vector<std::string> &env, const Stdio &stdio,
                    const std::string &cwd = std::string());

// Runs argv[0] (looked up on PATH when it holds no "/") with `argv`. Standard input is
// /dev/null. The child leads a new process group; past the time limit the whole group is
// killed (SIGKILL) and reaped, and `timed_out` is set. Returns once the program has ended
// (output that a background child of it keeps writing is not waited for). Touches no
// Python object: call it with the GIL released, or use run_process_nogil.
// Throws SpawnError when the program cannot be started.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options);

// run_process with the GIL released for its whole run (the caller holds the GIL).
ProcessResult run_process_nogil(const std::vector<std::string> &argv, const ProcessOptions &options);

// The Python errors of the subprocess module for a run, raised from C++:
// FileNotFoundError / OSError for a SpawnError (errno, strerror, program),
// subprocess.TimeoutExpired(argv, timeout, output, stderr),
// subprocess.CalledProcessError(returncode, argv, output, stderr).
[[noreturn]] void raise_spawn_error(const SpawnError &error);
[[noreturn]] void raise_timeout_expired(const std::vector<std::string> &argv, double timeout,
                                        const ProcessResult &result);
[[noreturn]] void raise_called_process_error(const std::vector<std::string> &argv,
                                             const ProcessResult &result);

}  // namespace plexa
