// ks_sdk.headers: what a plugin's decision on a response's headers sees and
// the two verdicts it gives.
#include "ks_sdk/headers.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;
using ks_sdk::transfer::HeaderMap;

namespace {

// The std::string caster alone would also take bytes, so the type is tested first and anything but
// str raises TypeError. The what argument names the part at fault in that message.
std::string text_of(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string(what) + " must be text, not " + type_name(value));
  return value.cast<std::string>();
}

// A header mapping from plugin code: another Headers, any mapping, or pairs.
HeaderMap header_map_of(const py::object& source) {
  // A Headers object is copied as a C++ value. Its Python items() would pass through dict_of,
  // where equal names collapse into one.
  if (py::isinstance<HeaderMap>(source)) return source.cast<HeaderMap>();
  HeaderMap out;
  // A mapping is read through its items(), anything else is iterated as it stands, so a list of
  // pairs works too. A source that cannot be iterated raises TypeError from the loop.
  py::object pairs = is_mapping(source) ? source.attr("items")() : source;
  for (py::handle pair : pairs) {
    // The cast converts rather than checks, so a pair may be a list as well as a tuple. The size
    // is tested before the two entries are read.
    py::tuple entry = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
    if (entry.size() != 2) throw py::value_error("a header is a pair of a name and a value");
    out.add(text_of(entry[0], "a header name"), text_of(entry[1], "a header value"));
  }
  return out;
}

// Builds a new plain dict in the order of items(). Dict keys compare exactly: of two equal names
// the last value stays, while names that differ in letter case remain separate keys.
py::dict dict_of(const HeaderMap& headers) {
  py::dict out;
  for (const auto& [name, value] : headers.items()) out[py::str(name)] = py::str(value);
  return out;
}

// An absent value shows as the bare word None; a present one goes through pytext::repr.
std::string optional_repr(const std::optional<std::string>& value) {
  return value ? pytext::repr(*value) : "None";
}

}  // namespace

KS_SDK_BINDING(600, headers) {
  auto sub = ks_sdk::python::submodule(m, "headers");

  // Single lookups go through HeaderMap::get, while iteration, keys, values and items work on a
  // fresh dict_of. Those views are snapshots with a dict's exact key comparison, so testing a name
  // against keys() can differ from testing it against the object itself.
  py::class_<HeaderMap>(sub, "Headers", "Response headers; lookups ignore letter case.")
      .def(py::init([](const py::object& source) { return header_map_of(source); }), py::arg("source") = py::dict())
      .def("__getitem__",
           [](const HeaderMap& self, const py::object& name) {
             // A name that is not text skips the lookup and ends in the same KeyError as a missing
             // one.
             if (py::isinstance<py::str>(name))
               if (auto value = self.get(name.cast<std::string>())) return *value;
             throw py::key_error(py::repr(name).cast<std::string>());
           })
      .def(
          "get",
          [](const HeaderMap& self, const py::object& name, const py::object& fallback) -> py::object {
            // A missing name and a name of another type both give the fallback object itself, None
            // unless the caller passed one.
            if (py::isinstance<py::str>(name))
              if (auto value = self.get(name.cast<std::string>())) return py::str(*value);
            return fallback;
          },
          py::arg("name"), py::arg("default") = py::none())
      .def("__contains__",
           [](const HeaderMap& self, const py::object& name) {
             // The type test must come first, since casting a number to std::string would throw;
             // this way 5 in headers is simply False.
             return py::isinstance<py::str>(name) && self.get(name.cast<std::string>()).has_value();
           })
      .def("__len__", [](const HeaderMap& self) { return self.items().size(); })
      .def("__iter__", [](const HeaderMap& self) { return py::iter(dict_of(self)); })
      .def("keys", [](const HeaderMap& self) { return dict_of(self).attr("keys")(); })
      .def("values", [](const HeaderMap& self) { return dict_of(self).attr("values")(); })
      .def("items", [](const HeaderMap& self) { return dict_of(self).attr("items")(); })
      .def("__eq__",
           [](const HeaderMap& self, const py::object& other) -> py::object {
             // Two Headers compare their items() as C++ values. Any other mapping is compared as a
             // dict, so there the order of the names does not count but their letter case does.
             if (py::isinstance<HeaderMap>(other)) return py::bool_(self.items() == other.cast<HeaderMap>().items());
             if (is_mapping(other)) return dict_of(self).attr("__eq__")(py::dict(other));
             // NotImplemented lets Python ask the other operand and then fall back to identity, so
             // comparing with a number gives False and not an error.
             return py::reinterpret_borrow<py::object>(Py_NotImplemented);
           })
      .def("__repr__", [](const HeaderMap& self) { return "Headers(" + py::repr(dict_of(self)).cast<std::string>() + ")"; });

  py::class_<HeadersView>(sub, "HeadersView", "What a plugin's decision on a response's headers sees.")
      .def(py::init([](std::string key, std::string url, std::string relative_path, int status,
                       const py::object& headers, std::optional<std::int64_t> content_length,
                       std::optional<std::string> content_type, const py::object& known) {
             HeadersView view;
             view.key = std::move(key);
             view.url = std::move(url);
             view.relative_path = std::move(relative_path);
             view.status = status;
             // The same conversion as the Headers constructor, so a plain dict or pairs will do.
             // The view holds its own copy, and later changes to the caller's mapping do not reach
             // it.
             view.headers = header_map_of(headers);
             view.content_length = content_length;
             view.content_type = std::move(content_type);
             // None leaves known as a new HeadersView has it. A mapping is converted here, so
             // content that to_json refuses fails at construction and not when the property is
             // read; the property converts it back on each read.
             if (!known.is_none()) {
               if (!is_mapping(known)) throw py::type_error("known must be a mapping, not " + type_name(known));
               view.known = to_json(known);
             }
             return view;
           }),
           py::kw_only(), py::arg("key"), py::arg("url"), py::arg("relative_path"), py::arg("status"),
           py::arg("headers"), py::arg("content_length") = py::none(), py::arg("content_type") = py::none(),
           py::arg("known") = py::none())
      .def_readonly("key", &HeadersView::key)
      .def_readonly("url", &HeadersView::url)
      .def_readonly("relative_path", &HeadersView::relative_path)
      .def_readonly("status", &HeadersView::status)
      .def_readonly("headers", &HeadersView::headers)
      .def_readonly("content_length", &HeadersView::content_length)
      .def_readonly("content_type", &HeadersView::content_type)
      .def_property_readonly("known", [](const HeadersView& self) { return from_json(self.known); })
      .def("__repr__", [](const HeadersView& self) {
        // The headers and known are not part of this text.
        return "HeadersView(key=" + pytext::repr(self.key) + ", url=" + pytext::repr(self.url) +
               ", relative_path=" + pytext::repr(self.relative_path) + ", status=" + std::to_string(self.status) +
               ", content_length=" + (self.content_length ? std::to_string(*self.content_length) : "None") +
               ", content_type=" + optional_repr(self.content_type) + ")";
      });

  // A value type: equality is the C++ one, and the hash covers the class name and relative_path.
  // Equal objects must hash alike, so whatever enters the hash must also be compared by the
  // equality.
  py::class_<Download>(sub, "Download", "Fetch the file, under another name when one is given.")
      .def(py::init<std::optional<std::string>>(), py::arg("relative_path") = py::none())
      .def_readonly("relative_path", &Download::relative_path)
      .def("__eq__", [](const Download& self, const py::object& other) -> py::object {
        // The type is tested before the cast, which would throw for another class. Comparing a
        // Download with an Abort therefore ends as False.
        if (!py::isinstance<Download>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self == other.cast<Download>());
      })
      .def("__hash__", [](const Download& self) { return py::hash(py::make_tuple("Download", self.relative_path)); })
      .def("__repr__", [](const Download& self) { return "Download(relative_path=" + optional_repr(self.relative_path) + ")"; });

  // Built like Download, with reason_key as its one field. The class name in the hash tuple sets
  // Abort() apart from Download(), which would otherwise both hash a lone None.
  py::class_<Abort>(sub, "Abort", "Do not fetch the file; final for the item.")
      .def(py::init<std::optional<std::string>>(), py::arg("reason_key") = py::none())
      .def_readonly("reason_key", &Abort::reason_key)
      .def("__eq__", [](const Abort& self, const py::object& other) -> py::object {
        if (!py::isinstance<Abort>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self == other.cast<Abort>());
      })
      .def("__hash__", [](const Abort& self) { return py::hash(py::make_tuple("Abort", self.reason_key)); })
      .def("__repr__", [](const Abort& self) { return "Abort(reason_key=" + optional_repr(self.reason_key) + ")"; });
}
