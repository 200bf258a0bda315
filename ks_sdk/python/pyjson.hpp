#pragma once
// JSON values across the binding edge: ks_sdk::Json to plain Python objects
// (None, bool, int, float, str, list, dict) and back. Call with the GIL held.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "ks_sdk/json.hpp"

namespace ks_sdk::python {

namespace py = pybind11;

inline py::object to_python(const Json& value) {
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
    case Json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(to_python(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item);
      return out;
    }
    default:
      return py::none();
  }
}

// Any JSON-shaped Python value: dicts and other mappings with string keys,
// lists and tuples, str, int (beyond 64 bits as a float, as a JSON reader
// would), float, bool and None. Anything else is a TypeError.
inline Json from_python(py::handle value, int depth = 0) {
  if (depth > 200) throw py::value_error("value nested too deeply");
  if (value.is_none()) return nullptr;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(as_signed);
    if (overflow > 0) {
      const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value.ptr());
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(as_unsigned);
      PyErr_Clear();
    }
    const double as_double = PyLong_AsDouble(value.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return as_double;
  }
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    Json out = Json::array();
    for (py::handle item : value) out.push_back(from_python(item, depth + 1));
    return out;
  }
  const bool mapping = PyDict_Check(value.ptr()) ||
                       py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
  if (mapping) {
    Json out = Json::object();
    for (py::handle key : value) {
      if (!PyUnicode_Check(key.ptr()))
        throw py::type_error("keys of a JSON object must be str, not " +
                             std::string(Py_TYPE(key.ptr())->tp_name));
      out[key.cast<std::string>()] = from_python(value[key], depth + 1);
    }
    return out;
  }
  throw py::type_error("a value of type " + std::string(Py_TYPE(value.ptr())->tp_name) + " is not JSON");
}

}  // namespace ks_sdk::python
