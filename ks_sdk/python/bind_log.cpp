// Routes the SDK's warnings and debug lines through Python's logging while an interpreter runs,
// so a plugin (or a test) can configure, capture or silence them per logger.
#include "ks_sdk/log.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/interpreter.hpp"

#include <Python.h>

#include <cstdio>
#include <string>

namespace {

namespace py = pybind11;

void to_stderr(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

KS_SDK_BINDING(100, log_sink) {
  (void)m;
  ks_sdk::log::set_sink([](ks_sdk::log::Level level, std::string_view logger, std::string_view message) {
    const bool warning = level == ks_sdk::log::Level::warning;
    ks_sdk::python::WithPython python{ks_sdk::python::Refused::go_without};
    if (!python || _Py_IsFinalizing()) {
      if (warning) to_stderr(message);
      return;
    }
    try {
      // Until something imports logging, no handler can have been set, and
      // logging would print the bare message on sys.stderr: that is done
      // here, without the dozen modules logging costs a worker's start.
      PyObject* loaded = PyImport_GetModule(py::str("logging").ptr());  // new reference or null
      if (loaded == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Nobody can have asked for debug lines yet.
        if (!warning) return;
        std::string line(message);
        line += '\n';
        py::object err = py::module_::import("sys").attr("stderr");
        if (err.is_none()) return;
        err.attr("write")(line);
        err.attr("flush")();
        return;
      }
      py::reinterpret_steal<py::object>(loaded)
          .attr("getLogger")(std::string(logger))
          .attr(warning ? "warning" : "debug")(std::string(message));
    } catch (py::error_already_set&) {
      PyErr_Clear();
      if (warning) to_stderr(message);
    }
  });
}
