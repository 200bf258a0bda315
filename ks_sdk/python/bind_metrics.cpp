// ks_sdk.metrics: the metric names and their units. `Unit` itself is a str
// enum defined in the package; the native side hands out its strings.
#include "ks_sdk/metrics.hpp"

#include <string>

#include "ks_sdk/python/binding.hpp"

namespace {

namespace py = pybind11;
namespace metrics = ks_sdk::metrics;

py::object unit_member(metrics::Unit unit) {
  return py::module_::import("ks_sdk.metrics").attr("Unit")(std::string(metrics::name_of(unit)));
}

}  // namespace

KS_SDK_BINDING(201, metrics) {
  py::module_ mod = ks_sdk::python::submodule(m, "metrics", "Metrics and units");
  py::list units;
  for (const auto unit : {metrics::Unit::BYTES, metrics::Unit::PIXELS, metrics::Unit::SECONDS, metrics::Unit::ITEMS})
    units.append(std::string(metrics::name_of(unit)));
  mod.attr("_UNITS") = units;
  py::list table;
  for (const auto& [name, unit] : metrics::METRICS)
    table.append(py::make_tuple(std::string(name), std::string(metrics::name_of(unit))));
  mod.attr("_METRICS") = table;
  mod.def(
      "unit_of",
      [](const std::string& metric) {
        const auto unit = metrics::find_metric(metric);
        if (!unit) throw py::key_error(metric);
        return unit_member(*unit);
      },
      py::arg("metric"));
}
