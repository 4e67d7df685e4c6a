// The packing thread of the cache export: writes one gzip-compressed tar archive holding the
// pipeline entry and the component cache folders it is given, off the event-loop thread.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "plexa/archive_writer.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Runs the packing as a Python thread class whose work happens in C++. The constructor keeps the
// inputs as attributes; run turns them into a Plan of plain byte strings, hands that to an
// ArchiveWriter with the GIL released, and turns a C++ failure into a Python exception once the
// GIL is held again. Results travel through two attributes, _error and _stop_event. _error is
// assigned before the event is set, so a poller that sees the event set by run reads a settled
// result.
constexpr const char *PIPELINE_JSON = "pipeline.json";

struct Member {
    std::string path;
    std::string arcname;
};

// What one run packs, copied out of the Python inputs before the GIL is released.
struct Plan {
    std::string tarfile_path;
    std::vector<Member> members;
    // The error met while reading the inputs: the members before it are packed, then the
    // packing ends with it.
    py::object input_error;
};

// os.fsencode takes str, bytes or a path-like object and raises TypeError for anything else, None
// included.
std::string fs_bytes(py::handle value) {
    py::bytes encoded = plexa::import_attr("os", "fsencode")(value);
    return std::string(encoded);
}

// A member read with lookups that yield None for an absent key; without "arcname" the
// member is stored under its own path.
Member read_member(py::handle info, const char *path_key) {
    py::object path = info.attr("get")(path_key);
    py::object arcname = info.attr("get")("arcname");
    Member member;
    // An absent path key arrives here as None, so fs_bytes raises and the member is never built.
    member.path = fs_bytes(path);
    member.arcname = arcname.is_none() ? member.path : fs_bytes(arcname);
    return member;
}

// Needs the GIL. Given a number and a text, OSError picks its own subclass: errnum 2 comes out as
// FileNotFoundError.
py::object to_python_error(const plexa::ArchiveError &e) {
    py::object os_error = plexa::import_attr("builtins", "OSError");
    py::object filename = py::none();
    if (!e.filename.empty())
        filename = plexa::import_attr("os", "fsdecode")(py::bytes(e.filename));
    if (e.errnum != 0) {
        if (filename.is_none()) return os_error(e.errnum, py::str(e.what()));
        return os_error(e.errnum, py::str(e.what()), filename);
    }
    if (filename.is_none()) return os_error(py::str(e.what()));
    // OSError fills its filename attribute only when given a number too, so here the name goes
    // into the text: "bad entry" with a/b reads "bad entry: 'a/b'".
    return os_error(py::str(std::string(e.what()) + ": ") + py::repr(filename));
}

// Subclasses pass. None given for cache_info reads "cache_info must be list, not NoneType".
void check_type(py::handle value, const char *type_name, const char *arg) {
    py::object type = plexa::import_attr("builtins", type_name);
    if (!py::isinstance(value, type)) {
        throw py::type_error(std::string(arg) + " must be " + type_name + ", not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
}

}  // namespace

PYBIND11_MODULE(store_packer, m) {
    m.doc() = "The worker thread that writes a cache archive.";
    m.attr("PIPELINE_JSON") = PIPELINE_JSON;

    py::object thread = plexa::import_attr("threading", "Thread");
    py::object cls = plexa::make_class(
        m, "CacheCompressThread", py::make_tuple(thread),
        "Writes one gzip-compressed tar archive: the pipeline entry, then each component cache "
        "folder in order. `is_stopped()` turns true when the packing has ended; `error()` then "
        "tells what went wrong, if anything.");
    // A non-owning handle: an owning object captured by the class's own method would make the
    // class keep itself alive.
    py::handle self_cls = cls;

    plexa::def_method(
        cls, "__init__",
        [self_cls](py::object self, py::object tarfile_path, py::object pipeline_info,
                   py::object cache_info) {
            check_type(tarfile_path, "str", "tarfile_path");
            check_type(pipeline_info, "dict", "pipeline_info");
            check_type(cache_info, "list", "cache_info");
            plexa::super_attr(self_cls, self, "__init__")();
            self.attr("_stop_event") = plexa::import_attr("threading", "Event")();
            self.attr("_tarfile_path") = tarfile_path;
            // The dict and list are kept by reference, so changes made to them before run reads
            // them end up in the archive.
            self.attr("_pipeline_info") = pipeline_info;
            self.attr("_cache_info") = cache_info;
            self.attr("_error") = py::none();
        },
        py::arg("tarfile_path"), py::arg("pipeline_info"), py::arg("cache_info"));

    plexa::def_method(cls, "run", [](py::object self) {
        Plan plan;
        // Stays false when the target path itself cannot be read; no writer is opened then, and
        // that error becomes the result.
        bool have_path = false;
        py::object failure = py::none();
        try {
            self.attr("_stop_event").attr("clear")();
            self.attr("_error") = py::none();
            plan.tarfile_path = fs_bytes(self.attr("_tarfile_path"));
            have_path = true;
            // A separate try, so that a bad entry keeps what was read before it: if the second
            // folder lacks "dirpath", the pipeline entry and the first folder are still packed.
            try {
                plan.members.push_back(read_member(self.attr("_pipeline_info"), "filepath"));
                for (py::handle info : self.attr("_cache_info"))
                    plan.members.push_back(read_member(info, "dirpath"));
            } catch (py::error_already_set &e) {
                plan.input_error = e.value();
            }
        } catch (py::error_already_set &e) {
            failure = e.value();
        }

        if (have_path) {
            // Carries the failure out of the block without the GIL, where no Python exception may
            // be built.
            std::optional<plexa::ArchiveError> error;
            {
                py::gil_scoped_release release;
                try {
                    plexa::ArchiveWriter writer(plan.tarfile_path);
                    try {
                        for (const Member &member : plan.members)
                            writer.add(member.path, member.arcname);
                        // A null test on the pointer, which touches no reference count and so is
                        // allowed without the GIL. The object is null unless reading the inputs
                        // failed.
                        if (plan.input_error) {
                            writer.abandon();
                        } else {
                            writer.close();
                        }
                    } catch (...) {
                        // Also reached when close() itself throws.
                        writer.abandon();
                        throw;
                    }
                } catch (const plexa::ArchiveError &e) {
                    error = e;
                } catch (const std::exception &e) {
                    // Covers failures such as std::bad_alloc; errnum 0 makes to_python_error build
                    // an OSError from the text alone.
                    error = plexa::ArchiveError(0, e.what());
                }
            }
            // A writing error takes precedence over an input error, since it struck while packing
            // members that precede the unreadable one.
            if (error) {
                failure = to_python_error(*error);
            } else if (plan.input_error) {
                failure = plan.input_error;
            }
        }
        // The packing never raises: what went wrong is kept for whoever joins the thread.
        self.attr("_error") = failure;
        // Looked up on the instance, so a subclass that overrides stop is called here too.
        self.attr("stop")();
    });

    plexa::def_method(cls, "stop", [](py::object self) { self.attr("_stop_event").attr("set")(); });
    plexa::def_method(cls, "is_stopped", [](py::object self) -> bool {
        return self.attr("_stop_event").attr("is_set")().cast<bool>();
    });
    // None is also the answer before and during the packing, so by itself it does not show that
    // the archive is complete.
    plexa::def_method(
        cls, "error", [](py::object self) -> py::object { return self.attr("_error"); },
        "The error that ended the last packing early, or None after a complete archive.");

    m.attr("CacheCompressThread") = cls;
}
