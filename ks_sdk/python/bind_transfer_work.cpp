// ks_sdk.work and ks_sdk.transport: the transfer's vocabulary of work and the
// HTTP payload. The three failure classes are Python classes (defined in
// ks_sdk/work.py, so plugin code raises and catches them with their members);
// they hand their developer text and header rules to the C++ code here, and
// C++ failures cross into Python as instances of them.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/python/transfer_bridge.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transport.hpp"
#include "ks_sdk/work.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;

namespace ks_sdk::python::transfer_bridge {

namespace {
PyObject* transfer_error_class = nullptr;
PyObject* transient_error_class = nullptr;
PyObject* permanent_error_class = nullptr;
}  // namespace

Json plain(py::handle value) {
  try {
    return to_json(value);
  } catch (const NotJson&) {
    if (is_mapping(value)) {
      Json out = Json::object();
      for (py::handle pair : value.attr("items")()) {
        const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        out[py::str(kv[0]).cast<std::string>()] = plain(kv[1]);
      }
      return out;
    }
    // What JSON cannot carry is carried by its text, as a raiser would
    // have passed it.
    return py::str(value).cast<std::string>();
  }
}

bool adopted() { return transfer_error_class != nullptr; }

std::unique_ptr<TransferError> failure_from_python(py::handle error) {
  const std::string key = py::str(error.attr("key")).cast<std::string>();
  Json params = plain(error.attr("params"));
  if (!params.is_object()) params = Json::object();
  if (transient_error_class && PyObject_IsInstance(error.ptr(), transient_error_class) == 1) {
    const py::object delay = error.attr("retry_after");
    return std::make_unique<TransientError>(
        key, std::move(params), delay.is_none() ? std::nullopt : std::optional<double>(delay.cast<double>()),
        plain(error.attr("headers")));
  }
  if (permanent_error_class && PyObject_IsInstance(error.ptr(), permanent_error_class) == 1)
    return std::make_unique<PermanentError>(key, std::move(params), plain(error.attr("headers")));
  return std::make_unique<TransferError>(key, std::move(params));
}

bool is_transfer_error(py::handle error) {
  return transfer_error_class && PyObject_IsInstance(error.ptr(), transfer_error_class) == 1;
}

py::object failure_to_python(const TransferError& failure) {
  PyObject* cls = transfer_error_class;
  py::object retry_after = py::none();
  py::object headers = py::dict();
  if (const auto* transient = dynamic_cast<const TransientError*>(&failure)) {
    cls = transient_error_class;
    if (transient->retry_after()) retry_after = py::float_(*transient->retry_after());
    headers = from_json(transient->headers());
  } else if (const auto* permanent = dynamic_cast<const PermanentError*>(&failure)) {
    cls = permanent_error_class;
    headers = from_json(permanent->headers());
  }
  if (!cls) throw std::runtime_error("ks_sdk.work is not imported");
  return py::reinterpret_borrow<py::object>(cls).attr("_build")(failure.key(), from_json(failure.params()),
                                                               retry_after, headers);
}

}  // namespace ks_sdk::python::transfer_bridge

namespace {

namespace tb = ks_sdk::python::transfer_bridge;

void translate(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const TransferError& failure) {
    // The classes live in ks_sdk.work, which adopts them when imported.
    if (!tb::adopted()) py::module_::import("ks_sdk.work");
    if (!tb::adopted()) throw;
    py::object exc = tb::failure_to_python(failure);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } catch (const WireKeyError& missing) {
    PyErr_SetObject(PyExc_KeyError, py::str(missing.key()).ptr());
  }
}

Json mapping_or_empty(py::handle value) {
  if (value.is_none()) return Json::object();
  return tb::plain(value);
}

std::optional<Json> optional_json(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return tb::plain(value);
}

py::object optional_to_python(const std::optional<Json>& value) {
  return value ? from_json(*value) : py::none();
}

py::object outcome_to_python(const AttemptOutcome& outcome) {
  return std::visit([](const auto& o) { return py::cast(o); }, outcome);
}

AttemptOutcome outcome_from_python(py::handle outcome) {
  if (py::isinstance<Completed>(outcome)) return outcome.cast<Completed>();
  if (py::isinstance<Filtered>(outcome)) return outcome.cast<Filtered>();
  if (py::isinstance<Redirected>(outcome)) return outcome.cast<Redirected>();
  throw py::type_error("not an attempt outcome: " + type_name(outcome));
}

std::string path_text(py::handle value) {
  return py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
}

// An observer is called by the attempt, which fails the file with what the
// observer raised, in short; the traceback goes to the attempt's log.
constexpr const char* ATTEMPT_LOGGER = "ks_sdk.transfer.attempt";

class PyObserver : public TransferObserver {
 public:
  void part_started(const std::string& key, const std::filesystem::path& part_path,
                    const std::optional<Json>& resume, std::int64_t resumed_from) override {
    ks_sdk::python::WithPython gil;
    py::function call = py::get_override(static_cast<const TransferObserver*>(this), "part_started");
    if (!call) throw std::runtime_error("TransferObserver.part_started is not implemented");
    using namespace py::literals;
    try {
      call(key, "part_path"_a = part_path, "resume"_a = optional_to_python(resume), "resumed_from"_a = resumed_from);
    } catch (py::error_already_set& error) {
      rethrow_plain(error, "the observer's part_started", ATTEMPT_LOGGER);
    }
  }
  void progress(const std::string& key, std::int64_t downloaded, std::optional<std::int64_t> total) override {
    ks_sdk::python::WithPython gil;
    py::function call = py::get_override(static_cast<const TransferObserver*>(this), "progress");
    if (!call) throw std::runtime_error("TransferObserver.progress is not implemented");
    using namespace py::literals;
    try {
      call(key, "downloaded"_a = downloaded, "total"_a = total);
    } catch (py::error_already_set& error) {
      rethrow_plain(error, "the observer's progress", ATTEMPT_LOGGER);
    }
  }
};

// ---------------------------------------------------------------------------
// HttpTransport from Python values, kept as the plugin passed them.

PluginValue plugin_value(py::handle value) {
  PluginValue out;
  try {
    out.value = to_json(value);
  } catch (const NotJson&) {
    out.foreign_type = type_name(value);
  }
  if (!PyUnicode_Check(value.ptr())) out.literal = py::repr(value).cast<std::string>();
  return out;
}

// Value records keep what they were given; tests run when flattened.
struct PyHttpTransport {
  py::object referer, cookies, headers;

  HttpTransport native() const {
    std::optional<HttpTransport::HeaderList> list;
    if (!headers.is_none()) {
      list.emplace();
      for (py::handle pair : headers.attr("items")()) {
        const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        PluginValue value = plugin_value(kv[1]);
        value.literal.clear();
        list->emplace_back(plugin_value(kv[0]), std::move(value));
      }
    }
    PluginValue cookie_value = cookies.is_none() ? PluginValue() : plugin_value(cookies);
    cookie_value.literal.clear();
    PluginValue referer_value = referer.is_none() ? PluginValue() : plugin_value(referer);
    referer_value.literal.clear();
    return HttpTransport(referer.is_none() ? std::nullopt : std::optional<PluginValue>(referer_value),
                         cookies.is_none() ? std::nullopt : std::optional<PluginValue>(cookie_value),
                         std::move(list));
  }
};

py::dict headers_of_python(py::handle transport) {
  py::dict out;
  if (!is_mapping(transport)) return out;
  py::object member;
  try {
    member = transport.attr("get")("headers");
  } catch (const py::error_already_set&) {
    return out;
  }
  if (member.is_none() || !is_mapping(member)) return out;
  Json kept = Json::object();
  for (py::handle pair : member.attr("items")()) {
    const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    const py::handle value = kv[1];
    const bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (!(PyUnicode_Check(value.ptr()) || number)) continue;
    Json v;
    try {
      v = to_json(value);
    } catch (const NotJson&) {
      v = py::str(value).cast<std::string>();
    }
    kept[py::str(kv[0]).cast<std::string>()] = std::move(v);
  }
  Json payload = Json::object();
  payload["headers"] = std::move(kept);
  for (const auto& [name, text] : headers_of(payload)) out[py::str(name)] = py::str(text);
  return out;
}

}  // namespace

KS_SDK_BINDING(400, transfer_work) {
  py::register_exception_translator(&translate);

  py::module_ w = ks_sdk::python::submodule(m, "work", "The transfer's vocabulary of work.");
  w.def("_adopt", [](py::object base, py::object transient, py::object permanent) {
    tb::transfer_error_class = base.release().ptr();
    tb::transient_error_class = transient.release().ptr();
    tb::permanent_error_class = permanent.release().ptr();
  });
  w.def("developer_text", [](const std::string& key, py::handle params) {
    return failure_developer_text(key, mapping_or_empty(params));
  });
  w.def("normalise_headers", [](py::handle headers) {
    return from_json(normalise_failure_headers(mapping_or_empty(headers)));
  });
  w.def("in_short", [](py::handle error) -> std::string {
    if (tb::is_transfer_error(error)) return in_short(*tb::failure_from_python(error));
    const std::string message = py::str(error).cast<std::string>();
    if (!message.empty()) return message;
    return type_name(error);
  }, py::arg("error"));
  w.def("failure_to_wire", [](py::handle failure) {
    if (!tb::is_transfer_error(failure)) throw py::type_error("not a TransferError: " + type_name(failure));
    return from_json(failure_to_wire(*tb::failure_from_python(failure)));
  }, py::arg("failure"));
  w.def("failure_from_wire", [](py::handle payload) {
    return tb::failure_to_python(*failure_from_wire(tb::plain(payload)));
  }, py::arg("payload"));

  py::class_<WorkOrder>(w, "WorkOrder", "One address to fetch once, and everything needed to do it.")
      .def(py::init([](std::string key, std::string url, py::handle destination_root, std::string relative_path,
                       py::handle transport, py::handle known, std::optional<std::string> part_path,
                       py::handle resume) {
             return WorkOrder{std::move(key), std::move(url), path_text(destination_root), std::move(relative_path),
                              mapping_or_empty(transport), mapping_or_empty(known), std::move(part_path),
                              optional_json(resume)};
           }),
           py::arg("key"), py::arg("url"), py::arg("destination_root"), py::arg("relative_path"),
           py::arg("transport") = py::none(), py::arg("known") = py::none(), py::arg("part_path") = py::none(),
           py::arg("resume") = py::none())
      .def_property_readonly("key", [](const WorkOrder& o) { return o.key; })
      .def_property_readonly("url", [](const WorkOrder& o) { return o.url; })
      .def_property_readonly("destination_root", [](const WorkOrder& o) { return o.destination_root; })
      .def_property_readonly("relative_path", [](const WorkOrder& o) { return o.relative_path; })
      .def_property_readonly("transport", [](const WorkOrder& o) { return from_json(o.transport); })
      .def_property_readonly("known", [](const WorkOrder& o) { return from_json(o.known); })
      .def_property_readonly("part_path", [](const WorkOrder& o) { return o.part_path; })
      .def_property_readonly("resume", [](const WorkOrder& o) { return optional_to_python(o.resume); })
      .def("to_wire", [](const WorkOrder& o) { return from_json(o.to_wire()); })
      .def_static("from_wire", [](py::handle payload) { return WorkOrder::from_wire(tb::plain(payload)); },
                  py::arg("payload"))
      .def("__eq__", [](const WorkOrder& a, py::handle b) {
        return py::isinstance<WorkOrder>(b) && a == b.cast<WorkOrder>();
      })
      .def("__repr__", [](const WorkOrder& o) { return "WorkOrder(" + write_json(o.to_wire()) + ")"; });

  py::class_<Completed>(w, "Completed", "The file arrived whole, or was recognised on disk.")
      .def(py::init([](std::string key, py::handle path, std::int64_t size, bool resumed, py::handle resume,
                       bool recognised) {
             return Completed{std::move(key), path_text(path), size, resumed, optional_json(resume), recognised};
           }),
           py::arg("key"), py::arg("path"), py::arg("size"), py::arg("resumed"), py::arg("resume") = py::none(),
           py::arg("recognised") = false)
      .def_property_readonly("key", [](const Completed& o) { return o.key; })
      .def_property_readonly("path", [](const Completed& o) { return o.path; })
      .def_property_readonly("size", [](const Completed& o) { return o.size; })
      .def_property_readonly("resumed", [](const Completed& o) { return o.resumed; })
      .def_property_readonly("resume", [](const Completed& o) { return optional_to_python(o.resume); })
      .def_property_readonly("recognised", [](const Completed& o) { return o.recognised; })
      .def("__eq__", [](const Completed& a, py::handle b) { return py::isinstance<Completed>(b) && a == b.cast<Completed>(); })
      .def("__repr__", [](const Completed& o) { return "Completed(" + write_json(outcome_to_wire(o)) + ")"; });

  py::class_<Filtered>(w, "Filtered", "The plugin refused the file on its headers.")
      .def(py::init([](std::string key, std::optional<std::string> reason) {
             return Filtered{std::move(key), std::move(reason)};
           }),
           py::arg("key"), py::arg("reason") = py::none())
      .def_property_readonly("key", [](const Filtered& o) { return o.key; })
      .def_property_readonly("reason", [](const Filtered& o) { return o.reason; })
      .def("__eq__", [](const Filtered& a, py::handle b) { return py::isinstance<Filtered>(b) && a == b.cast<Filtered>(); })
      .def("__repr__", [](const Filtered& o) { return "Filtered(" + write_json(outcome_to_wire(o)) + ")"; });

  py::class_<Redirected>(w, "Redirected", "The address moved; the transfer loop follows it.")
      .def(py::init([](std::string key, std::string url, bool drop_cookies) {
             return Redirected{std::move(key), std::move(url), drop_cookies};
           }),
           py::arg("key"), py::arg("url"), py::arg("drop_cookies"))
      .def_property_readonly("key", [](const Redirected& o) { return o.key; })
      .def_property_readonly("url", [](const Redirected& o) { return o.url; })
      .def_property_readonly("drop_cookies", [](const Redirected& o) { return o.drop_cookies; })
      .def("__eq__", [](const Redirected& a, py::handle b) { return py::isinstance<Redirected>(b) && a == b.cast<Redirected>(); })
      .def("__repr__", [](const Redirected& o) { return "Redirected(" + write_json(outcome_to_wire(o)) + ")"; });

  w.def("outcome_to_wire", [](py::handle outcome) { return from_json(outcome_to_wire(outcome_from_python(outcome))); },
        py::arg("outcome"));
  w.def("outcome_from_wire", [](py::handle payload) { return outcome_to_python(outcome_from_wire(tb::plain(payload))); },
        py::arg("payload"));

  py::class_<TransferObserver, PyObserver>(w, "TransferObserver",
                                           "What an attempt tells whoever watches it.")
      .def(py::init<>())
      .def("part_started", &TransferObserver::part_started, py::arg("key"), py::kw_only(), py::arg("part_path"),
           py::arg("resume"), py::arg("resumed_from"))
      .def("progress", &TransferObserver::progress, py::arg("key"), py::kw_only(), py::arg("downloaded"),
           py::arg("total"));
  py::class_<NullObserver, TransferObserver>(w, "NullObserver", "An observer that ignores both calls.")
      .def(py::init<>());

  // -------------------------------------------------------------------------
  py::module_ t = ks_sdk::python::submodule(m, "transport", "The HTTP payload an item carries.");
  py::list reserved;
  for (const char* name : RESERVED_HEADERS) reserved.append(py::str(name));
  t.attr("RESERVED_HEADERS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(reserved.ptr()));
  py::class_<PyHttpTransport>(t, "HttpTransport", "A referring page, a cookie header and further request headers.")
      .def(py::init([](py::object referer, py::object cookies, py::object headers) {
             return PyHttpTransport{std::move(referer), std::move(cookies), std::move(headers)};
           }),
           py::arg("referer") = py::none(), py::arg("cookies") = py::none(), py::arg("headers") = py::none())
      .def_property_readonly("referer", [](const PyHttpTransport& o) { return o.referer; })
      .def_property_readonly("cookies", [](const PyHttpTransport& o) { return o.cookies; })
      .def_property_readonly("headers", [](const PyHttpTransport& o) { return o.headers; })
      .def("to_transport", [](const PyHttpTransport& o) { return from_json(o.native().to_transport()); })
      .def("__eq__", [](const PyHttpTransport& a, py::handle b) {
        if (!py::isinstance<PyHttpTransport>(b)) return false;
        const auto& o = b.cast<const PyHttpTransport&>();
        return a.referer.equal(o.referer) && a.cookies.equal(o.cookies) && a.headers.equal(o.headers);
      })
      .def("__repr__", [](const PyHttpTransport& o) {
        return "HttpTransport(referer=" + py::repr(o.referer).cast<std::string>() +
               ", cookies=" + py::repr(o.cookies).cast<std::string>() +
               ", headers=" + py::repr(o.headers).cast<std::string>() + ")";
      });
  t.def("headers_of", &headers_of_python, py::arg("transport"));
}
