/*
 * Builds a Tornado request handler class at run time from a SelectionMember, which names the calls
 * that list and set a selection, the body key that carries the id, and whether a mount follows.
 * define_selection_route fills the module with the names the handlers use, makes the class with
 * get and post, and publishes it last. At each request the handlers look the platform calls up in
 * that module, run them through guard_platform_call, and return early when answer_platform_failure
 * says so.
 */
#include "plexa/selection_route.hpp"

#include <string>

#include "plexa/answers.hpp"
#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/platform_errors.hpp"

namespace plexa {

namespace {

constexpr const char *ANSWER_KEY = "error";
constexpr const char *MOUNT_KEY = "mount_volumes";
constexpr const char *KEY_REQUIRED = " is required in the body of the request.";

// Sets the documentation of a request method once it is decorated.
void document(py::handle cls, const char *name, const char *doc) {
    py::setattr(cls.attr(name), "__doc__", py::str(doc));
}

}  // namespace

void define_selection_route(py::module_ &m, const SelectionMember &member) {
    m.attr("requests") = py::module_::import("requests");
    m.attr("tornado") = py::module_::import("tornado");
    m.attr("APIHandler") = import_attr("jupyter_server.base.handlers", "APIHandler");
    m.attr(member.list_call) = import_attr("zorv_plexa.corvane", member.list_call);
    m.attr(member.set_call) = import_attr("zorv_plexa.corvane", member.set_call);
    m.attr(member.record_kind) = import_attr("zorv_plexa.corvane.schemas", member.record_kind);
    m.attr("parse_corvane_exception") =
        import_attr("zorv_plexa.server.misc.functions", "parse_corvane_exception");
    // post looks this name up only when `mounts` is set, so other modules go without it.
    if (member.mounts) {
        m.attr("mount_dataset") = import_attr("zorv_plexa.corvane.dataset.methods", "mount_dataset");
    }

    // The module's own names, looked up at every call.
    std::string module_name = py::str(m.attr("__name__")).cast<std::string>();
    // Takes the name by value, since the handlers keep a copy of this lambda after the function
    // has returned.
    auto bound = [module_name](const char *name) {
        return import_attr(module_name.c_str(), name);
    };

    // APIHandler must already be in the module, as the base class is taken from there.
    py::object cls_obj = make_class(m, member.class_name, py::make_tuple(m.attr("APIHandler")),
                                    member.class_doc);
    py::handle cls = cls_obj;
    bind_finish_with_result(cls, ResultForm::Untyped);

    const SelectionMember spec = member;

    def_authenticated(cls, "get", [spec, bound](py::object self) {
        py::object records;
        auto failure = guard_platform_call(ANSWER_KEY, [&] {
            records = bound(spec.list_call)();
            // None passes here and is refused after the guard, with the error Python itself gives
            // on iterating it. Subclasses of list do not pass.
            if (!records.is_none() && !PyList_CheckExact(records.ptr())) {
                raise_expected("list", records);
            }
        });
        if (answer_platform_failure(self, failure)) return;
        if (records.is_none()) throw py::type_error("'NoneType' object is not iterable");
        py::list result;
        for (py::handle record : records) result.append(record.attr("to_dict")());
        self.attr("_finish_with_result")(py::arg("status_code") = http_status("OK"),
                                         py::arg("result") = result);
    });
    document(cls, "get", member.get_doc);

    def_authenticated(cls, "post", [spec, bound](py::object self) {
        py::object body = exact_dict(self.attr("get_json_body")(), /*none_ok=*/true);
        if (body.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        py::dict fields = py::reinterpret_borrow<py::dict>(body);
        if (!fields.contains(spec.body_key)) {
            py::dict message;
            message["message"] = std::string(spec.body_key) + KEY_REQUIRED;
            self.attr("_finish_with_result")(py::arg("status_code") = http_status("BAD_REQUEST"),
                                             py::arg("result") = message);
            return;
        }
        py::object id = int_or_none(fields[spec.body_key]);
        // A missing key counts as true: with `mounts` set, a body holding just the id mounts, and
        // one with "mount_volumes" false or 0 does not.
        bool mount = spec.mounts &&
                     PyObject_IsTrue(fields.attr("get")(MOUNT_KEY, py::bool_(true)).ptr()) == 1;

        auto failure = guard_platform_call(ANSWER_KEY, [&] {
            py::dict keyword;
            // The body key is also the keyword, so the set call needs a parameter of that same
            // name.
            keyword[spec.body_key] = id;
            bound(spec.set_call)(**keyword);
        });
        if (answer_platform_failure(self, failure)) return;
        if (mount) {
            // Reached only once the selection has been set; a failed mount is answered as a
            // failure, but the selection is not undone here.
            failure = guard_platform_call(ANSWER_KEY, [&] { bound("mount_dataset")(); });
            if (answer_platform_failure(self, failure)) return;
        }
        py::dict success;
        success["success"] = true;
        self.attr("_finish_with_result")(py::arg("status_code") = http_status("OK"),
                                         py::arg("result") = success);
    });
    document(cls, "post", member.post_doc);

    m.attr(member.class_name) = cls_obj;
}

}  // namespace plexa
