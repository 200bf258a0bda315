#pragma once
// Each bind_*.cpp registers its part of the native module `_ks_sdk` through one
// KS_SDK_BINDING. The registrars run in `order` so that base classes and
// exception types exist before the bindings that name them. A submodule that
// no other binding names (none of its classes, exceptions or defaults) may
// be a KS_SDK_LAZY_BINDING instead: it is bound when `_ks_sdk.<name>` is
// first asked for, so that a worker starts without what its plugin never
// touches. A lazy binding that names another lazy one's classes asks for
// that submodule first.

#include <pybind11/pybind11.h>

#include "ks_sdk/python/interpreter.hpp"

namespace ks_sdk::python {

namespace py = pybind11;
using Binder = void (*)(py::module_&);

struct Registrar {
  Registrar(int order, const char* name, Binder binder, bool lazy = false);
};

// Runs every registered binder on `module`, lowest order first.
void bind_all(py::module_& module);

// `parent.def_submodule(name, doc)` for the binders. pybind11 asks a module
// for its `__module__` before its `__name__` for every function added to
// it, and a module has none, so each miss would raise and clear an
// AttributeError; the submodule lends itself its own name as `__module__`
// while it is bound, and registering it takes the loan back.
py::module_ submodule(py::module_& parent, const char* name, const char* doc = nullptr);

}  // namespace ks_sdk::python

#define KS_SDK_BINDING_CAT2(a, b) a##b
#define KS_SDK_BINDING_CAT(a, b) KS_SDK_BINDING_CAT2(a, b)
#define KS_SDK_BINDING(order, name)                                                    \
  static void KS_SDK_BINDING_CAT(ks_bind_, name)(::ks_sdk::python::py::module_&);      \
  static const ::ks_sdk::python::Registrar KS_SDK_BINDING_CAT(ks_registrar_, name){    \
      order, #name, &KS_SDK_BINDING_CAT(ks_bind_, name)};                              \
  static void KS_SDK_BINDING_CAT(ks_bind_, name)(::ks_sdk::python::py::module_ & m)

#define KS_SDK_LAZY_BINDING(order, name)                                               \
  static void KS_SDK_BINDING_CAT(ks_bind_, name)(::ks_sdk::python::py::module_&);      \
  static const ::ks_sdk::python::Registrar KS_SDK_BINDING_CAT(ks_registrar_, name){    \
      order, #name, &KS_SDK_BINDING_CAT(ks_bind_, name), true};                        \
  static void KS_SDK_BINDING_CAT(ks_bind_, name)(::ks_sdk::python::py::module_ & m)
