#pragma once
// Word tables across the binding edge. Any read-only mapping of mappings is
// accepted and judged by the same reader as an "i18n" section, so a malformed
// one is refused with that reader's message (as ValueError).

#include <pybind11/pybind11.h>

#include <string>

#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/python/pyjson.hpp"

namespace ks_sdk::python {

namespace py = pybind11;

// A JSON value handed in from Python; what JSON cannot carry is a ValueError
// naming the argument.
inline Json json_argument(py::handle value, const std::string& what) {
  try {
    return to_json(value);
  } catch (const NotJson& error) {
    throw py::value_error(what + " holds " + error.what() + ", which JSON cannot carry");
  }
}

inline std::string key_text(py::handle key) { return py::str(key).cast<std::string>(); }

// The shape of `value` as JSON, with anything that is not a mapping or a
// string made null so that the reader refuses it where it stands.
inline Json tables_shape(py::handle value) {
  if (value.is_none()) return nullptr;
  if (!is_mapping(value)) return Json::array();
  Json out = Json::object();
  for (py::handle locale : value) {
    py::object table = value[locale];
    Json texts = nullptr;
    if (is_mapping(table)) {
      texts = Json::object();
      for (py::handle key : table) {
        py::object text = table[key];
        texts[key_text(key)] = PyUnicode_Check(text.ptr()) ? Json(text.cast<std::string>()) : Json(nullptr);
      }
    }
    out[key_text(locale)] = std::move(texts);
  }
  return out;
}

inline i18n::Tables tables_from_python(py::handle value) {
  try {
    return i18n::read_tables(tables_shape(value));
  } catch (const i18n::TablesError& error) {
    throw py::value_error(error.what());
  }
}

inline py::dict tables_to_python(const i18n::Tables& tables) {
  py::dict out;
  for (const auto& [locale, table] : tables) {
    py::dict texts;
    for (const auto& [key, text] : table) texts[py::str(key)] = py::str(text);
    out[py::str(locale)] = std::move(texts);
  }
  return out;
}

}  // namespace ks_sdk::python
