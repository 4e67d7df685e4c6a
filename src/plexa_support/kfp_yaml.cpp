#include "plexa/kfp_yaml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plexa/class_layer.hpp"

namespace plexa {
namespace {

constexpr const char *MODELS_MODULE = "zorv_plexa_core.misc.models";

constexpr const char *TAG_NULL = "tag:yaml.org,2002:null";
constexpr const char *TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr const char *TAG_INT = "tag:yaml.org,2002:int";
constexpr const char *TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr const char *TAG_MERGE = "tag:yaml.org,2002:merge";
// Standard tags that are read as the node they tag.
constexpr const char *AS_WRITTEN_TAGS[] = {"tag:yaml.org,2002:binary", "tag:yaml.org,2002:timestamp",
                                           "tag:yaml.org,2002:set", "tag:yaml.org,2002:omap",
                                           "tag:yaml.org,2002:pairs"};

// YAML 1.2 core schema, in the order a plain scalar is tried; each with the first
// characters that a scalar it takes can start with.
struct ImplicitRule {
    const char *tag;
    const char *pattern;
    const char *first;
    bool empty;  // also the empty scalar
};
const ImplicitRule CORE_RULES[] = {
    {TAG_NULL, R"(^(?:~|null|Null|NULL|)\Z)", "~nN", true},
    {TAG_BOOL, R"(^(?:true|True|TRUE|false|False|FALSE)\Z)", "tTfF", false},
    {TAG_INT, R"(^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)\Z)", "-+0123456789", false},
    {TAG_FLOAT, R"(^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?\Z)", "-+.0123456789", false},
    {TAG_MERGE, R"(^<<\Z)", "<", false},
};

// Expansion budget, in characters: a node weighs one, a scalar one more per
// character of its text. A document may grow through its aliases to this many
// times what it writes, and never needs to stay below the floor.
constexpr std::uint64_t ALIAS_FLOOR = 10000;
constexpr std::uint64_t ALIAS_FACTOR = 10;
constexpr std::uint64_t OPEN = UINT64_MAX;           // a collection being walked
constexpr std::uint64_t SATURATED = UINT64_MAX / 4;  // sizes stop growing here

[[noreturn]] void excessive_aliasing(const std::string &detail) {
    throw py::value_error("excessive aliasing: " + detail);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a >= SATURATED - b ? SATURATED : a + b;
}

// The weight of what `root` stands for once every alias is replaced by a copy of
// what it names, counted over the composed node graph (each collection's weight is
// worked out once); refused when it passes the budget. What the document writes is
// each node once (a scalar with its text) and one more for every alias.
void check_alias_budget(py::handle root) {
    py::object scalar_type = import_attr("yaml.nodes", "ScalarNode");
    py::str value_name("value");
    std::unordered_map<PyObject *, std::uint64_t> sizes;  // node -> expanded weight
    std::uint64_t written = 0;

    struct Frame {
        PyObject *node;
        py::list items;  // a sequence's nodes, or a mapping's (key, value) pairs
        Py_ssize_t next;
        bool pairs;
        std::uint64_t total;
    };
    std::vector<Frame> stack;
    std::uint64_t root_size = 0;

    // A child's weight when known now; otherwise its frame is pushed and false returned.
    auto enter = [&](PyObject *node, std::uint64_t &size) -> bool {
        auto found = sizes.find(node);
        if (found != sizes.end()) {
            if (found->second == OPEN) excessive_aliasing("an alias refers to a collection that contains it");
            written = saturating_add(written, 1);  // the alias
            size = found->second;
            return true;
        }
        py::object value = py::reinterpret_borrow<py::object>(node).attr(value_name);
        if (Py_TYPE(node) == reinterpret_cast<PyTypeObject *>(scalar_type.ptr()) ||
            !PyList_Check(value.ptr())) {
            // A scalar, or a leaf that is not a collection of nodes.
            size = 1;
            if (PyUnicode_Check(value.ptr()))
                size += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value.ptr()));
            sizes.emplace(node, size);
            written = saturating_add(written, size);
            return true;
        }
        py::list list = py::reinterpret_steal<py::list>(value.release());
        bool pairs = list.size() > 0 && PyTuple_Check(list[0].ptr());
        sizes.emplace(node, OPEN);
        written = saturating_add(written, 1);
        stack.push_back(Frame{node, std::move(list), 0, pairs, 1});
        return false;
    };

    if (enter(root.ptr(), root_size)) return;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        Py_ssize_t count = PyList_GET_SIZE(frame.items.ptr()) * (frame.pairs ? 2 : 1);
        if (frame.next < count) {
            Py_ssize_t k = frame.next++;
            PyObject *child;
            if (frame.pairs) {
                PyObject *pair = PyList_GET_ITEM(frame.items.ptr(), k / 2);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
                child = PyTuple_GET_ITEM(pair, k % 2);
            } else {
                child = PyList_GET_ITEM(frame.items.ptr(), k);
            }
            std::uint64_t size = 0;
            if (enter(child, size)) frame.total = saturating_add(frame.total, size);
            continue;
        }
        std::uint64_t size = frame.total;
        sizes[frame.node] = size;
        stack.pop_back();
        if (stack.empty()) {
            root_size = size;
        } else {
            stack.back().total = saturating_add(stack.back().total, size);
        }
    }

    std::uint64_t budget =
        std::max(ALIAS_FLOOR, written >= SATURATED / ALIAS_FACTOR ? SATURATED : written * ALIAS_FACTOR);
    if (root_size > budget)
        excessive_aliasing("the document's aliases expand it beyond " + std::to_string(budget) + " characters");
}

// ----------------------------------------------------------------------------
// Plain scalars by YAML 1.2's core rules. A value that the rule does not give
// (an explicit tag on other text, a float that overflows, an integer too long
// for Python's decimal conversion) stays the text as written.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_from(std::string_view s, std::size_t i, int base) {
    std::size_t start = i;
    for (; i < s.size(); ++i) {
        char c = s[i];
        bool ok = base == 8    ? (c >= '0' && c <= '7')
                  : base == 16 ? (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                               : is_digit(c);
        if (!ok) break;
    }
    return i - start;
}

// The base of a core integer (10, 8 or 16) and where its digits start; 0 when `s` is none.
int core_int(std::string_view s, std::size_t &start) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        int base = s[1] == 'o' ? 8 : 16;
        start = 2;
        return digits_from(s, 2, base) == s.size() - 2 ? base : 0;
    }
    start = 0;
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::size_t n = digits_from(s, i, 10);
    return n > 0 && i + n == s.size() ? 10 : 0;
}

bool core_float(std::string_view s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::size_t whole = digits_from(s, i, 10);
    i += whole;
    if (i < s.size() && s[i] == '.') {
        std::size_t fraction = digits_from(s, i + 1, 10);
        if (whole == 0 && fraction == 0) return false;
        i += 1 + fraction;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exponent = digits_from(s, i, 10);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == s.size();
}

std::string_view view_of(const py::str &text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string_view(data, static_cast<std::size_t>(size));
}

py::object construct_int(py::object loader, py::object node) {
    py::str text = loader.attr("construct_scalar")(node);
    std::string_view s = view_of(text);
    std::size_t start = 0;
    int base = core_int(s, start);
    if (base == 0) return std::move(text);
    std::string digits(s.substr(start));
    PyObject *value = PyLong_FromString(digits.c_str(), nullptr, base);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();  // more digits than Python converts
        return std::move(text);
    }
    py::object number = py::reinterpret_steal<py::object>(value);
    if (base != 10 && s.size() > 1000) {  // its decimal form must be writable too
        PyObject *decimal = PyObject_Str(number.ptr());
        if (!decimal) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            return std::move(text);
        }
        Py_DECREF(decimal);
    }
    return number;
}

py::object construct_float(py::object loader, py::object node) {
    py::str text = loader.attr("construct_scalar")(node);
    std::string_view s = view_of(text);
    if (!core_float(s)) return std::move(text);
    std::string digits(s);
    double d = PyOS_string_to_double(digits.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(d)) return std::move(text);
    return py::float_(d);
}

py::object construct_bool(py::object loader, py::object node) {
    py::str text = loader.attr("construct_scalar")(node);
    std::string_view s = view_of(text);
    if (s == "true" || s == "True" || s == "TRUE") return py::bool_(true);
    if (s == "false" || s == "False" || s == "FALSE") return py::bool_(false);
    return std::move(text);
}

// A scalar's text, a sequence's list, a mapping's dict, whatever the tag says.
py::object construct_as_written(py::object loader, py::object node) {
    py::str kind = node.attr("id");
    if (kind.equal(py::str("mapping"))) return loader.attr("construct_yaml_map")(node);
    if (kind.equal(py::str("sequence"))) return loader.attr("construct_yaml_seq")(node);
    return loader.attr("construct_scalar")(node);
}

py::object library_class(const char *fast, const char *plain) {
    py::object yaml = py::module_::import("yaml");
    return py::hasattr(yaml, fast) ? yaml.attr(fast) : yaml.attr(plain);
}

// first character -> [(tag, compiled pattern)], the shape of PyYAML's resolver tables.
void add_core_rules(py::dict &resolvers) {
    py::object compile = import_attr("re", "compile");
    for (const ImplicitRule &rule : CORE_RULES) {
        py::tuple entry = py::make_tuple(rule.tag, compile(rule.pattern));
        std::vector<std::string> keys;
        for (const char *c = rule.first; *c; ++c) keys.emplace_back(1, *c);
        if (rule.empty) keys.emplace_back();
        for (const std::string &key : keys) {
            if (!resolvers.contains(key)) resolvers[py::str(key)] = py::list();
            py::reinterpret_borrow<py::list>(resolvers[py::str(key)]).append(entry);
        }
    }
}

}  // namespace

py::object make_kfp_yaml_loader(const py::module_ &m) {
    py::object base = library_class("CSafeLoader", "SafeLoader");
    py::dict resolvers;
    add_core_rules(resolvers);
    py::dict constructors(base.attr("yaml_constructors"));  // a copy: the library's stays
    constructors[TAG_INT] = py::cpp_function(construct_int, py::name("construct_core_int"));
    constructors[TAG_FLOAT] = py::cpp_function(construct_float, py::name("construct_core_float"));
    constructors[TAG_BOOL] = py::cpp_function(construct_bool, py::name("construct_core_bool"));
    py::cpp_function as_written(construct_as_written, py::name("construct_as_written"));
    for (const char *tag : AS_WRITTEN_TAGS) constructors[tag] = as_written;
    py::dict ns;
    ns["yaml_implicit_resolvers"] = resolvers;
    ns["yaml_constructors"] = constructors;
    py::object cls = make_class(
        m, "KfpYamlLoader", py::make_tuple(base),
        "PyYAML's safe reader with YAML 1.2's core rules for plain scalars; refuses a document "
        "whose aliases expand it far beyond its own size.",
        ns);
    py::handle defining = cls;
    def_method(
        cls, "construct_document",
        [defining](py::object self, py::object node) {
            check_alias_budget(node);
            return super_attr(defining, self, "construct_document")(node);
        },
        py::arg("node"));
    return cls;
}

py::object make_kfp_yaml_dumper(const py::module_ &m) {
    py::object base = library_class("CSafeDumper", "SafeDumper");
    // The library's (YAML 1.1) rules first, so numbers, booleans and null are
    // written as before; the core rules after them only make more texts quoted.
    py::dict resolvers;
    for (auto item : py::dict(base.attr("yaml_implicit_resolvers")))
        resolvers[item.first] = item.second.attr("copy")();
    add_core_rules(resolvers);
    py::dict ns;
    ns["yaml_implicit_resolvers"] = resolvers;
    return make_class(m, "KfpYamlDumper", py::make_tuple(base),
                      "PyYAML's safe writer that quotes every text a YAML 1.1 or 1.2 reader would "
                      "take for another type.",
                      ns);
}

py::object kfp_yaml_loader() { return import_attr(MODELS_MODULE, "KfpYamlLoader"); }

py::object kfp_yaml_dumper() { return import_attr(MODELS_MODULE, "KfpYamlDumper"); }

}  // namespace plexa
