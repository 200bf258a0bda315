// ks_sdk.probe: the answer for one probed address.
#include "ks_sdk/probe.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;

namespace {

// Set once by the binding below and read by the `verdict` property without a null check. It is a
// bare pointer that is not deleted, so no Python reference is dropped while the process shuts
// down.
StrEnumClass* verdict_class = nullptr;

// Maps an absent value to None. Each read of a JSON property converts anew, so two reads need not
// give the same object.
py::object optional_json(const std::optional<Json>& value) { return value ? from_json(*value) : py::none(); }

}  // namespace

KS_SDK_LAZY_BINDING(303, probe) {
  py::module_ p = ks_sdk::python::submodule(m, "probe", "A plugin's answer to whether an address is its own.");
  // Must come before any Probe can exist, since its `verdict` property goes through this pointer.
  verdict_class = new StrEnumClass(p, "Verdict", "ks_sdk.probe", VERDICT_MEMBERS);

  // A read-only record: the constructor fills it and no property has a setter. Equality is that of
  // the C++ type; as no __hash__ is defined beside it, pybind11 makes the objects unhashable, so
  // they cannot be set members or dict keys.
  py::class_<Probe> probe(p, "Probe", "One address and what the plugin found out about it.");
  probe.attr("__module__") = "ks_sdk.probe";
  probe
      .def(py::init([](py::handle url, py::handle verdict, py::handle suggested_name, py::handle item_count,
                       py::handle content_type, py::handle size, py::handle error_key, py::handle params,
                       py::handle preview_url, py::handle weight, py::handle available_values, py::handle catalog) {
             // The fields are converted in order into a local value. If one of them throws, the
             // constructor fails as a whole and Python sees no half-filled probe. The label given
             // with each field names it to the converter.
             Probe v;
             v.url = fields::text(url, "probe url");
             // The verdict arrives as text and is stored as the C++ enum; the `verdict` property
             // makes the trip back.
             v.verdict = verdict_from_text(fields::text(verdict, "probe verdict"));
             v.suggested_name = fields::optional_text(suggested_name, "probe suggested_name");
             // Kept as an optional, so a count of 0 stays different from an unknown one, which
             // Python reads as None.
             v.item_count = fields::optional_integer(item_count, "probe item_count");
             v.content_type = fields::optional_text(content_type, "probe content_type");
             v.size = fields::optional_integer(size, "probe size");
             v.error_key = fields::optional_text(error_key, "probe error_key");
             // This and the other JSON fields are stored as C++ values, so a Probe keeps no
             // reference to the caller's objects.
             v.params = fields::optional_json(params, "probe params");
             v.preview_url = fields::optional_text(preview_url, "probe preview_url");
             v.weight = fields::optional_json(weight, "probe weight");
             v.available_values = fields::optional_json(available_values, "probe available_values");
             v.catalog = fields::optional_json(catalog, "probe catalog");
             return v;
           }),
           py::arg("url"), py::arg("verdict"), py::arg("suggested_name") = py::none(),
           py::arg("item_count") = py::none(), py::arg("content_type") = py::none(), py::arg("size") = py::none(),
           py::arg("error_key") = py::none(), py::arg("params") = py::none(), py::arg("preview_url") = py::none(),
           py::arg("weight") = py::none(), py::arg("available_values") = py::none(),
           py::arg("catalog") = py::none())
      .def_property_readonly("url", [](const Probe& v) { return v.url; })
      .def_property_readonly("verdict",
                             [](const Probe& v) {
                               // Python gets the member of the Verdict class for this text, not
                               // the bare text.
                               const auto text = to_text(v.verdict);
                               return verdict_class->member(text);
                             })
      .def_property_readonly("suggested_name", [](const Probe& v) { return v.suggested_name; })
      .def_property_readonly("item_count", [](const Probe& v) { return v.item_count; })
      .def_property_readonly("content_type", [](const Probe& v) { return v.content_type; })
      .def_property_readonly("size", [](const Probe& v) { return v.size; })
      .def_property_readonly("error_key", [](const Probe& v) { return v.error_key; })
      .def_property_readonly("params", [](const Probe& v) { return optional_json(v.params); })
      .def_property_readonly("preview_url", [](const Probe& v) { return v.preview_url; })
      .def_property_readonly("weight", [](const Probe& v) { return optional_json(v.weight); })
      .def_property_readonly("available_values", [](const Probe& v) { return optional_json(v.available_values); })
      .def_property_readonly("catalog", [](const Probe& v) { return optional_json(v.catalog); })
      .def("to_dict", [](const Probe& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) {
        // The names are the Python properties, in the constructor's order. The list is written out
        // by hand, so a field added to the class shows up here only if it is added to the list
        // too.
        return record_repr(self, "Probe",
                           {"url", "verdict", "suggested_name", "item_count", "content_type", "size", "error_key",
                            "params", "preview_url", "weight", "available_values", "catalog"});
      });
}
