// ks_sdk.sections: the ready-made settings sections.
#include "ks_sdk/sections.hpp"

#include <string>

#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"

namespace {

namespace py = pybind11;
namespace sections = ks_sdk::sections;
using ks_sdk::python::from_json;

// Owned for the life of the process, like the module that holds it.
PyObject* unknown_section_type = nullptr;

}  // namespace

// The key constants go out as Python strings, so plugin code can write and compare manifest
// entries with the same values that expanded() looks for.
KS_SDK_BINDING(202, sections) {
  py::module_ mod = ks_sdk::python::submodule(m, "sections", "Ready-made settings sections");
  mod.attr("USE") = std::string(sections::USE);
  mod.attr("PREFIX") = std::string(sections::PREFIX);
  mod.attr("RECOGNISE") = std::string(sections::RECOGNISE);
  mod.attr("REFRESH") = std::string(sections::REFRESH);
  mod.attr("KEEP_BOTH") = std::string(sections::KEEP_BOTH);
  // Converted again on each call, not once at import.
  mod.def("_shipped", [] { return from_json(sections::SHIPPED()); });

  // Derives from ValueError, so code that catches ValueError catches it too.
  unknown_section_type = PyErr_NewExceptionWithDoc(
      "ks_sdk.sections.UnknownSection", "A manifest asks for a section this SDK does not ship.", PyExc_ValueError,
      nullptr);
  // Null means Python has already set an error, which is passed on as the failure of the import.
  if (unknown_section_type == nullptr) throw py::error_already_set();
  mod.attr("UnknownSection") = py::handle(unknown_section_type);
  // pybind11 takes a plain function pointer here, so the lambda can capture nothing and reads the
  // type from the global. Other exceptions leave the lambda and go to the next translator.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const sections::UnknownSection& unknown) {
      PyErr_SetString(unknown_section_type, unknown.what());
    }
  });

  // Entries that are not ready-made pass through as the very objects given.
  mod.def(
      "expanded",
      [](py::object entries) -> py::object {
        if (!PyList_Check(entries.ptr())) return entries;
        py::list out;
        for (py::handle entry : entries) {
          py::object wanted = py::none();
          if (PyDict_Check(entry.ptr())) {
            // Gives a borrowed reference, or null when the key is absent, hence the borrow on the
            // next line.
            PyObject* found = PyDict_GetItemString(entry.ptr(), std::string(sections::USE).c_str());
            if (found != nullptr) wanted = py::reinterpret_borrow<py::object>(found);
          }
          // Covers a missing key, a value that is not text and an entry that is no dict.
          if (!PyUnicode_Check(wanted.ptr())) {
            out.append(entry);
            continue;
          }
          // One entry replaces one entry, so length and order stay: [a, {USE: "x"}, b] becomes [a,
          // section x, b].
          out.append(from_json(sections::shipped_section(wanted.cast<std::string>())));
        }
        return out;
      },
      py::arg("entries"));
}
