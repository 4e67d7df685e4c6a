// The platform's dataset operations for the chosen project, and the mount of the
// project's dataset store (WebDAV, through rclone) under the home directory.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"
#include "plexa/corvane_token.hpp"
#include "plexa/process.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

// own() looks names up under this path, so it must stay equal to the path the built module is
// imported by.
constexpr const char *MODULE = "zorv_plexa.corvane.dataset.methods";
constexpr double RCLONE_TIMEOUT = 30;       // seconds
constexpr double FUSERMOUNT_TIMEOUT = 30;   // seconds
constexpr const char *RCLONE_FS_TYPE = "fuse.rclone";
// rclone takes its --webdav-headers option from this variable, as a comma-separated list of header
// name and value.
constexpr const char *HEADERS_VARIABLE = "RCLONE_WEBDAV_HEADERS";

// This module's own names, read at every call.
py::object own(const char *name) { return import_attr(MODULE, name); }

py::object settings() { return own("settings"); }

// "<project API address><path>", the address read now and taken as text.
py::str project_url(const py::object &path) {
    return py::str(py::str(settings().attr("CORVANE_API_BASE_PROJECT_URL")) + path);
}

// The decoded answer of a response: a JSON object or null.
py::object answer_of(py::handle response) {
    // Null is let through as None and each caller decides: dataset_record refuses it, the two code
    // snippet functions hand it to their caller.
    return plexa::exact_dict(response.attr("json")(), /*none_ok=*/true);
}

// The JSON keys become keyword arguments of the record class. None is refused first because the
// borrow below does not check the type; it relies on answer_of for a dict.
py::object dataset_record(const char *kind, py::handle answer) {
    if (answer.is_none()) throw py::type_error("argument after ** must be a mapping, not NoneType");
    return own(kind)(**py::reinterpret_borrow<py::dict>(answer));
}

// ---- mount ------------------------------------------------------------------

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as "\ooo".
std::string unescape_mountinfo(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow the backslash; a shorter or different sequence is copied
        // as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            // For "my\040data" the digits give 0*64 + 4*8 + 0 = 32, a space, so the result is "my
            // data". The skip of 3 and the loop's own step pass over all four characters.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The file system type of the topmost mount on one of `points`, "" when none is mounted there.
std::string top_mount_type(const std::vector<std::string> &points) {
    // Where this file cannot be opened the loop never runs and the result is "", the same as for
    // nothing mounted.
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        // In "61 29 0:52 / /home/u/workspace/dataset rw shared:3 - fuse.rclone store rw" the fifth
        // field is the mount point. The loop below then drops "rw" and "shared:3", stops at "-",
        // and the next field read is "fuse.rclone". The number of optional fields varies, so the
        // type has no fixed position.
        fields >> id >> parent >> device >> root >> point;
        // Optional fields end at "-"; the file system type follows.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        std::string unescaped = unescape_mountinfo(point);
        for (const auto &p : points) {
            if (unescaped == p) found = type;  // later lines lie on top of earlier ones
        }
    }
    return found;
}

// The mount point as text and as the kernel names it (links in its parents resolved).
std::vector<std::string> mount_point_names(const py::object &mount_point) {
    py::object path = import_attr("os", "path");
    // Not resolved itself: a mount whose server went away cannot even be examined.
    py::object resolved =
        path.attr("join")(path.attr("realpath")(path.attr("dirname")(mount_point)),
                          path.attr("basename")(mount_point));
    // With /home/u a link to /data/u, the names are /home/u/workspace/dataset and
    // /data/u/workspace/dataset. The order matters: unmount_earlier_rclone passes the first one to
    // the unmount program.
    return {py::str(mount_point).cast<std::string>(), py::str(resolved).cast<std::string>()};
}

// An rclone mount left on the mount point by an earlier choice of project is
// unmounted first: a second mount on the same point fails. Other mounts stay.
void unmount_earlier_rclone(const py::object &mount_point) {
    std::vector<std::string> names = mount_point_names(mount_point);
    // Mounts can be stacked on one point, so each pass removes the top one and reads the table
    // again. The loop ends when the top is no rclone mount, or after eight passes.
    for (int attempt = 0; attempt < 8 && top_mount_type(names) == RCLONE_FS_TYPE; ++attempt) {
        std::vector<std::string> argv = {"fusermount3", "-u", names[0]};
        plexa::ProcessResult result;
        try {
            result = plexa::run_process_nogil(argv, {{}, FUSERMOUNT_TIMEOUT, {}});
        } catch (const plexa::SpawnError &error) {
            // ENOENT means the program was not found, and only then is the older name fusermount
            // tried. Other spawn failures are raised at once.
            if (error.error_number != ENOENT) plexa::raise_spawn_error(error);
            // Changed in place so that the errors raised below name the program that was really
            // run.
            argv[0] = "fusermount";
            try {
                result = plexa::run_process_nogil(argv, {{}, FUSERMOUNT_TIMEOUT, {}});
            } catch (const plexa::SpawnError &second) {
                plexa::raise_spawn_error(second);
            }
        }
        // A failed unmount raises here, so mount_dataset does not go on to start rclone on a point
        // that is still occupied.
        if (result.timed_out) plexa::raise_timeout_expired(argv, FUSERMOUNT_TIMEOUT, result);
        if (result.returncode != 0) plexa::raise_called_process_error(argv, result);
    }
}

void warn(const char *text) {
    import_attr("logging", "getLogger")("tornado.application").attr("warning")(text);
}

// Checks token and store address, clears the mount point, creates the directory, then starts
// rclone. A missing rclone or a timeout only logs a warning, so the caller can go on without the
// store; a failed unmount or a non-zero exit of rclone raises.
py::object mount_dataset() {
    py::object s = settings();
    py::object webdav_url = s.attr("CORVANE_WEBDAV_URL");
    // Without a login token, the SDK token only when both the client's address and the
    // store's address (where rclone connects) lie on the environment's platform.
    py::object token = plexa::corvane::token_for(
        s, {plexa::corvane::client_address(s),
            webdav_url.is_none() ? py::object(py::none()) : py::object(py::str(webdav_url))});
    // Returns before anything is touched: without a token or a store address an existing mount
    // stays in place.
    if (plexa::corvane::unset(token) || plexa::corvane::unset(webdav_url)) return py::none();

    py::object mount_point = py::str(own("_MOUNT_POINT"));
    // Must come before makedirs: on a mount whose server went away the path exists but cannot be
    // recognised as a directory, and makedirs would raise despite exist_ok.
    unmount_earlier_rclone(mount_point);
    import_attr("os", "makedirs")(mount_point, py::arg("exist_ok") = true);

    // The token travels in the child's environment, never in its argument list.
    std::vector<std::string> argv = {
        "rclone",
        "mount",
        ":webdav:",
        mount_point.cast<std::string>(),
        "--webdav-url=" + py::str(webdav_url).cast<std::string>(),
        "--vfs-cache-mode=full",
        "--daemon",
    };
    plexa::ProcessOptions options;
    // A token "abc" gives the value "Authorization,Bearer abc": the comma parts header name from
    // header value.
    options.env = plexa::environment_with(
        {{HEADERS_VARIABLE, "Authorization,Bearer " + py::str(token).cast<std::string>()}});
    // With --daemon the started rclone process exits once the mount is up in the background, so
    // this limits the start and not the life of the mount.
    options.timeout_seconds = RCLONE_TIMEOUT;
    plexa::ProcessResult result;
    try {
        result = plexa::run_process_nogil(argv, options);
    } catch (const plexa::SpawnError &error) {
        if (error.error_number != ENOENT) plexa::raise_spawn_error(error);
        warn("rclone was not found: the project's dataset store is not mounted.");
        return py::none();
    }
    if (result.timed_out) {
        // The 30 in this text repeats RCLONE_TIMEOUT; change both together.
        warn("rclone did not finish within 30 seconds: the project's dataset store may not be "
             "mounted.");
        return py::none();
    }
    if (result.returncode != 0) plexa::raise_called_process_error(argv, result);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(methods, m) {
    // The functions' doc texts are their descriptions alone, without a signature line.
    py::options options;
    // pybind11 restores the former settings when `options` is destroyed, so the object must live
    // until the last m.def below.
    options.disable_function_signatures();
    m.doc() = "Dataset operations of the Corvane platform for the chosen project.";
    // The names set from here to _MOUNT_POINT are those own() reads back. Replacing one on the
    // module takes effect at the next call, and removing one breaks the functions that use it.
    m.attr("api_client") = import_attr("zorv_plexa.corvane.api_client", "api_client");
    m.attr("DatasetInfo") = import_attr("zorv_plexa.corvane.schemas", "DatasetInfo");
    m.attr("DatasetVersionInfo") = import_attr("zorv_plexa.corvane.schemas", "DatasetVersionInfo");
    m.attr("settings") = import_attr("zorv_plexa.corvane.settings", "settings");
    // Worked out once, at import: a home of /home/u gives /home/u/workspace/dataset, and a later
    // change of the home directory does not move it.
    m.attr("_MOUNT_POINT") = import_attr("os.path", "join")(
        py::str(import_attr("pathlib", "Path").attr("home")()), "workspace", "dataset");

    m.def(
        "get_dataset_list",
        []() {
            py::object answer = answer_of(own("api_client").attr("get")(project_url(py::str("/data-snapshots"))));
            if (answer.is_none()) {
                plexa::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
            }
            // A missing key counts as an empty list and gives no datasets, while a key that is
            // present with null is refused below.
            py::object entries = answer.attr("get")("data_snapshots", py::list());
            if (entries.is_none()) throw py::type_error("'NoneType' object is not iterable");
            // Iterating a JSON object or a string would quietly yield keys or characters, so only
            // a real list passes.
            if (!PyList_CheckExact(entries.ptr())) plexa::raise_expected("list", entries);
            py::list datasets;
            py::object dict_type = import_attr("builtins", "dict");
            for (py::handle entry : entries) {
                if (entry.is_none()) {
                    throw py::type_error("argument after ** must be a mapping, not NoneType");
                }
                // An entry that is no dict goes through dict(): [["id", 7]] becomes {"id": 7}, and
                // what dict() cannot convert raises. One bad entry fails the whole call; no
                // partial list is returned.
                py::object fields = PyDict_Check(entry.ptr())
                                        ? py::reinterpret_borrow<py::object>(entry)
                                        : dict_type(entry);
                datasets.append(own("DatasetInfo")(**py::reinterpret_borrow<py::dict>(fields)));
            }
            return datasets;
        },
        "Return datasets for the current project.");

    m.def(
        "create_dataset",
        [](py::object name, py::object description, py::object exist_ok) {
            plexa::str_argument("name", name);
            plexa::str_argument("description", description);
            py::dict body;
            body["name"] = name;
            body["description"] = description;
            // Any Python value is accepted for exist_ok and reduced to a bool, so the JSON body
            // carries true or false.
            body["exist_ok"] = py::bool_(plexa::truth(exist_ok));
            py::object response = own("api_client")
                                      .attr("post")(project_url(py::str("/data-snapshots")),
                                                    py::arg("json") = body);
            return dataset_record("DatasetInfo", answer_of(response));
        },
        py::arg("name"), py::arg("description"), py::arg("exist_ok") = false,
        "Create a new dataset in the current project.");

    m.def(
        "create_dataset_version_by_id",
        [](py::object dataset_id, py::object description) {
            // Checked as an integer before it enters the path: 7 gives
            // "/data-snapshots/7/versions".
            py::int_ id = plexa::int_argument("dataset_id", dataset_id);
            plexa::str_argument("description", description);
            py::dict body;
            body["description"] = description;
            py::object response =
                own("api_client")
                    .attr("post")(project_url(py::str("/data-snapshots/{}/versions").format(id)),
                                  py::arg("json") = body);
            return dataset_record("DatasetVersionInfo", answer_of(response));
        },
        py::arg("dataset_id"), py::arg("description"),
        "Create a new version for an existing dataset.");

    m.def(
        "get_code_snippet_to_upload_dataset",
        [](py::object name, py::object data, py::object file_type) {
            plexa::str_argument("name", name);
            plexa::str_argument("data", data);
            plexa::str_argument("file_type", file_type);
            py::dict params;
            params["name"] = name;
            params["data"] = data;
            params["file_type"] = file_type;
            // The values go as query parameters, so requests does the URL encoding of names or
            // data with spaces and "&".
            return answer_of(own("api_client")
                                 .attr("get")(project_url(py::str("/data-snapshots/tabular/code-snippet")),
                                              py::arg("params") = params));
        },
        py::arg("name"), py::arg("data"), py::arg("file_type"),
        "Return a code snippet for uploading tabular data.");

    m.def(
        "get_code_snippet_to_import_dataset",
        [](py::object dataset_id, py::object dataset_version_id) {
            py::int_ id = plexa::int_argument("dataset_id", dataset_id);
            py::int_ version = plexa::int_argument("dataset_version_id", dataset_version_id);
            // Ids 7 and 2 ask for "/data-snapshots/7/versions/2/code-snippet". The decoded answer
            // is returned without building a record.
            return answer_of(own("api_client")
                                 .attr("get")(project_url(
                                     py::str("/data-snapshots/{}/versions/{}/code-snippet")
                                         .format(id, version))));
        },
        py::arg("dataset_id"), py::arg("dataset_version_id"),
        "Return a code snippet for importing a dataset version.");

    m.def("mount_dataset", &mount_dataset, "Mount project datasets via rclone WebDAV.");
}
