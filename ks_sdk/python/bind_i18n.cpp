// ks_sdk.i18n: word tables, their resolution and the SDK's dictionary.
#include "ks_sdk/i18n.hpp"

#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/python/tables.hpp"

namespace {

namespace py = pybind11;
using ks_sdk::Json;
using ks_sdk::python::tables_from_python;
using ks_sdk::python::tables_to_python;
namespace i18n = ks_sdk::i18n;

// Parameters of a text for a person: any Python int, and floats that are not
// finite, are written as str() writes them.
Json words_argument(py::handle value) {
  // NotJson is turned into py::value_error here, so Python callers see a ValueError that says what
  // params held.
  try {
    return ks_sdk::python::to_words_json(value);
  } catch (const ks_sdk::python::NotJson& error) {
    throw py::value_error(std::string("params holds ") + error.what() + ", which JSON cannot carry");
  }
}

// A null pointer becomes None. A found text is copied into a Python str at once, so the pointer
// has to be valid only during this call.
py::object optional_text(const std::string* text) { return text ? py::object(py::str(*text)) : py::object(py::none()); }

}  // namespace

KS_SDK_BINDING(200, i18n) {
  py::module_ mod = ks_sdk::python::submodule(m, "i18n", "Word tables and their resolution");
  mod.attr("PLACEHOLDER") = std::string(i18n::PLACEHOLDER);
  mod.def("_common", [] { return tables_to_python(i18n::COMMON()); });
  // Goes to the C++ tables and back, so the caller gets the value as the reader understood it.
  mod.def(
      "read_tables", [](py::handle value) { return tables_to_python(tables_from_python(value)); },
      py::arg("value"));
  mod.def(
      "resolve",
      [](py::handle tables, const std::string& key, const std::string& locale) {
        // The tables are a temporary that lives until this statement ends. A pointer from resolve
        // into them is still good while optional_text copies the text, so the calls must stay in
        // one statement.
        return optional_text(i18n::resolve(tables_from_python(tables), key, locale));
      },
      py::arg("tables"), py::arg("key"), py::arg("locale") = "en");
  mod.def(
      "fill",
      [](const std::string& template_text, py::handle params) {
        return i18n::fill(template_text, words_argument(params));
      },
      py::arg("template"), py::arg("params"));
  mod.def(
      "text",
      [](py::handle tables, const std::string& key, py::handle params, const std::string& locale) {
        return i18n::text(tables_from_python(tables), key, words_argument(params), locale);
      },
      py::arg("tables"), py::arg("key"), py::arg("params") = py::none(), py::arg("locale") = "en");
}
