// The contexts' C++ cores under `_ks_sdk.context`; ks_sdk/context.py derives
// the plugin-facing ProbeContext and RunContext from them. Every call that can
// wait (a question to the core, a full durable queue, a question to a person)
// releases the interpreter's lock.
#include "ks_sdk/board.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"

#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace py = pybind11;
using ks_sdk::Json;
using ks_sdk::python::from_json;
using ks_sdk::python::outbox_of;
using ks_sdk::python::PyRef;
using ks_sdk::python::to_json;

// os.fspath accepts a str or a path-like object and raises TypeError for things such as numbers,
// so a wrong argument fails in the constructor. None gives an empty optional.
std::optional<std::filesystem::path> path_or_none(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return std::filesystem::path(py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>());
}

// A KeyboardInterrupt or SystemExit out of a waiting source: through the
// context untouched, and raised again as itself where Python called in.
struct UncaughtPythonError : py::error_already_set, ks_sdk::RunContext::Uncaught {
  // Both bases are needed. Uncaught lets the context tell this from an ordinary failure without
  // knowing Python, and error_already_set lets pybind11 restore the original exception when the
  // call returns to Python.
  explicit UncaughtPythonError(py::error_already_set&& error) : py::error_already_set(std::move(error)) {}
};

// Sets Python's error indicator and returns without throwing, which is what pybind11 expects of a
// translator. The class is looked up by name at the time of the raise, so nothing here holds a
// reference to it.
void raise_python(const char* name, py::object instance) {
  py::object type = py::module_::import("_ks_sdk").attr("context").attr(name);
  PyErr_SetObject(type.ptr(), instance.ptr());
}

}  // namespace

KS_SDK_BINDING(150, context) {
  py::module_ sub = ks_sdk::python::submodule(m, "context", "run and probe contexts");
  sub.attr("DEFAULT_RPC_TIMEOUT") = ks_sdk::DEFAULT_RPC_TIMEOUT;
  sub.attr("PLUGIN_OWNER") = std::string(ks_sdk::PLUGIN_OWNER);
  // These are copies for Python to read. The defaults of ask_person below are taken from the C++
  // constants, so assigning to these attributes does not change them.
  sub.attr("ASK_PATIENCE") = ks_sdk::ASK_PATIENCE;
  sub.attr("ASK_CEILING") = ks_sdk::ASK_CEILING;
  sub.attr("ASK_REPEAT") = ks_sdk::ASK_REPEAT;

  py::dict scope;
  // Classes take their __module__ from this name, so tracebacks and pickles refer to
  // ks_sdk.context and not to the native module.
  scope["__name__"] = "ks_sdk.context";
  // A py::str, not the literal itself: for a literal opening on a new line
  // pybind11 imports textwrap (and re with it) to dedent it, at every start.
  py::exec(py::str(R"(
class RpcError(Exception):
    """The core refused a question, or did not answer it in time."""


class Stopped(Exception):
    """A stop was requested."""


class NoAnswer(Exception):
    """A question to a person ended without an answer ("nobody" or "timeout")."""

    def __init__(self, reason, detail=""):
        super().__init__(detail or reason)
        self.reason = reason
        self.detail = detail
)"),
           scope);
  // The classes exist only in the scratch dictionary until this line. The translator below finds
  // them as attributes of the module, so they must be published under these exact names.
  for (const char* name : {"RpcError", "Stopped", "NoAnswer"}) sub.attr(name) = scope[name];

  // An exception that matches none of the handlers leaves the lambda again, and pybind11 then
  // offers it to the next translator.
  py::register_exception_translator([](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const ks_sdk::RpcError& e) {
      raise_python("RpcError", py::module_::import("_ks_sdk").attr("context").attr("RpcError")(e.what()));
    } catch (const ks_sdk::Stopped&) {
      raise_python("Stopped", py::module_::import("_ks_sdk").attr("context").attr("Stopped")());
    } catch (const ks_sdk::NoAnswer& e) {
      // Calling the Python class runs its __init__, which sets reason and detail. With reason
      // "timeout" and an empty detail, the message is "timeout" and detail stays "".
      raise_python("NoAnswer",
                   py::module_::import("_ks_sdk").attr("context").attr("NoAnswer")(e.reason(), e.detail()));
    }
  });

  // An opaque handle with no methods and no constructor. It has to be registered so that a
  // shared_ptr to an Outbox, such as the one a buffer's _ks_outbox returns, can pass through
  // Python.
  py::class_<ks_sdk::Outbox, std::shared_ptr<ks_sdk::Outbox>>(sub, "_Outbox");

  // Must be registered before _RunCore, which names it as its base. The shared_ptr holder has to
  // match between the two.
  py::class_<ks_sdk::ProbeContext, std::shared_ptr<ks_sdk::ProbeContext>>(sub, "_ProbeCore")
      .def(py::init([](py::object buffer, double rpc_timeout, py::object home_dir, py::object catalog_dir) {
             return std::make_shared<ks_sdk::ProbeContext>(outbox_of(std::move(buffer)), rpc_timeout,
                                                           path_or_none(home_dir), path_or_none(catalog_dir));
           }),
           py::arg("buffer"), py::arg("rpc_timeout"), py::arg("home_dir"), py::arg("catalog_dir"))
      .def(
          "call",
          [](ks_sdk::ProbeContext& self, const std::string& method, py::object params) {
            // Reads Python objects, so it has to happen while the GIL is held. The label, for
            // example "call(name)", tells a failed conversion which call it belongs to.
            Json wire = to_json(params, "call(" + method + ")");
            // None arrives as JSON null and a mapping as an object. Anything else, such as a list,
            // is refused here before a question is sent.
            if (!wire.is_null() && !wire.is_object()) throw py::type_error("call params must be a mapping or None");
            // Declared outside the inner block so that it outlives the release: from_json builds
            // Python objects and needs the GIL back.
            Json answer;
            {
              // The guard also ends when the call throws, so the GIL is held again by the time a
              // translator turns an RpcError or Stopped into its Python exception.
              ks_sdk::python::WithoutGil release;
              answer = self.call(method, wire);
            }
            return from_json(answer);
          },
          py::arg("method"), py::arg("params") = py::none())
      .def(
          "app_settings",
          [](ks_sdk::ProbeContext& self, const std::string& plugin_id, const std::vector<std::string>& keys) {
            Json answer;
            {
              ks_sdk::python::WithoutGil release;
              answer = self.app_settings(plugin_id, keys);
            }
            return from_json(answer);
          },
          py::arg("plugin_id"), py::arg("keys"))
      .def(
          "remember_app_settings",
          [](ks_sdk::ProbeContext& self, py::object values) {
            Json wire = to_json(values, "remember_app_settings");
            // A vector of plain strings, filled without the GIL. pybind11 turns it into a Python
            // list after the lambda returns, when the GIL is held again.
            std::vector<std::string> changed;
            {
              ks_sdk::python::WithoutGil release;
              changed = self.remember_app_settings(wire);
            }
            return changed;
          },
          py::arg("values"))
      .def_property_readonly("stopping", &ks_sdk::ProbeContext::stopping)
      .def("raise_if_stopping", &ks_sdk::ProbeContext::raise_if_stopping)
      .def("_request_stop", &ks_sdk::ProbeContext::request_stop)
      .def(
          "_resolve",
          [](ks_sdk::ProbeContext& self, py::object request_id, py::object result, py::object error) {
            // The id is compared as text: 7 and "7" both resolve the request "7". Leaving out
            // result or error passes JSON null for it.
            self.resolve(py::str(request_id).cast<std::string>(), to_json(result, "_resolve"),
                         to_json(error, "_resolve"));
          },
          py::arg("request_id"), py::kw_only(), py::arg("result") = py::none(), py::arg("error") = py::none());

  // Naming ProbeContext as the base makes call, the settings methods and the stop methods
  // available on a run as well.
  py::class_<ks_sdk::RunContext, ks_sdk::ProbeContext, std::shared_ptr<ks_sdk::RunContext>>(sub, "_RunCore")
      .def(py::init([](py::object buffer, const std::string& run_id, double rpc_timeout, py::object home_dir,
                       py::object catalog_dir) {
             return std::make_shared<ks_sdk::RunContext>(outbox_of(std::move(buffer)), run_id, rpc_timeout,
                                                         path_or_none(home_dir), path_or_none(catalog_dir));
           }),
           py::arg("buffer"), py::arg("run_id"), py::arg("rpc_timeout"), py::arg("home_dir"),
           py::arg("catalog_dir"))
      .def("_emit_wire",
           [](ks_sdk::RunContext& self, py::object record) {
             Json wire = to_json(record, "emit");
             // Lasts to the end of the lambda, so nothing after it may touch a Python object. emit
             // gets its own C++ value, and the record's reference is dropped by the caller once
             // the GIL is back.
             ks_sdk::python::WithoutGil release;
             self.emit(std::move(wire));
           })
      .def(
          "log",
          [](ks_sdk::RunContext& self, const std::string& key, py::object params, py::object category) {
            Json wire = to_json(params, "log(" + key + ")");
            if (!wire.is_null() && !wire.is_object()) throw py::type_error("log params must be a mapping or None");
            // Checked on the Python object because to_json would accept other JSON types too: a
            // category of 3 is a TypeError, not a number in the log.
            if (!category.is_none() && !PyUnicode_Check(category.ptr())) {
              throw py::type_error("log category must be a str or None");
            }
            Json wire_category = to_json(category, "log category");
            ks_sdk::python::WithoutGil release;
            self.log(key, wire, wire_category);
          },
          py::arg("key"), py::arg("params") = py::none(), py::kw_only(), py::arg("category") = py::none())
      .def("_flush_records",
           [](ks_sdk::RunContext& self) {
             ks_sdk::python::WithoutGil release;
             self.flush_records();
           })
      .def_property_readonly("finished", &ks_sdk::RunContext::finished)
      .def("_mark_finished", &ks_sdk::RunContext::mark_finished)
      .def("_refused_outcome",
           [](const ks_sdk::RunContext& self) -> py::object {
             // Without a refused outcome Python sees None, otherwise a tuple of the pair's two
             // values.
             const auto refused = self.refused_outcome();
             if (!refused) return py::none();
             return py::make_tuple(refused->first, refused->second);
           })
      .def(
          "_set_board_rows",
          [](ks_sdk::RunContext& self, py::object snapshot) {
            if (py::isinstance<ks_sdk::Board>(snapshot)) {
              // The run's native board: read without the interpreter.
              auto board = snapshot.cast<std::shared_ptr<ks_sdk::Board>>();
              // The lambda shares ownership of the board, so the board stays alive for as long as
              // the context keeps the source, even if Python drops its own reference.
              self.set_board_rows([board] { return board->snapshot(); });
              return;
            }
            // Any other snapshot is taken to be a callable. It is called anew for each reading, so
            // it can return rows that have changed since.
            auto ref = std::make_shared<PyRef>(std::move(snapshot));
            self.set_board_rows([ref]() -> Json {
              // The context's methods are largely entered with the GIL released, so the callback
              // has to take it before it touches the Python callable.
              ks_sdk::python::WithPython gil;
              return to_json(ref->get()(), "board snapshot");
            });
          })
      .def("still_finding", [](ks_sdk::RunContext& self, py::object more) { self.still_finding(py::bool_(more)); })
      .def(
          "transfer",
          [](ks_sdk::RunContext& self, const std::string& key, py::object downloaded, py::object total) {
            // Converts as Python's int() does, so 1536.9 counts as 1536. A number too large for 64
            // bits raises instead of wrapping.
            const auto done = py::int_(downloaded).cast<std::int64_t>();
            // An empty optional means the total is not known, which differs from a total of 0.
            std::optional<std::int64_t> whole;
            if (!total.is_none()) whole = py::int_(total).cast<std::int64_t>();
            self.transfer(key, done, whole);
          },
          py::arg("key"), py::kw_only(), py::arg("downloaded"), py::arg("total") = py::none())
      .def("transfer_done", &ks_sdk::RunContext::transfer_done, py::arg("key"))
      .def("transfers", [](const ks_sdk::RunContext& self) { return from_json(self.transfers()); })
      .def(
          "watch_waiting",
          [](ks_sdk::RunContext& self, py::object source) {
            // None removes the source. It needs its own branch, since wrapping None would leave a
            // source that fails whenever it is called.
            if (source.is_none()) {
              self.watch_waiting(nullptr);
              return;
            }
            auto ref = std::make_shared<PyRef>(std::move(source));
            self.watch_waiting([ref]() -> Json {
              // Taken outside the try block, so the GIL is still held while a caught exception is
              // examined and its traceback is turned into text.
              ks_sdk::python::WithPython gil;
              try {
                return to_json(ref->get()(), "waiting rows");
              } catch (py::error_already_set& error) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave as
                // UncaughtPythonError. A ValueError does, and goes on as a runtime_error that
                // carries plain text and no Python object.
                if (!error.matches(PyExc_Exception)) throw UncaughtPythonError(std::move(error));
                // A failing source costs only the waiting rows of one frame,
                // and leaves its traceback in the debug log.
                throw std::runtime_error(ks_sdk::python::described(error).trace);
              }
            });
          },
          py::arg("source"))
      .def("waiting",
           [](const ks_sdk::RunContext& self) {
             Json rows;
             {
               // Releasing here matters because a Python source takes the GIL for itself, possibly
               // on another thread.
               ks_sdk::python::WithoutGil release;
               rows = self.waiting();
             }
             return from_json(rows);
           })
      .def("frame",
           [](const ks_sdk::RunContext& self) {
             Json frame;
             {
               // Building the frame can call the sources set above, which take the GIL back for as
               // long as they need it.
               ks_sdk::python::WithoutGil release;
               frame = self.frame();
             }
             return from_json(frame);
           })
      .def("tick",
           [](ks_sdk::RunContext& self) {
             ks_sdk::python::WithoutGil release;
             self.tick();
           })
      .def(
          "relay",
          [](ks_sdk::RunContext& self, py::object payload) {
            // Unlike call and log, this takes any value that converts to JSON, with no check for a
            // mapping.
            Json wire = to_json(payload, "relay");
            ks_sdk::python::WithoutGil release;
            self.relay(std::move(wire));
          },
          py::arg("payload"))
      .def("_end_relay", [](ks_sdk::RunContext& self) { self.end_relay(); },
           py::call_guard<ks_sdk::python::WithoutGil>())
      .def("_set_relay_handler",
           [](ks_sdk::RunContext& self, py::object handler) {
             // None takes the handler away, in the same way as watch_waiting(None) does for its
             // source.
             if (handler.is_none()) {
               self.on_relay(nullptr);
               return;
             }
             auto ref = std::make_shared<PyRef>(std::move(handler));
             self.on_relay([ref](const Json& payload) {
               // The payload arrives as C++ JSON and becomes Python objects inside the callback,
               // so the GIL must be held before from_json runs.
               ks_sdk::python::WithPython gil;
               try {
                 ref->get()(from_json(payload));
               } catch (py::error_already_set& error) {
                 // An ordinary exception ends here as a warning, so a faulty handler does not fail
                 // the code that delivered the payload. KeyboardInterrupt and SystemExit are
                 // passed on.
                 if (!error.matches(PyExc_Exception)) throw;
                 const std::string report = ks_sdk::python::described(error).trace;
                 // The traceback is an argument to the format, not part of it, so percent signs in
                 // it are left as they are.
                 py::module_::import("logging")
                     .attr("getLogger")("ks_sdk.context")
                     .attr("warning")("a relay handler raised: %s", report);
               }
             });
           })
      .def_property_readonly("viewers", &ks_sdk::RunContext::viewers)
      .def(
          "ask_person",
          [](ks_sdk::RunContext& self, py::object question, double patience, double ceiling) {
            Json wire = to_json(question, "ask_person");
            // None is refused here, unlike in call, because a question has to be a mapping.
            if (!wire.is_object()) throw py::type_error("ask_person question must be a mapping");
            Json answer;
            {
              // A person may take long to answer. With the GIL released, other Python threads keep
              // running, including one that passes in a reply through _relayed or _resolve.
              ks_sdk::python::WithoutGil release;
              answer = self.ask_person(wire, patience, ceiling);
            }
            return from_json(answer);
          },
          py::arg("question"), py::kw_only(), py::arg("patience") = ks_sdk::ASK_PATIENCE,
          py::arg("ceiling") = ks_sdk::ASK_CEILING)
      .def("_relayed",
           [](ks_sdk::RunContext& self, py::object payload) { self.relayed(to_json(payload, "_relayed")); })
      .def("_viewers_changed", &ks_sdk::RunContext::viewers_changed, py::arg("count"));
}
