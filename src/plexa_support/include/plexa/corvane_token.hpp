// Which platform token goes where. The login token (TOKEN) belongs to the platform the
// client logged in to and goes with every call. The SDK token (CORVANE_SDK_TOKEN) belongs
// to the platform that the process environment names (CORVANE_API_SERVER_URL with
// CORVANE_API_PROTOCOL, read at every call) and goes to no other address: once a login
// elsewhere has ended (logout, or refused by the role gate), the client's address stays
// there and its calls carry no token.
//
// An address is placed where the sending library will connect: urllib.parse's reading
// of it and urllib3's reading of the URL that requests prepares from it must name the
// same scheme, host and port, else the address lies on no platform. (The two differ on
// addresses such as "http://a:1\@b:2", which urlsplit reads as host b while requests
// connects to a.)
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace plexa {
namespace corvane {
namespace py = pybind11;

// Whether `url` lies on the platform that the environment names: the same scheme, host
// and port (the scheme's own port when none is written; host names in any letter case,
// with or without a trailing dot, never looked up), read the same way by urllib.parse and
// by urllib3 from the request that requests prepares, on both sides. False when the
// environment names no platform.
bool on_environment_platform(py::handle url);

// "<CORVANE_API_PROTOCOL>://<CORVANE_API_SERVER_URL>", the client's own address; None
// without a server address.
py::object client_address(py::handle settings);

// The token for a call that reaches every one of `urls`: TOKEN when it is set; else
// CORVANE_SDK_TOKEN when each URL (None: not one) lies on the environment's platform;
// else None.
py::object token_for(py::handle settings, const std::vector<py::object> &urls);

// The same for one URL.
py::object token_for(py::handle settings, py::handle url);

// The token for the client's own address (without an address: TOKEN, or None).
py::object token(py::handle settings);

}  // namespace corvane
}  // namespace plexa
