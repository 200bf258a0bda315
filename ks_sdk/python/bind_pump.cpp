// ks_sdk.transfer.pump and ks_sdk.refusals: the plugin's one call that moves
// a whole list of files, and the vocabulary of its verdict on a refusal.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/hooks.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/log.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/pump.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>

namespace ks_sdk::python {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The worker's one asyncio loop for awaitable hook answers. Kept for the
// life of the process on purpose: its thread is a daemon.
py::object hook_loop() {
  static PyRef* loop = nullptr;
  if (loop == nullptr) {
    py::dict scope;
    py::exec(R"(
import asyncio, threading
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, name="ks-hooks", daemon=True).start()

async def settle(awaitable):
    return await awaitable
)",
             scope);
    loop = new PyRef(scope["loop"]);
    static PyRef* settle = new PyRef(scope["settle"]);
    py::module_::import("_ks_sdk").attr("pump").attr("_settle") = settle->get();
  }
  return loop->get();
}

struct PyWait {
  explicit PyWait(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::atomic<bool> done{false};
};

// A raising hook as a plain C++ error, made while the lock is held. Its text
// is what a person may read: the exception's type and message. The traceback,
// with the plugin's own file paths, goes to the log once, at warning level.
[[noreturn]] void rethrow_plain(py::error_already_set& error, const char* hook) {
  std::string brief;
  std::string trace;
  try {
    py::object value = error.value();
    brief = py::str(py::type::handle_of(value).attr("__qualname__")).cast<std::string>();
    const std::string message = py::str(value).cast<std::string>();
    if (!message.empty()) brief += ": " + message;
    py::object format = py::module_::import("traceback").attr("format_exception");
    py::object frames = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    trace = py::str("").attr("join")(format(error.type(), value, frames)).cast<std::string>();
  } catch (py::error_already_set&) {
    PyErr_Clear();
    if (brief.empty()) brief = "an exception that cannot be shown";
  }
  error.restore();
  PyErr_Clear();
  while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  log::warn(transfer::PUMP_LOGGER, std::string(hook) + " raised " + brief + (trace.empty() ? "" : "\n" + trace));
  throw std::runtime_error(brief);
}

// Calls `hook` with the argument `make` gives and awaits its answer.
awaitable<std::shared_ptr<PyRef>> answer_of(std::shared_ptr<PyRef> hook, const char* name,
                                            std::function<py::tuple()> make) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<PyRef> answer;
  std::shared_ptr<PyRef> future;
  std::shared_ptr<PyWait> wait;
  {
    py::gil_scoped_acquire gil;
    try {
      py::object result = hook->get()(*make());
      if (py::module_::import("inspect").attr("isawaitable")(result).cast<bool>()) {
        py::object loop = hook_loop();
        py::object settle = py::module_::import("_ks_sdk").attr("pump").attr("_settle");
        py::object pending = py::module_::import("asyncio").attr("run_coroutine_threadsafe")(settle(result), loop);
        wait = std::make_shared<PyWait>(executor);
        pending.attr("add_done_callback")(py::cpp_function([wait](py::object) {
          wait->done = true;
          asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
        }));
        future = std::make_shared<PyRef>(std::move(pending));
      } else {
        answer = std::make_shared<PyRef>(std::move(result));
      }
    } catch (py::error_already_set& error) {
      rethrow_plain(error, name);
    }
  }
  if (wait) {
    if (!wait->done) {
      wait->timer.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    py::gil_scoped_acquire gil;
    if (!wait->done) {
      future->get().attr("cancel")();
      throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
    }
    try {
      answer = std::make_shared<PyRef>(future->get().attr("result")());
    } catch (py::error_already_set& error) {
      rethrow_plain(error, name);
    }
  }
  co_return answer;
}

}  // namespace

transfer::OnHeaders python_on_headers(py::object hook) {
  if (hook.is_none()) return transfer::always_download;
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref](const HeadersView& view) -> awaitable<HeadersVerdict> {
    auto answer = co_await answer_of(ref, "on_headers", [&view] { return py::make_tuple(view); });
    py::gil_scoped_acquire gil;
    const py::object& verdict = answer->get();
    if (py::isinstance<Abort>(verdict)) co_return verdict.cast<Abort>();
    if (py::isinstance<Download>(verdict)) co_return verdict.cast<Download>();
    co_return Download{};
  };
}

OnRefusal python_on_refusal(py::object hook) {
  if (hook.is_none()) return nullptr;
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref](const RefusalView& view) -> awaitable<RefusalVerdict> {
    auto answer = co_await answer_of(ref, "on_refusal", [&view] { return py::make_tuple(view); });
    py::gil_scoped_acquire gil;
    const py::object& verdict = answer->get();
    if (py::isinstance<Retry>(verdict)) co_return verdict.cast<Retry>();
    if (py::isinstance<Hold>(verdict)) co_return verdict.cast<Hold>();
    if (py::isinstance<GiveUp>(verdict)) co_return verdict.cast<GiveUp>();
    co_return default_refusal(view);
  };
}

std::function<BodyVerdict(const BodyView&)> python_on_body(py::object hook) {
  if (hook.is_none()) return nullptr;
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref](const BodyView& view) -> BodyVerdict {
    py::gil_scoped_acquire gil;
    try {
      py::object verdict = ref->get()(py::cast(view));
      if (py::isinstance<Drop>(verdict)) return verdict.cast<Drop>();
      return Keep{};
    } catch (py::error_already_set& error) {
      rethrow_plain(error, "on_body");
    }
  };
}

transfer::WhatAbout python_what_about(py::object hook) {
  if (hook.is_none()) return transfer::leave_it_alone;
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref](const std::string& key, const std::filesystem::path& target,
               const transfer::Seen& seen) -> awaitable<transfer::Standing> {
    auto answer = co_await answer_of(ref, "what_about", [&] { return py::make_tuple(key, target, seen); });
    py::gil_scoped_acquire gil;
    try {
      co_return transfer::standing_from_text(py::str(answer->get()).cast<std::string>());
    } catch (const std::invalid_argument&) {
      // An answer that names no standing is the timid one.
      co_return transfer::Standing::BESIDE;
    }
  };
}

}  // namespace ks_sdk::python

namespace {

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using ks_sdk::python::from_json;
using ks_sdk::python::to_json;

std::string optional_repr(const std::optional<std::string>& value) {
  return value ? pytext::repr(*value) : "None";
}

// Lets the transfer thread take the interpreter while the pump winds down.
struct PumpBox {
  std::unique_ptr<Pump> pump;
  ~PumpBox() {
    if (Py_IsInitialized() && PyGILState_Check()) {
      py::gil_scoped_release release;
      pump.reset();
    } else {
      pump.reset();
    }
  }
};

std::filesystem::path path_of(const py::object& value) {
  return std::filesystem::path(py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>());
}

PumpRun run_of(const py::object& ctx) {
  PumpRun run;
  run.state_dir = path_of(ctx.attr("state_dir"));
  run.destination_root = path_of(ctx.attr("destination_root"));
  py::object settings = ctx.attr("settings");
  if (ks_sdk::python::is_mapping(settings)) {
    py::object choice = settings.attr("get")(ON_EXISTING);
    if (py::isinstance<py::str>(choice)) run.settings[ON_EXISTING] = choice.cast<std::string>();
  }
  py::object numbers = ctx.attr("transfer_settings");
  if (ks_sdk::python::is_mapping(numbers)) run.transfer_settings = to_json(numbers, "transfer_settings");
  run.host_rules = to_json(py::list(ctx.attr("host_rules")), "host_rules");
  run.resume = py::bool_(ctx.attr("resume"));
  return run;
}

Wanted wanted_of(const py::handle& file) {
  if (py::isinstance<Wanted>(file)) return file.cast<Wanted>();
  if (py::isinstance<Item>(file)) return Wanted::of(file.cast<Item>());
  throw py::type_error("fetch takes Wanted files or pathless Items, not " + ks_sdk::python::type_name(file));
}

}  // namespace

KS_SDK_BINDING(710, transfer_pump) {
  py::module_ r = m.def_submodule("refusals", "The plugin's verdict on a refusal.");
  py::class_<RefusalView>(r, "RefusalView", "A server's refusal of one file's request, as the plugin judges it.")
      .def_readonly("key", &RefusalView::key)
      .def_readonly("url", &RefusalView::url)
      .def_readonly("status", &RefusalView::status)
      .def_property_readonly("headers", [](const RefusalView& v) { return from_json(v.headers); })
      .def_readonly("retry_after", &RefusalView::retry_after)
      .def_readonly("attempt", &RefusalView::attempt)
      .def_readonly("transient", &RefusalView::transient)
      .def_readonly("answering", &RefusalView::answering)
      .def_property_readonly("known", [](const RefusalView& v) { return from_json(v.known); })
      .def("__repr__", [](const RefusalView& v) {
        return "RefusalView(key=" + pytext::repr(v.key) + ", url=" + pytext::repr(v.url) +
               ", status=" + std::to_string(v.status) + ", attempt=" + std::to_string(v.attempt) + ")";
      });
  py::class_<Retry>(r, "Retry", "Try again by the schedule; with `after`, wait that long first.")
      .def(py::init<std::optional<double>>(), py::arg("after") = py::none())
      .def_readonly("after", &Retry::after)
      .def("__eq__", [](const Retry& a, const Retry& b) { return a == b; })
      .def("__repr__", [](const Retry& v) { return "Retry(after=" + (v.after ? pytext::repr(*v.after) : "None") + ")"; });
  py::class_<Hold>(r, "Hold", "Leave the whole host alone for `seconds`, then try again.")
      .def(py::init<double>(), py::arg("seconds"))
      .def_readonly("seconds", &Hold::seconds)
      .def("__eq__", [](const Hold& a, const Hold& b) { return a == b; })
      .def("__repr__", [](const Hold& v) { return "Hold(seconds=" + pytext::repr(v.seconds) + ")"; });
  py::class_<GiveUp>(r, "GiveUp", "End the file now, under `reason_key` or the failure's own key.")
      .def(py::init<std::optional<std::string>>(), py::arg("reason_key") = py::none())
      .def_readonly("reason_key", &GiveUp::reason_key)
      .def("__eq__", [](const GiveUp& a, const GiveUp& b) { return a == b; })
      .def("__repr__", [](const GiveUp& v) { return "GiveUp(reason_key=" + optional_repr(v.reason_key) + ")"; });

  py::module_ p = m.def_submodule("pump", "The transfer pump.");
  p.attr("STOP_GRACE") = STOP_GRACE;
  p.attr("RESUME_FILE") = std::string(RESUME_FILE);
  p.attr("RECOGNISE") = std::string(RECOGNISE);
  p.attr("REFRESH") = std::string(REFRESH);
  p.attr("KEEP_BOTH") = std::string(KEEP_BOTH);

  py::class_<Wanted>(p, "Wanted", "One file to fetch, with further addresses and what the hooks get back.")
      .def(py::init([](py::object key, py::object url, py::iterable also, py::object relative_path,
                       py::object transport, py::object known, py::kwargs fields) {
             py::object item_type = py::module_::import("_ks_sdk").attr("records").attr("Item");
             fields["relative_path"] = relative_path;
             fields["transport"] = transport;
             py::object item = item_type(key, url, **fields);
             std::vector<std::string> more;
             for (py::handle address : also) {
               if (!py::isinstance<py::str>(address))
                 throw py::type_error("also must hold text addresses, not " + ks_sdk::python::type_name(address));
               more.push_back(address.cast<std::string>());
             }
             Json mapping = Json::object();
             if (!known.is_none()) {
               if (!ks_sdk::python::is_mapping(known))
                 throw py::type_error("known must be a mapping, not " + ks_sdk::python::type_name(known));
               mapping = to_json(known, "Wanted known");
             }
             return Wanted::of(item.cast<Item>(), std::move(more), std::move(mapping));
           }),
           py::arg("key"), py::arg("url"), py::kw_only(), py::arg("also") = py::tuple(),
           py::arg("relative_path") = py::none(), py::arg("transport") = py::none(), py::arg("known") = py::none())
      .def_property_readonly("key", &Wanted::key)
      .def_property_readonly("url", &Wanted::url)
      .def_property_readonly("relative_path",
                             [](const Wanted& w) { return w.record.at("relative_path").get<std::string>(); })
      .def_property_readonly("also", [](const Wanted& w) { return py::tuple(py::cast(w.also)); })
      .def_property_readonly("known", [](const Wanted& w) { return from_json(w.known); })
      .def("__repr__", [](const Wanted& w) {
        return "Wanted(key=" + pytext::repr(w.key()) + ", url=" + pytext::repr(w.url()) + ")";
      });

  py::class_<PumpSummary>(p, "PumpSummary", "What became of the files of one fetch.")
      .def_readonly("landed", &PumpSummary::landed)
      .def_readonly("recognised", &PumpSummary::recognised)
      .def_readonly("failed", &PumpSummary::failed)
      .def_readonly("filtered", &PumpSummary::filtered)
      .def_readonly("skipped", &PumpSummary::skipped)
      .def_readonly("stopped", &PumpSummary::stopped)
      .def("__repr__", [](const PumpSummary& s) {
        return "PumpSummary(landed=" + std::to_string(s.landed) + ", recognised=" + std::to_string(s.recognised) +
               ", failed=" + std::to_string(s.failed) + ", filtered=" + std::to_string(s.filtered) +
               ", skipped=" + std::to_string(s.skipped) + ", stopped=" + (s.stopped ? "True" : "False") + ")";
      });

  py::class_<PumpBox>(p, "Pump", "Moves whole lists of files for one run, on the run's transfer thread.")
      .def(py::init([](py::object ctx, py::object on_headers, py::object on_refusal, py::object on_body) {
             auto core = ctx.cast<std::shared_ptr<RunContext>>();
             PumpHooks hooks;
             hooks.on_headers = ks_sdk::python::python_on_headers(on_headers);
             hooks.on_refusal = ks_sdk::python::python_on_refusal(on_refusal);
             hooks.on_body = ks_sdk::python::python_on_body(on_body);
             auto box = std::make_unique<PumpBox>();
             box->pump = std::make_unique<Pump>(std::move(core), run_of(ctx), std::move(hooks));
             return box;
           }),
           py::arg("ctx"), py::kw_only(), py::arg("on_headers") = py::none(), py::arg("on_refusal") = py::none(),
           py::arg("on_body") = py::none())
      .def(
          "fetch",
          [](PumpBox& self, py::iterable files) {
            if (!self.pump) throw py::value_error("the pump is closed");
            std::vector<Wanted> wanted;
            for (py::handle file : files) wanted.push_back(wanted_of(file));
            py::gil_scoped_release release;
            return self.pump->fetch(std::move(wanted));
          },
          py::arg("files"))
      .def("close",
           [](PumpBox& self) {
             py::gil_scoped_release release;
             if (self.pump) self.pump->close();
           })
      .def_property_readonly("pacing",
                             [](PumpBox& self) {
                               if (!self.pump) throw py::value_error("the pump is closed");
                               return py::cast(self.pump->pacing());
                             })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PumpBox& self, py::args) {
        py::gil_scoped_release release;
        if (self.pump) self.pump->close();
        return false;
      });
}
