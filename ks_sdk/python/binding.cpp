#include "ks_sdk/python/binding.hpp"

#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <map>
#include <string>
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
// would fail; every submodule is entered under its dotted name.
void register_submodules(py::module_& module) {
  py::dict modules = py::module_::import("sys").attr("modules");
  const auto module_type = py::type::of(module);
  for (auto item : module.attr("__dict__").cast<py::dict>()) {
    if (!py::isinstance(item.second, module_type)) continue;
    auto sub = py::reinterpret_borrow<py::module_>(item.second);
    const auto name = sub.attr("__name__").cast<std::string>();
    const auto parent = module.attr("__name__").cast<std::string>();
    if (name.rfind(parent + ".", 0) != 0 || modules.contains(name)) continue;
    modules[py::str(name)] = sub;
    register_submodules(sub);
  }
}

}  // namespace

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

void lazy_attribute(py::module_& scope, const char* name, std::function<py::object()> make) {
  using Makers = std::map<std::string, std::function<py::object()>, std::less<>>;
  // One table per module, kept with the module's __getattr__ for the life
  // of the process, as the module is.
  static std::map<PyObject*, Makers*> tables;
  Makers*& makers = tables[scope.ptr()];
  if (makers == nullptr) {
    makers = new Makers();
    PyObject* module = scope.ptr();
    scope.attr("__getattr__") = py::cpp_function(
        [makers, module](const std::string& wanted) -> py::object {
          const auto found = makers->find(wanted);
          if (found == makers->end()) {
            const std::string name = py::str(py::handle(module).attr("__name__")).cast<std::string>();
            throw py::attribute_error("module " + pytext::repr(name) + " has no attribute " + pytext::repr(wanted));
          }
          py::object value = found->second();
          py::setattr(module, py::str(wanted), value);
          return value;
        },
        py::arg("name"));
  }
  (*makers)[name] = std::move(make);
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
