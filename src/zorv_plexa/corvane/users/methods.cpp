// Login, logout and the user profile of the platform client.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"

namespace py = pybind11;
using plexa::import_attr;
namespace corvane = plexa::corvane;

namespace {

// Logs an account in and out and fetches its profile, keeping the shared settings in step. A login
// reads its arguments, posts the credentials and stores address, protocol and token only once the
// answer has proved usable. The other two calls then work from those stored values. Logout drops
// the token and every choice, whether or not the platform accepts the call.
constexpr const char *DEFAULT_SCHEME = "https";
constexpr const char *LOGIN_PATH = "/api/v1/auth/login";
constexpr const char *LOGOUT_PATH = "/api/v1/auth/logout";
constexpr const char *PROFILE_PATH = "/api/v1/users/me";

py::object schema(const char *name) { return import_attr("zorv_plexa.corvane.schemas", name); }

const char *const LOGIN_PARAMETERS[] = {"corvane_url", "email", "password"};

// login(corvane_url=None, email=None, password=None), by position or keyword.
void read_login_arguments(const py::args &positional, const py::kwargs &keywords,
                          py::object (&values)[3]) {
    // Has to come before the copy loop, which would otherwise write past the three slots.
    if (py::len(positional) > 3) {
        throw py::type_error("login() takes at most 3 arguments (" +
                             std::to_string(py::len(positional)) + " given)");
    }
    // Tracked apart from the values because None is a legal argument: login(None, corvane_url="x")
    // must still be refused as a duplicate, although slot 0 holds None.
    bool given[3] = {false, false, false};
    for (size_t i = 0; i < py::len(positional); ++i) {
        values[i] = positional[i];
        given[i] = true;
    }
    for (auto item : keywords) {
        std::string name = py::str(item.first).cast<std::string>();
        // Stays -1 when no parameter matches; otherwise it is the slot shared by the name table,
        // the values and the flags.
        int index = -1;
        for (int i = 0; i < 3; ++i) {
            if (name == LOGIN_PARAMETERS[i]) index = i;
        }
        if (index < 0) throw py::type_error("login() got an unexpected keyword argument '" + name + "'");
        if (given[index]) {
            throw py::type_error("login() got multiple values for argument '" + name + "'");
        }
        // Iterating the keywords hands out borrowed handles, so the slot takes a reference of its
        // own.
        values[index] = py::reinterpret_borrow<py::object>(item.second);
        given[index] = true;
    }
}

// Leaves the server address and protocol in place, so a later login without an address goes to the
// same server.
void clear_login(py::handle settings) {
    py::setattr(settings, "TOKEN", py::none());
    settings.attr("clear_choices")();
}

}  // namespace

PYBIND11_MODULE(methods, m) {
    m.doc() = "Login, logout and the user profile of the Corvane platform client.";
    schema("TokenInfo");
    import_attr("zorv_plexa.corvane.api_client", "api_client");
    import_attr("zorv_plexa.corvane.settings", "settings");

    m.def(
        "login",
        [](py::args positional, py::kwargs keywords) {
            // Read by hand: a refusal names the parameter, never a value (the password).
            py::object values[3] = {py::none(), py::none(), py::none()};
            read_login_arguments(positional, keywords, values);
            py::object corvane_url = values[0], email = values[1], password = values[2];
            // Only arguments that are not None are type-checked. A missing email or password is
            // not refused here and goes into the body as JSON null.
            if (!corvane_url.is_none()) plexa::str_argument("corvane_url", corvane_url);
            if (!email.is_none()) plexa::str_argument("email", email);
            if (!password.is_none()) plexa::str_argument("password", password);
            py::object settings = corvane::settings();
            py::str scheme, address;
            if (corvane::unset(corvane_url)) {
                // No address given: the one configured.
                if (corvane::unset(settings.attr("CORVANE_API_SERVER_URL")))
                    throw py::value_error("Corvane URL is not set.");
                // Scheme and address are taken from the settings as a pair, so a configured
                // protocol is honoured when no address is passed.
                scheme = py::str(settings.attr("CORVANE_API_PROTOCOL"));
                address = py::str(settings.attr("CORVANE_API_SERVER_URL"));
            } else {
                // The result stays in local variables until the token has arrived, so a failed
                // login does not redirect the current one.
                std::tie(scheme, address) = corvane::split_address(corvane_url, py::str(DEFAULT_SCHEME));
            }
            py::dict body;
            body["email"] = email;
            body["password"] = password;
            // Put together from the local scheme and address because the settings may still
            // describe another server at this point.
            py::object url = py::str("{}://{}{}").format(scheme, address, LOGIN_PATH);
            // Sent as unauthenticated: the token of the new account is what this very call is to
            // deliver, and an earlier account's token has no place in it.
            py::object answer = corvane::api_client()
                                    .attr("post")(url, py::arg("json") = body,
                                                  py::arg("authenticated") = false)
                                    .attr("json")();
            py::object token_info = corvane::record(schema("TokenInfo"), answer);
            py::object access_token = token_info.attr("get")("access_token");
            // A missing field arrives as None and is refused like an empty or non-text one. Up to
            // this check no setting has been touched, so an earlier login survives the failure.
            if (!PyUnicode_Check(access_token.ptr()) || py::len(access_token) == 0) {
                throw py::value_error("The platform's answer holds no access token.");
            }
            // The new account starts with nothing chosen.
            settings.attr("clear_choices")();
            // Written only after the checks, and the address, protocol and token change together,
            // so the token is stored next to the server that issued it.
            py::setattr(settings, "CORVANE_API_SERVER_URL", address);
            py::setattr(settings, "CORVANE_API_PROTOCOL", scheme);
            py::setattr(settings, "TOKEN", access_token);
            return token_info;
        },
        "Log in to the platform at `corvane_url` (default: the configured one); the token "
        "record. Later calls act for this account.");

    m.def(
        "logout",
        []() {
            py::object settings = corvane::settings();
            // Without both a token and an address there is no call to make. The choices are still
            // cleared, as they may have come from the environment.
            if (corvane::unset(settings.attr("TOKEN")) ||
                corvane::unset(settings.attr("CORVANE_API_SERVER_URL"))) {
                clear_login(settings);  // no login to end on the platform
                return;
            }
            try {
                // Posted before the clearing, while the settings still hold the token and address
                // of the login to be ended.
                corvane::api_client().attr("post")(corvane::api_url(LOGOUT_PATH));
            } catch (...) {
                // The account's state goes whatever the platform said.
                clear_login(settings);
                // The caller still learns of the failure, but by then the local state is already
                // gone.
                throw;
            }
            clear_login(settings);
        },
        "End the login: the platform is told, and the token and the chosen workspace, "
        "project and model registry are forgotten even when that call fails.");

    m.def(
        "get_user_profile",
        []() {
            return corvane::record(schema("UserInfo"),
                                   corvane::get_object(corvane::api_url(PROFILE_PATH)));
        },
        "The profile of the account logged in.");
}
