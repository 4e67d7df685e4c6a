// Writing to one websocket of the channel with a bound on what waits unsent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace plexa {
namespace py = pybind11;

// The most bytes written to one websocket and not yet sent to its peer. A socket
// whose backlog would pass it is closed by the server (a front end that stops
// reading, such as a frozen browser tab, costs the server no more than this).
constexpr std::size_t SOCKET_BACKLOG_LIMIT = std::size_t(32) << 20;

// Close code and reason of a socket closed for its backlog.
constexpr int SOCKET_BACKLOG_CLOSE_CODE = 1008;
constexpr const char *SOCKET_BACKLOG_CLOSE_REASON = "More than 32 MiB waited unsent.";

// Writes `message` (text, bytes, or a dict as its JSON text) as one frame on `socket` (a channel handler
// or a weak proxy of one) and counts its bytes as waiting until the write's
// future says they went out. A failed or cancelled write is consumed there, never
// left for the loop to log. When the bytes already waiting and `message` together
// would pass SOCKET_BACKLOG_LIMIT, the socket is closed and dropped from
// ZORVPlexaWebSocketHandler.registry instead (a message of any size goes to a
// socket that has nothing waiting). Returns whether the message was written: a
// socket that is closed, closing, dropped or gone takes nothing and raises nothing.
bool send_to_socket(py::handle socket, py::handle message);

// A copy of ZORVPlexaWebSocketHandler.registry to walk while writing: a write may
// close a socket, which removes its entry from the registry itself.
py::list registry_snapshot();

// Whether `socket` was closed for its backlog (and so is no longer registered).
bool dropped_for_backlog(py::handle socket);

}  // namespace plexa
