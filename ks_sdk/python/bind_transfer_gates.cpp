// ks_sdk.transfer.gates for plugin code: a set of gates made from Python runs
// on a loop thread of its own; every asynchronous operation is a blocking
// call that releases the GIL while the loop does the work, and `slot` and
// `resting` are context managers.
#include "ks_sdk/clock.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/transfer/gates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <pybind11/stl.h>

#include <future>
#include <pthread.h>
#include <thread>

namespace py = pybind11;
namespace asio = boost::asio;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using namespace ks_sdk::python;

namespace {

// The gates' own loop: one io_context driven by one thread for the gates'
// life. It never touches a Python object, so it never needs the GIL.
class GateLoop {
 public:
  GateLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    pthread_setname_np(thread_.native_handle(), "ks-gates");
  }
  ~GateLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  template <class T>
  T wait(std::future<T> future) {
    ks_sdk::python::WithoutGil released;
    return future.get();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return wait(asio::co_spawn(io_, std::move(op), asio::use_future));
  }
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    return wait(std::move(future));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Ends a hold taken on the gates' loop: wakes the coroutine that keeps it and
// waits until it has given its slot back. Once only; later calls do nothing.
void let_go(GateLoop& loop, const std::shared_ptr<asio::steady_timer>& done,
            std::optional<std::future<void>>& finished) {
  if (!finished) return;
  asio::post(loop.io(), [done] { done->cancel(); });
  loop.wait(std::move(*finished));
  finished.reset();
}

struct State {
  py::object clock_owner;  // keeps a Python-made clock alive
  std::unique_ptr<TransferGates> gates;
  // Declared last, so its loop stops (and drops every pending hold) while
  // the gates still exist.
  std::unique_ptr<GateLoop> loop;
  ~State() {
    loop.reset();
    gates.reset();
  }
};

struct PyGates {
  std::shared_ptr<State> state;
  TransferGates& gates() const { return *state->gates; }
  GateLoop& loop() const { return *state->loop; }
};

class SlotHold {
 public:
  SlotHold(std::shared_ptr<State> state, std::string host) : state_(std::move(state)), host_(std::move(host)) {}

  HostLimits enter() {
    if (finished_) throw std::runtime_error("this slot is already held");
    auto entered = std::make_shared<std::promise<HostLimits>>();
    auto limits = entered->get_future();
    auto& io = state_->loop->io();
    done_ = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    TransferGates& gates = *state_->gates;
    finished_ = asio::co_spawn(
        io,
        [&gates, host = host_, done = done_, entered]() -> asio::awaitable<void> {
          bool told = false;
          try {
            auto slot = co_await gates.slot(host);
            entered->set_value(slot.limits());
            told = true;
            boost::system::error_code ignored;
            co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          } catch (...) {
            if (!told) entered->set_exception(std::current_exception());
          }
        },
        asio::use_future);
    return state_->loop->wait(std::move(limits));
  }

  void exit() { let_go(*state_->loop, done_, finished_); }

 private:
  std::shared_ptr<State> state_;
  std::string host_;
  std::shared_ptr<asio::steady_timer> done_;
  std::optional<std::future<void>> finished_;
};

// A counting gate made from Python, on a loop of its own like the gates.
struct CountingState {
  std::unique_ptr<CountingGate> gate;
  std::unique_ptr<GateLoop> loop;  // stops (dropping every pending hold) while the gate exists
  ~CountingState() {
    loop.reset();
    gate.reset();
  }
};

class CountingHold {
 public:
  explicit CountingHold(std::shared_ptr<CountingState> state) : state_(std::move(state)) {}

  void enter() {
    if (finished_) throw std::runtime_error("this hold is already taken");
    auto entered = std::make_shared<std::promise<void>>();
    auto admitted = entered->get_future();
    auto& io = state_->loop->io();
    done_ = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    CountingGate& gate = *state_->gate;
    finished_ = asio::co_spawn(
        io,
        [&gate, done = done_, entered]() -> asio::awaitable<void> {
          bool told = false;
          try {
            auto hold = co_await gate.hold();
            entered->set_value();
            told = true;
            boost::system::error_code ignored;
            co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          } catch (...) {
            if (!told) entered->set_exception(std::current_exception());
          }
        },
        asio::use_future);
    state_->loop->wait(std::move(admitted));
  }

  void exit() { let_go(*state_->loop, done_, finished_); }

 private:
  std::shared_ptr<CountingState> state_;
  std::shared_ptr<asio::steady_timer> done_;
  std::optional<std::future<void>> finished_;
};

class RestHold {
 public:
  RestHold(std::shared_ptr<State> state, std::string host, double seconds)
      : state_(std::move(state)), host_(std::move(host)), seconds_(seconds) {}
  void enter() { rest_.emplace(state_->gates->resting(host_, seconds_)); }
  void exit() { rest_.reset(); }

 private:
  std::shared_ptr<State> state_;
  std::string host_;
  double seconds_;
  std::optional<TransferGates::Rest> rest_;
};

}  // namespace

KS_SDK_BINDING(420, transfer_gates) {
  py::module_ transfer = m.attr("transfer").cast<py::module_>();
  py::module_ g = ks_sdk::python::submodule(transfer, "gates", "Per-host and overall admission of transfers.");
  g.attr("ANSWERING_WINDOW") = ANSWERING_WINDOW;

  py::class_<BucketState>(g, "BucketState", "One host bucket in a gate snapshot.")
      .def(py::init([](std::string bucket, int limit, int active, int waiting, double paused_for) {
             return BucketState{std::move(bucket), limit, active, waiting, paused_for};
           }),
           py::arg("bucket"), py::arg("limit"), py::arg("active"), py::arg("waiting"), py::arg("paused_for") = 0.0)
      .def_readonly("bucket", &BucketState::bucket)
      .def_readonly("limit", &BucketState::limit)
      .def_readonly("active", &BucketState::active)
      .def_readonly("waiting", &BucketState::waiting)
      .def_readonly("paused_for", &BucketState::paused_for)
      .def("__eq__", [](const BucketState& a, py::handle b) { return py::isinstance<BucketState>(b) && a == b.cast<BucketState>(); });
  py::class_<GateSnapshot>(g, "GateSnapshot", "A read-only picture of both gates.")
      .def(py::init([](int overall_limit, int overall_active, int overall_waiting, std::vector<BucketState> buckets) {
             return GateSnapshot{overall_limit, overall_active, overall_waiting, std::move(buckets)};
           }),
           py::arg("overall_limit"), py::arg("overall_active"), py::arg("overall_waiting"),
           py::arg("buckets") = std::vector<BucketState>{})
      .def_readonly("overall_limit", &GateSnapshot::overall_limit)
      .def_readonly("overall_active", &GateSnapshot::overall_active)
      .def_readonly("overall_waiting", &GateSnapshot::overall_waiting)
      .def_property_readonly("buckets", [](const GateSnapshot& s) {
        py::tuple out(s.buckets.size());
        for (std::size_t i = 0; i < s.buckets.size(); ++i) out[i] = py::cast(s.buckets[i]);
        return out;
      })
      .def("__eq__", [](const GateSnapshot& a, py::handle b) { return py::isinstance<GateSnapshot>(b) && a == b.cast<GateSnapshot>(); });
  g.def("waits_from", [](const GateSnapshot& snapshot) { return from_json(waits_from(snapshot)); }, py::arg("snapshot"));

  py::class_<CountingHold>(g, "_Hold")
      .def("__enter__", [](CountingHold& self) { self.enter(); })
      .def("__exit__", [](CountingHold& self, py::args) {
        self.exit();
        return false;
      });
  py::class_<CountingState, std::shared_ptr<CountingState>>(
      g, "CountingGate", "An admission gate whose limit can change while callers hold it.")
      .def(py::init([](int limit) {
             auto state = std::make_shared<CountingState>();
             state->gate = std::make_unique<CountingGate>(limit);
             state->loop = std::make_unique<GateLoop>();
             return state;
           }),
           py::arg("limit"))
      .def_property_readonly("limit", [](const CountingState& self) { return self.gate->limit(); })
      .def_property_readonly("active", [](const CountingState& self) { return self.gate->active(); })
      .def_property_readonly("waiting", [](const CountingState& self) { return self.gate->waiting(); })
      .def("set_limit", [](CountingState& self, int limit) {
        self.loop->run(self.gate->set_limit(limit));
      }, py::arg("limit"))
      .def("hold", [](std::shared_ptr<CountingState> self) { return CountingHold(std::move(self)); });

  py::class_<SlotHold>(g, "_Slot")
      .def("__enter__", &SlotHold::enter)
      .def("__exit__", [](SlotHold& self, py::args) { self.exit(); return false; });
  py::class_<RestHold>(g, "_Rest")
      .def("__enter__", [](RestHold& self) { self.enter(); })
      .def("__exit__", [](RestHold& self, py::args) { self.exit(); return false; });

  py::class_<PyGates>(g, "TransferGates", "The bucket gates and the overall gate of one owner.")
      .def(py::init([](std::optional<HostPolicy> policy, py::object clock) {
             auto state = std::make_shared<State>();
             const Clock* native = nullptr;
             if (!clock.is_none()) {
               native = clock.cast<const Clock*>();
               state->clock_owner = clock;
             }
             state->gates = std::make_unique<TransferGates>(std::move(policy), native);
             state->loop = std::make_unique<GateLoop>();
             return PyGates{std::move(state)};
           }),
           py::arg("policy") = py::none(), py::kw_only(), py::arg("clock") = py::none())
      .def_property_readonly("policy", [](const PyGates& self) {
        return std::make_shared<HostPolicy>(*self.gates().policy());
      })
      .def("limits_for", [](const PyGates& self, const std::string& host) { return self.gates().limits_for(host); },
           py::arg("host"))
      .def("_pause_left", [](const PyGates& self, const std::string& bucket) { return self.gates().pause_left(bucket); },
           py::arg("bucket"))
      .def("_rest_left", [](const PyGates& self, const std::string& bucket) { return self.gates().rest_left(bucket); },
           py::arg("bucket"))
      .def("declare", [](const PyGates& self, std::vector<HostRule> rules) {
        self.loop().run(self.gates().declare(std::move(rules)));
      }, py::arg("rules"))
      .def("retune", [](const PyGates& self, int overall, int host_default) {
        self.loop().run(self.gates().retune(overall, host_default));
      }, py::kw_only(), py::arg("overall"), py::arg("host_default"))
      .def("tighten", [](const PyGates& self, const std::string& host, std::optional<int> connections,
                         std::optional<double> min_interval) {
        return self.loop().run(self.gates().tighten(host, connections, min_interval));
      }, py::arg("host"), py::kw_only(), py::arg("connections") = py::none(), py::arg("min_interval") = py::none())
      .def("back_off", [](const PyGates& self, const std::string& host, double seconds) {
        return self.loop().run(self.gates().back_off(host, seconds));
      }, py::arg("host"), py::kw_only(), py::arg("seconds"))
      .def("answered", [](const PyGates& self, const std::string& host) {
        TransferGates& gates = self.gates();
        self.loop().call([&gates, host] { gates.answered(host); });
      }, py::arg("host"))
      .def("answering", [](const PyGates& self, const std::string& host) {
        TransferGates& gates = self.gates();
        return self.loop().call([&gates, host] { return gates.answering(host); });
      }, py::arg("host"))
      .def("resting", [](const PyGates& self, const std::string& host, double seconds) {
        return RestHold(self.state, host, seconds);
      }, py::arg("host"), py::arg("seconds"))
      .def("slot", [](const PyGates& self, const std::string& host) { return SlotHold(self.state, host); },
           py::arg("host"))
      .def("snapshot", [](const PyGates& self) { return self.gates().snapshot(); });
}
