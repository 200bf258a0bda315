#pragma once
// Python byte-stream objects (anything with read / write / flush / close) as
// the codec's streams. Each call into the object takes the GIL for just that
// call, so the codec itself runs with the GIL released.

#include "ks_sdk/protocol.hpp"
#include "ks_sdk/python/interpreter.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <cstring>
#include <string>
#include <system_error>

namespace ks_sdk::python {

namespace py = pybind11;

// An OSError from a Python stream becomes the same error code in C++, so code
// that tolerates operating-system errors (WorkerConnection::close) sees it.
template <class Call>
auto call_stream(Call&& call) {
  try {
    return call();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_OSError)) {
      int code = EIO;
      try {
        const py::object value = error.value();
        if (py::hasattr(value, "errno") && !value.attr("errno").is_none()) code = value.attr("errno").cast<int>();
      } catch (const py::error_already_set&) {
      }
      throw std::system_error(code, std::generic_category(), py::str(error.value()).cast<std::string>());
    }
    throw;
  }
}

// Lets go of a stream from whichever thread drops the last C++ reference. A
// thread that never held the interpreter (the reader of a connection whose
// other end closed as the script ended) must not ask for it once the
// interpreter is going away: the interpreter ends such a thread as it asks,
// inside this destructor. The reference then dies with the process.
inline void drop(py::object& stream) {
  if (!stream) return;
  WithPython python{Refused::go_without};
  if (!python) {
    stream.release();
    return;
  }
  stream = py::object();
}

class PyStreamReader final : public ByteReader {
 public:
  // `at_descriptor`, for a reader that alone reads the stream for as long as
  // it lives (a connection's): a stream over a descriptor is read at a copy of
  // that descriptor, outside the interpreter. A thread left waiting there when
  // the script ends then waits in a plain system call; one waiting inside the
  // interpreter would wake in the middle of its teardown and crash it.
  explicit PyStreamReader(py::object stream, bool at_descriptor = false) : stream_(std::move(stream)) {
    if (!at_descriptor) return;
    int fd = -1;
    try {
      if (py::hasattr(stream_, "fileno")) fd = stream_.attr("fileno")().cast<int>();
    } catch (const py::error_already_set&) {
    } catch (const py::cast_error&) {
    }
    if (fd < 0) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) descriptor_ = std::make_unique<FdReader>(copy);
  }
  ~PyStreamReader() override { drop(stream_); }
  std::size_t read_some(char* out, std::size_t n) override {
    if (descriptor_) return descriptor_->read_some(out, n);
    ks_sdk::python::WithPython gil;
    return call_stream([&] {
      const py::object got = stream_.attr("read")(n);
      if (got.is_none()) return std::size_t{0};
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(got.ptr(), &data, &size) != 0) throw py::error_already_set();
      const std::size_t take = std::min(static_cast<std::size_t>(size), n);
      std::memcpy(out, data, take);
      return take;
    });
  }
  void close() override {
    if (descriptor_) descriptor_->close();
    ks_sdk::python::WithPython gil;
    call_stream([&] { stream_.attr("close")(); });
  }
  const py::object& object() const { return stream_; }

 private:
  py::object stream_;
  std::unique_ptr<FdReader> descriptor_;
};

class PyStreamWriter final : public ByteWriter {
 public:
  explicit PyStreamWriter(py::object stream) : stream_(std::move(stream)) {}
  ~PyStreamWriter() override { drop(stream_); }
  std::size_t write_some(const char* data, std::size_t n) override {
    ks_sdk::python::WithPython gil;
    return call_stream([&] {
      const py::memoryview view = py::memoryview::from_memory(static_cast<const void*>(data), static_cast<Py_ssize_t>(n));
      const py::object accepted = stream_.attr("write")(view);
      // No result counts as none accepted.
      if (accepted.is_none()) return std::size_t{0};
      return accepted.cast<std::size_t>();
    });
  }
  void flush() override {
    ks_sdk::python::WithPython gil;
    call_stream([&] { stream_.attr("flush")(); });
  }
  void close() override {
    ks_sdk::python::WithPython gil;
    call_stream([&] { stream_.attr("close")(); });
  }
  const py::object& object() const { return stream_; }

 private:
  py::object stream_;
};

}  // namespace ks_sdk::python
