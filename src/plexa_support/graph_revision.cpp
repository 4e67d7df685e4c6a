#include "plexa/graph_revision.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace plexa {
namespace {

// The revision is worked out from the components' own values; revision models
// are built only for what the answer carries (added and revised components) and
// for values that a fast check cannot vouch for, so a pipeline of thousands of
// unchanged components costs a few comparisons each.

// The nine revision fields, in the revision component model's order.
enum Field { IDENTIFIER, NAME, METADATA, EXECUTION_STATUS, DISKCACHE_STATUS, DISKCACHE_DIR,
             SUMMARY, CAPTURED, PARENT_IDS, FIELD_COUNT };
constexpr const char *FIELD_NAMES[FIELD_COUNT] = {
    "identifier", "name",    "metadata", "execution_status", "diskcache_status",
    "diskcache_dir", "summary", "captured", "parent_ids"};

struct RevisionTypes {
    py::object component_model;  // ZORVPlexaGraphRevisionComponentModel
    py::handle metadata, summary, captured;  // the core package's nested models
    // Whether two instances of that model with equal field values are equal
    // models: no private attributes and no extra values.
    bool metadata_by_fields = false, summary_by_fields = false, captured_by_fields = false;
    py::str names[FIELD_COUNT];
    py::str parents{"parents"}, id{"id"}, model_dump{"model_dump"};
};

py::str interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool compared_by_fields(py::handle model) {
    if (py::len(model.attr("__private_attributes__")) != 0) return false;
    py::object extra = model.attr("model_config").attr("get")("extra");
    return extra.is_none() || !extra.equal(py::str("allow"));
}

// One component as the revision sees it.
struct Entry {
    py::object values[FIELD_COUNT];
    bool plain = false;  // every value of a type the revision model takes as it is
    py::object model;    // its revision component model, once built
    py::object parents;  // single pass: the parents list, its ids not yet taken out
};

bool is_text(py::handle v) { return PyUnicode_CheckExact(v.ptr()); }
bool is_model(py::handle v, py::handle type) { return Py_TYPE(v.ptr()) == (PyTypeObject *)type.ptr(); }

// True when the revision component model is sure to take the values identifier to
// captured unchanged: text where it wants text, the core package's own model
// instances, a list of them.
bool plain_fields(const Entry &e, const RevisionTypes &t) {
    if (!is_text(e.values[IDENTIFIER]) || !is_text(e.values[NAME]) ||
        !is_text(e.values[EXECUTION_STATUS]) || !is_text(e.values[DISKCACHE_STATUS]))
        return false;
    if (!e.values[DISKCACHE_DIR].is_none() && !is_text(e.values[DISKCACHE_DIR])) return false;
    if (!is_model(e.values[METADATA], t.metadata) || !is_model(e.values[SUMMARY], t.summary))
        return false;
    PyObject *captured = e.values[CAPTURED].ptr();
    if (!PyList_CheckExact(captured)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(captured); ++i)
        if (!is_model(PyList_GET_ITEM(captured, i), t.captured)) return false;
    return true;
}

// The same, parent identifiers included.
bool plain_values(const Entry &e, const RevisionTypes &t) {
    if (!plain_fields(e, t)) return false;
    PyObject *parent_ids = e.values[PARENT_IDS].ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parent_ids); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(parent_ids, i))) return false;
    return true;
}

const py::object &model_of(Entry &e, const RevisionTypes &t) {
    if (!e.model) {
        py::dict fields;
        for (int f = 0; f < FIELD_COUNT; ++f) fields[t.names[f]] = e.values[f];
        PyObject *built = PyObject_Call(t.component_model.ptr(), py::tuple(0).ptr(), fields.ptr());
        if (!built) throw py::error_already_set();
        e.model = py::reinterpret_steal<py::object>(built);
    }
    return e.model;
}

bool equal(py::handle a, py::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return true;
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        // What str's own comparison does, without the calls around it.
        if (PyUnicode_READY(x) < 0 || PyUnicode_READY(y) < 0) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
        return n == PyUnicode_GET_LENGTH(y) && PyUnicode_KIND(x) == PyUnicode_KIND(y) &&
               std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), n * PyUnicode_KIND(x)) == 0;
    }
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// Two instances of a core model that compares by fields, with equal field
// values: equal as models, hence equal in their dict() forms.
bool same_model(PyObject *a, PyObject *b) {
    if (a == b) return true;
    PyObject **da = _PyObject_GetDictPtr(a), **db = _PyObject_GetDictPtr(b);
    if (!da || !db || !*da || !*db) return false;
    return equal(*da, *db);
}

// The fast answer to "do the two revision forms agree?"; false means "not sure".
bool surely_unrevised(const Entry &before, const Entry &after, const RevisionTypes &t) {
    if (!before.plain || !after.plain) return false;
    for (Field f : {NAME, EXECUTION_STATUS, DISKCACHE_STATUS, DISKCACHE_DIR, PARENT_IDS})
        if (!equal(before.values[f], after.values[f])) return false;
    if (!t.metadata_by_fields || !t.summary_by_fields || !t.captured_by_fields) return false;
    if (!same_model(before.values[METADATA].ptr(), after.values[METADATA].ptr()) ||
        !same_model(before.values[SUMMARY].ptr(), after.values[SUMMARY].ptr()))
        return false;
    PyObject *x = before.values[CAPTURED].ptr(), *y = after.values[CAPTURED].ptr();
    if (PyList_GET_SIZE(x) != PyList_GET_SIZE(y)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i)
        if (!same_model(PyList_GET_ITEM(x, i), PyList_GET_ITEM(y, i))) return false;
    return true;
}

// parent["id"] of each parent, in order: a parent without "id" is the lookup's
// KeyError.
py::list parent_ids_of(py::handle parents, const RevisionTypes &t) {
    if (PyList_CheckExact(parents.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(parents.ptr());
        py::list ids(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *parent = PyList_GET_ITEM(parents.ptr(), i);
            PyObject *id = PyDict_CheckExact(parent) ? PyDict_GetItemWithError(parent, t.id.ptr())
                                                     : nullptr;
            if (id) {
                Py_INCREF(id);
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                id = PyObject_GetItem(parent, t.id.ptr());  // raises what the mapping raises
                if (!id) throw py::error_already_set();
            }
            PyList_SET_ITEM(ids.ptr(), i, id);
        }
        return ids;
    }
    py::list ids;
    for (py::handle parent : parents) ids.append(parent[t.id]);
    return ids;
}

// Whether the class keeps object's attribute lookup.
bool generic_lookup(PyTypeObject *type) {
    PyObject *getattribute = PyUnicode_InternFromString("__getattribute__");
    if (!getattribute) throw py::error_already_set();
    const bool generic =
        _PyType_Lookup(type, getattribute) == _PyType_Lookup(&PyBaseObject_Type, getattribute);
    Py_DECREF(getattribute);
    return generic;
}

// Reads components' attributes. Where the component's class has nothing of that
// name (no descriptor, no class value) and keeps object's attribute lookup, the
// instance's own dictionary holds exactly what getattr would give, and is read
// directly; anything else goes through getattr.
class AttributeReader {
   public:
    explicit AttributeReader(const RevisionTypes &t) : t_(t) {}

    // The parents' identifiers into values[PARENT_IDS] (read first: a parent
    // without "id" fails before anything else is read), then the fields
    // identifier to captured into values[0..PARENT_IDS-1].
    void read(py::handle obj, py::object (&values)[FIELD_COUNT]) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (type != type_) learn(type);
        PyObject **dict_ptr = _PyObject_GetDictPtr(obj.ptr());
        PyObject *dict = dict_ptr ? *dict_ptr : nullptr;
        values[PARENT_IDS] = parent_ids_of(attribute(obj, dict, PARENT_IDS), t_);
        for (int f = 0; f < PARENT_IDS; ++f) values[f] = attribute(obj, dict, f);
    }

   private:
    py::object attribute(py::handle obj, PyObject *dict, int f) {
        const py::str &name = f == PARENT_IDS ? t_.parents : t_.names[f];
        if (direct_[f] && dict) {
            PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
            if (value) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return obj.attr(name);
    }

    void learn(PyTypeObject *type) {
        type_ = type;
        static_assert(PARENT_IDS + 1 == FIELD_COUNT, "parents is read in the last slot");
        const bool generic = generic_lookup(type);
        for (int f = 0; f < FIELD_COUNT; ++f) {
            const py::str &name = f == PARENT_IDS ? t_.parents : t_.names[f];
            direct_[f] = generic && _PyType_Lookup(type, name.ptr()) == nullptr;
        }
    }

    const RevisionTypes &t_;
    PyTypeObject *type_ = nullptr;
    bool direct_[FIELD_COUNT] = {};
};

// identifier -> index into `entries`, in pipeline order (a repeated identifier
// keeps its first place and the later component). Each component is read as the
// revision model would take it: its parents' "id" first, then its attributes;
// values the fast check cannot vouch for get their model at once, so a value the
// model refuses fails here, as building every model would.
py::dict revision_table(py::handle pipeline, std::vector<Entry> &entries, const RevisionTypes &t) {
    py::dict table;
    AttributeReader reader(t);
    py::object components = pipeline.attr("graph").attr("components");
    if (PyList_CheckExact(components.ptr())) entries.reserve(py::len(components));
    for (py::handle component : components) {
        Entry e;
        reader.read(component, e.values);
        e.plain = plain_values(e, t);
        if (!e.plain) model_of(e, t);
        py::object index = py::reinterpret_steal<py::object>(
            PyLong_FromSize_t(entries.size()));
        if (!index || PyDict_SetItem(table.ptr(), e.values[IDENTIFIER].ptr(), index.ptr()) != 0)
            throw py::error_already_set();
        entries.push_back(std::move(e));
    }
    return table;
}

Entry &entry_at(std::vector<Entry> &entries, py::handle index) {
    return entries[index.cast<std::size_t>()];
}

// Whether the revision forms of the two differ, as their models give them.
bool forms_differ(Entry &then, Entry &now, const RevisionTypes &t) {
    const py::object &then_model = model_of(then, t);
    const py::object &now_model = model_of(now, t);
    if (then_model.equal(now_model)) return false;
    return !then_model.attr(t.model_dump)().equal(now_model.attr(t.model_dump)());
}

// Component by component: both tables in full, then the comparison. Takes any
// pipelines and fails as building every revision model would.
void revision_by_tables(py::handle prev_dag_info, py::handle curr_dag_info, const RevisionTypes &t,
                        py::dict &added, py::dict &revised, py::list &deleted) {
    std::vector<Entry> before, after;
    py::dict previous = revision_table(prev_dag_info, before, t);
    py::dict current = revision_table(curr_dag_info, after, t);

    for (auto item : current) {
        Entry &now = entry_at(after, item.second);
        PyObject *index = PyDict_GetItemWithError(previous.ptr(), item.first.ptr());
        if (!index) {
            if (PyErr_Occurred()) throw py::error_already_set();
            added[item.first] = model_of(now, t);
            continue;
        }
        Entry &then = entry_at(before, index);
        if (surely_unrevised(then, now, t)) continue;
        if (forms_differ(then, now, t)) revised[item.first] = model_of(now, t);
    }
    for (auto item : previous) {
        if (!current.contains(item.first)) deleted.append(item.first);
    }
}

// ------------------------------------------------------------- single pass

// Pipelines as a validated posting gives them (components of a class that keeps
// its fields in the instance dictionary; values the revision model takes as they
// are; parents a list of dictionaries with a text "id") are read in one pass that
// walks both component lists side by side: where the components at one place
// share their identifier (a pipeline posted again, a few components changed) they
// are compared at once, while their values are still in the cache; the others are
// compared once both tables are known. The reads and checks are those of the
// tables; anything this pass does not take, and any error, leaves the revision to
// `revision_by_tables`, which then fails as it must.

enum class Verdict : unsigned char { ADDED, SAME, CHANGED, UNSURE };

struct Slot {
    Entry entry;
    Verdict verdict = Verdict::ADDED;  // current pipeline: against `against`
    Py_ssize_t against = -1;           // current pipeline: the previous slot compared with
};

class SinglePass {
   public:
    explicit SinglePass(const RevisionTypes &t) : t_(t) {}

    // False when these pipelines are not for this pass.
    bool run(py::handle prev_dag_info, py::handle curr_dag_info, py::dict &added, py::dict &revised,
             py::list &deleted) {
        py::object prev_components = prev_dag_info.attr("graph").attr("components");
        py::object curr_components = curr_dag_info.attr("graph").attr("components");
        if (!PyList_CheckExact(prev_components.ptr()) || !PyList_CheckExact(curr_components.ptr()))
            return false;
        const Py_ssize_t n_prev = PyList_GET_SIZE(prev_components.ptr());
        const Py_ssize_t n_curr = PyList_GET_SIZE(curr_components.ptr());
        std::vector<Slot> before(static_cast<std::size_t>(n_prev));
        std::vector<Slot> after(static_cast<std::size_t>(n_curr));

        // identifier -> slot, in pipeline order (a repeated identifier keeps its
        // first place and the later component), as the tables have it.
        py::dict previous, current;
        for (Py_ssize_t i = 0; i < n_prev || i < n_curr; ++i) {
            Slot *then = nullptr, *now = nullptr;
            if (i < n_prev) {
                then = &before[i];
                if (!read(PyList_GET_ITEM(prev_components.ptr(), i), then->entry)) return false;
                set_index(previous, then->entry.values[IDENTIFIER].ptr(), i);
            }
            if (i < n_curr) {
                now = &after[i];
                if (!read(PyList_GET_ITEM(curr_components.ptr(), i), now->entry)) return false;
                set_index(current, now->entry.values[IDENTIFIER].ptr(), i);
            }
            if (then && now &&
                equal(then->entry.values[IDENTIFIER], now->entry.values[IDENTIFIER])) {
                now->verdict = compare(then->entry, now->entry);
                now->against = i;
            }
        }

        for (auto item : current) {
            Slot &now = after[index_of(item.second.ptr())];
            PyObject *index = PyDict_GetItemWithError(previous.ptr(), item.first.ptr());
            if (!index) {
                if (PyErr_Occurred()) throw py::error_already_set();
                added[item.first] = model(now.entry);
                continue;
            }
            const Py_ssize_t j = static_cast<Py_ssize_t>(index_of(index));
            Entry &then = before[j].entry;
            if (now.against != j) {
                now.verdict = compare(then, now.entry);
                now.against = j;
            }
            switch (now.verdict) {
                case Verdict::SAME:
                case Verdict::ADDED:  // not reached: compared above
                    break;
                case Verdict::CHANGED:
                    revised[item.first] = model(now.entry);
                    break;
                case Verdict::UNSURE:
                    model(then);
                    model(now.entry);
                    if (forms_differ(then, now.entry, t_)) revised[item.first] = now.entry.model;
                    break;
            }
        }
        for (auto item : previous) {
            const int present = PyDict_Contains(current.ptr(), item.first.ptr());
            if (present < 0) throw py::error_already_set();
            if (!present) deleted.append(item.first);
        }
        return true;
    }

   private:
    static void set_index(py::dict &table, PyObject *identifier, Py_ssize_t i) {
        py::object index = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(i));
        if (!index || PyDict_SetItem(table.ptr(), identifier, index.ptr()) != 0)
            throw py::error_already_set();
    }

    static std::size_t index_of(PyObject *index) {
        const Py_ssize_t i = PyLong_AsSsize_t(index);
        if (i < 0 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::size_t>(i);
    }

    // The component's instance dictionary, when its class reads all ten fields
    // from there; else null.
    PyObject *fields_of(PyObject *component) {
        PyTypeObject *type = Py_TYPE(component);
        if (type != type_) {
            if (!generic_lookup(type)) return nullptr;
            for (int f = 0; f < FIELD_COUNT; ++f) {
                const py::str &name = f == PARENT_IDS ? t_.parents : t_.names[f];
                if (_PyType_Lookup(type, name.ptr())) return nullptr;
            }
            type_ = type;
        }
        PyObject **dict = _PyObject_GetDictPtr(component);
        return dict && *dict && PyDict_CheckExact(*dict) ? *dict : nullptr;
    }

    static PyObject *lookup(PyObject *dict, const py::str &name) {
        PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return value;
    }

    bool read(PyObject *component, Entry &e) {
        PyObject *dict = fields_of(component);
        if (!dict) return false;
        PyObject *parents = lookup(dict, t_.parents);
        if (!parents || !PyList_CheckExact(parents)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents); ++i) {
            PyObject *parent = PyList_GET_ITEM(parents, i);
            if (!PyDict_CheckExact(parent)) return false;
            PyObject *id = lookup(parent, t_.id);
            if (!id || !PyUnicode_CheckExact(id)) return false;
        }
        e.parents = py::reinterpret_borrow<py::object>(parents);
        for (int f = 0; f < PARENT_IDS; ++f) {
            PyObject *value = lookup(dict, t_.names[f]);
            if (!value) return false;
            e.values[f] = py::reinterpret_borrow<py::object>(value);
        }
        e.plain = plain_fields(e, t_);
        return e.plain;
    }

    // Where two read components differ in text (name, statuses, folder, parent
    // ids) their revision forms differ; where all their values are equal they are
    // the same; anything else is for the models to settle.
    Verdict compare(const Entry &then, const Entry &now) const {
        for (Field f : {NAME, EXECUTION_STATUS, DISKCACHE_STATUS, DISKCACHE_DIR})
            if (!equal(then.values[f], now.values[f])) return Verdict::CHANGED;
        PyObject *x = then.parents.ptr(), *y = now.parents.ptr();
        const Py_ssize_t n = PyList_GET_SIZE(x);
        if (n != PyList_GET_SIZE(y)) return Verdict::CHANGED;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *a = lookup(PyList_GET_ITEM(x, i), t_.id);
            PyObject *b = lookup(PyList_GET_ITEM(y, i), t_.id);
            if (!a || !b) throw py::key_error("id");  // changed under us: leave it to the tables
            if (!equal(a, b)) return Verdict::CHANGED;
        }
        if (!t_.metadata_by_fields || !t_.summary_by_fields || !t_.captured_by_fields)
            return Verdict::UNSURE;
        if (!same_model(then.values[METADATA].ptr(), now.values[METADATA].ptr()) ||
            !same_model(then.values[SUMMARY].ptr(), now.values[SUMMARY].ptr()))
            return Verdict::UNSURE;
        x = then.values[CAPTURED].ptr();
        y = now.values[CAPTURED].ptr();
        if (PyList_GET_SIZE(x) != PyList_GET_SIZE(y)) return Verdict::UNSURE;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i)
            if (!same_model(PyList_GET_ITEM(x, i), PyList_GET_ITEM(y, i))) return Verdict::UNSURE;
        return Verdict::SAME;
    }

    // The entry's revision component model, its parent ids taken out first.
    const py::object &model(Entry &e) {
        if (!e.values[PARENT_IDS]) e.values[PARENT_IDS] = parent_ids_of(e.parents, t_);
        return model_of(e, t_);
    }

    const RevisionTypes &t_;
    PyTypeObject *type_ = nullptr;
};

}  // namespace

py::object get_graph_revision_info(py::object prev_dag_info, py::object curr_dag_info) {
    py::object models = py::module_::import("zorv_plexa.server.misc.models");
    py::object core = py::module_::import("zorv_plexa_core.misc.models");
    py::object metadata = core.attr("ZORVPlexaComponentMetadataModel");
    py::object summary = core.attr("ZORVPlexaComponentOutputsSummaryModel");
    py::object captured = core.attr("ZORVPlexaCapturedModel");
    RevisionTypes t;
    t.component_model = models.attr("ZORVPlexaGraphRevisionComponentModel");
    t.metadata = metadata;
    t.summary = summary;
    t.captured = captured;
    t.metadata_by_fields = compared_by_fields(metadata);
    t.summary_by_fields = compared_by_fields(summary);
    t.captured_by_fields = compared_by_fields(captured);
    for (int f = 0; f < FIELD_COUNT; ++f) t.names[f] = interned(FIELD_NAMES[f]);
    t.parents = interned("parents");
    t.id = interned("id");

    py::dict added;
    py::dict revised;
    py::list deleted;
    bool done = false;
    try {
        done = SinglePass(t).run(prev_dag_info, curr_dag_info, added, revised, deleted);
    } catch (const std::exception &) {
        done = false;  // the tables give the error, or the answer
    }
    if (!done) {
        if (PyErr_Occurred()) PyErr_Clear();
        added = py::dict();
        revised = py::dict();
        deleted = py::list();
        revision_by_tables(prev_dag_info, curr_dag_info, t, added, revised, deleted);
    }

    py::object update = models.attr("ZORVPlexaComponentUpdateModel")(
        py::arg("added") = added, py::arg("revised") = revised, py::arg("deleted") = deleted);
    return models.attr("ZORVPlexaGraphRevisionModel")(
        py::arg("identifier") = curr_dag_info.attr("identifier"),
        py::arg("updated_components") = update);
}

}  // namespace plexa
