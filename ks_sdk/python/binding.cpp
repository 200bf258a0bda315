#include "ks_sdk/python/binding.hpp"

#include "ks_sdk/python/fields.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::python {
namespace {

struct Entry {
  int order;
  std::string name;
  Binder binder;
  bool lazy;
};

// Function-local so registrars in other translation units can use it during
// static initialisation, whatever order the linker picked.
std::vector<Entry>& entries() {
  static std::vector<Entry> list;
  return list;
}

// def_submodule does not enter sys.modules, so `from _ks_sdk.paths import x`
// would fail; every submodule is entered under its dotted name, and gives
// back the `__module__` that `submodule` lent it. Every submodule is walked,
// entered or not: a lazy binding may have added to one entered before.
void register_submodules(py::module_& module) {
  py::dict modules = py::module_::import("sys").attr("modules");
  const auto module_type = py::type::of(module);
  const auto parent = module.attr("__name__").cast<std::string>();
  for (auto item : module.attr("__dict__").cast<py::dict>()) {
    if (!py::isinstance(item.second, module_type)) continue;
    auto sub = py::reinterpret_borrow<py::module_>(item.second);
    const auto name = sub.attr("__name__").cast<std::string>();
    if (name.rfind(parent + ".", 0) != 0) continue;
    PyObject* own = PyModule_GetDict(sub.ptr());
    if (PyDict_GetItemString(own, "__module__") != nullptr && PyDict_DelItemString(own, "__module__") != 0)
      throw py::error_already_set();
    if (!modules.contains(name)) modules[py::str(name)] = sub;
    register_submodules(sub);
  }
}

}  // namespace

py::module_ submodule(py::module_& parent, const char* name, const char* doc) {
  py::module_ made = parent.def_submodule(name, doc);
  made.attr("__module__") = made.attr("__name__");
  return made;
}

Registrar::Registrar(int order, const char* name, Binder binder, bool lazy) {
  entries().push_back({order, name, binder, lazy});
}

void bind_all(py::module_& module) {
  auto list = entries();
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  // The bindings make thousands of objects that live as long as the
  // process: collecting while they are made would only walk them again and
  // again, a good share of a worker's start.
  const int collecting = PyGC_Disable();
  try {
    for (const auto& entry : list) {
      if (!entry.lazy) {
        entry.binder(module);
        continue;
      }
      PyObject* root = module.ptr();
      lazy_attribute(module, entry.name.c_str(), [root, binder = entry.binder, name = entry.name] {
        auto bound = py::reinterpret_borrow<py::module_>(root);
        binder(bound);
        register_submodules(bound);
        return py::object(bound.attr(name.c_str()));
      });
    }
    register_submodules(module);
  } catch (...) {
    if (collecting) PyGC_Enable();
    throw;
  }
  if (collecting) PyGC_Enable();
}

namespace {

// What a module's __getattr__ can make, and the module it makes them for.
struct LazyTable {
  PyObject* module = nullptr;
  std::map<std::string, std::function<py::object()>, std::less<>> makers;
  // Makes a listed attribute and keeps it in the module; a pybind11
  // function, so that whatever a maker throws reaches Python as pybind11
  // translates it.
  py::object make;
};

// The module's __getattr__, written against the C API: every name the
// module does not hold comes here, and pybind11 asks for two such names for
// each function it adds to a module (an overload to extend, a __module__).
// As a pybind11 function each of those would throw a C++ exception and run
// it past every registered translator, a good share of a worker's start;
// here a name not listed costs one lookup and an AttributeError.
PyObject* lazy_getattr(PyObject* capsule, PyObject* wanted) {
  auto* table = static_cast<LazyTable*>(PyCapsule_GetPointer(capsule, nullptr));
  if (table == nullptr) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(wanted, &size);
  if (text == nullptr) return nullptr;
  if (table->makers.find(std::string_view(text, static_cast<std::size_t>(size))) == table->makers.end()) {
    PyObject* name = PyObject_GetAttrString(table->module, "__name__");
    if (name == nullptr) return nullptr;
    PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", name, wanted);
    Py_DECREF(name);
    return nullptr;
  }
  return PyObject_CallOneArg(table->make.ptr(), wanted);
}

PyMethodDef LAZY_GETATTR{"__getattr__", &lazy_getattr, METH_O, nullptr};

}  // namespace

void lazy_attribute(py::module_& scope, const char* name, std::function<py::object()> make) {
  // One table per module, kept with the module's __getattr__ for the life
  // of the process, as the module is.
  static std::map<PyObject*, LazyTable*> tables;
  LazyTable*& table = tables[scope.ptr()];
  if (table == nullptr) {
    table = new LazyTable();
    table->module = scope.ptr();
    table->make = py::cpp_function([table](const std::string& wanted) -> py::object {
      py::object value = table->makers.find(wanted)->second();
      py::setattr(table->module, py::str(wanted), value);
      return value;
    });
    py::capsule holder(static_cast<void*>(table));
    const py::object getattr =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&LAZY_GETATTR, holder.ptr(), nullptr));
    if (!getattr) throw py::error_already_set();
    scope.attr("__getattr__") = getattr;
  }
  table->makers[name] = std::move(make);
}

py::object StrEnumClass::get() {
  if (made_ == nullptr) {
    py::list pairs;
    for (const auto& [member, value] : members_) pairs.append(py::make_tuple(member, value));
    made_ = py::module_::import("enum")
                .attr("StrEnum")(name_, pairs, py::arg("module") = module_, py::arg("qualname") = name_)
                .release()
                .ptr();
  }
  return py::reinterpret_borrow<py::object>(made_);
}

}  // namespace ks_sdk::python
