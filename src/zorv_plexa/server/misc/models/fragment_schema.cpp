// Models of the code-snippet catalogue: a snippet's definition (snippet.json),
// the listing answer, and the rendering request and answer.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/models.hpp"

namespace py = pybind11;
using namespace plexa;

// Builds the catalogue's model classes from the inside out: each class returned by make_model
// becomes a field type in a later call. The parameter model therefore comes before the definition
// and the fragment, the fragment before the category, and the category before the listing. The
// request and response models use plain text fields and stand outside that chain.
PYBIND11_MODULE(fragment_schema, m) {
    m.doc() = "Snippet catalogue models.";
    py::object dict = import_attr("builtins", "dict");
    py::object list = import_attr("builtins", "list");
    py::object text = str_type();
    py::object optional_text = optional_of(text);

    // Only the label must be given: {"label": "Path"} yields a description of None and required
    // set to false.
    py::object parameter = make_model(
        m, "SnippetParameterModel",
        {required("label", text),
         with_default("description", optional_text, py::none()),
         with_default("required", bool_type(), py::bool_(false))},
        "Snippet parameter definition model.");
    // One mapping type serves both the definition and the fragment, so a change to the parameter
    // model reaches both.
    py::object parameters = dict_of(text, parameter);

    py::object definition = make_model(
        m, "SnippetDefinitionModel",
        {required("display_name", text),
         with_default("description", optional_text, py::none()),
         with_factory("parameters", parameters, dict)},
        "Snippet definition model (snippet.json).");

    // Repeats the definition's fields instead of deriving from it, so a field added there must be
    // added here too. The category and snippet_id are extra and have no default: a definition
    // alone is not enough to fill this model.
    py::object fragment = make_model(
        m, "FragmentSchema",
        {required("category", text),
         required("snippet_id", text),
         required("display_name", text),
         with_default("description", optional_text, py::none()),
         with_factory("parameters", parameters, dict)},
        "Snippet information model.");

    py::object category = make_model(
        m, "SnippetCategoryModel",
        {required("name", text), with_factory("snippets", list_of(fragment), list)},
        "Snippet category model with snippets list.");

    py::object listing = make_model(
        m, "SnippetListResponseModel",
        {with_factory("categories", list_of(category), list)},
        "Snippet list API response model.");

    // Here parameters maps text to text, not to parameter models: it carries the chosen values,
    // and this model does not compare them with the declared labels or required flags.
    py::object request = make_model(
        m, "SnippetCodeRequestModel",
        {required("category", text),
         required("snippet_id", text),
         with_factory("parameters", dict_of(text, text), dict)},
        "Snippet code generation request model.");

    py::object response = make_model(m, "SnippetCodeResponseModel", {required("code", text)},
                                     "Snippet code generation response model.");

    m.attr("SnippetParameterModel") = parameter;
    m.attr("SnippetDefinitionModel") = definition;
    m.attr("FragmentSchema") = fragment;
    m.attr("SnippetCategoryModel") = category;
    m.attr("SnippetListResponseModel") = listing;
    m.attr("SnippetCodeRequestModel") = request;
    m.attr("SnippetCodeResponseModel") = response;
}
