// The serve loop's shared state under `_ks_sdk.plugin`: the command queue,
// the reader state and the board ticker `ks-board`. ks_sdk/plugin.py runs the
// command loop over them; bind_serve.cpp starts the control reader.
#include "ks_sdk/messages.hpp"
#include "ks_sdk/plugin.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace {

namespace py = pybind11;
using ks_sdk::Json;
using ks_sdk::python::from_json;
using ks_sdk::python::outbox_of;
using ks_sdk::python::PyRef;
using ks_sdk::python::to_json;

// None becomes a null pointer, which is how `_ReaderState.set(None)` clears the context. An object
// of another type makes the cast throw.
std::shared_ptr<ks_sdk::ProbeContext> core_of(const py::object& context) {
  if (context.is_none()) return nullptr;
  return context.cast<std::shared_ptr<ks_sdk::ProbeContext>>();
}

}  // namespace

KS_SDK_BINDING(160, plugin) {
  py::module_ sub = ks_sdk::python::submodule(m, "plugin", "the worker's serve loop");
  py::list actions;
  for (const auto action : ks_sdk::messages::CONTROL_ACTIONS) actions.append(std::string(action));
  // A tuple, so that Python code cannot change the list of actions in place.
  sub.attr("CONTROL_ACTIONS") = py::tuple(actions);
  sub.attr("CRASH_KEY") = std::string(ks_sdk::CRASH_KEY);
  sub.attr("TOOL_ANSWER_CEILING") = ks_sdk::TOOL_ANSWER_CEILING;

  py::class_<ks_sdk::CommandQueue, std::shared_ptr<ks_sdk::CommandQueue>>(sub, "_CommandQueue")
      .def(py::init<>())
      .def("put",
           [](ks_sdk::CommandQueue& self, py::object entry) {
             // None is passed on as an empty optional, not as a JSON null, and `take` gives it
             // back as None. This keeps it apart from each real command, which is converted to
             // JSON before it enters the queue.
             if (entry.is_none()) {
               self.put(std::nullopt);
             } else {
               self.put(to_json(entry, "command"));
             }
           })
      .def("take",
           [](ks_sdk::CommandQueue& self) -> py::object {
             std::optional<Json> entry;
             {
               // The lock is released around the wait, so that another Python thread can run and
               // call `put`. The inner block ends before the entry is turned into a Python object,
               // which needs the lock again.
               ks_sdk::python::WithoutGil release;
               entry = self.take();
             }
             if (!entry) return py::none();
             return from_json(*entry);
           })
      .def("__len__", &ks_sdk::CommandQueue::size);

  py::class_<ks_sdk::ReaderState, std::shared_ptr<ks_sdk::ReaderState>>(sub, "_ReaderState")
      .def(py::init<>())
      .def("set", [](ks_sdk::ReaderState& self, py::object context) { self.set(core_of(context)); },
           py::arg("context"))
      .def("get", &ks_sdk::ReaderState::get)
      .def("saw_viewers", &ks_sdk::ReaderState::saw_viewers, py::arg("count"))
      .def("request_stop", &ks_sdk::ReaderState::request_stop)
      .def_property_readonly("stop_pending", &ks_sdk::ReaderState::stop_pending)
      .def_property_readonly("viewers_seen", &ks_sdk::ReaderState::viewers_seen);

  // Sends frames from a builder to the outbox at the given interval. `stop` runs without the
  // interpreter's lock, because a builder made from a Python callable may need that lock to finish
  // its frame.
  py::class_<ks_sdk::BoardTicker, std::shared_ptr<ks_sdk::BoardTicker>>(sub, "_BoardTicker")
      .def(py::init([](py::object frame, py::object buffer, double interval) {
             std::function<Json()> builder;
             if (py::isinstance<ks_sdk::RunContext>(frame)) {
               // The run's own frame builder, without the interpreter.
               auto context = frame.cast<std::shared_ptr<ks_sdk::RunContext>>();
               // The lambda holds a shared_ptr, so the run's context lives at least as long as the
               // builder.
               builder = [context] { return context->frame(); };
             } else {
               // std::function copies what it holds. Copies of this shared_ptr share one PyRef, so
               // copying the builder touches no Python reference count and needs no lock.
               auto ref = std::make_shared<PyRef>(std::move(frame));
               builder = [ref]() -> Json {
                 // The builder may be called on a thread that does not hold the lock, so it is
                 // taken before the callable is touched and kept until its answer has become JSON.
                 ks_sdk::python::WithPython gil;
                 return to_json(ref->get()(), "progress frame");
               };
             }
             return std::make_shared<ks_sdk::BoardTicker>(std::move(builder), outbox_of(std::move(buffer)),
                                                          interval);
           }),
           py::arg("frame"), py::arg("buffer"), py::arg("interval") = ks_sdk::DEFAULT_PROGRESS_INTERVAL)
      .def("start", &ks_sdk::BoardTicker::start)
      .def("stop", &ks_sdk::BoardTicker::stop, py::call_guard<ks_sdk::python::WithoutGil>());
}
