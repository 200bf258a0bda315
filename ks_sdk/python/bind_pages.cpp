// ks_sdk.net: the plugin-side page reader.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/pages.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

namespace {

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using ks_sdk::python::from_json;
using ks_sdk::python::to_json;

// Pairs a PageReader with the owner of the context it was given as a bare pointer: ctx keeps that
// object alive for as long as the reader may use it.
struct ReaderBox {
  std::unique_ptr<PageReader> reader;
  std::shared_ptr<ProbeContext> ctx;
  // The reader is reset by hand, before the members go: they are destroyed in reverse order, so
  // ctx would otherwise be dropped while the reader still had its pointer. A thread that holds the
  // interpreter's lock lets go of it during the reset, so that other threads can take it
  // meanwhile; a thread without the lock must not try to release it, hence the checks.
  ~ReaderBox() {
    if (Py_IsInitialized() && PyGILState_Check()) {
      py::gil_scoped_release release;
      reader.reset();
    } else {
      reader.reset();
    }
  }
};

// Merges the two arguments of `get` into one JSON payload, with `headers` winning over the
// transport's own: transport {"headers": {"A": "1"}} and headers {"A": "2"} give "A": "2". None
// for both gives an empty object.
Json transport_of(const py::object& transport, const py::object& headers) {
  Json out = Json::object();
  if (!transport.is_none()) {
    py::object plain = transport;
    // The mapping test comes first, so a mapping is taken as it is even if it has a to_transport;
    // what to_transport returns is checked again below.
    if (!ks_sdk::python::is_mapping(plain) && py::hasattr(plain, "to_transport")) plain = plain.attr("to_transport")();
    if (!ks_sdk::python::is_mapping(plain))
      throw py::type_error("transport must be a mapping, not " + ks_sdk::python::type_name(plain));
    out = to_json(plain, "transport");
  }
  if (!headers.is_none()) {
    if (!ks_sdk::python::is_mapping(headers))
      throw py::type_error("headers must be a mapping, not " + ks_sdk::python::type_name(headers));
    Json extra = to_json(headers, "headers");
    // The names are written into an object, so one is put in place when the transport brought
    // none.
    if (!out.contains("headers") || !out["headers"].is_object()) out["headers"] = Json::object();
    for (auto& [name, value] : extra.items()) out["headers"][name] = value;
  }
  return out;
}

}  // namespace

KS_SDK_BINDING(730, transfer_pages) {
  py::module_ n = m.def_submodule("net", "The plugin-side page reader.");
  n.attr("PAGE_LIMIT") = PAGE_LIMIT;

  py::dict scope;
  // The class statement below takes its __module__ from this name, so tracebacks show
  // ks_sdk.net.PageError.
  scope["__name__"] = "ks_sdk.net";
  py::exec(R"(
class PageError(Exception):
    """A page that could not be read; `key` and `params` name why."""

    def __init__(self, message, key, params):
        super().__init__(message)
        self.key = key
        self.params = params
)",
           scope);
  n.attr("PageError") = scope["PageError"];
  // pybind11 takes a translator as a plain function pointer, so the lambda can capture nothing and
  // looks the Python class up again at each error. An exception other than PageError leaves the
  // try block and goes on to the next translator.
  py::register_exception_translator([](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const PageError& e) {
      py::object type = py::module_::import("_ks_sdk").attr("net").attr("PageError");
      py::object instance = type(std::string(e.what()), e.key(), from_json(e.params()));
      PyErr_SetObject(type.ptr(), instance.ptr());
    }
  });

  py::class_<Page>(n, "Page", "A page read whole into memory.")
      .def_readonly("url", &Page::url)
      .def_readonly("final_url", &Page::final_url)
      .def_readonly("status", &Page::status)
      .def_property_readonly("headers", [](const Page& p) { return from_json(p.headers.to_json()); })
      .def_property_readonly("content", [](const Page& p) { return py::bytes(p.content); })
      .def(
          "text",
          [](const Page& p, py::object encoding) {
            // The encoding is the caller's if given, else the charset of the content-type header,
            // else UTF-8. From `text/html; charset="latin-1"; x=1` the steps below take
            // `"latin-1"; x=1`, cut it at the semicolon and strip the quotes, leaving latin-1.
            std::string chosen = "utf-8";
            if (!encoding.is_none()) {
              chosen = encoding.cast<std::string>();
            } else if (auto type = p.headers.get("content-type")) {
              const auto at = type->find("charset=");
              if (at != std::string::npos) {
                chosen = type->substr(at + 8);
                const auto end = chosen.find_first_of("; ");
                if (end != std::string::npos) chosen.resize(end);
                if (chosen.size() > 1 && chosen.front() == '"') chosen = chosen.substr(1, chosen.size() - 2);
              }
            }
            py::bytes raw(p.content);
            try {
              return raw.attr("decode")(chosen, "replace");
            } catch (py::error_already_set& unknown) {
              // LookupError is how Python reports an encoding it does not know. The text is then
              // read as UTF-8, even where the caller named the encoding; other errors pass
              // through.
              if (!unknown.matches(PyExc_LookupError)) throw;
              return raw.attr("decode")("utf-8", "replace");
            }
          },
          py::arg("encoding") = py::none())
      .def("__repr__", [](const Page& p) {
        return "Page(url=" + pytext::repr(p.url) + ", status=" + std::to_string(p.status) +
               ", size=" + std::to_string(p.content.size()) + ")";
      });

  py::class_<ReaderBox>(n, "PageReader", "Reads pages politely, through a pump's gates or private ones.")
      .def(py::init([](py::object pacing, py::object settings, std::size_t max_bytes, py::object ctx) {
             auto box = std::make_unique<ReaderBox>();
             std::shared_ptr<Pacing> shared;
             if (!pacing.is_none()) {
               // An object that carries a Pacing, such as a Pump, stands in for it; sharing the
               // pump's own gates this way makes both keep to the same limits.
               if (py::hasattr(pacing, "pacing") && !py::isinstance<Pacing>(pacing)) pacing = pacing.attr("pacing");
               shared = pacing.cast<std::shared_ptr<Pacing>>();
             }
             std::optional<DownloadSettings> numbers;
             if (!settings.is_none()) numbers = settings.cast<DownloadSettings>();
             if (!ctx.is_none()) box->ctx = ctx.cast<std::shared_ptr<ProbeContext>>();
             // Casts from Python objects need the lock, so they are all done by now.
             py::gil_scoped_release release;
             box->reader = std::make_unique<PageReader>(std::move(shared), numbers, max_bytes, box->ctx.get());
             return box;
           }),
           py::kw_only(), py::arg("pacing") = py::none(), py::arg("settings") = py::none(),
           py::arg("max_bytes") = PAGE_LIMIT, py::arg("ctx") = py::none())
      .def(
          "get",
          [](ReaderBox& self, const std::string& url, py::object headers, py::object transport) {
            // The payload is built while the lock is still held. The Page that comes back is
            // turned into a Python object after `release` has gone and the lock is held again.
            Json payload = transport_of(transport, headers);
            py::gil_scoped_release release;
            return self.reader->get(url, payload);
          },
          py::arg("url"), py::kw_only(), py::arg("headers") = py::none(), py::arg("transport") = py::none());
}
