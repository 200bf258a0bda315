// ks_sdk.net: the page reader. `get` blocks the calling plugin thread with
// the GIL released; the page's bytes move on the reader's own loop thread.
#include "ks_sdk/net.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/transport.hpp"

#include <pybind11/stl.h>

#include <functional>
#include <memory>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::net;
using namespace ks_sdk::python;

namespace {

std::string as_text(py::handle value) { return py::str(value).cast<std::string>(); }

// A slot or a rest of lent pacing as a context manager; entering may block,
// with the GIL let go.
class PacingHold {
 public:
  explicit PacingHold(std::function<std::unique_ptr<Pacing::Hold>()> take) : take_(std::move(take)) {}
  void enter() {
    if (held_) throw std::runtime_error("this hold is already taken");
    ks_sdk::python::WithoutGil release;
    held_ = take_();
  }
  void exit() {
    ks_sdk::python::WithoutGil release;
    held_.reset();
  }

 private:
  std::function<std::unique_ptr<Pacing::Hold>()> take_;
  std::unique_ptr<Pacing::Hold> held_;
};

// The plugin's headers: a transport's first, then the mapping given, a later
// name winning.
transfer::RequestHeaders plugin_headers(py::handle headers, py::handle transport) {
  transfer::RequestHeaders out;
  const auto put = [&out](std::string name, std::string value) {
    for (auto& [existing, text] : out)
      if (existing == name) {
        text = std::move(value);
        return;
      }
    out.emplace_back(std::move(name), std::move(value));
  };
  if (!transport.is_none()) {
    py::object payload = py::hasattr(transport, "to_transport") ? transport.attr("to_transport")()
                                                                 : py::reinterpret_borrow<py::object>(transport);
    for (auto& [name, value] : headers_of(to_json(payload))) put(name, value);
  }
  if (!headers.is_none()) {
    if (!is_mapping(headers)) throw py::type_error("headers must be a mapping of text to text");
    for (auto item : py::reinterpret_borrow<py::object>(headers).attr("items")())
      put(as_text(item[py::int_(0)]), as_text(item[py::int_(1)]));
  }
  return out;
}

// A Python object kept by C++ code that may drop it on a thread without the GIL.
std::shared_ptr<py::object> gil_safe(py::object value) {
  return std::shared_ptr<py::object>(new py::object(std::move(value)), [](py::object* held) {
    // Once the interpreter is ending the reference is left behind.
    if (ks_sdk::python::WithPython python{ks_sdk::python::Refused::go_without}) delete held;
  });
}

// The reader and what it borrows from Python, let go in that order. The
// reader's loop is stopped with the GIL released, so a thread that needs it
// to finish can.
struct PyPageReader {
  std::shared_ptr<py::object> clock_owner;
  std::unique_ptr<PageReader> reader;
  ~PyPageReader() {
    ks_sdk::python::WithoutGil released;
    reader.reset();
  }
};

py::object page_error_class() { return py::module_::import("ks_sdk.net").attr("PageError"); }

}  // namespace

KS_SDK_BINDING(800, net) {
  py::module_ n = ks_sdk::python::submodule(m, "net", "The plugin-side page reader.");
  n.attr("PAGE_LIMIT") = PAGE_LIMIT;

  py::register_exception_translator([](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const PageError& e) {
      py::object exc = page_error_class()(e.key(), from_json(e.params()), e.what());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });

  py::class_<PacingHold>(n, "_PacingHold")
      .def("__enter__", [](PacingHold& self) { self.enter(); })
      .def("__exit__", [](PacingHold& self, py::args) {
        self.exit();
        return false;
      });
  py::class_<Pacing, std::shared_ptr<Pacing>>(n, "Pacing", "Admission and pauses lent by a pump.")
      .def("slot", [](std::shared_ptr<Pacing> self, const std::string& host) {
        return PacingHold([self, host] { return self->slot(host); });
      }, py::arg("host"))
      .def("resting", [](std::shared_ptr<Pacing> self, const std::string& host, double seconds) {
        return PacingHold([self, host, seconds] { return self->resting(host, seconds); });
      }, py::arg("host"), py::arg("seconds"))
      .def("back_off", [](Pacing& self, const std::string& host, double seconds) {
        ks_sdk::python::WithoutGil release;
        return self.back_off(host, seconds);
      }, py::arg("host"), py::kw_only(), py::arg("seconds"))
      .def("tighten", [](Pacing& self, const std::string& host, std::optional<int> connections,
                         std::optional<double> min_interval) {
        ks_sdk::python::WithoutGil release;
        return self.tighten(host, connections, min_interval);
      }, py::arg("host"), py::kw_only(), py::arg("connections") = py::none(), py::arg("min_interval") = py::none());

  py::class_<Page>(n, "Page", "One page read into memory.")
      .def_readonly("url", &Page::url)
      .def_readonly("final_url", &Page::final_url)
      .def_readonly("status", &Page::status)
      .def_property_readonly("headers", [](const Page& p) { return from_json(p.headers.to_json()); })
      .def_property_readonly("content", [](const Page& p) { return py::bytes(p.content); })
      .def("text", [](const Page& p, std::optional<std::string> encoding) {
        py::bytes content(p.content);
        if (encoding) return content.attr("decode")(*encoding, "replace");
        // A charset the site names but Python does not know reads as UTF-8.
        try {
          return content.attr("decode")(p.charset().value_or("utf-8"), "replace");
        } catch (const py::error_already_set& e) {
          if (!e.matches(PyExc_LookupError)) throw;
          return content.attr("decode")("utf-8", "replace");
        }
      }, py::arg("encoding") = py::none())
      .def("__repr__", [](const Page& p) {
        return "Page(" + py::repr(py::str(p.final_url)).cast<std::string>() + ", status=" + std::to_string(p.status) +
               ", " + std::to_string(p.content.size()) + " bytes)";
      });

  py::class_<PyPageReader, std::shared_ptr<PyPageReader>>(n, "PageReader",
                                                          "Reads pages politely, one blocking call each.")
      .def(py::init([](std::shared_ptr<Pacing> pacing, std::optional<transfer::DownloadSettings> settings,
                       std::size_t max_bytes, py::object ctx, py::object clock,
                       std::shared_ptr<transfer::WireMemory> memory) {
             auto out = std::make_shared<PyPageReader>();
             PageReaderOptions options;
             options.pacing = std::move(pacing);
             if (settings) options.settings = *settings;
             options.max_bytes = max_bytes;
             options.memory = std::move(memory);
             if (!clock.is_none()) {
               options.clock = clock.cast<const Clock*>();
               out->clock_owner = gil_safe(clock);
             }
             if (!ctx.is_none()) {
               auto held = gil_safe(ctx);
               options.stopping = [held] {
                 ks_sdk::python::WithPython gil;
                 return py::bool_(held->attr("stopping")).cast<bool>();
               };
             }
             ks_sdk::python::WithoutGil released;
             out->reader = std::make_unique<PageReader>(std::move(options));
             return out;
           }),
           py::kw_only(), py::arg("pacing") = nullptr, py::arg("settings") = py::none(),
           py::arg("max_bytes") = PAGE_LIMIT, py::arg("ctx") = py::none(), py::arg("clock") = py::none(),
           py::arg("memory") = nullptr)
      .def("get", [](PyPageReader& self, const std::string& url, py::object headers, py::object transport) {
        const auto sent = plugin_headers(headers, transport);
        ks_sdk::python::WithoutGil released;
        return self.reader->get(url, sent);
      }, py::arg("url"), py::kw_only(), py::arg("headers") = py::none(), py::arg("transport") = py::none());
}
