// ks_sdk.channel: the outbound buffer and the drain thread. Frames are turned
// into JSON on the caller's thread with the GIL held, then every wait and all
// the buffer's work run with the GIL released. The drain thread needs the GIL
// only for a send operation written in Python; a WorkerConnection's own send
// is taken as the C++ call it is.
#include "ks_sdk/channel.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/records.hpp"
#include "ks_sdk/worker.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace py = pybind11;
using ks_sdk::Json;
using ks_sdk::OutboundBuffer;
using ks_sdk::WorkerChannel;
using ks_sdk::python::Refused;
using ks_sdk::python::WithPython;
using ks_sdk::python::WithoutGil;

// TypeError for a value of no JSON type, ValueError for the rest, as a JSON
// serialiser would refuse them.
Json frame_of(py::handle value) {
  try {
    return ks_sdk::python::to_json(value);
  } catch (const ks_sdk::python::NotJson& error) {
    const std::string text = error.what();
    if (text.starts_with("a value of type") || text.starts_with("a key of type")) throw py::type_error(text);
    throw py::value_error(text);
  }
}

Json record_of(py::handle value) {
  try {
    return ks_sdk::python::to_json(value);
  } catch (const ks_sdk::python::NotJson& error) {
    throw ks_sdk::RecordError(std::string("the record cannot be written as JSON: ") + error.what());
  }
}

// A Python object kept by C++ code that may drop it on any thread.
std::shared_ptr<py::object> keep(py::object value) {
  return std::shared_ptr<py::object>(new py::object(std::move(value)), [](py::object* held) {
    // Once the interpreter is going away the reference dies with it.
    if (WithPython python{Refused::go_without}) delete held;
  });
}

// Every channel made here, so that the interpreter's exit finishes those
// still live (their drain threads joined) before it begins to end: a drain
// thread sending through Python must be done with it by then. Never
// destroyed: read as late as the process allows.
struct LiveChannels {
  std::mutex lock;
  std::vector<std::weak_ptr<WorkerChannel>> channels;
};
LiveChannels& live_channels() {
  static auto* const one = [] {
    auto* made = new LiveChannels;
    ks_sdk::python::at_interpreter_end([made](double seconds) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      // Channels made while these finish (by a daemon thread) are finished too.
      for (std::size_t done = 0;;) {
        std::shared_ptr<WorkerChannel> next;
        {
          std::lock_guard hold(made->lock);
          while (done < made->channels.size() && !(next = made->channels[done].lock())) ++done;
          if (!next) return;
          ++done;
        }
        const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        next->close_for_exit(std::max(0.0, left));
      }
    });
    return made;
  }();
  return *one;
}

void track(const std::shared_ptr<WorkerChannel>& channel) {
  auto& live = live_channels();
  std::lock_guard hold(live.lock);
  std::erase_if(live.channels, [](const std::weak_ptr<WorkerChannel>& gone) { return gone.expired(); });
  live.channels.push_back(channel);
}

// A failure of a send operation written in Python, carried across the drain
// thread with its Python exception.
class PythonSendError : public std::runtime_error {
 public:
  PythonSendError(const std::string& text, std::shared_ptr<py::object> exception)
      : std::runtime_error(text), exception_(std::move(exception)) {}
  const std::shared_ptr<py::object>& exception() const { return exception_; }

 private:
  std::shared_ptr<py::object> exception_;
};

ks_sdk::SendPayload send_of(py::object send) {
  // connection.send: write the encoded payload straight to the pipe.
  if (py::hasattr(send, "__self__") && py::hasattr(send, "__name__") &&
      py::isinstance<ks_sdk::WorkerConnection>(send.attr("__self__")) &&
      send.attr("__name__").cast<std::string>() == "send") {
    auto connection = send.attr("__self__").cast<std::shared_ptr<ks_sdk::WorkerConnection>>();
    return [connection](std::string_view payload) { connection->send_payload(payload); };
  }
  auto held = keep(std::move(send));
  return [held](std::string_view payload) {
    // Once the interpreter is ending this thread stops here for good.
    WithPython python;
    try {
      (*held)(ks_sdk::python::from_json(ks_sdk::decode_payload(payload)));
    } catch (py::error_already_set& error) {
      const std::string text = py::str(error.value()).cast<std::string>();
      throw PythonSendError(text, keep(error.value()));
    }
  };
}

std::function<double()> clock_of(const py::object& clock) {
  if (clock.is_none()) return {};
  if (py::isinstance<ks_sdk::Clock>(clock)) {
    // Kept alive by the buffer through the Python object.
    auto held = keep(clock);
    const auto* native = clock.cast<const ks_sdk::Clock*>();
    return [held, native] { return native->monotonic(); };
  }
  auto held = keep(clock);
  return [held] {
    WithPython python;
    return (*held)().cast<double>();
  };
}

py::object exception_object(const std::exception_ptr& failure) {
  if (!failure) return py::none();
  try {
    std::rethrow_exception(failure);
  } catch (const PythonSendError& error) {
    return *error.exception();
  } catch (const ks_sdk::ProtocolError& error) {
    return py::module_::import("_ks_sdk").attr("protocol").attr("ProtocolError")(error.what());
  } catch (const std::system_error& error) {
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code().value(), error.what());
  } catch (const std::exception& error) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
  }
  return py::none();
}

py::list to_list(const std::vector<Json>& frames) {
  py::list out;
  for (const auto& frame : frames) out.append(ks_sdk::python::from_json(frame));
  return out;
}

// The same C++ buffer seen as the contexts' outbox, without exposing the
// buffer's own Python type as one.
class OutboxOf final : public ks_sdk::Outbox {
 public:
  explicit OutboxOf(std::shared_ptr<OutboundBuffer> buffer) : buffer_(std::move(buffer)) {}
  void add_state(Json record) override { buffer_->add_state(std::move(record)); }
  bool add_state_text(std::string& text) override { return buffer_->add_state_text(text); }
  void add_durable(Json frame) override { buffer_->add_durable(std::move(frame)); }
  void add_relay(Json frame) override { buffer_->add_relay(std::move(frame)); }
  void set_progress(Json frame) override { buffer_->set_progress(std::move(frame)); }
  void flush_records() override { buffer_->flush_records(); }
  std::uint64_t progress_set() const override { return buffer_->progress_set(); }
  std::uint64_t progress_taken() const override { return buffer_->progress_taken(); }

 private:
  std::shared_ptr<OutboundBuffer> buffer_;
};

}  // namespace

KS_SDK_BINDING(105, channel) {
  using namespace ks_sdk;
  auto channel = ks_sdk::python::submodule(m, "channel");
  channel.attr("DEFAULT_BATCH_SIZE") = DEFAULT_BATCH_SIZE;
  channel.attr("DEFAULT_BATCH_INTERVAL") = DEFAULT_BATCH_INTERVAL;
  channel.attr("DEFAULT_PROGRESS_INTERVAL") = DEFAULT_PROGRESS_INTERVAL;
  channel.attr("DEFAULT_QUEUE_LIMIT") = DEFAULT_QUEUE_LIMIT;
  channel.attr("DEFAULT_RELAY_LIMIT") = DEFAULT_RELAY_LIMIT;
  static auto& channel_error = *new py::exception<ChannelError>(channel, "ChannelError", PyExc_Exception);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ChannelError& failure) {
      channel_error(failure.what());
    }
  });

  py::class_<OutboundBuffer, std::shared_ptr<OutboundBuffer>>(channel, "OutboundBuffer")
      .def(py::init([](std::size_t batch_size, double batch_interval, double progress_interval,
                       std::size_t queue_limit, std::size_t relay_limit, py::object clock) {
        return std::make_shared<OutboundBuffer>(OutboundOptions{
            .batch_size = batch_size,
            .batch_interval = batch_interval,
            .progress_interval = progress_interval,
            .queue_limit = queue_limit,
            .relay_limit = relay_limit,
            .clock = clock_of(clock),
        });
      }), py::kw_only(), py::arg("batch_size") = DEFAULT_BATCH_SIZE,
           py::arg("batch_interval") = DEFAULT_BATCH_INTERVAL,
           py::arg("progress_interval") = DEFAULT_PROGRESS_INTERVAL, py::arg("queue_limit") = DEFAULT_QUEUE_LIMIT,
           py::arg("relay_limit") = DEFAULT_RELAY_LIMIT, py::arg("clock") = py::none())
      .def("add_state", [](OutboundBuffer& self, py::handle record) {
        Json value = record_of(record);
        WithoutGil release;
        self.add_state(std::move(value));
      }, py::arg("record"))
      .def("add_durable", [](OutboundBuffer& self, py::handle frame) {
        Json value = frame_of(frame);
        WithoutGil release;
        self.add_durable(std::move(value));
      }, py::arg("frame"))
      .def("add_relay", [](OutboundBuffer& self, py::handle frame) {
        Json value = frame_of(frame);
        WithoutGil release;
        self.add_relay(std::move(value));
      }, py::arg("frame"))
      .def("set_progress", [](OutboundBuffer& self, py::handle frame) {
        Json value = frame_of(frame);
        WithoutGil release;
        self.set_progress(std::move(value));
      }, py::arg("frame"))
      .def("flush_records", &OutboundBuffer::flush_records, py::call_guard<WithoutGil>())
      .def("close", &OutboundBuffer::close, py::call_guard<WithoutGil>())
      .def("take", [](OutboundBuffer& self) {
        std::vector<Json> frames;
        {
          WithoutGil release;
          frames = self.take();
        }
        return to_list(frames);
      })
      .def("wait_for_work", &OutboundBuffer::wait_for_work, py::arg("timeout"),
           py::call_guard<WithoutGil>())
      .def("due_in", &OutboundBuffer::due_in, py::call_guard<WithoutGil>())
      .def_property_readonly("closed", [](OutboundBuffer& self) {
        WithoutGil release;
        return self.closed();
      })
      .def_property_readonly("progress_evicted", &OutboundBuffer::progress_evicted)
      .def_property_readonly("relay_evicted", &OutboundBuffer::relay_evicted)
      // For the contexts: this buffer as their C++ outbox.
      .def("_ks_outbox", [](const std::shared_ptr<OutboundBuffer>& self) {
        return py::cast(std::shared_ptr<Outbox>(std::make_shared<OutboxOf>(self)));
      });

  py::class_<WorkerChannel, std::shared_ptr<WorkerChannel>>(channel, "WorkerChannel")
      .def(py::init([](py::object send, std::shared_ptr<OutboundBuffer> buffer, double poll_interval) {
        auto channel = std::make_shared<WorkerChannel>(send_of(std::move(send)), std::move(buffer), poll_interval);
        track(channel);
        return channel;
      }), py::arg("send"), py::arg("buffer") = nullptr, py::kw_only(),
           py::arg("poll_interval") = DEFAULT_POLL_INTERVAL)
      .def("start", &WorkerChannel::start)
      .def("close", &WorkerChannel::close, py::arg("timeout") = 5.0, py::call_guard<WithoutGil>())
      .def_property_readonly("buffer", &WorkerChannel::buffer)
      .def_property_readonly("send_failure", [](const WorkerChannel& self) {
        return exception_object(self.send_failure());
      });
}
