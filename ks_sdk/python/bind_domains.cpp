/*
 * Publishes the functions of ks_sdk::domains in a Python submodule named domains, each behind a
 * small lambda with fixed argument types and a keyword name.
 */
#include "ks_sdk/domains.hpp"
#include "ks_sdk/python/binding.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

KS_SDK_BINDING(503, domains) {
  using namespace ks_sdk::domains;
  auto sub = ks_sdk::python::submodule(m, "domains");
  sub.def("host_of", [](const std::string& source) { return host_of(source); }, py::arg("source"));
  sub.def("site_of", [](const std::string& host) { return site_of(host); }, py::arg("host"));
  sub.def("domain_of", [](const std::string& source) { return domain_of(source); }, py::arg("source"));
  sub.def("brand_of", [](const std::string& host) { return brand_of(host); }, py::arg("host"));
  sub.def(
      "brands_of",
      [](const py::iterable& sources) {
        std::vector<std::string> texts;
        // Any iterable will do, a generator included; an item that does not convert to text raises
        // before brands_of runs.
        for (auto source : sources) texts.push_back(source.cast<std::string>());
        return brands_of(texts);
      },
      py::arg("sources"));
  sub.def("is_address", [](const std::string& host) { return is_address(host); }, py::arg("host"));
}
