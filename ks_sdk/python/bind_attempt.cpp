// ks_sdk.transfer.attempt: one transfer attempt from plugin code, and the
// vocabulary of the question about a file already standing at the name.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/hooks.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/walls.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <array>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::transfer;

namespace {

// The client an attempt goes through, made for the attempt's own loop.
WireFactory wire_maker(const py::object& wire) {
  // None selects 'plain'; any other object is taken by its str(). The name is copied into a C++
  // string here, while the lock is still held, so nothing after this needs the Python object.
  const std::string name = wire.is_none() ? "plain" : py::str(wire).cast<std::string>();
  const auto kind = wire_from_name(name);
  // Only a recipe is returned: the wire is made later, from the executor that the caller of the
  // factory passes in.
  if (kind == WireKind::plain) return [](boost::asio::any_io_executor executor) { return make_plain_wire(executor); };
  if (kind == WireKind::second) {
    ks_sdk::python::WithoutGil release;  // its warning goes through Python's logging
    return load_second_client();
  }
  // Any other name ends as a ValueError with the name quoted as Python would show it, so
  // wire='abc' gives a message ending in "not 'abc'".
  throw py::value_error("an attempt goes through the client 'plain' or 'second', not " + pytext::repr(name));
}

}  // namespace

KS_SDK_BINDING(715, transfer_attempt) {
  py::module_ a = ks_sdk::python::submodule(m, "attempt", "One transfer attempt, and a file already at the name.");
  // The values come from standing_text, which keeps the Python members equal to the texts the C++
  // side uses. The table is static, so its entries outlive this function.
  static const std::array<std::pair<std::string_view, std::string_view>, 3> members = {{
      {"TAKE", standing_text(Standing::TAKE)},
      {"REPLACE", standing_text(Standing::REPLACE)},
      {"BESIDE", standing_text(Standing::BESIDE)},
  }};
  // Never deleted, so the enum's C++ side stays for the life of the process.
  new python::StrEnumClass(a, "Standing", "ks_sdk.transfer.attempt", members);
  a.attr("SAME_MOMENT") = SAME_MOMENT;

  // Both arguments must be given, but either may be None when that fact is not known. Equality
  // answers False for an object of another type instead of raising, and the hash is taken over the
  // tuple (size, modified).
  py::class_<Seen>(a, "Seen", "What the server says about the file it offers, for comparing with the disk.")
      .def(py::init([](std::optional<std::int64_t> size, std::optional<double> modified) {
             return Seen{size, modified};
           }),
           py::arg("size"), py::arg("modified"))
      .def_readonly("size", &Seen::size)
      .def_readonly("modified", &Seen::modified)
      .def("__eq__", [](const Seen& a, py::handle b) { return py::isinstance<Seen>(b) && a == b.cast<Seen>(); })
      .def("__hash__", [](const Seen& s) { return py::hash(py::make_tuple(s.size, s.modified)); })
      .def("__repr__", [](const Seen& s) {
        // Seen(5, None) shows as "Seen(size=5, modified=None)".
        return "Seen(size=" + (s.size ? std::to_string(*s.size) : "None") +
               ", modified=" + (s.modified ? pytext::repr(*s.modified) : "None") + ")";
      });

  a.def(
      "attempt_transfer",
      [](py::object wire, const WorkOrder& request, std::optional<DownloadSettings> settings, py::object on_headers,
         TransferObserver* observer, py::object what_about) {
        // Resolved first, so an unknown client name raises before the hooks are wrapped or a
        // transfer is begun.
        const WireFactory make_wire = wire_maker(wire);
        // The Python callables are wrapped while this thread still holds the lock, since the
        // wrapping handles Python objects.
        OnHeaders decide = python::python_on_headers(std::move(on_headers));
        WhatAbout answer = python::python_what_about(std::move(what_about));
        // Declared after the wrapped hooks, so on leaving, by return or by exception, the lock is
        // taken back before those locals are destroyed.
        ks_sdk::python::WithoutGil release;
        return attempt_transfer_blocking(make_wire, request, std::move(settings), std::move(decide), observer,
                                         std::move(answer));
      },
      py::arg("wire"), py::arg("request"), py::kw_only(), py::arg("settings") = py::none(),
      py::arg("on_headers") = py::none(), py::arg("observer") = py::none(), py::arg("what_about") = py::none(),
      "Blocking: one GET for one file on a private event loop, the interpreter's lock let go meanwhile.");
}
