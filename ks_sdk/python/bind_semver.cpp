/*
 * Puts the CORE_PARTS constant and the is_newer comparison into the semver submodule; is_newer
 * takes the candidate first, then the current version.
 */
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/semver.hpp"

#include <string>

namespace py = pybind11;

KS_SDK_BINDING(501, semver) {
  auto sub = ks_sdk::python::submodule(m, "semver");
  sub.attr("CORE_PARTS") = ks_sdk::CORE_PARTS;
  sub.def(
      "is_newer",
      [](const std::string& candidate, const std::string& current) { return ks_sdk::is_newer(candidate, current); },
      py::arg("candidate"), py::arg("current"));
}
