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

// Scheme, host and port of an address: scheme and host in lower case, the host
// without brackets around an IPv6 literal and without a trailing dot, the port the
// scheme's own when none is written.
using Origin = std::tuple<std::string, std::string, long>;

long default_port(const std::string &scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return -1;
}

std::string lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The origin from the parts a parser read; none without a host.
std::optional<Origin> origin(py::handle scheme, py::handle host, py::handle port) {
    if (scheme.is_none() || host.is_none()) return std::nullopt;
    std::string name = lower(py::str(host).cast<std::string>());
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    std::string scheme_text = lower(py::str(scheme).cast<std::string>());
    long number = port.is_none() ? default_port(scheme_text) : port.cast<long>();
    return Origin{scheme_text, name, number};
}

bool is_value_error(py::error_already_set &e) {
    if (e.matches(PyExc_ValueError)) return true;
    return e.matches(import_attr("requests.exceptions", "RequestException").ptr());
}

// The address as urllib.parse reads it.
std::optional<Origin> split_reading(const py::str &url) {
    try {
        py::object parts = import_attr("urllib.parse", "urlsplit")(url);
        if (py::str(parts.attr("netloc")).attr("__contains__")("@").cast<bool>()) {
            return std::nullopt;  // user information: see sending_reading
        }
        py::object port = parts.attr("port");  // ValueError: no number, or out of range
        return origin(parts.attr("scheme"), parts.attr("hostname"), port);
    } catch (py::error_already_set &e) {
        if (!is_value_error(e)) throw;
    }
    return std::nullopt;
}

// The address as requests sends it: the URL of the prepared request, read by
// urllib3, which picks the connection from it.
std::optional<Origin> sending_reading(const py::str &url) {
    try {
        py::object prepared = import_attr("requests", "Request")("GET", url).attr("prepare")();
        py::object sent = prepared.attr("url");
        if (sent.is_none()) return std::nullopt;
        py::object parts = import_attr("urllib3.util", "parse_url")(sent);
        // User information in the address: a platform's own address never holds any, and
        // requests turns a user with a password into Basic credentials in place of the
        // Bearer token.
        if (!parts.attr("auth").is_none()) return std::nullopt;
        return origin(parts.attr("scheme"), parts.attr("host"), parts.attr("port"));
    } catch (py::error_already_set &e) {
        if (!is_value_error(e)) throw;
    }
    return std::nullopt;
}

// The origin of `url` when both readings find the same one; none when they differ
// or either finds none: such an address is read one way and reached another.
std::optional<Origin> agreed_origin(const py::str &url) {
    std::optional<Origin> split = split_reading(url);
    if (!split) return std::nullopt;
    std::optional<Origin> sending = sending_reading(url);
    if (!sending || *sending != *split) return std::nullopt;
    return split;
}

// The platform that the process environment names, read now: an address as the
// client takes a typed one (the scheme from CORVANE_API_PROTOCOL unless it names one).
std::optional<Origin> environment_platform() {
    py::object environ = import_attr("os", "environ");
    py::object server = environ.attr("get")(SERVER_VARIABLE);
    if (unset(server)) return std::nullopt;
    py::object protocol = environ.attr("get")(PROTOCOL_VARIABLE);
    try {
        auto [scheme, address] =
            split_address(server, unset(protocol) ? py::str(DEFAULT_PROTOCOL) : py::str(protocol));
        return agreed_origin(py::str("{}://{}").format(scheme.attr("lower")(), address));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

}  // namespace

bool on_environment_platform(py::handle url) {
    std::optional<Origin> platform = environment_platform();
    if (!platform) return false;
    std::optional<Origin> target = agreed_origin(py::str(url));
    return target && *target == *platform;
}

py::object client_address(py::handle s) {
    py::object server = s.attr("CORVANE_API_SERVER_URL");
    if (unset(server)) return py::none();
    return py::str("{}://{}").format(s.attr("CORVANE_API_PROTOCOL"), server);
}

py::object token_for(py::handle s, const std::vector<py::object> &urls) {
    py::object login_token = s.attr("TOKEN");
    if (!unset(login_token)) return login_token;
    py::object sdk_token = s.attr("CORVANE_SDK_TOKEN");
    if (unset(sdk_token) || urls.empty()) return py::none();
    for (const py::object &url : urls) {
        if (url.is_none() || !on_environment_platform(url)) return py::none();
    }
    return sdk_token;
}

py::object token_for(py::handle s, py::handle url) {
    return token_for(s, std::vector<py::object>{py::reinterpret_borrow<py::object>(url)});
}

py::object token(py::handle s) { return token_for(s, client_address(s)); }

}  // namespace corvane
}  // namespace plexa
