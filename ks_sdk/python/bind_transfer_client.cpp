// ks_sdk.transfer.client and ks_sdk.transfer.walls: the loading of the second
// client, and the memory of which client each host needs.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/python/transfer_bridge.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/walls.hpp"

#include <boost/asio/io_context.hpp>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using namespace ks_sdk::python;

namespace {

// The clients of one loop as Python sees them: only whether the second loaded.
struct PyWires {
  boost::asio::io_context io;
  Wires wires;
};

WireKind kind_of(const std::string& name) {
  const auto kind = wire_from_name(name);
  if (!kind) throw py::value_error("unknown client " + name + "; expected plain, second or browser");
  return *kind;
}

std::filesystem::path fspath(py::handle value) {
  return py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
}

}  // namespace

KS_SDK_BINDING(801, transfer_client) {
  py::module_ transfer = m.attr("transfer").cast<py::module_>();
  py::module_ c = ks_sdk::python::submodule(transfer, "client", "The loading of the browser-impersonating client.");
  c.attr("SECOND_CLIENT_PACKAGE") = std::string(SECOND_CLIENT_PACKAGE);
  auto unavailable = py::register_exception<SecondClientUnavailable>(c, "SecondClientUnavailable", PyExc_Exception);
  unavailable.attr("__module__") = "ks_sdk.transfer.client";
  c.def("second_client_present", [] {
    ks_sdk::python::WithoutGil released;
    return second_client_present();
  });
  py::class_<PyWires, std::shared_ptr<PyWires>>(c, "Wires", "The clients of one event loop.")
      .def_property_readonly("second", [](const PyWires& w) { return w.wires.second != nullptr; });
  c.def("new_wires", [] {
    auto out = std::make_shared<PyWires>();
    ks_sdk::python::WithoutGil released;  // the warning goes through Python's logging
    out->wires = new_wires(out->io.get_executor());
    return out;
  });

  py::module_ w = ks_sdk::python::submodule(transfer, "walls", "Bot walls and the memory of which client each host needs.");
  w.attr("WIRES_FILE") = std::string(WIRES_FILE);
  w.attr("WIRE_MEMORY_DAYS") = WIRE_MEMORY_DAYS;
  w.def("is_walled", [](py::handle failure_or_status, py::object headers) {
    if (transfer_bridge::is_transfer_error(failure_or_status))
      return is_walled(*transfer_bridge::failure_from_python(failure_or_status));
    return is_walled(failure_or_status.cast<int>(), headers.is_none() ? Json::object() : to_json(headers));
  }, py::arg("failure"), py::arg("headers") = py::none());
  py::class_<WireMemory, std::shared_ptr<WireMemory>>(w, "WireMemory", "Which client each host needs.")
      .def(py::init<bool, bool>(), py::kw_only(), py::arg("second") = false, py::arg("browser") = false)
      .def("wire_for", [](const WireMemory& m, const std::string& url) { return std::string(wire_name(m.wire_for(url))); },
           py::arg("url"))
      .def("remember", [](WireMemory& m, const std::string& url, const std::string& wire, std::optional<int> status) {
        return m.remember(url, kind_of(wire), status);
      }, py::arg("url"), py::arg("wire"), py::arg("status") = py::none())
      .def("to_json", [](const WireMemory& m) { return from_json(m.to_json()); })
      .def("load", [](WireMemory& m, py::handle state_dir) { m.load(fspath(state_dir)); }, py::arg("state_dir"))
      .def("save", [](const WireMemory& m, py::handle state_dir) { m.save(fspath(state_dir)); }, py::arg("state_dir"));
}
