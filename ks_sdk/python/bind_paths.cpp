// ks_sdk.paths: the relative-path rule and its error, so that a record's
// refusal of a path can carry the path error as its cause.
#include "ks_sdk/paths.hpp"
#include "ks_sdk/python/binding.hpp"

namespace py = pybind11;

KS_SDK_BINDING(300, paths) {
  py::module_ p = m.def_submodule("paths", "Rules for paths that must stay inside a root.");
  auto& error = py::register_exception<ks_sdk::RelativePathError>(p, "RelativePathError");
  error.attr("__module__") = "ks_sdk.paths";
  error.attr("__doc__") = "A path that must stay inside a root did not.";
  p.attr("PathEscapeError") = error;
  p.def("ensure_relative", &ks_sdk::ensure_relative, py::arg("value"), py::kw_only(), py::arg("field"),
        "value unchanged when it is a harmless relative path; RelativePathError otherwise.");
}
