/*
 * Offers the address pattern functions to Python, with limits and sizes that may exceed a machine
 * integer. Such numbers cross as decimal text in both directions, so none is cut to 64 bits.
 */
#include "ks_sdk/patterns.hpp"
#include "ks_sdk/python/binding.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

using ks_sdk::patterns::Count;

// Python ints of any width cross as their decimal text.
Count to_count(const py::int_& value) {
  const std::string digits = py::repr(value).cast<std::string>();
  return Count(digits);
}
py::object to_int(const Count& value) {
  // PyLong_FromString returns a new reference, so it is stolen here; borrowing it would leak one
  // int per call.
  return py::reinterpret_steal<py::object>(PyLong_FromString(value.str().c_str(), nullptr, 10));
}

}  // namespace

KS_SDK_BINDING(502, patterns) {
  using namespace ks_sdk::patterns;
  auto sub = ks_sdk::python::submodule(m, "patterns");
  // As a subclass of ValueError, it is also caught by callers that handle only ValueError.
  auto error = py::register_exception<PatternError>(sub, "PatternError", PyExc_ValueError);
  error.attr("__module__") = "ks_sdk.patterns";
  sub.attr("MAX_ADDRESSES") = MAX_ADDRESSES;
  sub.def(
      "expand",
      [](const std::string& source, const py::int_& limit) { return expand(source, to_count(limit)); },
      py::arg("source"), py::kw_only(), py::arg("limit") = MAX_ADDRESSES);
  sub.def(
      "size",
      [](const std::string& source, const py::int_& limit) { return to_int(size(source, to_count(limit))); },
      py::arg("source"), py::kw_only(), py::arg("limit") = MAX_ADDRESSES);
  sub.def("first", [](const std::string& source) { return first(source); }, py::arg("source"));
}
