#include "plexa/corvane_token.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"

namespace plexa {
namespace corvane {

namespace {

constexpr const char *SERVER_VARIABLE = "CORVANE_API_SERVER_URL";
constexpr const char *PROTOCOL_VARIABLE = "CORVANE_API_PROTOCOL";
constexpr const char *DEFAULT_PROTOCOL = "https";

// Scheme, host and port of an address; the port the scheme's own when none is written.
using Origin = std::tuple<std::string, std::string, long>;

long default_port(const std::string &scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return -1;
}

// The origin of `scheme`://`address`; none when it has no host or an invalid port.
std::optional<Origin> origin_of(const py::str &scheme, const py::str &address) {
    py::object parts = import_attr("urllib.parse", "urlsplit")(
        py::str("{}://{}").format(scheme.attr("lower")(), address));
    py::object host = parts.attr("hostname");  // lower-cased
    if (host.is_none() || py::len(host) == 0) return std::nullopt;
    py::object port;
    try {
        port = parts.attr("port");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;  // a port that is no number or out of range
    }
    std::string scheme_text = py::str(parts.attr("scheme")).cast<std::string>();
    long number = port.is_none() ? default_port(scheme_text) : port.cast<long>();
    return Origin{scheme_text, host.cast<std::string>(), number};
}

// The origin of an address as the client would take it.
std::optional<Origin> normalised_origin(py::handle text, const py::str &default_scheme) {
    try {
        auto [scheme, address] = split_address(text, default_scheme);
        return origin_of(scheme, address);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// The platform that the process environment names, read now.
std::optional<Origin> environment_platform() {
    py::object environ = import_attr("os", "environ");
    py::object server = environ.attr("get")(SERVER_VARIABLE);
    if (unset(server)) return std::nullopt;
    py::object protocol = environ.attr("get")(PROTOCOL_VARIABLE);
    return normalised_origin(server, unset(protocol) ? py::str(DEFAULT_PROTOCOL) : py::str(protocol));
}

}  // namespace

bool on_environment_platform(py::handle url) {
    std::optional<Origin> platform = environment_platform();
    if (!platform) return false;
    std::optional<Origin> target = normalised_origin(url, py::str(DEFAULT_PROTOCOL));
    return target && *target == *platform;
}

py::object token_for(py::handle s, py::handle url) {
    py::object login_token = s.attr("TOKEN");
    if (!unset(login_token)) return login_token;
    py::object sdk_token = s.attr("CORVANE_SDK_TOKEN");
    if (!unset(sdk_token) && on_environment_platform(url)) return sdk_token;
    return py::none();
}

py::object token(py::handle s) {
    py::object server = s.attr("CORVANE_API_SERVER_URL");
    if (unset(server)) {
        py::object login_token = s.attr("TOKEN");
        return unset(login_token) ? py::none() : login_token;
    }
    return token_for(s, py::str("{}://{}").format(s.attr("CORVANE_API_PROTOCOL"), server));
}

}  // namespace corvane
}  // namespace plexa
