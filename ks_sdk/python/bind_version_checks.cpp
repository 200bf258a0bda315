// ks_sdk.version: the version's pattern, and the load-time conditions on the
// version and its date. A failed condition fails the import of the SDK, so
// no worker and no core starts with a broken version.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/version.hpp"

#include <string>

KS_SDK_BINDING(106, version_checks) {
  ks_sdk::check_version(ks_sdk::VERSION, ks_sdk::RELEASE_DATE);
  auto version = ks_sdk::python::submodule(m, "version");
  version.attr("__version__") = std::string(ks_sdk::VERSION);
  version.attr("__release_date__") = std::string(ks_sdk::RELEASE_DATE);
  version.attr("SEMVER_BODY") = std::string(ks_sdk::SEMVER_BODY);
  version.def("check_version", &ks_sdk::check_version, pybind11::arg("version"), pybind11::arg("release_date"));
}
