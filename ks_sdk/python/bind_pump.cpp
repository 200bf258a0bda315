// ks_sdk.transfer.pump and ks_sdk.refusals: the plugin's one call that moves
// a whole list of files, and the vocabulary of its verdict on a refusal.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/fields.hpp"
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

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace ks_sdk::python {

namespace asio = boost::asio;
using asio::awaitable;

PythonFailure described(py::error_already_set& error) {
  PythonFailure out;
  try {
    py::object value = error.value();
    out.brief = py::str(py::type::handle_of(value).attr("__qualname__")).cast<std::string>();
    const std::string message = py::str(value).cast<std::string>();
    if (!message.empty()) out.brief += ": " + message;
    py::object format = py::module_::import("traceback").attr("format_exception");
    py::object frames = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    out.trace = py::str("").attr("join")(format(error.type(), value, frames)).cast<std::string>();
  } catch (py::error_already_set&) {
    PyErr_Clear();
    if (out.brief.empty()) out.brief = "an exception that cannot be shown";
  }
  error.restore();
  PyErr_Clear();
  while (!out.trace.empty() && out.trace.back() == '\n') out.trace.pop_back();
  return out;
}

void rethrow_plain(py::error_already_set& error, const std::string& what, const char* logger) {
  const PythonFailure failure = described(error);
  log::warn(logger, what + " raised " + failure.brief + (failure.trace.empty() ? "" : "\n" + failure.trace));
  throw std::runtime_error(failure.brief);
}

namespace {

// The worker's one asyncio loop for awaitable hook answers, and the few
// Python callables every answer goes through, looked up once. Kept for the
// life of the process on purpose: the loop's thread is a daemon.
//
// Calls of coroutine hooks are handed to the loop's thread without the
// interpreter's lock: they wait in `jobs`, and one write to `wake` has the
// loop run every call that waits, in one go. The transfer thread thus never
// waits for the lock on a coroutine hook's account; on a busy worker, waiting
// for the lock there stalls every other file.
struct HookLoop {
  PyRef loop;
  PyRef settle;
  PyRef isawaitable;
  PyRef submit;
  PyRef ensure_future;
  int wake = -1;
  std::mutex mutex;
  std::vector<std::function<void()>> jobs;

  // Any thread, with or without the lock. Each job runs on the loop's
  // thread with the lock held.
  void post(std::function<void()> job) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      first = jobs.empty();
      jobs.push_back(std::move(job));
    }
    if (!first) return;  // a wake-up is already on its way
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // On the loop's thread, with the lock held.
  void drain() {
    std::uint64_t count = 0;
    while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(jobs);
    }
    for (auto& job : taken) job();
  }
};

// The loop once it runs; read without the lock.
std::atomic<HookLoop*> running_loop{nullptr};

// Called with the lock held.
HookLoop& hook_loop() {
  static HookLoop* parts = nullptr;
  if (parts == nullptr) {
    py::dict scope;
    py::exec(py::str(R"(
import asyncio
loop = asyncio.new_event_loop()

async def settle(awaitable):
    return await awaitable
)"),
             scope);
    auto* made = new HookLoop{PyRef(scope["loop"]),
                              PyRef(scope["settle"]),
                              PyRef(py::module_::import("inspect").attr("isawaitable")),
                              PyRef(py::module_::import("asyncio").attr("run_coroutine_threadsafe")),
                              PyRef(py::module_::import("asyncio").attr("ensure_future"))};
    made->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    made->loop.get().attr("add_reader")(made->wake, py::cpp_function([made] { made->drain(); }));
    py::module_::import("threading")
        .attr("Thread")(py::arg("target") = made->loop.get().attr("run_forever"), py::arg("name") = "ks-hooks",
                        py::arg("daemon") = true)
        .attr("start")();
    py::module_::import("_ks_sdk").attr("pump").attr("_settle") = made->settle.get();
    parts = made;
    running_loop = made;
  }
  return *parts;
}

// Whether calling `hook` only makes a coroutine, so that the call itself may
// as well happen on the loop's thread. Called with the lock held.
bool is_coroutine_hook(const py::object& hook) {
  if (hook.is_none()) return false;
  py::module_ inspect = py::module_::import("inspect");
  if (inspect.attr("iscoroutinefunction")(hook).cast<bool>()) return true;
  // An object whose __call__ is a coroutine function.
  if (inspect.attr("isroutine")(hook).cast<bool>() || !py::hasattr(hook, "__call__")) return false;
  return inspect.attr("iscoroutinefunction")(hook.attr("__call__")).cast<bool>();
}

// The loop a coroutine hook is called on, started now; none for any other.
// Called with the lock held.
HookLoop* loop_for(const py::object& hook) { return is_coroutine_hook(hook) ? &hook_loop() : nullptr; }

// Takes the interpreter's lock on a hook's account. The calling thread's
// Python thread state is kept between takings: without that, every taking
// on a thread Python did not start (the transfer thread) made a thread state
// and threw it away again, a good share of a small file's cost. The state
// goes when the thread ends, unless the interpreter is going already.
class HookLock {
 public:
  HookLock() {
    thread_local Keeper keeper;
    if (fresh_ && !keeper.kept) {
      lock_.inc_ref();
      keeper.kept = true;
    }
  }

 private:
  struct Keeper {
    bool kept = false;
    ~Keeper() {
      if (!kept) return;
      const ks_sdk::python::PythonEntry entry{ks_sdk::python::Refused::go_without};
      if (!entry) return;
      py::gil_scoped_acquire lock;
      lock.dec_ref();
    }
  };
  // Only a state made here is kept: Python's own threads have theirs.
  const bool fresh_ = PyGILState_GetThisThreadState() == nullptr;
  // Through the gate: once the interpreter is ending, the thread stops here.
  const ks_sdk::python::PythonEntry entry_;
  py::gil_scoped_acquire lock_;
};

// One awaitable answer on its way. The loop's thread turns the answer into
// its C++ verdict while it holds the lock anyway, so that the waiting file
// resumes without taking the lock again: on a busy worker, the transfer
// thread waiting for the loop's thread to let go of the lock stalls every
// other file. Everything Python in here is touched with the lock held.
template <class T>
struct HookWait {
  std::atomic<bool> done{false};
  bool cancelled = false;  // with the lock held
  std::optional<T> value;
  std::exception_ptr failure;
  std::unique_ptr<PyRef> future;
  // The waiting file's own timer, while it waits. The shared part holds no
  // asio object, so that the loop's thread may let go of it at any time.
  std::mutex mutex;
  asio::steady_timer* timer = nullptr;
};

// The answer is in: the waiting file, if it still waits, resumes.
template <class T>
void finish(const std::shared_ptr<HookWait<T>>& wait) {
  wait->done = true;
  std::lock_guard<std::mutex> lock(wait->mutex);
  if (wait->timer == nullptr) return;
  asio::post(wait->timer->get_executor(), [wait] {
    std::lock_guard<std::mutex> held(wait->mutex);
    if (wait->timer != nullptr) wait->timer->cancel();
  });
}

// Waits on the transfer thread until `finish`, or until cancelled.
template <class T>
awaitable<void> wait_for_answer(const std::shared_ptr<HookWait<T>>& wait) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->timer = &timer;
  }
  struct Gone {
    HookWait<T>& wait;
    ~Gone() {
      std::lock_guard<std::mutex> lock(wait.mutex);
      wait.timer = nullptr;
    }
  } gone{*wait};
  if (wait->done) co_return;
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The done-callback that settles `wait` from a finished future or task of
// the hook loop: its answer made into a T, or its failure, or a cancellation.
template <class T>
py::cpp_function settles(std::shared_ptr<HookWait<T>> wait, const char* name,
                         std::function<T(const py::object&)> convert) {
  return py::cpp_function([wait, name, convert](py::object done) {
    try {
      try {
        if (done.attr("cancelled")().cast<bool>())
          throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
        wait->value.emplace(convert(done.attr("result")()));
      } catch (py::error_already_set& error) {
        rethrow_plain(error, name, transfer::PUMP_LOGGER);
      }
    } catch (...) {
      wait->failure = std::current_exception();
    }
    wait->future.reset();
    finish(wait);
  });
}

// Calls `hook` with the argument `make` gives and awaits its answer, made
// into a T by `convert` (called with the lock held).
template <class T>
awaitable<T> answer_of(std::shared_ptr<PyRef> hook, const char* name, std::function<py::tuple()> make,
                       std::function<T(const py::object&)> convert) {
  std::shared_ptr<HookWait<T>> wait;
  {
    HookLock gil;
    try {
      py::object result = hook->get()(*make());
      HookLoop& parts = hook_loop();
      if (!parts.isawaitable.get()(result).cast<bool>()) co_return convert(result);
      py::object pending = parts.submit.get()(parts.settle.get()(result), parts.loop.get());
      wait = std::make_shared<HookWait<T>>();
      wait->future = std::make_unique<PyRef>(pending);
      pending.attr("add_done_callback")(settles(wait, name, convert));
    } catch (py::error_already_set& error) {
      rethrow_plain(error, name, transfer::PUMP_LOGGER);
    }
  }
  co_await wait_for_answer(wait);
  if (!wait->done) {
    HookLock gil;
    if (!wait->done) {
      if (wait->future) wait->future->get().attr("cancel")();
      wait->future.reset();
      throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
    }
  }
  if (wait->failure) std::rethrow_exception(wait->failure);
  co_return std::move(*wait->value);
}

// A hook called on the loop's thread, a coroutine hook's coroutine run there
// too (unless `awaits` is false: the answer is then taken as it comes); the
// answer made into a T by `convert` there as well. `make` must own what it
// shows the hook: it runs later, on that thread.
template <class T>
awaitable<T> answer_on_loop(HookLoop* parts, std::shared_ptr<PyRef> hook, const char* name,
                            std::function<py::tuple()> make, std::function<T(const py::object&)> convert,
                            bool awaits = true) {
  auto wait = std::make_shared<HookWait<T>>();
  parts->post([wait, hook, name, make, convert, parts, awaits] {
    if (wait->cancelled) return;
    try {
      try {
        py::object result = hook->get()(*make());
        if (awaits && parts->isawaitable.get()(result).cast<bool>()) {
          py::object task = parts->ensure_future.get()(result, py::arg("loop") = parts->loop.get());
          wait->future = std::make_unique<PyRef>(task);
          task.attr("add_done_callback")(settles(wait, name, convert));
          return;
        }
        wait->value.emplace(convert(result));
      } catch (py::error_already_set& error) {
        rethrow_plain(error, name, transfer::PUMP_LOGGER);
      }
    } catch (...) {
      wait->failure = std::current_exception();
    }
    finish(wait);
  });
  co_await wait_for_answer(wait);
  if (!wait->done) {
    HookLock gil;
    if (!wait->done) {
      wait->cancelled = true;
      if (wait->future)
        parts->loop.get().attr("call_soon_threadsafe")(wait->future->get().attr("cancel"));
      wait->future.reset();
      throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
    }
  }
  if (wait->failure) std::rethrow_exception(wait->failure);
  co_return std::move(*wait->value);
}

// A hook's answer, on the loop's thread for a coroutine hook, else here.
template <class T>
awaitable<T> answer(HookLoop* on_loop, std::shared_ptr<PyRef> hook, const char* name, std::function<py::tuple()> make,
                    std::function<T(const py::object&)> convert) {
  if (on_loop != nullptr)
    co_return co_await answer_on_loop<T>(on_loop, std::move(hook), name, std::move(make), std::move(convert));
  co_return co_await answer_of<T>(std::move(hook), name, std::move(make), std::move(convert));
}

}  // namespace

transfer::OnHeaders python_on_headers(py::object hook) {
  if (hook.is_none()) return transfer::always_download;
  HookLoop* on_loop = loop_for(hook);
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref, on_loop](const HeadersView& view) -> awaitable<HeadersVerdict> {
    std::function<HeadersVerdict(const py::object&)> verdict_of = [](const py::object& verdict) -> HeadersVerdict {
      if (py::isinstance<Abort>(verdict)) return verdict.cast<Abort>();
      if (py::isinstance<Download>(verdict)) return verdict.cast<Download>();
      return Download{};
    };
    std::function<py::tuple()> make = [view] { return py::make_tuple(view); };
    co_return co_await answer<HeadersVerdict>(on_loop, ref, "on_headers", std::move(make), std::move(verdict_of));
  };
}

OnRefusal python_on_refusal(py::object hook) {
  if (hook.is_none()) return nullptr;
  HookLoop* on_loop = loop_for(hook);
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref, on_loop](const RefusalView& view) -> awaitable<RefusalVerdict> {
    std::function<RefusalVerdict(const py::object&)> verdict_of = [view](const py::object& verdict) -> RefusalVerdict {
      if (py::isinstance<Retry>(verdict)) return verdict.cast<Retry>();
      if (py::isinstance<Hold>(verdict)) return verdict.cast<Hold>();
      if (py::isinstance<GiveUp>(verdict)) return verdict.cast<GiveUp>();
      return default_refusal(view);
    };
    std::function<py::tuple()> make = [view] { return py::make_tuple(view); };
    co_return co_await answer<RefusalVerdict>(on_loop, ref, "on_refusal", std::move(make), std::move(verdict_of));
  };
}

transfer::OnBody python_on_body(py::object hook) {
  if (hook.is_none()) return nullptr;
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref](const BodyView& view) -> awaitable<BodyVerdict> {
    std::function<BodyVerdict(const py::object&)> verdict_of = [](const py::object& verdict) -> BodyVerdict {
      if (py::isinstance<Drop>(verdict)) return verdict.cast<Drop>();
      return Keep{};
    };
    // With a loop running for the other hooks, its thread holds the lock
    // much of the time: taking the lock here would stall every file of the
    // transfer thread behind that thread's work. The hook is called there
    // instead, as a plain call, while its file waits. Without a loop nothing
    // competes for the lock, and the call is made here, as it always was.
    if (HookLoop* loop = running_loop.load()) {
      std::function<py::tuple()> make = [view] { return py::make_tuple(view); };
      co_return co_await answer_on_loop<BodyVerdict>(loop, ref, "on_body", std::move(make), std::move(verdict_of),
                                                     false);
    }
    HookLock gil;
    try {
      co_return verdict_of(ref->get()(py::cast(view)));
    } catch (py::error_already_set& error) {
      rethrow_plain(error, "on_body", transfer::PUMP_LOGGER);
    }
  };
}

transfer::WhatAbout python_what_about(py::object hook) {
  if (hook.is_none()) return transfer::leave_it_alone;
  HookLoop* on_loop = loop_for(hook);
  auto ref = std::make_shared<PyRef>(std::move(hook));
  return [ref, on_loop](const std::string& key, const std::filesystem::path& target,
               const transfer::Seen& seen) -> awaitable<transfer::Standing> {
    std::function<transfer::Standing(const py::object&)> standing_of = [](const py::object& answer) {
      try {
        return transfer::standing_from_text(py::str(answer).cast<std::string>());
      } catch (const std::invalid_argument&) {
        // An answer that names no standing is the timid one.
        return transfer::Standing::BESIDE;
      }
    };
    std::function<py::tuple()> make = [key, target, seen] { return py::make_tuple(key, target, seen); };
    co_return co_await answer<transfer::Standing>(on_loop, ref, "what_about", std::move(make),
                                                  std::move(standing_of));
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
      ks_sdk::python::WithoutGil release;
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
  // A context made outside a core's run has none.
  if (py::object folders = py::getattr(ctx, "core_folders", py::none()); !folders.is_none())
    for (const auto folder : folders) run.core_folders.push_back(path_of(py::reinterpret_borrow<py::object>(folder)));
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
  py::module_ r = ks_sdk::python::submodule(m, "refusals", "The plugin's verdict on a refusal.");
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

  py::module_ p = ks_sdk::python::submodule(m, "pump", "The transfer pump.");
  p.attr("STOP_GRACE") = STOP_GRACE;
  p.attr("RESUME_FILE") = std::string(RESUME_FILE);
  p.attr("RECOGNISE") = std::string(RECOGNISE);
  p.attr("REFRESH") = std::string(REFRESH);
  p.attr("KEEP_BOTH") = std::string(KEEP_BOTH);

  py::class_<Wanted>(p, "Wanted", "One file to fetch, with further addresses and what the hooks get back.")
      .def(py::init([](py::object key, py::object url, py::iterable also, py::object relative_path,
                       py::object transport, py::object known, py::kwargs fields) {
             // Most files name no further field: their Item is built here, without a
             // second trip through Python's call of the Item type.
             Item item = [&] {
               if (fields.empty()) {
                 const py::none none;
                 return ks_sdk::python::fields::item_from(key, url, none, relative_path, transport, none, none,
                                                          none, none, none, none, none, none, none, none,
                                                          py::bool_(false));
               }
               py::object item_type = py::module_::import("_ks_sdk").attr("records").attr("Item");
               fields["relative_path"] = relative_path;
               fields["transport"] = transport;
               return item_type(key, url, **fields).cast<Item>();
             }();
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
             return Wanted::of(std::move(item), std::move(more), std::move(mapping));
           }),
           py::arg("key"), py::arg("url"), py::kw_only(), py::arg("also") = py::tuple(),
           py::arg("relative_path") = py::none(), py::arg("transport") = py::none(), py::arg("known") = py::none())
      .def_property_readonly("key", &Wanted::key)
      .def_property_readonly("url", &Wanted::url)
      .def_property_readonly("relative_path", &Wanted::relative_path)
      .def_property_readonly("also", [](const Wanted& w) { return py::tuple(py::cast(w.also())); })
      .def_property_readonly("known", [](const Wanted& w) { return from_json(w.known()); })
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
      .def(py::init([](py::object ctx, py::object on_headers, py::object on_refusal, py::object on_body,
                       py::object browser) {
             auto core = ctx.cast<std::shared_ptr<RunContext>>();
             PumpHooks hooks;
             hooks.on_headers = ks_sdk::python::python_on_headers(on_headers);
             hooks.on_refusal = ks_sdk::python::python_on_refusal(on_refusal);
             hooks.on_body = ks_sdk::python::python_on_body(on_body);
             hooks.browser = ks_sdk::python::python_browser_source(browser);
             auto box = std::make_unique<PumpBox>();
             box->pump = std::make_unique<Pump>(std::move(core), run_of(ctx), std::move(hooks));
             return box;
           }),
           py::arg("ctx"), py::kw_only(), py::arg("on_headers") = py::none(), py::arg("on_refusal") = py::none(),
           py::arg("on_body") = py::none(), py::arg("browser") = py::none())
      .def(
          "fetch",
          [](PumpBox& self, py::iterable files) {
            if (!self.pump) throw py::value_error("the pump is closed");
            if (py::isinstance<py::list>(files) || py::isinstance<py::tuple>(files)) {
              // Each file's body is shared with the plugin's own list, not copied.
              std::vector<Wanted> wanted;
              wanted.reserve(static_cast<std::size_t>(py::len(files)));
              for (py::handle file : files) wanted.push_back(wanted_of(file));
              ks_sdk::python::WithoutGil release;
              return self.pump->fetch(std::move(wanted));
            }
            // Any other iterable (a generator, most often) is taken a file at a
            // time while the files before it move: a plugin that finds its
            // files as it reads its pages has the first ones fetched
            // meanwhile, however long the next page takes.
            py::iterator them = py::iter(files);
            const auto next = [&them]() {
              ks_sdk::python::WithPython held;
              Pump::Stretch stretch;
              PyObject* file = PyIter_Next(them.ptr());
              if (file == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                stretch.last = true;
                return stretch;
              }
              stretch.files.push_back(wanted_of(py::reinterpret_steal<py::object>(file)));
              return stretch;
            };
            ks_sdk::python::WithoutGil release;
            return self.pump->fetch(next);
          },
          py::arg("files"))
      .def("close",
           [](PumpBox& self) {
             ks_sdk::python::WithoutGil release;
             if (self.pump) self.pump->close();
           })
      .def_property_readonly("pacing",
                             [](PumpBox& self) {
                               if (!self.pump) throw py::value_error("the pump is closed");
                               return py::cast(self.pump->pacing());
                             })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PumpBox& self, py::args) {
        ks_sdk::python::WithoutGil release;
        if (self.pump) self.pump->close();
        return false;
      });
}
