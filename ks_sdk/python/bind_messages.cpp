// ks_sdk.messages: the frame builders and readers over Python mappings.
#include "ks_sdk/messages.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using ks_sdk::Json;
using ks_sdk::python::from_json;

Json json_of(py::handle value) {
  try {
    return ks_sdk::python::to_json(value);
  } catch (const ks_sdk::python::NotJson& error) {
    throw py::type_error(error.what());
  }
}

Json json_or_null(const py::object& value) { return value.is_none() ? Json(nullptr) : json_of(value); }

ks_sdk::messages::Fields fields_of(const py::dict& fields) {
  ks_sdk::messages::Fields out;
  for (const auto& [name, value] : fields) out.emplace_back(py::str(name).cast<std::string>(), json_of(value));
  return out;
}

}  // namespace

KS_SDK_BINDING(103, messages) {
  namespace msg = ks_sdk::messages;
  auto messages = ks_sdk::python::submodule(m, "messages");
  static auto& unknown_class = *new py::exception<msg::UnknownMessageClass>(messages, "UnknownMessageClass", PyExc_Exception);
  static auto& handshake_error = *new py::exception<msg::HandshakeError>(messages, "HandshakeError", PyExc_Exception);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const msg::UnknownMessageClass& failure) {
      unknown_class(failure.what());
    } catch (const msg::HandshakeError& failure) {
      handshake_error(failure.what());
    }
  });

  py::class_<msg::Handshake>(messages, "Handshake")
      .def(py::init<int, std::string, std::int64_t>(), py::arg("protocol_version"), py::arg("sdk_version"),
           py::arg("pid"))
      .def_readonly("protocol_version", &msg::Handshake::protocol_version)
      .def_readonly("sdk_version", &msg::Handshake::sdk_version)
      .def_readonly("pid", &msg::Handshake::pid)
      .def("__eq__", [](const msg::Handshake& a, const msg::Handshake& b) { return a == b; })
      .def("__repr__", [](const msg::Handshake& h) {
        return "Handshake(protocol_version=" + std::to_string(h.protocol_version) + ", sdk_version=" +
               py::repr(py::str(h.sdk_version)).cast<std::string>() + ", pid=" + std::to_string(h.pid) + ")";
      });

  messages.def("_envelope", [](const std::string& message_class, const std::string& to, const py::dict& fields) {
    return from_json(msg::envelope(message_class, fields_of(fields), to));
  });
  messages.def("_control", [](const std::string& action, const std::string& to, const py::dict& fields) {
    return from_json(msg::control(action, to, fields_of(fields)));
  });
  messages.def("state", [](py::handle records) { return from_json(msg::state(json_of(records))); }, py::arg("records"));
  messages.def("progress", [](py::handle rows, const py::object& transfers, const py::object& waiting, bool finding) {
    return from_json(msg::progress(json_of(rows), json_or_null(transfers), json_or_null(waiting), finding));
  }, py::arg("rows"), py::arg("transfers") = py::none(), py::arg("waiting") = py::none(), py::kw_only(),
     py::arg("finding") = false);
  messages.def("log", [](const std::string& key, const py::object& params, std::optional<std::string> category,
                         std::optional<std::string> request_id) {
    return from_json(msg::log(key, json_or_null(params), category, request_id));
  }, py::arg("key"), py::arg("params") = py::none(), py::kw_only(), py::arg("category") = py::none(),
     py::arg("request_id") = py::none());
  messages.def("relay", [](py::handle payload) { return from_json(msg::relay(json_of(payload))); }, py::arg("payload"));
  messages.def("rpc", [](const std::string& request_id, const std::string& method, const py::object& params) {
    return from_json(msg::rpc(request_id, method, json_or_null(params)));
  }, py::arg("request_id"), py::arg("method"), py::arg("params") = py::none());
  messages.def("handshake", [](const std::string& sdk_version, std::int64_t pid) {
    return from_json(msg::handshake(sdk_version, pid));
  }, py::kw_only(), py::arg("sdk_version"), py::arg("pid"));

  messages.def("_class_of", [](py::handle message) { return std::string(msg::class_of(json_of(message))); });
  messages.def("is_durable", [](py::handle message) { return msg::is_durable(json_of(message)); }, py::arg("message"));
  messages.def("expects_reply", [](py::handle message) { return msg::expects_reply(json_of(message)); },
               py::arg("message"));
  messages.def("stamp_sender", [](py::handle message, const std::string& sender) {
    return from_json(msg::stamp_sender(json_of(message), sender));
  }, py::arg("message"), py::arg("sender"));
  messages.def("parse_handshake", [](py::handle message) { return msg::parse_handshake(json_of(message)); },
               py::arg("message"));
  messages.def("plugin_address", &msg::plugin_address, py::arg("plugin_id"));
  messages.def("run_address", &msg::run_address, py::arg("run_id"));
  messages.def("probe_address", &msg::probe_address, py::arg("token"));
  messages.def("handler_address", &msg::handler_address, py::arg("scheme"));
  messages.def("role_of", [](const std::string& address) { return std::string(msg::role_of(address)); },
               py::arg("address"));
  py::list actions;
  for (const auto action : msg::CONTROL_ACTIONS) actions.append(std::string(action));
  messages.attr("CONTROL_ACTIONS") = py::tuple(actions);
}
