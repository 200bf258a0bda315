#pragma once
// Python byte-stream objects (anything with read / write / flush / close) as
// the codec's streams. Each call into the object takes the GIL for just that
// call, so the codec itself runs with the GIL released.

#include "ks_sdk/protocol.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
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

class PyStreamReader final : public ByteReader {
 public:
  explicit PyStreamReader(py::object stream) : stream_(std::move(stream)) {}
  ~PyStreamReader() override {
    py::gil_scoped_acquire gil;
    stream_ = py::object();
  }
  std::size_t read_some(char* out, std::size_t n) override {
    py::gil_scoped_acquire gil;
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
    py::gil_scoped_acquire gil;
    call_stream([&] { stream_.attr("close")(); });
  }
  const py::object& object() const { return stream_; }

 private:
  py::object stream_;
};

class PyStreamWriter final : public ByteWriter {
 public:
  explicit PyStreamWriter(py::object stream) : stream_(std::move(stream)) {}
  ~PyStreamWriter() override {
    py::gil_scoped_acquire gil;
    stream_ = py::object();
  }
  std::size_t write_some(const char* data, std::size_t n) override {
    py::gil_scoped_acquire gil;
    return call_stream([&] {
      const py::memoryview view = py::memoryview::from_memory(static_cast<const void*>(data), static_cast<Py_ssize_t>(n));
      const py::object accepted = stream_.attr("write")(view);
      // No result counts as none accepted.
      if (accepted.is_none()) return std::size_t{0};
      return accepted.cast<std::size_t>();
    });
  }
  void flush() override {
    py::gil_scoped_acquire gil;
    call_stream([&] { stream_.attr("flush")(); });
  }
  void close() override {
    py::gil_scoped_acquire gil;
    call_stream([&] { stream_.attr("close")(); });
  }
  const py::object& object() const { return stream_; }

 private:
  py::object stream_;
};

}  // namespace ks_sdk::python
