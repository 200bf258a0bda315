// ks_sdk.protocol and ks_sdk.worker: the frame codec over Python streams or
// descriptors, and the worker's connection. Every blocking call runs with the
// GIL released.
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/python/pystreams.hpp"
#include "ks_sdk/worker.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace {

namespace py = pybind11;
using ks_sdk::python::from_json;
using ks_sdk::python::PyStreamReader;
using ks_sdk::python::PyStreamWriter;

// A message from Python as JSON, refused with the serialiser's kind of error
// (TypeError for a value of no JSON type, ValueError for the rest).
ks_sdk::Json message_from(py::handle message) {
  try {
    return ks_sdk::python::to_json(message);
  } catch (const ks_sdk::python::NotJson& error) {
    const std::string text = error.what();
    if (text.starts_with("a value of type") || text.starts_with("a key of type")) throw py::type_error(text);
    throw py::value_error(text);
  }
}

// The one write lock of each Python stream object, by its identity. Entries
// are never removed; a later object at the same address inherits the lock,
// which only orders writers.
std::mutex& write_lock_of(py::handle stream) {
  static std::mutex guard;
  static std::unordered_map<std::uintptr_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& entry = locks[reinterpret_cast<std::uintptr_t>(stream.ptr())];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

ks_sdk::Json receive_from(ks_sdk::ByteReader& reader) {
  ks_sdk::python::WithoutGil release;
  return ks_sdk::read_message(reader);
}

// The lazy sequence of frames of one stream; ends quietly at the peer's end,
// and for good after any other error.
struct MessageIterator {
  std::shared_ptr<ks_sdk::ByteReader> reader;
  bool done = false;
  py::object next() {
    if (done) throw py::stop_iteration();
    try {
      return from_json(receive_from(*reader));
    } catch (const ks_sdk::EndOfStream&) {
      done = true;
      throw py::stop_iteration();
    } catch (...) {
      done = true;
      throw;
    }
  }
};

std::shared_ptr<ks_sdk::ByteReader> reader_of(py::object stream) {
  if (py::isinstance<py::int_>(stream)) return std::make_shared<ks_sdk::FdReader>(stream.cast<int>());
  return std::make_shared<PyStreamReader>(std::move(stream), /*at_descriptor=*/true);
}

std::shared_ptr<ks_sdk::ByteWriter> writer_of(py::object stream) {
  if (py::isinstance<py::int_>(stream)) return std::make_shared<ks_sdk::FdWriter>(stream.cast<int>());
  return std::make_shared<PyStreamWriter>(std::move(stream));
}

py::object stream_object(const ks_sdk::ByteReader* reader) {
  if (auto* py_reader = dynamic_cast<const PyStreamReader*>(reader)) return py_reader->object();
  if (auto* fd = dynamic_cast<const ks_sdk::FdReader*>(reader)) return py::int_(fd->fd());
  return py::none();
}

py::object stream_object(const ks_sdk::ByteWriter* writer) {
  if (auto* py_writer = dynamic_cast<const PyStreamWriter*>(writer)) return py_writer->object();
  if (auto* fd = dynamic_cast<const ks_sdk::FdWriter*>(writer)) return py::int_(fd->fd());
  return py::none();
}

}  // namespace

KS_SDK_BINDING(102, protocol) {
  using namespace ks_sdk;
  // An operating-system failure of a stream reaches Python as OSError with its
  // errno, so a broken pipe is BrokenPipeError as Python's own streams raise it.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
      if (failure.code().category() != std::generic_category() && failure.code().category() != std::system_category())
        throw;
      py::object value = py::reinterpret_borrow<py::object>(PyExc_OSError)(failure.code().value(), failure.what());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    }
  });

  auto protocol = ks_sdk::python::submodule(m, "protocol");
  protocol.attr("PROTOCOL_VERSION") = PROTOCOL_VERSION;
  protocol.attr("MAX_MESSAGE_SIZE") = MAX_MESSAGE_SIZE;
  protocol.attr("KS_IPC_READ_FD_ENV") = std::string(KS_IPC_READ_FD_ENV);
  protocol.attr("KS_IPC_WRITE_FD_ENV") = std::string(KS_IPC_WRITE_FD_ENV);
  protocol.attr("KS_IPC_READ_HANDLE_ENV") = std::string(KS_IPC_READ_HANDLE_ENV);
  protocol.attr("KS_IPC_WRITE_HANDLE_ENV") = std::string(KS_IPC_WRITE_HANDLE_ENV);
  static auto& protocol_error = *new py::exception<ProtocolError>(protocol, "ProtocolError", PyExc_Exception);
  static auto& end_of_stream = *new py::exception<EndOfStream>(protocol, "EndOfStream", PyExc_Exception);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ProtocolError& failure) {
      protocol_error(failure.what());
    } catch (const EndOfStream&) {
      // Carries no text.
      PyErr_SetNone(end_of_stream.ptr());
    }
  });

  protocol.def("read_exact", [](py::object stream, std::size_t size) {
    PyStreamReader reader(std::move(stream));
    std::string bytes;
    {
      ks_sdk::python::WithoutGil release;
      bytes = size == 0 ? std::string() : read_exact(reader, size);
    }
    return py::bytes(bytes);
  }, py::arg("stream"), py::arg("size"));
  protocol.def("read_message", [](py::object stream) {
    PyStreamReader reader(std::move(stream));
    return from_json(receive_from(reader));
  }, py::arg("stream"));
  protocol.def("send_message", [](py::object stream, py::handle message) {
    const Json value = message_from(message);
    std::mutex& lock = write_lock_of(stream);
    PyStreamWriter writer(stream);
    ks_sdk::python::WithoutGil release;
    const std::string payload = encode_payload(value);
    std::lock_guard hold(lock);
    send_payload(writer, payload);
  }, py::arg("stream"), py::arg("message"));
  protocol.def("read_ipc_fds_from_env", []() {
    try {
      return read_ipc_fds_from_env();
    } catch (const std::out_of_range& missing) {
      throw py::key_error(missing.what());
    }
  });
  // Codec of a payload alone, for tests and tools that hold bytes rather than streams.
  protocol.def("encode_payload", [](py::handle message) {
    const Json value = message_from(message);
    try {
      return py::bytes(encode_payload(value));
    } catch (const JsonError& error) {
      throw py::value_error(error.what());
    }
  }, py::arg("message"));
  protocol.def("decode_payload", [](py::bytes payload) { return from_json(decode_payload(std::string(payload))); },
               py::arg("payload"));

  py::class_<MessageIterator>(protocol, "_MessageIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &MessageIterator::next);
  protocol.def("iter_messages", [](py::object stream) {
    return MessageIterator{std::make_shared<PyStreamReader>(std::move(stream))};
  }, py::arg("stream"));

  auto worker = ks_sdk::python::submodule(m, "worker");
  py::class_<WorkerConnection, std::shared_ptr<WorkerConnection>>(worker, "WorkerConnection")
      // Each end is a descriptor (owned from then on) or a byte-stream object.
      .def(py::init([](py::object reader, py::object writer) {
        return std::make_shared<WorkerConnection>(reader_of(std::move(reader)), writer_of(std::move(writer)));
      }), py::arg("reader"), py::arg("writer"))
      .def_static("from_env", []() {
        try {
          return WorkerConnection::from_env();
        } catch (const std::out_of_range& missing) {
          throw py::key_error(missing.what());
        }
      })
      .def_property_readonly("reader", [](const WorkerConnection& self) { return stream_object(self.reader().get()); })
      .def_property_readonly("writer", [](const WorkerConnection& self) { return stream_object(self.writer().get()); })
      .def("send", [](WorkerConnection& self, py::handle message) {
        const Json value = message_from(message);
        ks_sdk::python::WithoutGil release;
        self.send(value);
      }, py::arg("message"))
      .def("receive", [](WorkerConnection& self) { return from_json(receive_from(*self.reader())); })
      .def("messages", [](WorkerConnection& self) { return MessageIterator{self.reader()}; })
      .def("close", &WorkerConnection::close, py::call_guard<ks_sdk::python::WithoutGil>());
}
