// ks_sdk.body: the vocabulary of the decision taken once a file has landed.
#include "ks_sdk/body.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;

// Gives Python the values for deciding about a landed file: a BodyView describes it, and Keep or
// Drop is the answer. They are plain data; nothing is deleted or reported here. The properties
// have no setters, so a plugin cannot alter a view or an answer through them once it is built.
KS_SDK_BINDING(305, body) {
  py::module_ b = ks_sdk::python::submodule(m, "body", "The plugin's last look at a file whose bytes are on disk.");

  py::class_<BodyView> view(b, "BodyView", "The landed file, where it is, and how many bytes actually arrived.");
  view.attr("__module__") = "ks_sdk.body";
  view.def(py::init([](py::handle key, py::handle url, std::filesystem::path path, py::handle size,
                       py::handle known) {
             // The path has already been converted by pybind11, from a str or a path object, so a
             // bad path fails before the other fields are looked at. Those are then checked in the
             // order key, url, size, known.
             BodyView v;
             v.key = fields::text(key, "body view key");
             v.url = fields::text(url, "body view url");
             v.path = std::move(path);
             const auto bytes = fields::optional_integer(size, "body view size");
             // The reader used for size lets None through, but a view needs a size, so None is
             // refused here. The test is for presence: an empty file with size 0 passes.
             if (!bytes) throw RecordError("body view size must be an integer, got NoneType");
             v.size = *bytes;
             // The result is dereferenced without a test because None has been ruled out just
             // before; with None, v.known keeps its initial value.
             if (!known.is_none()) v.known = *fields::optional_mapping(known, "body view known");
             return v;
           }),
           py::arg("key"), py::arg("url"), py::arg("path"), py::arg("size"), py::arg("known") = py::none())
      .def_property_readonly("key", [](const BodyView& v) { return v.key; })
      .def_property_readonly("url", [](const BodyView& v) { return v.url; })
      .def_property_readonly("path", [](const BodyView& v) { return v.path; })
      .def_property_readonly("size", [](const BodyView& v) { return v.size; })
      .def_property_readonly("known", [](const BodyView& v) { return from_json(v.known); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "BodyView", {"key", "url", "path", "size", "known"}); });

  py::class_<Keep> keep(b, "Keep", "Leave the file: the answer for everything the plugin has no opinion about.");
  keep.attr("__module__") = "ks_sdk.body";
  keep.def(py::init<>())
      .def(py::self == py::self)
      .def("__repr__", [](const Keep&) { return std::string("Keep()"); });

  py::class_<Drop> drop(b, "Drop", "Delete the file and tell the core it was filtered, under reason_key.");
  drop.attr("__module__") = "ks_sdk.body";
  // Without an argument the reason is None, so Drop() and Drop(None) build the same answer.
  drop.def(py::init([](py::handle reason_key) { return Drop{fields::optional_text(reason_key, "drop reason_key")}; }),
           py::arg("reason_key") = py::none())
      .def_property_readonly("reason_key", [](const Drop& v) { return v.reason_key; })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Drop", {"reason_key"}); });
}
