// The layout of a cache import's code check in a process of its own.
//
// isort and black run in a worker: a fresh interpreter (never a fork of the
// threaded server) in a process group of its own, that gets each pair of codes
// over a socket and answers whether they are the same once laid out. The server
// bounds it whatever the codes: the worker is killed (its whole group, reaped)
// once the import's layout passes its deadline or the worker's resident memory
// passes a limit, and the pair it was laying out is cut off (where /proc
// cannot be read, the worker watches its own peak resident memory and ends
// itself past the limit). The worker ends
// with the server: a thread of its own that needs no GIL (compiled black may
// hold it for seconds) watches the socket and ends the process as soon as the
// server's end closes, also when the server was killed.
//
// The protocol, on one stream socket (the worker's standard input):
//   worker -> server  'R' once it has loaded the formatters;
//   server -> worker  'L', then each code as an 8-byte length and its UTF-8 bytes
//                     (lone surrogates kept), the archive's code first;
//   worker -> server  'S' (the same once laid out), 'C' (changed), or 'E', an
//                     8-byte length and the text "<error type>\0<message>" of an
//                     error the formatters raised.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace plexa {
namespace py = pybind11;

enum class LayoutOutcome { Same, Changed, CutOff };

// An error that the formatters raised in the worker: its Python type's name and
// its message, to be raised again in the server.
struct LayoutError : std::runtime_error {
    std::string kind;
    LayoutError(std::string kind, const std::string &message);
};

// The worker of one import. Touches no Python object: call its members with
// the GIL released. Not for use by two threads at once.
class LayoutWorker {
public:
    // `argv` starts the worker (argv[0] a path), with the environment `env`
    // ("KEY=VALUE" entries). The deadline counts from the first comparison.
    LayoutWorker(std::vector<std::string> argv, std::vector<std::string> env, double deadline_seconds,
                 std::uint64_t memory_limit);
    ~LayoutWorker();
    LayoutWorker(const LayoutWorker &) = delete;
    LayoutWorker &operator=(const LayoutWorker &) = delete;

    // Lays out both codes (UTF-8) in the worker and compares them; starts a
    // worker when none runs. CutOff: the deadline passed, or the worker passed
    // the memory limit or ended, before it answered; a worker killed for its
    // memory (or that ended) is followed by a new one at the next call, while
    // the deadline lasts. Throws SpawnError when the interpreter cannot be
    // started, std::runtime_error when a worker ends before it is ready, and
    // LayoutError for an error of the formatters.
    LayoutOutcome compare(const std::string &archive_code, const std::string &current_code);

    // Whether the deadline has passed: no code is laid out any more.
    bool expired() const;

    // Ends the worker now (its process group killed and reaped), if one runs.
    void stop();

private:
    enum class Wait { Ready, Expired, OverMemory, Ended };
    void start();
    Wait wait_for(short events);
    bool send_all(const std::string &bytes);
    bool receive(char *into, std::size_t size);
    std::uint64_t resident_bytes() const;

    std::vector<std::string> argv_, env_;
    double deadline_seconds_;
    std::uint64_t memory_limit_;
    bool started_ = false;  // the deadline runs from the first comparison
    std::chrono::steady_clock::time_point start_;
    bool expired_ = false;
    bool cut_ = false;  // the last wait ended at the deadline or the memory limit
    pid_t pid_ = -1;
    int channel_ = -1;
};

// The worker's side, run by the module the spawned interpreter loads: serves
// the requests that arrive on its standard input until it closes. Call with
// the GIL held.
void serve_layouts();

}  // namespace plexa
