/*
 * Lets Python check and resolve paths that must stay inside a root, with the rules themselves in
 * ks_sdk::paths. A root may be a str or a path object: it goes through os.fspath on the way in,
 * and the resolved path comes back as a pathlib.Path.
 */
#include "ks_sdk/paths.hpp"
#include "ks_sdk/python/binding.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

namespace {

namespace py = pybind11;

std::filesystem::path fspath(const py::object& value) {
  return py::module_::import("os").attr("fspath")(value).cast<std::string>();
}

py::object to_pathlib(const std::filesystem::path& path) {
  return py::module_::import("pathlib").attr("Path")(path.string());
}

}  // namespace

KS_SDK_BINDING(500, paths) {
  using namespace ks_sdk::paths;
  auto sub = ks_sdk::python::submodule(m, "paths");
  auto error = py::register_exception<PathEscapeError>(sub, "RelativePathError", PyExc_Exception);
  error.attr("__doc__") = "A path that must stay inside a root did not.";
  error.attr("__module__") = "ks_sdk.paths";
  // Both names are bound to one class, so an except clause with either catches the same errors. It
  // derives from Exception directly, so `except ValueError` does not catch it.
  sub.attr("PathEscapeError") = error;
  sub.attr("WINDOWS_DEVICE_NAMES") = py::frozenset(py::cast(windows_device_names()));
  sub.def(
      "ensure_relative",
      [](const std::string& value, const std::string& field) { return ensure_relative(value, field); },
      py::arg("value"), py::kw_only(), py::arg("field"));
  sub.def(
      "resolve_within",
      [](const py::object& root, const std::string& candidate) {
        return to_pathlib(resolve_within(fspath(root), candidate));
      },
      py::arg("root"), py::arg("candidate"));
  sub.def(
      "resolve_for_write",
      [](const py::object& root, const std::string& candidate) {
        return to_pathlib(resolve_for_write(fspath(root), candidate));
      },
      py::arg("root"), py::arg("candidate"));
}
