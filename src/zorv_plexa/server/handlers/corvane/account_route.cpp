// The user's platform account: login (admitted only for the roles "admin" and
// "member" in the first workspace), logout, and the account's connection.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/corvane_token.hpp"
#include "plexa/platform_errors.hpp"
#include "plexa/unlogged_body.hpp"

namespace py = pybind11;
using plexa::http_status;
using plexa::import_attr;

namespace {

// bound() looks names up under this dotted path, so it has to stay the path this extension is
// imported by; a different one would direct every lookup at another module.
constexpr const char *MODULE = "zorv_plexa.server.handlers.corvane.account_route";
constexpr const char *ANSWER_KEY = "message";
constexpr const char *KEY_REQUIRED = " is required in the body of the request.";
// The order matters twice: login_post reports the first missing key in this order, and it hands
// values[0] to values[2] to corvane_login by the same positions. Its loop and its array are both
// sized for exactly three keys.
const char *const LOGIN_KEYS[] = {"corvane_url", "email", "password"};

constexpr const char *INVALID_LOGIN = "Email or password is invalid.";
constexpr const char *TOKEN_LIMIT = "Allowed API token limit exceeded.";
constexpr const char *INVALID_TOKEN = "Corvane token is invalid.";
constexpr const char *NOT_AUTHORIZED =
    "The account you entered does not have proper authorization to access target Corvane system";
constexpr const char *NO_WORKSPACE = "There is no workspace.";

// The role of the account in its first workspace, and the roles admitted.
constexpr const char *ROLE_KEY = "workspace_role";
// Stands in only when the workspace has no role key at all. It is absent from ADMITTED_ROLES, so
// an account whose role is not stated is refused.
constexpr const char *DEFAULT_ROLE = "viewer";
const char *const ADMITTED_ROLES[] = {"admin", "member"};

// This module's names, read at every call.
py::object bound(const char *name) { return import_attr(MODULE, name); }

bool status_is(const py::object &status, int code) { return plexa::status_int(status) == code; }

// The type test comes first, so None or a number is simply unequal to any text. The comparison is
// exact, including case: "Admin" does not match "admin".
bool text_equals(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && value.equal(py::str(text));
}

// The platform's 400 and 422 answers to a login, told in the user's words.
py::object refine_login(const py::object &status, const py::object &text) {
    // A 422 is settled by its status alone; only a 400 needs its text parsed to tell the cases
    // apart. Any other status keeps the text as received.
    if (status_is(status, 422)) return py::str(INVALID_LOGIN);
    if (!status_is(status, 400)) return text;
    // The 400 text is taken to be a JSON object; json.loads raises on anything that is not JSON,
    // and that exception leaves this function.
    py::object error = import_attr("json", "loads")(text);
    py::object code = plexa::str_or_none(error.attr("get")("code"));
    if (text_equals(code, "NotFoundError.USER_NOT_FOUND") ||
        text_equals(code, "AuthenticationError.INVALID_USERNAME_OR_PASSWORD")) {
        return py::str(INVALID_LOGIN);
    }
    if (text_equals(code, "ResourceError.API_TOKEN_LIMIT_EXCEEDED")) return py::str(TOKEN_LIMIT);
    // A code that is not listed above falls back to the platform's own message, which is None when
    // the object has no such key.
    return error.attr("get")("message");
}

// The platform's 400 and 422 answers to a call made with the token.
py::object refine_token(const py::object &status, const py::object &text) {
    if (status_is(status, 400) || status_is(status, 422)) return py::str(INVALID_TOKEN);
    return text;
}

// The status is given by its HTTPStatus name, such as "FORBIDDEN". The method called here is
// attached by bind_finish_with_result during module setup, so self must be an instance of one of
// the classes prepared that way.
void answer(py::handle self, const char *status, py::object result) {
    self.attr("_finish_with_result")(py::arg("status_code") = http_status(status),
                                     py::arg("result") = result);
}

py::dict message(const std::string &text) {
    py::dict result;
    result[ANSWER_KEY] = text;
    return result;
}

// Logout after a failed role gate; its own failure is not what went wrong.
void logout_quietly() {
    try {
        bound("corvane_logout")();
    } catch (py::error_already_set &e) {
        // Ordinary Python exceptions are dropped, while KeyboardInterrupt and SystemExit, which do
        // not derive from Exception, go on. This handler must stay ahead of the std::exception
        // one, because error_already_set derives from std::exception and would otherwise be
        // swallowed whole.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception &) {
    }
}

// True when the account's first workspace admits it; logs out when it does not.
bool admitted(py::handle self) {
    py::object workspaces = bound("get_joined_workspaces")();
    if (!PyList_Check(workspaces.ptr())) plexa::raise_expected("list", workspaces);
    py::list dictionaries;
    // Every workspace is converted although only the first decides, so a failing to_dict on a
    // later one also ends the check with an exception.
    for (py::handle workspace : workspaces) dictionaries.append(workspace.attr("to_dict")());
    if (py::len(dictionaries) == 0) {
        self.attr("log").attr("debug")(NO_WORKSPACE);
        // If this logout raises, the exception reaches the catch in login_post, which tries the
        // logout once more and rethrows.
        bound("corvane_logout")();
        return false;
    }
    // The default covers a missing key only; a role stored as None stays None and matches no
    // admitted role. With "viewer" both comparisons below fail, the client is logged out and the
    // result is false.
    py::object role = plexa::str_or_none(dictionaries[0].attr("get")(ROLE_KEY, DEFAULT_ROLE));
    for (const char *admitted_role : ADMITTED_ROLES) {
        if (text_equals(role, admitted_role)) return true;
    }
    bound("corvane_logout")();
    return false;
}

void login_post(py::object self) {
    // The answer carries the platform token.
    self.attr("set_header")("Cache-Control", "no-store");
    // The body holds the password: read without the host's logging of a bad body.
    py::object body = plexa::exact_dict(plexa::unlogged_json_body(self), /*none_ok=*/true);
    // None is let through the dictionary check just to be rejected here, with the wording Python
    // uses for subscripting None.
    if (body.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
    // reinterpret_borrow checks nothing itself; it relies on the dictionary check and the None
    // test above.
    py::dict fields = py::reinterpret_borrow<py::dict>(body);
    py::object values[3];
    // All keys are checked before the platform is contacted. A body with only "email" stops at the
    // first key and answers "corvane_url is required in the body of the request." Presence is what
    // counts, so an empty string passes on to corvane_login.
    for (int i = 0; i < 3; ++i) {
        if (!fields.contains(LOGIN_KEYS[i])) {
            answer(self, "BAD_REQUEST", message(std::string(LOGIN_KEYS[i]) + KEY_REQUIRED));
            return;
        }
        values[i] = plexa::str_or_none(fields[LOGIN_KEYS[i]]);
    }

    // Declared outside the lambda, which fills it by reference. It holds no object until the login
    // succeeds, so the failure return has to come before any use of it.
    py::object token;
    auto failure = plexa::guard_platform_call(
        ANSWER_KEY,
        [&] {
            token = bound("corvane_login")(py::arg("corvane_url") = values[0],
                                           py::arg("email") = values[1],
                                           py::arg("password") = values[2]);
        },
        refine_login);
    if (plexa::answer_platform_failure(self, failure)) return;

    // The client is never left logged in to an account that was not admitted.
    bool ok;
    // The role check runs outside guard_platform_call, so its exceptions are not turned into a
    // platform answer: the client is logged out and the original exception continues. A plain
    // false needs no logout here, since admitted() has already done it.
    try {
        ok = admitted(self);
    } catch (...) {
        logout_quietly();
        throw;
    }
    if (!ok) {
        answer(self, "FORBIDDEN", message(NOT_AUTHORIZED));
        return;
    }
    answer(self, "OK", token.attr("kwargs"));
}

void logout_post(py::object self) {
    // The same refine_token serves this call and the profile request, so a 400 or 422 from either
    // reads as an invalid token.
    auto failure = plexa::guard_platform_call(
        ANSWER_KEY, [] { bound("corvane_logout")(); }, refine_token);
    if (plexa::answer_platform_failure(self, failure)) return;
    answer(self, "OK", py::dict());
}

// Settings read by the user information: text or None.
py::object setting(py::handle settings, const char *name) {
    return plexa::str_or_none(settings.attr(name));
}

py::tuple user_info(py::object) {
    py::object settings = bound("corvane_settings");
    py::object server = setting(settings, "CORVANE_API_SERVER_URL");
    // Read in this order; each must be text or None.
    setting(settings, "TOKEN");
    setting(settings, "CORVANE_SDK_TOKEN");
    py::object workspace = setting(settings, "CORVANE_WORKSPACE_ID");
    py::object project = setting(settings, "CORVANE_PROJECT_ID");
    // TOKEN, else the SDK token while the client's address is the environment's platform.
    py::object token = plexa::corvane::token(settings);
    // Truthiness is tested rather than None alone, so an empty string also counts as not set. One
    // unset value of the four is enough to answer OK with {} and skip the profile request.
    auto set = [](const py::object &value) { return plexa::truth(value); };
    if (!set(server) || !set(token) || !set(workspace) || !set(project)) {
        return py::make_tuple(http_status("OK"), py::dict());
    }

    py::object profile;
    auto failure = plexa::guard_platform_call(
        ANSWER_KEY, [&] { profile = bound("corvane_get_user_profile")(); }, refine_token);
    // The failure is returned as a status and body pair, like the successful result, instead of
    // being written through self as the login and logout handlers do.
    if (failure) return py::make_tuple(failure->status, failure->body);

    py::object info = plexa::exact_dict(profile.attr("kwargs"));
    info["corvane_url"] =
        py::str("{}://{}").format(py::str(settings.attr("CORVANE_API_PROTOCOL")), server);
    info["corvane_token"] = token;
    info["corvane_workspace_id"] = py::str(workspace);
    info["corvane_project_id"] = py::str(project);
    return py::make_tuple(http_status("OK"), info);
}

}  // namespace

PYBIND11_MODULE(account_route, m) {
    m.doc() = "Platform login, logout and user information endpoints.";
    m.attr("requests") = py::module_::import("requests");
    m.attr("tornado") = py::module_::import("tornado");
    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    m.attr("APIHandler") = api_handler;
    for (const char *kind : {"TokenInfo", "UserInfo", "WorkspaceInfo"}) {
        m.attr(kind) = import_attr("zorv_plexa.corvane.schemas", kind);
    }
    // This attribute and the four functions set below are what bound() fetches at each call, so
    // replacing one on the module takes effect at the next request. The names must match the
    // strings given to bound(); a mismatch surfaces only when a request runs, not at build time.
    m.attr("corvane_settings") = import_attr("zorv_plexa.corvane.settings", "settings");
    m.attr("corvane_get_user_profile") =
        import_attr("zorv_plexa.corvane.users.methods", "get_user_profile");
    m.attr("corvane_login") = import_attr("zorv_plexa.corvane.users.methods", "login");
    m.attr("corvane_logout") = import_attr("zorv_plexa.corvane.users.methods", "logout");
    m.attr("get_joined_workspaces") =
        import_attr("zorv_plexa.corvane.workspaces.methods", "get_joined_workspaces");
    py::object about_base = import_attr("zorv_plexa.server.handlers.info.root_route", "BaseAboutRoute");
    m.attr("BaseAboutRoute") = about_base;
    m.attr("parse_corvane_exception") =
        import_attr("zorv_plexa.server.misc.functions", "parse_corvane_exception");

    py::object login_cls = plexa::make_class(
        m, "ZORVCorvaneUserLoginHandler", py::make_tuple(api_handler),
        "POST logs the platform client in and answers the platform's token record, when the "
        "account's first workspace admits it.");
    plexa::bind_finish_with_result(login_cls, plexa::ResultForm::ExactDict);
    plexa::def_authenticated(login_cls, "post", &login_post);
    m.attr("ZORVCorvaneUserLoginHandler") = login_cls;

    py::object logout_cls = plexa::make_class(m, "ZORVCorvaneUserLogoutHandler",
                                              py::make_tuple(api_handler),
                                              "POST logs the platform client out.");
    plexa::bind_finish_with_result(logout_cls, plexa::ResultForm::ExactDict);
    plexa::def_authenticated(logout_cls, "post", &logout_post);
    m.attr("ZORVCorvaneUserLogoutHandler") = logout_cls;

    py::object about_cls = plexa::make_class(
        m, "ZORVCorvaneUserAboutRoute", py::make_tuple(about_base),
        "GET answers the platform account's profile and connection (address, token, chosen "
        "workspace and project), or {} when the client is not set up.");
    // Only _get_info is supplied here, returning the status and body as a tuple; the rest of the
    // class comes from BaseAboutRoute.
    plexa::def_method(about_cls, "_get_info", &user_info);
    m.attr("ZORVCorvaneUserAboutRoute") = about_cls;
}
