#pragma once
// What the serve loop's bindings share: Python values to and from Json at
// the binding edge, Python objects held where C++ threads may drop them, and
// the outbox a context writes to. The conversion to Json is strict: what the pipe cannot carry (NaN, infinities, keys that
// are not text, text that is not UTF-8, integers beyond 64 bits, cycles,
// arbitrary objects) is refused on the plugin's own line with TypeError or
// ValueError, never later on a thread where nobody waits for the error.

#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace ks_sdk::python {

namespace py = pybind11;

inline constexpr int PYJSON_MAX_DEPTH = 200;

namespace detail {

inline std::string utf8_of(py::handle text, const std::string& where) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    throw py::value_error(where + ": text that cannot be encoded as UTF-8");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

inline Json to_json(py::handle value, const std::string& where, int depth) {
  if (depth > PYJSON_MAX_DEPTH) throw py::value_error(where + ": nested too deep (or circular)");
  if (value.is_none()) return nullptr;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
      if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(number);
    }
    if (overflow > 0) {
      const unsigned long long big = PyLong_AsUnsignedLongLong(value.ptr());
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(big);
      PyErr_Clear();
    }
    throw py::value_error(where + ": integer out of the 64-bit range");
  }
  if (PyFloat_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (!std::isfinite(number)) {
      throw py::value_error(where + ": " + py::repr(value).cast<std::string>() + " cannot be carried as JSON");
    }
    return number;
  }
  if (PyUnicode_Check(value.ptr())) return utf8_of(value, where);
  if (PyDict_Check(value.ptr())) {
    Json object = Json::object();
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error(where + ": keys must be str, not " +
                             std::string(Py_TYPE(key.ptr())->tp_name));
      }
      object[utf8_of(key, where)] = to_json(item, where, depth + 1);
    }
    return object;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    Json array = Json::array();
    for (auto item : value) array.push_back(to_json(item, where, depth + 1));
    return array;
  }
  throw py::type_error(where + ": object of type " + std::string(Py_TYPE(value.ptr())->tp_name) +
                       " is not JSON serializable");
}

}  // namespace detail

// `where` starts every refusal's message (the call that was refused).
inline Json to_json(py::handle value, const std::string& where) { return detail::to_json(value, where, 0); }

inline py::object from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list list;
      for (const auto& item : value) list.append(from_json(item));
      return list;
    }
    case Json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = from_json(item);
      return dict;
    }
    default:
      return py::none();
  }
}

// Holds a Python object where C++ threads may drop the last reference: the
// reference is released with the interpreter's lock taken.
class PyRef {
 public:
  explicit PyRef(py::object object) : object_(new py::object(std::move(object))) {}
  ~PyRef() {
    if (object_ == nullptr) return;
    if (Py_IsInitialized() && !_Py_IsFinalizing()) {
      py::gil_scoped_acquire gil;
      delete object_;
    }
    // During finalisation the reference is left behind on purpose.
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  const py::object& get() const { return *object_; }

 private:
  py::object* object_;
};

// Any Python object with the buffer's methods; frames are handed over as
// Python values with the interpreter's lock taken.
class PyOutbox final : public ks_sdk::Outbox {
 public:
  explicit PyOutbox(py::object buffer) : buffer_(std::move(buffer)) {}
  void add_state(Json record) override { call("add_state", record); }
  void add_durable(Json frame) override { call("add_durable", frame); }
  void add_relay(Json frame) override { call("add_relay", frame); }
  void set_progress(Json frame) override { call("set_progress", frame); }
  void flush_records() override {
    py::gil_scoped_acquire gil;
    buffer_.get().attr("flush_records")();
  }
  const py::object& object() const { return buffer_.get(); }

 private:
  void call(const char* name, const Json& value) {
    py::gil_scoped_acquire gil;
    buffer_.get().attr(name)(from_json(value));
  }
  PyRef buffer_;
};

// Native outboxes register here (the worker channel's buffer); anything else
// is driven through its Python methods.
inline std::shared_ptr<ks_sdk::Outbox> outbox_of(py::object buffer) {
  if (py::hasattr(buffer, "_ks_outbox")) {
    return buffer.attr("_ks_outbox")().cast<std::shared_ptr<ks_sdk::Outbox>>();
  }
  return std::make_shared<PyOutbox>(std::move(buffer));
}

}  // namespace ks_sdk::python
