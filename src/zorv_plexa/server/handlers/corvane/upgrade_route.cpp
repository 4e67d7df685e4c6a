// Extension upgrade endpoint: GET asks the platform whether a newer release of
// the extension is out; POST runs the migration scripts of the releases from the
// installed one up to the newest, installs the newest with pip into the server's
// interpreter and deletes the saved JupyterLab workspaces.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/env_file.hpp"
#include "plexa/process.hpp"

namespace py = pybind11;

namespace {

// Both endpoints start from the same platform check, which gives a success flag and a dict with
// the current release, the latest one and a message. GET sends that dict as it is. POST goes on
// only when the check succeeded, the migration folder exists and the latest name fits the expected
// pattern; it then runs the scripts in release order, pip and the workspace cleanup, and stops at
// the first step that fails. Some names are looked up on the Python module at call time, so what
// the module init binds is what they use.
constexpr const char *MODULE = "zorv_plexa.server.handlers.corvane.upgrade_route";

// Each migration script and pip get this long (seconds); past it their process
// group is killed and the upgrade fails. Read from the module at each run.
constexpr double INSTALL_TIMEOUT_SECONDS = 15 * 60;

constexpr const char *DEFAULT_SCHEME = "http://";
constexpr const char *CHECK_UPDATE_PATH = "/v1/plexa/check-update";
constexpr int CHECK_TIMEOUT_SECONDS = 10;
constexpr const char *URL_KEY = "CORVANE_APISERVER_URL";
constexpr const char *TOKEN_KEY = "JWT_TOKEN";

constexpr const char *MIGRATION_DIR = "/etc/plexa/migration";
// Appended to MIGRATION_DIR this gives "/etc/plexa/migration/v*", which also matches plain files
// and names such as "vnext"; those are sorted out later by parsing the name and testing for a
// folder.
constexpr const char *VERSION_FOLDER_PATTERN = "/v*";
constexpr const char *MIGRATION_SCRIPT = "migration.sh";
constexpr const char *PACKAGE_SPEC_PREFIX = "zorv-plexa==";
constexpr const char *WORKSPACE_PATTERN = "*.jupyterlab-workspace";

// What a release name from the platform must look like before anything runs.
constexpr const char *LATEST_VERSION_PATTERN =
    R"(v?\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?)";

constexpr const char *NO_MIGRATION_DIR = "No such directory: /etc/plexa/migration";
constexpr const char *INSTALL_FAILED = "An error occurred while installing the update.";
constexpr const char *INSTALL_DONE =
    "The update installation has been completed. Please restart JupyterLab and Plexa.";
constexpr const char *INVALID_LATEST = "Invalid latest version from Corvane: ";

// `text` must already be a Python str: it is borrowed as one without conversion, so other values
// have to be turned into text first, as post does with json_text.
py::str concat(const char *prefix, const py::handle &text) {
    return py::str(py::str(prefix) + py::reinterpret_borrow<py::str>(text));
}

bool truthy(const py::handle &value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// packaging.version.Version of `name` read after one optional leading "v".
py::object parse_release(const py::str &name) {
    py::str text = name;
    // Drops one "v" only: "v1.2.0" gives Version("1.2.0"), while "vnext" leaves "next" and raises
    // InvalidVersion.
    if (text.attr("startswith")("v").cast<bool>()) text = text[py::slice(1, py::len(text), 1)];
    return plexa::import_attr("packaging.version", "Version")(text);
}

// os.fsencode keeps file names that are not valid UTF-8 intact; a direct cast of the str to
// std::string would fail on their surrogates.
std::string fs_bytes(const py::handle &path) {
    return py::bytes(plexa::import_attr("os", "fsencode")(path)).cast<std::string>();
}

// "http://" in front unless the address names its scheme; trailing "/" dropped.
py::str endpoint_url(const py::str &address) {
    py::str base = address;
    bool has_scheme =
        address.attr("startswith")(py::make_tuple("http://", "https://")).cast<bool>();
    base = base.attr("rstrip")("/");
    if (!has_scheme) base = concat(DEFAULT_SCHEME, base);
    return py::str(base + py::str(CHECK_UPDATE_PATH));
}

// Gives (ok, result). The dict has the same four keys in both cases: on failure `message` says why
// and the others keep their starting values, on success `message` stays null.
py::tuple check_update() {
    // Read at call time, so the module's name can be replaced.
    py::object get_version = plexa::import_attr(MODULE, "get_version");
    py::str version(get_version());
    py::dict result;
    result["update_required"] = false;
    result["current_version"] = concat("v", version);
    result["latest_version"] = py::none();
    result["message"] = py::none();
    auto failed = [&result](const py::object &message) {
        result["message"] = message;
        return py::make_tuple(false, result);
    };

    py::str path = plexa::platform_env_path();
    if (!plexa::path_exists(path)) return failed(concat("No such file: ", path));
    py::dict env;
    if (plexa::exception_text_of([&] { env = plexa::read_env_file(path); })) {
        return failed(concat("Invalid env: ", path));
    }
    py::object address = env.attr("get")(URL_KEY);
    // An empty value counts as not defined. The address is tested before the token, so when both
    // are missing only the address is reported.
    if (address.is_none() || !truthy(address)) {
        return failed(concat("CORVANE_APISERVER_URL is not defined in env: ", path));
    }
    py::object token = env.attr("get")(TOKEN_KEY);
    if (token.is_none() || !truthy(token)) {
        return failed(concat("JWT_TOKEN is not defined in env: ", path));
    }

    py::str url = endpoint_url(address);
    py::dict params;
    params["current_version"] = result["current_version"];
    py::dict headers;
    headers["Authorization"] = concat("Bearer ", token);

    int status_code = 0;
    py::object data;
    // Connection errors, timeouts, bodies that are not JSON and JSON that is neither an object nor
    // null all end up as the text in `call_error`. The body is parsed before the status is looked
    // at, so an HTML error page gives the parser's message, not the one built from the URL below.
    std::optional<py::str> call_error = plexa::exception_text_of([&] {
        py::object response = plexa::import_attr("requests", "get")(
            url, py::arg("params") = params, py::arg("headers") = headers,
            py::arg("timeout") = CHECK_TIMEOUT_SECONDS);
        status_code = response.attr("status_code").cast<int>();
        data = response.attr("json")();
        if (!data.is_none() && !PyDict_Check(data.ptr())) {
            throw py::type_error(
                "Expected a JSON object from GET " + url.cast<std::string>() + ", got " +
                py::str(py::type::handle_of(data).attr("__name__")).cast<std::string>());
        }
    });
    if (call_error) return failed(*call_error);

    if (status_code != 200) {
        // A null body is refused here (AttributeError) and reaches the host.
        py::object message = data.attr("get")("message");
        if (truthy(message)) return failed(message);
        return failed(concat("Error occurred: GET ", url));
    }
    // A null body or a missing key is refused here and reaches the host.
    result["update_required"] = data["update_required"];
    result["latest_version"] = data["latest_version"];
    return py::make_tuple(true, result);
}

double install_timeout() {
    return plexa::import_attr(MODULE, "INSTALL_TIMEOUT_SECONDS").cast<double>();
}

// Runs `argv` with the server's environment and working directory. False when
// it failed or ran past the time limit; a program that cannot start raises.
bool run_step(const std::vector<std::string> &argv) {
    plexa::ProcessOptions options;
    options.env = plexa::environment_with();
    // The limit holds for one step, not the whole upgrade: with the default of 900 seconds, three
    // scripts and pip may take up to 3600 seconds together.
    options.timeout_seconds = install_timeout();
    plexa::ProcessResult outcome;
    try {
        // The interpreter lock is released while the child runs, so other Python threads go on;
        // this call still blocks its own thread.
        outcome = plexa::run_process_nogil(argv, options);
    } catch (const plexa::SpawnError &error) {
        plexa::raise_spawn_error(error);
    }
    return !outcome.timed_out && outcome.returncode == 0;
}

// Refuses null and other non-strings before the pattern is tried. fullmatch leaves no room for
// trailing text, and re.ASCII limits \d to 0-9: "v1.4.0rc1" passes, "1.4.0 --pre" and "latest" do
// not.
bool valid_latest(const py::handle &latest) {
    if (!PyUnicode_Check(latest.ptr())) return false;
    py::object re = py::module_::import("re");
    return !re.attr("fullmatch")(LATEST_VERSION_PATTERN, latest, re.attr("ASCII")).is_none();
}

// The version folders below the migration folder that parse as releases, in
// ascending release order (names break ties).
std::vector<std::tuple<py::object, py::str, py::str>> version_folders() {
    py::object os_path = py::module_::import("os.path");
    py::list entries =
        plexa::import_attr("glob", "glob")(std::string(MIGRATION_DIR) + VERSION_FOLDER_PATTERN);
    py::list keyed;
    py::object invalid = plexa::import_attr("packaging.version", "InvalidVersion");
    for (py::handle entry : entries) {
        py::str name = os_path.attr("basename")(entry);
        py::object release;
        try {
            release = parse_release(name);
        } catch (py::error_already_set &e) {
            if (e.matches(invalid)) continue;  // not a release folder
            throw;
        }
        keyed.append(py::make_tuple(release, name, entry));
    }
    // Tuples compare from the left, so releases decide and v1.9.0 comes before v1.10.0, which
    // sorting by text would turn round. The break in post depends on this order.
    keyed.attr("sort")();
    std::vector<std::tuple<py::object, py::str, py::str>> folders;
    for (py::handle item : keyed) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        folders.emplace_back(t[0], t[1], t[2]);
    }
    return folders;
}

void remove_saved_workspaces() {
    py::object os = py::module_::import("os");
    py::object config_dir = plexa::import_attr(MODULE, "jupyter_config_dir")();
    py::object folder = os.attr("path").attr("join")(config_dir, "lab", "workspaces");
    if (!os.attr("path").attr("exists")(folder).cast<bool>()) return;
    // The folder path is escaped below so that a "[" or "*" in it is taken literally; only
    // WORKSPACE_PATTERN acts as a pattern.
    py::object glob = py::module_::import("glob");
    // Only the folder's own entries; names that begin with a dot are not matched.
    py::object pattern = os.attr("path").attr("join")(glob.attr("escape")(folder), WORKSPACE_PATTERN);
    for (py::handle file : glob.attr("glob")(pattern)) os.attr("remove")(file);
}

// The refusals above the script loop come before anything is changed; from the loop on, finished
// steps are not undone. Each refusal sends its answer through `finish` and returns at once, so no
// second answer follows.
void post(py::object self) {
    py::object http_status = plexa::import_attr("http", "HTTPStatus");
    py::dict answer;
    answer["message"] = py::none();
    auto finish = [&](const char *status, const py::object &message) {
        answer["message"] = message;
        self.attr("_finish_with_result")(py::arg("status_code") = http_status.attr(status),
                                         py::arg("result") = answer);
    };

    py::tuple checked = self.attr("_check_update")();
    py::dict check = checked[1];
    if (!checked[0].cast<bool>()) return finish("INTERNAL_SERVER_ERROR", check["message"]);

    if (!plexa::import_attr("os.path", "isdir")(MIGRATION_DIR).cast<bool>()) {
        return finish("INTERNAL_SERVER_ERROR", py::str(NO_MIGRATION_DIR));
    }

    py::object latest = check["latest_version"];
    if (!valid_latest(latest)) {
        return finish("INTERNAL_SERVER_ERROR", concat(INVALID_LATEST, plexa::json_text(latest)));
    }
    py::object current_release = parse_release(check["current_version"]);
    py::object latest_release = parse_release(py::reinterpret_borrow<py::str>(latest));

    py::object os_path = py::module_::import("os.path");
    for (const auto &[release, name, path] : version_folders()) {
        if (!os_path.attr("isdir")(path).cast<bool>()) continue;
        // Both ends are included. With 1.2.0 installed and 1.4.0 the latest, v1.1.0 is skipped,
        // v1.2.0, v1.3.0 and v1.4.0 run, and v1.5.0 ends the loop. A release's script can
        // therefore run when upgrading to it and again when upgrading from it.
        if (current_release > release) continue;
        if (latest_release < release) break;
        py::object script = os_path.attr("join")(path, MIGRATION_SCRIPT);
        if (!os_path.attr("exists")(script).cast<bool>()) continue;
        // A failure leaves pip unrun, so the installed release stays the same and a new POST
        // starts from the same folder again; scripts must bear being run more than once.
        if (!run_step({"bash", fs_bytes(script)})) {
            return finish("INTERNAL_SERVER_ERROR", py::str(INSTALL_FAILED));
        }
    }

    // Read at call time: the interpreter that runs the server.
    py::object executable = plexa::import_attr("sys", "executable");
    std::string spec = std::string(PACKAGE_SPEC_PREFIX) + latest.cast<std::string>();
    if (!run_step({fs_bytes(executable), "-m", "pip", "install", "--upgrade", spec})) {
        return finish("INTERNAL_SERVER_ERROR", py::str(INSTALL_FAILED));
    }

    // Comes after pip, so a failed install leaves the saved workspaces in place.
    remove_saved_workspaces();
    finish("OK", py::str(INSTALL_DONE));
}

}  // namespace

PYBIND11_MODULE(upgrade_route, m) {
    m.doc() = "Extension upgrade endpoint.";
    py::object os = py::module_::import("os");
    py::object glob = py::module_::import("glob");
    py::object json = py::module_::import("json");
    py::object sys = py::module_::import("sys");
    py::object http_status = plexa::import_attr("http", "HTTPStatus");
    py::object requests = py::module_::import("requests");
    py::object tornado = py::module_::import("tornado");
    // Importing tornado alone does not load its web submodule.
    py::module_::import("tornado.web");
    // Imported for its effect only: a missing package fails the load here, not the first upgrade
    // request.
    py::module_::import("packaging.version");
    py::object jupyter_config_dir = plexa::import_attr("jupyter_core.paths", "jupyter_config_dir");
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object get_version = plexa::import_attr("zorv_plexa.common.info", "get_version");

    py::object cls = plexa::make_class(m, "ZORVCorvaneUpgradeRoute", py::make_tuple(api_handler));
    plexa::bind_finish_with_result(cls, plexa::ResultForm::ExactDict);
    plexa::def_classmethod(cls, "_check_update", [](py::object /*cls*/) { return check_update(); });
    plexa::def_authenticated(cls, "get", [](py::object self) {
        py::tuple checked = self.attr("_check_update")();
        const char *status = checked[0].cast<bool>() ? "OK" : "INTERNAL_SERVER_ERROR";
        self.attr("_finish_with_result")(
            py::arg("status_code") = plexa::import_attr("http", "HTTPStatus").attr(status),
            py::arg("result") = checked[1]);
    });
    plexa::def_authenticated(cls, "post", &post);

    // The code above reads get_version, jupyter_config_dir and INSTALL_TIMEOUT_SECONDS back from
    // this module, so rebinding these takes effect at the next call. It looks os, glob, sys,
    // requests and HTTPStatus up in their own modules, so rebinding those names here does not
    // change what it uses.
    m.attr("os") = os;
    m.attr("glob") = glob;
    m.attr("json") = json;
    m.attr("sys") = sys;
    m.attr("HTTPStatus") = http_status;
    m.attr("requests") = requests;
    m.attr("tornado") = tornado;
    m.attr("jupyter_config_dir") = jupyter_config_dir;
    m.attr("APIHandler") = api_handler;
    m.attr("get_version") = get_version;
    m.attr("INSTALL_TIMEOUT_SECONDS") = INSTALL_TIMEOUT_SECONDS;
    m.attr("ZORVCorvaneUpgradeRoute") = cls;
}
