// The gate between the SDK's threads and the interpreter, and the exit hook
// that shuts it (see interpreter.hpp).
#include "ks_sdk/python/interpreter.hpp"
#include "ks_sdk/python/binding.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ks_sdk::python {
namespace {

// How long the exit hook gives its steps, and then the threads still inside.
constexpr double STEPS_WAIT = 5.0;
constexpr double LEAVING_WAIT = 5.0;

std::atomic<bool> gate_shut{false};
// Threads on the far side of the gate now, uncounted passages aside.
std::atomic<int> inside{0};
// How deep this thread is in counted passages: an inner one is not counted
// again, and never refused, since the outer one is waited for.
thread_local int depth = 0;
// This thread runs the exit hook: it is the one that finalizes.
thread_local bool ending_it = false;

// Never destroyed: read by the exit hook, as late as the process allows.
struct Steps {
  std::mutex lock;
  std::vector<std::function<void(double)>> list;
};
Steps& steps() {
  static auto* const one = new Steps;
  return *one;
}

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Run by the interpreter's exit functions, before it begins to finalize.
void shut_the_gate() {
  ending_it = true;
  WithoutGil released;
  std::vector<std::function<void(double)>> run;
  {
    std::lock_guard hold(steps().lock);
    run = steps().list;
  }
  const double steps_end = monotonic() + STEPS_WAIT;
  for (const auto& step : run) {
    try {
      step(std::max(0.0, steps_end - monotonic()));
    } catch (const std::exception&) {
      // A step that failed leaves the rest to do theirs.
    }
  }
  gate_shut.store(true);
  const double leaving_end = monotonic() + LEAVING_WAIT;
  while (inside.load() > 0 && monotonic() < leaving_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A child of fork has none of its parent's other threads: none is inside.
void forked() { inside.store(0); }

}  // namespace

[[noreturn]] void wait_for_exit() {
  while (true) ::pause();
}

PythonEntry::PythonEntry(Refused refused) : PythonEntry(refused, false) {}

PythonEntry::PythonEntry(Refused refused, bool coming_back) {
  // A thread that holds the lock already is inside: stopping it would hold
  // the lock from the thread that ends the interpreter.
  if (Py_IsInitialized() && (depth > 0 || ending_it || (!coming_back && PyGILState_Check()))) {
    admitted_ = true;
    return;
  }
  inside.fetch_add(1);
  // Without the hook having run (nothing shut), a thread coming back is left
  // to the interpreter, as any thread of its own would be.
  if (gate_shut.load() || !Py_IsInitialized() || (!coming_back && _Py_IsFinalizing())) {
    inside.fetch_sub(1);
    if (refused == Refused::wait_for_exit && !ending_it) wait_for_exit();
    return;
  }
  admitted_ = true;
  counted_ = true;
  ++depth;
}

PythonEntry::~PythonEntry() {
  if (!counted_) return;
  --depth;
  inside.fetch_sub(1);
}

struct WithPython::Taken {
  py::gil_scoped_acquire lock;
};

WithPython::WithPython(Refused refused) {
  entry_.emplace(refused);
  if (!*entry_) return;
  if (!PyGILState_Check()) taken_ = new Taken;
  held_ = true;
}

WithPython::~WithPython() {
  // A thread the interpreter's end unwound by force while it was inside (only
  // once the exit hook has stopped waiting for it) holds no lock to give
  // back: what the taking made is left behind.
  if (taken_ != nullptr && PyGILState_Check()) delete taken_;
}

WithoutGil::WithoutGil() : saved_(PyEval_SaveThread()) {}

WithoutGil::~WithoutGil() noexcept(false) {
  PythonEntry coming_back(Refused::wait_for_exit, true);
  PyEval_RestoreThread(saved_);
}

void at_interpreter_end(std::function<void(double seconds)> step) {
  std::lock_guard hold(steps().lock);
  steps().list.push_back(std::move(step));
}

}  // namespace ks_sdk::python

KS_SDK_BINDING(0, interpreter) {
  (void)m;
  namespace py = pybind11;
  py::module_::import("atexit").attr("register")(py::cpp_function(&ks_sdk::python::shut_the_gate));
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                          py::cpp_function(&ks_sdk::python::forked));
}
