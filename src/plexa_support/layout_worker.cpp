#include "plexa/layout_worker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "plexa/process.hpp"

namespace plexa {

namespace {

constexpr char READY = 'R', REQUEST = 'L', SAME = 'S', CHANGED = 'C', ERROR = 'E';
// How often a wait looks at the clock and at the worker's memory.
constexpr int POLL_MS = 10;
// Where the server cannot read the worker's memory (/proc missing or unusable
// in a sandbox), the worker watches its own: it ends itself with this status
// once its peak resident memory passes the limit this variable gives.
constexpr const char *MEMORY_LIMIT_VARIABLE = "PLEXA_LAYOUT_MEMORY_LIMIT";
constexpr int OVER_MEMORY_STATUS = 86;

void put_length(std::string &out, std::uint64_t length) {
    out.append(reinterpret_cast<const char *>(&length), sizeof length);
}

// The exit status as subprocess reports it: the code, or -N for signal N.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

}  // namespace

LayoutError::LayoutError(std::string kind, const std::string &message)
    : std::runtime_error(message), kind(std::move(kind)) {}

LayoutWorker::LayoutWorker(std::vector<std::string> argv, std::vector<std::string> env, double deadline_seconds,
                           std::uint64_t memory_limit)
    : argv_(std::move(argv)), env_(std::move(env)), deadline_seconds_(deadline_seconds),
      memory_limit_(memory_limit) {}

LayoutWorker::~LayoutWorker() { stop(); }

bool LayoutWorker::expired() const {
    return expired_ || (started_ && std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() >=
                                        deadline_seconds_);
}

void LayoutWorker::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
}

void LayoutWorker::start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw SpawnError(errno, argv_[0]);
    // What the formatters might print never mixes with the answers.
    Stdio stdio;
    stdio.in = ends[1];
    stdio.err = Stdio::INHERIT;
    std::vector<std::string> env = env_;
    if (env.empty()) {
        for (char **entry = environ; *entry; ++entry) env.emplace_back(*entry);
    }
    env.push_back(std::string(MEMORY_LIMIT_VARIABLE) + "=" + std::to_string(memory_limit_));
    pid_t pid = 0;
    try {
        pid = spawn_process(argv_, env, stdio);
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    ::close(ends[1]);
    pid_ = pid;
    channel_ = ends[0];
    ::fcntl(channel_, F_SETFL, O_NONBLOCK);
}

std::uint64_t LayoutWorker::resident_bytes() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid_));
    FILE *statm = std::fopen(path, "re");
    if (!statm) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Waits until the channel is ready for `events`, the deadline passes, the
// worker passes the memory limit, or it ends.
LayoutWorker::Wait LayoutWorker::wait_for(short events) {
    while (true) {
        const double left =
            deadline_seconds_ - std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (left <= 0) {
            expired_ = cut_ = true;
            return Wait::Expired;
        }
        if (resident_bytes() > memory_limit_) {
            cut_ = true;
            return Wait::OverMemory;
        }
        struct pollfd polled = {channel_, events, 0};
        const int timeout = left * 1000 < POLL_MS ? static_cast<int>(left * 1000) + 1 : POLL_MS;
        const int ready = ::poll(&polled, 1, timeout);
        if (ready < 0 && errno != EINTR) return Wait::Ended;
        if (ready <= 0) continue;
        if (polled.revents & events) return Wait::Ready;  // data, or the end of it, to read
        return Wait::Ended;  // POLLHUP, POLLERR: the worker's end closed
    }
}

bool LayoutWorker::send_all(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(channel_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(POLLOUT) == Wait::Ready) continue;
            return false;
        }
        return false;
    }
    return true;
}

bool LayoutWorker::receive(char *into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(channel_, into + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the worker ended
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_for(POLLIN) == Wait::Ready) continue;
        return false;
    }
    return true;
}

LayoutOutcome LayoutWorker::compare(const std::string &archive_code, const std::string &current_code) {
    if (!started_) {
        started_ = true;
        start_ = std::chrono::steady_clock::now();
    }
    if (expired()) {
        expired_ = true;
        stop();
        return LayoutOutcome::CutOff;
    }
    if (pid_ < 0) {
        start();
        cut_ = false;
        char ready = 0;
        if (!receive(&ready, 1)) {
            if (cut_) {
                stop();
                return LayoutOutcome::CutOff;
            }
            // It ended on its own before it could lay out anything: it cannot start.
            int status = 0;
            pid_t reaped = 0;
            for (int tries = 0; tries < 200 && (reaped = ::waitpid(pid_, &status, WNOHANG)) == 0; ++tries) {
                ::usleep(5000);  // its exit status, for a second at most
            }
            if (reaped == pid_) pid_ = -1;
            stop();
            if (reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == OVER_MEMORY_STATUS) {
                return LayoutOutcome::CutOff;  // it passed the memory limit as it started
            }
            throw std::runtime_error("The layout worker of the code check ended before it was ready (exit status " +
                                     std::to_string(status_code(status)) + ")");
        }
        if (ready != READY) {
            stop();
            throw std::runtime_error("The layout worker of the code check started with an unknown answer");
        }
    }
    std::string request(1, REQUEST);
    put_length(request, archive_code.size());
    request += archive_code;
    put_length(request, current_code.size());
    request += current_code;
    char answer = 0;
    if (!send_all(request) || !receive(&answer, 1)) {
        stop();  // cut off: past the deadline or the memory limit, or ended
        return LayoutOutcome::CutOff;
    }
    if (answer == SAME) return LayoutOutcome::Same;
    if (answer == CHANGED) return LayoutOutcome::Changed;
    std::uint64_t length = 0;
    std::string text;
    if (answer == ERROR && receive(reinterpret_cast<char *>(&length), sizeof length) && length < (64u << 20)) {
        text.resize(length);
        if (receive(&text[0], length)) {
            const std::size_t split = text.find('\0');
            if (split != std::string::npos) throw LayoutError(text.substr(0, split), text.substr(split + 1));
        }
    }
    stop();
    throw std::runtime_error("The layout worker of the code check gave an answer it should not give");
}

namespace {

// The worker's reads and writes on its standard input, a stream socket.
constexpr int CHANNEL = 0;

bool read_all(char *into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(CHANNEL, into + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void write_all(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(CHANNEL, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            ::_exit(0);  // the server is gone
        }
    }
}

// One code of a request: false once the server has closed the channel.
bool read_code(std::string &code) {
    std::uint64_t length = 0;
    if (!read_all(reinterpret_cast<char *>(&length), sizeof length)) return false;
    code.resize(length);
    return length == 0 || read_all(&code[0], length);
}

py::str decoded(const std::string &code) {
    PyObject *text = PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), "surrogatepass");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void serve_layouts() {
    struct stat channel;
    if (::fstat(CHANNEL, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        throw std::runtime_error("not started as the layout worker of a cache import");
    }
    // Ends with the server: its end of the channel closes when it ends, however
    // it ends. Watched by a thread that needs no GIL, which also ends the
    // worker once its peak resident memory passes the limit it was given,
    // where /proc cannot be read (the server reads the worker's resident
    // memory there, which may pass the peak's moments by).
    const char *limit_text = std::getenv(MEMORY_LIMIT_VARIABLE);
    unsigned long long limit = limit_text ? std::strtoull(limit_text, nullptr, 10) : 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "re")) {
        unsigned long long size = 0, resident = 0;
        if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2 && resident > 0) limit = 0;
        std::fclose(statm);
    }
    std::thread([limit] {
        struct pollfd polled = {CHANNEL, POLLRDHUP, 0};
        while (true) {
            if (::poll(&polled, 1, limit ? POLL_MS : -1) > 0 &&
                (polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
                ::_exit(0);
            }
            struct rusage usage;
            if (limit && ::getrusage(RUSAGE_SELF, &usage) == 0 &&
                static_cast<unsigned long long>(usage.ru_maxrss) * 1024 > limit) {
                ::_exit(OVER_MEMORY_STATUS);
            }
        }
    }).detach();

    py::module_ utils = py::module_::import("zorv_plexa_core.common.utils");
    py::module_::import("isort");
    py::module_::import("black");
    write_all(std::string(1, READY));
    std::string archive_bytes, current_bytes;
    while (true) {
        char kind = 0;
        bool complete;
        {
            py::gil_scoped_release unlocked;
            complete = read_all(&kind, 1) && kind == REQUEST && read_code(archive_bytes) && read_code(current_bytes);
        }
        if (!complete) return;
        std::string answer;
        try {
            py::str archive = decoded(archive_bytes), current = decoded(current_bytes);
            std::string().swap(archive_bytes);
            std::string().swap(current_bytes);
            // The calls of the check, as the formatters are called everywhere: the
            // archive's code given positionally, the current one by keyword.
            py::object archive_layout =
                utils.attr("format_with_black")(py::arg("code") = utils.attr("format_with_isort")(archive));
            py::object current_layout = utils.attr("format_with_black")(
                py::arg("code") = utils.attr("format_with_isort")(py::arg("code") = current));
            answer.assign(1, archive_layout.equal(current_layout) ? SAME : CHANGED);
        } catch (py::error_already_set &e) {
            const std::string kind_name = py::str(e.type().attr("__name__"));
            const std::string message =
                py::bytes(py::str(e.value()).attr("encode")("utf-8", "surrogatepass")).cast<std::string>();
            answer.assign(1, ERROR);
            put_length(answer, kind_name.size() + 1 + message.size());
            answer += kind_name;
            answer += '\0';
            answer += message;
        }
        write_all(answer);
    }
}

}  // namespace plexa
