/*
 * Gives Python the C++ clocks as classes over one base, along with functions for the process-wide
 * clock. The sleep methods work out a duration in C++ and hand back asyncio's own coroutine, while
 * sleep_for and system_sleep run C++ calls with the GIL released. The scale is read and the shared
 * clock stored while the module is being set up, so later calls find both ready.
 */
#include "ks_sdk/clock.hpp"
#include "ks_sdk/python/binding.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace {

namespace py = pybind11;

// Calling this starts no wait: it returns the coroutine, and time passes once the caller awaits
// it.
py::object asyncio_sleep(double seconds) {
  return py::module_::import("asyncio").attr("sleep")(seconds);
}

}  // namespace

KS_SDK_BINDING(101, clock) {
  using namespace ks_sdk;
  auto clock = ks_sdk::python::submodule(m, "clock");
  clock.attr("SCALE_ENV") = std::string(SCALE_ENV);

  // Has no constructor, so Python cannot make one directly. It must be registered before the three
  // classes that name it as their base and inherit monotonic from it.
  py::class_<Clock>(clock, "_NativeClock").def("monotonic", &Clock::monotonic);
  py::class_<SystemClock, Clock>(clock, "SystemClock")
      .def(py::init<>())
      // A coroutine of the caller's asyncio loop: awaiting it suspends only the task.
      .def("sleep", [](const SystemClock&, double seconds) { return asyncio_sleep(seconds); }, py::arg("seconds"));
  // Sleeps are multiplied by the scale: with a scale of 0.5, sleep(10) awaits asyncio's sleep for
  // 5 seconds.
  py::class_<ScaledClock, Clock>(clock, "ScaledClock")
      .def(py::init<double>(), py::arg("scale"))
      .def_property_readonly("scale", &ScaledClock::scale)
      .def("sleep", [](const ScaledClock& self, double seconds) { return asyncio_sleep(seconds * self.scale()); },
           py::arg("seconds"))
      .def("__repr__", [](const ScaledClock& self) { return "ScaledClock(" + std::to_string(self.scale()) + ")"; });
  // sleep_for gives up the GIL, so that another Python thread can call advance or set in the
  // meantime.
  py::class_<VirtualClock, Clock>(clock, "VirtualClock")
      .def(py::init<double>(), py::arg("start") = 0.0)
      .def("advance", &VirtualClock::advance, py::arg("seconds"))
      .def("set", &VirtualClock::set, py::arg("now"))
      .def("sleepers", &VirtualClock::sleepers)
      .def("sleep_for", &VirtualClock::sleep_for, py::arg("seconds"), py::call_guard<ks_sdk::python::WithoutGil>());

  // None becomes an empty optional. The view points into raw, which lives until the call returns.
  clock.def("parse_scale", [](std::optional<std::string> raw) {
    return parse_scale(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }, py::arg("raw"));
  // Read the factor now, while the interpreter holds the GIL on this thread,
  // so that no C++ thread ever meets the one-time initialisation and its
  // warnings later.
  clock.def("clock_scale", &clock_scale);
  clock_scale();
  // The reference policy leaves ownership with C++. For a bare pointer pybind11 would otherwise
  // take ownership and delete the shared clock along with its Python wrapper.
  clock.attr("_CLOCK") = py::cast(&system_clock(), py::return_value_policy::reference);
  // Looks the attribute up at each call, so a replaced _CLOCK is what callers get from then on.
  clock.def("system_clock", [clock]() { return clock.attr("_CLOCK"); });
  clock.def("system_monotonic", &system_monotonic);
  // Blocks the calling thread, unlike the coroutine sleeps above, so the GIL is released to let
  // other Python threads run.
  clock.def("system_sleep", &system_sleep, py::arg("seconds"), py::call_guard<ks_sdk::python::WithoutGil>());
}
