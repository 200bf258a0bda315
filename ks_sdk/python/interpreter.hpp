#pragma once
// The SDK's threads and the end of the interpreter.
//
// CPython ends a thread that asks for the interpreter's lock once the
// interpreter has begun to finalize: it unwinds it by force from inside the
// lock's taking. Through C++ frames that is a crash waiting to happen: an
// unwind through a noexcept frame (a destructor that takes the lock back)
// aborts the process, and one through a frame holding Python references drops
// them without the lock while the main thread collects. So no thread of the
// SDK may meet the interpreter's end inside the SDK.
//
// Every passage into the interpreter from C++ goes through one gate. An exit
// hook, run by the interpreter before it begins to finalize while everything
// is still whole, first runs the steps registered with `at_interpreter_end`
// (the live worker channels are finished there, their drain threads joined),
// then shuts the gate and waits for every thread still on the far side of it
// to come back out. From then on a thread of the SDK that wants the
// interpreter (a drain thread's send, a hook, a reader's handler) either
// stops for good or goes without it, and a Python thread coming back from a
// call that let the lock go (a daemon thread of the plugin's) stops for good
// instead of taking the lock again: a stopped thread holds nothing and ends
// with the process. The thread that runs the hook, the one that finalizes, is
// never stopped.

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

namespace ks_sdk::python {

namespace py = pybind11;

// For a thread of the SDK that needs the interpreter and finds it ending: the
// exit's teardown of the program's statics may run beside it from here on,
// and a return or an unwind would run destructors into what is torn down, so
// the thread touches nothing more and ends with the process.
[[noreturn]] void wait_for_exit();

// What a thread refused at the gate does: stop for good, or go on without
// the interpreter (a destructor that can leave its Python object behind).
enum class Refused { wait_for_exit, go_without };

// One passage through the gate: counted while it lasts, so that the exit hook
// waits for it. A thread already inside (a nested passage) or the thread that
// ends the interpreter passes uncounted.
class PythonEntry {
 public:
  explicit PythonEntry(Refused refused = Refused::wait_for_exit);
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  friend class WithoutGil;
  PythonEntry(Refused refused, bool coming_back);

  bool admitted_ = false;
  bool counted_ = false;
};

// The interpreter's lock taken through the gate; py::gil_scoped_acquire's
// place on every thread of the SDK. A thread that holds the lock already
// passes at once. Refused with `go_without`, it holds nothing (false).
class WithPython {
 public:
  explicit WithPython(Refused refused = Refused::wait_for_exit);
  ~WithPython();
  WithPython(const WithPython&) = delete;
  WithPython& operator=(const WithPython&) = delete;
  explicit operator bool() const { return held_; }

 private:
  struct Taken;
  std::optional<PythonEntry> entry_;
  Taken* taken_ = nullptr;
  bool held_ = false;
};

// The interpreter's lock let go for a blocking C++ call; py::gil_scoped_release's
// place in every binding, also as a call guard. Taking it back goes through
// the gate: once the interpreter is ending, a thread other than the one that
// ends it stops there for good, so nothing can unwind it through this
// destructor.
class WithoutGil {
 public:
  WithoutGil();
  ~WithoutGil() noexcept(false);
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* saved_;
};

// A step of the exit hook, run before the gate shuts, without the
// interpreter's lock, with the seconds it may take.
void at_interpreter_end(std::function<void(double seconds)> step);

}  // namespace ks_sdk::python
