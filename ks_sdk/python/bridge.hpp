#pragma once
// What the serve loop's bindings share: Python values to Json with the
// refused call named, Python objects held where C++ threads may drop them, and
// the outbox a context writes to. What the pipe cannot carry is refused on
// the plugin's own line, never later on a thread where nobody waits for it.

#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/python/interpreter.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace ks_sdk::python {

namespace py = pybind11;

// `where` starts every refusal's message (the call that was refused): what
// JSON cannot carry is a TypeError (a kind of value) or a ValueError (a value).
inline Json to_json(py::handle value, const std::string& where) {
  try {
    return ks_sdk::python::to_json(value);
  } catch (const NotJson& refusal) {
    const std::string what = refusal.what();
    const std::string message = where + ": cannot be carried as JSON: " + what;
    if (what.rfind("a value of type", 0) == 0 || what.rfind("a key of type", 0) == 0) throw py::type_error(message);
    throw py::value_error(message);
  }
}

// What a raised Python exception says, made while the lock is held (the
// exception is cleared): its type and message, what a person may read, and
// its traceback, which carries the plugin's own file paths and so belongs in
// the log only.
struct PythonFailure {
  std::string brief;
  std::string trace;
};
PythonFailure described(py::error_already_set& error);

// A raising plugin call as a plain C++ error whose text is the brief; the
// traceback goes to `logger` once, at warning level, after "<what> raised".
[[noreturn]] void rethrow_plain(py::error_already_set& error, const std::string& what, const char* logger);

// Holds a Python object where C++ threads may drop the last reference: the
// reference is released with the interpreter's lock taken.
class PyRef {
 public:
  explicit PyRef(py::object object) : object_(new py::object(std::move(object))) {}
  ~PyRef() {
    if (object_ == nullptr) return;
    // Once the interpreter is ending the reference is left behind on purpose.
    if (WithPython python{Refused::go_without}) delete object_;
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
    ks_sdk::python::WithPython gil;
    buffer_.get().attr("flush_records")();
  }
  const py::object& object() const { return buffer_.get(); }

 private:
  void call(const char* name, const Json& value) {
    ks_sdk::python::WithPython gil;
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
