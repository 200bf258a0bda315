// One worker's serving machinery, started together for the command loop of
// ks_sdk/plugin.py: the handshake on the pipe, the outbound channel with its
// drain thread `ks-channel`, the command queue, the reader state and the
// control reader `ks-reader`. None of these threads touches the interpreter.
#include "ks_sdk/channel.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/plugin.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/version.hpp"
#include "ks_sdk/worker.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

namespace py = pybind11;
using ks_sdk::Json;

void warn_on_stderr(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct Worker {
  std::shared_ptr<ks_sdk::WorkerConnection> connection;
  std::shared_ptr<ks_sdk::WorkerChannel> channel;
  std::shared_ptr<ks_sdk::CommandQueue> commands = std::make_shared<ks_sdk::CommandQueue>();
  std::shared_ptr<ks_sdk::ReaderState> state = std::make_shared<ks_sdk::ReaderState>();
  // Frames the drain thread has written so far.
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);

  explicit Worker(std::shared_ptr<ks_sdk::WorkerConnection> conn) : connection(std::move(conn)) {
    // The handshake goes first, on this thread, before the drain thread exists.
    connection->send(ks_sdk::messages::handshake(ks_sdk::VERSION, static_cast<std::int64_t>(::getpid())));
    channel = std::make_shared<ks_sdk::WorkerChannel>([conn = connection, sent = sent](std::string_view payload) {
      conn->send_payload(payload);
      sent->fetch_add(1, std::memory_order_relaxed);
    });
    channel->start();
    ks_sdk::FrameSource next = [conn = connection]() -> std::optional<Json> {
      try {
        return conn->receive();
      } catch (const ks_sdk::EndOfStream&) {
        return std::nullopt;
      }
    };
    // Never joined: it stays blocked in a read for as long as the core keeps
    // its end open, and the process may end under it.
    std::thread([next = std::move(next), commands = commands, state = state] {
      ks_sdk::read_loop(next, *commands, *state, warn_on_stderr);
    }).detach();
  }

  // Delivers what is queued for as long as the core keeps taking it: a core
  // that reads slowly still gets every frame, and only one that takes none
  // for 5 s is given up on. False when not everything went out.
  bool close() {
    for (;;) {
      const std::uint64_t before = sent->load(std::memory_order_relaxed);
      if (channel->close(5.0)) return channel->send_failure() == nullptr;
      if (sent->load(std::memory_order_relaxed) == before) return false;
    }
  }

  // Ends the output once close() delivered everything: the core hears the
  // end of the stream now, not once the process has been torn down.
  void end_output() {
    try {
      connection->writer()->close();
    } catch (const std::system_error&) {
    }
  }
};

}  // namespace

KS_SDK_BINDING(170, serve) {
  py::module_ sub = m.attr("plugin").cast<py::module_>();
  py::class_<Worker, std::shared_ptr<Worker>>(sub, "_Worker")
      .def(py::init([](std::shared_ptr<ks_sdk::WorkerConnection> connection) {
             ks_sdk::python::WithoutGil release;
             return std::make_shared<Worker>(std::move(connection));
           }),
           py::arg("connection"))
      .def_static("from_env",
                  [] {
                    auto connection = ks_sdk::WorkerConnection::from_env();
                    ks_sdk::python::WithoutGil release;
                    return std::make_shared<Worker>(std::move(connection));
                  })
      // The channel's buffer, as the channel module binds it: what the command
      // handlers answer into and the contexts write to.
      .def_property_readonly("buffer", [](const Worker& self) { return self.channel->buffer(); })
      .def_property_readonly("commands", [](const Worker& self) { return self.commands; })
      .def_property_readonly("state", [](const Worker& self) { return self.state; })
      .def("close", &Worker::close, py::call_guard<ks_sdk::python::WithoutGil>())
      .def("end_output", &Worker::end_output, py::call_guard<ks_sdk::python::WithoutGil>());
}
