#pragma once
// Python values to and from ks_sdk::Json at the binding edge. A value JSON
// cannot carry (NaN, an arbitrary object, a key that is not text) is refused
// here, on the caller's own line, rather than later on a channel thread.

#include "ks_sdk/json.hpp"

#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace ks_sdk::python {

namespace py = pybind11;

// Why a value could not become JSON; the message names the offending part.
class NotJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of a value's type as Python prints it (int, dict, datetime).
inline std::string type_name(py::handle value) {
  return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

// Whether `value` is a mapping in Python's sense (collections.abc.Mapping).
inline bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  // Looked up once and kept for the life of the process.
  static PyObject* mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  return PyObject_IsInstance(value.ptr(), mapping) == 1;
}

// UTF-8 of a str; false when it holds lone surrogates.
inline bool utf8_of(py::handle text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

namespace detail {

// Deep enough for any honest payload; a cycle ends here instead of in a crash.
inline constexpr int MAX_DEPTH = 200;

// `for_words`: the values of a text for a person, not of a wire or a record.
// An integer beyond 64 bits then becomes a binary value holding its decimal
// digits, and a non-finite float stays a float, so the word tables write them
// as Python's str() does.
inline Json to_json(py::handle value, int depth, bool for_words = false) {
  if (depth > MAX_DEPTH) throw NotJson("a value nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  PyObject* p = value.ptr();
  if (p == Py_None) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw NotJson("an integer that cannot be read");
      }
      return static_cast<std::int64_t>(v);
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
    if (for_words) {
      const std::string digits = py::str(value).cast<std::string>();
      return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()));
    }
    throw NotJson("an integer too large for 64 bits");
  }
  if (PyFloat_Check(p)) {
    const double v = PyFloat_AS_DOUBLE(p);
    if (!std::isfinite(v) && !for_words) throw NotJson("a number that is not finite");
    return v;
  }
  if (PyUnicode_Check(p)) {
    std::string text;
    if (!utf8_of(value, text)) throw NotJson("text that is not valid Unicode");
    return text;
  }
  if (is_mapping(value)) {
    Json out = Json::object();
    const py::object items = PyDict_Check(p) ? py::reinterpret_borrow<py::dict>(value).attr("items")()
                                              : py::reinterpret_borrow<py::object>(value).attr("items")();
    for (py::handle pair : items) {
      const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
      std::string key;
      if (!PyUnicode_Check(kv[0].ptr())) throw NotJson("a key of type " + type_name(kv[0]) + ", not text");
      if (!utf8_of(kv[0], key)) throw NotJson("a key that is not valid Unicode");
      out[key] = to_json(kv[1], depth + 1, for_words);
    }
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Json out = Json::array();
    for (py::handle element : value) out.push_back(to_json(element, depth + 1, for_words));
    return out;
  }
  throw NotJson("a value of type " + type_name(value));
}

}  // namespace detail

// Throws NotJson naming what JSON cannot carry.
inline Json to_json(py::handle value) { return detail::to_json(value, 0); }

// The parameters of a text for a person (see detail::to_json's `for_words`):
// only the word tables read what this gives, and never as JSON.
inline Json to_words_json(py::handle value) { return detail::to_json(value, 0, true); }

inline py::object from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    }
    case Json::value_t::array: {
      py::list out;
      for (const auto& element : value) out.append(from_json(element));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [key, element] : value.items()) out[py::str(key)] = from_json(element);
      return out;
    }
    default:
      return py::none();
  }
}

// Names some bindings use for the same two conversions.
inline py::object to_python(const Json& value) { return from_json(value); }
inline Json from_python(py::handle value, int = 0) { return to_json(value); }

}  // namespace ks_sdk::python
