/*
 * Converts pipelines between the pydantic model and plain forms: the own mapping, a Python script,
 * a notebook and an Argo Workflow in YAML. Writers first call checked_graph and then work with
 * component positions in place of ids. Readers, for the own mapping and the Workflow, build plain
 * dicts and end in validated_pipeline, which validates the model and runs the same graph check.
 * What Argo has no key for travels in annotations, so a Workflow written here can be read back.
 * Faults found in a document are raised as ValueError through value_error.
 */
#include "plexa/checks.hpp"
#include "plexa/pipeline_formats.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/collector_pause.hpp"
#include "plexa/kfp_yaml.hpp"

namespace plexa {
namespace {

// A component's type and header colour live among its metadata attributes.
constexpr const char *TYPE_ATTRIBUTE = "component_type";
constexpr const char *COLOR_ATTRIBUTE = "headercolor";
// Written when a component's attributes lack the key. pipeline_from_own refuses a component that
// misses one of OWN_KEYS, so the writers fill them all.
constexpr const char *DEFAULT_TYPE = "PipelineComponent";
constexpr const char *DEFAULT_COLOR = "";
// The keys of a component in the own format, in their order.
constexpr const char *OWN_KEYS[] = {"component_id", "component_name", "component_type",
                                    "cell_code",    "headercolor",    "parents"};

// What a Workflow written here carries beyond Argo's own keys, so that reading it
// back gives the same pipeline. A foreign document has none of them.
constexpr const char *FORMAT_ANNOTATION = "zorv-plexa/format";  // "1": parameter values are JSON text
// Any other value makes pipeline_from_kfp treat the document as foreign: parameter values are then
// taken as they stand, and the annotated pipeline name is ignored.
constexpr const char *FORMAT_VERSION = "1";
constexpr const char *PIPELINE_NAME_ANNOTATION = "zorv-plexa/pipeline-name";
constexpr const char *COMPONENT_ID_ANNOTATION = "zorv-plexa/component-id";
constexpr const char *COMPONENT_NAME_ANNOTATION = "zorv-plexa/component-name";
constexpr const char *COMPONENT_METADATA_ANNOTATION = "zorv-plexa/component-metadata";
constexpr const char *DAG_TEMPLATE = "pipeline";
constexpr const char *DEFAULT_KFP_NAME = "component";
constexpr std::size_t MAX_KFP_NAME = 50;  // leaves room for a "-<n>" suffix within 63


// The Python error must be set before the throw, since error_already_set picks up the pending one
// when it is built.
[[noreturn]] void value_error(const py::str &message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// The pattern goes through Python's str.format even with no arguments, so a literal brace in it
// must be doubled.
template <typename... Args>
[[noreturn]] void value_error(const char *pattern, Args &&...args) {
    value_error(py::str(pattern).format(std::forward<Args>(args)...));
}

// repr(value) for an error text: a value from a document may be long (a name, an
// expanded list), so at most its first 200 characters, then "...".
constexpr Py_ssize_t MAX_QUOTED = 200;

// The limit counts characters of the repr, not of the value: a plain 500-letter name gives the
// opening quote, 199 letters and "...", without a closing quote.
py::str quoted(py::handle value) {
    py::str text = py::repr(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) <= MAX_QUOTED) return text;
    return py::str(text[py::slice(0, MAX_QUOTED, 1)]) + py::str("...");
}

// Returns the same dict object, not a copy, so a write to the result would change the caller's
// document.
py::dict expect_dict(py::handle value, const char *what) {
    if (!PyDict_Check(value.ptr())) value_error("{} must be a mapping, not {}", what, type_name(value));
    return py::reinterpret_borrow<py::dict>(value);
}

py::list expect_list(py::handle value, const char *what) {
    if (!PyList_Check(value.ptr())) value_error("{} must be a list, not {}", what, type_name(value));
    return py::reinterpret_borrow<py::list>(value);
}

py::str expect_str(py::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) value_error("{} must be text, not {}", what, type_name(value));
    return py::reinterpret_borrow<py::str>(value);
}

// mapping[key] when present and not null, else an empty mapping.
py::dict optional_dict(const py::dict &mapping, const char *key, const char *what) {
    if (!mapping.contains(key) || mapping[key].is_none()) return py::dict();
    return expect_dict(mapping[key], what);
}

// The empty list for a missing or null key is a new one that is not stored in the mapping.
py::list optional_list(const py::dict &mapping, const char *key, const char *what) {
    if (!mapping.contains(key) || mapping[key].is_none()) return py::list();
    return expect_list(mapping[key], what);
}

// ----------------------------------------------------------------------------
// The graph of a pipeline, checked.

struct Graph {
    py::list components;                       // the component models, in pipeline order
    std::vector<std::vector<std::size_t>> parents;  // positions of each one's parents
    // Holds each position exactly once when checked_graph returns, because a cycle makes it throw.
    std::vector<std::size_t> order;            // dependency order
};

// Ids unique, every parent known, no cycle; the dependency order takes, among the
// components whose parents all come earlier, the first in pipeline order.
Graph checked_graph(py::handle pipeline) {
    Graph g;
    g.components = py::list(pipeline.attr("graph").attr("components"));
    const std::size_t n = g.components.size();
    py::dict index;
    for (std::size_t i = 0; i < n; ++i) {
        // Ids serve as dict keys here, so they must be hashable as well as unique.
        py::object id = g.components[i].attr("identifier");
        if (index.contains(id)) value_error("component id {} is repeated", quoted(id));
        index[id] = py::int_(i);
    }
    g.parents.resize(n);
    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object component = g.components[i];
        for (py::handle parent : component.attr("parents")) {
            if (!PyDict_Check(parent.ptr()) || !parent.contains("id"))
                value_error("a parent of component {} has no id", quoted(component.attr("identifier")));
            py::object parent_id = parent["id"];
            if (!index.contains(parent_id))
                value_error("component {} names an unknown parent {}",
                            quoted(component.attr("identifier")), quoted(parent_id));
            std::size_t p = index[parent_id].cast<std::size_t>();
            // A parent listed twice adds an edge twice on both sides, so the waiting count goes up
            // and down by the same amount and still reaches zero.
            g.parents[i].push_back(p);
            children[p].push_back(i);
        }
    }
    std::vector<std::size_t> waiting(n);
    // std::greater turns the queue into a min-heap, so top() is the lowest position. With three
    // components where 0 has parent 2, ready starts as {1, 2} and the order becomes 1, 2, 0.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<std::size_t>> ready;
    for (std::size_t i = 0; i < n; ++i) {
        waiting[i] = g.parents[i].size();
        if (waiting[i] == 0) ready.push(i);
    }
    g.order.reserve(n);
    while (!ready.empty()) {
        std::size_t i = ready.top();
        ready.pop();
        g.order.push_back(i);
        for (std::size_t c : children[i])
            if (--waiting[c] == 0) ready.push(c);
    }
    // A component on a cycle waits for itself and its count stays above zero, so an order shorter
    // than n shows that there is a cycle. An empty pipeline has n = 0 and passes.
    if (g.order.size() < n) {
        for (std::size_t i = 0; i < n; ++i)
            if (waiting[i] > 0)
                value_error("the components form a cycle: component {} depends on itself "
                            "through its parents",
                            quoted(g.components[i].attr("identifier")));
    }
    return g;
}

// The pipeline model of `model` (its other fields) and `components`, validated
// and its graph checked.
py::object validated_pipeline(py::handle cls, py::dict model, py::list components) {
    // The dict behind `model` is the caller's own and gains the "graph" key here.
    py::dict graph;
    graph["components"] = components;
    model["graph"] = graph;
    py::object result = cls.attr("model_validate")(model);
    // Called for its errors alone. It reads attributes of the finished model, so it has to come
    // after model_validate.
    checked_graph(result);
    return result;
}

// The fallback stands in only for a missing key; a stored None is returned as None.
py::object attribute_or(py::handle component, const char *key, const char *fallback) {
    py::object attributes = component.attr("metadata").attr("attributes");
    return attributes.attr("get")(key, py::str(fallback));
}

// ----------------------------------------------------------------------------
// Python source.

// A JSON value as a Python literal that evaluates to the same value.
py::str python_literal(py::handle value) {
    if (value.is_none()) return py::str("None");
    if (PyBool_Check(value.ptr())) return py::str(value.ptr() == Py_True ? "True" : "False");
    if (PyLong_Check(value.ptr())) return py::repr(value);
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AsDouble(value.ptr());
        // repr would give the bare words nan and inf, which are undefined names in a script, so
        // these values are spelled as calls.
        if (std::isnan(d)) return py::str("float('nan')");
        if (std::isinf(d)) return py::str(d > 0 ? "float('inf')" : "-float('inf')");
        return py::repr(value);
    }
    if (PyUnicode_Check(value.ptr())) return py::repr(value);
    py::list parts;
    // A tuple is written as a list, the one sequence that JSON has.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle item : value) parts.append(python_literal(item));
        return py::str("[{}]").format(py::str(", ").attr("join")(parts));
    }
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            parts.append(py::str("{}: {}").format(python_literal(item.first), python_literal(item.second)));
        // The doubled braces come out as single ones around the joined items, as in {'a': 1}. The
        // inserted text is not parsed for braces again, so braces within strings are kept.
        return py::str("{{{}}}").format(py::str(", ").attr("join")(parts));
    }
    // Reached for sets, dates and the like, at any depth, since the containers above recurse
    // through this function.
    value_error("a value of type {} cannot be written as a Python literal", type_name(value));
}

// "name = <literal>" for each parameter; a name must be a Python identifier.
py::list parameter_lines(py::handle parameters) {
    py::object iskeyword = import_attr("keyword", "iskeyword");
    py::list lines;
    for (auto item : py::reinterpret_borrow<py::dict>(parameters)) {
        py::handle name = item.first;
        // The type comes first because isidentifier is a method of text. The keyword test is
        // needed as well: "class".isidentifier() is true, yet "class = 1" does not parse.
        if (!PyUnicode_Check(name.ptr()) || !py::bool_(name.attr("isidentifier")()) ||
            py::bool_(iskeyword(name)))
            value_error("parameter name {} is not a Python identifier", quoted(name));
        lines.append(py::str("{} = {}").format(name, python_literal(item.second)));
    }
    return lines;
}

// ----------------------------------------------------------------------------
// Notebook.

bool usable_cell_id(py::handle id) {
    // The ASCII test is what lets the loop below read one byte for each character. The rule kept
    // is 1 to 64 letters, digits, "_" or "-".
    if (!PyUnicode_Check(id.ptr()) || !PyUnicode_IS_ASCII(id.ptr())) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(id.ptr());
    if (length < 1 || length > 64) return false;
    const char *s = static_cast<const char *>(PyUnicode_DATA(id.ptr()));
    for (Py_ssize_t k = 0; k < length; ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

// The metadata dict is stored by reference, so each cell needs one of its own. No execution count
// and no outputs mean a cell that has not been run.
py::dict code_cell(py::handle id, py::handle source, py::dict metadata) {
    py::dict cell;
    cell["cell_type"] = "code";
    cell["execution_count"] = py::none();
    cell["id"] = id;
    cell["metadata"] = metadata;
    cell["outputs"] = py::list();
    cell["source"] = source;
    return cell;
}

// ----------------------------------------------------------------------------
// Kubeflow Pipelines names: lower-case ASCII letters, digits and "-".

std::string kfp_name(py::handle text) {
    // With surrogatepass a lone surrogate is encoded instead of raising. Its bytes are all 0x80 or
    // above, so it ends up as a separator like other non-ASCII text.
    std::string raw = py::bytes(py::str(text).attr("encode")("utf-8", "surrogatepass")).cast<std::string>();
    std::string out;
    bool dash = false;
    for (unsigned char c : raw) {
        if (c < 0x80 && std::isalnum(c)) {
            // A run of other bytes is only remembered, and becomes one "-" when a kept character
            // follows. "Load Data (v2)!" gives "load-data-v2", with no dash at the start, at the
            // end or doubled.
            if (dash && !out.empty()) out += '-';
            dash = false;
            out += static_cast<char>(std::tolower(c));
            // A dash and a character can be added together at length 49, so a name may reach 51.
            // It still ends in a letter or digit.
            if (out.size() >= MAX_KFP_NAME) break;
        } else {
            dash = true;
        }
    }
    // Text without any ASCII letter or digit, or empty text, gets the default name, which
    // unique_name then keeps apart from others.
    return out.empty() ? std::string(DEFAULT_KFP_NAME) : out;
}

// Names given so far, and for each base name the suffix to try next: every
// "<base>-<k>" below it is taken already, so each name costs about one look-up.
struct NameSet {
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, long long> next_suffix;
};

// `base`, or else "<base>-2", "<base>-3", ...: the first one not taken yet.
std::string unique_name(const std::string &base, NameSet &names) {
    if (names.used.insert(base).second) return base;
    // The reference points into the map, so the ++k below is remembered for the next call with
    // this base. Three calls with "a" give "a", "a-2" and "a-3"; had "a-2" been given as a base
    // before, the second call would go on to "a-3".
    long long &k = names.next_suffix.try_emplace(base, 2).first->second;
    for (;; ++k) {
        std::string name = base + "-" + std::to_string(k);
        // insert tests and claims the name in one step.
        if (names.used.insert(name).second) {
            ++k;
            return name;
        }
    }
}

// The code a foreign container runs: the text after "-c" of a Python command,
// else the whole command line as a shell line.
py::str container_code(const py::dict &container) {
    py::list items;
    // Arguments follow the command, as in the line the container runs, so "-c" is found whichever
    // of the two lists holds it.
    for (py::handle item : optional_list(container, "command", "a container's command")) items.append(item);
    for (py::handle item : optional_list(container, "args", "a container's args")) items.append(item);
    if (items.size() == 0) return py::str("");
    py::object basename = import_attr("posixpath", "basename");
    py::str program = py::str(items[0]);
    // Only the last part of the path counts, so "/usr/bin/python3" is a Python command too.
    if (py::bool_(basename(program).attr("startswith")("python"))) {
        // The loop stops one item early, so a "-c" at the very end, with no code after it, falls
        // through to the shell line. Items after the code are left out.
        for (std::size_t k = 1; k + 1 < items.size(); ++k) {
            if (PyUnicode_Check(items[k].ptr()) && py::str(items[k]).equal(py::str("-c")))
                return py::str(items[k + 1]);
        }
    }
    py::list words;
    // shlex.join takes text only, while YAML may give numbers such as a port. ["sh", "-c", "echo
    // hi"] becomes "!sh -c 'echo hi'".
    for (py::handle item : items) words.append(py::str(item));
    return py::str("!") + py::str(import_attr("shlex", "join")(words));
}

}  // namespace

// ----------------------------------------------------------------------------
// The own format.

py::object pipeline_from_own(py::handle cls, py::handle doc) {
    CollectorPause pause;
    py::dict pipeline = expect_dict(doc, "a pipeline");
    if (!pipeline.contains("components")) value_error("the pipeline has no \"components\"");
    py::list components = expect_list(pipeline["components"], "\"components\"");

    // Parents given by name alone are resolved when the name is unique.
    py::dict id_by_name;
    for (py::handle component : components) {
        // Malformed components are passed over here because the next loop checks each of them and
        // raises the error with its position.
        if (!PyDict_Check(component.ptr()) || !component.contains("component_name") ||
            !component.contains("component_id"))
            continue;
        py::object name = component["component_name"];
        // A name that is not text, such as a list, may not be hashable and could not be a key
        // below.
        if (!PyUnicode_Check(name.ptr())) continue;
        // None marks a name that is used more than once. A third component of that name finds the
        // key present and leaves it None.
        id_by_name[name] = id_by_name.contains(name) ? py::object(py::none()) : py::object(component["component_id"]);
    }

    py::list model_components;
    std::size_t position = 0;
    for (py::handle item : components) {
        py::dict component = expect_dict(item, "a component");
        // The message gives the zero-based position, since the id itself may be the missing key.
        for (const char *key : OWN_KEYS)
            if (!component.contains(key))
                value_error("component {} has no \"{}\"", position, key);
        py::list parents;
        for (py::handle parent_item : expect_list(component["parents"], "\"parents\"")) {
            py::dict parent = expect_dict(parent_item, "a parent");
            py::dict entry;
            // An id wins over a name and is taken as it is; whether a component has it is checked
            // in validated_pipeline. The parent's name is not kept, as pipeline_to_own takes it
            // from the parent component again.
            if (parent.contains("id")) {
                entry["id"] = parent["id"];
            } else if (parent.contains("name") && PyUnicode_Check(parent["name"].ptr()) &&
                       id_by_name.contains(parent["name"]) && !id_by_name[parent["name"]].is_none()) {
                entry["id"] = id_by_name[parent["name"]];
            } else {
                value_error("component {} names a parent that no component is: {}",
                            quoted(component["component_id"]), quoted(parent));
            }
            parents.append(entry);
        }
        py::dict attributes;
        // The model has no fields for these two here, so they go where attribute_or looks for them
        // when writing.
        attributes[TYPE_ATTRIBUTE] = component["component_type"];
        attributes[COLOR_ATTRIBUTE] = component["headercolor"];
        py::dict metadata;
        metadata["attributes"] = attributes;
        py::dict model_component;
        model_component["identifier"] = component["component_id"];
        model_component["name"] = component["component_name"];
        model_component["code"] = component["cell_code"];
        model_component["metadata"] = metadata;
        model_component["parents"] = parents;
        model_components.append(model_component);
        ++position;
    }
    py::dict model;
    // A missing key is left out rather than passed as null, so the model class decides what the
    // field holds then.
    if (pipeline.contains("parameters")) model["parameters"] = pipeline["parameters"];
    if (pipeline.contains("requirements")) model["requirements"] = pipeline["requirements"];
    return validated_pipeline(cls, model, model_components);
}

// Returns the mapping that pipeline_from_own reads. The pipeline's name is not part of it, and
// empty parameters or requirements are left out.
py::dict pipeline_to_own(py::handle pipeline) {
    CollectorPause pause;
    Graph g = checked_graph(pipeline);
    py::dict out;
    py::object parameters = pipeline.attr("parameters");
    // The values may be nested, and a deep copy keeps later changes to the result from reaching
    // the pipeline.
    if (py::len(parameters) > 0) out["parameters"] = import_attr("copy", "deepcopy")(parameters);
    py::object requirements = pipeline.attr("requirements");
    if (py::len(requirements) > 0) out["requirements"] = py::list(requirements);
    py::list components;
    // Goes in pipeline order, not dependency order, so that reading the result back keeps the
    // components where they were.
    for (std::size_t i = 0; i < g.components.size(); ++i) {
        py::object component = g.components[i];
        py::list parents;
        for (std::size_t p : g.parents[i]) {
            py::dict parent;
            // Both id and name are written, but the reader goes by the id, so components that
            // share a name do no harm.
            parent["id"] = g.components[p].attr("identifier");
            parent["name"] = g.components[p].attr("name");
            parents.append(parent);
        }
        py::dict entry;
        entry["component_id"] = component.attr("identifier");
        entry["component_name"] = component.attr("name");
        entry["component_type"] = attribute_or(component, TYPE_ATTRIBUTE, DEFAULT_TYPE);
        entry["cell_code"] = component.attr("code");
        entry["headercolor"] = attribute_or(component, COLOR_ATTRIBUTE, DEFAULT_COLOR);
        entry["parents"] = parents;
        components.append(entry);
    }
    out["components"] = components;
    return out;
}

// ----------------------------------------------------------------------------
// Script and notebook.

py::str pipeline_to_python(py::handle pipeline) {
    CollectorPause pause;
    Graph g = checked_graph(pipeline);
    py::list blocks;
    py::list lines = parameter_lines(pipeline.attr("parameters"));
    // Without parameters there is no block at all, not a heading with nothing under it.
    if (lines.size() > 0) {
        lines.insert(0, py::str("# Parameters"));
        blocks.append(py::str("\n").attr("join")(lines) + py::str("\n"));
    }
    // Magics, "!" shell lines and the rest of IPython's syntax become Python calls.
    py::object transform =
        import_attr("IPython.core.inputtransformer2", "TransformerManager")().attr("transform_cell");
    // A script runs from top to bottom, so every parent has to stand before its children.
    for (std::size_t i : g.order) {
        py::object component = g.components[i];
        py::str code = transform(component.attr("code"));
        // The final line break keeps the next block's comment off the last line of code, and the
        // join below adds a blank line between blocks.
        if (!py::bool_(code.attr("endswith")("\n"))) code = code + py::str("\n");
        // With !r a line break in a name is written as \n, so the name stays inside the comment
        // instead of spilling into the code.
        blocks.append(py::str("# Component {!r} (id {!r})\n{}")
                          .format(component.attr("name"), component.attr("identifier"), code));
    }
    return py::str("\n").attr("join")(blocks);
}

py::dict pipeline_to_ipynb(py::handle pipeline) {
    CollectorPause pause;
    Graph g = checked_graph(pipeline);
    const std::size_t n = g.components.size();
    // A component id is its cell's id when nbformat takes it; the rest get fresh ones.
    py::set used;
    // An empty object means that no id is assigned yet, which the cell loop below tests for.
    std::vector<py::object> cell_ids(n);
    // All usable component ids are claimed before the first fresh id is made, so that a fresh one
    // cannot take an id that a later component needs.
    for (std::size_t i : g.order) {
        py::object id = g.components[i].attr("identifier");
        if (usable_cell_id(id) && !used.contains(id)) {
            cell_ids[i] = id;
            used.add(id);
        }
    }
    py::object uuid4 = import_attr("uuid", "uuid4");
    auto fresh_id = [&]() {
        for (;;) {
            // Eight hex digits can repeat, so each candidate is checked against the ids in use and
            // drawn again if taken.
            py::object id = uuid4().attr("hex")[py::slice(0, 8, 1)];
            if (!used.contains(id)) {
                used.add(id);
                return id;
            }
        }
    };

    py::list cells;
    py::list lines = parameter_lines(pipeline.attr("parameters"));
    if (lines.size() > 0) {
        py::dict metadata;
        py::list tags;
        // Papermill looks for a cell with this tag to know where a notebook's parameters are set.
        tags.append("parameters");
        metadata["tags"] = tags;
        cells.append(code_cell(fresh_id(), py::str("\n").attr("join")(lines), metadata));
    }
    for (std::size_t i : g.order) {
        py::object component = g.components[i];
        if (!cell_ids[i]) cell_ids[i] = fresh_id();
        py::list parents;
        for (std::size_t p : g.parents[i]) parents.append(g.components[p].attr("identifier"));
        // The cell's id may be a fresh one, so the component's real id is recorded here along with
        // the parents' ids. The cell order alone would not show which components depend on which.
        py::dict info;
        info["component_id"] = component.attr("identifier");
        info["component_name"] = component.attr("name");
        info["component_type"] = attribute_or(component, TYPE_ATTRIBUTE, DEFAULT_TYPE);
        info["headercolor"] = attribute_or(component, COLOR_ATTRIBUTE, DEFAULT_COLOR);
        info["parents"] = parents;
        py::dict metadata;
        metadata["zorv_plexa"] = info;
        cells.append(code_cell(cell_ids[i], component.attr("code"), metadata));
    }

    py::dict kernelspec;
    kernelspec["display_name"] = "Python 3 (ipykernel)";
    kernelspec["language"] = "python";
    kernelspec["name"] = "python3";
    py::dict language_info;
    language_info["name"] = "python";
    py::dict metadata;
    metadata["kernelspec"] = kernelspec;
    metadata["language_info"] = language_info;
    py::dict notebook;
    notebook["cells"] = cells;
    notebook["metadata"] = metadata;
    notebook["nbformat"] = 4;
    // Cell ids are part of the notebook format from 4.5 on, so the minor version has to go with
    // the "id" that code_cell writes.
    notebook["nbformat_minor"] = 5;
    return notebook;
}

// ----------------------------------------------------------------------------
// Kubeflow Pipelines (Argo Workflow, v1).

py::str pipeline_to_kfp(py::handle pipeline, py::handle docker_image) {
    CollectorPause pause;
    Graph g = checked_graph(pipeline);
    const std::size_t n = g.components.size();
    py::str image = expect_str(docker_image, "docker_image");

    NameSet used;
    // Reserves the name of the DAG's own template: a component called "pipeline" becomes
    // "pipeline-2".
    used.used.insert(DAG_TEMPLATE);
    std::vector<py::str> names;
    names.reserve(n);
    // All names are made before any task is written, because a task may depend on a component that
    // comes later in pipeline order.
    for (std::size_t i = 0; i < n; ++i)
        names.emplace_back(unique_name(kfp_name(g.components[i].attr("name")), used));

    // Every mapping and list is made afresh: a shared one would be written as an anchor.
    py::dict annotations;
    annotations[FORMAT_ANNOTATION] = FORMAT_VERSION;
    // Keeps the name in full, since generateName below holds only what kfp_name leaves of it.
    annotations[PIPELINE_NAME_ANNOTATION] = pipeline.attr("name");
    annotations[PYTHON_PACKAGES_ANNOTATION] = json_text(pipeline.attr("requirements"));
    py::dict metadata;
    py::object pipeline_name = pipeline.attr("name");
    // Kubernetes appends a random suffix to generateName, hence the "-" at the end. An empty
    // pipeline name gives "pipeline-".
    metadata["generateName"] =
        py::str(kfp_name(py::len(pipeline_name) > 0 ? pipeline_name : py::str(DAG_TEMPLATE)) + "-");
    metadata["annotations"] = annotations;

    py::list parameters;
    for (auto item : py::reinterpret_borrow<py::dict>(pipeline.attr("parameters"))) {
        py::dict parameter;
        parameter["name"] = item.first;
        // JSON text keeps the type apart: the number 1 is written as 1 and the text "1" with its
        // quotes, so the reader can tell them from each other.
        parameter["value"] = json_text(item.second);
        parameters.append(parameter);
    }

    py::list tasks;
    py::list templates;
    py::dict dag_template;
    dag_template["name"] = DAG_TEMPLATE;
    py::dict dag;
    // The dict refers to the same list object, so the tasks appended in the loop below show up
    // here. The same holds for templates.
    dag["tasks"] = tasks;
    dag_template["dag"] = dag;
    templates.append(dag_template);
    for (std::size_t i = 0; i < n; ++i) {
        py::object component = g.components[i];
        py::dict task;
        task["name"] = names[i];
        task["template"] = names[i];
        // A component without parents gets no "dependencies" key, which optional_list reads back
        // as an empty list.
        if (!g.parents[i].empty()) {
            py::list dependencies;
            // A task and its template share one name, so names[p] is also the name of the parent's
            // task.
            for (std::size_t p : g.parents[i]) dependencies.append(names[p]);
            task["dependencies"] = dependencies;
        }
        tasks.append(task);

        py::dict step_annotations;
        step_annotations[COMPONENT_ID_ANNOTATION] = component.attr("identifier");
        step_annotations[COMPONENT_NAME_ANNOTATION] = component.attr("name");
        // The whole metadata is stored, so attributes other than the type and the header colour
        // survive the round trip too.
        step_annotations[COMPONENT_METADATA_ANNOTATION] =
            json_text(component.attr("metadata").attr("model_dump")());
        py::dict step_metadata;
        step_metadata["annotations"] = step_annotations;
        py::list command;
        // This shape is the one container_code recognises, so the code is read back as the text
        // after "-c", unchanged.
        command.append("python");
        command.append("-c");
        command.append(component.attr("code"));
        py::dict container;
        container["image"] = image;
        container["command"] = command;
        py::dict step;
        step["name"] = names[i];
        step["metadata"] = step_metadata;
        step["container"] = container;
        templates.append(step);
    }

    py::dict arguments;
    arguments["parameters"] = parameters;
    py::dict spec;
    spec["entrypoint"] = DAG_TEMPLATE;
    spec["arguments"] = arguments;
    spec["templates"] = templates;
    py::dict workflow;
    workflow["apiVersion"] = "argoproj.io/v1alpha1";
    workflow["kind"] = "Workflow";
    workflow["metadata"] = metadata;
    workflow["spec"] = spec;
    // Without sort_keys = false the keys would come out in alphabetical order, not in the order
    // they were set above.
    return import_attr("yaml", "dump")(workflow, py::arg("Dumper") = kfp_yaml_dumper(),
                                       py::arg("sort_keys") = false,
                                       py::arg("allow_unicode") = true);
}

py::object pipeline_from_kfp(py::handle cls, py::handle yaml_str) {
    CollectorPause pause;
    // yaml.load would also take bytes or an open stream. A wrong argument raises TypeError, unlike
    // a fault in the document.
    if (!PyUnicode_Check(yaml_str.ptr()))
        throw py::type_error(std::string("yaml_str must be text, not ") + type_name(yaml_str));
    py::object tree = import_attr("yaml", "load")(yaml_str, py::arg("Loader") = kfp_yaml_loader());
    py::dict document = expect_dict(tree, "the document");
    py::object read_json = strict_json_reader();
    py::dict metadata = optional_dict(document, "metadata", "\"metadata\"");
    py::dict annotations = optional_dict(metadata, "annotations", "\"metadata\".\"annotations\"");
    // The annotation has to be the text "1": a number 1 is not equal to it and leaves the document
    // foreign.
    const bool own = annotations.contains(FORMAT_ANNOTATION) &&
                     py::str(FORMAT_VERSION).equal(annotations[FORMAT_ANNOTATION]);
    if (!document.contains("spec")) value_error("the document has no \"spec\"");
    py::dict spec = expect_dict(document["spec"], "\"spec\"");
    if (!spec.contains("templates")) value_error("\"spec\" has no \"templates\"");
    py::list templates = expect_list(spec["templates"], "\"spec\".\"templates\"");

    // Parameter values are taken as scalars only: a nested value (perhaps built of
    // aliases that multiply on every level) is never walked. A text that aliases
    // make the value of several parameters is parsed once.
    py::dict parameters;
    // Keyed by the address of the text object, not its content. The pair holds a reference to the
    // text, so that address cannot pass to another object while the map is in use.
    std::unordered_map<PyObject *, std::pair<py::object, py::object>> parsed;  // text -> (text, value)
    py::dict arguments = optional_dict(spec, "arguments", "\"spec\".\"arguments\"");
    for (py::handle item : optional_list(arguments, "parameters", "the parameters")) {
        py::dict parameter = expect_dict(item, "a parameter");
        if (!parameter.contains("name")) value_error("a parameter has no \"name\"");
        py::str name = expect_str(parameter["name"], "a parameter's name");
        // A missing value counts as null. A foreign document may have that, but in an own one
        // expect_str refuses it below, since JSON text is required there.
        py::object value = parameter.contains("value") ? py::object(parameter["value"]) : py::object(py::none());
        if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
            value_error("the value of parameter {} must be a scalar", quoted(name));
        if (own) {
            auto found = parsed.find(value.ptr());
            if (found != parsed.end()) {
                value = found->second.second;
            } else {
                py::object text = value;
                value = read_json(expect_str(text, "a parameter's value"));
                parsed.emplace(text.ptr(), std::make_pair(text, value));
            }
        }
        // When a name is repeated, the last value replaces the earlier one.
        parameters[name] = value;
    }

    py::list requirements;
    // Read whether or not the document is an own one, unlike the pipeline name below.
    if (annotations.contains(PYTHON_PACKAGES_ANNOTATION)) {
        py::object packages = read_json(expect_str(annotations[PYTHON_PACKAGES_ANNOTATION],
                                                    "the \"python_packages\" annotation"));
        requirements = expect_list(packages, "the \"python_packages\" annotation");
    }

    // The first that applies wins: the annotation of an own document, then a text "name", then
    // "generateName" without its trailing dashes, so "demo-" gives "demo". With none of them the
    // name stays empty.
    py::object name = py::str("");
    if (own && annotations.contains(PIPELINE_NAME_ANNOTATION)) {
        name = expect_str(annotations[PIPELINE_NAME_ANNOTATION], "the pipeline's name");
    } else if (metadata.contains("name") && PyUnicode_Check(metadata["name"].ptr())) {
        name = metadata["name"];
    } else if (metadata.contains("generateName") && PyUnicode_Check(metadata["generateName"].ptr())) {
        name = py::str(metadata["generateName"]).attr("rstrip")("-");
    }

    // One component per container template, in template order.
    py::dict position;  // template name -> component position
    py::list components;
    std::vector<py::list> parents;
    for (py::handle item : templates) {
        py::dict step = expect_dict(item, "a template");
        // Templates without a container, such as DAGs, make no component; the second loop over the
        // templates looks at the DAGs.
        if (!step.contains("container")) continue;
        if (!step.contains("name")) value_error("a container template has no \"name\"");
        py::str template_name = expect_str(step["name"], "a template's name");
        // Tasks refer to templates by name alone, so two container templates of one name could not
        // be told apart.
        if (position.contains(template_name)) value_error("template {} is repeated", quoted(template_name));
        py::dict container = expect_dict(step["container"], "a template's \"container\"");
        py::dict step_annotations = optional_dict(optional_dict(step, "metadata", "a template's \"metadata\""),
                                                  "annotations", "a template's annotations");
        py::dict component;
        // The annotations of a step are used in foreign documents too. Where one is missing, the
        // template's name serves as both id and name.
        component["identifier"] = step_annotations.contains(COMPONENT_ID_ANNOTATION)
                                      ? expect_str(step_annotations[COMPONENT_ID_ANNOTATION], "a component id")
                                      : template_name;
        component["name"] = step_annotations.contains(COMPONENT_NAME_ANNOTATION)
                                ? expect_str(step_annotations[COMPONENT_NAME_ANNOTATION], "a component name")
                                : template_name;
        component["code"] = container_code(container);
        // With no annotation the key is left out, and the model class settles what the metadata
        // is.
        if (step_annotations.contains(COMPONENT_METADATA_ANNOTATION))
            component["metadata"] = expect_dict(
                read_json(expect_str(step_annotations[COMPONENT_METADATA_ANNOTATION], "a component's metadata")),
                "a component's metadata");
        parents.emplace_back();
        // Both handles refer to one Python list, so parents added through `parents` later appear
        // in the component as well.
        component["parents"] = parents.back();
        // Has to run before the append, while the size is still the position this component will
        // get.
        position[template_name] = py::int_(components.size());
        components.append(component);
    }

    // Parents: the dependencies of the tasks that run them.
    for (py::handle item : templates) {
        // The loop above has already put every template through expect_dict, so no second check is
        // needed.
        py::dict step = py::reinterpret_borrow<py::dict>(item);
        if (!step.contains("dag")) continue;
        py::dict dag = expect_dict(step["dag"], "a template's \"dag\"");
        py::list tasks = optional_list(dag, "tasks", "a DAG's tasks");
        // Filled in a pass of its own, because a task may depend on one that stands later in the
        // list. Each DAG has its own map, so dependencies reach only tasks of the same DAG.
        py::dict template_of;  // task name -> template name
        for (py::handle task_item : tasks) {
            py::dict task = expect_dict(task_item, "a task");
            if (!task.contains("name")) value_error("a task has no \"name\"");
            template_of[expect_str(task["name"], "a task's name")] =
                task.contains("template") ? py::object(task["template"]) : py::object(py::none());
        }
        for (py::handle task_item : tasks) {
            py::dict task = py::reinterpret_borrow<py::dict>(task_item);
            py::list dependencies = optional_list(task, "dependencies", "a task's dependencies");
            // Checked for every task, even one that runs no container and adds no parents below.
            for (py::handle dependency : dependencies)
                if (!PyUnicode_Check(dependency.ptr()) || !template_of.contains(dependency))
                    value_error("task {} depends on an unknown task {}", quoted(task["name"]), quoted(dependency));
            py::object runs = template_of[task["name"]];
            // A task that runs something other than a container template has no component here, so
            // its dependencies add no parents.
            if (!PyUnicode_Check(runs.ptr()) || !position.contains(runs)) continue;
            // Components stand for templates, not tasks, so several tasks that run one template
            // add to the same list. If one of them depends on another, the template becomes its
            // own parent and the graph check reports a cycle.
            py::list &own_parents = parents[position[runs].cast<std::size_t>()];
            for (py::handle dependency : dependencies) {
                py::object parent_template = template_of[dependency];
                if (!PyUnicode_Check(parent_template.ptr()) || !position.contains(parent_template)) continue;
                py::dict parent;
                // The parent is given by its component id, which may come from an annotation and
                // differ from the template name.
                parent["id"] = components[position[parent_template].cast<std::size_t>()]["identifier"];
                own_parents.append(parent);
            }
        }
    }

    py::dict model;
    model["name"] = name;
    model["parameters"] = parameters;
    model["requirements"] = requirements;
    // Unknown parents were refused above, but repeated component ids and cycles come to light only
    // in this call.
    return validated_pipeline(cls, model, components);
}

}  // namespace plexa
