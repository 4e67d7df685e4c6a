// Which platform token goes where. The login token (TOKEN) belongs to the platform the
// client logged in to and goes with every call. The SDK token (CORVANE_SDK_TOKEN) belongs
// to the platform that the process environment names (CORVANE_API_SERVER_URL with
// CORVANE_API_PROTOCOL, read at every call) and goes to no other address: once a login
// elsewhere has ended (logout, or refused by the role gate), the client's address stays
// there and its calls carry no token.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace corvane {
namespace py = pybind11;

// Whether `url` lies on the platform that the environment names: the same scheme, host
// and port (the scheme's own port when none is written), both sides normalised as the
// client normalises a typed address. False when the environment names no platform.
bool on_environment_platform(py::handle url);

// The token for a call to `url`: TOKEN when it is set; else CORVANE_SDK_TOKEN when `url`
// lies on the environment's platform; else None.
py::object token_for(py::handle settings, py::handle url);

// The token for the client's own address, "<CORVANE_API_PROTOCOL>://<CORVANE_API_SERVER_URL>"
// (without an address: TOKEN, or None).
py::object token(py::handle settings);

}  // namespace corvane
}  // namespace plexa
